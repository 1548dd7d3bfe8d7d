/*
 * Presents the notes of the current conversation, of a saved transcript or of earlier automatic
 * notes, and carries out copying, exporting and revealing. The selection lives in two places: the
 * session's savedMeetings holds a saved transcript's url, which takes precedence, and
 * m_selectedNotesFingerprint names earlier notes; with neither, the current conversation is shown.
 * The picker's rows are positions in one combined list, so building, finding and selecting a row
 * must agree on its order. Signals of session and model end in changed(), and view() computes its
 * values afresh from their state. Failures of export and reveal are shown through the model's
 * error message.
 */
#include "Parlune/windows/intelligence/MeetingNotesTabController.h"
#include "core/PropertyUpdate.h"

#include "Parlune/windows/intelligence/IntelligenceDates.h"
#include "Parlune/intelligence/IntelligenceWindowTexts.h"
#include "Parlune/windows/common/ByteCountText.h"
#include "Parlune/settings/AppSettings.h"

#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <exception>
#include <set>

namespace parlune::windows::intelligence {

namespace {

using parlune::intelligence::MeetingNotes;

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

MeetingNotesTabController::MeetingNotesTabController(QObject* parent) : QObject(parent) {}

void MeetingNotesTabController::setAppViewModel(session::AppViewModel* app)
{
    if (!updateField(m_app, app))
        return;
    // The same model is passed again because the setter below rebuilds the connections of the
    // session as well as those of the model.
    setNotesModel(m_notes); // reconnects both
}

// Old connections are dropped first, so calling this again with the same objects does not make a
// handler run twice. Either object may be null; its part is then skipped. The signal at the end is
// sent even for an unchanged model, since the session may be what changed.
void MeetingNotesTabController::setNotesModel(parlune::intelligence::MeetingIntelligenceViewModel* notes)
{
    for (const auto& c : m_connections)
        disconnect(c);
    m_connections.clear();
    m_notes = notes;
    using AVM = session::AppViewModel;
    using NVM = parlune::intelligence::MeetingIntelligenceViewModel;
    if (m_app) {
        // These starting values make the handlers below compare with the state at connection time,
        // so a recording that ended earlier is not taken for one that has just stopped.
        m_wasRecordingActive = isRecordingActive();
        m_lastSelectedURL = m_app->savedMeetings().url();
        auto* app = m_app.data();
        m_connections.push_back(connect(app, &AVM::transcriptionsChanged, this, &MeetingNotesTabController::changed));
        for (auto signal :
             {&AVM::isRecordingChanged, &AVM::isStartingRecordingChanged, &AVM::isStoppingRecordingChanged})
            m_connections.push_back(connect(app, signal, this, [this] {
                // The three flags are judged together. Going from recording to stopping keeps
                // active true as long as one flag is set, and the saved list is read again only on
                // the step from active to inactive.
                const bool active = isRecordingActive();
                if (m_wasRecordingActive && !active)
                    reloadSavedConversations();
                m_wasRecordingActive = active;
                emit changed();
            }));
        m_connections.push_back(
            connect(&app->savedMeetings(), &session::SavedMeetingSelection::selectionChanged, this, [this] {
                const auto& url = m_app->savedMeetings().url();
                // Only a newly chosen transcript drops the earlier notes. Clearing the url leaves
                // them alone, as does selecting the same url again, which
                // refreshSavedConversations does.
                if (url && url != m_lastSelectedURL)
                    m_selectedNotesFingerprint.reset();
                m_lastSelectedURL = url;
                emit changed();
            }));
        m_connections.push_back(connect(&app->savedMeetings(), &session::SavedMeetingSelection::notesRevisionChanged,
                                        this, &MeetingNotesTabController::reloadSavedConversations));
        // The session saves the transcript after its recording flags have cleared; list it once saved.
        m_connections.push_back(
            connect(app, &AVM::stopFinished, this, &MeetingNotesTabController::reloadSavedConversations));
        m_connections.push_back(connect(&app->settings(), &AppSettings::autoGenerateMeetingNotesChanged, this,
                                        &MeetingNotesTabController::changed));
    }
    if (m_notes) {
        auto* n = m_notes.data();
        for (auto signal : {&NVM::notesChanged, &NVM::recentSavedNotesChanged, &NVM::isBusyChanged,
                            &NVM::isLoadedChanged, &NVM::isPreparingNotesChanged, &NVM::automaticNotesQueueChanged,
                            &NVM::providerChanged, &NVM::memoriesChanged})
            m_connections.push_back(connect(n, signal, this, &MeetingNotesTabController::changed));
        // The creation time of the last entry serves as a marker for new notes, with -1 for an
        // empty list. The handler lists the transcripts folder again only when the marker moves;
        // other changes of the list just emit changed().
        m_lastAutomaticNotesTime = n->recentAutomaticNotes().empty() ? -1 : n->recentAutomaticNotes().back().createdAt;
        m_connections.push_back(connect(n, &NVM::recentAutomaticNotesChanged, this, [this] {
            const auto& recent = m_notes->recentAutomaticNotes();
            const double last = recent.empty() ? -1 : recent.back().createdAt;
            if (last != m_lastAutomaticNotesTime) {
                m_lastAutomaticNotesTime = last;
                reloadSavedConversations();
            }
            emit changed();
        }));
    }
    emit changed();
}

bool MeetingNotesTabController::isRecordingActive() const
{
    return m_app && (m_app->isRecording() || m_app->isStartingRecording() || m_app->isStoppingRecording());
}

transcripts::MeetingTranscriptSnapshot MeetingNotesTabController::liveSnapshot() const
{
    return m_app ? session::AppViewModel::snapshotOf(m_app->transcriptions())
                 : transcripts::MeetingTranscriptSnapshot{};
}

// Sorts a copy newest first and keeps the first notes of each fingerprint. Notes for A at time 10,
// B at 20 and A at 30 thus give A from 30, then B from 20. Notes of the live transcript are left
// out, because the current conversation stands for them. The sort is stable, so notes with equal
// times keep the model's order.
std::vector<MeetingNotes> MeetingNotesTabController::earlierNotes() const
{
    if (!m_notes)
        return {};
    std::vector<MeetingNotes> sorted = m_notes->recentAutomaticNotes();
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const MeetingNotes& a, const MeetingNotes& b) { return a.createdAt > b.createdAt; });
    const std::string live = liveSnapshot().fingerprint;
    std::set<std::string> taken;
    std::vector<MeetingNotes> out;
    for (auto& notes : sorted) {
        // The set's insert reports false for a fingerprint already taken, which marks older notes
        // of the same transcript.
        if (notes.transcriptFingerprint == live || !taken.insert(notes.transcriptFingerprint).second)
            continue;
        out.push_back(std::move(notes));
    }
    return out;
}

