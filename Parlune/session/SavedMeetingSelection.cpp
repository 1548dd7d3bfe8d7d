/*
 * Keeps one chosen transcript as a location, its parsed content and a failure text, which are
 * replaced together and announced by one signal once all three are settled, so a listener does not
 * see the content and the failure both set.
 */
#include "Parlune/session/SavedMeetingSelection.h"

#include "Parlune/session/ErrorText.h"

namespace parlune::session {

void SavedMeetingSelection::select(const std::optional<std::filesystem::path>& location)
{
    m_url = location;
    m_meeting.reset();
    m_error.reset();
    if (location) {
        try {
            m_meeting = transcripts::SavedTranscriptDocument::read(*location);
        } catch (const std::exception& error) {
            m_error = QStringLiteral("Could not open this conversation: ") + errorText(error);
        }
    }
    emit selectionChanged();
}

void SavedMeetingSelection::selectFile(const QString& path)
{
    if (path.isEmpty())
        select(std::nullopt);
    else
        select(std::filesystem::path(path.toStdString()));
}

void SavedMeetingSelection::notesWritten(const std::filesystem::path& meeting, const std::filesystem::path& written)
{
    ++m_notesRevision;
    emit notesRevisionChanged();
    // Selecting again reads the written file, so the held content includes the new notes; a
    // different selection stays untouched.
    if (m_url == meeting)
        select(written);
}

QVariant SavedMeetingSelection::urlValue() const
{
    // An invalid QVariant reaches QML as undefined.
    return m_url ? QVariant(QString::fromStdString(m_url->string())) : QVariant();
}

QVariant SavedMeetingSelection::errorValue() const
{
    return m_error ? QVariant(*m_error) : QVariant();
}

} // namespace parlune::session
