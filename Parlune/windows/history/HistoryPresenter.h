#pragma once

// What the transcript history window shows and does: the Current tab (the session's captions with a
// search, Copy All and Export Markdown) and the Saved tab (the transcripts folder newest first, one
// opened transcript and its actions). The window binds to these properties and calls the operations;
// file-manager, clipboard and trash calls go through `HistoryDesktop` so tests can watch them.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <unordered_set>
#include <vector>

#include "Parlune/captions/CaptionListModel.h"
#include "Parlune/captions/DesktopActions.h"
#include "Parlune/transcripts/SavedTranscript.h"
#include "Parlune/windows/history/TranscriptPages.h"
#include "Parlune/captions/TranscriptionItem.h"
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/session/AppViewModel.h"
#include "core/SerialExecutor.h"

namespace parlune::windows::history {

struct HistoryDesktop {
    // Both report whether something took the request: false when no file manager answered.
    std::function<QCoro::Task<bool>(const std::filesystem::path& file)> showInFileManager;
    std::function<QCoro::Task<bool>(const std::filesystem::path& folder)> openFolder;
    std::function<void(const QString& text)> copyToClipboard;
    // Moves the file to the desktop's trash; false when it could not (no trash on that volume, say).
    std::function<bool(const std::filesystem::path& file)> moveToTrash;
    // Removes the file for good.
    std::function<void(const std::filesystem::path& file)> remove;

    // The desktop's file manager (FileManager1 over D-Bus, else the folder opened), the clipboard
    // and the freedesktop trash.
    static HistoryDesktop system();
};

// The captions whose shown text contains `search`, ignoring case; all of them for an empty search.
std::vector<captions::TranscriptionItemPtr> filteredTranscript(const std::vector<captions::TranscriptionItemPtr>& items,
                                                               const QString& search);
// One caption as Copy All writes it: "[HH:mm:ss] text", or the original and, on a second line
// indented by two spaces and an arrow, its different translation.
QString copyAllLine(const captions::TranscriptionItem& item);
QString copyAllText(const std::vector<captions::TranscriptionItemPtr>& items);
// "N transcript" for one, "N transcripts" otherwise.
QString savedTranscriptCountText(qsizetype count);
// The medium date and short time of the user's locale (or of `formatting`'s).
QString savedTranscriptDateText(const transcripts::TimePoint& date, const transcripts::DateFormatting& formatting = {});

class HistoryPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlune::session::AppViewModel* appViewModel READ appViewModel WRITE setAppViewModel NOTIFY changed)
    Q_PROPERTY(parlune::intelligence::MeetingIntelligenceViewModel* meetingIntelligence READ meetingIntelligence WRITE
                   setMeetingIntelligence NOTIFY changed)
    // 0: Current, 1: Saved.
    Q_PROPERTY(int selectedTab READ selectedTab WRITE setSelectedTab NOTIFY changed)
    Q_PROPERTY(QStringList tabNames READ tabNames CONSTANT)
    // Current tab.
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY changed)
    // The captions the search finds, as rows that change only where the list did: a new caption adds
    // one row and a revised one that stops (or starts) matching leaves (or joins) the list.
    Q_PROPERTY(parlune::captions::CaptionListModel* currentRows READ currentRows CONSTANT)
    Q_PROPERTY(QString segmentCountText READ segmentCountText NOTIFY transcriptChanged)
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY transcriptChanged)
    Q_PROPERTY(QString emptyDescription READ emptyDescription NOTIFY transcriptChanged)
    Q_PROPERTY(bool hasTranscript READ hasTranscript NOTIFY transcriptChanged)
    // The captions on show, or a recording whose transcript could not be saved, can be exported.
    Q_PROPERTY(bool canExport READ canExport NOTIFY transcriptChanged)
    Q_PROPERTY(bool speakerSpaceReserved READ speakerSpaceReserved NOTIFY changed)
    Q_PROPERTY(QObject* settings READ settings NOTIFY changed)
    // The rows' colour scheme: the caption appearance, or the surrounding one for `system`.
    Q_PROPERTY(bool surroundingDark READ surroundingDark WRITE setSurroundingDark NOTIFY changed)
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    // Saved tab: each row {filename, date, size}.
    Q_PROPERTY(QVariantList savedRows READ savedRows NOTIFY savedChanged)
    Q_PROPERTY(QString savedCountText READ savedCountText NOTIFY savedChanged)
    // "list" while no transcript is open, "loading" while the opened one is read, "opened" with its
    // text, "error" when it could not be read.
    Q_PROPERTY(QString savedState READ savedState NOTIFY savedChanged)
    Q_PROPERTY(QString openedDate READ openedDate NOTIFY savedChanged)
    // The opened transcript's text in pages, read off the main thread.
    Q_PROPERTY(parlune::windows::history::TranscriptPageListModel* openedPages READ openedPages CONSTANT)
    Q_PROPERTY(QString openedError READ openedError NOTIFY savedChanged)
    Q_PROPERTY(bool copyEnabled READ copyEnabled NOTIFY savedChanged)
    // The delete question: "" while none is asked, "trash" for the first, "permanent" when the file
    // cannot go to the trash.
    Q_PROPERTY(QString deletePrompt READ deletePrompt NOTIFY savedChanged)
    Q_PROPERTY(QString deletePromptText READ deletePromptText NOTIFY savedChanged)
    // When a reveal or Open Folder found no file manager: what the window says, and the folder to
    // go to by hand ("" while there is nothing to say).
    Q_PROPERTY(QString revealNotice READ revealNotice NOTIFY revealChanged)
    Q_PROPERTY(QString revealFolder READ revealFolder NOTIFY revealChanged)

