/*
 * Supplies working services for the dependencies a session's caller left empty. ProductionServices
 * holds one capture manager, one speech runtime and the translation managers; two free functions
 * wrap them in records of callables, and complete() copies those into the empty slots, so what the
 * caller supplied wins. The asynchronous callables start coroutines that share ownership of their
 * objects and either await the object's own task or queue blocking work on a SerialExecutor.
 * Recording and preparation are built over the same runtime and translation manager, so the models
 * that preparation loads are the ones recording uses.
 */
#include "Parlune/app/ProductionServices.h"

#include "Parlune/async/Await.h"
#include "Parlune/captions/OverlayWindowController.h"
#include "Parlune/speech/LocalSpeechRuntime.h"
#include "Parlune/capture/SystemAudioCaptureManager.h"
#include "Parlune/context/ContextLibrary.h"
#include "Parlune/intelligence/MeetingIntelligenceViewModel.h"
#include "Parlune/models/LocalTranslationManagerInterface.h"
#include "Parlune/session/IntelligenceMeetingNotes.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/setup/SetupMetrics.h"
#include "Parlune/speech/OpenAIRealtimeTranslationManager.h"
#include "Parlune/speech/OpenAITranscriptionManager.h"
#include "Parlune/speech/OpenAITranscriptionRefinementManager.h"
#include "Parlune/speech/LocalTranslationManager.h"
#include "Parlune/speech/OnDeviceSpeechServices.h"
#include "Parlune/speech/OnDeviceTranslationManager.h"
#include "platform/on_device_speech/PocketsphinxEngine.h"

