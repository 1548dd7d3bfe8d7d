// The session's transcript file: written once at stop, named after the session's start, and
// handed with its snapshot to meeting notes, whose notes are written back into it.

#include "Parlune/session/AppViewModel.h"

#include <QLocale>

#include "Parlune/captions/SavedTranscript.h"
#include "Parlune/intelligence/MeetingNotes.h"
#include "Parlune/settings/AppSettings.h"

namespace parlune::session {

using captions::MeetingTranscriptExport;
using captions::TimePoint;
using captions::TranscriptionItemPtr;

namespace {

TimePoint timePointOf(const QDateTime& date)
{
    return TimePoint(std::chrono::milliseconds(date.toMSecsSinceEpoch()));
}

std::string fileNameOf(const std::filesystem::path& location)
{
    return location.filename().string();
}

} // namespace

captions::MeetingTranscriptSnapshot AppViewModel::snapshotOf(const std::vector<TranscriptionItemPtr>& items)
{
    // The notes model's own rule, so that notes made from this snapshot attach to this transcript.
    std::vector<const captions::TranscriptionItem*> captionsOf;
    for (const TranscriptionItemPtr& item : items)
        captionsOf.push_back(item.get());
    return intelligence::makeSnapshot(captionsOf);
}

MeetingTranscriptExport AppViewModel::exportOf(const QDateTime& start, const std::optional<QDateTime>& end) const
{
    std::vector<const captions::TranscriptionItem*> items;
    for (const TranscriptionItemPtr& item : m_transcriptions)
        items.push_back(item.get());
    const std::optional<TimePoint> endPoint = end ? std::optional<TimePoint>(timePointOf(*end)) : std::nullopt;
    MeetingTranscriptExport::Rendered rendered = MeetingTranscriptExport::make(items, timePointOf(start), endPoint);
    return MeetingTranscriptExport{snapshotOf(m_transcriptions), std::move(rendered.header), std::move(rendered.body)};
}

std::filesystem::path AppViewModel::sessionTranscriptFileURL(const QDateTime& start)
{
    if (m_sessionTranscriptURL)
        return *m_sessionTranscriptURL;
    const std::filesystem::path folder =
        captions::transcriptsFolder(settings(), m_dependencies.transcriptsDirectoryOverride);
    m_sessionTranscriptURL = captions::transcriptFileLocation(folder, timePointOf(start));
    return *m_sessionTranscriptURL;
}

void AppViewModel::saveSessionTranscript(const QDateTime& endDate)
{
    if (m_sessionEndDate || !m_sessionStartDate)
        return; // saved at stop once per session
    const QDateTime start = *m_sessionStartDate;
    m_sessionEndDate = endDate;
    if (m_transcriptions.empty())
        return;

    const MeetingTranscriptExport exported = exportOf(start, endDate);
    std::optional<std::filesystem::path> location;
    if (settings().autoSaveTranscripts()) {
        try {
            location = sessionTranscriptFileURL(start);
        } catch (const std::exception& error) {
            setStatusMessage(QStringLiteral("Failed to save transcript: ") + QString::fromUtf8(error.what()));
        }
    }
    std::optional<std::filesystem::path> handOffLocation = location;
    std::optional<std::string> handOffMarkdown;
    if (location) {
        try {
            const std::string text = exported.document();
            const std::filesystem::path written =
                captions::writeTranscriptFile(text, *location, m_sessionSavedMarkdown);
            m_sessionTranscriptURL = written;
            m_sessionSavedMarkdown = text;
            handOffLocation = written;
            handOffMarkdown = text;
            if (!(usesAppleSpeech() && m_appleSpeechError))
                setStatusMessage(QStringLiteral("Transcript saved to ") + QString::fromStdString(fileNameOf(written)));
        } catch (const std::exception& error) {
            setStatusMessage(QStringLiteral("Failed to save transcript: ") + QString::fromUtf8(error.what()));
        }
    }

    if (settings().autoGenerateMeetingNotes() && exported.transcript.segmentCount >= 1) {
        QPointer<AppViewModel> self(this);
        m_meetingIntelligence->generateNotes(
            exported.transcript, true,
            [self, exported, start, handOffLocation, handOffMarkdown](const captions::TranscriptNotes& notes) {
                if (self)
                    self->appendNotesToSavedTranscript(notes, exported, start, handOffLocation, handOffMarkdown);
            });
    }
}

void AppViewModel::appendNotesToSavedTranscript(const captions::TranscriptNotes& notes,
                                                const MeetingTranscriptExport& exported, const QDateTime& start,
                                                const std::optional<std::filesystem::path>& location,
                                                const std::optional<std::string>& previousMarkdown)
{
    if (!location)
        return; // auto-save is off: the notes stay in the notes window
    try {
        const std::string text = exported.document(notes);
        const std::filesystem::path written = captions::writeTranscriptFile(text, *location, previousMarkdown);
        // Only the session that is still on show takes the new location and status.
        if (m_sessionStartDate == start &&
            snapshotOf(m_transcriptions).fingerprint == exported.transcript.fingerprint) {
            m_sessionTranscriptURL = written;
            m_sessionSavedMarkdown = text;
            if (!m_isRecording && !(usesAppleSpeech() && m_appleSpeechError))
                setStatusMessage(QStringLiteral("Meeting notes saved to ") +
                                 QString::fromStdString(fileNameOf(written)));
        }
    } catch (const std::exception& error) {
        m_meetingIntelligence->setErrorMessage(QStringLiteral("Meeting notes were generated but could not be saved: ") +
                                               QString::fromUtf8(error.what()) +
                                               QStringLiteral(". You can copy them from Meeting Notes."));
    }
}

} // namespace parlune::session
