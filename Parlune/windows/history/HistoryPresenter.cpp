/*
 * Presents the captions of the current session and the transcripts saved on disk, with search,
 * copying, export, opening, showing in the file manager and deletion. The current rows are rebuilt
 * from the view model on its signals. Listing the folder and reading a transcript run on executors
 * as coroutines; each start raises a generation number, and a result that comes back with an older
 * number is dropped. The saved files and their rows are two parallel lists that must change
 * together. Desktop actions go through replaceable functions. A view model has to be set before
 * the folder can be listed, and appeared() resets the state and starts that listing.
 */
#include "Parlune/windows/history/HistoryPresenter.h"
#include "core/PropertyUpdate.h"

#include "Parlune/windows/common/ByteCountText.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QStandardPaths>
#include <QTimeZone>

#include <algorithm>
#include <optional>
#include <utility>

#include "Parlune/async/Await.h"
#include "Parlune/captions/CaptionPresentation.h"
#include "Parlune/windows/history/TranscriptDates.h"
#include "Parlune/transcripts/TranscriptFileReading.h"
#include "Parlune/settings/AppSettings.h"
#include "core/Console.h"

namespace parlune::windows::history {

namespace fs = std::filesystem;
using session::AppViewModel;

// Fills the table with the real desktop actions. The presenter tests each function before calling
// it, so a table with gaps leaves the matching action without effect.
HistoryDesktop HistoryDesktop::system()
{
    HistoryDesktop desktop;
    desktop.showInFileManager = &captions::desktop::showInFileManager;
    desktop.openFolder = &captions::desktop::openFolder;
    desktop.copyToClipboard = &captions::desktop::copyToClipboard;
    desktop.moveToTrash = [](const fs::path& file) {
        // Qt makes only the last folder of the home trash; without the data folder above it, the
        // file would land in folders of the working directory. Make that folder first.
        const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        // False tells confirmDelete that no trash took the file, and it then asks about permanent
        // deletion.
        if (data.isEmpty() || !QDir().mkpath(data))
            return false;
        QString name = QString::fromStdString(file.string());
        return QFile::moveToTrash(name);
    };
    desktop.remove = [](const fs::path& file) { transcripts::SavedTranscript(file).remove(); };
    return desktop;
}

// Matches the displayed text without regard to case and keeps the order. An empty search returns
// the whole list. The result points to the same items, so later changes to a caption show in it.
std::vector<captions::TranscriptionItemPtr> filteredTranscript(const std::vector<captions::TranscriptionItemPtr>& items,
                                                               const QString& search)
{
    if (search.isEmpty())
        return items;
    std::vector<captions::TranscriptionItemPtr> found;
    for (const auto& item : items)
        if (item->displayText().contains(search, Qt::CaseInsensitive))
            found.push_back(item);
    return found;
}

// A caption with a translation takes two lines, such as "[14:05:09] Hello" and then "  → Hola". A
// translation that is empty or equal to the original adds nothing, so the displayed text stands
// alone on one line. The time is local, in 24-hour form.
QString copyAllLine(const captions::TranscriptionItem& item)
{
    const QString time = QLocale().toString(item.timestamp().toLocalTime(), QStringLiteral("HH:mm:ss"));
    const QString prefix = QLatin1Char('[') + time + QStringLiteral("] ");
    if (!item.translatedText().isEmpty() && item.translatedText() != item.originalText())
        return prefix + item.originalText() + QStringLiteral("\n  \u2192 ") + item.translatedText();
    return prefix + item.displayText();
}

// The separator goes between captions only, so the text has no line break at its end, and an empty
// list gives an empty string.
QString copyAllText(const std::vector<captions::TranscriptionItemPtr>& items)
{
    QStringList lines;
    for (const auto& item : items)
        lines << copyAllLine(*item);
    return lines.join(QLatin1Char('\n'));
}

// Only 1 takes the singular; 0 gives "0 transcripts".
QString savedTranscriptCountText(qsizetype count)
{
    return QString::number(count) + (count == 1 ? QStringLiteral(" transcript") : QStringLiteral(" transcripts"));
}

namespace {

// Where ICU has no formatter for the locale: the ISO date still says when.
QString isoDateText(const transcripts::TimePoint& date)
{
    // The tick count is passed on as milliseconds, so this relies on the time point's unit. It is
    // read as UTC and then shown in local time.
    return QDateTime::fromMSecsSinceEpoch(date.time_since_epoch().count(), QTimeZone::utc())
        .toLocalTime()
        .toString(Qt::ISODate);
}

// The Saved tab's rows, every date written by one formatter. Runs on the listing's thread.
QVariantList savedRowsOf(const std::vector<transcripts::SavedTranscript>& files)
{
    // Optional so that a constructor that throws leaves it empty. The rows are then still made,
    // with the ISO date in each.
    std::optional<MediumDateShortTimeFormatter> formatter;
    try {
        formatter.emplace();
    } catch (const std::exception&) {
        formatter.reset();
    }
    QVariantList rows;
    rows.reserve(static_cast<qsizetype>(files.size()));
    for (const auto& entry : files)
        rows.append(QVariantMap{{QStringLiteral("filename"), QString::fromStdString(entry.filename)},
                                {QStringLiteral("date"), formatter ? QString::fromStdString((*formatter)(entry.date))
                                                                   : isoDateText(entry.date)},
                                {QStringLiteral("size"), common::byteCountText(entry.fileSize)}});
    return rows;
}

// What one listing job brings back. Row i describes files[i], which open() and the deletion rely
// on when they turn a row number into a file.
struct Listing {
    std::vector<transcripts::SavedTranscript> files;
    QVariantList rows;
};

} // namespace

// Formats a single date, with the same fallback as the rows: a failing formatter gives the ISO
// text and not an error.
QString savedTranscriptDateText(const transcripts::TimePoint& date, const transcripts::DateFormatting& formatting)
{
    try {
        return QString::fromStdString(mediumDateShortTimeText(date, formatting));
    } catch (const std::exception&) {
        return isoDateText(date);
    }
}

HistoryPresenter::HistoryPresenter(QObject* parent) : QObject(parent) {}

void HistoryPresenter::setAppViewModel(AppViewModel* model)
{
    if (m_model == model)
        return;
    // The connections below hang on three senders, the model, its saved meetings and its settings,
    // so each has to be cut. A sender left out would go on driving this presenter after the
    // switch.
    if (m_model) {
        disconnect(m_model, nullptr, this, nullptr);
        disconnect(&m_model->savedMeetings(), nullptr, this, nullptr);
        disconnect(&m_model->settings(), nullptr, this, nullptr);
    }
    m_model = model;
    // The old model's captions are let go as well. With the set cleared, watchCaptionTexts()
    // starts afresh on the new model's captions.
    for (const auto& item : m_watchedCaptions)
        disconnect(item, nullptr, this, nullptr);
    m_watchedCaptions.clear();
    if (model) {
        connect(model, &AppViewModel::transcriptionsChanged, this, [this] {
            // New captions are watched before the rows are rebuilt, so a later change to their
            // text is not missed by the search.
            watchCaptionTexts();
            refreshCurrentRows();
            emit transcriptChanged();
        });
        connect(model, &AppViewModel::unsavedTranscriptsChanged, this, &HistoryPresenter::transcriptChanged);
        connect(&model->savedMeetings(), &session::SavedMeetingSelection::notesRevisionChanged, this,
                &HistoryPresenter::notesMayHaveChanged);
        connect(&model->settings(), &AppSettings::speakerDiarizationEnabledChanged, this, &HistoryPresenter::changed);
        connect(&model->settings(), &AppSettings::captionAppearanceChanged, this, &HistoryPresenter::changed);
        // Takes the present revision as the starting point, so that only a later change counts as
        // news in notesMayHaveChanged().
        m_notesRevision = model->savedMeetings().notesRevision();
    }
    watchCaptionTexts();
    refreshCurrentRows();
    emit changed();
    emit transcriptChanged();
}

void HistoryPresenter::setMeetingIntelligence(intelligence::MeetingIntelligenceViewModel* model)
{
    if (m_intelligence == model)
        return;
    if (m_intelligence)
        disconnect(m_intelligence, nullptr, this, nullptr);
    m_intelligence = model;
    if (model) {
        connect(model, &intelligence::MeetingIntelligenceViewModel::notesChanged, this,
                &HistoryPresenter::notesMayHaveChanged);
        connect(model, &intelligence::MeetingIntelligenceViewModel::recentAutomaticNotesChanged, this,
                &HistoryPresenter::notesMayHaveChanged);
    }
    // The times are taken anew from the new model, for the same reason as the revision: notes that
    // exist already must not set off a reload when the next signal comes.
    m_notesTime.reset();
    m_lastAutomaticNotesTime.reset();
    if (model) {
        if (model->notes())
            m_notesTime = model->notes()->createdAt;
        if (!model->recentAutomaticNotes().empty())
            m_lastAutomaticNotesTime = model->recentAutomaticNotes().back().createdAt;
    }
    emit changed();
}

void HistoryPresenter::setSelectedTab(int tab)
{
    // Tab 0 is Current and 1 is Saved, in the order of tabNames(). Anything else, or the tab
    // already shown, changes nothing.
    if (tab < 0 || tab > 1 || tab == m_selectedTab)
        return;
    m_selectedTab = tab;
    dropRevealNotice();
    // Without this, a listing still under way could move the person to the other tab after they
    // chose.
    m_tabChosenByListing = false; // the person chose
    emit changed();
}

QStringList HistoryPresenter::tabNames() const
{
    return {QStringLiteral("Current"), QStringLiteral("Saved")};
}

void HistoryPresenter::setSearchText(const QString& text)
{
    if (text == m_searchText)
        return;
    m_searchText = text;
    refreshCurrentRows();
    emit changed();
    emit transcriptChanged();
}

std::vector<captions::TranscriptionItemPtr> HistoryPresenter::filteredItems() const
{
    return m_model ? filteredTranscript(m_model->transcriptions(), m_searchText)
                   : std::vector<captions::TranscriptionItemPtr>{};
}

// Passes plain pointers, which do not keep the captions alive. The rows therefore have to be
// rebuilt whenever the model's list changes.
void HistoryPresenter::refreshCurrentRows()
{
    QList<QObject*> rows;
    for (const auto& item : filteredItems())
        rows.append(item.get());
    m_currentRows.setItems(rows);
}

void HistoryPresenter::watchCaptionTexts()
{
    if (!m_model)
        return;
    for (const auto& item : m_model->transcriptions()) {
        const QObject* key = item.get();
        // Insertion fails for a caption that is watched already, so calling this after each change
        // connects every caption once.
        if (!m_watchedCaptions.insert(key).second)
            continue;
        connect(item.get(), &captions::TranscriptionItem::displayTextChanged, this, [this] {
            // A changed text can move a caption into or out of the search result. Without a search
            // the set of rows does not depend on the text, so nothing needs rebuilding.
            if (!m_searchText.isEmpty())
                refreshCurrentRows();
        });
        // The address is only a key and is not followed here. It has to go when the caption does,
        // because a later caption may be created at the same address and would then pass for a
        // watched one.
        connect(item.get(), &QObject::destroyed, this, [this, key] { m_watchedCaptions.erase(key); });
    }
}

// Counts all captions of the session, not just those that match the search.
QString HistoryPresenter::segmentCountText() const
{
    const auto count = m_model ? static_cast<qlonglong>(m_model->transcriptions().size()) : 0;
    return common::segmentCountText(count);
}

QString HistoryPresenter::emptyTitle() const
{
    return m_searchText.isEmpty() ? QStringLiteral("No Transcriptions") : QStringLiteral("No Matches");
}

QString HistoryPresenter::emptyDescription() const
{
    return m_searchText.isEmpty() ? QStringLiteral("Start recording to see transcriptions here")
                                  : QStringLiteral("No transcriptions match your search");
}

bool HistoryPresenter::hasTranscript() const
{
    return m_model && !m_model->transcriptions().empty();
}

// Also true with no current captions as long as transcripts are waiting to be saved, since
// exportMarkdown() saves those first.
bool HistoryPresenter::canExport() const
{
    return hasTranscript() || (m_model && m_model->hasUnsavedTranscripts());
}

bool HistoryPresenter::speakerSpaceReserved() const
{
    return m_model && m_model->settings().speakerDiarizationEnabled();
}

QObject* HistoryPresenter::settings() const
{
    return m_model ? &m_model->settings() : nullptr;
}

void HistoryPresenter::setSurroundingDark(bool value)
{
    // updateField tells whether the value differed, so an unchanged value sends no signal.
    if (!updateField(m_surroundingDark, value))
        return;
    emit changed();
}

bool HistoryPresenter::dark() const
{
    return captions::captionsAreDark(m_model ? &m_model->settings() : nullptr, m_surroundingDark);
}

QString HistoryPresenter::savedState() const
{
    // The selected file decides first: without one the list is shown, whatever m_read still holds.
    // closeOpened() relies on this when it leaves m_read at reading.
    if (!m_selectedFile)
        return QStringLiteral("list");
    switch (m_read) {
    case Read::reading: return QStringLiteral("loading");
    case Read::done: return QStringLiteral("opened");
    case Read::failed: return QStringLiteral("error");
    }
    return {};
}

QString HistoryPresenter::openedDate() const
{
    return m_selectedFile ? savedTranscriptDateText(m_selectedFile->date) : QString();
}

QString HistoryPresenter::openedError() const
{
    if (!m_selectedFile || m_read != Read::failed)
        return QString();
    // A file over the size limit gets its own message; other failed reads share the general one.
    if (m_selectedFile->isTooLargeToRead())
        return QString::fromUtf8(
            transcripts::TranscriptFileError(transcripts::TranscriptFileErrorKind::tooLarge).what());
    return QString::fromLatin1(unreadableText);
}

QString HistoryPresenter::deletePrompt() const
{
    switch (m_deleteQuestion) {
    case DeleteQuestion::none: return {};
    case DeleteQuestion::trash: return QStringLiteral("trash");
    case DeleteQuestion::permanent: return QStringLiteral("permanent");
    }
    return {};
}

QString HistoryPresenter::deletePromptText() const
{
    // A target can outlive its question, as after a cancel, so both are needed before there is
    // anything to ask.
    if (!m_deleteTarget || m_deleteQuestion == DeleteQuestion::none)
        return {};
    const QString name = QString::fromStdString(m_deleteTarget->filename);
    if (m_deleteQuestion == DeleteQuestion::trash)
        return QStringLiteral("Move \u201C%1\u201D to the trash?").arg(name);
    return QStringLiteral("\u201C%1\u201D cannot be moved to the trash. Delete it permanently? This cannot be undone.")
        .arg(name);
}

// Needs a view model; reloadSavedFiles() and openFolder() check for one before they call this.
fs::path HistoryPresenter::folder() const
{
    return m_model->transcriptsFolder();
}

// Starts a fresh visit: first tab, no search, nothing open and no question. The flag is set before
// the listing starts, so that this listing may switch to Saved if there are no current captions.
// Closing also raises the read generation, so a read from the last visit cannot reopen its file.
void HistoryPresenter::appeared()
{
    m_visible = true;
    m_selectedTab = 0;
    m_searchText.clear();
    dropRevealNotice();
    closeOpened();
    m_deleteQuestion = DeleteQuestion::none;
    m_tabChosenByListing = true;
    reloadSavedFiles();
    refreshCurrentRows();
    emit changed();
    emit transcriptChanged();
}

void HistoryPresenter::copyAll()
{
    // Copies the whole session even while a search is narrowing the rows.
    if (m_model && !m_model->transcriptions().empty() && m_desktop.copyToClipboard)
        m_desktop.copyToClipboard(copyAllText(m_model->transcriptions()));
}

void HistoryPresenter::exportMarkdown()
{
    // A second press while the file manager has not answered the first writes nothing again.
    if (!m_model || m_reveals.isPending())
        return;
    // Earlier transcripts that could not be saved come first. A failure is logged and does not
    // stop the export of the current one. The list is reloaded here because the function may
    // return just below without reaching the later reload.
    if (m_model->hasUnsavedTranscripts()) {
        const QString error = m_model->saveUnsavedTranscripts();
        if (!error.isEmpty())
            console::write(std::string(console::kHistory) + "Export failed: " + error.toStdString());
        reloadSavedFiles();
    }
    if (m_model->transcriptions().empty())
        return;
    std::optional<fs::path> written;
    try {
        written = m_model->saveCurrentTranscript();
    } catch (const std::exception& error) {
        console::write(std::string(console::kHistory) + "Export failed: " + error.what());
        return;
    }
    // Nothing was written, so there is no file to show and no new row to list.
    if (!written)
        return;
    reveal(*written, false, QString::fromUtf8(exportedFileText));
    reloadSavedFiles();
}

void HistoryPresenter::reloadSavedFiles()
{
    if (!m_model)
        return;
    // Starts the coroutine without waiting for it. The raised number makes any listing still
    // running out of date.
    list(folder(), ++m_listGeneration);
}

// Both parameters are taken by value, because the coroutine goes on after its caller has returned.
QCoro::Task<> HistoryPresenter::list(fs::path listed, quint64 generation)
{
    // The presenter may be destroyed while the job runs. After the wait, this pointer has to be
    // checked before any member is touched.
    QPointer<HistoryPresenter> self(this);
    m_listing = true;
    Listing listing;
    try {
        // Thousands of transcripts take a while to list and date: never on the window's thread.
        auto job = [listed] {
            // The job works on its own copy of the path and uses no member, so it shares nothing
            // with the window's thread. The rows are made here too, which keeps the date
            // formatting off that thread.
            Listing made;
            made.files = transcripts::SavedTranscript::list(listed);
            made.rows = savedRowsOf(made.files);
            return made;
        };
        listing = co_await async::onExecutor(m_listExecutor, job);
    } catch (const std::exception&) {
        listing = {}; // out of memory, say: listed as empty, as an unreadable folder is
    }
    // If listing 3 is still running when 4 starts, 3 ends here without a trace. It leaves
    // m_listing set, because 4 is still on its way.
    if (!self || generation != m_listGeneration)
        co_return;
    m_listing = false;
    m_savedFiles = std::move(listing.files);
    m_savedRows = std::move(listing.rows);
    // The flag is cleared whether or not the tab changes, so only the first listing accepted after
    // appeared() can move the person. It does so when Current has nothing to show and Saved has
    // something.
    if (std::exchange(m_tabChosenByListing, false) && m_selectedTab == 0 && m_model &&
        m_model->transcriptions().empty() && !m_savedFiles.empty()) {
        m_selectedTab = 1;
        emit changed();
    }
    emit savedChanged();
}

void HistoryPresenter::open(int row)
{
    // Ignores a row that no longer exists, since the list can have shrunk after the view showed
    // it.
    if (row >= 0 && row < static_cast<int>(m_savedFiles.size()))
        loadSelectedFile(m_savedFiles[static_cast<std::size_t>(row)]);
}

// Everything about the previous file is cleared before the signal, so the view goes to its loading
// state and never shows old pages under the new name.
void HistoryPresenter::loadSelectedFile(const transcripts::SavedTranscript& entry)
{
    dropRevealNotice();
    m_selectedFile = entry;
    m_read = Read::reading;
    m_openedPages.clear();
    m_deleteQuestion = DeleteQuestion::none;
    emit savedChanged();
    read(entry, ++m_readGeneration);
}

QCoro::Task<> HistoryPresenter::read(transcripts::SavedTranscript entry, quint64 generation)
{
    QPointer<HistoryPresenter> self(this);
    std::optional<std::vector<QString>> pages;
    try {
        // Carries a copy of the entry, as the selection may change meanwhile. An empty result
        // means unreadable, which is different from an empty transcript. Splitting into pages
        // happens on the worker as well.
        auto job = [entry]() -> std::optional<std::vector<QString>> {
            const std::optional<std::string> text = entry.readText();
            if (!text)
                return std::nullopt;
            return transcriptPages(*text);
        };
        pages = co_await async::onExecutor(m_executor, job);
    } catch (const std::exception&) {
        pages.reset(); // out of memory, say: shown as unreadable
    }
    // The file was closed, another one was opened or the same one is being read again, so this
    // result no longer belongs on the screen.
    if (!self || generation != m_readGeneration || !m_selectedFile)
        co_return;
    m_read = pages ? Read::done : Read::failed;
    if (pages)
        m_openedPages.setPages(std::move(*pages));
    emit savedChanged();
}

// Raising the generation cancels the effect of a read under way. No signal is sent from here; the
// callers send theirs once their own changes are done.
void HistoryPresenter::closeOpened()
{
    ++m_readGeneration;
    m_selectedFile.reset();
    m_read = Read::reading;
    m_openedPages.clear();
}

void HistoryPresenter::back()
{
    dropRevealNotice();
    closeOpened();
    m_deleteQuestion = DeleteQuestion::none;
    emit savedChanged();
}

void HistoryPresenter::openMeetingNotes()
{
    if (!m_model || !m_selectedFile)
        return;
    // The meeting is selected before the signal, so whoever opens the notes finds the right one in
    // place.
    m_model->savedMeetings().select(m_selectedFile->url);
    emit openMeetingNotesRequested();
}

void HistoryPresenter::copyOpened()
{
    // Waits for a finished read, because the pages are empty while one is loading or after it
    // failed.
    if (m_read == Read::done && m_selectedFile && m_desktop.copyToClipboard)
        m_desktop.copyToClipboard(m_openedPages.joined());
}

void HistoryPresenter::revealOpened()
{
    if (m_selectedFile)
        reveal(m_selectedFile->url, false);
}

void HistoryPresenter::openFolder()
{
    if (m_model)
        reveal(folder(), true);
}

void HistoryPresenter::dismissRevealNotice()
{
    m_reveals.forget();
    setRevealNotice({}, {});
}

void HistoryPresenter::dropRevealNotice()
{
    // Does nothing unless a notice is showing, so a reveal that is still waiting quietly is not
    // forgotten by a mere change of tab or file.
    if (!m_revealNotice.isEmpty())
        dismissRevealNotice();
}

void HistoryPresenter::reveal(const fs::path& target, bool isFolder, const QString& atOnce)
{
    const auto& call = isFolder ? m_desktop.openFolder : m_desktop.showInFileManager;
    // One request at a time: a second one is ignored while the first is unanswered.
    if (!call || m_reveals.isPending())
        return;
    // The notice names a folder in both cases: the target itself, or the one that holds the file.
    const fs::path shownFolder = isFolder ? target : target.parent_path();
    // Text given by the caller, as after an export, is shown before the file manager answers.
    // Without it, an older notice is cleared.
    setRevealNotice(atOnce, atOnce.isEmpty() ? QString() : QString::fromStdString(shownFolder.string()));
    QPointer<HistoryPresenter> self(this);
    // May be called after the presenter is gone, hence the guarded pointer.
    auto unanswered = [self, isFolder, shownFolder] {
        if (self)
            self->setRevealNotice(QString::fromUtf8(isFolder ? unrevealedFolderText : unrevealedFileText),
                                  QString::fromStdString(shownFolder.string()));
    };
    // The function and the path are copied into the call, so it does not depend on this object or
    // on the caller's reference.
    m_reveals.start([call, target] { return call(target); }, unanswered);
}

void HistoryPresenter::setRevealNotice(const QString& notice, const QString& folder)
{
    // Kept in a variable so that both fields are updated before the test and one signal covers the
    // two.
    const bool noticeChanged = updateField(m_revealNotice, notice);
    if (updateField(m_revealFolder, folder) || noticeChanged)
        emit revealChanged();
}

void HistoryPresenter::requestDelete()
{
    if (!m_selectedFile)
        return;
    // The target is a copy held apart from the selection, so the question keeps its file even if
    // the selection changes. It also lets requestDeleteRow() ask about a file that is not open.
    m_deleteTarget = m_selectedFile;
    m_deleteQuestion = DeleteQuestion::trash;
    emit savedChanged();
}

void HistoryPresenter::requestDeleteRow(int row)
{
    if (row < 0 || row >= static_cast<int>(m_savedFiles.size()))
        return;
    m_deleteTarget = m_savedFiles[static_cast<std::size_t>(row)];
    m_deleteQuestion = DeleteQuestion::trash;
    emit savedChanged();
}

void HistoryPresenter::confirmDelete()
{
    if (!m_deleteTarget || m_deleteQuestion == DeleteQuestion::none)
        return;
    // Copied, because finishDeletion() clears the target and still needs the path afterwards.
    const fs::path file = m_deleteTarget->url;
    if (m_deleteQuestion == DeleteQuestion::permanent) {
        if (m_desktop.remove)
            m_desktop.remove(file);
        finishDeletion(file);
        return;
    }
    std::error_code error;
    const bool moved = m_desktop.moveToTrash && m_desktop.moveToTrash(file);
    // Asks about the entry itself and does not follow a link, so a link whose target is missing
    // still counts as present. A file that had vanished already is treated as deleted. If the
    // status cannot be read, the type is not not_found, and the second question is asked.
    if (!moved && fs::symlink_status(file, error).type() != fs::file_type::not_found) {
        // Still there and no trash took it: only a second, plainer question removes it for good.
        m_deleteQuestion = DeleteQuestion::permanent;
        emit savedChanged();
        return;
    }
    finishDeletion(file);
}

void HistoryPresenter::cancelDelete()
{
    if (m_deleteQuestion == DeleteQuestion::none)
        return;
    m_deleteQuestion = DeleteQuestion::none;
    emit savedChanged();
}

void HistoryPresenter::finishDeletion(const fs::path& file)
{
    m_deleteQuestion = DeleteQuestion::none;
    // Deleting from the list leaves another opened transcript alone; the view closes only if the
    // opened file is the one deleted.
    if (m_selectedFile && m_deleteTarget && m_selectedFile->url == m_deleteTarget->url)
        closeOpened();
    m_deleteTarget.reset();
    // Its row goes at once; the listing that follows shows whatever else changed.
    const auto gone = std::find_if(m_savedFiles.begin(), m_savedFiles.end(),
                                   [&](const transcripts::SavedTranscript& entry) { return entry.url == file; });
    if (gone != m_savedFiles.end()) {
        // The row goes before the file, while the iterator still gives the index. Both lists lose
        // the same position: with files A, B and C, deleting B removes index 1 from each.
        m_savedRows.removeAt(gone - m_savedFiles.begin());
        m_savedFiles.erase(gone);
    }
    emit savedChanged();
    reloadSavedFiles();
}

// Several signals end here, and some may come without new notes. It compares the creation times
// and the revision with those seen last and reloads only on a difference. The last automatic note
// in the list stands for the rest.
void HistoryPresenter::notesMayHaveChanged()
{
    std::optional<double> notesTime;
    std::optional<double> automaticTime;
    if (m_intelligence) {
        if (m_intelligence->notes())
            notesTime = m_intelligence->notes()->createdAt;
        if (!m_intelligence->recentAutomaticNotes().empty())
            automaticTime = m_intelligence->recentAutomaticNotes().back().createdAt;
    }
    const int revision = m_model ? m_model->savedMeetings().notesRevision() : 0;
    const bool changedNow =
        notesTime != m_notesTime || automaticTime != m_lastAutomaticNotesTime || revision != m_notesRevision;
    // Stored before the early return, so a change seen while hidden is not reported again later;
    // appeared() lists the folder anyway.
    m_notesTime = notesTime;
    m_lastAutomaticNotesTime = automaticTime;
    m_notesRevision = revision;
    if (!changedNow || !m_visible)
        return;
    reloadSavedFiles();
    // The opened transcript is read again; its pages and a question being asked stay until then.
    if (m_selectedFile)
        read(*m_selectedFile, ++m_readGeneration);
}

} // namespace parlune::windows::history
