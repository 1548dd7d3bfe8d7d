// Setup: the on-device speech model's status and preparation, the readiness flags and the
// quick-start step derived from the selections, the audio access request and the one action that
// prepares whatever the selections need.
//
// On Linux the recognizer's "assets" are the model folders a system package installs: the status
// says installed when the language's folder is complete; preparing cannot install a package, so
// it only checks again and, while the folder is missing, fails with the package to install.

#include "Parlune/session/AppViewModel.h"

#include <QCoreApplication>

#include <cmath>

#include "Parlune/capture/ScreenRecordingPermission.h"
#include "Parlune/session/OnDeviceCaptionRoute.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/UserDefaults.h"

namespace parlune::session {

using on_device_speech::AppleSpeechAssetStatus;

const QString AppViewModel::appleSpeechInitialStatus =
    QStringLiteral("Choose a spoken language to check the on-device speech model.");
const QString AppViewModel::appleSpeechReadyStatus =
    QStringLiteral("The on-device speech model is ready on this computer.");
const QString AppViewModel::appleSpeechPreparingStatus = QStringLiteral("Preparing the on-device speech model…");
const QString AppViewModel::appleSpeechFailedStatus =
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

std::string_view setupFailureMessage(AppleSetupFailureKind)
{
    return "The system has not confirmed the on-device speech model for this language as installed. Install it, "
           "then retry the preparation.";
}

// Tells whether a preparation is worth going on with. A model that is notInstalled or downloading
// still passes, because the second status query may find it in place; an unavailable one ends the
// preparation at once.
bool usable(const speech::AppleSpeechSupport& report)
{
    return report.isAvailable && report.selectedLocaleID && report.assetStatus != AppleSpeechAssetStatus::unavailable;
}

bool installed(const speech::AppleSpeechSupport& report)
{
    return report.isAvailable && report.selectedLocaleID && report.assetStatus == AppleSpeechAssetStatus::installed;
}

QString messageOr(const speech::AppleSpeechSupport& report, const QString& fallback)
{
    return report.message ? QString::fromStdString(*report.message) : fallback;
}

} // namespace

AppleSetupFailure::AppleSetupFailure(AppleSetupFailureKind kind)
    : TypedError(kind, std::string(setupFailureMessage(kind)))
{
}

void AppViewModel::setUpOnDeviceSpeech()
{
    m_appleSpeechServices = m_dependencies.appleSpeech.value_or(speech::AppleSpeechServices::unavailable());
    // A route already among the dependencies is kept, and without services none is built, so
    // routes.onDeviceSpeech can still be null after this. The new route is shared between
    // m_onDeviceRoute and the dependencies.
    if (m_dependencies.appleSpeech && !m_dependencies.routes.onDeviceSpeech) {
        m_onDeviceRoute = std::make_shared<OnDeviceCaptionRoute>(*this, *m_dependencies.appleSpeech);
        m_dependencies.routes.onDeviceSpeech = m_onDeviceRoute;
    }
    // Readiness and the quick-start step are computed on demand, so they have no change signal of
    // their own. A new state that feeds isSetupReady or quickStartStep needs its signal in this
    // list or must emit setupChanged itself.
    for (auto changed :
         {&AppViewModel::readinessChanged, &AppViewModel::routeChanged, &AppViewModel::isRecordingChanged,
          &AppViewModel::isStartingRecordingChanged, &AppViewModel::isStoppingRecordingChanged,
          &AppViewModel::isMLXLoadingChanged, &AppViewModel::isAppleSpeechPreparingChanged,
          &AppViewModel::sourceLanguageChanged, &AppViewModel::appleSpeechErrorChanged})
        connect(this, changed, this, &AppViewModel::setupChanged);
    connect(m_permission.get(), &capture::ScreenRecordingPermission::isGrantedChanged, this,
            &AppViewModel::setupChanged);
    connect(m_permission.get(), &capture::ScreenRecordingPermission::requiresRestartChanged, this,
            &AppViewModel::setupChanged);
    connect(&settings(), &AppSettings::hasSeenFirstCaptionChanged, this, &AppViewModel::setupChanged);
}

