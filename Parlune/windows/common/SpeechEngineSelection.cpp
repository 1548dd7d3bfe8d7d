/*
 * Computes what the engine picker and the on-device speech setup show, and passes the user's
 * choices on to the view model. Neither class caches anything from the model: follow() forwards
 * the model's signals to their single changed() signal, and the getters then read the model again.
 * The model is held by a QPointer that turns null when it is destroyed, so each getter handles a
 * missing model. Engine choices by tag or by value end in selectSpeechEngine, which enforces the
 * lock.
 */
#include "Parlune/windows/common/SpeechEngineSelection.h"
#include "core/PropertyUpdate.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "Parlune/settings/SettingsTypes.h"

namespace parlune::windows::common {

using session::AppViewModel;

namespace {

// Every engine in the menus' order: its name and, for those that run on this computer, the
// recognizer the picker names beside it.
struct EngineName {
    TranscriptionEngine engine;
    const char* name;
    bool onThisComputer;
    const char* recognizer;
};
// rows() and engineRows() both walk this table, so its order is the order the user sees. A null
// recognizer means that no name in brackets is added to the label.
constexpr std::array engineNames{
    EngineName{TranscriptionEngine::localModel, "Local Streaming", true, "Nemotron"},
    EngineName{TranscriptionEngine::onDevice, "On-device", true, "pocketsphinx"},
    EngineName{TranscriptionEngine::cloudLive, "OpenAI Live", false, nullptr},
    EngineName{TranscriptionEngine::cloudHybrid, "OpenAI Live + Refine", false, nullptr},
};

// The tag is the engine's raw value, which selectTag turns back into an engine. The length is
// passed along because a string_view need not end in a null character.
QString tagOf(TranscriptionEngine engine)
{
    const std::string_view tag = rawValue(engine);
    return QString::fromUtf8(tag.data(), static_cast<qsizetype>(tag.size()));
}

QVariantMap row(const QString& label, const QString& tag)
{
    return {{QStringLiteral("label"), label}, {QStringLiteral("tag"), tag}};
}

const QString realtimeCaptionText = QStringLiteral(
    "Choosing On-device or Local Streaming moves speech recognition onto this computer and selects system "
    "translation for translated text.");

// A template because each receiver class declares its own changed() signal. With a null model
// nothing is connected, which lets the setters pass their argument on unchecked.
template <typename Receiver>
void follow(Receiver* receiver, AppViewModel* model)
{
    if (!model)
        return;
    // A getter that reads further state of the model needs the matching signal in this list, or
    // its bindings go stale.
    for (auto signal : {&AppViewModel::setupChanged, &AppViewModel::transcriptionEngineChanged,
                        &AppViewModel::translationMethodChanged, &AppViewModel::transcriptionModeChanged,
                        &AppViewModel::onDeviceSpeechErrorChanged, &AppViewModel::isOnDeviceSpeechPreparingChanged,
                        &AppViewModel::isLocalModelLoadingChanged, &AppViewModel::isStartingRecordingChanged,
                        &AppViewModel::isRecordingChanged, &AppViewModel::isStoppingRecordingChanged,
                        &AppViewModel::routeChanged, &AppViewModel::sourceLanguageChanged})
        QObject::connect(model, signal, receiver, &Receiver::changed);
}

} // namespace

// The flags tested here have their change signals in follow() and in
// TranslationSettingsSelection::setAppViewModel. A flag added here needs its signal in both
// places, or the controls keep showing an outdated lock.
bool isEngineSwitchLocked(const AppViewModel& model)
{
    return model.isStartingRecording() || model.isLocalModelLoading() || model.isOnDeviceSpeechPreparing() ||
           model.isRecording() || model.isStoppingRecording();
}

// ---- Engine picker

SpeechEngineSelection::SpeechEngineSelection(QObject* parent) : QObject(parent) {}

void SpeechEngineSelection::setAppViewModel(AppViewModel* model)
{
    if (m_model == model)
        return;
    // Drops the connections follow() made to the old model; otherwise its signals would go on
    // triggering changed() here.
    if (m_model)
        disconnect(m_model, nullptr, this, nullptr);
    m_model = model;
    follow(this, model);
    emit changed();
}

void SpeechEngineSelection::setLocalOnly(bool value)
{
    if (!updateField(m_localOnly, value))
        return;
    emit changed();
}

QVariantList SpeechEngineSelection::rows() const
{
    QVariantList list;
    // This row exists only while realtime translation is chosen, and it comes first, so it moves
    // the engines down by one: "Local Streaming" goes from index 0 to 1.
    if (m_model && m_model->translationMethod() == TranslationMethod::openAIRealtime)
        list.append(row(QStringLiteral("OpenAI Realtime translation"), QString::fromUtf8(realtimeRouteTag)));
    for (const EngineName& engine : engineNames) {
        if (m_localOnly && !engine.onThisComputer)
            continue;
        QString label = QString::fromUtf8(engine.name);
        if (engine.recognizer)
            label += QStringLiteral(" (%1)").arg(QString::fromUtf8(engine.recognizer));
        list.append(row(label, tagOf(engine.engine)));
    }
    return list;
}

QVariantList SpeechEngineSelection::engineRows()
{
    QVariantList list;
    for (const EngineName& engine : engineNames)
        list.append(row(QString::fromUtf8(engine.name), tagOf(engine.engine)));
    return list;
}

QString SpeechEngineSelection::currentTag() const
{
    if (!m_model)
        return {};
    // Realtime translation hides the engine setting: as long as it is chosen, the tag is that of
    // the extra row that rows() adds under the same condition.
    if (m_model->translationMethod() == TranslationMethod::openAIRealtime)
        return QString::fromUtf8(realtimeRouteTag);
    // A local-only picker shows the engine that is active, the full picker the one that is set. If
    // the active one is a cloud engine, the local-only rows don't contain it and currentIndex
    // gives -1.
    return tagOf(m_localOnly ? m_model->activeTranscriptionEngine() : m_model->transcriptionEngine());
}

int SpeechEngineSelection::currentIndex() const
{
    const QString tag = currentTag();
    const QVariantList list = rows();
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].toMap().value(QStringLiteral("tag")).toString() == tag)
            return static_cast<int>(i);
    return -1;
}

