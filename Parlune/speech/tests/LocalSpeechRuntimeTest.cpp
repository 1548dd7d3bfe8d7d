/*
 * Tests LocalSpeechRuntime through its public tasks, comparing its texts and speaker intervals
 * with what the recognizer or speaker model gives when called directly. The tests share one
 * temporary folder of tiny seeded models, built on first use. Most go through Harness, whose
 * loaders read that folder and hand out a fake speaker model that records its feeds. A runtime
 * must be prepared before it can transcribe; beginRecording then sets the quality and vocabulary
 * and clears the phrases and speaker stream of the recording before. Tasks are awaited by turning
 * this thread's event loop, while the loaders run off this thread.
 */
#include "Parlune/speech/LocalSpeechSegmenter.h"
#include "Parlune/speech/LocalSpeechRuntime.h"
#include "core/AtomicFile.h"
#include "core/Text.h"
#include "platform/speaker_diarization/FakeSpeakerModel.h"
#include "platform/speaker_diarization/SortformerSpeakerModel.h"
#include "streaming_recognizer/NemotronASRModel.h"
#include "Parlune/testing/TaskWaiting.h"
#include "Parlune/testing/TemporaryFolder.h"
#include "streaming_recognizer/StreamSession.h"
#include "tools/make-test-diarizer/TestDiarizerWriter.h"
#include "tools/make-test-model/TestModelWriter.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace parlune;
using namespace parlune::speech;
using diarization::FakeSpeakerModel;
using diarization::SpeakerSegment;
using models::CachedModelDirectories;
using Kind = LocalSpeechRuntime::RuntimeErrorKind;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Tiny seeded speech models in the real folder layout; their prompts know en-US, de-DE and auto.
// "speech" streams with a right context of 3 frames, so its 320 ms and 1120 ms chunks see the same
// frames; "wide-context" defaults to 13 frames of right context, as the published model does, so the
// chunk length changes what each frame sees and, on tone bursts, the text.
class TinyModelFolder {
public:
    // Writes four speech models, one subfolder each. The same options object is reused, so a model
    // takes the seed last assigned: 11 for "speech", 2 for "wide-context", 9 for the other two.
    TinyModelFolder() : root(m_folder.path())
    {
        asr::testmodel::WriteOptions options;
        options.seed = 11;
        asr::testmodel::writeModel(root / "speech", asr::testmodel::tinyConfig(), options);
        auto wide = asr::testmodel::tinyConfig();
        wide.encoder.attContextSize = {{16, 13}, {16, 3}};
        wide.defaultAttContextSize = {16, 13};
        options.seed = 2;
        asr::testmodel::writeModel(root / "wide-context", wide, options);
        // Chunk lengths that are not whole attention chunks of the model and that it lists no context for:
        // 1120 ms over [16, 3], [16, 1], [16, 0] and 320 ms over [56, 13] alone.
        auto three = asr::testmodel::tinyConfig();
        three.encoder.attContextSize = {{16, 3}, {16, 1}, {16, 0}};
        three.defaultAttContextSize = {16, 3};
        options.seed = 9; // tone bursts give texts of two and three words that change with the frames
        asr::testmodel::writeModel(root / "three-contexts", three, options);
        auto only = asr::testmodel::tinyConfig();
        only.encoder.attContextSize = {{56, 13}};
        only.defaultAttContextSize = {56, 13};
        asr::testmodel::writeModel(root / "one-wide-context", only, options);
        // Left empty on purpose: the fake speaker loader ignores its path, and the test of a
        // speaker model that does not load relies on there being no config.json here.
        fs::create_directories(root / "speakers");
    }
    fs::path speech() const { return root / "speech"; }
    fs::path wideContextSpeech() const { return root / "wide-context"; }
    fs::path threeContextSpeech() const { return root / "three-contexts"; }
    fs::path oneWideContextSpeech() const { return root / "one-wide-context"; }
    fs::path speakers() const { return root / "speakers"; }

private:
    // Must stay above root: members are initialised in declaration order, and root is built from
    // this folder's path.
    parlune::testing::TemporaryFolder m_folder{"runtime"};

public:
    fs::path root;
};

// Builds the models on the first call and keeps them until the process ends. The language runs the
// constructor once even if a loader thread and a test arrive together. Tests that add files here
// share the folder with the others, so they need names of their own.
TinyModelFolder& folders()
{
    static TinyModelFolder f;
    return f;
}

// Uniform noise in [-level, level). With the same seed and level a shorter call gives the
// beginning of a longer one, so noise(20000, 8) continues noise(16000, 8); the tests use this to
// make a phrase grow.
std::vector<float> noise(std::size_t n, unsigned seed = 3, float level = 0.3f)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-level, level);
    std::vector<float> v(n);
    for (auto& x : v)
        x = d(rng);
    return v;
}

// Tones of random pitch and loudness in 150 ms steps, some steps silent.
std::vector<float> toneBursts(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> pick(0.0f, 1.0f);
    std::vector<float> v(n);
    // 2400 samples are 150 ms at 16 kHz. The last step is cut at n: 70900 samples give 29 whole
    // steps and one of 1300 samples.
    for (std::size_t step = 0; step < n; step += 2400) {
        // The loudness is drawn only when the step sounds, so a silent step uses two random
        // numbers in all and a sounding one three. Changing the draws or their order changes the
        // later steps of a seed, and with them the texts the seeds were picked for.
        const float level = pick(rng) < 0.4f ? 0.0f : 0.5f * pick(rng);
        const float hertz = 100.0f + 3000.0f * pick(rng);
        for (std::size_t i = step; i < std::min(n, step + 2400); ++i)
            v[i] = level * std::sin(2.0f * static_cast<float>(M_PI) * hertz * static_cast<float>(i) / 16000.0f);
    }
    return v;
}

// What the recognizer itself makes of the audio with the given chunk length and phrases.
std::string recognised(const fs::path& folder, const std::vector<float>& audio, std::int64_t chunkMilliseconds,
                       const std::vector<std::string>& phrases = {})
{
    // Loaded as bfloat16 like the harness loader does, so that both sides of a comparison compute
    // with the same number type.
    std::shared_ptr<const asr::NemotronASRModel> model =
        asr::NemotronASRModel::loadModel(folder, tensor::DType::bfloat16);
    // No phrases means a null bias, which is plain decoding. The language is given as the full
    // code because this bypasses the runtime and its normalisation of "en".
    auto session = asr::makeStreamSession(model, std::string("en-US"), chunkMilliseconds,
                                          phrases.empty() ? nullptr : asr::makeVocabularyBias(*model, phrases));
    // Everything goes in as one append, and the stream is finished before the text is read so that
    // the last frames are not left waiting for audio. The trim matches the runtime, which returns
    // trimmed texts.
    session->appendSamples(audio);
    session->finish();
    return parlune::text::trimmed(session->emittedText());
}

