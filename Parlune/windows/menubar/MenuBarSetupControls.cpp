/*
 * Supplies the setup part of the menu-bar window: the permission card, the choice of mode and
 * translation method, the language summary, and the cards for engine and local models. Nothing is
 * cached; each getter reads the view model or its capture access, and one changed signal tells the
 * window to read them again. Choices are offered as rows, and the window sends back a row number
 * that is looked up in the same list that produced it. The actions only pass the request to the
 * view model, whose signals then bring the result back.
 */
#include "Parlune/windows/menubar/MenuBarSetupControls.h"

#include "Parlune/windows/common/SpeechEngineSelection.h"
#include "Parlune/windows/common/TranslationSettingsControls.h"
#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/settings/Languages.h"

#include <algorithm>
#include <array>

namespace parlune::windows::menubar {

using session::AppViewModel;

namespace {

// The order here is the row order: modeRows(), modeIndex() and selectMode() all index this array,
// so reordering or extending it keeps the three in step.
constexpr std::array modes{TranscriptionMode::live, TranscriptionMode::accurate,
                           TranscriptionMode::realtimeTranslation};

} // namespace

QString transcriptionModeMenuLabel(TranscriptionMode mode)
{
    switch (mode) {
    case TranscriptionMode::live: return QStringLiteral("Live");
    case TranscriptionMode::accurate: return QStringLiteral("Accurate");
    case TranscriptionMode::realtimeTranslation: return QStringLiteral("Translate");
    }
    return QStringLiteral("Live");
}

// Languages are compared after normalisation, so two spellings of one code count as the same. Only
// when both codes normalise and are equal is the answer the single choice off; if either gives
// nothing, the three translating methods are offered.
std::vector<TranslationMethod> translationMethodChoices(const QString& sourceLanguage, const QString& targetLanguage)
{
    const auto source = normalizedLanguageCode(sourceLanguage.toStdString());
    const auto target = normalizedLanguageCode(targetLanguage.toStdString());
    if (source && target && *source == *target)
        return {TranslationMethod::off};
    return {TranslationMethod::onDevice, TranslationMethod::localModel, TranslationMethod::openAIRealtime};
}

QString languageDisplayName(const AppViewModel& model, const QString& code)
{
    // Comes before the lookups, because on-device speech needs a definite language, so "auto" is
    // shown as a request to choose one.
    if (model.usesOnDeviceSpeech() && code == QStringLiteral("auto"))
        return QStringLiteral("Choose spoken language");
    const std::string wanted = code.toStdString();
    // The names reported by on-device speech support, when there are any, take precedence over the
    // built-in tables.
    if (const auto& support = model.onDeviceSpeechSupport()) {
        for (const auto& language : support->languages)
            if (language.id == wanted)
                return QString::fromStdString(language.name);
    }
    // Searches the spoken languages before the target languages; the first entry with the code
    // gives the name.
    for (const auto& table : {supportedLanguages(), targetLanguages()})
        for (const SupportedLanguage& language : table)
            if (language.code == wanted)
                return QString::fromUtf8(language.name.data(), static_cast<qsizetype>(language.name.size()));
    // A code found nowhere is still shown, in capitals: "xx" becomes "XX".
    return code.toUpper();
}

QString transcriptionEngineDescription(TranscriptionEngine engine)
{
    switch (engine) {
    case TranscriptionEngine::localModel:
        return QStringLiteral("Live captions and optional speaker labels, entirely on this computer.");
    case TranscriptionEngine::onDevice:
        return QStringLiteral("On-device speech recognition on this computer. Requires a supported spoken language; "
                              "its speech model comes with a system package.");
    case TranscriptionEngine::cloudLive:
        return QStringLiteral("Streams low-latency transcript deltas from gpt-live-transcribe.");
    case TranscriptionEngine::cloudHybrid:
        return QStringLiteral("Shows gpt-live-transcribe deltas, then refines completed turns with gpt-transcribe.");
    }
    // Reached only by a value outside the enumerators.
    return {};
}

MenuBarSetupControls::MenuBarSetupControls(QObject* parent) : QObject(parent) {}

// Moves the connections to another model, or to none when null. Everything this class shows
// notifies through changed, so a getter that reads a new property needs that property's signal in
// the lists below.
void MenuBarSetupControls::setAppViewModel(AppViewModel* model)
{
    if (m_model == model)
        return;
    if (m_model) {
        disconnect(m_model, nullptr, this, nullptr);
        // Capture access is a sender of its own, so disconnecting from the model does not cover
        // it. This has to happen while m_model still points to the old model.
        disconnect(&m_model->captureAccess(), nullptr, this, nullptr);
    }
    m_model = model;
    if (model) {
        for (auto signal : {&AppViewModel::isRecordingChanged, &AppViewModel::isStartingRecordingChanged,
                            &AppViewModel::isStoppingRecordingChanged, &AppViewModel::isLocalModelLoadingChanged,
                            &AppViewModel::isOnDeviceSpeechPreparingChanged, &AppViewModel::transcriptionModeChanged,
                            &AppViewModel::transcriptionEngineChanged, &AppViewModel::translationMethodChanged,
                            &AppViewModel::sourceLanguageChanged, &AppViewModel::targetLanguageChanged,
                            &AppViewModel::localModelErrorChanged, &AppViewModel::routeChanged,
                            &AppViewModel::readinessChanged, &AppViewModel::setupChanged})
            connect(model, signal, this, &MenuBarSetupControls::changed);
        const capture::CaptureAccess* permission = &model->captureAccess();
        for (auto signal : {&capture::CaptureAccess::isGrantedChanged, &capture::CaptureAccess::isRequestingChanged,
                            &capture::CaptureAccess::requiresRestartChanged, &capture::CaptureAccess::messageChanged})
            connect(permission, signal, this, &MenuBarSetupControls::changed);
    }
    // Emitted for a null model too, so the cards of the old one disappear.
    emit changed();
}

bool MenuBarSetupControls::busy() const
{
    return m_model && common::isEngineSwitchLocked(*m_model);
}

// A granted permission is not enough to hide the card: it stays while a restart is still required.
bool MenuBarSetupControls::showsPermissionCard() const
{
    if (!m_model)
        return false;
    const auto& permission = m_model->captureAccess();
    return !permission.isGranted() || permission.requiresRestart();
}

QString MenuBarSetupControls::permissionMessage() const
{
    return m_model ? m_model->captureAccess().message() : QString();
}

bool MenuBarSetupControls::showsContinueGuidedSetup() const
{
    return m_model && m_model->captureAccess().requiresRestart();
}

QString MenuBarSetupControls::requestAccessTitle() const
{
    return m_model && m_model->captureAccess().isRequesting() ? QStringLiteral("Requesting\u2026")
                                                              : QStringLiteral("Request Access");
}

// Blocked while a request is pending and also while busy() reports that the engine choice is
// locked.
bool MenuBarSetupControls::requestAccessEnabled() const
{
    return m_model && !m_model->captureAccess().isRequesting() && !busy();
}

QVariantList MenuBarSetupControls::modeRows() const
{
    QVariantList rows;
    for (TranscriptionMode mode : modes)
        rows.append(QVariantMap{{QStringLiteral("label"), transcriptionModeMenuLabel(mode)},
                                {QStringLiteral("mode"), static_cast<int>(mode)}});
    return rows;
}

// The position in modes, or -1 when there is no model or its mode is not listed, which means that
// no row is selected.
int MenuBarSetupControls::modeIndex() const
{
    if (!m_model)
        return -1;
    const auto found = std::find(modes.begin(), modes.end(), m_model->transcriptionMode());
    return found == modes.end() ? -1 : static_cast<int>(found - modes.begin());
}

bool MenuBarSetupControls::showsTranslationCard() const
{
    return m_model && m_model->transcriptionMode() == TranscriptionMode::realtimeTranslation;
}

// Built afresh from the current languages on each call, so a row number is meaningful only until a
// language changes.
std::vector<TranslationMethod> MenuBarSetupControls::methods() const
{
    if (!m_model)
        return {};
    return translationMethodChoices(m_model->sourceLanguage(), m_model->targetLanguage());
}

QVariantList MenuBarSetupControls::methodRows() const
{
    QVariantList rows;
    for (TranslationMethod method : methods())
        rows.append(QVariantMap{{QStringLiteral("label"), common::translationMethodMenuLabel(method)},
                                {QStringLiteral("method"), static_cast<int>(method)}});
    return rows;
}

// Gives -1 when the model's method is not among the rows, for example when it is off while the two
// languages differ, since off is offered only for equal languages.
int MenuBarSetupControls::methodIndex() const
{
    if (!m_model)
        return -1;
    const auto list = methods();
    const auto found = std::find(list.begin(), list.end(), m_model->translationMethod());
    return found == list.end() ? -1 : static_cast<int>(found - list.begin());
}

QString MenuBarSetupControls::languageSummary() const
{
    if (!m_model)
        return {};
    return languageDisplayName(*m_model, m_model->sourceLanguage()) + QStringLiteral(" -> ") +
           languageDisplayName(*m_model, m_model->targetLanguage());
}

// With a model set, exactly one of this and showsEngineCard() is true: the realtime method
// replaces the engine choice with the cloud settings. The transcription mode plays no part in
// either.
bool MenuBarSetupControls::showsCloudSettings() const
{
    return m_model && m_model->translationMethod() == TranslationMethod::openAIRealtime;
}

bool MenuBarSetupControls::showsEngineCard() const
{
    return m_model && m_model->translationMethod() != TranslationMethod::openAIRealtime;
}

// Holds under the same condition as the translation card, so the restriction and the card appear
// together.
bool MenuBarSetupControls::engineLocalOnly() const
{
    return showsTranslationCard();
}

QString MenuBarSetupControls::engineDescription() const
{
    return m_model ? transcriptionEngineDescription(m_model->activeTranscriptionEngine()) : QString();
}

bool MenuBarSetupControls::showsOnDeviceSetup() const
{
    return m_model && m_model->usesOnDeviceSpeech();
}

bool MenuBarSetupControls::showsLocalModelCard() const
{
    if (!m_model)
        return false;
    // Local models matter in two separate cases: local speech recognition, or translation by the
    // local model even when the speech engine is another one.
    const bool needsLocalModels =
        m_model->usesLocalSpeechModels() || m_model->translationMethod() == TranslationMethod::localModel;
    // Models that are ready still show the card while they load or when an error is recorded, so a
    // failure stays visible.
    return needsLocalModels && (!m_model->areLocalModelsReady() || m_model->isLocalModelLoading() ||
                                m_model->localModelError().has_value());
}

QString MenuBarSetupControls::localModelError() const
{
    return m_model && m_model->localModelError() ? *m_model->localModelError() : QString();
}

void MenuBarSetupControls::selectMode(int row)
{
    // A row outside the array is ignored, including the -1 that modeIndex() uses for no selection.
    if (m_model && row >= 0 && row < static_cast<int>(modes.size()))
        m_model->setTranscriptionMode(modes[static_cast<std::size_t>(row)]);
}

void MenuBarSetupControls::selectMethod(int row)
{
    // The list is rebuilt here, so the row is checked against the choices valid now: once both
    // languages are equal only row 0 exists, and a late click on row 2 does nothing.
    const auto list = methods();
    if (m_model && row >= 0 && row < static_cast<int>(list.size()))
        m_model->setTranslationMethod(list[static_cast<std::size_t>(row)]);
}

void MenuBarSetupControls::requestAccess()
{
    // Returns without waiting for the outcome; the title, the button and the card follow through
    // the capture access signals.
    if (m_model)
        m_model->requestCaptureAccess(); // runs to its end by itself
}

void MenuBarSetupControls::prepareLocalModels()
{
    // Progress and failure come back through the loading, readiness and error signals, which
    // refresh the local model card.
    if (m_model)
        m_model->prepareLocalModels(); // runs to its end by itself
}

} // namespace parlune::windows::menubar
