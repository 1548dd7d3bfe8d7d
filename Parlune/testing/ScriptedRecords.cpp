/*
 * Builds recording and model services from plain functions that need no hardware. The drained
 * audio alternates tone and silence so that the segmenter finds phrases; each phrase passed to
 * transcribe carries an id, which the shared Script maps to a caption and a growing word count.
 * Speaker and translation answers follow a fixed form, and the model services name folders and
 * finish loading at once.
 */
#include "Parlune/testing/ScriptedRecords.h"

#include <cmath>
#include <map>
#include <mutex>
#include <sstream>

#include <QUuid>

namespace parlune::testing {

namespace {

// Each phrase the segmenter reports reads as the next caption of the script, one more of its words
// at each report, so a phrase's drafts and its final are one caption however often it is read.
struct Script {
    struct Progress {
        std::size_t caption = 0;
        std::size_t words = 0;
    };
    std::mutex mutex;
    std::vector<std::vector<std::string>> captions; // words of each caption
    // Entries are never removed, so a phrase read again later keeps its caption.
    std::map<QUuid, Progress> phrases;
    std::size_t nextCaption = 0;

    // With the caption "good morning all", successive calls for one id return "good", "good
    // morning", "good morning all" and then the full text again. A second id takes the next
    // caption even if the first is not complete.
    std::string next(const QUuid& phrase)
    {
        std::lock_guard lock(mutex);
        // Also keeps the modulo below from dividing by zero.
        if (captions.empty())
            return {};
        // try_emplace leaves an existing entry alone, so only a new id takes a caption and moves
        // nextCaption on; with two captions, new ids get 0, 1, 0.
        auto [at, added] = phrases.try_emplace(phrase, Progress{nextCaption, 0});
        if (added)
            nextCaption = (nextCaption + 1) % captions.size();
        Progress& progress = at->second;
        const auto& current = captions[progress.caption];
        progress.words = std::min(progress.words + 1, current.size());
        std::string text;
        for (std::size_t i = 0; i < progress.words; ++i)
            text += (i ? " " : "") + current[i];
        return text;
    }
};

// Parameters are taken by value so that the coroutine frame owns them. The token is checked before
// the script is touched, so a cancelled call reveals no word.
QCoro::Task<std::string> answer(std::shared_ptr<Script> script, QUuid phrase, CancellationToken cancellation)
{
    cancellation.throwIfCancelled();
    co_return script->next(phrase);
}

QCoro::Task<> done()
{
    co_return;
}

QCoro::Task<std::vector<SpeakerInterval>> noSpeakers()
{
    co_return std::vector<SpeakerInterval>{};
}

// The target goes in front, so "hello" for "fr" becomes "[fr] hello" and a test can see which
// language was asked for.
QCoro::Task<std::optional<std::string>> tagged(std::string text, std::string target)
{
    co_return "[" + target + "] " + text;
}

QCoro::Task<std::optional<models::CachedModelDirectories>> foundIn(std::filesystem::path folder,
                                                                   models::ModelRequirements requirements)
{
    co_return modelFoldersUnder(folder, requirements);
}

} // namespace

models::CachedModelDirectories modelFoldersUnder(const std::filesystem::path& folder,
                                                 const models::ModelRequirements& requirements)
{
    // Folders that are not required keep their default, and none is checked for existence on disk.
    models::CachedModelDirectories found;
    if (requirements.speech)
        found.speech = folder / "speech";
    if (requirements.speakers)
        found.speakers = folder / "speakers";
    if (requirements.translation)
        found.translation = folder / "translation";
    return found;
}

session::RecordingServices scriptedRecordingServices(std::vector<std::string> captions)
{
    auto script = std::make_shared<Script>();
    for (const std::string& caption : captions) {
        std::istringstream in(caption);
        std::vector<std::string> words;
        for (std::string word; in >> word;)
            words.push_back(word);
        // Blank captions are dropped, so each stored caption has at least one word.
        if (!words.empty())
            script->captions.push_back(std::move(words));
    }

    session::RecordingServices services;
    services.startCapture = [] { return done(); };
    services.stopCapture = [] { return done(); };
    // A quarter second per drain: 2.4 s of a soft tone (a phrase to the segmenter) then 0.8 s of
    // silence (its end), so drafts and finals follow one another as in a conversation.
    auto position = std::make_shared<std::size_t>(0);
    // The position carries over between drains because a cycle of 51200 samples is not a whole
    // number of 4000-sample drains: the tenth drain covers 36000 to 39999, with tone up to 38399
    // and then 1600 silent samples.
    services.drainAudio = [position] {
        constexpr std::size_t phrase = 38400, pause = 12800, drained = 4000;
        std::vector<float> samples(drained, 0.0f);
        for (float& sample : samples) {
            const std::size_t at = (*position)++ % (phrase + pause);
            if (at < phrase)
                sample = 0.1f * static_cast<float>(std::sin(2.0 * 3.14159265358979 * 220.0 * at / 16000.0));
        }
        return samples;
    };
    // Silence of the requested minimum length, 0.5 s giving 8000 samples; it does not advance the
    // position used by drainAudio.
    services.drainFreshAudio = [](double minimumSeconds, double, double) {
        capture::FreshAudioChunk chunk;
        chunk.samples.assign(static_cast<std::size_t>(minimumSeconds * 16000), 0.0f);
        chunk.bufferedSeconds = minimumSeconds;
        return std::optional(chunk);
    };
    services.isSilent = [] { return false; };
    services.resetSpeechSession = [](NemotronTranscriptionQuality, std::vector<std::string>) { return done(); };
    services.transcribe = [script](speech::LocalSpeechSegmenter::Update update, std::string,
                                   CancellationToken cancellation) { return answer(script, update.id, cancellation); };
    services.diarize = [](std::vector<float>, bool, CancellationToken) { return noSpeakers(); };
    services.translate = [](std::string text, std::string, std::string target, CancellationToken) {
        return tagged(std::move(text), std::move(target));
    };
    return services;
}

models::ModelPreparationServices readyModelPreparation(std::filesystem::path folder)
{
    models::ModelPreparationServices services;
    services.cachedLocalModelDirectories = [folder](models::ModelRequirements requirements) {
        return foundIn(folder, requirements);
    };
    // Both loads ignore their arguments, the cancellation token included, and complete at once.
    services.loadSpeech = [](bool, std::optional<models::CachedModelDirectories>, CancellationToken) { return done(); };
    services.loadTranslation = [](models::LocalTranslationModel, std::optional<std::filesystem::path>,
                                  CancellationToken) { return done(); };
    return services;
}

} // namespace parlune::testing