public:
    static constexpr const char* unreadableText =
        "This transcript could not be read. It may have been moved or removed, or it is not UTF-8 text.";
    static constexpr const char* unrevealedFileText = "No file manager opened. The transcript is in this folder:";
    static constexpr const char* unrevealedFolderText = "No file manager opened. The transcripts are in this folder:";
    // Said as soon as Export Markdown has written the file, before any file manager answers.
    static constexpr const char* exportedFileText = "Exported. The transcript is in this folder:";

    explicit HistoryPresenter(QObject* parent = nullptr);

    void setDesktop(HistoryDesktop desktop) { m_desktop = std::move(desktop); }

    session::AppViewModel* appViewModel() const { return m_model; }
    void setAppViewModel(session::AppViewModel* model);
    intelligence::MeetingIntelligenceViewModel* meetingIntelligence() const { return m_intelligence; }
    void setMeetingIntelligence(intelligence::MeetingIntelligenceViewModel* model);

    int selectedTab() const { return m_selectedTab; }
    void setSelectedTab(int tab);
    QStringList tabNames() const;
    QString searchText() const { return m_searchText; }
    void setSearchText(const QString& text);
    std::vector<captions::TranscriptionItemPtr> filteredItems() const;
    captions::CaptionListModel* currentRows() { return &m_currentRows; }
    QString segmentCountText() const;
    QString emptyTitle() const;
    QString emptyDescription() const;
    bool hasTranscript() const;
    bool canExport() const;
    bool speakerSpaceReserved() const;
    QObject* settings() const;
    bool surroundingDark() const { return m_surroundingDark; }
    void setSurroundingDark(bool value);
    bool dark() const;

    const std::vector<transcripts::SavedTranscript>& savedFiles() const { return m_savedFiles; }
    QVariantList savedRows() const { return m_savedRows; }
    // True while the folder is being listed; the rows shown until then are the last listing's.
    bool isListing() const { return m_listing; }
    QString savedCountText() const { return savedTranscriptCountText(static_cast<qsizetype>(m_savedFiles.size())); }
    QString savedState() const;
    const std::optional<transcripts::SavedTranscript>& selectedFile() const { return m_selectedFile; }
    QString openedDate() const;
    QString openedText() const { return m_openedPages.joined(); }
    TranscriptPageListModel* openedPages() { return &m_openedPages; }
    QString openedError() const;
    bool copyEnabled() const { return m_read == Read::done; }
    QString deletePrompt() const;
    QString deletePromptText() const;
    QString revealNotice() const { return m_revealNotice; }
    QString revealFolder() const { return m_revealFolder; }

    // The window appeared: it starts from the initial state and lists the folder off the main thread;
    // when the listing comes back with saved transcripts, no captions, and the tab still the first,
    // it shows the Saved tab.
    Q_INVOKABLE void appeared();
    Q_INVOKABLE void disappeared() { m_visible = false; }
    // Current tab.
    Q_INVOKABLE void copyAll();
    // Saves the recordings whose save failed, each to its own file, then the captions on show.
    Q_INVOKABLE void exportMarkdown();
    // Saved tab. Lists the folder off the main thread; the rows change when the listing is back.
    Q_INVOKABLE void reloadSavedFiles();
    // Opens the row's transcript: "loading" at once, its pages (or "error") when it was read.
    Q_INVOKABLE void open(int row);
    void loadSelectedFile(const transcripts::SavedTranscript& entry);
    Q_INVOKABLE void back();
    // Selects the opened transcript for the Conversation Intelligence window, then asks the window
    // to show its notes tab (openMeetingNotesRequested).
    Q_INVOKABLE void openMeetingNotes();
    Q_INVOKABLE void copyOpened();
    Q_INVOKABLE void revealOpened();
    Q_INVOKABLE void openFolder();
    Q_INVOKABLE void dismissRevealNotice();
    // Delete asks first; the answer moves the file to the trash, or, where there is none, asks once
    // more before removing it for good.
    Q_INVOKABLE void requestDelete();
    // The same question about a row of the list, which stays shown.
    Q_INVOKABLE void requestDeleteRow(int row);
    Q_INVOKABLE void confirmDelete();
    Q_INVOKABLE void cancelDelete();

