/*
 * Turns the state of the session's view model, its capture access and its settings into the values
 * the guide binds to. Nearly every getter computes its answer on each read; only the on-device
 * model check, the last known usability of access and the consent card are kept here.
 * setAppViewModel ties the model's signals to `changed` or `liveChanged`, and those make the
 * bindings read the getters again. Actions go the other way, to the model or the navigator, and
 * their effects come back through the same signals. Model and navigator may be null: getters then
 * fall back to first-step defaults and actions do nothing.
 */
#include "Parlune/windows/quickstart/QuickStartPresenter.h"
#include "core/PropertyUpdate.h"

#include <QTimer>

#include "Parlune/windows/common/Navigator.h"
#include "Parlune/windows/common/SpeechEngineSelection.h"
#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/windows/quickstart/QuickStartGuide.h"
#include "Parlune/windows/quickstart/SetupConsentCard.h"
#include "Parlune/setup/SetupMetrics.h"
#include "platform/on_device_speech/PocketsphinxEngine.h"

namespace parlune::windows::quickstart {

using session::AppViewModel;
using Step = AppViewModel::QuickStartStep;

namespace {

// currentStep, scrollTarget and the "step" entry of each card all take their text from here, so a
// view can compare them with each other as plain strings.
QString stepName(Step step)
{
    switch (step) {
    case Step::models: return QStringLiteral("models");
    case Step::permission: return QStringLiteral("permission");
    case Step::caption: return QStringLiteral("caption");
    case Step::complete: return QStringLiteral("complete");
    }
    // Reached only by a value outside the four enumerators. The switch has no default, so a
    // compiler can warn when a step is added without a name.
    return {};
}

// A string_view need not end in a null character, so its length is passed along with the pointer.
QString fromView(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

// The default check is only stored here. It runs when a model is set or the guide appears, so a
// test or the application can replace it first.
QuickStartPresenter::QuickStartPresenter(QObject* parent)
    : QObject(parent), m_onDeviceAvailable([] { return on_device_speech::PocketsphinxEngine::hasInstalledModel(); })
{
    // Makes every `changed` a `liveChanged` too, so that the status and caption properties, which
    // notify only through `liveChanged`, are also read again when the model is replaced or a
    // recording starts.
    connect(this, &QuickStartPresenter::changed, this, &QuickStartPresenter::liveChanged);
}

QuickStartPresenter::~QuickStartPresenter() = default;

// Moves the presenter from one model to another: drops the old connections, discards what was
// built over the old model, then connects and reads the new one. Setting the same model again
// returns early, which keeps its signals from being connected twice.
void QuickStartPresenter::setAppViewModel(AppViewModel* model)
{
    if (m_model == model)
        return;
    // The model, its access object and its settings are separate senders, so each needs its own
    // disconnect. If the old model has been destroyed, the QPointer is already null and this is
    // skipped.
    if (m_model) {
        disconnect(m_model, nullptr, this, nullptr);
        disconnect(&m_model->captureAccess(), nullptr, this, nullptr);
        disconnect(&m_model->settings(), nullptr, this, nullptr);
    }
    // The card holds a plain reference to the metrics, so it has to go before the shared pointer
    // that keeps them alive. The member order in the header gives the same order on destruction.
    m_consentCard.reset();
    m_metrics.reset();
    m_model = model;
    if (model) {
        // These are the model states the getters read. A getter that comes to depend on another
        // state needs its signal in this list, or its property goes stale in the view.
        for (auto signal : {&AppViewModel::setupChanged, &AppViewModel::routeChanged,
                            &AppViewModel::transcriptionEngineChanged, &AppViewModel::translationMethodChanged,
                            &AppViewModel::sourceLanguageChanged, &AppViewModel::isRecordingChanged,
                            &AppViewModel::isStartingRecordingChanged, &AppViewModel::isStoppingRecordingChanged,
                            &AppViewModel::isLocalModelLoadingChanged, &AppViewModel::isOnDeviceSpeechPreparingChanged,
                            &AppViewModel::localModelErrorChanged, &AppViewModel::showOverlayChanged})
            connect(model, signal, this, &QuickStartPresenter::changed);
        // Only the frequently changing texts are tied here. Putting these signals in the list
        // above would rebuild the cards and engine options for each caption.
        for (auto signal : {&AppViewModel::statusMessageChanged, &AppViewModel::currentSubtitleChanged})
            connect(model, signal, this, &QuickStartPresenter::liveChanged);
        capture::CaptureAccess& permission = model->captureAccess();
        // These two signals decide whether access is usable, so they pass through accessChanged,
        // which looks for the moment it becomes usable and then emits `changed` itself.
        for (auto signal : {&capture::CaptureAccess::isGrantedChanged, &capture::CaptureAccess::requiresRestartChanged})
            connect(&permission, signal, this, &QuickStartPresenter::accessChanged);
        for (auto signal : {&capture::CaptureAccess::isRequestingChanged, &capture::CaptureAccess::messageChanged})
            connect(&permission, signal, this, &QuickStartPresenter::changed);
        connect(&model->settings(), &AppSettings::showQuickStartOnLaunchChanged, this, &QuickStartPresenter::changed);
        // Takes the present state as the starting point. Access that is usable already when the
        // model is set is therefore not recorded as newly gained by accessChanged.
        m_accessWasUsable = accessUsable();
        m_onDeviceModelInstalled = m_onDeviceAvailable && m_onDeviceAvailable();
        // The cast yields null when the session's sink is of another type or absent, and then
        // there is no consent card. On success it shares ownership, so the metrics outlive the
        // card's reference to them.
        m_metrics = std::dynamic_pointer_cast<setup::SetupMetrics>(model->dependencies().setupMetrics);
        if (m_metrics) {
            // The card's callback holds a guarded pointer, so it answers false instead of reaching
            // into a model that has been destroyed.
            QPointer<AppViewModel> guarded(model);
            m_consentCard = std::make_unique<windows::quickstart::SetupConsentCard>(
                *m_metrics, [guarded] { return guarded && guarded->settings().hasSeenFirstCaption(); });
        }
    }
    emit changed();
}

void QuickStartPresenter::setNavigator(common::Navigator* navigator)
{
    if (!updateField(m_navigator, navigator))
        return;
    emit changed();
}

// Runs the new check at once and keeps its result. engineOptions reads only that result, so the
// check is not repeated each time the options are rebuilt. An empty function counts as no model
// installed.
void QuickStartPresenter::setOnDeviceAvailable(std::function<bool()> available)
{
    m_onDeviceAvailable = std::move(available);
    m_onDeviceModelInstalled = m_onDeviceAvailable && m_onDeviceAvailable();
    emit changed();
}

// ---- Frame

Step QuickStartPresenter::step() const
{
    // Without a model the guide behaves as on its first step, so it is not complete.
    return m_model ? m_model->quickStartStep() : Step::models;
}

QString QuickStartPresenter::currentStep() const
{
    return stepName(step());
}

bool QuickStartPresenter::isComplete() const
{
    return step() == Step::complete;
}

bool QuickStartPresenter::isBusy() const
{
    if (!m_model)
        return false;
    // The five values fill QuickStartActivity by position and are all bool, so the compiler cannot
    // notice a wrong order. Keep them in the order of the struct's fields.
    return windows::quickstart::isQuickStartBusy({m_model->isLocalModelLoading(), m_model->isOnDeviceSpeechPreparing(),
                                                  m_model->isStartingRecording(), m_model->isRecording(),
                                                  m_model->isStoppingRecording()});
}

QString QuickStartPresenter::headline() const
{
    return windows::quickstart::quickStartHeadline(step());
}

QString QuickStartPresenter::closeTitle() const
{
    return windows::quickstart::quickStartCloseTitle(step());
}

QString QuickStartPresenter::placementText() const
{
    // Until a navigator is set, the text assumes that there is a tray.
    if (m_navigator && !m_navigator->hasTray())
        return QStringLiteral("Parlune lives in its own small window, since this desktop shows no tray icons.");
    return QStringLiteral("Parlune lives in its tray icon, without a window in the task bar.");
}

QVariantList QuickStartPresenter::cards() const
{
    const Step current = step();
    QVariantList list;
    for (const windows::quickstart::QuickStartCard& card : windows::quickstart::quickStartCards()) {
        // accessUsable needs a model, hence the test before it. With usable access on the models
        // step, the second card is done and reads "Step 2, complete" while the first still reads
        // "Step 1".
        const bool done = windows::quickstart::isStepDone(card.step, current, m_model && accessUsable());
        QString accessible = QStringLiteral("Step %1").arg(card.number);
        if (done)
            accessible += QStringLiteral(", complete");
        list.append(
            QVariantMap{{QStringLiteral("step"), stepName(card.step)},
                        {QStringLiteral("number"), card.number},
                        {QStringLiteral("title"), card.title},
                        {QStringLiteral("done"), done},
                        {QStringLiteral("showsContent"), windows::quickstart::showsStepContent(card.step, current)},
                        {QStringLiteral("accessibleName"), accessible}});
    }
    return list;
}

QString QuickStartPresenter::scrollTarget() const
{
    const std::optional<Step> target = windows::quickstart::scrollTarget(step());
    return target ? stepName(*target) : QString();
}

bool QuickStartPresenter::showsAtStartup() const
{
    return m_model && m_model->settings().showQuickStartOnLaunch();
}

// Emits nothing itself: the settings' own change signal is connected to `changed`, so the property
// updates by that path.
void QuickStartPresenter::setShowsAtStartup(bool value)
{
    if (m_model)
        m_model->settings().setShowQuickStartOnLaunch(value);
}

// ---- Engine and models

QVariantList QuickStartPresenter::engineOptions() const
{
    if (!m_model)
        return {};
    // A busy guide only disables the options. Their availability, description and selection stay
    // as they are.
    const bool locked = isBusy();
    const bool openAI = usesOpenAIRoute();
    const TranscriptionEngine active = m_model->activeTranscriptionEngine();
    const bool onDeviceAvailable = m_onDeviceModelInstalled;
    struct Option {
        TranscriptionEngine engine;
        QString name;
        QString requirement;
        QString description;
        bool available;
    };
    const Option options[] = {
        {TranscriptionEngine::onDevice, QStringLiteral("On-device"),
         QStringLiteral("Needs the pocketsphinx-en-us package"),
         QStringLiteral("Choose a spoken language. Its speech model comes with a system package, no download."),
         onDeviceAvailable},
        {TranscriptionEngine::localModel, QStringLiteral("Local Streaming"),
         QStringLiteral("Runs on this computer's CPU"),
         QStringLiteral("Download about 760 MB of speech models once. Supports automatic language selection."), true},
    };
    QVariantList list;
    for (const Option& option : options) {
        // On an OpenAI route neither option is selected. With OpenAI Realtime translation and the
        // local engine active, for instance, the local row still reads "Not selected".
        const bool selected = !openAI && active == option.engine;
        const QString unavailable = QStringLiteral("The pocketsphinx-en-us package is not installed.");
        // Selection is tested first: an on-device engine that is active while its package is
        // missing reads "Selected", though its option is not enabled.
        const QString value = selected           ? QStringLiteral("Selected")
                              : option.available ? QStringLiteral("Not selected")
                                                 : QStringLiteral("Unavailable");
        // The "engine" entry is the raw value of the enumerator, the same tag that selectEngine
        // turns back into an engine.
        list.append(QVariantMap{
            {QStringLiteral("engine"), fromView(rawValue(option.engine))},
            {QStringLiteral("name"), option.name},
            {QStringLiteral("requirement"), option.requirement},
            {QStringLiteral("description"),
             option.available ? option.description : unavailable + QStringLiteral(" Choose Nemotron to continue.")},
            {QStringLiteral("selected"), selected},
            {QStringLiteral("available"), option.available},
            {QStringLiteral("enabled"), option.available && !locked},
            {QStringLiteral("accessibleValue"), value},
            {QStringLiteral("accessibleHint"),
             option.requirement + QStringLiteral(". ") + (option.available ? option.description : unavailable)},
            {QStringLiteral("accessibleId"), QStringLiteral("quick-start.engine.") + fromView(rawValue(option.engine))},
        });
    }
    return list;
}

bool QuickStartPresenter::usesOpenAIRoute() const
{
    if (!m_model)
        return false;
    // Either the translation method or the speech engine is enough to put the session on an OpenAI
    // route.
    return m_model->translationMethod() == TranslationMethod::openAIRealtime ||
           usesOpenAI(m_model->activeTranscriptionEngine());
}

QString QuickStartPresenter::selectedRouteName() const
{
    if (!m_model)
        return {};
    // The translation method is tested first because it names the route whatever speech engine is
    // active.
    if (m_model->translationMethod() == TranslationMethod::openAIRealtime)
        return QStringLiteral("OpenAI Realtime translation");
    switch (m_model->activeTranscriptionEngine()) {
    case TranscriptionEngine::localModel: return QStringLiteral("Local Streaming");
    case TranscriptionEngine::onDevice: return QStringLiteral("On-device");
    case TranscriptionEngine::cloudLive: return QStringLiteral("OpenAI Live");
    case TranscriptionEngine::cloudHybrid: return QStringLiteral("OpenAI Live + Refine");
    }
    return {};
}

bool QuickStartPresenter::usesOnDeviceSpeech() const
{
    return m_model && m_model->usesOnDeviceSpeech();
}

bool QuickStartPresenter::needsLocalModels() const
{
    // Local translation needs the models even when speech is recognized elsewhere. On-device
    // speech with local translation gives true here, but showsLanguagePicker stays false, since
    // that looks at speech alone.
    return m_model &&
           (m_model->usesLocalSpeechModels() || m_model->translationMethod() == TranslationMethod::localModel);
}

bool QuickStartPresenter::showsLanguagePicker() const
{
    return m_model && m_model->usesLocalSpeechModels();
}

QString QuickStartPresenter::preparationError() const
{
    return m_model ? m_model->localModelError().value_or(QString()) : QString();
}

bool QuickStartPresenter::showsPrepareButton() const
{
    return usesOnDeviceSpeech() || needsLocalModels();
}

QString QuickStartPresenter::prepareTitle() const
{
    // Progress is tested before the error, so a retry reads "Preparing Models…" even while the
    // previous error is still set.
    if (m_model && (m_model->isLocalModelLoading() || m_model->isOnDeviceSpeechPreparing()))
        return QStringLiteral("Preparing Models…");
    if (m_model && m_model->localModelError())
        return QStringLiteral("Retry Model Preparation");
    return QStringLiteral("Prepare Selected Models");
}

bool QuickStartPresenter::prepareEnabled() const
{
    // isBusy also covers recording, so preparation waits for a recording to end. Once setup is
    // ready there is nothing left to prepare.
    if (!m_model || isBusy() || m_model->isSetupReady())
        return false;
    // On-device speech needs more: its support must be known, be available and have a selected
    // locale. Until then the button stays disabled.
    if (m_model->usesOnDeviceSpeech()) {
        const auto& support = m_model->onDeviceSpeechSupport();
        if (!support || !support->isAvailable || !support->selectedLocaleID)
            return false;
    }
    return true;
}

// ---- Access

bool QuickStartPresenter::accessUsable() const
{
    // Dereferences the model unchecked, so callers must test m_model first. Access that is granted
    // but still waits for a restart does not count as usable.
    const capture::CaptureAccess& permission = m_model->captureAccess();
    return permission.isGranted() && !permission.requiresRestart();
}

// Records "permission_ready" only when access goes from unusable to usable, and only before the
// first caption has been seen. If both access signals fire for one grant, the second finds
// m_accessWasUsable already true and records nothing.
void QuickStartPresenter::accessChanged()
{
    const bool usable = m_model && accessUsable();
    if (usable && !m_accessWasUsable && !m_model->settings().hasSeenFirstCaption()) {
        if (const auto& metrics = m_model->dependencies().setupMetrics)
            metrics->record("permission_ready");
    }
    // Stored on every call, including when access is lost, so that regaining it counts as a new
    // change.
    m_accessWasUsable = usable;
    emit changed();
}

QString QuickStartPresenter::permissionMessage() const
{
    return m_model ? m_model->captureAccess().message() : QString();
}

bool QuickStartPresenter::showsRequestButton() const
{
    // Once a restart is required, asking again is not offered; showsQuitButton turns true on that
    // same condition.
    return m_model && !m_model->captureAccess().isGranted() && !m_model->captureAccess().requiresRestart();
}

bool QuickStartPresenter::showsSettingsButton() const
{
    return m_model && m_model->captureAccess().hasSettingsPage();
}

QString QuickStartPresenter::requestTitle() const
{
    return m_model && m_model->captureAccess().isRequesting() ? QStringLiteral("Requesting…")
                                                              : QStringLiteral("Request Audio Access");
}

bool QuickStartPresenter::requestEnabled() const
{
    return m_model && !isBusy() && !m_model->captureAccess().isRequesting();
}

bool QuickStartPresenter::showsQuitButton() const
{
    return m_model && m_model->captureAccess().requiresRestart();
}

bool QuickStartPresenter::quitEnabled() const
{
    // Quitting waits for the same things as requesting, so the button is disabled during a
    // recording or while models load.
    return requestEnabled();
}

// ---- First caption

QString QuickStartPresenter::recordTitle() const
{
    if (!m_model)
        return QStringLiteral("Start Recording");
    // Starting and stopping are tested before isRecording, so a transition shows its own title
    // even if the recording flag is set at the same time.
    if (m_model->isStoppingRecording())
        return QStringLiteral("Finishing…");
    if (m_model->isStartingRecording())
        return QStringLiteral("Starting…");
    if (m_model->isRecording())
        return QStringLiteral("Stop Recording");
    return QStringLiteral("Start Recording");
}

bool QuickStartPresenter::recordEnabled() const
{
    if (!m_model || m_model->isStartingRecording() || m_model->isStoppingRecording())
        return false;
    // A running recording can be stopped whatever the state of models or access. isBusy would not
    // do here, because it is true during a recording and would disable the stop button.
    if (m_model->isRecording())
        return true;
    // Models that are merely not prepared do not hold it back: a start prepares what it needs.
    return !m_model->isLocalModelLoading() && !m_model->isOnDeviceSpeechPreparing() && accessUsable();
}

QString QuickStartPresenter::overlayTitle() const
{
    return m_model && m_model->showOverlay() ? QStringLiteral("Hide Overlay") : QStringLiteral("Show Overlay");
}

QString QuickStartPresenter::statusMessage() const
{
    return m_model ? m_model->statusMessage() : QString();
}

bool QuickStartPresenter::showsCaptionBox() const
{
    // The box outlasts the recording for as long as the last subtitle is still there.
    return m_model &&
           (m_model->isRecording() || m_model->isStoppingRecording() || !m_model->currentSubtitle().isEmpty());
}

QString QuickStartPresenter::captionText() const
{
    if (!m_model || m_model->currentSubtitle().isEmpty())
        return QStringLiteral("Waiting for speech… Play audio from a video or meeting.");
    return m_model->currentSubtitle();
}

// ---- Actions

void QuickStartPresenter::appeared()
{
    // A package installed while the guide was away counts when it comes back.
    m_onDeviceModelInstalled = m_onDeviceAvailable && m_onDeviceAvailable();
    if (m_model)
        m_model->refreshSetupAfterActivation();
    // No model signal reports a change in the installed-model result, so it is announced here.
    emit changed();
}

void QuickStartPresenter::selectEngine(const QString& engine)
{
    // An unknown tag gives no value and is ignored.
    const std::optional<TranscriptionEngine> chosen = enumFromRawValue<TranscriptionEngine>(engine.toStdString());
    if (!m_model || !chosen)
        return;
    // The switch goes through a temporary selection object on the same model, which leaves the
    // switching rules in one place.
    common::SpeechEngineSelection selection;
    selection.setAppViewModel(m_model);
    selection.selectSpeechEngine(*chosen);
}

void QuickStartPresenter::prepareSelectedModels()
{
    if (m_model)
        m_model->prepareSelectedModels(); // runs to its end by itself
}

void QuickStartPresenter::requestAccess()
{
    if (m_model)
        m_model->requestCaptureAccess();
}

void QuickStartPresenter::openAccessSettings()
{
    if (m_model)
        m_model->openCaptureAccessSettings();
}

void QuickStartPresenter::quitForPermission()
{
    if (!m_model)
        return;
    // Set before quitting, since the application may be on its way out once quit is called.
    m_model->settings().setResumeQuickStartAfterPermission(true);
    if (m_navigator)
        m_navigator->quit();
}

void QuickStartPresenter::toggleRecording()
{
    if (m_model)
        m_model->toggleRecording();
}

void QuickStartPresenter::toggleOverlay()
{
    if (m_model)
        m_model->toggleOverlay();
}

void QuickStartPresenter::openSettingsTab(const QString& tab)
{
    if (!m_navigator)
        return;
    m_navigator->openSettings(tab);
    // The navigator may be destroyed before the delay ends, so the timer holds a guarded copy.
    // With `this` as context, the timer's call is dropped if the presenter goes first.
    QPointer<common::Navigator> navigator(m_navigator);
    QTimer::singleShot(settingsRaiseDelayMs, this, [navigator] {
        if (navigator)
            navigator->openWindow(QString::fromLatin1(common::WindowId::settings));
    });
}

void QuickStartPresenter::openHistory()
{
    if (m_navigator)
        m_navigator->openWindow(QString::fromLatin1(common::WindowId::transcriptHistory));
}

} // namespace parlune::windows::quickstart