// Builds an update whose length agrees with its samples: start 320 with 16000 samples ends at
// 16320. Tests that want a malformed one change a field afterwards.
LocalSpeechSegmenter::Update update(QUuid id, std::vector<float> samples, bool isFinal, std::int64_t start = 0)
{
    LocalSpeechSegmenter::Update u;
    u.id = id;
    u.startSample = start;
    // Must come before the move below: a moved-from vector is normally empty, and endSample would
    // then equal start.
    u.endSample = start + static_cast<std::int64_t>(samples.size());
    u.samples = std::move(samples);
    u.isFinal = isFinal;
    return u;
}

// Runs the task and returns the kind of its RuntimeError, or nullopt if it succeeded. The task's
// value is dropped, and an exception of another type passes through and fails the calling test.
template <typename T>
std::optional<Kind> runtimeErrorOf(QCoro::Task<T> task)
{
    try {
        parlune::testing::wait(std::move(task));
    } catch (const LocalSpeechRuntime::RuntimeError& error) {
        return error.kind();
    }
    return std::nullopt;
}

// A runtime with local loaders: nothing is fetched from a network, and the speaker model is a fake
// that the test keeps a pointer to, so it can script the segments and inspect the feeds.
struct Harness {
    std::shared_ptr<FakeSpeakerModel> speakers = std::make_shared<FakeSpeakerModel>();
    // Atomic because the loader increments it off the test's thread.
    std::atomic<int> speechLoads = 0;
    // Declared last, so it is destroyed first: its loaders capture this and use the two members
    // above.
    std::unique_ptr<LocalSpeechRuntime> runtime;

    Harness()
    {
        LocalSpeechRuntime::Loaders loaders;
        // The download answers at once with a prepared folder, chosen by the kind of model; the
        // token is ignored.
        loaders.download = [](const models::ModelCache::Model& model, const CancellationToken&) {
            return model.kind == models::ModelCache::Model::Kind::speech ? folders().speech() : folders().speakers();
        };
        loaders.loadSpeech = [this](const fs::path& folder) -> std::shared_ptr<const asr::NemotronASRModel> {
            ++speechLoads;
            return asr::NemotronASRModel::loadModel(folder, tensor::DType::bfloat16);
        };
        loaders.loadSpeakers = [this](const fs::path&) { return speakers; };
        runtime = std::make_unique<LocalSpeechRuntime>(std::move(loaders));
    }

    // Gets the runtime ready to transcribe at fast quality with no vocabulary. A test that needs
    // other settings calls beginRecording again.
    void load(bool withSpeakers = false, const fs::path& speech = folders().speech())
    {
        // Folders given here are used as they are. A folder missing from the set is an error, not
        // a reason to download; passing nullopt instead is what calls the download loader.
        parlune::testing::wait(
            runtime->prepare(withSpeakers, CachedModelDirectories{speech, folders().speakers(), {}}));
        parlune::testing::wait(runtime->beginRecording(NemotronTranscriptionQuality::fast, {}));
    }
};

} // namespace

