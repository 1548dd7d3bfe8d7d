/*
 * Turns the state of the session's view model into the texts, colours and flags that the menu-bar
 * window binds to. Most getters compute their answer from the model on each read, so
 * setAppViewModel only has to forward the model's signals as change notifications. Values that are
 * polled instead, namely the audio level, the buffered seconds and the pending notes, are cached
 * by sample(), which a timer runs while a model is set. Level, diagnostic and context values have
 * signals of their own, so a frequent level change does not re-evaluate the rest. Without a model
 * the getters return idle or empty answers.
 */
#include "Parlune/windows/menubar/MenuBarPresenter.h"
#include "core/PropertyUpdate.h"

#include "Parlune/captions/CaptionPresentation.h"
#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/windows/common/ByteCountText.h"

#include <cmath>

using parlune::session::AppViewModel;

namespace parlune::windows::menubar {

// The mode is looked at before the engine: in realtimeTranslation the title depends on the method
// alone, so openAIRealtime gives "OpenAI Realtime" whatever engine is selected. The engine decides
// only in the other modes.
QString transcriptPanelTitle(TranscriptionMode mode, TranslationMethod method, TranscriptionEngine engine)
{
    if (mode == TranscriptionMode::realtimeTranslation)
        return method == TranslationMethod::openAIRealtime ? QStringLiteral("OpenAI Realtime")
                                                           : QStringLiteral("Translated Transcript");
    switch (engine) {
    case TranscriptionEngine::localModel: return QStringLiteral("Live Transcript");
    case TranscriptionEngine::onDevice: return QStringLiteral("On-device Transcript");
    case TranscriptionEngine::cloudLive: return QStringLiteral("OpenAI Live Transcript");
    case TranscriptionEngine::cloudHybrid: return QStringLiteral("OpenAI Refined Transcript");
    }
    // Reached only by a value outside the enumerators.
    return QStringLiteral("Live Transcript");
}

// Both limits are exclusive: exactly 0.08 is still yellow and exactly 0.04 still green. A NaN
// level fails both comparisons and gives green.
QString audioLevelColor(float level)
{
    if (level > 0.08F)
        return QStringLiteral("red");
    if (level > 0.04F)
        return QStringLiteral("yellow");
    return QStringLiteral("green");
}

double audioLevelFillWidth(float level, double available)
{
    // Ten times the level is the filled share of the track: level 0.05 in a track of 120 fills 60,
    // and 0.1 or more fills all 120.
    float scale = level * 10.0F;
    if (scale > 1.0F)
        scale = 1.0F;
    const double width = available * static_cast<double>(scale);
    return width >= 0 ? width : 0; // also false for NaN
}

MenuBarPresenter::MenuBarPresenter(QObject* parent) : QObject(parent)
{
    // Sets ten readings a second but starts nothing; the timer runs only once setAppViewModel is
    // given a model.
    m_sampling.setInterval(100);
    connect(&m_sampling, &QTimer::timeout, this, &MenuBarPresenter::sample);
}

// Moves the connections to another model, or to none when null. Setting the same model again
// returns early, since connecting twice would deliver each signal twice.
void MenuBarPresenter::setAppViewModel(AppViewModel* model)
{
    if (m_model == model)
        return;
    if (m_model)
        disconnect(m_model, nullptr, this, nullptr);
    m_model = model;
    if (model) {
        // These signals share one signature, which lets a single loop connect them. A getter that
        // reads a further model property needs that property's signal here, or the window keeps
        // showing the old value.
        for (auto signal : {&AppViewModel::transcriptionsChanged, &AppViewModel::isRecordingChanged,
                            &AppViewModel::isStartingRecordingChanged, &AppViewModel::isStoppingRecordingChanged,
                            &AppViewModel::isLocalModelLoadingChanged, &AppViewModel::isOnDeviceSpeechPreparingChanged,
                            &AppViewModel::transcriptionModeChanged, &AppViewModel::transcriptionEngineChanged,
                            &AppViewModel::translationMethodChanged, &AppViewModel::isSavingAudioDiagnosticChanged,
                            &AppViewModel::audioDiagnosticMessageChanged, &AppViewModel::lastAudioDiagnosticURLChanged})
            connect(model, signal, this, &MenuBarPresenter::changed);
        // Takes a reading as soon as recording starts or stops, without waiting up to 100 ms for
        // the next tick.
        connect(model, &AppViewModel::isRecordingChanged, this, &MenuBarPresenter::sample);
        // The diagnostic row and its save button notify through diagnosticChanged, not changed, so
        // the recording, stopping and saving states they read must raise that signal too.
        connect(model, &AppViewModel::isRecordingChanged, this, &MenuBarPresenter::diagnosticChanged);
        connect(model, &AppViewModel::isStoppingRecordingChanged, this, &MenuBarPresenter::diagnosticChanged);
        connect(model, &AppViewModel::isSavingAudioDiagnosticChanged, this, &MenuBarPresenter::diagnosticChanged);
        // These two settings feed speakerSpaceReserved() and dark(), which the model's own signals
        // do not cover.
        connect(&model->settings(), &AppSettings::speakerDiarizationEnabledChanged, this, &MenuBarPresenter::changed);
        connect(&model->settings(), &AppSettings::captionAppearanceChanged, this, &MenuBarPresenter::changed);
        m_sampling.start();
    } else {
        m_sampling.stop();
    }
    // Runs before changed is emitted, so bindings that re-evaluate on it read the new model's
    // figures.
    sample();
    emit changed();
}

void MenuBarPresenter::sample()
{
    // The QPointer turns null if the model is destroyed while the timer is running; a tick after
    // that ends here.
    if (!m_model)
        return;
    const auto& recording = m_model->dependencies().recording;
    // Either reader may be an empty function, in which case the reading is 0.
    const float level = recording.audioLevel ? recording.audioLevel() : 0.0F;
    // Samples divided by 16000 per second: 960000 buffered samples are 60 seconds.
    const double seconds =
        recording.diagnosticSampleCount ? static_cast<double>(recording.diagnosticSampleCount()) / 16000.0 : 0.0;
    const int pending = m_model->pendingAutomaticNotesCount();
    // Emits only when the level differs from the cached one, so silence does not wake the bindings
    // ten times a second.
    if (level != m_audioLevel) {
        m_audioLevel = level;
        emit audioLevelChanged();
    }
    // Both values notify through the same signal, so a change in either stores both and emits
    // once.
    if (seconds != m_bufferedSeconds || pending != m_pendingNotes) {
        m_bufferedSeconds = seconds;
        m_pendingNotes = pending;
        emit diagnosticChanged();
    }
}

void MenuBarPresenter::setMeetingIntelligence(intelligence::MeetingIntelligenceViewModel* model)
{
    if (m_intelligence == model)
        return;
    // Detaches from the previous notes model, so its later memory changes no longer refresh the
    // count shown for the new one.
    if (m_intelligence)
        disconnect(m_intelligence, nullptr, this, nullptr);
    m_intelligence = model;
    if (model)
        connect(model, &intelligence::MeetingIntelligenceViewModel::memoriesChanged, this,
                &MenuBarPresenter::contextsChanged);
    // Also emitted when the model is cleared, since the count then falls to 0.
    emit contextsChanged();
}

int MenuBarPresenter::enabledContextCount() const
{
    return m_intelligence ? static_cast<int>(m_intelligence->enabledMemories().size()) : 0;
}

void MenuBarPresenter::windowShown()
{
    if (m_model)
        m_model->captureAccess().refresh();
    if (m_intelligence)
        m_intelligence->loadContexts(); // runs to its end by itself; a loaded library returns at once
}

QObject* MenuBarPresenter::settings() const
{
    return m_model ? &m_model->settings() : nullptr;
}

void MenuBarPresenter::setSurroundingDark(bool value)
{
    if (!updateField(m_surroundingDark, value))
        return;
    // A changed surrounding scheme can change dark() and with it the three panel colours, which
    // all notify through this signal.
    emit changed();
}

// The one decision behind the panel colours. Without a model a null settings pointer is passed
// along with the surrounding scheme.
bool MenuBarPresenter::dark() const
{
    return captions::captionsAreDark(m_model ? &m_model->settings() : nullptr, m_surroundingDark);
}

namespace {
// QColor::fromRgbF takes each component as a fraction from 0 to 1, so the palette's values pass
// through unscaled.
QColor qColorOf(const captions::CaptionColor& c)
{
    return QColor::fromRgbF(c.red, c.green, c.blue, c.opacity);
}
} // namespace

QColor MenuBarPresenter::panelBackground() const
{
    return qColorOf(
        captions::CaptionPalette{dark() ? captions::ColorScheme::dark : captions::ColorScheme::light}.background());
}

QColor MenuBarPresenter::panelBorder() const
{
    return qColorOf(
        captions::CaptionPalette{dark() ? captions::ColorScheme::dark : captions::ColorScheme::light}.border());
}

QColor MenuBarPresenter::panelTitleColor() const
{
    return qColorOf(
        captions::CaptionPalette{dark() ? captions::ColorScheme::dark : captions::ColorScheme::light}.primaryText());
}

bool MenuBarPresenter::speakerSpaceReserved() const
{
    return m_model && m_model->settings().speakerDiarizationEnabled();
}

QString MenuBarPresenter::transcriptTitle() const
{
    if (!m_model)
        return {};
    return transcriptPanelTitle(m_model->transcriptionMode(), m_model->translationMethod(),
                                m_model->transcriptionEngine());
}

QString MenuBarPresenter::segmentCountText() const
{
    if (!m_model || m_model->transcriptions().empty())
        return {};
    return common::segmentCountText(static_cast<std::int64_t>(m_model->transcriptions().size()));
}

// Walks backwards from the newest caption and stops at five: of 12 captions it returns indexes 11,
// 10, 9, 8 and 7. The pointers are borrowed; the model's list keeps ownership, so callers must not
// delete them or keep them beyond the list's next change.
QList<QObject*> MenuBarPresenter::recentTranscriptions() const
{
    QList<QObject*> rows;
    if (!m_model)
        return rows;
    const auto& items = m_model->transcriptions();
    for (auto it = items.rbegin(); it != items.rend() && rows.size() < 5; ++it)
        rows.append(it->get());
    return rows;
}

QVariantList MenuBarPresenter::recentTranscriptionValues() const
{
    QVariantList rows;
    for (QObject* row : recentTranscriptions())
        rows.append(QVariant::fromValue(row));
    return rows;
}

QString MenuBarPresenter::emptyTranscriptText() const
{
    return m_model && m_model->isRecording() ? QStringLiteral("Listening...") : QStringLiteral("No transcriptions yet");
}

// Starting and stopping are tested before recording, so Busy wins even if the model also reports
// that it is recording.
MenuBarPresenter::RecordLook MenuBarPresenter::recordLook() const
{
    if (!m_model)
        return RecordLook::Idle;
    if (m_model->isStartingRecording() || m_model->isStoppingRecording())
        return RecordLook::Busy;
    return m_model->isRecording() ? RecordLook::Recording : RecordLook::Idle;
}

QString MenuBarPresenter::recordTitle() const
{
    if (!m_model)
        return QStringLiteral("Start Recording");
    if (m_model->isStartingRecording())
        return QStringLiteral("Starting...");
    if (m_model->isStoppingRecording())
        return QStringLiteral("Stopping...");
    return m_model->isRecording() ? QStringLiteral("Stop Recording") : QStringLiteral("Start Recording");
}

// Stricter than the Busy look: while local models load or on-device speech is being prepared, the
// button looks idle but cannot be pressed.
bool MenuBarPresenter::recordEnabled() const
{
    return m_model && !m_model->isStoppingRecording() && !m_model->isStartingRecording() &&
           !m_model->isLocalModelLoading() && !m_model->isOnDeviceSpeechPreparing();
}

bool MenuBarPresenter::showsAudioLevel() const
{
    return m_model && m_model->isRecording();
}

// The row outlasts the recording for as long as buffered audio remains, so the last seconds can
// still be saved after a stop.
bool MenuBarPresenter::showsDiagnosticRow() const
{
    return m_model && (m_model->isRecording() || m_bufferedSeconds > 0);
}

bool MenuBarPresenter::saveDiagnosticEnabled() const
{
    return m_model && !m_model->isSavingAudioDiagnostic() && !m_model->isStoppingRecording() && m_bufferedSeconds > 0;
}

QString MenuBarPresenter::saveDiagnosticTitle() const
{
    return m_model && m_model->isSavingAudioDiagnostic() ? QStringLiteral("Saving Audio...")
                                                         : QStringLiteral("Save Last 60s Audio");
}

bool MenuBarPresenter::showsRevealDiagnostic() const
{
    return m_model && m_model->lastAudioDiagnosticURL().has_value();
}

// A message from the model takes the place of the standing explanation until the model clears it.
QString MenuBarPresenter::diagnosticCaption() const
{
    if (m_model && m_model->audioDiagnosticMessage())
        return *m_model->audioDiagnosticMessage();
    return QStringLiteral("Saved only when pressed; contains up to the previous 60 seconds of meeting audio.");
}

} // namespace parlune::windows::menubar