bool SpeechEngineSelection::locked() const
{
    return m_model && isEngineSwitchLocked(*m_model);
}

QString SpeechEngineSelection::realtimeCaption() const
{
    return m_model && m_model->translationMethod() == TranslationMethod::openAIRealtime ? realtimeCaptionText
                                                                                        : QString();
}

void SpeechEngineSelection::selectTag(const QString& tag)
{
    // Without a matching engine the result is empty and the choice is dropped.
    const std::optional<TranscriptionEngine> engine = enumFromRawValue<TranscriptionEngine>(tag.toStdString());
    if (engine)
        selectSpeechEngine(*engine);
}

void SpeechEngineSelection::selectSpeechEngine(TranscriptionEngine engine)
{
    // The lock is tested here as well as exposed through locked(), so a choice that arrives while
    // the controls are still enabled changes nothing.
    if (!m_model || isEngineSwitchLocked(*m_model))
        return;
    const bool onThisComputer = engine == TranscriptionEngine::localModel || engine == TranscriptionEngine::onDevice;
    // The method has to leave realtime translation too, or currentTag would go on reporting the
    // realtime row whatever engine is set. Cloud engines leave the method as it is.
    if (onThisComputer && m_model->translationMethod() == TranslationMethod::openAIRealtime)
        m_model->setTranslationMethod(TranslationMethod::onDevice);
    m_model->setTranscriptionEngine(engine);
}

// ---- On-device speech setup

OnDeviceSpeechSetup::OnDeviceSpeechSetup(QObject* parent) : QObject(parent) {}

void OnDeviceSpeechSetup::setAppViewModel(AppViewModel* model)
{
    if (m_model == model)
        return;
    if (m_model)
        disconnect(m_model, nullptr, this, nullptr);
    m_model = model;
    follow(this, model); // the spoken-language picker fetches the status
    emit changed();
}

QString OnDeviceSpeechSetup::availabilityNotice() const
{
    // Support that is not known yet gives no notice; only a definite "not available" does.
    if (!m_model || !m_model->onDeviceSpeechSupport() || m_model->onDeviceSpeechSupport()->isAvailable)
        return {};
    const auto& message = m_model->onDeviceSpeechSupport()->message;
    return message ? QString::fromStdString(*message)
                   : QStringLiteral("On-device speech recognition is unavailable on this computer or for this spoken "
                                    "language.");
}

QString OnDeviceSpeechSetup::statusText() const
{
    return m_model ? m_model->onDeviceSpeechStatus() : QString();
}

bool OnDeviceSpeechSetup::showsProgress() const
{
    return m_model && m_model->isOnDeviceSpeechPreparing();
}

bool OnDeviceSpeechSetup::progressIndeterminate() const
{
    // No progress value yet means an indeterminate bar, and progressValue gives 0 in the same
    // case.
    return !m_model || !m_model->onDeviceSpeechProgress();
}

double OnDeviceSpeechSetup::progressValue() const
{
    if (!m_model || !m_model->onDeviceSpeechProgress())
        return 0;
    const double value = *m_model->onDeviceSpeechProgress();
    // Written as a negated comparison so that NaN, for which every comparison is false, also
    // becomes 0. So -0.2 gives 0, 0.4 stays, and 1.3 gives 1.
    return !(value >= 0) ? 0.0 : std::min(value, 1.0);
}

QString OnDeviceSpeechSetup::errorText() const
{
    return m_model ? m_model->onDeviceSpeechError().value_or(QString()) : QString();
}

QString OnDeviceSpeechSetup::prepareTitle() const
{
    // Preparing is tested before ready, so a running preparation determines the title even if both
    // are true.
    if (m_model && m_model->isOnDeviceSpeechPreparing())
        return QStringLiteral("Preparing On-device Speech…");
    if (m_model && m_model->isOnDeviceSpeechReady())
        return QStringLiteral("On-device Speech Ready");
    return QStringLiteral("Prepare On-device Speech");
}

bool OnDeviceSpeechSetup::prepareEnabled() const
{
    if (!m_model || isEngineSwitchLocked(*m_model) || m_model->isOnDeviceSpeechReady())
        return false;
    const auto& support = m_model->onDeviceSpeechSupport();
    // Needs a known, available recognizer and a locale selected for it. While the support is still
    // unknown the button stays disabled, although availabilityNotice says nothing.
    return support && support->isAvailable && support->selectedLocaleID;
}

QString OnDeviceSpeechSetup::languageCaption() const
{
    return QStringLiteral("Choose the language being spoken. On-device speech does not auto-detect it. Its speech "
                          "model comes with a system package, separate from text translation.");
}

QString OnDeviceSpeechSetup::scopeCaption() const
{
    return QStringLiteral(
        "The on-device recognizer decides phrase timing. Speaker labels, vocabulary boosting and "
        "Local Streaming quality settings do not apply to it. Their saved settings are kept for Local Streaming. "
        "Audio is not sent to a cloud speech service.");
}

void OnDeviceSpeechSetup::prepare()
{
    if (m_model)
        m_model->prepareOnDeviceSpeech(); // runs to its end by itself
}

} // namespace parlune::windows::common