namespace parlune::app {

namespace {

// The floating caption panel the session shows while it records.
class CaptionPanel final : public session::OverlayWindow {
public:
    CaptionPanel(captions::OverlayViewModel& overlay, AppSettings& settings) : m_controller(overlay, settings) {}
    void showWindow() override { m_controller.showWindow(); }
    void close() override { m_controller.close(); }

private:
    // Held by value, so destroying the panel destroys its controller with it.
    captions::OverlayWindowController m_controller;
};

using capture::SystemAudioCaptureManager;
using models::CachedModelDirectories;
using models::LocalTranslationManagerInterface;
using models::LocalTranslationModel;
using models::ModelCache;
using models::ModelDownload;
using models::ModelPreparationServices;
using models::ModelRequirements;
using speech::LocalSpeechRuntime;
using speech::LocalSpeechSegmenter;
using Environment = ModelPreparationServices::Environment;

// The coroutines take their objects by value, so a task stays valid when the record that started it
// is copied or destroyed meanwhile.
QCoro::Task<> startCaptureOf(std::shared_ptr<SystemAudioCaptureManager> capture)
{
    co_await capture->startCapture();
}

QCoro::Task<> stopCaptureOf(std::shared_ptr<SystemAudioCaptureManager> capture)
{
    co_await capture->stopCapture();
}

QCoro::Task<> resumeCaptureOf(std::shared_ptr<SystemAudioCaptureManager> capture)
{
    co_await capture->resumeCapture();
}

QCoro::Task<capture::AudioDiagnosticFile> saveRecentAudioOf(std::shared_ptr<SystemAudioCaptureManager> capture)
{
    // The task gets a name before it is awaited, for the same compiler reason as in the speech
    // runtime coroutines further down.
    auto saving = capture->saveRecentSystemAudio();
    co_return co_await saving;
}

QCoro::Task<std::optional<std::string>> translateWith(std::shared_ptr<LocalTranslationManagerInterface> translation,
                                                      std::shared_ptr<SerialExecutor> waiter, std::string text,
                                                      std::string source, std::string target,
                                                      CancellationToken cancellation)
{
    // The manager cannot stop a translation under way; one cancelled while it waited never starts.
    auto job = [translation, text = std::move(text), source = std::move(source), target = std::move(target),
                cancellation] {
        // Checked inside the job, when its turn comes, and not when it is queued: a token
        // cancelled during the wait makes this throw before translate() is reached.
        cancellation.throwIfCancelled();
        return translation->translate(text, source, target);
    };
    // The executor goes in by reference; the coroutine's own share of `waiter` keeps it alive
    // while the job is awaited, even if the record that started the call is gone by then.
    co_return co_await async::onExecutor(*waiter, job);
}

// Folder checks read the disk, so they run on a worker, never on the main thread.
QCoro::Task<std::optional<CachedModelDirectories>>
resolveCached(std::shared_ptr<SerialExecutor> worker, Environment environment, ModelRequirements requirements)
{
    // environment.cache() is called inside the try and on the worker, so a failure to locate the
    // cache gives nullopt just as a failure to read it does, and every lookup asks for the cache
    // afresh.
    auto job = [environment, requirements]() -> std::optional<CachedModelDirectories> {
        try {
            return CachedModelDirectories::resolve(requirements, environment.cache());
        } catch (const std::exception&) {
            return std::nullopt; // an unreadable cache is no different from an incomplete one
        }
    };
    co_return co_await async::onExecutor(*worker, job);
}

QCoro::Task<std::vector<ModelCache::Model>> missingIn(std::shared_ptr<SerialExecutor> worker, Environment environment,
                                                      ModelRequirements requirements)
{
    // The counterpart of resolveCached() for the download step. When the cache cannot be read, the
    // whole requirement list comes back: if speech and translation models are required, both are
    // reported missing, which agrees with the nullopt resolveCached() gives for the same cache.
    auto job = [environment, requirements]() -> std::vector<ModelCache::Model> {
        try {
            return models::ModelDownloadPlan(requirements, environment.cache()).missingModels;
        } catch (const std::exception&) {
            return requirements.models(); // an unreadable cache holds nothing complete
        }
    };
    co_return co_await async::onExecutor(*worker, job);
}

// The runtime orders its own operations; these keep it alive until theirs has finished. Each call
// is made before the co_await: GCC 12 mishandles temporaries with destructors inside that expression.
QCoro::Task<> loadSpeechInto(std::shared_ptr<LocalSpeechRuntime> runtime, bool speakersEnabled,
                             std::optional<CachedModelDirectories> directories, CancellationToken cancellation)
{
    // An empty `directories` is passed on as it is; what to do without cached folders is left to
    // the runtime.
    auto loading = runtime->prepare(speakersEnabled, std::move(directories), cancellation);
    co_await loading;
}

QCoro::Task<> beginRecordingIn(std::shared_ptr<LocalSpeechRuntime> runtime, NemotronTranscriptionQuality quality,
                               std::vector<std::string> vocabulary)
{
    auto resetting = runtime->beginRecording(quality, std::move(vocabulary));
    co_await resetting;
}

QCoro::Task<std::string> transcribeIn(std::shared_ptr<LocalSpeechRuntime> runtime, LocalSpeechSegmenter::Update update,
                                      std::string language, CancellationToken cancellation)
{
    auto transcribing = runtime->transcribe(std::move(update), std::move(language), cancellation);
    co_return co_await transcribing;
}

QCoro::Task<std::vector<SpeakerInterval>> diarizeIn(std::shared_ptr<LocalSpeechRuntime> runtime,
                                                    std::vector<float> samples, bool finish,
                                                    CancellationToken cancellation)
{
    auto diarizing = runtime->processSpeakerAudio(std::move(samples), finish, cancellation);
    co_return co_await diarizing;
}

QCoro::Task<> loadTranslationInto(std::shared_ptr<LocalTranslationManagerInterface> translation,
                                  std::shared_ptr<SerialExecutor> waiter, LocalTranslationModel model,
                                  std::optional<std::filesystem::path> folder, CancellationToken cancellation)
{
    // Brackets the load with one acquire and one release. acquireOperation() stands outside the
    // try, so if it throws, nothing is released; after it has returned, a failed load releases in
    // the catch before rethrowing and a successful one releases at the end. An early return added
    // between the two would leave the operation held.
    auto job = [translation, model, folder, cancellation] {
        translation->acquireOperation();
        try {
            translation->load(model, folder, cancellation);
        } catch (...) {
            translation->releaseOperation();
            throw;
        }
        translation->releaseOperation();
    };
    co_await async::onExecutor(*waiter, job);
}

QCoro::Task<CachedModelDirectories> downloadAll(std::shared_ptr<SerialExecutor> worker, Environment environment,
                                                ModelRequirements requirements,
                                                ModelPreparationServices::ProgressHandler progress,
                                                CancellationToken cancellation)
{
    // Taken once, before the job is queued, so all models of this download go into the same cache.
    // If this throws, the task fails without any model being started.
    hub::HubCache cache = environment.cache();
    auto job = [environment, requirements, progress, cache, cancellation] {
        CachedModelDirectories result;
        // Models are prepared one after another in the order models() gives. A throw from
        // prepare() ends the loop, so later models are not started and the partial result is
        // dropped. Fields for kinds that were not required keep their initial value: requirements
        // with just a speech model fill in `speech` and leave `speakers` and `translation` as they
        // were.
        for (const auto& model : requirements.models()) {
            std::filesystem::path folder = environment.prepare(model, cache, progress, cancellation);
            switch (model.kind) {
            case ModelCache::Model::Kind::speech: result.speech = folder; break;
            case ModelCache::Model::Kind::speakers: result.speakers = folder; break;
            case ModelCache::Model::Kind::translation: result.translation = folder; break;
            }
        }
        // prepare() may return normally although the token was cancelled while the last model was
        // being finished. This check turns that case into a cancellation too, instead of handing
        // back directories the caller no longer wants.
        cancellation.throwIfCancelled();
        return result;
    };
    co_return co_await async::onExecutor(*worker, job);
}

// Works for any type that can be tested as a bool and copied, here callables. Both arguments must
// have exactly the same type, and an empty `production` leaves the member empty.
template <typename F>
void fill(F& member, const F& production)
{
    if (!member)
        member = production;
}

} // namespace

// Each closure holds its own share of the object it calls, so the returned record may outlive the
// arguments. `capture` and `runtime` must not be null, since the closures use them unchecked; a
// null `translation` is allowed and leaves `translate` empty, which a caller can test for.
session::RecordingServices productionRecordingServices(std::shared_ptr<SystemAudioCaptureManager> capture,
                                                       std::shared_ptr<LocalSpeechRuntime> runtime,
                                                       std::shared_ptr<LocalTranslationManagerInterface> translation)
{
    // The translation manager blocks, so it gets a thread of its own: captions never wait behind a phrase.
    auto translationWaiter = std::make_shared<SerialExecutor>();

    session::RecordingServices services;
    services.startCapture = [capture] { return startCaptureOf(capture); };
    services.stopCapture = [capture] { return stopCaptureOf(capture); };
    services.resumeCapture = [capture] { return resumeCaptureOf(capture); };
    services.captureFailure = [capture]() -> std::optional<std::string> {
        // A failure is reported only when capture has stopped and left a message. A message
        // present while capture runs is held back, and a stop with an empty message counts as an
        // ordinary one: stopped with "device lost" gives that text, stopped with "" gives nullopt.
        if (capture->isCapturing() || capture->errorMessage().isEmpty())
            return std::nullopt;
        return capture->errorMessage().toStdString();
    };
    // Draining goes straight to the manager on the caller's thread, with no coroutine or executor
    // between.
    services.drainAudio = [capture] { return capture->drainAudio(); };
    services.drainFreshAudio = [capture](double minimumSeconds, double targetSeconds, double maximumSeconds) {
        return capture->drainFreshAudio(minimumSeconds, targetSeconds, maximumSeconds);
    };
    services.isSilent = [capture] { return capture->isSilent(); };
    services.saveRecentSystemAudio = [capture] { return saveRecentAudioOf(capture); };
    services.audioLevel = [capture] { return capture->audioLevel(); };
    services.diagnosticSampleCount = [capture] { return capture->diagnosticSampleCount(); };
    // The reset is the runtime's beginRecording(), so quality and vocabulary are handed over anew
    // each time the session resets.
    services.resetSpeechSession = [runtime](NemotronTranscriptionQuality quality, std::vector<std::string> vocabulary) {
        return beginRecordingIn(runtime, quality, std::move(vocabulary));
    };
    services.transcribe = [runtime](LocalSpeechSegmenter::Update update, std::string language,
                                    CancellationToken cancellation) {
        return transcribeIn(runtime, std::move(update), std::move(language), cancellation);
    };
    services.diarize = [runtime](std::vector<float> samples, bool finish, CancellationToken cancellation) {
        return diarizeIn(runtime, std::move(samples), finish, cancellation);
    };
    if (translation)
        services.translate = [translation, translationWaiter](std::string text, std::string source, std::string target,
                                                              CancellationToken cancellation) {
            return translateWith(translation, translationWaiter, std::move(text), std::move(source), std::move(target),
                                 cancellation);
        };
    return services;
}

ModelPreparationServices
productionModelPreparationServices(std::shared_ptr<LocalSpeechRuntime> runtime,
                                   std::shared_ptr<LocalTranslationManagerInterface> translation,
                                   Environment environment)
{
    // The defaults must be in place before the closures below are made, because each closure
    // copies `environment` as it stands at that moment. A caller may replace the cache, the
    // preparation step or both; the one left empty gets the default.
    if (!environment.cache)
        environment.cache = [] { return hub::HubCache::defaultCache(); };
    if (!environment.prepare)
        environment.prepare = [](const ModelCache::Model& model, const hub::HubCache& cache,
                                 const ModelPreparationServices::ProgressHandler& progress,
                                 const CancellationToken& cancellation) {
            return ModelDownload::prepare(model, cache, progress, cancellation);
        };

    // Folder checks and downloads have separate executors, so a long download does not hold up a
    // lookup. This translation executor is also not the one productionRecordingServices() makes:
    // the executors do not order a load against a translation, and the manager has to cope with
    // both arriving from different threads.
    auto lookups = std::make_shared<SerialExecutor>();
    auto downloads = std::make_shared<SerialExecutor>();
    auto translationWaiter = std::make_shared<SerialExecutor>();

    ModelPreparationServices services;
    services.cachedLocalModelDirectories = [lookups, environment](ModelRequirements requirements) {
        return resolveCached(lookups, environment, requirements);
    };
    services.loadSpeech = [runtime](bool speakersEnabled, std::optional<CachedModelDirectories> directories,
                                    CancellationToken cancellation) {
        return loadSpeechInto(runtime, speakersEnabled, std::move(directories), cancellation);
    };
    if (translation)
        services.loadTranslation = [translation, translationWaiter](LocalTranslationModel model,
                                                                    std::optional<std::filesystem::path> folder,
                                                                    CancellationToken cancellation) {
            return loadTranslationInto(translation, translationWaiter, model, std::move(folder), cancellation);
        };
    services.missingModels = [lookups, environment](ModelRequirements requirements) {
        return missingIn(lookups, environment, requirements);
    };
    services.downloadLocalModelDirectories =
        [downloads, environment](ModelRequirements requirements, ModelPreparationServices::ProgressHandler progress,
                                 CancellationToken cancellation) {
            return downloadAll(downloads, environment, requirements, std::move(progress), cancellation);
        };
    return services;
}

// Made once and shared by every record this object completes, so two sessions completed here use
// the same capture manager and runtime. The executors, in contrast, are new with each call of
// complete().
ProductionServices::ProductionServices()
    : m_capture(std::make_shared<SystemAudioCaptureManager>()), m_runtime(std::make_shared<LocalSpeechRuntime>()),
      m_translation(std::make_shared<speech::LocalTranslationManager>()),
      m_onDeviceTranslation(std::make_shared<speech::OnDeviceTranslationManager>()),
      m_onDeviceSpeech(
          std::make_shared<speech::OnDeviceSpeechRuntime>(std::make_shared<on_device_speech::PocketsphinxEngine>()))
{
}

// Gives up just this object's shares: callables already handed out by complete() hold their own
// and keep working.
ProductionServices::~ProductionServices() = default;

session::OverlayWindowFactory captionPanels()
{
    // Every call makes a new panel, owned by the caller through the interface type.
    return [](captions::OverlayViewModel& overlay, AppSettings& settings) {
        return std::unique_ptr<session::OverlayWindow>(std::make_unique<CaptionPanel>(overlay, settings));
    };
}

session::AppViewModel::Dependencies ProductionServices::complete(session::AppViewModel::Dependencies dependencies) const
{
    // Filling goes member by member, so a caller that sets only `transcribe` keeps it and still
    // gets the production startCapture. A callable newly added to either record needs its own
    // fill() line here, or it stays empty whenever the caller leaves it out. Building the records
    // starts no capture and loads no model; that happens when their callables are invoked.
    const session::RecordingServices recording = productionRecordingServices(m_capture, m_runtime, m_translation);
    session::RecordingServices& r = dependencies.recording;
    fill(r.startCapture, recording.startCapture);
    fill(r.stopCapture, recording.stopCapture);
    fill(r.captureFailure, recording.captureFailure);
    fill(r.resumeCapture, recording.resumeCapture);
    fill(r.drainAudio, recording.drainAudio);
    fill(r.drainFreshAudio, recording.drainFreshAudio);
    fill(r.isSilent, recording.isSilent);
    fill(r.resetSpeechSession, recording.resetSpeechSession);
    fill(r.transcribe, recording.transcribe);
    fill(r.diarize, recording.diarize);
    fill(r.translate, recording.translate);
    fill(r.saveRecentSystemAudio, recording.saveRecentSystemAudio);
    fill(r.audioLevel, recording.audioLevel);
    fill(r.diagnosticSampleCount, recording.diagnosticSampleCount);

    const ModelPreparationServices preparation = productionModelPreparationServices(m_runtime, m_translation);
    ModelPreparationServices& p = dependencies.preparation;
    fill(p.cachedLocalModelDirectories, preparation.cachedLocalModelDirectories);
    fill(p.loadSpeech, preparation.loadSpeech);
    fill(p.loadTranslation, preparation.loadTranslation);
    fill(p.downloadLocalModelDirectories, preparation.downloadLocalModelDirectories);
    fill(p.missingModels, preparation.missingModels);
    if (!dependencies.translationManager)
        dependencies.translationManager = m_onDeviceTranslation;
    if (!dependencies.overlayWindowFactory)
        dependencies.overlayWindowFactory = captionPanels();
    if (!dependencies.meetingIntelligence) {
        // Falls back to the shared settings when the caller gave none. The setup metrics below
        // make the same choice, so notes and metrics work over the preferences of one settings
        // object.
        AppSettings& settings = dependencies.settings ? *dependencies.settings : AppSettings::shared();
        auto store = std::make_shared<context::ContextMemoryStore>(context::ContextMemoryStore::defaultDirectory());
        // Kept in a member besides being wrapped for the session, so the model itself stays
        // reachable and a window can show the very notes the session writes. The member is left
        // untouched when the caller supplied its own meeting notes, and a later complete() without
        // them replaces it with a new model.
        m_meetingIntelligence =
            std::make_shared<intelligence::MeetingIntelligenceViewModel>(settings.preferencesPointer(), store);
        dependencies.meetingIntelligence = session::meetingNotesOver(m_meetingIntelligence);
    }
    // Setup progress goes out only with the user's consent, over the preference store of the settings.
    if (!dependencies.setupMetrics) {
        AppSettings& settings = dependencies.settings ? *dependencies.settings : AppSettings::shared();
        dependencies.setupMetrics = std::make_shared<setup::SetupMetrics>(settings.preferencesPointer());
    }
    // Cloud routes: new clients of the service's TLS endpoints for each session object; the
    // routes read the API key from the settings' keychain credential when they connect.
    if (!dependencies.openAITranscriptionManager)
        dependencies.openAITranscriptionManager = std::make_shared<speech::OpenAITranscriptionManager>();
    if (!dependencies.openAIRefinementManager)
        dependencies.openAIRefinementManager = std::make_shared<speech::OpenAITranscriptionRefinementManager>();
    if (!dependencies.openAIRealtimeTranslationManager)
        dependencies.openAIRealtimeTranslationManager = std::make_shared<speech::OpenAIRealtimeTranslationManager>();
    // Captures a share of the manager instead of `this`, so the callable may outlive this object.
    // The handler goes to the same manager that the production loadTranslation loads into.
    if (!dependencies.observeTranslationDownloads)
        dependencies.observeTranslationDownloads = [translation =
                                                        m_translation](ModelDownload::ProgressHandler handler) {
            translation->setProgressHandler(std::move(handler));
        };
    // A ready on-device route in `routes` counts as the caller's choice just as supplied services
    // do, so the live ones are made only when both are absent.
    if (!dependencies.onDeviceSpeech && !dependencies.routes.onDeviceSpeech)
        dependencies.onDeviceSpeech = speech::OnDeviceSpeechServices::live(m_onDeviceSpeech);
    return dependencies;
}

} // namespace parlune::app
