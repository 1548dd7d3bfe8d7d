/*
 * Keeps a short list of summary hits in step with a typed question or the latest captions, and
 * turns a hit into a display row or a path to reveal. Edits of the text and changes of the model
 * lead to restartIfKeyChanged, which starts a new search coroutine only when the text or the
 * library's fingerprint differs from the last run. Each search carries a generation number, and
 * raising m_generation makes an older one end at its next check after a wait, so its late results
 * are dropped. Searching happens only between start() and stop(); the last hits stay in place
 * afterwards.
 */
#include "Parlune/windows/intelligence/ContextSearchController.h"
#include "core/PropertyUpdate.h"

#include "Parlune/windows/intelligence/IntelligenceDates.h"
#include "Parlune/async/Await.h"
#include "Parlune/captions/DesktopActions.h"
#include "Parlune/context/FileSelection.h"
#include "Parlune/session/SessionServices.h"

#include <exception>

namespace parlune::windows::intelligence {

namespace {

using parlune::intelligence::MeetingIntelligenceViewModel;
using session::AppViewModel;

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

std::string contextSearchQuery(const QString& field, const QStringList& captions)
{
    const QString typed = field.trimmed();
    if (!typed.isEmpty())
        return typed.toStdString();
    // The limit is cast to a signed type so that a short list gives a negative difference, which
    // max turns into 0. With five captions and a limit of 3, from is 2 and the last three are
    // joined; with two, both are used. No captions give an empty query.
    const qsizetype from = std::max<qsizetype>(0, captions.size() - static_cast<qsizetype>(contextSearchCaptions));
    return captions.mid(from).join(QLatin1Char(' ')).toStdString();
}

QVariantMap contextMatchRow(const context::retrieval::Hit& hit)
{
    QString saved = QStringLiteral("Saved ") + abbreviatedDate(libraryDate(hit.updatedAt), QLocale::ShortFormat);
    if (hit.isTruncated)
        saved += QStringLiteral(" · Partial source excerpt");
    // The id is what revealMatch later uses to find the hit again, so it must stay the hit's own
    // id.
    return {
        {QStringLiteral("id"), q(hit.id())},
        {QStringLiteral("label"), q(hit.folderName) + QStringLiteral(" / ") +
                                      (hit.relativePath ? q(*hit.relativePath) : QStringLiteral("Folder overview"))},
        {QStringLiteral("summary"), q(hit.summary)},
        {QStringLiteral("savedLine"), saved}};
}

ContextSearchController::ContextSearchController(QObject* parent)
    : QObject(parent), m_ranker([](const std::string& query, const std::vector<context::ContextMemory>& memories,
                                   long long limit) { return context::retrieval::rank(query, memories, limit); }),
      m_reveal([](const std::filesystem::path& file) { captions::desktop::showInFileManager(file); })
{
}

ContextSearchController::~ContextSearchController()
{
    // A search still waiting wakes to a generation that is no longer its own and ends.
    ++m_generation;
}

void ContextSearchController::setAppViewModel(AppViewModel* app)
{
    if (!updateField(m_app, app))
        return;
    // The model is the same one, so the setter renews its connections but announces nothing;
    // sourcesChanged therefore has to be emitted here. A running blank search needs no restart,
    // because currentQuery reads m_app anew on every poll.
    setNotesModel(m_notes); // reconnects both
    emit sourcesChanged();
}

void ContextSearchController::setNotesModel(MeetingIntelligenceViewModel* notes)
{
    for (const auto& c : m_connections)
        disconnect(c);
    m_connections.clear();
    // Compared before the assignment below. A call with the same model only renews the
    // connections, without signals or a new search.
    const bool changedModel = m_notes != notes;
    m_notes = notes;
    if (notes) {
        // The enabled memories and their summaries make the fingerprint in the task key.
        m_connections.push_back(connect(notes, &MeetingIntelligenceViewModel::memoriesChanged, this,
                                        &ContextSearchController::restartIfKeyChanged));
        m_connections.push_back(connect(notes, &MeetingIntelligenceViewModel::isIndexingChanged, this,
                                        &ContextSearchController::emptyLineChanged));
    }
    if (changedModel) {
        emit sourcesChanged();
        emit emptyLineChanged();
        restartIfKeyChanged();
    }
}

void ContextSearchController::setContextSearch(const QString& text)
{
    if (text == m_contextSearch)
        return;
    m_contextSearch = text;
    emit contextSearchChanged();
    restartIfKeyChanged();
}

QVariantList ContextSearchController::matches() const
{
    QVariantList out;
    for (const auto& hit : m_hits)
        out.append(contextMatchRow(hit));
    return out;
}

QString ContextSearchController::emptyLine() const
{
    return m_notes && m_notes->isIndexing() ? QStringLiteral("Matches appear as file summaries are saved.")
                                            : QStringLiteral("No matching saved file summaries.");
}

// The captions are deliberately no part of the key: the polling loop in search() follows them,
// while a change of text or library needs a new run.
QString ContextSearchController::taskKey() const
{
    return m_contextSearch + QLatin1Char('|') + (m_notes ? q(m_notes->contextFingerprint()) : QString());
}

// A second call while running does nothing. The key is stored before searching, so later signals
// are compared with the state this run began from.
void ContextSearchController::start()
{
    if (m_running)
        return;
    m_running = true;
    m_key = taskKey();
    search(++m_generation);
}

void ContextSearchController::stop()
{
    m_running = false;
    // m_running alone would not end a waiting search if start() followed before it woke, since the
    // flag would be true again; the new generation does.
    ++m_generation;
}

void ContextSearchController::restartIfKeyChanged()
{
    if (!m_running)
        return;
    const QString key = taskKey();
    if (key == m_key)
        return;
    m_key = key;
    search(++m_generation);
}

std::string ContextSearchController::currentQuery() const
{
    QStringList captions;
    if (m_app) {
        const auto& items = m_app->transcriptions();
        // The sizes are unsigned, so they are compared before subtracting. Ten items give from = 7
        // and the captions 7 to 9; two items give from = 0.
        const std::size_t from = items.size() > contextSearchCaptions ? items.size() - contextSearchCaptions : 0;
        for (std::size_t i = from; i < items.size(); ++i)
            captions.append(items[i]->originalText());
    }
    return contextSearchQuery(m_contextSearch, captions);
}

QCoro::Task<> ContextSearchController::search(quint64 generation)
{
    QPointer<ContextSearchController> self(this);
    // The guard is tested first, so no member is read once the controller is gone. Every co_await
    // below must be followed by this check before members are used.
    auto current = [&] { return self && m_running && m_generation == generation; };
    auto clock = [&]() -> session::SessionClock& {
        if (m_app)
            return m_app->clock();
        if (!m_ownClock)
            m_ownClock = session::systemClock();
        return *m_ownClock;
    };
    try {
        // Fixed for the whole run, because an edit of the field changes the key and starts another
        // generation.
        const bool typed = !m_contextSearch.trimmed().isEmpty();
        if (typed) {
            // Each edit begins its own wait and outdates the one before, so a burst of typing
            // leads to one ranking, of the final text.
            auto quiet = clock().sleep(contextSearchQuietSeconds);
            co_await quiet;
            if (!current())
                co_return;
        }
        std::string query = currentQuery();
        for (;;) {
            m_lastQuery = query;
            // The job owns copies of the ranker, the query and the memories, because it runs on
            // the executor while the main thread may replace the originals.
            auto job = [ranker = m_ranker, query,
                        memories = m_notes ? m_notes->memories() : std::vector<context::ContextMemory>{}] {
                return ranker(query, memories, contextSearchLimit);
            };
            std::vector<context::retrieval::Hit> hits = co_await async::onExecutor(m_executor, job);
            if (!current())
                co_return;
            m_hits = std::move(hits);
            emit matchesChanged();
            if (typed)
                co_return;
            // Follow the captions: once a second, rank again when their text changed.
            for (;;) {
                auto tick = clock().sleep(contextSearchPollSeconds);
                co_await tick;
                if (!current())
                    co_return;
                query = currentQuery();
                // Leaving the inner loop ranks again with the new query and a fresh copy of the
                // memories. Equal text just waits for the next tick.
                if (query != m_lastQuery)
                    break;
            }
        }
    } catch (const std::exception&) {
        // The ranking returns a list; a failure leaves the previous matches in place.
    }
}

void ContextSearchController::revealMatch(const QString& id)
{
    const std::string key = id.toStdString();
    auto it = std::find_if(m_hits.begin(), m_hits.end(), [&](const auto& hit) { return hit.id() == key; });
    // An id from a row whose hits have since been replaced is not found, and nothing is revealed.
    if (it == m_hits.end() || !m_reveal)
        return;
    if (!it->relativePath) {
        m_reveal(std::filesystem::path(it->folderPath));
        return;
    }
    // Summaries come from files the user does not control; a path that could leave the folder is ignored.
    if (!context::isValidRelativePath(*it->relativePath))
        return;
    m_reveal(std::filesystem::path(it->folderPath) / *it->relativePath);
}

} // namespace parlune::windows::intelligence
