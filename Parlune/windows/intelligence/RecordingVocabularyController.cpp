/*
 * Keeps a vocabulary preview in step with the notes model. Setting either model rewires the
 * signals; a model change announces changed and, between start() and stop(), compares a key built
 * from the inputs with the last one. A different key cancels the running computation and starts
 * another, which waits on the clock, asks the model for the phrases and stores them. The status
 * line, button states and preview texts are read on demand from the two models and the stored
 * list.
 */
#include "Parlune/windows/intelligence/RecordingVocabularyController.h"
#include "core/PropertyUpdate.h"

#include "Parlune/session/SessionServices.h"

#include <exception>

namespace parlune::windows::intelligence {

namespace {

using parlune::intelligence::MeetingIntelligenceViewModel;
using session::AppViewModel;

} // namespace

// The route is checked before the switch, so a cloud route with the switch off still reports the
// route.
QString vocabularyStatusLine(bool usesLocalSpeechModels, bool usesOnDeviceSpeech, bool vocabularyEnabled)
{
    if (!usesLocalSpeechModels && usesOnDeviceSpeech)
        return QStringLiteral("Inactive for On-device speech. Select Local Streaming to use this vocabulary.");
    if (!usesLocalSpeechModels)
        return QStringLiteral("Inactive for the selected cloud route. Select Local Streaming to use this vocabulary.");
    if (!vocabularyEnabled)
        return QStringLiteral("Vocabulary boosting is off. Your custom words and folder context are kept.");
    return {};
}

QString vocabularyPreviewTitle(long long phrases)
{
    return QStringLiteral("Next recording’s vocabulary: ") + QString::number(phrases) + QStringLiteral(" phrases");
}

QString vocabularyExplanation()
{
    return QStringLiteral("Custom phrases take priority, followed by terms from enabled folders. Up to ") +
           QString::number(vocabularyPhrasesPerRecording) +
           QStringLiteral(" short phrases are selected for each recording. Changes apply to the next recording.");
}

RecordingVocabularyController::RecordingVocabularyController(QObject* parent) : QObject(parent) {}

// A computation may still be suspended in its wait; cancelling lets it end when it wakes.
RecordingVocabularyController::~RecordingVocabularyController()
{
    if (m_task)
        m_task->cancel();
}

void RecordingVocabularyController::setAppViewModel(AppViewModel* app)
{
    if (!updateField(m_app, app))
        return;
    setNotesModel(m_notes); // reconnects both
}

void RecordingVocabularyController::setNotesModel(MeetingIntelligenceViewModel* notes)
{
    // The list holds the connections to both models, so both are dropped and made anew; otherwise
    // a second call would deliver each signal twice.
    for (const auto& c : m_connections)
        disconnect(c);
    m_connections.clear();
    m_notes = notes;
    if (m_app)
        for (auto signal : {&AppViewModel::isRecordingChanged, &AppViewModel::isStartingRecordingChanged,
                            &AppViewModel::isStoppingRecordingChanged, &AppViewModel::isLocalModelLoadingChanged,
                            &AppViewModel::isOnDeviceSpeechPreparingChanged, &AppViewModel::routeChanged})
            m_connections.push_back(connect(m_app.data(), signal, this, &RecordingVocabularyController::changed));
    if (notes)
        for (auto signal :
             {&MeetingIntelligenceViewModel::vocabularyEnabledChanged, &MeetingIntelligenceViewModel::vocabularyChanged,
              &MeetingIntelligenceViewModel::memoriesChanged}) {
            m_connections.push_back(connect(notes, signal, this, &RecordingVocabularyController::changed));
            m_connections.push_back(connect(notes, signal, this, &RecordingVocabularyController::restartIfKeyChanged));
        }
    emit changed();
    restartIfKeyChanged();
}

bool RecordingVocabularyController::controlsEnabled() const
{
    if (!m_notes)
        return false;
    // Without a session no recording can be running, so the notes model alone is enough to allow
    // changes.
    if (!m_app)
        return true;
    const bool recordingActive = m_app->isRecording() || m_app->isStartingRecording() || m_app->isStoppingRecording();
    return !recordingActive && !m_app->isLocalModelLoading() && !m_app->isOnDeviceSpeechPreparing();
}

QString RecordingVocabularyController::statusLine() const
{
    // A missing session counts as the local route, which leaves only the switch to report on.
    return vocabularyStatusLine(!m_app || m_app->usesLocalSpeechModels(), m_app && m_app->usesOnDeviceSpeech(),
                                m_notes && m_notes->vocabularyEnabled());
}

bool RecordingVocabularyController::showsPreview() const
{
    return m_notes && m_notes->vocabularyEnabled() && !m_preview.isEmpty();
}

bool RecordingVocabularyController::showsEmptyPreview() const
{
    return m_notes && m_notes->vocabularyEnabled() && m_preview.isEmpty();
}

QString RecordingVocabularyController::previewText() const
{
    return m_preview.join(QStringLiteral(" · "));
}

// Joins the preview's inputs, for example "true|Quorvane, Nimbus|" followed by the context
// fingerprint. Without a model the key is empty.
QString RecordingVocabularyController::taskKey() const
{
    if (!m_notes)
        return {};
    return QLatin1String(m_notes->vocabularyEnabled() ? "true" : "false") + QLatin1Char('|') +
           m_notes->vocabularyText() + QLatin1Char('|') + QString::fromStdString(m_notes->contextFingerprint());
}

void RecordingVocabularyController::start()
{
    if (m_running)
        return;
    m_running = true;
    // Stored before the first run, so a later signal that leaves the inputs as they are does not
    // restart it.
    m_key = taskKey();
    restart();
}

void RecordingVocabularyController::stop()
{
    // The last preview stays in place; only further computing ends.
    m_running = false;
    if (m_task)
        m_task->cancel();
    m_task.reset();
}

void RecordingVocabularyController::restartIfKeyChanged()
{
    if (!m_running)
        return;
    const QString key = taskKey();
    if (key == m_key)
        return;
    m_key = key;
    restart();
}

void RecordingVocabularyController::restart()
{
    if (m_task)
        m_task->cancel();
    // Each run gets a token of its own, so cancelling an old run leaves the new one alone.
    m_task = CancellationToken();
    computePreview(*m_task);
}

QCoro::Task<> RecordingVocabularyController::computePreview(CancellationToken cancellation)
{
    // The controller can be destroyed while the coroutine is suspended, so self is tested after
    // each wait before any member is read.
    QPointer<RecordingVocabularyController> self(this);
    try {
        session::SessionClock* clock = nullptr;
        if (m_app) {
            clock = &m_app->clock();
        } else {
            if (!m_ownClock)
                m_ownClock = session::systemClock();
            clock = m_ownClock.get();
        }
        auto wait = clock->sleep(vocabularyPreviewDelaySeconds);
        co_await wait;
        // Runs replaced during the wait end here, before the model is asked, so a burst of typing
        // costs one computation.
        if (!self || cancellation.isCancelled() || !m_notes)
            co_return;
        auto computing = m_notes->vocabularyForNextRecording(std::string(), cancellation);
        std::vector<std::string> phrases = co_await computing;
        // The inputs may also have changed while the model worked; a list for the old ones is
        // dropped.
        if (!self || cancellation.isCancelled())
            co_return;
        QStringList preview;
        for (const auto& phrase : phrases)
            preview.append(QString::fromStdString(phrase));
        ++m_computations;
        m_preview = preview;
        emit changed();
    } catch (const std::exception&) {
        // The model answers with a list; a failure keeps the previous preview.
    }
}

} // namespace parlune::windows::intelligence
