#include "Parlune/testing/ScriptedRecords.h"

#include <mutex>
#include <sstream>

namespace parlune::testing {

namespace {

struct Script {
    std::mutex mutex;
    std::vector<std::vector<std::string>> captions; // words of each caption
    std::size_t caption = 0;
    std::size_t words = 0;

    std::string next()
    {
        std::lock_guard lock(mutex);
        if (captions.empty())
            return {};
        const auto& current = captions[caption];
        words = std::min(words + 1, current.size());
        std::string text;
        for (std::size_t i = 0; i < words; ++i)
            text += (i ? " " : "") + current[i];
        if (words == current.size()) {
            caption = (caption + 1) % captions.size();
            words = 0;
        }
        return text;
    }
};

QCoro::Task<std::string> answer(std::shared_ptr<Script> script, CancellationToken cancellation)
{
    cancellation.throwIfCancelled();
    co_return script->next();
}

QCoro::Task<> done()
{
    co_return;
}

QCoro::Task<std::vector<SpeakerInterval>> noSpeakers()
{
    co_return std::vector<SpeakerInterval>{};
}

QCoro::Task<std::optional<std::string>> tagged(std::string text, std::string target)
{
    co_return "[" + target + "] " + text;
}

QCoro::Task<std::optional<models::MLXCachedModelDirectories>> foundIn(std::filesystem::path folder,
                                                                      models::MLXModelRequirements requirements)
{
    models::MLXCachedModelDirectories found;
    if (requirements.speech)
        found.speech = folder / "speech";
    if (requirements.speakers)
        found.speakers = folder / "speakers";
    if (requirements.translation)
        found.translation = folder / "translation";
    co_return found;
}

} // namespace

capture::RecordingServices scriptedRecordingServices(std::vector<std::string> captions)
{
    auto script = std::make_shared<Script>();
    for (const std::string& caption : captions) {
        std::istringstream in(caption);
        std::vector<std::string> words;
        for (std::string word; in >> word;)
            words.push_back(word);
        if (!words.empty())
            script->captions.push_back(std::move(words));
    }

    capture::RecordingServices services;
    services.startCapture = [] { return done(); };
    services.stopCapture = [] { return done(); };
    services.drainAudio = [] { return std::vector<float>(1600, 0.0f); };
    services.drainFreshAudio = [](double minimumSeconds, double, double) {
        capture::FreshAudioChunk chunk;
        chunk.samples.assign(static_cast<std::size_t>(minimumSeconds * 16000), 0.0f);
        chunk.bufferedSeconds = minimumSeconds;
        return std::optional(chunk);
    };
    services.isSilent = [] { return false; };
    services.resetSpeechSession = [](NemotronTranscriptionQuality, std::vector<std::string>) { return done(); };
    services.transcribe = [script](capture::LocalSpeechSegmenter::Update, std::string, CancellationToken cancellation) {
        return answer(script, cancellation);
    };
    services.diarize = [](std::vector<float>, bool, CancellationToken) { return noSpeakers(); };
    services.translate = [](std::string text, std::string, std::string target, CancellationToken) {
        return tagged(std::move(text), std::move(target));
    };
    return services;
}

models::ModelPreparationServices readyModelPreparation(std::filesystem::path folder)
{
    models::ModelPreparationServices services;
    services.cachedMLXDirectories = [folder](models::MLXModelRequirements requirements) {
        return foundIn(folder, requirements);
    };
    services.loadSpeech = [](bool, std::optional<models::MLXCachedModelDirectories>, CancellationToken) {
        return done();
    };
    services.loadTranslation = [](models::MLXTranslationModel, std::optional<std::filesystem::path>,
                                  CancellationToken) { return done(); };
    return services;
}

} // namespace parlune::testing
