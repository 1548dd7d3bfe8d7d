#pragma once

// The context search of the Conversation Intelligence window: which saved file summaries the context
// memory offers for a typed question or, with a blank field, for the latest captions. A typed search
// runs once the field has been left alone for a quarter of a second; a blank field follows the
// captions, checking every second and ranking again only when their text changed. The ranking runs
// on a thread of its own; waits go through the session's clock. Main thread only.

#include "Parlune/context/ContextRetrieval.h"
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/session/AppViewModel.h"
#include "core/SerialExecutor.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlune::windows::intelligence {

inline constexpr long long contextSearchLimit = 6;
inline constexpr double contextSearchQuietSeconds = 0.25;
inline constexpr double contextSearchPollSeconds = 1.0;
inline constexpr std::size_t contextSearchCaptions = 3;

// The typed text without surrounding white space, or else the last captions joined by spaces.
std::string contextSearchQuery(const QString& field, const QStringList& captions);

// One result row: id, label ("folder / relative path" or "folder / Folder overview"), summary and
// savedLine ("Saved <date>", then " · Partial source excerpt" for a truncated source).
QVariantMap contextMatchRow(const context::retrieval::Hit& hit);

class ContextSearchController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(
        parlune::session::AppViewModel* appViewModel READ appViewModel WRITE setAppViewModel NOTIFY sourcesChanged)
    Q_PROPERTY(parlune::intelligence::MeetingIntelligenceViewModel* notesModel READ notesModel WRITE setNotesModel
                   NOTIFY sourcesChanged)
    Q_PROPERTY(QString contextSearch READ contextSearch WRITE setContextSearch NOTIFY contextSearchChanged)
    Q_PROPERTY(QVariantList matches READ matches NOTIFY matchesChanged)
    // Shown while there are no matches.
    Q_PROPERTY(QString emptyLine READ emptyLine NOTIFY emptyLineChanged)

public:
    using Ranker = std::function<std::vector<context::retrieval::Hit>(
        const std::string& query, const std::vector<context::ContextMemory>& memories, long long limit)>;
    using Revealer = std::function<void(const std::filesystem::path&)>;

    explicit ContextSearchController(QObject* parent = nullptr);
    ~ContextSearchController() override;

    session::AppViewModel* appViewModel() const { return m_app; }
    void setAppViewModel(session::AppViewModel* app);
    parlune::intelligence::MeetingIntelligenceViewModel* notesModel() const { return m_notes; }
    void setNotesModel(parlune::intelligence::MeetingIntelligenceViewModel* notes);
    // The context library's ranking by default; called on the search thread.
    void setRanker(Ranker ranker) { m_ranker = std::move(ranker); }
    void setRevealer(Revealer revealer) { m_reveal = std::move(revealer); }

    QString contextSearch() const { return m_contextSearch; }
    void setContextSearch(const QString& text);
    QVariantList matches() const;
    const std::vector<context::retrieval::Hit>& hits() const { return m_hits; }
    QString emptyLine() const;
    // The query of the latest ranking, none before the first.
    const std::optional<std::string>& lastQuery() const { return m_lastQuery; }

    // The search runs from start() (the window opened) to stop() (it closed).
    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();
    // Reveals a result's file, or its folder for a folder overview.
    Q_INVOKABLE void revealMatch(const QString& id);

signals:
    void sourcesChanged();
    void contextSearchChanged();
    void matchesChanged();
    void emptyLineChanged();

private:
    QString taskKey() const;
    void restartIfKeyChanged();
    std::string currentQuery() const;
    QCoro::Task<> search(quint64 generation);

    QPointer<session::AppViewModel> m_app;
    QPointer<parlune::intelligence::MeetingIntelligenceViewModel> m_notes;
    std::vector<QMetaObject::Connection> m_connections;
    QString m_contextSearch;
    std::vector<context::retrieval::Hit> m_hits;
    std::optional<std::string> m_lastQuery;
    bool m_running = false;
    QString m_key;
    quint64 m_generation = 0;
    std::shared_ptr<session::SessionClock> m_ownClock; // when no session gives one
    Ranker m_ranker;
    Revealer m_reveal;
    SerialExecutor m_executor; // last: drains while the rest still exists
};

} // namespace parlune::windows::intelligence