TEST(LocalSpeechRuntimeLanguages, NormalisesChoicesToTheModelsLocaleCodes)
{
    // Surrounding white space, letter case and the underscore do not matter, and a bare language
    // gets one fixed region, as "ar" becomes "ar-AR". No model is needed, since the function is
    // static.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  de\n", "de-DE"}, {"de_DE", "de-DE"}, {"DE", "de-DE"}, {"pt-br", "pt-BR"},
        {"EN_gb", "en-GB"},  {"AUTO", "auto"},   {"ar", "ar-AR"}, {"zh", "zh-CN"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(LocalSpeechRuntime::normalizedLanguage(input), expected) << input;

    // A known language with an unlisted region is refused: "de-AT" does not fall back to "de-DE".
    for (const std::string bad : {"Deutsch", "", "xx", "de-AT"}) {
        try {
            LocalSpeechRuntime::normalizedLanguage(bad);
            // Unlike FAIL, this does not leave the test, so the remaining inputs are still tried.
            ADD_FAILURE() << bad;
        } catch (const LocalSpeechRuntime::RuntimeError& error) {
            EXPECT_EQ(error.kind(), Kind::unsupportedLanguage);
            EXPECT_EQ(std::string(error.what()), "Nemotron does not support '" + bad +
                                                     "' for transcription. Choose a supported language or Auto.");
        }
    }
}

TEST(LocalSpeechRuntimeLanguages, OffersAutoThenTheSortedCodes)
{
    const auto& options = LocalSpeechRuntime::sourceLanguageOptions();
    // An assertion, because front() and begin() + 1 below need a list that is not empty.
    ASSERT_EQ(options.size(), 29u);
    EXPECT_EQ(options.front(), "auto");
    // The first entry is left out of the check: "auto" sorts after "ar-AR" and is put in front
    // regardless of the alphabet.
    EXPECT_TRUE(std::is_sorted(options.begin() + 1, options.end()));
    const auto& locales = LocalSpeechRuntime::supportedLocales();
    ASSERT_EQ(locales.size(), 32u);
    EXPECT_TRUE(std::is_sorted(locales.begin(), locales.end()));
    EXPECT_TRUE(std::binary_search(locales.begin(), locales.end(), "pt-BR"));
}

// The order of the checks is loaded, shape, language, length. Inputs with two faults at once pin
// it: a wrong length with "Deutsch" reports the shape, and 480001 samples with "fr" report the
// language.
TEST(LocalSpeechRuntimeTranscribe, ChecksInOrderAndFailsWithTheNamedError)
{
    Harness h;
    EXPECT_EQ(runtimeErrorOf(h.runtime->transcribe(update(QUuid::createUuid(), noise(1600), false), "en")),
              Kind::notLoaded);
    h.load();

    // Claims 1601 samples while holding 1600.
    auto mismatched = update(QUuid::createUuid(), noise(1600), false);
    mismatched.endSample += 1;
    // Runs from -5 to 1595, which agrees with its 1600 samples, so the sign of the start is all
    // that can be refused.
    auto negative = update(QUuid::createUuid(), noise(1600), false, -5);
    struct Case {
        const char* name;
        LocalSpeechSegmenter::Update u;
        std::string language;
        // nullopt means the call must succeed.
        std::optional<Kind> expected;
    };
    // The limit is 480000 samples, 30 s at 16 kHz, and is itself allowed. "fr" normalises to a
    // valid code but is not among the prompts of the tiny model, so it fails at the model and not
    // at the spelling.
    const std::vector<Case> cases = {
        {"length differs from samples", mismatched, "en", Kind::changedPhrase},
        {"negative start", negative, "en", Kind::changedPhrase},
        {"shape checked before language", mismatched, "Deutsch", Kind::changedPhrase},
        {"unknown word", update(QUuid::createUuid(), noise(1600), false), "Deutsch", Kind::unsupportedLanguage},
        {"valid code the model lacks", update(QUuid::createUuid(), noise(1600), false), "fr",
         Kind::unsupportedLanguage},
        {"language checked before length", update(QUuid::createUuid(), noise(480001), false), "fr",
         Kind::unsupportedLanguage},
        {"longer than 30 s", update(QUuid::createUuid(), noise(480001), false), "en", Kind::phraseTooLong},
        {"exactly 30 s", update(QUuid::createUuid(), noise(480000), true), "auto", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtimeErrorOf(h.runtime->transcribe(c.u, c.language)), c.expected) << c.name;

    try {
        parlune::testing::wait(h.runtime->transcribe(update(QUuid::createUuid(), noise(1600), false), " fr "));
        FAIL();
    } catch (const LocalSpeechRuntime::RuntimeError& error) {
        EXPECT_EQ(error.language(), " fr "); // quoted as the caller gave it
    }
}

// An update carries its phrase from the first sample on, not just what is new, so the runtime has
// to feed the recognizer the part it has not had. Once the phrase is final, the cached text is
// returned before any comparison with the old audio: the repeat with 400 samples would be a
// changed phrase if the phrase were still open.
TEST(LocalSpeechRuntimeTranscribe, DecodesAPhraseIncrementallyAndCachesItsFinalText)
{
    Harness h;
    h.load();
    const auto audio = noise(16000 * 3, 5);
    const QUuid id = QUuid::createUuid();
    std::string draft;
    // Drafts of 8000 to 40000 samples, five in all; the full 48000 are left for the final update.
    for (std::size_t n = 8000; n < audio.size(); n += 8000)
        draft =
            parlune::testing::wait(h.runtime->transcribe(update(id, {audio.begin(), audio.begin() + n}, false), "en"));
    const std::string incremental = parlune::testing::wait(h.runtime->transcribe(update(id, audio, true), "en"));
    EXPECT_EQ(incremental, parlune::text::trimmed(incremental));

    // A late or repeated final of the last phrase is answered from the cache, whatever it holds.
    EXPECT_EQ(parlune::testing::wait(h.runtime->transcribe(update(id, noise(400), true), "en")), incremental);

    // The same phrase decoded in one final update gives the same text: no sample is fed twice.
    const std::string whole =
        parlune::testing::wait(h.runtime->transcribe(update(QUuid::createUuid(), audio, true, 100000), "en"));
    // The second phrase starts at sample 100000, which also shows that the position in the
    // recording does not affect the text.
    EXPECT_EQ(incremental, whole);
}

// An open phrase is tied to its language, its start and the samples already taken. A call that
// breaks one of these is refused without closing the session.
TEST(LocalSpeechRuntimeTranscribe, ChangedPhraseKeepsTheSessionOpen)
{
    Harness h;
    h.load();
    const QUuid id = QUuid::createUuid();
    // Seed 8 is used again for the final update of 20000 samples, so that one begins with these
    // 16000 and is a true continuation.
    const auto audio = noise(16000, 8);
    parlune::testing::wait(h.runtime->transcribe(update(id, audio, false, 320), "en"));
    // The model does support "de", so the refusal comes from the language of the open phrase.
    EXPECT_EQ(runtimeErrorOf(h.runtime->transcribe(update(id, audio, false, 320), "de")), Kind::changedPhrase);
    EXPECT_EQ(runtimeErrorOf(h.runtime->transcribe(update(id, audio, false, 640), "en")), Kind::changedPhrase);
    // 15999 samples are fewer than the 16000 already taken; a phrase may grow but not shrink.
    EXPECT_EQ(runtimeErrorOf(h.runtime->transcribe(update(id, {audio.begin(), audio.end() - 1}, false, 320), "en")),
              Kind::changedPhrase);
    // The session survived: the phrase still finishes.
    EXPECT_NO_THROW(parlune::testing::wait(h.runtime->transcribe(update(id, noise(20000, 8), true, 320), "en")));
}

TEST(LocalSpeechRuntimeTranscribe, ANewPhraseAbandonsAStaleOneSoOneFailureCostsOneCaption)
{
    Harness h;
    h.load();
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    const QUuid c = QUuid::createUuid();
    // The draft must have words: with an empty one, the later comparisons could not tell the kept
    // text from an empty answer.
    const std::string draftOfA = parlune::testing::wait(h.runtime->transcribe(update(a, noise(16000), false), "en"));
    ASSERT_FALSE(draftOfA.empty());
    // The refused call leaves A open with its draft unchanged. A is given up only when an update
    // with another id arrives, which is B's first one below.
    EXPECT_EQ(runtimeErrorOf(h.runtime->transcribe(update(a, noise(17000), false), "de")), Kind::changedPhrase);

    // Phrase A was never finalised; B and C still decode.
    const auto audioOfB = noise(16000, 21);
    EXPECT_NO_THROW(parlune::testing::wait(
        h.runtime->transcribe(update(b, {audioOfB.begin(), audioOfB.begin() + 8000}, false, 20000), "en")));
    // A late report of A, final or not, gets the text A had when it was given up: no error, no
    // decoding, and B's open session is left alone.
    EXPECT_EQ(parlune::testing::wait(h.runtime->transcribe(update(a, noise(24000), false), "en")), draftOfA);
    EXPECT_EQ(parlune::testing::wait(h.runtime->transcribe(update(a, noise(24000), true), "en")), draftOfA);
    // B goes on from 8000 to 16000 samples after the late reports of A. Its text equals that of
    // the same audio decoded as a new phrase, so those reports neither fed nor reset its session.
    const std::string textOfB = parlune::testing::wait(h.runtime->transcribe(update(b, audioOfB, true, 20000), "en"));
    EXPECT_EQ(textOfB,
              parlune::testing::wait(h.runtime->transcribe(update(QUuid::createUuid(), audioOfB, true, 60000), "en")));
    EXPECT_NO_THROW(parlune::testing::wait(h.runtime->transcribe(update(c, noise(4000), true, 40000), "en")));
    // The text of A is still kept after three more phrases have been finished.
    EXPECT_EQ(parlune::testing::wait(h.runtime->transcribe(update(a, noise(24000), true), "en")), draftOfA);

    // A new recording forgets it: A decodes afresh.
    parlune::testing::wait(h.runtime->beginRecording(NemotronTranscriptionQuality::moreAccurate, {"Parlune"}));
    // 12000 samples are fewer than A had before, so this passes only if the phrase was truly
    // forgotten. The expected text uses 1120 ms chunks and the new vocabulary, so it also shows
    // that both settings took effect.
    const auto fresh = noise(12000, 4);
    EXPECT_EQ(parlune::testing::wait(h.runtime->transcribe(update(a, fresh, true), "en")),
              recognised(folders().speech(), fresh, 1120, {"Parlune"}));
}

TEST(LocalSpeechRuntimeTranscribe, QualityChoosesTheRecognizerChunkLength)
{
    // The "speech" folder would not do here, since both of its chunk lengths see the same frames.
    const fs::path folder = folders().wideContextSpeech();
    const auto audio = toneBursts(32000, 3);
    const std::string fast = recognised(folder, audio, 320);
    const std::string accurate = recognised(folder, audio, 1120);
    // Without this the loop below would pass even if the runtime ignored the quality.
    ASSERT_NE(fast, accurate) << "the fixture must tell the two chunk lengths apart";

    Harness h;
    h.load(false, folder);
    // Fast comes twice, so that going back from the longer chunks is covered too.
    const struct {
        NemotronTranscriptionQuality quality;
        const std::string& expected;
    } cases[] = {{NemotronTranscriptionQuality::fast, fast},
                 {NemotronTranscriptionQuality::moreAccurate, accurate},
                 {NemotronTranscriptionQuality::fast, fast}};
    for (const auto& c : cases) {
        parlune::testing::wait(h.runtime->beginRecording(c.quality, {}));
        EXPECT_EQ(parlune::testing::wait(h.runtime->transcribe(update(QUuid::createUuid(), audio, true), "en")),
                  c.expected)
            << static_cast<int>(c.quality);
    }
}

// A recognizer behind real time decodes a finished phrase at once, in one append: its words are those
// of the real-time path, which fed the same phrase 1600 samples at a time, at chunk lengths that are
// and are not whole attention chunks of the model. The recognizer is held back by its load until the
// phrase has ended.
TEST(LocalSpeechRuntimeTranscribe, APhraseDecodedAtOnceGetsTheWordsOfTheRealTimePath)
{
    // Not a multiple of 1600: the real-time path sends 44 drafts up to 70400 samples, and its
    // final update adds the last 500.
    const auto audio = toneBursts(70900, 68);
    const struct {
        fs::path folder;
        NemotronTranscriptionQuality quality;
    } cases[] = {{folders().threeContextSpeech(), NemotronTranscriptionQuality::moreAccurate},
                 {folders().oneWideContextSpeech(), NemotronTranscriptionQuality::fast},
                 {folders().speech(), NemotronTranscriptionQuality::fast}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.filename().string() + (c.quality == NemotronTranscriptionQuality::fast ? ", fast" : ""));
        // Declared before the runtime, so it outlives the loader that waits on it.
        std::latch release(1);
        LocalSpeechRuntime::Loaders loaders;
        loaders.loadSpeech = [&](const fs::path& folder) -> std::shared_ptr<const asr::NemotronASRModel> {
            release.wait();
            return asr::NemotronASRModel::loadModel(folder, tensor::DType::bfloat16);
        };
        LocalSpeechRuntime runtime(loaders);
        // The three tasks are started without waiting for one another and are served in this
        // order, so the whole phrase is queued before a recognizer exists.
        auto prepared = runtime.prepare(false, CachedModelDirectories{c.folder, folders().speakers(), {}});
        auto begun = runtime.beginRecording(c.quality, {});
        const QUuid behind = QUuid::createUuid();
        auto atOnce = runtime.transcribe(update(behind, audio, true), "en");
        // Turns the event loop for 20 ms, so that a transcription that did not wait for the load
        // would have time to finish and be noticed.
        for (const auto until = std::chrono::steady_clock::now() + 20ms; std::chrono::steady_clock::now() < until;)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        EXPECT_FALSE(atOnce.isReady());
        // Has to be reached, or the loader would wait for ever. That is why the check above is an
        // expectation, which does not leave the test when it fails.
        release.count_down();
        parlune::testing::wait(std::move(prepared));
        parlune::testing::wait(std::move(begun));
        const std::string whole = parlune::testing::wait(std::move(atOnce));

        const QUuid live = QUuid::createUuid();
        for (std::size_t n = 1600; n < audio.size(); n += 1600)
            parlune::testing::wait(runtime.transcribe(update(live, {audio.begin(), audio.begin() + n}, false), "en"));
        const std::string realTime = parlune::testing::wait(runtime.transcribe(update(live, audio, true), "en"));
        // Two empty texts would also be equal and prove nothing.
        EXPECT_FALSE(realTime.empty());
        EXPECT_EQ(whole, realTime);
    }
}

TEST(LocalSpeechRuntimeTranscribe, TheRecordingVocabularyBoostsItsPhrasesForThatRecordingOnly)
{
    const auto audio = noise(48000, 3);
    const std::vector<std::string> phrases = {"cat sat on the mat"};
    const std::string plain = recognised(folders().speech(), audio, 320);
    const std::string boosted = recognised(folders().speech(), audio, 320, phrases);
    // The same noise must decode differently with the phrase, or the two comparisons below could
    // not tell whether the vocabulary was used.
    ASSERT_NE(plain, boosted) << "the fixture must tell boosted decoding apart";

    Harness h;
    h.load();
    parlune::testing::wait(h.runtime->beginRecording(NemotronTranscriptionQuality::fast, phrases));
    EXPECT_EQ(parlune::testing::wait(h.runtime->transcribe(update(QUuid::createUuid(), audio, true), "en")), boosted);
    // Beginning again with an empty list must bring the plain text back, so the bias may not
    // outlive its recording.
    parlune::testing::wait(h.runtime->beginRecording(NemotronTranscriptionQuality::fast, {}));
    EXPECT_EQ(parlune::testing::wait(h.runtime->transcribe(update(QUuid::createUuid(), audio, true), "en")), plain);
}

TEST(LocalSpeechRuntimePrepare, LoadsOnlyWhatIsMissingAndReportsFailures)
{
    Harness h;
    EXPECT_EQ(h.runtime->status(), "The local speech models have not been loaded.");
    // The harness could download the model, but a set of folders without a speech folder is taken
    // as the whole offer and fails.
    EXPECT_EQ(runtimeErrorOf(h.runtime->prepare(false, CachedModelDirectories{})), Kind::notLoaded);
    EXPECT_EQ(h.runtime->status(), "Could not load the local models: Load the local speech model before recording.");

    // Speech is loaded before the speaker folder is looked at, so this call fails and still leaves
    // the speech model in place.
    EXPECT_EQ(runtimeErrorOf(h.runtime->prepare(true, CachedModelDirectories{folders().speech(), {}, {}})),
              Kind::speakerModelNotLoaded);
    EXPECT_EQ(h.runtime->status(),
              "Could not load the local models: Load the local speaker model before enabling speaker labels.");
    EXPECT_TRUE(h.runtime->isLoaded()); // loaded in the failed call, kept
    EXPECT_FALSE(h.runtime->speakersEnabled());

    parlune::testing::wait(h.runtime->prepare(false, CachedModelDirectories{folders().speech(), {}, {}}));
    EXPECT_EQ(h.runtime->status(), "The local speech model is ready.");
    parlune::testing::wait(h.runtime->prepare(true, std::nullopt)); // fetches only the speaker model
    EXPECT_EQ(h.runtime->status(), "The local speech and speaker models are ready.");
    EXPECT_TRUE(h.runtime->speakersEnabled());
    // Three calls to prepare have had a speech model to use since the first load, and none loaded
    // it again.
    EXPECT_EQ(h.speechLoads.load(), 1);

    // Cancelled before any work: nothing changes.
    CancellationToken cancelled;
    // Cancelled before the call, so prepare must notice the token before it touches the status or
    // the models.
    cancelled.cancel();
    EXPECT_THROW(parlune::testing::wait(h.runtime->prepare(false, std::nullopt, cancelled)), CancelledError);
    EXPECT_EQ(h.runtime->status(), "The local speech and speaker models are ready.");
    EXPECT_TRUE(h.runtime->speakersEnabled());
}

// A speaker model that does not load leaves the speech model ready: the caller learns why labels are off,
// and the speaker audio of a recording is taken and labels nothing.
TEST(LocalSpeechRuntimePrepare, ASpeakerModelThatDoesNotLoadLeavesSpeechReady)
{
    LocalSpeechRuntime runtime; // production loaders; the speakers folder is empty
    try {
        parlune::testing::wait(
            runtime.prepare(true, CachedModelDirectories{folders().speech(), folders().speakers(), {}}));
        FAIL();
    } catch (const SpeakerModelUnavailable& error) {
        const std::string reason = error.what();
        // The reason has to name the file that could not be read, because it is what the user is
        // shown in the status.
        EXPECT_NE(reason.find((folders().speakers() / "config.json").string()), std::string::npos) << reason;
        EXPECT_EQ(runtime.status(), "Local speech model is ready; speaker labels are off: " + reason);
    }
    EXPECT_TRUE(runtime.isLoaded());
    EXPECT_FALSE(runtime.speakersEnabled());
    parlune::testing::wait(runtime.beginRecording(NemotronTranscriptionQuality::fast, {}));
    // 48000 samples are more than a whole chunk of 40960 and the stream is finished as well, yet
    // with labels off the call succeeds with no intervals.
    EXPECT_TRUE(parlune::testing::wait(runtime.processSpeakerAudio(std::vector<float>(48000, 0.1f), true)).empty());
}

TEST(LocalSpeechRuntimeGate, ServesOverlappingCallsInArrivalOrder)
{
    std::latch release(1);
    // Guards events, which the loader and the speaker model write to off this thread.
    std::mutex mutex;
    std::vector<std::string> events;
    auto speakers = std::make_shared<FakeSpeakerModel>(diarization::SpeakerModelTiming{},
                                                       [&](std::size_t, const FakeSpeakerModel::Feed&) {
                                                           std::lock_guard lock(mutex);
                                                           events.push_back("feed");
                                                           return std::vector<SpeakerSegment>{};
                                                       });
    LocalSpeechRuntime::Loaders loaders;
    loaders.download = [&](const models::ModelCache::Model& model, const CancellationToken&) {
        const bool speech = model.kind == models::ModelCache::Model::Kind::speech;
        // The wait comes before the lock is taken, so the blocked download does not hold the
        // mutex.
        if (speech)
            release.wait();
        std::lock_guard lock(mutex);
        events.push_back(speech ? "download speech" : "download speakers");
        return speech ? folders().speech() : folders().speakers();
    };
    loaders.loadSpeakers = [&](const fs::path&) { return speakers; };
    LocalSpeechRuntime runtime(loaders);

    const QUuid id = QUuid::createUuid();
    // Four overlapping calls whose results depend on their order. A transcription ahead of the
    // load would fail as not loaded, and speaker audio ahead of it would be dropped with no feed
    // recorded.
    auto prepared = runtime.prepare(true, std::nullopt);
    auto first = runtime.transcribe(update(id, noise(3200), false), "en");
    // Exactly one chunk, so it reaches the model without a finish.
    auto fed = runtime.processSpeakerAudio(noise(40960), false);
    // It can be refused as changed only if the first call has already fed its 3200 samples.
    auto second = runtime.transcribe(update(id, noise(1600), false), "en"); // shorter than what the first fed

    // The load reaches its blocked download; nothing queued behind it may finish meanwhile.
    for (const auto until = std::chrono::steady_clock::now() + 50ms; std::chrono::steady_clock::now() < until;)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(first.isReady());
    EXPECT_FALSE(fed.isReady());
    release.count_down();

    EXPECT_NO_THROW(parlune::testing::wait(std::move(prepared)));
    EXPECT_NO_THROW(parlune::testing::wait(std::move(first))); // after the load
    EXPECT_NO_THROW(parlune::testing::wait(std::move(fed)));
    EXPECT_EQ(runtimeErrorOf(std::move(second)), Kind::changedPhrase); // after the first
    // Read without the mutex, since all four tasks have ended by now.
    EXPECT_EQ(events, (std::vector<std::string>{"download speech", "download speakers", "feed"}));
}

// Speaker feed: fake model with 80 ms frames (8 × 160 samples).
TEST(LocalSpeechRuntimeSpeakers, FeedsWholeChunksAndKeepsTheRestPending)
{
    // One scripted run of the speaker stream and what must come of it: the size of each feed in
    // order, and the samples left waiting at the end.
    struct Case {
        const char* name;
        std::vector<std::size_t> calls; // sample counts, each with finish false
        bool finishAtEnd;
        std::vector<std::size_t> fedSizes;
        std::size_t pending;
    };
    // A chunk is 40960 samples, 32 frames of 1280 or 2.56 s. 100000 samples give two chunks and
    // leave 100000 - 81920 = 18080. A finish feeds the rest at its own length, without padding,
    // and with no rest it feeds nothing.
    const std::vector<Case> cases = {
        {"just under a chunk", {40959}, false, {}, 40959},
        {"one more sample", {40959, 1}, false, {40960}, 0},
        {"two chunks and a rest", {100000}, false, {40960, 40960}, 18080},
        {"finish feeds a short tail as it is", {500}, true, {500}, 0},
        {"finish feeds 1279", {1279}, true, {1279}, 0},
        {"finish after a chunk", {41000}, true, {40960, 40}, 0},
        {"finish with nothing", {}, true, {}, 0},
    };
    for (const auto& c : cases) {
        // A new runtime for each case, because a finished stream takes no more audio until the
        // next recording.
        Harness h;
        h.load(true);
        for (std::size_t n : c.calls)
            parlune::testing::wait(h.runtime->processSpeakerAudio(noise(n), false));
        if (c.finishAtEnd)
            parlune::testing::wait(h.runtime->processSpeakerAudio({}, true));
        std::vector<std::size_t> sizes;
        for (const auto& feed : h.speakers->feeds())
            sizes.push_back(feed.samples.size());
        EXPECT_EQ(sizes, c.fedSizes) << c.name;
        EXPECT_EQ(h.runtime->pendingSpeakerSampleCount(), c.pending) << c.name;
        // The finish ends the model's stream once, after the last audio.
        EXPECT_EQ(h.speakers->finishes(), c.finishAtEnd ? 1u : 0u) << c.name;
        // After the finish an empty call is still allowed and returns nothing, while a call with
        // samples is an error.
        if (c.finishAtEnd) {
            EXPECT_TRUE(parlune::testing::wait(h.runtime->processSpeakerAudio({}, false)).empty()) << c.name;
            EXPECT_EQ(runtimeErrorOf(h.runtime->processSpeakerAudio(noise(10), false)), Kind::speakerStreamFinished)
                << c.name;
        }
    }

    Harness h;
    h.load(true);
    // Completes one chunk, so there is one feed to read the model parameters from.
    parlune::testing::wait(h.runtime->processSpeakerAudio(noise(41000), false));
    const auto feed = h.speakers->feeds().at(0);
    EXPECT_FLOAT_EQ(feed.parameters.threshold, 0.5f);
    EXPECT_EQ(feed.parameters.speakerCacheCapacity, 188);
    EXPECT_EQ(feed.parameters.fifoCapacity, 188);
    EXPECT_EQ(feed.parameters.sampleRate, 16000);
}

TEST(LocalSpeechRuntimeSpeakers, KeepsSegmentsOnTheRecordingTimeLineWithinTheAudioFed)
{
    Harness h;
    h.load(true);
    // The stream's segments are on the recording's time line; a step may end before the audio fed so far
    // (it waits for its right context), so a segment may lie before the chunk that completed it.
    h.speakers->setScript([](std::size_t index, const FakeSpeakerModel::Feed& feed) -> std::vector<SpeakerSegment> {
        // When this is handled 40960 samples have been fed, so the second segment is cut from 9.0
        // to 2.56 s.
        if (index == 0)
            return {{0.5f, 1.0f, 0}, {2.0f, 9.0f, 1}};
        // 40960 samples of the first chunk divided by 1280 per frame.
        EXPECT_EQ(feed.framesBefore, 32);
        return {{1.0f, 2.0f, 0},   // before the chunk: a step that waited for its context
                {2.0f, 3.06f, 1},  // across the chunks' boundary
                {2.56f, 2.56f, 2}, // empty
                {3.0f, 20.0f, 3},  // runs past the audio fed
                {std::nanf(""), 4.0f, 0}};
    });
    // One whole chunk and 16000 samples, which the finish in the same call feeds as the second
    // one.
    auto samples = noise(40960 + 16000, 1);
    // Samples are cleaned before they reach the model: a value that is not finite becomes 0, and
    // 7.0 is limited to 1.0. Both are checked on the recorded feed at the end.
    samples[3] = std::numeric_limits<float>::infinity();
    samples[4] = 7.0f;
    const auto intervals = parlune::testing::wait(h.runtime->processSpeakerAudio(samples, true));
    const double end = (40960.0 + 16000.0) / 16000.0;
    // The intervals keep the order of the feeds and are not merged: speaker 1 appears once per
    // chunk although the two overlap. The empty segment and the one with a NaN start are dropped,
    // and 20.0 is cut to 56960 / 16000 = 3.56 s.
    const std::vector<SpeakerInterval> expected = {
        {0.5, 1.0, 0}, {2.0, 2.56, 1}, {1.0, 2.0, 0}, {2.0, 3.06, 1}, {3.0, end, 3}};
    ASSERT_EQ(intervals.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The segments are floats widened to double, so 3.06f is not exactly 3.06.
        EXPECT_NEAR(intervals[i].start, expected[i].start, 1e-6) << i;
        EXPECT_NEAR(intervals[i].end, expected[i].end, 1e-6) << i;
        EXPECT_EQ(intervals[i].speaker, expected[i].speaker) << i;
    }
    const auto fed = h.speakers->feeds().at(0).samples;
    EXPECT_EQ(fed[3], 0.0f);
    EXPECT_EQ(fed[4], 1.0f);
}

TEST(LocalSpeechRuntimeSpeakers, AFailedChunkIsFedAgainAndEarlierIntervalsAreNotLost)
{
    Harness h;
    h.load(true);
    // Atomic because the script may read it on another thread than the one that clears it.
    std::atomic<bool> fail = true;
    h.speakers->setScript([&](std::size_t index, const FakeSpeakerModel::Feed& feed) -> std::vector<SpeakerSegment> {
        if (index == 1 && fail)
            throw std::runtime_error("inference failed");
        (void)index;
        const float t0 = static_cast<float>(feed.framesBefore) * 0.08f;
        return {{t0, t0 + 1.0f, 0}};
    });
    // Two chunks in one call: the first succeeds, the second throws. The exception leaves no way
    // to return the first chunk's interval, so the runtime must hold it for a later call.
    EXPECT_THROW(parlune::testing::wait(h.runtime->processSpeakerAudio(noise(81920), false)), std::runtime_error);
    // The failed chunk is still pending; the first one is not.
    EXPECT_EQ(h.runtime->pendingSpeakerSampleCount(), 40960u);

    // Index 2 is the retried chunk: the fake counts every feed.
    fail = false;
    // No new samples are needed for the retry: an empty call feeds the pending chunk and returns
    // the held interval together with the new one.
    const auto intervals = parlune::testing::wait(h.runtime->processSpeakerAudio({}, false));
    ASSERT_EQ(intervals.size(), 2u);
    EXPECT_NEAR(intervals[0].start, 0.0, 1e-6);
    // The retry starts from the state after chunk 0, so 32 frames at 0.08 s give 2.56 s. Had the
    // failed feed advanced the stream, this would be 5.12 s.
    EXPECT_NEAR(intervals[1].start, 2.56, 1e-6); // chunk 1's audio, placed by samples fed
    EXPECT_EQ(h.speakers->feeds().size(), 3u);
}

TEST(LocalSpeechRuntimeSpeakers, OffOrUnloadedSpeakerPaths)
{
    Harness h;
    h.load(false);
    // With labels off the audio is not stored either, although 50000 samples would fill a chunk.
    EXPECT_TRUE(parlune::testing::wait(h.runtime->processSpeakerAudio(noise(50000), true)).empty());
    EXPECT_EQ(h.runtime->pendingSpeakerSampleCount(), 0u);
    EXPECT_TRUE(h.speakers->feeds().empty());

    // A new recording starts the speaker time line again at its first sample.
    Harness g;
    g.load(true);
    g.speakers->setScript([](std::size_t, const FakeSpeakerModel::Feed& feed) -> std::vector<SpeakerSegment> {
        const float t0 = static_cast<float>(feed.framesBefore) * 0.08f;
        return {{t0, t0 + 0.5f, 0}};
    });
    // The finish closes this stream, so the samples after beginRecording are accepted only because
    // a new recording opens another. Its frame count starts at 0; a continued time line would put
    // the interval at 2.56 s.
    parlune::testing::wait(g.runtime->processSpeakerAudio(noise(40960), true));
    parlune::testing::wait(g.runtime->beginRecording(NemotronTranscriptionQuality::fast, {}));
    const auto intervals = parlune::testing::wait(g.runtime->processSpeakerAudio(noise(40960), false));
    ASSERT_EQ(intervals.size(), 1u);
    EXPECT_NEAR(intervals[0].start, 0.0, 1e-6);
}

// The local road end to end: a WAV of speech-like bursts, read back, cut by the segmenter, decoded
// by the runtime on a tiny random model. Its words are noise; the shape and timing are what count.
TEST(LocalSpeechRuntimeEndToEnd, SegmenterUpdatesFromAWavBecomePhraseTexts)
{
    const fs::path wav = folders().root / "bursts.wav";
    const int rate = 16000;
    std::vector<float> audio(rate * 5, 0.0f);
    // Start and end in seconds. The silences after the bursts last 1.1 s each, long enough for the
    // segmenter to close a phrase.
    const std::vector<std::pair<double, double>> bursts = {{0.5, 1.7}, {2.8, 3.9}};
    std::mt19937 rng(9);
    // A normal distribution has no bounds, so the products are clamped to [-1, 1] below.
    std::normal_distribution<float> d(0.0f, 0.2f);
    for (const auto& [from, to] : bursts)
        for (auto i = static_cast<std::size_t>(from * rate); i < static_cast<std::size_t>(to * rate); ++i)
            audio[i] = std::clamp(d(rng) * static_cast<float>(std::sin(i * 0.05)), -1.0f, 1.0f);
    {
        SF_INFO info{};
        info.samplerate = rate;
        info.channels = 1;
        // Stored as floats, so the samples read back are the ones written, with no rounding to
        // integers.
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* file = sf_open(wav.c_str(), SFM_WRITE, &info);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(sf_writef_float(file, audio.data(), static_cast<sf_count_t>(audio.size())),
                  static_cast<sf_count_t>(audio.size()));
        // Closing completes the file, and has to happen before it is opened again for reading.
        sf_close(file);
    }
    // Zeroed for reading: sf_open fills in the format and the length. With one channel, frames is
    // also the number of floats to make room for.
    SF_INFO info{};
    SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    std::vector<float> read(static_cast<std::size_t>(info.frames));
    sf_readf_float(file, read.data(), info.frames);
    sf_close(file);

    Harness h;
    h.load(true);
    auto segmenter = LocalSpeechSegmenter::forRecording(10);
    struct Phrase {
        std::int64_t start = 0, end = 0;
        int drafts = 0;
        std::string text;
        bool final = false;
    };
    std::map<QUuid, Phrase> phrases;
    std::vector<SpeakerInterval> speakerIntervals;
    // Decodes the updates one after another, waiting for each. A later update of a phrase
    // overwrites the earlier one, so at the end the entry holds the bounds, text and final flag of
    // the last update.
    auto handle = [&](const std::vector<LocalSpeechSegmenter::Update>& updates) {
        for (const auto& u : updates) {
            const std::string text = parlune::testing::wait(h.runtime->transcribe(u, "en"));
            auto& p = phrases[u.id];
            p.start = u.startSample;
            p.end = u.endSample;
            p.text = text;
            p.final = u.isFinal;
            p.drafts += u.isFinal ? 0 : 1;
            EXPECT_EQ(text, parlune::text::trimmed(text));
        }
    };
    const std::size_t batch = 1600; // 100 ms polling passes
    for (std::size_t i = 0; i < read.size(); i += batch) {
        std::vector<float> part(read.begin() + i, read.begin() + std::min(read.size(), i + batch));
        handle(segmenter.append(part));
        auto got = parlune::testing::wait(h.runtime->processSpeakerAudio(part, false));
        speakerIntervals.insert(speakerIntervals.end(), got.begin(), got.end());
    }
    // Closes a phrase that is still open when the audio ends and decodes what that yields.
    handle(segmenter.finish());
    parlune::testing::wait(h.runtime->processSpeakerAudio({}, true));

    // An assertion, because the phrases are indexed by burst below.
    ASSERT_EQ(phrases.size(), bursts.size());
    std::vector<Phrase> ordered;
    for (const auto& [id, p] : phrases)
        ordered.push_back(p);
    // The map is ordered by random ids, so the phrases have to be sorted by time before they can
    // be matched with the bursts.
    std::sort(ordered.begin(), ordered.end(), [](const Phrase& a, const Phrase& b) { return a.start < b.start; });
    for (std::size_t k = 0; k < bursts.size(); ++k) {
        const auto& p = ordered[k];
        EXPECT_TRUE(p.final) << k;
        EXPECT_GE(p.drafts, 1) << k;
        // Each phrase opens shortly before its burst (pre-roll) and closes within the silence after it.
        EXPECT_NEAR(static_cast<double>(p.start) / rate, bursts[k].first, 0.25) << k;
        EXPECT_GT(static_cast<double>(p.end) / rate, bursts[k].second) << k;
        // The margin is shorter than the silence: the first phrase must end before 1.7 + 0.9 = 2.6
        // s, ahead of the second burst at 2.8 s.
        EXPECT_LT(static_cast<double>(p.end) / rate, bursts[k].second + 0.9) << k;
    }
    // Every sample went to the speaker model: two full chunks and the remainder.
    std::size_t fed = 0;
    // The 80000 samples arrive as 40960 and then 39040 at the finish; the sum shows that none was
    // dropped or fed twice.
    for (const auto& f : h.speakers->feeds())
        fed += f.samples.size();
    EXPECT_EQ(fed, read.size());
}

TEST(LocalSpeechRuntimeEndToEnd, TheRealSpeakerModelLabelsCaptionsThroughTheSpeakerAssignment)
{
    // A tiny speaker model whose head leans to its second speaker, loaded by the production loader.
    const fs::path speakerFolder = folders().root / "real-speakers";
    diarization::testmodel::WriteOptions options;
    options.seed = 21;
    // One value per speaker. Index 1 alone is positive, and labels count from one, so the captions
    // below must read "Speaker 2".
    options.speakerBias = {-6.0f, 6.0f, -6.0f, -6.0f};
    diarization::testmodel::writeModel(speakerFolder, diarization::testmodel::tinyConfig(), options);
    // Empty loaders stand for the production ones, so the speaker model is really read from its
    // folder.
    LocalSpeechRuntime runtime({{}, {}, {}});
    parlune::testing::wait(runtime.prepare(true, CachedModelDirectories{folders().speech(), speakerFolder, {}}));
    parlune::testing::wait(runtime.beginRecording(NemotronTranscriptionQuality::fast, {}));

    const std::vector<float> audio = toneBursts(88000, 4); // 5.5 s: two whole chunks and 6080 samples
    std::vector<SpeakerInterval> intervals;
    // Passes of 1600 samples do not line up with the chunks: the first chunk is completed inside
    // the 26th pass, so the runtime has to split that pass and keep the rest.
    for (std::size_t i = 0; i < audio.size(); i += 1600) {
        std::vector<float> part(audio.begin() + i, audio.begin() + std::min(audio.size(), i + 1600));
        auto got = parlune::testing::wait(runtime.processSpeakerAudio(part, false));
        intervals.insert(intervals.end(), got.begin(), got.end());
    }
    auto last = parlune::testing::wait(runtime.processSpeakerAudio({}, true));
    intervals.insert(intervals.end(), last.begin(), last.end());
    EXPECT_EQ(runtime.pendingSpeakerSampleCount(), 0u);

    // The same model fed the same chunks directly, then finished: the runtime kept its segments on the
    // recording's time line, clipped to the audio fed, and every sample reached the model.
    diarization::SortformerSpeakerModel direct(diarization::loadSortformerModel(speakerFolder));
    // Feeding does not change a state in place: each result brings the next one, which must be
    // handed to the following call.
    std::shared_ptr<const diarization::StreamingState> state = direct.makeStreamingState();
    std::vector<SpeakerInterval> expected;
    std::int64_t fed = 0;
    // Repeats the runtime's clipping: a segment is limited to the span from 0 to the audio fed so
    // far and dropped if nothing remains. It reads fed by reference, so fed must be up to date
    // when it runs.
    const auto keep = [&](const diarization::FeedResult& result) {
        for (const auto& s : result.segments) {
            const double a = std::max(0.0, static_cast<double>(s.start));
            const double b = std::min(static_cast<double>(s.end), fed / 16000.0);
            if (a < b)
                expected.push_back({a, b, s.speaker});
        }
        state = result.state;
    };
    for (const std::int64_t size : {40960, 40960, 6080}) {
        const std::vector<float> chunk(audio.begin() + fed, audio.begin() + fed + size);
        auto result = direct.feed(tensor::Array::fromFloats(chunk, {size}), state, {}).get();
        // Before keep, so that the chunk just fed counts: the first limit is 40960 / 16000 = 2.56
        // s, and with the old value it would be 0 and drop everything.
        fed += size;
        keep(result);
    }
    // The finish can still bring segments for frames that waited for their right context; their
    // limit is the full 5.5 s.
    keep(direct.finish(state, {}).get());
    // Compared exactly, since both sides run the same model on the same chunks.
    EXPECT_EQ(intervals, expected);
    ASSERT_FALSE(intervals.empty());
    // 88000 / 16000, so the last interval reaches the very end of the recording.
    EXPECT_DOUBLE_EQ(intervals.back().end, 5.5);

    // Captions over the recording get the second speaker, shown as "Speaker 2".
    auto label = [&](double start, double end) -> std::string {
        // The result is a variant: a speaker index, a mark for several speakers, or a remaining
        // case that gets an empty label.
        const auto outcome = SpeakerInterval::dominantSpeaker(intervals, start, end);
        if (const auto* k = std::get_if<std::int64_t>(&outcome))
            return "Speaker " + std::to_string(*k + 1);
        return std::holds_alternative<SpeakerInterval::SeveralSpeakers>(outcome) ? "Multiple speakers" : "";
    };
    // The second span crosses the chunk boundary at 2.56 s and the third the one at 5.12 s, so a
    // label must hold where the segments of two feeds meet.
    for (const auto& [start, end] : std::vector<std::pair<double, double>>{{0.3, 2.0}, {2.4, 3.1}, {5.0, 5.5}})
        EXPECT_EQ(label(start, end), "Speaker 2") << start;
}

// The runtime's tasks resume through this thread's event loop.
int main(int argc, char** argv)
{
    // Must exist before the first test waits on a task, and live until the last one has run.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