// ---- Fields

QVariant AppViewModel::appleSpeechProgressValue() const
{
    return m_appleSpeechProgress ? QVariant(*m_appleSpeechProgress) : QVariant();
}

void AppViewModel::setAppleSpeechStatus(const QString& value)
{
    assign(m_appleSpeechStatus, value, &AppViewModel::setupChanged);
}

void AppViewModel::setIsAppleSpeechPreparing(bool value)
{
    assign(m_isAppleSpeechPreparing, value, &AppViewModel::isAppleSpeechPreparingChanged);
}

void AppViewModel::setAppleSpeechProgress(std::optional<double> value)
{
    assign(m_appleSpeechProgress, value, &AppViewModel::setupChanged);
}

// ---- Derived flags

bool AppViewModel::isAppleSpeechReady() const
{
    // The stored report counts only for the language it was requested for. If it was fetched for
    // "de" and the source language then becomes "fr", this turns false at once, without the report
    // being cleared. During a preparation it is false even when the report says installed.
    return m_appleSpeechStatusLanguage && *m_appleSpeechStatusLanguage == m_sourceLanguage && m_appleSpeechSupport &&
           installed(*m_appleSpeechSupport) && !m_isAppleSpeechPreparing;
}

bool AppViewModel::isSetupReady() const
{
    if ((usesLocalSpeechModels() || m_translationMethod == TranslationMethod::localModel) && !areLocalModelsReady())
        return false;
    if (usesAppleSpeech() && !isAppleSpeechReady())
        return false;
    return !m_isMLXLoading && !m_isAppleSpeechPreparing;
}

AppViewModel::QuickStartStep AppViewModel::quickStartStep() const
{
    // While a recording runs or stops, the models and permission steps are skipped, so the guide
    // does not fall back to them in the middle of one. Otherwise models come before permission:
    // with both missing, the step is models.
    if (!m_isRecording && !m_isStoppingRecording) {
        if (!isSetupReady())
            return QuickStartStep::models;
        if (!m_permission->isGranted() || m_permission->requiresRestart())
            return QuickStartStep::permission;
    }
    return settings().hasSeenFirstCaption() ? QuickStartStep::complete : QuickStartStep::caption;
}

// ---- On-device speech model status and preparation

void AppViewModel::applyAppleSpeechSupport(const speech::AppleSpeechSupport& report, const QString& language)
{
    // The report and its language are stored together, before any signal goes out, because
    // isAppleSpeechReady compares the language and reads the report; a slot that ran between the
    // two would see a mismatched pair.
    m_appleSpeechSupport = report;
    m_appleSpeechStatusLanguage = language;
    if (!report.isAvailable || !report.selectedLocaleID) {
        setAppleSpeechStatus(messageOr(report, chooseSupportedLanguage));
    } else {
        switch (report.assetStatus) {
        case AppleSpeechAssetStatus::unavailable:
            setAppleSpeechStatus(messageOr(report, unavailableForLanguage));
            break;
        // The message names the package that installs the model: on Linux that is the way to get it.
        case AppleSpeechAssetStatus::notInstalled: setAppleSpeechStatus(messageOr(report, modelNotInstalled)); break;
        case AppleSpeechAssetStatus::downloading: setAppleSpeechStatus(modelInstalling); break;
        case AppleSpeechAssetStatus::installed:
            setAppleSpeechStatus(appleSpeechReadyStatus);
            recordSetupEvent("models_ready");
            break;
        }
    }
    emit setupChanged();
}

void AppViewModel::finishAppleSpeechPreparation()
{
    // Clearing the ID first makes progress reports still in the queue stale, so none can bring
    // back a value after the reset below. Readiness can turn true only once the preparing flag
    // falls, which comes last.
    m_appleSpeechPreparationID.reset();
    setAppleSpeechProgress(std::nullopt);
    setIsAppleSpeechPreparing(false);
}

