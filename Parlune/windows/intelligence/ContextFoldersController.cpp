/*
 * Turns the notes model's context memories into maps of ready-made text and flags for the view,
 * and passes the user's actions on a memory back to the model by its id. The only state kept here
 * is the view's own: which cards are open, how many source links each shows, and which memory is
 * waiting to be forgotten. Changes in the model and in that state all end in the one signal
 * changed(), after which cards() and the other getters are read again. A new folder goes from
 * beginAddFolder() through the dialog to addFolder(), and each stage checks addFolderEnabled()
 * again because the model may have changed in between.
 */
#include "Parlune/windows/intelligence/ContextFoldersController.h"

#include "Parlune/windows/intelligence/IntelligenceDates.h"
#include "Parlune/captions/DesktopActions.h"
#include "Parlune/context/FileSelection.h"
#include "Parlune/context/IndexProgress.h"
#include "Parlune/intelligence/NotesTexts.h"

#include <QStandardPaths>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace parlune::windows::intelligence {

namespace {

using context::ContextIndexStatus;
using parlune::intelligence::MeetingIntelligenceViewModel;

// The length is passed along, so the view need not end in a null byte.
QString q(std::string_view s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QString count(std::int64_t n)
{
    return QString::number(static_cast<long long>(n));
}

// The selected row of the folder dialog drawn so that its text reads (4.5:1, the web's guideline
// for text): the highlight is darkened, or lightened under dark text, until it does.
void makeSelectionReadable(QPalette& palette)
{
    // WCAG relative luminance, from 0 for black to 1 for white: each channel is made linear before
    // the weighted sum.
    const auto luminance = [](const QColor& c) {
        auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    // The inactive colours matter too, as they are used while another window has the focus.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        const QColor text = palette.color(group, QPalette::HighlightedText);
        const double textLuminance = luminance(text);
        // Decides the direction: the highlight is always moved away from the text's own
        // brightness.
        const bool lightText = textLuminance > 0.5;
        QColor highlight = palette.color(group, QPalette::Highlight);
        // White text on #808080 has a ratio of about 3.9; one step darkens the highlight to about
        // #6f6f6f and gives about 5.0, which ends the loop. The 20 steps bound it for colours that
        // never get there.
        for (int step = 0; step < 20; ++step) {
            const double l = luminance(highlight);
            // The lighter of the two goes on top, so the ratio is at least 1, and the added 0.05
            // keeps the divisor above zero for black.
            const double ratio = (std::max(l, textLuminance) + 0.05) / (std::min(l, textLuminance) + 0.05);
            if (ratio >= 4.5)
                break;
            highlight = lightText ? highlight.darker(115) : highlight.lighter(115);
        }
        palette.setColor(group, QPalette::Highlight, highlight);
    }
}

} // namespace

// A memory without an index state has no run to continue, so it is offered a full one. Every
// status other than completed gives Resume.
QString indexButtonTitle(const std::optional<context::ContextIndexState>& state)
{
    if (!state)
        return QStringLiteral("Index All Files");
    if (state->status == ContextIndexStatus::completed)
        return QStringLiteral("Refresh");
    return QStringLiteral("Resume");
}

QString indexStateWord(const context::ContextIndexProgress& progress)
{
    switch (progress.status) {
    case ContextIndexStatus::indexing: return QStringLiteral("Indexing");
    case ContextIndexStatus::completed:
        // A run that reached its end still needs a retry when some of its files failed.
        return progress.failedFiles < 1 ? QStringLiteral("Indexing complete") : QStringLiteral("Needs retry");
    case ContextIndexStatus::paused: return QStringLiteral("Paused");
    // Leaves the switch for the shared return below, which also covers a value outside the enum.
    case ContextIndexStatus::failed: break;
    }
    return QStringLiteral("Needs retry");
}

// Depends only on its arguments. The view reads the map by key, so a renamed key has to be renamed
// there too, and all keys are present even for a memory without an index state.
QVariantMap memoryCard(const context::ContextMemory& memory, const MemoryCardInputs& inputs)
{
    // A busy model switches off the toggle, indexing and forgetting, whereas blocked indexing
    // switches off only the index button.
    QVariantMap card{
        {QStringLiteral("id"), q(memory.id.toString())},
        {QStringLiteral("name"), q(memory.name)},
        {QStringLiteral("folderPath"), q(memory.folderPath)},
        {QStringLiteral("isEnabled"), memory.isEnabled},
        {QStringLiteral("toggleEnabled"), !inputs.isBusy},
        {QStringLiteral("indexTitle"), indexButtonTitle(memory.indexState)},
        {QStringLiteral("indexEnabled"), !inputs.isBusy && !inputs.indexingBlocked},
        {QStringLiteral("forgetEnabled"), !inputs.isBusy},
        {QStringLiteral("updatedLine"), QStringLiteral("Updated ") +
                                            abbreviatedDate(libraryDate(memory.updatedAt), QLocale::ShortFormat) +
                                            QStringLiteral(" · ") + q(context::summaryText(memory.report))},
        {QStringLiteral("hasIndexState"), memory.indexState.has_value()},
        {QStringLiteral("summary"), q(memory.summary)},
        {QStringLiteral("expanded"), inputs.expanded},
    };
    // A line that does not apply stays an empty string; without an index state only partialNote is
    // filled.
    QString partialNote, savedText, processedLine, failedLine, skippedLine, reusedLine;
    double coverage = 0;
    bool warning = false;
    if (!memory.indexState) {
        partialNote =
            QStringLiteral("This folder has an earlier partial overview. Index All Files creates resumable file "
                           "summaries.");
    } else {
        const auto& state = *memory.indexState;
        // The stored counts are clamped with the number of summaries the memory really holds
        // before they are used for progress.
        const context::ContextIndexProgress c =
            context::clampedProgress(state, static_cast<std::int64_t>(memory.fileSummaries.size()));
        // With 3 of 4 files saved this is 0.75. The test for a total below 1 avoids dividing by
        // zero in an empty folder.
        coverage = c.totalFiles < 1 ? 0 : static_cast<double>(c.savedSummaries) / static_cast<double>(c.totalFiles);
        warning = c.failedFiles >= 1;
        savedText = q(c.summariesSavedText());
        processedLine = q(c.filesProcessedText()) + QStringLiteral(" · ") + indexStateWord(c);
        // The stored counts, as the run recorded them, say what needs attention.
        if (state.failedFiles > 0)
            failedLine = count(state.failedFiles) + QStringLiteral(" files need another attempt. Resume retries them.");
        if (state.skippedFiles >= 1)
            skippedLine =
                count(state.skippedFiles) + QStringLiteral(" empty, binary, sensitive, or unsupported files excluded.");
        if (c.reusedFiles >= 1)
            reusedLine = count(c.reusedFiles) + QStringLiteral(" unchanged file summaries reused.");
    }
    card.insert(QStringLiteral("partialNote"), partialNote);
    card.insert(QStringLiteral("coverage"), coverage);
    card.insert(QStringLiteral("coverageWarning"), warning);
    card.insert(QStringLiteral("savedText"), savedText);
    card.insert(QStringLiteral("processedLine"), processedLine);
    card.insert(QStringLiteral("failedLine"), failedLine);
    card.insert(QStringLiteral("skippedLine"), skippedLine);
    card.insert(QStringLiteral("reusedLine"), reusedLine);

    // A negative limit is raised to 0 before the cast, since -1 as a size_t would be a huge number
    // and show everything.
    const std::size_t limit = static_cast<std::size_t>(std::max(0, inputs.sourceLimit.value_or(initialSourceLinks)));
    QStringList sources;
    for (std::size_t i = 0; i < memory.sources.size() && i < limit; ++i)
        sources.append(q(memory.sources[i].relativePath));
    card.insert(QStringLiteral("sources"), sources);
    // False when the limit equals the number of sources, because nothing is left to show then.
    card.insert(QStringLiteral("showsMoreSources"), limit < memory.sources.size());
    return card;
}

// The file manager call is kept in m_reveal, and revealSource() does nothing when that is empty.
ContextFoldersController::ContextFoldersController(QObject* parent)
    : QObject(parent), m_reveal([](const std::filesystem::path& file) { captions::desktop::showInFileManager(file); })
{
}

// The model is borrowed, not owned, and may be null. Setting the same model again returns early,
// so its signals are not connected twice.
void ContextFoldersController::setNotesModel(MeetingIntelligenceViewModel* notes)
{
    if (m_notes == notes)
        return;
    // Cuts just the connections made here, so a model that has been replaced no longer causes
    // changed().
    for (const auto& c : m_connections)
        disconnect(c);
    m_connections.clear();
    m_notes = notes;
    // Each of these model signals is connected straight to changed(), so the view does not learn
    // which part changed and reads everything again.
    if (notes)
        for (auto signal :
             {&MeetingIntelligenceViewModel::memoriesChanged, &MeetingIntelligenceViewModel::isBusyChanged,
              &MeetingIntelligenceViewModel::isLoadedChanged, &MeetingIntelligenceViewModel::providerChanged,
              &MeetingIntelligenceViewModel::statusChanged})
            m_connections.push_back(connect(notes, signal, this, &ContextFoldersController::changed));
    // Sent for a null model as well, so that the view drops the old cards.
    emit changed();
}

// Only the system model can block indexing, and only while the engine has a message saying why it
// is unavailable. Any other provider gives false.
bool ContextFoldersController::indexingBlocked() const
{
    return m_notes && m_notes->provider() == parlune::intelligence::MeetingIntelligenceProvider::systemModel &&
           m_notes->engine().systemModelUnavailableMessage().has_value();
}

// Null for a missing model, a malformed id or an unknown one. The pointer leads into the model's
// own list, so callers copy what they need before a call that may change that list.
const context::ContextMemory* ContextFoldersController::memory(const QString& id) const
{
    if (!m_notes)
        return nullptr;
    const auto uuid = context::Uuid::parse(id.toStdString());
    if (!uuid)
        return nullptr;
    const auto& memories = m_notes->memories();
    auto it = std::find_if(memories.begin(), memories.end(), [&](const auto& m) { return m.id == *uuid; });
    return it == memories.end() ? nullptr : &*it;
}

QVariantList ContextFoldersController::cards() const
{
    QVariantList out;
    if (!m_notes)
        return out;
    // One set of inputs serves all cards; only expanded and sourceLimit are filled in again for
    // each memory.
    MemoryCardInputs inputs;
    inputs.isBusy = m_notes->isBusy();
    inputs.indexingBlocked = indexingBlocked();
    for (const auto& memory : m_notes->memories()) {
        const std::string id = memory.id.toString();
        inputs.expanded = m_expanded.count(id) > 0;
        const auto limit = m_sourceLimits.find(id);
        // No stored limit is passed on as nullopt, and memoryCard() then uses the initial number.
        inputs.sourceLimit = limit == m_sourceLimits.end() ? std::nullopt : std::optional<int>(limit->second);
        out.append(memoryCard(memory, inputs));
    }
    return out;
}

// A library that could not be read also counts, because beginAddFolder() then tries the read
// again. While it is neither loaded nor unreadable, adding is off.
bool ContextFoldersController::addFolderEnabled() const
{
    return m_notes && !m_notes->isBusy() && (m_notes->isLoaded() || m_notes->isLibraryUnreadable()) &&
           !indexingBlocked();
}

// One enabled memory is enough; without a model or without memories this is false.
bool ContextFoldersController::showsSearch() const
{
    return m_notes && std::any_of(m_notes->memories().begin(), m_notes->memories().end(),
                                  [](const auto& m) { return m.isEnabled; });
}

QVariantMap ContextFoldersController::pendingForget() const
{
    if (!m_pendingForget)
        return {};
    // The name is looked up on each call, so if the memory has gone in the meantime the question
    // is empty, even though its id is still stored.
    const auto* m = memory(QString::fromStdString(*m_pendingForget));
    if (!m)
        return {};
    return {{QStringLiteral("id"), q(*m_pendingForget)},
            {QStringLiteral("title"), QStringLiteral("Forget “%1”?").arg(q(m->name))},
            {QStringLiteral("message"),
             QStringLiteral("Its saved file summaries and source links are deleted from Parlune. The files in the "
                            "folder are not changed.")}};
}

QString ContextFoldersController::folderDialogTitle() const
{
    return q(parlune::intelligence::texts::addContextTitle);
}

QString ContextFoldersController::folderDialogAcceptLabel() const
{
    return q(parlune::intelligence::texts::addContextButton);
}

QUrl ContextFoldersController::folderDialogStart() const
{
    return QUrl::fromLocalFile(QStandardPaths::writableLocation(QStandardPaths::HomeLocation));
}

void ContextFoldersController::beginAddFolder()
{
    if (!addFolderEnabled())
        return;
    // Counted on every accepted press, including one that opens the dialog directly, so that a
    // reload still under way can tell it has been overtaken.
    ++m_folderRequest;
    if (m_notes->isLoaded())
        emit folderDialogRequested();
    else
        reloadThenRequestFolder(); // ends by itself
}

QCoro::Task<> ContextFoldersController::reloadThenRequestFolder()
{
    // The controller or the model may be destroyed while the read is suspended; guarded pointers
    // turn null then, where this would dangle.
    QPointer<ContextFoldersController> self(this);
    QPointer<MeetingIntelligenceViewModel> notes = m_notes;
    // Taken before the wait. If press 1 waits with request 1 and press 2 raises the counter to 2,
    // press 1 finds 1 != 2 when it resumes and asks for no dialog.
    const quint64 request = m_folderRequest;
    auto loading = notes->loadContexts(); // a library it cannot read is reported in its error message
    co_await loading;
    // An earlier press whose read failed must not open a second dialog once a later press's read works.
    if (self && notes && self->m_notes == notes && notes->isLoaded() && self->m_folderRequest == request)
        emit self->folderDialogRequested();
}

void ContextFoldersController::addFolder(const QUrl& folder)
{
    // Checked again because the model may have become busy while the dialog was open.
    if (!addFolderEnabled() || !folder.isLocalFile())
        return;
    const QString path = folder.toLocalFile();
    // nullopt says that there is no existing memory to continue; indexMemory() passes one.
    if (!path.isEmpty())
        m_notes->indexFolder(path.toStdString(), std::nullopt);
}

ContextFoldersController::~ContextFoldersController()
{
    delete m_folderDialog.data(); // a window of its own, which would outlive the tab
}

void ContextFoldersController::openFolderDialog(QWindow* window)
{
    if (!addFolderEnabled())
        return;
    // A dialog that is still open is used again, so repeated calls do not stack up windows.
    if (!m_folderDialog) {
        // Qt's own dialog where the desktop offers none: it takes the folder it shows when no row is
        // selected, and draws its selected row in the palette's highlight colours.
        auto* dialog = new QFileDialog(nullptr, folderDialogTitle(), folderDialogStart().toLocalFile());
        // The dialog has no parent to free it, so closing it has to.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
        dialog->setAcceptMode(QFileDialog::AcceptOpen);
        dialog->setLabelText(QFileDialog::Accept, folderDialogAcceptLabel());
        // The caption panel stays above ordinary windows; the dialog goes above it.
        dialog->setWindowFlag(Qt::WindowStaysOnTopHint, true);
        // The change is made on a copy and set on this dialog only, so the application's palette
        // stays as it was.
        QPalette palette = dialog->palette();
        makeSelectionReadable(palette);
        dialog->setPalette(palette);
        // With this as the context object, the connection ends when the controller is destroyed.
        QObject::connect(dialog, &QFileDialog::fileSelected, this,
                         [this](const QString& folder) { addFolder(QUrl::fromLocalFile(folder)); });
        m_folderDialog = dialog;
    }
    if (window) {
        // windowHandle() is null until the native window exists, and winId() forces its creation.
        m_folderDialog->winId();
        m_folderDialog->windowHandle()->setTransientParent(window);
    }
    m_folderDialog->show();
    // Needed for a dialog that was already open and may lie behind another window, where show()
    // alone changes nothing.
    m_folderDialog->raise();
    m_folderDialog->activateWindow();
}

void ContextFoldersController::setMemoryEnabled(const QString& id, bool enabled)
{
    if (const auto* m = memory(id)) {
        // The id is copied first, since the call may change the list that m points into.
        const context::Uuid uuid = m->id;
        m_notes->setMemoryEnabled(uuid, enabled);
    }
}

void ContextFoldersController::indexMemory(const QString& id)
{
    if (indexingBlocked())
        return;
    if (const auto* m = memory(id)) {
        // The whole memory is copied for the same reason, because both its path and its contents
        // are handed to the model.
        const context::ContextMemory existing = *m;
        m_notes->indexFolder(existing.folderPath, existing);
    }
}

// Only notes the wish; nothing is removed before confirmForget(). A second request replaces the
// first.
void ContextFoldersController::requestForget(const QString& id)
{
    if (!memory(id) || m_notes->isBusy())
        return;
    m_pendingForget = id.toStdString();
    emit changed();
}

void ContextFoldersController::confirmForget()
{
    if (!m_pendingForget)
        return;
    const QString id = QString::fromStdString(*m_pendingForget);
    // Cleared before the removal, so a changed() that the model causes on the way already finds no
    // open question.
    m_pendingForget.reset();
    // If the memory has gone since the question was asked, the question just closes.
    if (const auto* m = memory(id)) {
        const context::Uuid uuid = m->id;
        m_notes->removeMemory(uuid);
    }
    emit changed();
}

void ContextFoldersController::cancelForget()
{
    if (!m_pendingForget)
        return;
    m_pendingForget.reset();
    emit changed();
}

void ContextFoldersController::setExpanded(const QString& id, bool open)
{
    const std::string key = id.toStdString();
    // insert() and erase() both tell whether the set really changed, so setting the same state
    // again sends no signal.
    const bool changedNow = open ? m_expanded.insert(key).second : m_expanded.erase(key) > 0;
    if (changedNow)
        emit changed();
}

void ContextFoldersController::showMoreSources(const QString& id)
{
    const std::string key = id.toStdString();
    auto it = m_sourceLimits.find(key);
    // The first press goes from initialSourceLinks to that plus moreSourceLinks, and each later
    // one adds moreSourceLinks again. The number may pass the count of sources, because
    // memoryCard() stops at the end of the list.
    const int shown = it == m_sourceLimits.end() ? initialSourceLinks : it->second;
    m_sourceLimits[key] = shown + moreSourceLinks;
    emit changed();
}

void ContextFoldersController::revealSource(const QString& id, const QString& relativePath)
{
    const auto* m = memory(id);
    const std::string relative = relativePath.toStdString();
    // The path is checked before it is joined to the folder, because operator/ drops the left side
    // when the right side is absolute.
    if (!m || !context::isValidRelativePath(relative) || !m_reveal)
        return;
    m_reveal(std::filesystem::path(m->folderPath) / relative);
}

} // namespace parlune::windows::intelligence