std::optional<MeetingNotes>
MeetingNotesTabController::selectedEarlierNotes(const std::vector<MeetingNotes>& earlier) const
{
    if (!m_selectedNotesFingerprint)
        return std::nullopt;
    for (const auto& notes : earlier)
        if (notes.transcriptFingerprint == *m_selectedNotesFingerprint)
            return notes;
    // The remembered fingerprint may have left the list, for instance because the live transcript
    // now matches it; the callers then fall back to the current notes.
    return std::nullopt;
}

// Makes the same choice between earlier and current notes as the end of view(), so that copyNotes
// copies what is displayed. The two must be changed together.
std::optional<MeetingNotes> MeetingNotesTabController::shownNotes() const
{
    if (auto earlier = selectedEarlierNotes(earlierNotes()))
        return earlier;
    return m_notes ? m_notes->notes() : std::nullopt;
}

std::optional<std::string> MeetingNotesTabController::savedConversationNotes() const
{
    if (!m_app || !m_app->savedMeetings().meeting())
        return std::nullopt;
    const auto& meeting = *m_app->savedMeetings().meeting();
    // Notes the model has for this transcript's fingerprint win over the markdown that came with
    // the loaded meeting, so new notes show without loading the meeting again.
    if (m_notes) {
        const auto& fresh = m_notes->recentSavedNotes();
        if (auto it = fresh.find(meeting.snapshot.fingerprint); it != fresh.end())
            return parlune::intelligence::exportMarkdown(it->second);
    }
    return meeting.notesMarkdown;
}