void AppViewModel::reportAppleSpeechProgress(QPointer<AppViewModel> model, std::optional<double> value,
                                             std::optional<QUuid> preparation)
{
    // The call runs later, when the view model may be gone, hence the QPointer. A report whose
    // preparation ID is no longer the current one is dropped, so a late callback of one run cannot
    // move the progress of the next.
    auto apply = [model, value, preparation] {
        if (!model || model->m_appleSpeechPreparationID != preparation)
            return;
        std::optional<double> shown;
        // The negated comparison also catches NaN. So -0.2 and NaN become 0.0, 1.3 becomes 1.0 and
        // 0.4 stays as it is; an empty value stays empty, which keeps unknown progress apart from
        // 0.
        if (value)
            shown = !(*value >= 0) ? 0.0 : std::min(*value, 1.0);
        model->setAppleSpeechProgress(shown);
    };
    // Queued on the application object, so the field changes on that object's thread from its
    // event loop, whatever thread the callback came in on, and not inside the callback itself.
    QMetaObject::invokeMethod(QCoreApplication::instance(), apply, Qt::QueuedConnection);
}

QCoro::Task<> AppViewModel::prepareAppleSpeech()
{
    // These checks and the flag set below run before the first co_await, so a second call during a
    // preparation returns without effect. The caller gets no result and has to ask
    // isAppleSpeechReady afterwards.
    if (!usesAppleSpeech() || m_isMLXLoading || m_isAppleSpeechPreparing || m_isRecording || m_isStoppingRecording)
        co_return;
    QPointer<AppViewModel> self(this);
    // Copies, because the view model can be destroyed or the source language changed during a
    // wait, and the report must be filed under the language it was asked for.
    speech::AppleSpeechServices services = m_appleSpeechServices;
    const QString language = m_sourceLanguage;
    const std::string locale = language.toStdString();
    const QUuid preparation = QUuid::createUuid();
    m_appleSpeechStatusRequest = QUuid::createUuid(); // a refresh still under way is stale now
    m_appleSpeechPreparationID = preparation;
    setIsAppleSpeechPreparing(true);
    setAppleSpeechProgress(std::nullopt);
    setAppleSpeechError(std::nullopt);
    recordSetupEvent("models_started");

    // A failed first query is kept here and thrown again inside the second try, so it ends in the
    // same failure handling as an error from prepare or from the confirming query.
    std::optional<QString> failure;
    speech::AppleSpeechSupport report;
    try {
        auto first = services.status(locale);
        report = co_await first;
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    // After a wait the view model may be gone, so self is tested before a member is touched, here
    // and after the later waits.
    if (!self)
        co_return;
    if (!failure) {
        applyAppleSpeechSupport(report, language);
        // There is nothing to prepare in this case. The status text just set by
        // applyAppleSpeechSupport is left in place rather than replaced by the general failed
        // text.
        if (!usable(report)) {
            const QString message = messageOr(report, cannotAutoDetect);
            setAppleSpeechError(message);
            setStatusMessage(message);
            recordSetupEvent("models_failed");
            finishAppleSpeechPreparation();
            co_return;
        }
    }
    try {
        if (failure)
            throw Error(failure->toStdString());
        if (report.assetStatus != AppleSpeechAssetStatus::installed) {
            setAppleSpeechStatus(appleSpeechPreparingStatus);
            auto progress = [self, preparation](std::optional<double> value) {
                reportAppleSpeechProgress(self, value, preparation);
            };
            auto preparing = services.prepare(locale, progress);
            co_await preparing;
            if (!self)
                co_return;
        }
        // The end of prepare is not taken as proof. Only a fresh report that says installed lets
        // the preparation succeed; with notInstalled the failure below is thrown and its text
        // becomes the error.
        auto second = services.status(locale);
        speech::AppleSpeechSupport confirmed = co_await second;
        if (!self)
            co_return;
        applyAppleSpeechSupport(confirmed, language);
        if (!installed(confirmed))
            throw AppleSetupFailure(AppleSetupFailureKind::notReady);
        setAppleSpeechStatus(appleSpeechReadyStatus);
        setStatusMessage(QStringLiteral("On-device speech ready"));
        recordSetupEvent("models_ready");
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self)
        co_return;
    if (failure) {
        setAppleSpeechError(failure);
        setAppleSpeechStatus(appleSpeechFailedStatus);
        setStatusMessage(*failure);
        recordSetupEvent("models_failed");
    }
    finishAppleSpeechPreparation();
}

QCoro::Task<> AppViewModel::refreshAppleSpeechStatus()
{
    if (!usesAppleSpeech() || m_isMLXLoading || m_isAppleSpeechPreparing || m_isRecording || m_isStoppingRecording)
        co_return;
    QPointer<AppViewModel> self(this);
    speech::AppleSpeechServices services = m_appleSpeechServices;
    const QString language = m_sourceLanguage;
    // Each refresh takes a new ID, and so does a preparation. Of two overlapping refreshes only
    // the later one may store its report, even if the earlier answer arrives last.
    const QUuid request = QUuid::createUuid();
    m_appleSpeechStatusRequest = request;
    speech::AppleSpeechSupport report;
    try {
        auto asking = services.status(language.toStdString());
        report = co_await asking;
    } catch (const std::exception&) {
        co_return; // the status stays as it was; a preparation reports the failure
    }
    if (!self || m_appleSpeechStatusRequest != request || !usesAppleSpeech() || m_sourceLanguage != language ||
        m_isAppleSpeechPreparing)
        co_return;
    applyAppleSpeechSupport(report, language);
}

// ---- Access and the quick-start actions

void AppViewModel::refreshSetupAfterActivation()
{
    m_permission->refresh();
    const bool granted = m_permission->isGranted();
    const bool restart = m_permission->requiresRestart();
    // The flag to resume the guide is cleared once access works and set while a restart is due.
    // With neither a grant nor a pending restart it keeps its value, so an earlier request is
    // still remembered.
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

QCoro::Task<> AppViewModel::requestScreenRecordingPermission()
{
    if (m_isMLXLoading || m_isAppleSpeechPreparing || m_isStartingRecording || m_isRecording || m_isStoppingRecording)
        co_return;
    if (m_permission->isGranted() && !m_permission->requiresRestart())
        co_return;
    QPointer<AppViewModel> self(this);
    std::shared_ptr<capture::ScreenRecordingPermission> permission = m_permission;
    // Set before the wait, so it stands however the request ends; refreshSetupAfterActivation
    // clears it once access is granted with no restart pending.
    settings().setResumeQuickStartAfterPermission(true);
    recordSetupEvent("permission_requested");
    auto requesting = permission->requestAccess();
    co_await requesting;
    if (self && !permission->isGranted())
        recordSetupEvent("permission_not_granted");
}

void AppViewModel::openScreenRecordingSettings()
{
    if (m_isMLXLoading || m_isAppleSpeechPreparing || m_isStartingRecording || m_isRecording || m_isStoppingRecording)
        return;
    settings().setResumeQuickStartAfterPermission(true);
    m_permission->openSystemSettings();
}

QCoro::Task<> AppViewModel::prepareSelectedModels()
{
    if (m_isRecording || m_isStartingRecording || m_isStoppingRecording || m_isMLXLoading || m_isAppleSpeechPreparing)
        co_return;
    QPointer<AppViewModel> self(this);
    // Evaluated after the on-device preparation rather than once up front, because the selections
    // can change during that wait. It captures this, so self has to be tested before it is called.
    const auto needsLocal = [this] {
        return usesLocalSpeechModels() || m_translationMethod == TranslationMethod::localModel;
    };
    if (usesAppleSpeech()) {
        auto preparing = prepareAppleSpeech();
        co_await preparing;
        if (!self || !isAppleSpeechReady() || !needsLocal())
            co_return;
        auto local = prepareLocalModels();
        co_await local;
    } else if (needsLocal()) {
        auto local = prepareLocalModels();
        co_await local;
    }
}

} // namespace parlune::session
