// On-device speech and setup: the on-device speech model's status and preparation, the readiness flags and the
// quick-start step derived from the selections, the audio access request and the one action that
// prepares whatever the selections need.
//
// On Linux the recognizer's "assets" are the model folders a system package installs: the status
// says installed when the language's folder is complete; preparing cannot install a package, so
// it only checks again and, while the folder is missing, fails with the package to install.

#include "Parlune/session/AppViewModel.h"
#include "Parlune/session/ErrorText.h"

#include <QCoreApplication>

#include <cmath>

#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/session/AppViewModelRouteHost.h"
#include "Parlune/session/routes/OnDeviceCaptionRoute.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"

namespace parlune::session {

using on_device_speech::OnDeviceSpeechAssetStatus;

const QString AppViewModel::onDeviceSpeechInitialStatus =
    QStringLiteral("Choose a spoken language to check the on-device speech model.");
const QString AppViewModel::onDeviceSpeechReadyStatus =
    QStringLiteral("The on-device speech model is ready on this computer.");
const QString AppViewModel::onDeviceSpeechPreparingStatus = QStringLiteral("Preparing the on-device speech model…");
const QString AppViewModel::onDeviceSpeechFailedStatus =
    QStringLiteral("Could not prepare on-device speech. Retry preparation or choose Local Streaming.");

namespace {

const QString chooseSupportedLanguage =
    QStringLiteral("Choose a supported spoken language for On-device (pocketsphinx).");
const QString unavailableForLanguage = QStringLiteral("On-device speech is unavailable for this language.");
const QString modelNotInstalled =
    QStringLiteral("The on-device speech model is not installed. Install its system package, then choose Prepare.");
const QString modelInstalling =
    QStringLiteral("The system is installing the on-device speech model. Choose Prepare to continue.");
const QString cannotAutoDetect =
    QStringLiteral("Choose a supported spoken language. On-device speech cannot use Auto-detect.");

// The kind is ignored: each failure kind gets the same text, so a new kind with another cause
// needs a distinction here.
std::string_view setupFailureMessage(OnDeviceSetupFailureKind)
{
    return "The system has not confirmed the on-device speech model for this language as installed. Install it, "
           "then retry the preparation.";
}

// Weaker than installed(): a model that is missing or still downloading passes, because a
// preparation can go on from there. Without a selected locale, or with assets unavailable,
// preparing has nothing to work on.
bool usable(const speech::OnDeviceSpeechSupport& report)
{
    return report.isAvailable && report.selectedLocaleID &&
           report.assetStatus != OnDeviceSpeechAssetStatus::unavailable;
}

// The test behind readiness. A report that is available and has a locale still fails it while its
// assets are missing or downloading.
bool installed(const speech::OnDeviceSpeechSupport& report)
{
    return report.isAvailable && report.selectedLocaleID && report.assetStatus == OnDeviceSpeechAssetStatus::installed;
}

// The service's own text wins because it can be more specific; the fallback fills in when the
// report carries none.
QString messageOr(const speech::OnDeviceSpeechSupport& report, const QString& fallback)
{
    return report.message ? QString::fromStdString(*report.message) : fallback;
}

// A model preparation, a recording or its stop under way. A start does not count: it checks and
// prepares the on-device model itself.
bool preparingOrRecording(const AppViewModel& vm)
{
    return vm.isLocalModelLoading() || vm.isOnDeviceSpeechPreparing() || vm.isRecording() || vm.isStoppingRecording();
}

// The same, or a start: the setup actions wait for all of them.
bool busyForSetup(const AppViewModel& vm)
{
    return preparingOrRecording(vm) || vm.isStartingRecording();
}

} // namespace

OnDeviceSetupFailure::OnDeviceSetupFailure(OnDeviceSetupFailureKind kind)
    : TypedError(kind, std::string(setupFailureMessage(kind)))
{
}

void AppViewModel::setUpOnDeviceSpeech()
{
    // When no services are supplied, the unavailable() set takes their place, so later code can
    // call them without testing for their presence.
    m_onDeviceSpeechServices = m_dependencies.onDeviceSpeech.value_or(speech::OnDeviceSpeechServices::unavailable());
    // setupChanged is the one signal for values computed from several sources, such as
    // isSetupReady and quickStartStep. A new input to those functions needs its signal connected
    // here too, or the interface keeps showing the old step.
    for (auto changed :
         {&AppViewModel::readinessChanged, &AppViewModel::routeChanged, &AppViewModel::isRecordingChanged,
          &AppViewModel::isStartingRecordingChanged, &AppViewModel::isStoppingRecordingChanged,
          &AppViewModel::isLocalModelLoadingChanged, &AppViewModel::isOnDeviceSpeechPreparingChanged,
          &AppViewModel::sourceLanguageChanged, &AppViewModel::onDeviceSpeechErrorChanged})
        connect(this, changed, this, &AppViewModel::setupChanged);
    // The permission and the first-caption setting live in other objects, and quickStartStep reads
    // both, so their signals are forwarded as well.
    connect(m_permission.get(), &capture::CaptureAccess::isGrantedChanged, this, &AppViewModel::setupChanged);
    connect(m_permission.get(), &capture::CaptureAccess::requiresRestartChanged, this, &AppViewModel::setupChanged);
    connect(&settings(), &AppSettings::hasSeenFirstCaptionChanged, this, &AppViewModel::setupChanged);
}

// ---- Fields

void AppViewModel::setOnDeviceSpeechStatus(const QString& value)
{
    m_onDeviceSetup->setStatus(value);
}

void AppViewModel::setIsOnDeviceSpeechPreparing(bool value)
{
    m_onDeviceSetup->setPreparing(value);
}

void AppViewModel::setOnDeviceSpeechProgress(std::optional<double> value)
{
    m_onDeviceSetup->setProgress(value);
}

// ---- Derived flags

bool AppViewModel::isOnDeviceSpeechReady() const
{
    // The report counts just for the language it was asked for. After a switch from en-US to de-DE
    // the stored report still describes en-US, so readiness is false until a report for de-DE
    // arrives.
    return m_onDeviceSetup->supportLanguage() && *m_onDeviceSetup->supportLanguage() == m_sourceLanguage &&
           m_onDeviceSetup->support() && installed(*m_onDeviceSetup->support()) && !m_onDeviceSetup->isPreparing();
}

bool AppViewModel::isSetupReady() const
{
    // Local models matter for either use, speech or translation; on-device speech is checked
    // separately below, so a selection combining it with local translation must pass both tests.
    if ((usesLocalSpeechModels() || m_translationMethod == TranslationMethod::localModel) && !areLocalModelsReady())
        return false;
    if (usesOnDeviceSpeech() && !isOnDeviceSpeechReady())
        return false;
    return !m_localModels->isLoading() && !m_onDeviceSetup->isPreparing();
}

AppViewModel::QuickStartStep AppViewModel::quickStartStep() const
{
    // During a recording and its stop the models and permission steps are skipped, so the guide
    // does not fall back to an earlier step when readiness changes under a running session.
    // Otherwise models come before permission.
    if (!m_isRecording && !m_isStoppingRecording) {
        if (!isSetupReady())
            return QuickStartStep::models;
        if (!m_permission->isGranted() || m_permission->requiresRestart())
            return QuickStartStep::permission;
    }
    return settings().hasSeenFirstCaption() ? QuickStartStep::complete : QuickStartStep::caption;
}

// ---- On-device speech model status and preparation

void AppViewModel::applyOnDeviceSpeechSupport(const speech::OnDeviceSpeechSupport& report, const QString& language)
{
    // The language is stored with the report because isOnDeviceSpeechReady compares it with the
    // current selection.
    m_onDeviceSetup->setSupport(report, language);
    // Checked before the asset status, which has no use without a locale it belongs to.
    if (!report.isAvailable || !report.selectedLocaleID) {
        setOnDeviceSpeechStatus(messageOr(report, chooseSupportedLanguage));
    } else {
        switch (report.assetStatus) {
        case OnDeviceSpeechAssetStatus::unavailable:
            setOnDeviceSpeechStatus(messageOr(report, unavailableForLanguage));
            break;
        // The message names the package that installs the model: on Linux that is the way to get it.
        case OnDeviceSpeechAssetStatus::notInstalled:
            setOnDeviceSpeechStatus(messageOr(report, modelNotInstalled));
            break;
        case OnDeviceSpeechAssetStatus::downloading: setOnDeviceSpeechStatus(modelInstalling); break;
        case OnDeviceSpeechAssetStatus::installed:
            setOnDeviceSpeechStatus(onDeviceSpeechReadyStatus);
            recordSetupEvent("models_ready");
            break;
        }
    }
    // Readiness depends on the stored report itself, so listeners are told here even if the status
    // text came out the same as before.
    emit setupChanged();
}

void AppViewModel::finishOnDeviceSpeechPreparation()
{
    // Without the ID, progress reports still in the event queue no longer match and cannot bring
    // the progress back after it is cleared.
    m_onDeviceSpeechPreparationID.reset();
    setOnDeviceSpeechProgress(std::nullopt);
    setIsOnDeviceSpeechPreparing(false);
}

void AppViewModel::reportOnDeviceSpeechProgress(QPointer<AppViewModel> model, std::optional<double> value,
                                                std::optional<QUuid> preparation)
{
    // The weak pointer is read inside the queued call, on the main thread; the thread that reports
    // just copies it.
    auto apply = [model, value, preparation] {
        if (!model || model->m_onDeviceSpeechPreparationID != preparation)
            return;
        std::optional<double> shown;
        // The negated comparison also catches NaN, which would pass a plain test for less than
        // zero. So -0.2 and NaN become 0, 1.3 becomes 1, 0.4 stays, and a missing value stays
        // missing.
        if (value)
            shown = !(*value >= 0) ? 0.0 : std::min(*value, 1.0);
        model->setOnDeviceSpeechProgress(shown);
    };
    QMetaObject::invokeMethod(QCoreApplication::instance(), apply, Qt::QueuedConnection);
}

QCoro::Task<> AppViewModel::prepareOnDeviceSpeech()
{
    // The method asks for the status, prepares if the model is not installed, then asks again and
    // believes just the second answer. Failures on the way are collected in one variable and
    // reported together at the end.
    if (!usesOnDeviceSpeech() || preparingOrRecording(*this))
        co_return;
    QPointer<AppViewModel> self(this);
    // Services and language are copied because the awaits below may outlast the view model or a
    // change of selection; the reports are stored with the language they were requested for.
    speech::OnDeviceSpeechServices services = m_onDeviceSpeechServices;
    const QString language = m_sourceLanguage;
    const std::string locale = language.toStdString();
    const QUuid preparation = QUuid::createUuid();
    m_onDeviceSpeechStatusRequest = QUuid::createUuid(); // a refresh still under way is stale now
    m_onDeviceSpeechPreparationID = preparation;
    setIsOnDeviceSpeechPreparing(true);
    setOnDeviceSpeechProgress(std::nullopt);
    setOnDeviceSpeechError(std::nullopt);
    recordSetupEvent("models_started");

    // Kept in a variable so that a failed first status call can be thrown again below and take the
    // same path as a failed preparation.
    std::optional<QString> failure;
    speech::OnDeviceSpeechSupport report;
    try {
        auto first = services.status(locale);
        report = co_await first;
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    if (!self)
        co_return;
    if (!failure) {
        applyOnDeviceSpeechSupport(report, language);
        // Ends here with the report's own message: preparing cannot help without a usable locale,
        // and the general advice to retry would hide the actual reason.
        if (!usable(report)) {
            const QString message = messageOr(report, cannotAutoDetect);
            setOnDeviceSpeechError(message);
            setStatusMessage(message);
            recordSetupEvent("models_failed");
            finishOnDeviceSpeechPreparation();
            co_return;
        }
    }
    try {
        if (failure)
            throw Error(failure->toStdString());
        // An installed model skips the preparation but not the second status check below.
        if (report.assetStatus != OnDeviceSpeechAssetStatus::installed) {
            setOnDeviceSpeechStatus(onDeviceSpeechPreparingStatus);
            auto progress = [self, preparation](std::optional<double> value) {
                reportOnDeviceSpeechProgress(self, value, preparation);
            };
            auto preparing = services.prepare(locale, progress);
            co_await preparing;
            if (!self)
                co_return;
        }
        // That prepare() returned does not show that the model is there, so the service is asked
        // again; anything short of installed is turned into a failure.
        auto second = services.status(locale);
        speech::OnDeviceSpeechSupport confirmed = co_await second;
        if (!self)
            co_return;
        applyOnDeviceSpeechSupport(confirmed, language);
        if (!installed(confirmed))
            throw OnDeviceSetupFailure(OnDeviceSetupFailureKind::notReady);
        setOnDeviceSpeechStatus(onDeviceSpeechReadyStatus);
        setStatusMessage(QStringLiteral("On-device speech ready"));
        recordSetupEvent("models_ready");
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
    // Tested once more because an exception may have come out of an await during which the view
    // model went away.
    if (!self)
        co_return;
    if (failure) {
        setOnDeviceSpeechError(failure);
        // The status gets the general retry advice, replacing what the reports set, while the
        // error and the status message keep the specific cause.
        setOnDeviceSpeechStatus(onDeviceSpeechFailedStatus);
        setStatusMessage(*failure);
        recordSetupEvent("models_failed");
    }
    finishOnDeviceSpeechPreparation();
}

QCoro::Task<> AppViewModel::refreshOnDeviceSpeechStatus()
{
    if (!usesOnDeviceSpeech() || preparingOrRecording(*this))
        co_return;
    QPointer<AppViewModel> self(this);
    speech::OnDeviceSpeechServices services = m_onDeviceSpeechServices;
    const QString language = m_sourceLanguage;
    const QUuid request = QUuid::createUuid();
    // The newest request wins: a later refresh or a preparation replaces this ID, and the answer
    // to the older request is then discarded.
    m_onDeviceSpeechStatusRequest = request;
    speech::OnDeviceSpeechSupport report;
    try {
        auto asking = services.status(language.toStdString());
        report = co_await asking;
    } catch (const std::exception&) {
        co_return; // the status stays as it was; a preparation reports the failure
    }
    // Anything may have changed while the service answered. The pointer comes first because the
    // other tests read members; then a newer request, another engine, another language or a
    // running preparation each make this answer obsolete.
    if (!self || m_onDeviceSpeechStatusRequest != request || !usesOnDeviceSpeech() || m_sourceLanguage != language ||
        m_onDeviceSetup->isPreparing())
        co_return;
    applyOnDeviceSpeechSupport(report, language);
}

// ---- Access and the quick-start actions

void AppViewModel::refreshSetupAfterActivation()
{
    m_permission->refresh();
    const bool granted = m_permission->isGranted();
    const bool restart = m_permission->requiresRestart();
    // Access that works at once ends the wish to resume the guide, and a pending restart sets it
    // so that the guide continues afterwards. When access is simply not granted, the stored value
    // stays as it was.
    if (granted && !restart)
        settings().setResumeQuickStartAfterPermission(false);
    else if (restart)
        settings().setResumeQuickStartAfterPermission(true);
    if (granted && !restart)
        recordSetupEvent("permission_ready");
    if (m_setupMetrics->enabled())
        recordSetupEvent("guide_opened");
    emit setupChanged();
}

QCoro::Task<> AppViewModel::requestCaptureAccess()
{
    if (busyForSetup(*this))
        co_return;
    // Access that is granted but needs a restart does not count as done, so the request still goes
    // ahead.
    if (m_permission->isGranted() && !m_permission->requiresRestart())
        co_return;
    QPointer<AppViewModel> self(this);
    // The shared pointer keeps the access object alive through the await, and it can still be
    // asked afterwards if the view model is gone.
    std::shared_ptr<capture::CaptureAccess> permission = m_permission;
    // Set before the request suspends, so the wish to resume already stands while the user
    // answers; refreshSetupAfterActivation clears it once access works.
    settings().setResumeQuickStartAfterPermission(true);
    recordSetupEvent("permission_requested");
    auto requesting = permission->requestAccess();
    co_await requesting;
    if (self && !permission->isGranted())
        recordSetupEvent("permission_not_granted");
}

void AppViewModel::openCaptureAccessSettings()
{
    // Checked before the resume setting is written, so a platform without a settings page leaves
    // it unchanged.
    if (!m_permission->hasSettingsPage())
        return;
    if (busyForSetup(*this))
        return;
    settings().setResumeQuickStartAfterPermission(true);
    m_permission->openSystemSettings();
}

QCoro::Task<> AppViewModel::prepareSelectedModels()
{
    if (busyForSetup(*this))
        co_return;
    QPointer<AppViewModel> self(this);
    const auto needsLocal = [this] {
        return usesLocalSpeechModels() || m_translationMethod == TranslationMethod::localModel;
    };
    // The two preparations run one after the other because each refuses while the other is under
    // way; started together, one would return without doing its work.
    if (usesOnDeviceSpeech()) {
        auto preparing = prepareOnDeviceSpeech();
        co_await preparing;
        // The pointer must be tested first, as the other two conditions read the view model. Local
        // models are left alone when on-device speech did not become ready, so its error is not
        // covered by their messages.
        if (!self || !isOnDeviceSpeechReady() || !needsLocal())
            co_return;
        auto local = prepareLocalModels();
        co_await local;
    } else if (needsLocal()) {
        auto local = prepareLocalModels();
        co_await local;
    }
}

} // namespace parlune::session
