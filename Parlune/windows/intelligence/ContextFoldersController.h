#pragma once

// The saved folders of the Context tab over the notes model: one card per folder with its coverage,
// state words and button states, which cards show their overview and how many source links, the
// confirmation before a folder is forgotten, and revealing a source file. Main thread only.

#include <QFileDialog>
#include <QWindow>
#include "Parlune/context/ContextLibrary.h"
#include "Parlune/context/IndexProgress.h"
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace parlune::windows::intelligence {

// Source links a card shows before "Show more source links", and how many each press adds.
inline constexpr int initialSourceLinks = 20;
inline constexpr int moreSourceLinks = 50;

// "Index All Files" for a folder without resumable state, "Refresh" once completed, else "Resume".
QString indexButtonTitle(const std::optional<context::ContextIndexState>& state);
// The word after the processed count; a completed run with failures still needs a retry.
QString indexStateWord(const context::ContextIndexProgress& progress);

struct MemoryCardInputs {
    bool isBusy = false;
    bool indexingBlocked = false; // the selected provider is unavailable
    bool expanded = false;
    std::optional<int> sourceLimit; // none: initialSourceLinks
};

// Everything one card shows, keyed by field name: id, name, folderPath, isEnabled, toggleEnabled,
// indexTitle, indexEnabled, forgetEnabled, updatedLine, hasIndexState, partialNote, coverage (0…1),
// coverageWarning, savedText, processedLine, failedLine, skippedLine, reusedLine (empty: no line),
// summary, expanded, sources (the relative paths shown) and showsMoreSources.
QVariantMap memoryCard(const context::ContextMemory& memory, const MemoryCardInputs& inputs);

class ContextFoldersController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlune::intelligence::MeetingIntelligenceViewModel* notesModel READ notesModel WRITE setNotesModel
                   NOTIFY changed)
    Q_PROPERTY(QVariantList cards READ cards NOTIFY changed)
    // Also while the library file cannot be read: the press reads it again (see beginAddFolder).
    Q_PROPERTY(bool addFolderEnabled READ addFolderEnabled NOTIFY changed)
    // The context search is offered while at least one folder is switched on.
    Q_PROPERTY(bool showsSearch READ showsSearch NOTIFY changed)
    // The folder waiting for the user to confirm "Forget": {id, title, message}, empty when none.
    Q_PROPERTY(QVariantMap pendingForget READ pendingForget NOTIFY changed)
    Q_PROPERTY(QString folderDialogTitle READ folderDialogTitle CONSTANT)
    Q_PROPERTY(QString folderDialogAcceptLabel READ folderDialogAcceptLabel CONSTANT)
    // The folder chooser starts in the home folder.
    Q_PROPERTY(QUrl folderDialogStart READ folderDialogStart CONSTANT)

public:
    using Revealer = std::function<void(const std::filesystem::path&)>;

    explicit ContextFoldersController(QObject* parent = nullptr);
    ~ContextFoldersController() override;

    parlune::intelligence::MeetingIntelligenceViewModel* notesModel() const { return m_notes; }
    void setNotesModel(parlune::intelligence::MeetingIntelligenceViewModel* notes);
    // Shows a file selected in the file manager; the desktop's by default.
    void setRevealer(Revealer revealer) { m_reveal = std::move(revealer); }

    QVariantList cards() const;
    bool addFolderEnabled() const;
    bool showsSearch() const;
    QVariantMap pendingForget() const;
    QString folderDialogTitle() const;
    QString folderDialogAcceptLabel() const;
    QUrl folderDialogStart() const;

    // "Add Folder" was pressed: the folder dialog is asked for (folderDialogRequested) once the
    // library is loaded. A library that could not be read is read again first, so a file the user
    // moved away gives an empty library here and now; one still unreadable says so again.
    Q_INVOKABLE void beginAddFolder();
    // The folder chosen in the folder dialog becomes a new context memory and is indexed.
    Q_INVOKABLE void addFolder(const QUrl& folder);
    // Shows the folder dialog over `window` (raised when already open): a window of its own that
    // stays above the caption panel, whose Add takes the folder shown unless a child is selected.
    Q_INVOKABLE void openFolderDialog(QWindow* window);
    // The open folder dialog, or null.
    QFileDialog* folderDialog() const { return m_folderDialog.data(); }
    Q_INVOKABLE void setMemoryEnabled(const QString& id, bool enabled);
    Q_INVOKABLE void indexMemory(const QString& id);
    // Forgetting deletes the folder's saved summaries, so it waits for confirmForget.
    Q_INVOKABLE void requestForget(const QString& id);
    Q_INVOKABLE void confirmForget();
    Q_INVOKABLE void cancelForget();
    Q_INVOKABLE void setExpanded(const QString& id, bool open);
    Q_INVOKABLE void showMoreSources(const QString& id);
    // Reveals a source below the memory's folder; a relative path that could leave it does nothing.
    Q_INVOKABLE void revealSource(const QString& id, const QString& relativePath);

signals:
    void changed();
    void folderDialogRequested();

private:
    QCoro::Task<> reloadThenRequestFolder();
    const context::ContextMemory* memory(const QString& id) const;
    bool indexingBlocked() const;

    QPointer<parlune::intelligence::MeetingIntelligenceViewModel> m_notes;
    // Each press of Add Folder; only the latest one may open the folder dialog.
    quint64 m_folderRequest = 0;
    std::vector<QMetaObject::Connection> m_connections;
    std::set<std::string> m_expanded;
    std::map<std::string, int> m_sourceLimits;
    std::optional<std::string> m_pendingForget;
    Revealer m_reveal;
    QPointer<QFileDialog> m_folderDialog;
};

} // namespace parlune::windows::intelligence