// The order is the current conversation, then m_saved, then earlierNotes(). With two saved and
// three earlier entries, row 0 is current, rows 1 and 2 are saved and rows 3 to 5 are earlier.
// conversationIndex and selectConversation count on this order.
QVariantList MeetingNotesTabController::conversations() const
{
    QVariantList out;
    out.append(QVariantMap{{QStringLiteral("text"), tr("Current conversation")},
                           {QStringLiteral("kind"), QStringLiteral("current")}});
    for (const auto& saved : m_saved) {
        // The count is passed on as milliseconds since 1970, so saved.date has to tick in
        // milliseconds. The notes' dates further down count from another epoch and go through
        // libraryDate.
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(saved.date.time_since_epoch().count());
        out.append(
            QVariantMap{{QStringLiteral("text"), abbreviatedDate(when, QLocale::ShortFormat) + QStringLiteral(" · ") +
                                                     common::byteCountText(saved.fileSize)},
                        {QStringLiteral("kind"), QStringLiteral("saved")}});
    }
    for (const auto& notes : earlierNotes())
        out.append(
            QVariantMap{{QStringLiteral("text"),
                         tr("Notes generated ") + abbreviatedDate(libraryDate(notes.createdAt), QLocale::LongFormat)},
                        {QStringLiteral("kind"), QStringLiteral("earlier")}});
    return out;
}

// Looks the selection up by url or fingerprint instead of storing a row, so it stays right when a
// reload shifts the rows. A selection that is no longer listed gives -1, which selectConversation
// ignores.
int MeetingNotesTabController::conversationIndex() const
{
    if (m_app && m_app->savedMeetings().url()) {
        for (std::size_t i = 0; i < m_saved.size(); ++i)
            if (m_saved[i].url == *m_app->savedMeetings().url())
                return static_cast<int>(i) + 1;
        return -1;
    }
    if (m_selectedNotesFingerprint) {
        const auto earlier = earlierNotes();
        // Earlier notes follow the current row and the saved ones: with two saved entries, the
        // earlier entry at i = 1 is row 4.
        for (std::size_t i = 0; i < earlier.size(); ++i)
            if (earlier[i].transcriptFingerprint == *m_selectedNotesFingerprint)
                return static_cast<int>(m_saved.size() + i) + 1;
        return -1;
    }
    return 0;
}