signals:
    void changed();
    void transcriptChanged();
    void savedChanged();
    void openMeetingNotesRequested();
    void revealChanged();

private:
    enum class DeleteQuestion { none, trash, permanent };
    enum class Read { reading, done, failed };
    QCoro::Task<> read(transcripts::SavedTranscript entry, quint64 generation);
    QCoro::Task<> list(std::filesystem::path folder, quint64 generation);
    void closeOpened();
    std::filesystem::path folder() const;
    void notesMayHaveChanged();
    void refreshCurrentRows();
    void watchCaptionTexts();
    void finishDeletion(const std::filesystem::path& file);
    // Shows the file (or opens the folder) and says so in the window when nothing answered in time;
    // until then the notice reads `atOnce` (nothing when empty).
    void reveal(const std::filesystem::path& target, bool isFolder, const QString& atOnce = {});
    // A notice that no longer describes what the window shows goes (another tab or transcript).
    void dropRevealNotice();
    void setRevealNotice(const QString& notice, const QString& folder);

    QPointer<session::AppViewModel> m_model;
    QPointer<intelligence::MeetingIntelligenceViewModel> m_intelligence;
    HistoryDesktop m_desktop = HistoryDesktop::system();
    int m_selectedTab = 0;
    QString m_searchText;
    captions::CaptionListModel m_currentRows;
    // The captions whose text changes re-run the search.
    std::unordered_set<const QObject*> m_watchedCaptions;
    std::vector<transcripts::SavedTranscript> m_savedFiles;
    QVariantList m_savedRows;     // made with the listing, so the window's bindings read it as it is
    quint64 m_listGeneration = 0; // a listing that is no longer the latest is dropped
    bool m_listing = false;
    bool m_tabChosenByListing = false; // set by appeared(): the listing may show the Saved tab
    std::optional<transcripts::SavedTranscript> m_selectedFile;
    Read m_read = Read::reading;
    TranscriptPageListModel m_openedPages;
    quint64 m_readGeneration = 0; // a read that is no longer the latest is dropped
    DeleteQuestion m_deleteQuestion = DeleteQuestion::none;
    std::optional<transcripts::SavedTranscript> m_deleteTarget; // what the question is about
    bool m_visible = false;
    QString m_revealNotice;
    QString m_revealFolder;
    captions::desktop::RevealRequests m_reveals; // one at a time; only its answer is shown
    bool m_surroundingDark = false;
    // The notes values whose change refreshes the Saved tab.
    std::optional<double> m_lastAutomaticNotesTime;
    std::optional<double> m_notesTime;
    int m_notesRevision = 0;
    // Last: they drain while the rest still exists. The listing has its own, so that it never waits
    // behind the reading of a long transcript.
    SerialExecutor m_listExecutor;
    SerialExecutor m_executor;
};

} // namespace parlune::windows::history
