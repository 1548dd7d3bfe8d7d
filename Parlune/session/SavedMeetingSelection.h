#pragma once

// The saved transcript the user chose to work on (notes for a past conversation): where it is, what
// it held when it was read, why it could not be read, and a revision that counts the notes written
// into saved transcripts, so that lists of them know to read again.

#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include <filesystem>
#include <optional>

#include "Parlune/transcripts/SavedTranscriptDocument.h"

namespace parlune::session {

class SavedMeetingSelection : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The saved-meeting selection is reached through AppViewModel.savedMeetings")
    Q_PROPERTY(QVariant url READ urlValue NOTIFY selectionChanged)
    Q_PROPERTY(bool hasMeeting READ hasMeeting NOTIFY selectionChanged)
    Q_PROPERTY(QVariant error READ errorValue NOTIFY selectionChanged)
    Q_PROPERTY(int notesRevision READ notesRevision NOTIFY notesRevisionChanged)

public:
    using QObject::QObject;

    const std::optional<std::filesystem::path>& url() const { return m_url; }
    const std::optional<transcripts::SavedTranscriptDocument>& meeting() const { return m_meeting; }
    bool hasMeeting() const { return m_meeting.has_value(); }
    const std::optional<QString>& error() const { return m_error; }
    int notesRevision() const { return m_notesRevision; }

    // Reads the transcript at `location` (none clears the selection); a file that cannot be read
    // leaves the location selected with the reason in `error`.
    void select(const std::optional<std::filesystem::path>& location);
    // An empty path clears the selection.
    Q_INVOKABLE void selectFile(const QString& path);
    // Notes were written for `meeting` into `written`: the revision moves on, and a selection of that
    // meeting follows it to the file written.
    void notesWritten(const std::filesystem::path& meeting, const std::filesystem::path& written);

signals:
    void selectionChanged();
    void notesRevisionChanged();

private:
    QVariant urlValue() const;
    QVariant errorValue() const;

    std::optional<std::filesystem::path> m_url;
    std::optional<transcripts::SavedTranscriptDocument> m_meeting;
    std::optional<QString> m_error;
    int m_notesRevision = 0;
};

} // namespace parlune::session
