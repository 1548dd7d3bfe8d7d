#pragma once

// The Meeting Notes tab of the Conversation Intelligence window over the session and the notes
// model: the conversation picker (live session, saved transcripts, earlier automatic notes), the
// notes shown with their texts and button states, and the tab's actions. Main thread only.

#include "Parlune/captions/DesktopActions.h"
#include "Parlune/transcripts/SavedTranscript.h"
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/session/AppViewModel.h"

#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <vector>

namespace parlune::windows::intelligence {

class MeetingNotesTabController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(parlune::session::AppViewModel* appViewModel READ appViewModel WRITE setAppViewModel NOTIFY changed)
    Q_PROPERTY(parlune::intelligence::MeetingIntelligenceViewModel* notesModel READ notesModel WRITE setNotesModel
                   NOTIFY changed)
    // Each picker entry as {text, kind: "current" | "saved" | "earlier"}.
    Q_PROPERTY(QVariantList conversations READ conversations NOTIFY changed)
    Q_PROPERTY(int conversationIndex READ conversationIndex NOTIFY changed)
    // The tab's texts and states (see IntelligenceTexts::notesTab), plus markdown, providerLine,
    // footerLine, savedFooterLine, references [{name, folderPath}] and contextFolders.
    Q_PROPERTY(QVariantMap view READ view NOTIFY changed)
    Q_PROPERTY(bool autoGenerate READ autoGenerate WRITE setAutoGenerate NOTIFY changed)
    // Said as soon as Export with Transcript has written the file: where it is. Empty otherwise.
    Q_PROPERTY(QString exportNotice READ exportNotice NOTIFY changed)

public:
    explicit MeetingNotesTabController(QObject* parent = nullptr);

    session::AppViewModel* appViewModel() const { return m_app; }
    void setAppViewModel(session::AppViewModel* app);
    parlune::intelligence::MeetingIntelligenceViewModel* notesModel() const { return m_notes; }
    void setNotesModel(parlune::intelligence::MeetingIntelligenceViewModel* notes);

    QVariantList conversations() const;
    int conversationIndex() const;
    QVariantMap view() const;
    bool autoGenerate() const;
    void setAutoGenerate(bool on);
    QString exportNotice() const { return m_exportNotice; }

    const std::optional<std::string>& selectedNotesFingerprint() const { return m_selectedNotesFingerprint; }
    std::vector<parlune::intelligence::MeetingNotes> earlierNotes() const;

    // The window's work when it opens: the saved list, the newest saved transcript selected when
    // nothing is selected, captioned or recording, and the context library loaded.
    Q_INVOKABLE void windowOpened();
    Q_INVOKABLE void reloadSavedConversations();
    Q_INVOKABLE void selectConversation(int index);
    Q_INVOKABLE void generate();
    Q_INVOKABLE void copyNotes();
    Q_INVOKABLE void copySavedNotes();
    // Saves the live transcript with its notes and reveals the file; a failure goes to the banner.
    Q_INVOKABLE void exportWithTranscript();
    Q_INVOKABLE void refreshSavedConversations();
    Q_INVOKABLE void revealSavedTranscript();
    Q_INVOKABLE void revealFolder(const QString& folderPath);

    // The banner's text when no file manager took a reveal: the folder to go to by hand follows.
    static constexpr const char* unrevealedFileText = "No file manager opened. The transcript is in this folder:";
    static constexpr const char* unrevealedFolderText = "No file manager opened this folder:";
    static constexpr const char* exportedText = "Exported with the notes. The transcript is in this folder:";

signals:
    void changed();

private:
    bool isRecordingActive() const;
    transcripts::MeetingTranscriptSnapshot liveSnapshot() const;
    std::optional<parlune::intelligence::MeetingNotes>
    selectedEarlierNotes(const std::vector<parlune::intelligence::MeetingNotes>& earlier) const;
    std::optional<parlune::intelligence::MeetingNotes> shownNotes() const;
    std::optional<std::string> savedConversationNotes() const;
    // Shows the file (or opens the folder); when nothing answered in time, the banner names the folder.
    void reveal(const std::filesystem::path& target, bool isFolder);
    void setExportNotice(const QString& notice);
    QCoro::Task<> loadContexts();

    void clearExportFailure();

    QPointer<session::AppViewModel> m_app;
    QPointer<parlune::intelligence::MeetingIntelligenceViewModel> m_notes;
    std::vector<QMetaObject::Connection> m_connections;
    std::vector<transcripts::SavedTranscript> m_saved;
    std::optional<std::string> m_selectedNotesFingerprint;
    std::optional<std::filesystem::path> m_lastSelectedURL;
    bool m_wasRecordingActive = false;
    // The banner text of the last failed export (or unanswered reveal), cleared by the next export
    // or another conversation.
    std::optional<std::string> m_exportFailure;
    QString m_exportNotice;
    captions::desktop::RevealRequests m_reveals; // one at a time; only its answer is shown
    double m_lastAutomaticNotesTime = -1;
};

} // namespace parlune::windows::intelligence