// Collects the state into s, lets notesTabView decide on texts and buttons, and adds the content
// to show. Fields that do not apply to the kind of conversation selected keep their defaults.
QVariantMap MeetingNotesTabController::view() const
{
    parlune::intelligence::NotesTabState s;
    const auto live = liveSnapshot();
    // Computed once and handed on, since each call copies and sorts the notes and takes a snapshot
    // of the live transcript.
    const auto earlier = earlierNotes();
    const auto selectedEarlier = selectedEarlierNotes(earlier);
    s.isRecordingActive = isRecordingActive();
    s.liveSegments = static_cast<int>(live.segmentCount);
    s.autoGenerate = autoGenerate();
    if (m_notes) {
        s.isBusy = m_notes->isBusy();
        s.isLoaded = m_notes->isLoaded();
        s.isPreparingNotes = m_notes->isPreparingNotes();
        s.queuedRecordings = static_cast<int>(m_notes->automaticNotesQueue().size());
        s.provider = m_notes->provider();
        s.systemModelUnavailable = m_notes->engine().systemModelUnavailableMessage();
    }
    std::optional<std::string> savedNotes;
    if (m_app && m_app->savedMeetings().url()) {
        s.savedSelected = true;
        const auto& meeting = m_app->savedMeetings().meeting();
        s.savedLoaded = meeting.has_value();
        // A url can be selected while its meeting is not loaded; the count is then 0 and
        // savedLoaded tells the two cases apart.
        s.savedSegments = meeting ? static_cast<int>(meeting->snapshot.segmentCount) : 0;
        if (const auto& error = m_app->savedMeetings().error())
            s.savedError = error->toStdString();
        savedNotes = savedConversationNotes();
        s.savedHasNotes = savedNotes.has_value();
    } else {
        s.earlierShown = selectedEarlier.has_value();
        s.hasCurrentNotes = m_notes && m_notes->notes().has_value();
        // Both comparisons use the fingerprint of the snapshot taken above, so they judge the same
        // moment of the live transcript.
        s.currentNotesAreCurrent = m_notes && m_notes->notesAreCurrent(live.fingerprint);
        s.currentNotesMatchLiveTranscript =
            m_notes && m_notes->notes() && m_notes->notes()->transcriptFingerprint == live.fingerprint;
    }
    const parlune::intelligence::NotesTabView v = parlune::intelligence::notesTabView(s);
    // Indexed by the value of v.content, so the names must stand in the order of that enum. A new
    // enumerator needs its name at the same position.
    static const char* contentNames[] = {"savedUnavailable", "savedNotes", "savedPlaceholder", "placeholder", "notes"};
    QVariantMap out{{QStringLiteral("content"), QString::fromLatin1(contentNames[static_cast<int>(v.content)])},
                    {QStringLiteral("waitingLine"), q(v.waitingLine)},
                    {QStringLiteral("sourceText"), q(v.sourceText)},
                    {QStringLiteral("generateTitle"), q(v.generateTitle)},
                    {QStringLiteral("generateEnabled"), v.generateEnabled},
                    {QStringLiteral("placeholder"), q(v.placeholder)},
                    {QStringLiteral("notice"), q(v.notice)},
                    {QStringLiteral("noticeWarning"), v.noticeWarning},
                    {QStringLiteral("exportEnabled"), v.exportEnabled}};
    QStringList folders;
    if (m_notes)
        for (const auto& memory : m_notes->memories())
            folders.append(q(memory.folderPath));
    out.insert(QStringLiteral("contextFolders"), folders);
    // A saved transcript ends here, so its map has no providerLine, footerLine or references;
    // those keys exist only when notes of the other kinds are shown.
    if (s.savedSelected) {
        out.insert(QStringLiteral("markdown"), q(savedNotes.value_or(std::string())));
        out.insert(QStringLiteral("savedFooterLine"), common::segmentCountText(s.savedSegments));
        return out;
    }
    const std::optional<MeetingNotes> shown =
        selectedEarlier ? selectedEarlier : (m_notes ? m_notes->notes() : std::nullopt);
    if (shown) {
        out.insert(QStringLiteral("markdown"), q(shown->markdown));
        out.insert(QStringLiteral("providerLine"),
                   tr("Generated on device with ") + q(parlune::intelligence::providerTitle(shown->provider)) +
                       tr(". Review decisions, owners, and dates against the transcript."));
        out.insert(QStringLiteral("footerLine"),
                   QString::number(shown->segmentCount) + tr(" segments · ") +
                       abbreviatedDate(libraryDate(shown->createdAt), QLocale::ShortFormat));
        QVariantList references;
        for (const auto& r : shown->references)
            references.append(
                QVariantMap{{QStringLiteral("name"), q(r.name)}, {QStringLiteral("folderPath"), q(r.folderPath)}});
        out.insert(QStringLiteral("references"), references);
    }
    return out;
}

