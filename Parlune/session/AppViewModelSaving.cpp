// The session's transcript file: written once at stop, named after the session's start, and
// handed with its snapshot to meeting notes, whose notes are written back into it.

#include "Parlune/session/AppViewModel.h"
#include "Parlune/session/ErrorText.h"

#include <QLocale>

#include "Parlune/captions/TranscriptSegments.h"
#include "Parlune/intelligence/MeetingNotes.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/transcripts/TranscriptsFolder.h"
#include "core/Console.h"

namespace parlune::session {

using captions::TranscriptionItemPtr;
using transcripts::TimePoint;
using transcripts::TranscriptDocument;

namespace {

TimePoint timePointOf(const QDateTime& date)
{
    // Counted from the epoch in UTC, so the time zone the date carries does not shift the point.
    return TimePoint(std::chrono::milliseconds(date.toMSecsSinceEpoch()));
}

std::string fileNameOf(const std::filesystem::path& location)
{
    return location.filename().string();
}

// Takes the captions as an argument instead of reading m_current, so that retrySave() can render a
// replaced recording the same way as the one on show. An absent end means the recording has not
// been given one yet.
TranscriptDocument exportOfCaptions(const std::vector<TranscriptionItemPtr>& captions, const QDateTime& start,
                                    const std::optional<QDateTime>& end)
{
    std::vector<const captions::TranscriptionItem*> items;
    // Borrowed pointers: the caption list keeps the items alive for as long as this function runs.
    for (const TranscriptionItemPtr& item : captions)
        items.push_back(item.get());
    const std::optional<TimePoint> endPoint = end ? std::optional<TimePoint>(timePointOf(*end)) : std::nullopt;
    TranscriptDocument::Rendered rendered =
        TranscriptDocument::make(captions::transcriptSegments(items), timePointOf(start), endPoint);
    // Snapshot and text come from the same captions, so the fingerprint in the snapshot identifies
    // exactly what the body shows.
    return TranscriptDocument{AppViewModel::snapshotOf(captions), std::move(rendered.header), std::move(rendered.body)};
}

} // namespace

// The fingerprint of this snapshot is how the rest of the class tells whether notes and captions
// belong together: equal fingerprints mean the same transcript, and captions changed since then no
// longer match.
transcripts::MeetingTranscriptSnapshot AppViewModel::snapshotOf(const std::vector<TranscriptionItemPtr>& items)
{
    // The notes model's own rule, so that notes made from this snapshot attach to this transcript.
    std::vector<const captions::TranscriptionItem*> captionsOf;
    for (const TranscriptionItemPtr& item : items)
        captionsOf.push_back(item.get());
    return intelligence::makeSnapshot(captionsOf);
}

TranscriptDocument AppViewModel::exportOf(const QDateTime& start, const std::optional<QDateTime>& end) const
{
    return exportOfCaptions(m_current.captions, start, end);
}

std::filesystem::path AppViewModel::transcriptsFolder() const
{
    return transcripts::transcriptsFolder(m_dependencies.transcriptsDirectoryOverride).location;
}

std::filesystem::path AppViewModel::sessionTranscriptFileURL(const QDateTime& start)
{
    // The place is chosen once per session and then remembered, so later saves, retries and the
    // notes go to the same file even if the transcripts folder changes in between.
    if (m_current.transcriptURL)
        return *m_current.transcriptURL;
    // Never fails: a folder that cannot be made or read shows up as the write's error, and the
    // notes write-back still knows where to try again.
    const std::filesystem::path folder = transcriptsFolder();
    const TimePoint startPoint = timePointOf(start);
    try {
        m_current.transcriptURL = transcripts::transcriptFileLocation(folder, startPoint);
    } catch (const std::exception&) {
        // The plain name in the same folder, the session's start stamp with ".md" added.
        // Remembering it here means a retry asks for this very path again.
        m_current.transcriptURL = folder / (transcripts::transcriptFileStamp(startPoint) + ".md");
    }
    return *m_current.transcriptURL;
}

// Runs at stop in a fixed order: mark the session as ended, write the file if auto-save is on, try
// the older unsaved recordings, then ask for notes. The notes arrive later through a callback that
// writes the file a second time.
void AppViewModel::saveSessionTranscript(const QDateTime& endDate)
{
    if (m_current.endDate || !m_current.startDate)
        return; // saved at stop once per session
    const QDateTime start = *m_current.startDate;
    // The end date doubles as the mark that stop has been handled, so it is set before the check
    // for captions. An empty session is thereby finished as well, and a second call returns at the
    // top.
    m_current.endDate = endDate;
    if (m_current.captions.empty())
        return;

    // Rendered even with auto-save off, since the meeting notes below are made from its snapshot.
    const TranscriptDocument exported = exportOf(start, endDate);
    std::optional<std::filesystem::path> location;
    if (settings().autoSaveTranscripts())
        location = sessionTranscriptFileURL(start);
    // Starts as the intended place and is replaced by the written one on success. After a failed
    // write it still names the intended place while handOffMarkdown stays empty, so the notes
    // write-back makes another attempt there. With auto-save off both stay empty.
    std::optional<std::filesystem::path> handOffLocation = location;
    std::optional<std::string> handOffMarkdown;
    // A recording that ended by itself says why before it says where it went.
    const QString endedBecause = m_current.endedBecause ? *m_current.endedBecause + QLatin1Char(' ') : QString();
    if (location) {
        try {
            const std::string text = exported.document();
            const std::filesystem::path written =
                transcripts::writeTranscriptFile(text, *location, m_current.savedMarkdown);
            // The path that came back is kept, not the one asked for, because the writer may
            // settle on another file. The text is kept beside it as the record of what this
            // session last wrote, and goes to the writer with the next save.
            m_current.transcriptURL = written;
            m_current.savedMarkdown = text;
            handOffLocation = written;
            handOffMarkdown = text;
            // An on-device speech error keeps its place in the status line. A failed save, further
            // down, is announced regardless.
            if (!(usesOnDeviceSpeech() && m_onDeviceSetup->error()))
                setStatusMessage(endedBecause + QStringLiteral("Transcript saved to ") +
                                 QString::fromStdString(fileNameOf(written)));
        } catch (const std::exception& error) {
            // The captions are the only copy now: they stay unsaved until a later save succeeds.
            m_current.saveError = errorText(error);
            setStatusMessage(endedBecause + QStringLiteral("Failed to save transcript: ") + *m_current.saveError);
        }
    }
    // Earlier recordings still unsaved are tried again while the folder is being written anyway.
    retryReplacedSessions();
    // Sent after both the current save and the retries, so that listeners read the final state of
    // each.
    emit unsavedTranscriptsChanged();

    if (settings().autoGenerateMeetingNotes() && exported.transcript.segmentCount >= 1) {
        // Notes can arrive after the view model is gone, which turns this pointer null. The other
        // captures are copies, so the callback still describes this recording if another has
        // started by then.
        QPointer<AppViewModel> self(this);
        m_meetingIntelligence->generateNotes(
            exported.transcript, true,
            [self, exported, start, handOffLocation, handOffMarkdown](const transcripts::TranscriptNotes& notes) {
                if (self)
                    self->appendNotesToSavedTranscript(notes, exported, start, handOffLocation, handOffMarkdown);
            });
    }
}

// Writes the whole transcript again with the notes in it, rendered from the captions captured when
// the notes were requested and not from the file on disk. By now another recording may be on show,
// so nothing in m_current may be touched before it has been matched.
void AppViewModel::appendNotesToSavedTranscript(const transcripts::TranscriptNotes& notes,
                                                const TranscriptDocument& exported, const QDateTime& start,
                                                const std::optional<std::filesystem::path>& location,
                                                const std::optional<std::string>& previousMarkdown)
{
    if (!location)
        return; // auto-save is off: the notes stay in the notes window
    try {
        const std::string text = exported.document(notes);
        const std::filesystem::path written = transcripts::writeTranscriptFile(text, *location, previousMarkdown);
        // Only the session that is still on show takes the new location and status.
        if (m_current.startDate == start &&
            snapshotOf(m_current.captions).fingerprint == exported.transcript.fingerprint) {
            // Reaching this point means the start date and the fingerprint both matched. For any
            // other session these fields describe a different file, and overwriting them would
            // send its next save to the wrong place.
            m_current.transcriptURL = written;
            m_current.savedMarkdown = text;
            m_current.saveError.reset();
            // The recording on show may be running, in which case the status line is left to it.
            if (!m_isRecording && !(usesOnDeviceSpeech() && m_onDeviceSetup->error()))
                setStatusMessage(QStringLiteral("Meeting notes saved to ") +
                                 QString::fromStdString(fileNameOf(written)));
        }
        // A replaced recording whose save had failed is in that file now, with its notes.
        std::erase_if(m_unsavedSessions, [&](const RecordingSession& kept) {
            // The same two-part match as above. The start date alone would not show that the
            // captions are still those the notes were made from.
            return kept.startDate == start && snapshotOf(kept.captions).fingerprint == exported.transcript.fingerprint;
        });
        emit unsavedTranscriptsChanged();
    } catch (const std::exception& error) {
        reportNotesNotSaved(error);
    }
}

void AppViewModel::reportNotesNotSaved(const std::exception& error)
{
    // Shown with the notes instead of in the status line, because the notes themselves survive and
    // can be copied from there.
    m_meetingIntelligence->setErrorMessage(QStringLiteral("Meeting notes were generated but could not be saved: ") +
                                           errorText(error) +
                                           QStringLiteral(". You can copy them from Meeting Notes."));
}

// ---- The current session on demand

std::optional<transcripts::TranscriptNotes> AppViewModel::currentSessionNotes() const
{
    std::optional<transcripts::TranscriptNotes> notes = m_meetingIntelligence->currentNotes();
    // Rejects notes made for another recording or before the captions last changed, so a save
    // cannot put them into this transcript.
    if (!notes || notes->transcriptFingerprint != snapshotOf(m_current.captions).fingerprint)
        return std::nullopt;
    return notes;
}

// Needs an idle session that has a start date. Unlike the request at stop, it does not depend on
// the setting for automatic notes.
void AppViewModel::generateNotesForLastRecording()
{
    if (m_isRecording || m_isStartingRecording || m_isStoppingRecording || !m_current.startDate)
        return;
    const QDateTime start = *m_current.startDate;
    const TranscriptDocument exported = exportOf(start, m_current.endDate);
    std::optional<std::filesystem::path> location;
    // With auto-save off the location stays empty, and appendNotesToSavedTranscript() returns
    // without writing.
    if (settings().autoSaveTranscripts())
        location = sessionTranscriptFileURL(start);
    const std::optional<std::string> previous = m_current.savedMarkdown;
    QPointer<AppViewModel> self(this);
    m_meetingIntelligence->generateNotes(
        exported.transcript, false,
        [self, exported, start, location, previous](const transcripts::TranscriptNotes& notes) {
            if (self)
                self->appendNotesToSavedTranscript(notes, exported, start, location, previous);
        });
}

// The save a user asks for, so it goes ahead with auto-save off. It returns nothing when there is
// neither a start date nor a caption, and lets a write error pass to the caller, which has to
// catch it.
std::optional<std::filesystem::path> AppViewModel::saveCurrentTranscript()
{
    QDateTime start;
    if (m_current.startDate)
        start = *m_current.startDate;
    else if (!m_current.captions.empty())
        start = m_current.captions.front()->timestamp();
    else
        return std::nullopt;
    const TranscriptDocument exported = exportOf(start, m_current.endDate);
    // Notes already made for these captions are included, otherwise saving again would replace a
    // file that has them with one that does not.
    const std::optional<transcripts::TranscriptNotes> notes = currentSessionNotes();
    const std::filesystem::path location = sessionTranscriptFileURL(start);
    const std::string text = exported.document(notes);
    const std::filesystem::path written = transcripts::writeTranscriptFile(text, location, m_current.savedMarkdown);
    m_current.transcriptURL = written;
    m_current.savedMarkdown = text;
    // A successful save changes the set of unsaved transcripts only if this one had failed before,
    // so the signal is sent only then.
    if (m_current.saveError) {
        m_current.saveError.reset();
        emit unsavedTranscriptsChanged();
    }
    return written;
}

// Covers quitting in the middle of a recording. A session that has its end date went through
// saveSessionTranscript() already and is left alone, as is one without captions or with auto-save
// off.
void AppViewModel::saveTranscriptBeforeQuit()
{
    if (m_current.endDate || !m_current.startDate || m_current.captions.empty() || !settings().autoSaveTranscripts())
        return;
    const QDateTime start = *m_current.startDate;
    try {
        // The present moment stands in as the end, but m_current.endDate stays unset. If the
        // normal stop still follows, it can therefore save the finished transcript, passing on the
        // text kept here as the previous version.
        const std::string text = exportOf(start, QDateTime::currentDateTime()).document();
        const std::filesystem::path written =
            transcripts::writeTranscriptFile(text, sessionTranscriptFileURL(start), m_current.savedMarkdown);
        m_current.transcriptURL = written;
        m_current.savedMarkdown = text;
        m_current.saveError.reset();
        console::write(std::string(console::kTranscription) + "Saved the transcript to " + fileNameOf(written) +
                       " before quitting");
    } catch (const std::exception& error) {
        m_current.saveError = errorText(error);
        console::write(std::string(console::kTranscription) +
                       "Failed to save transcript before quitting: " + m_current.saveError->toStdString());
    }
    emit unsavedTranscriptsChanged();
}

// True means nothing is left to save for this session, which includes one that had no error or has
// no captions. The caller may then drop it. On false the session keeps its captions and the newest
// error for another attempt.
bool AppViewModel::retrySave(RecordingSession& session)
{
    if (!session.saveError)
        return true;
    if (!session.startDate || session.captions.empty()) {
        session.saveError.reset(); // nothing to save
        return true;
    }
    const QDateTime start = *session.startDate;
    // Compared by address: the argument is either m_current itself or an entry of
    // m_unsavedSessions, and the two differ in notes, location and status.
    const bool current = &session == &m_current;
    try {
        const TranscriptDocument exported = exportOfCaptions(session.captions, start, session.endDate);
        // The notes on show belong to the current recording only.
        const std::string text = exported.document(current ? currentSessionNotes() : std::nullopt);
        // A failed save has chosen its file already; the retry keeps to it.
        std::filesystem::path location;
        if (current)
            location = sessionTranscriptFileURL(start);
        else if (session.transcriptURL)
            location = *session.transcriptURL;
        else
            location = transcripts::transcriptFileLocation(transcriptsFolder(), timePointOf(start));
        const std::filesystem::path written = transcripts::writeTranscriptFile(text, location, session.savedMarkdown);
        session.transcriptURL = written;
        session.savedMarkdown = text;
        session.saveError.reset();
        console::write(std::string(console::kTranscription) + "Saved the transcript to " + fileNameOf(written) +
                       " on a later try");
        // Only an idle session announces the late save, so that the status of a recording that is
        // starting, running or stopping is not replaced.
        if (current && !m_isRecording && !m_isStartingRecording && !m_isStoppingRecording)
            setStatusMessage(QStringLiteral("Transcript saved to ") + QString::fromStdString(fileNameOf(written)));
        return true;
    } catch (const std::exception& error) {
        session.saveError = errorText(error);
        console::write(std::string(console::kTranscription) +
                       "The transcript is still not saved: " + session.saveError->toStdString());
        return false;
    }
}

// Saved sessions leave the list and failed ones stay for the next call. The result is the first
// failure: of three sessions of which only the second fails, one remains and its error is
// returned.
std::optional<QString> AppViewModel::retryReplacedSessions()
{
    std::optional<QString> failure;
    for (auto kept = m_unsavedSessions.begin(); kept != m_unsavedSessions.end();) {
        if (retrySave(*kept)) {
            // erase() invalidates the iterator and returns the next one, so the loop advances by
            // hand only past entries it keeps.
            kept = m_unsavedSessions.erase(kept);
        } else {
            if (!failure)
                failure = kept->saveError;
            ++kept;
        }
    }
    return failure;
}

// An empty string means everything is saved. The current recording is tried first, so its error is
// the one reported when older ones fail too, and the older ones are tried in either case.
QString AppViewModel::saveUnsavedTranscripts()
{
    std::optional<QString> failure;
    if (m_current.saveError && !retrySave(m_current))
        failure = m_current.saveError;
    if (std::optional<QString> kept = retryReplacedSessions(); kept && !failure)
        failure = kept;
    emit unsavedTranscriptsChanged();
    return failure.value_or(QString());
}

QString AppViewModel::exportCurrentTranscript()
{
    try {
        // Nothing to save gives no path, and the result is then empty just as after success. The
        // task that opens the file manager is not awaited.
        if (const std::optional<std::filesystem::path> written = saveCurrentTranscript())
            showInFileManager(*written);
    } catch (const std::exception& error) {
        return errorText(error);
    }
    return {};
}

// ---- Saved transcripts

void AppViewModel::generateNotesForSelectedMeeting()
{
    if (m_isRecording || m_isStartingRecording || m_isStoppingRecording || m_meetingIntelligence->isBusy())
        return;
    if (!m_savedMeetings->url())
        return;
    // Selecting the same file again reads it anew, and the meeting can be gone afterwards, hence
    // the check that follows.
    m_savedMeetings->select(m_savedMeetings->url()); // the file as it is now
    if (!m_savedMeetings->meeting())
        return;
    QPointer<AppViewModel> self(this);
    // Copied, because another meeting may be selected while the notes are being made. They are
    // written to the meeting they were requested for.
    const transcripts::SavedTranscriptDocument meeting = *m_savedMeetings->meeting();
    m_meetingIntelligence->generateSavedConversationNotes(meeting.snapshot,
                                                          [self, meeting](const transcripts::TranscriptNotes& notes) {
                                                              if (self)
                                                                  self->saveNotesToSavedMeeting(notes, meeting);
                                                          });
}

void AppViewModel::saveNotesToSavedMeeting(const transcripts::TranscriptNotes& notes,
                                           const transcripts::SavedTranscriptDocument& meeting)
{
    try {
        // Refuses notes of another transcript; replaces a notes block the file had; a file changed
        // since it was read stays and the notes go into a new file beside it.
        const std::filesystem::path written = transcripts::saveNotesToSavedTranscript(meeting, notes);
        // Gets both paths, since the notes may have gone into a different file from the one that
        // was read.
        m_savedMeetings->notesWritten(meeting.url, written);
    } catch (const std::exception& error) {
        reportNotesNotSaved(error);
    }
}

} // namespace parlune::session