bool MeetingNotesTabController::autoGenerate() const
{
    return m_app && m_app->settings().autoGenerateMeetingNotes();
}

void MeetingNotesTabController::setAutoGenerate(bool on)
{
    // No signal is sent here. The setting's own change signal, connected in setNotesModel, leads
    // to changed().
    if (m_app)
        m_app->settings().setAutoGenerateMeetingNotes(on);
}

// Replaces m_saved as a whole, so row numbers taken before this call may mean other entries
// afterwards. Without a session the old list stays.
void MeetingNotesTabController::reloadSavedConversations()
{
    if (!m_app)
        return;
    m_saved = transcripts::SavedTranscript::list(m_app->transcriptsFolder());
    emit changed();
}

// Clears what the last opening left behind, then reads the list before the choice below needs it.
// loadContexts is started but not awaited, so the window does not wait for the library.
void MeetingNotesTabController::windowOpened()
{
    m_reveals.forget();
    setExportNotice({});
    clearExportFailure(); // a stale reveal's folder from the last time the window was open
    reloadSavedConversations();
    loadContexts();
    // A saved transcript that is already selected stays selected.
    if (!m_app || m_app->savedMeetings().url())
        return;
    // The first saved transcript is opened by itself only when there is nothing live to show: no
    // segments and no recording starting, running or stopping.
    if (liveSnapshot().segmentCount == 0 && !isRecordingActive() && !m_saved.empty())
        m_app->savedMeetings().select(m_saved.front().url);
}

// After the wait nothing of this controller is used, so it may be destroyed while the library is
// still loading.
QCoro::Task<> MeetingNotesTabController::loadContexts()
{
    QPointer<parlune::intelligence::MeetingIntelligenceViewModel> notes = m_notes;
    if (!notes)
        co_return;
    try {
        auto loading = notes->loadContexts();
        co_await loading;
    } catch (const std::exception&) {
        // The model reports a library it cannot read through its own error message.
    }
}

void MeetingNotesTabController::selectConversation(int index)
{
    if (!m_app || index < 0)
        return;
    clearExportFailure(); // it was about the conversation shown before
    m_reveals.forget();
    setExportNotice({});
    // Cleared for every kind of row; only a row of earlier notes sets it again below.
    m_selectedNotesFingerprint.reset();
    if (index == 0) {
        m_app->savedMeetings().select(std::nullopt);
    } else if (static_cast<std::size_t>(index) <= m_saved.size()) {
        // Row 1 is m_saved[0], because row 0 is the current conversation.
        m_app->savedMeetings().select(m_saved[static_cast<std::size_t>(index) - 1].url);
    } else {
        // The remaining rows are earlier notes: with two saved entries, row 4 gives i = 1. The
        // saved selection is cleared too, since a url would take precedence over the fingerprint.
        // A row beyond the end leaves the current conversation selected.
        const auto earlier = earlierNotes();
        const std::size_t i = static_cast<std::size_t>(index) - 1 - m_saved.size();
        m_app->savedMeetings().select(std::nullopt);
        if (i < earlier.size())
            m_selectedNotesFingerprint = earlier[i].transcriptFingerprint;
    }
    emit changed();
}

// Earlier notes have no url selected, so while they are shown this works on the last recording, as
// it does for the current conversation.
void MeetingNotesTabController::generate()
{
    if (!m_app)
        return;
    if (m_app->savedMeetings().url())
        m_app->generateNotesForSelectedMeeting();
    else
        m_app->generateNotesForLastRecording();
}

// Copies the exported form of the notes, not the bare markdown. With nothing to show, the
// clipboard keeps its content.
void MeetingNotesTabController::copyNotes()
{
    if (auto notes = shownNotes())
        captions::desktop::copyToClipboard(q(parlune::intelligence::exportMarkdown(*notes)));
}

void MeetingNotesTabController::copySavedNotes()
{
    if (auto notes = savedConversationNotes())
        captions::desktop::copyToClipboard(q(*notes));
}

void MeetingNotesTabController::exportWithTranscript()
{
    // A second press while the file manager has not answered the first writes nothing again.
    if (!m_app || m_reveals.isPending())
        return;
    clearExportFailure();
    setExportNotice({});
    std::optional<std::filesystem::path> file;
    try {
        // Three outcomes: an exception becomes the error message, no file ends the export without
        // a notice, and a path leads to the notice and the reveal.
        file = m_app->saveCurrentTranscript();
    } catch (const std::exception& e) {
        if (m_notes) {
            m_exportFailure = parlune::intelligence::exportFailedMessage(e.what());
            m_notes->setErrorMessage(m_exportFailure);
        }
        return;
    }
    if (!file)
        return;
    // Set before the reveal, whose failure handler takes the notice away and names the folder in
    // its error instead.
    setExportNotice(QString::fromUtf8(exportedText) + QLatin1Char('\n') +
                    QString::fromStdString(file->parent_path().string()));
    reveal(*file, false);
}

void MeetingNotesTabController::clearExportFailure()
{
    // Only the export's own message goes: another error shown since stays.
    if (m_exportFailure && m_notes && m_notes->errorMessage() == m_exportFailure)
        m_notes->setErrorMessage(std::nullopt);
    // Forgotten even when another error is showing, so that a later call does not remove a message
    // this controller no longer owns.
    m_exportFailure.reset();
}

void MeetingNotesTabController::refreshSavedConversations()
{
    reloadSavedConversations();
    if (m_app && m_app->savedMeetings().url())
        m_app->savedMeetings().select(*m_app->savedMeetings().url());
}

void MeetingNotesTabController::revealSavedTranscript()
{
    // Needs the loaded meeting, not just a selected url, because the path comes from the meeting.
    if (m_app && m_app->savedMeetings().meeting())
        reveal(m_app->savedMeetings().meeting()->url, false);
}

void MeetingNotesTabController::revealFolder(const QString& folderPath)
{
    if (!folderPath.isEmpty())
        reveal(folderPath.toStdString(), true);
}

// Chooses how to show the target: folders are opened, files go to the session's own function if it
// has one and to the desktop's otherwise. The choice is passed to m_reveals along with a handler
// that reports a failure.
void MeetingNotesTabController::reveal(const std::filesystem::path& target, bool isFolder)
{
    // Each callable holds its own copy of the path, so it does not depend on the caller's argument
    // staying alive.
    std::function<QCoro::Task<bool>()> call;
    if (isFolder)
        call = [target] { return captions::desktop::openFolder(target); };
    else if (m_app && m_app->dependencies().showInFileManager)
        call = [show = m_app->dependencies().showInFileManager, target] { return show(target); };
    else
        call = [target] { return captions::desktop::showInFileManager(target); };
    QPointer<MeetingNotesTabController> self(this);
    // The message names a folder in both cases: for a file /a/b/c.txt it is /a/b, for a folder the
    // target itself.
    const std::filesystem::path folder = isFolder ? target : target.parent_path();
    // The handler may run after this method has returned, so it checks that the controller and the
    // model still exist before touching them.
    m_reveals.start(call, [self, isFolder, folder] {
        if (!self || !self->m_notes)
            return;
        self->setExportNotice({}); // the banner names the folder now
        // Has to come before the assignment below, because it also resets m_exportFailure and
        // would otherwise discard the new text.
        self->clearExportFailure();
        self->m_exportFailure =
            std::string(isFolder ? unrevealedFolderText : unrevealedFileText) + "\n" + folder.string();
        self->m_notes->setErrorMessage(self->m_exportFailure);
    });
}

void MeetingNotesTabController::setExportNotice(const QString& notice)
{
    // An unchanged notice sends no signal, so callers can clear it without checking first.
    if (m_exportNotice == notice)
        return;
    m_exportNotice = notice;
    emit changed();
}

} // namespace parlune::windows::intelligence
