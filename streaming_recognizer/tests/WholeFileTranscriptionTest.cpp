/*
 * Checks transcription of complete recordings against results assembled by hand from lower-level
 * calls. The fixture writes a tiny model to disk once and shares it among its tests, which feed it
 * seeded noise. One pass is compared with a direct feature decode, overlapping windows with a
 * merge rebuilt in the test, and chunked feeding with a single streaming session. Since both sides
 * run the same model, no transcript has to be recorded. The remaining tests cover the window
 * arithmetic, which needs no model, the order of streamed items, and loading through a resolver.
 */
#include "streaming_recognizer/LogMelFrontEnd.h"
#include "core/Text.h"
#include "streaming_recognizer/StreamSession.h"
#include "streaming_recognizer/WholeFileTranscription.h"
#include "streaming_recognizer/tests/RecognizerTesting.h"
#include "tools/make-test-model/TestModelWriter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

using namespace parlune::asr;
using parlune::tensor::Array;
namespace t = parlune::tensor;
namespace fs = std::filesystem;

namespace {

class WholeFile : public testing::Test {
protected:
    // Runs once for the whole suite, as writing and loading a model for each test would be wasted
    // work. The tests must therefore leave s_model unchanged.
    static void SetUpTestSuite()
    {
        s_root = tests::makeSuiteFolder("parlune-whole");
        testmodel::WriteOptions options;
        options.seed = 5;
        testmodel::writeModel(s_root / "model", testmodel::tinyConfig(), options);
        s_model = NemotronASRModel::loadModel(s_root / "model", t::DType::float32);
    }
    static void TearDownTestSuite()
    {
        // The fixture's reference goes first, so that it no longer holds a model loaded from the
        // folder when the folder is deleted.
        s_model.reset();
        tests::removeSuiteFolder(s_root);
    }
    static fs::path s_root;
    static std::shared_ptr<NemotronASRModel> s_model;
};
fs::path WholeFile::s_root;
std::shared_ptr<NemotronASRModel> WholeFile::s_model;

// Gaussian noise around 0 with deviation 0.2, repeatable for a given seed. The standard does not
// fix the algorithm of normal_distribution, so values may differ between standard libraries; tests
// should compare two computations on them, not stored numbers.
Array audio(int64_t samples, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.2f);
    std::vector<float> v(static_cast<size_t>(samples));
    for (float& x : v)
        x = d(rng);
    return Array::fromFloats(v, {samples});
}

} // namespace

TEST(TranscriptionWindows, CoverTheAudioWithBoundedPasses)
{
    struct Case {
        const char* what;
        int64_t samples;
        double chunkDuration;
        size_t count;
        int64_t window, step;
    };
    const int64_t sr = 16000;
    // A window starts at each multiple of the step below the audio's end, even if the one before
    // already reached it. With 900000 samples the starts are 0, 448000 and 896000: the second
    // window could run to 928000, yet a third of 4000 samples follows. Asking for 1200 s still
    // gives 60 s windows, and 1200 / 58 rounds up to 21 of them. The step never falls below one
    // sample, or the last case would not end.
    const std::vector<Case> cases = {
        {"short audio in one pass", 10 * sr, 1200, 1, 10 * sr, 0},
        {"no chunking asked", 50 * sr, 0, 1, 50 * sr, 0},
        {"30 s windows, 2 s overlap", 100 * sr, 30, 4, 480000, 448000},
        {"a last window shorter than the overlap", 900000, 30, 3, 480000, 448000},
        {"3 s windows overlap by 2 s", 10 * sr, 3, 10, 3 * sr, sr},
        {"20 minutes still in bounded passes", 1200 * sr, 1200, 21, 60 * sr, 58 * sr},
        {"no chunking asked, long audio", 150 * sr, -1, 3, 60 * sr, 58 * sr},
        {"a chunk below one sample", 3 * sr, 1e-9, 3 * sr, 1, 1},
    };
    for (const auto& c : cases) {
        const auto w = transcriptionWindows(c.samples, sr, c.chunkDuration);
        ASSERT_EQ(w.size(), c.count) << c.what;
        EXPECT_EQ(w.front().start, 0) << c.what;
        EXPECT_EQ(w.back().end, c.samples) << c.what;
        EXPECT_EQ(w.front().end - w.front().start, c.window) << c.what;
        // With a single window there is no step to measure; such rows carry 0.
        if (w.size() > 1) {
            EXPECT_EQ(w[1].start - w[0].start, c.step) << c.what;
        }
    }
}

TEST_F(WholeFile, OnePassEqualsTheFeatureDecode)
{
    const Array a = audio(16000 * 3, 1);
    TranscriptionSettings settings = defaultTranscriptionSettings(*s_model);
    EXPECT_EQ(settings.language, s_model->defaultLanguage);
    // A language other than the one just asserted as default, so that the test notices if the
    // setting is dropped on the way to the decoder.
    settings.language = "de-DE";
    const TranscriptionResult r = transcribeWhole(*s_model, a, settings);
    const NemoAlignedResult direct =
        decodeWholeFeatures(*s_model, computeLogMelFeatures(a, s_model->preprocessConfig), settings.language);
    // Without this, two empty transcripts would agree and the comparisons below would prove
    // nothing.
    EXPECT_FALSE(direct.text().empty());
    EXPECT_EQ(r.text, direct.text());
    EXPECT_EQ(r.segments, direct.segments());
    EXPECT_EQ(r.language, "de-DE");
    EXPECT_EQ(r.totalTokens, 0);

    const TranscriptionResult empty = transcribeWhole(*s_model, Array::zeros({0}), settings);
    EXPECT_TRUE(empty.text.empty());
    EXPECT_TRUE(empty.segments.empty());
}

// Windows of 4 s start every 2 s up to the audio's end; each is decoded on its own, its tokens
// moved by the window's start, and the lists merged in order with a 2 s overlap.
TEST_F(WholeFile, WindowedTokensArePlacedOnTheRecordingTimeLine)
{
    const int64_t sr = 16000;
    const Array a = audio(sr * 9, 2);
    const std::vector<float> samples = a.toFloats();
    std::vector<NemoAlignedToken> expected;
    size_t windowsWithTokens = 0;
    for (const int64_t second : {0, 2, 4, 6, 8}) {
        const auto from = samples.begin() + second * sr;
        // The recording lasts 9 s, so the window at 6 s holds 3 s and the one at 8 s only 1 s; the
        // minimum keeps the range inside the samples.
        const std::vector<float> values(from, from + std::min<int64_t>(4 * sr, samples.end() - from));
        const Array part = Array::fromFloats(values, {static_cast<int64_t>(values.size())});
        const NemoAlignedResult decoded =
            decodeWholeFeatures(*s_model, computeLogMelFeatures(part, s_model->preprocessConfig), "en-US");
        std::vector<NemoAlignedToken> tokens;
        for (const auto& sentence : decoded.sentences())
            for (NemoAlignedToken token : sentence.tokens()) {
                // The decoder counts time from the start of its own window. Tokens are copied in
                // the loop, so the shift leaves the decoded result untouched.
                token.start += static_cast<double>(second);
                tokens.push_back(token);
            }
        windowsWithTokens += tokens.empty() ? 0 : 1;
        // Merging needs tokens on both sides. The first non-empty list is taken as it is, and an
        // empty one changes nothing.
        if (expected.empty() || tokens.empty()) {
            expected = expected.empty() ? tokens : expected;
            continue;
        }
        // The contiguous-run merge is tried first, and its NemoAlignmentError selects the
        // common-subsequence merge. The order matters, because the two may join the same lists
        // differently.
        try {
            expected = mergeByContiguousRun(expected, tokens, 2.0);
        } catch (const NemoAlignmentError&) {
            expected = mergeByCommonSubsequence(expected, tokens, 2.0);
        }
    }
    // Four lists with tokens mean at least three real merges; with fewer the test could pass
    // without exercising the overlap.
    ASSERT_GE(windowsWithTokens, 4u);

    TranscriptionSettings settings = defaultTranscriptionSettings(*s_model);
    // 4 s windows with the 2 s overlap give the 2 s step used in the loop above.
    settings.chunkDuration = 4;
    settings.language = "en-US";
    const TranscriptionResult r = transcribeWhole(*s_model, a, settings);
    const NemoAlignedResult merged = makeAlignedResult(groupTokensIntoSentences(expected));
    EXPECT_EQ(r.segments, merged.segments());
    EXPECT_EQ(r.text, merged.text());
    // No window is longer than 4 s, so an end beyond 8 s shows that window offsets were added.
    EXPECT_GT(r.segments.back().end, 8.0);
}

TEST_F(WholeFile, StreamYieldsPiecesThenOneResult)
{
    const Array a = audio(16000 * 4, 3);
    const auto items = transcribeWholeStream(*s_model, a, defaultTranscriptionSettings(*s_model));
    ASSERT_GE(items.size(), 2u);
    std::string joined;
    // Every item but the last must be a non-empty string. Writing i + 1 < size avoids subtracting
    // from an unsigned size.
    for (size_t i = 0; i + 1 < items.size(); ++i) {
        const auto* piece = std::get_if<std::string>(&items[i]);
        ASSERT_NE(piece, nullptr);
        EXPECT_FALSE(piece->empty());
        joined += *piece;
    }
    const auto* result = std::get_if<TranscriptionResult>(&items.back());
    ASSERT_NE(result, nullptr);
    // The pieces carry their own spacing: joined with nothing between them they give the final
    // text.
    EXPECT_EQ(joined, result->text);
    EXPECT_DOUBLE_EQ(result->totalTime, 4.0);

    const auto none = transcribeWholeStream(*s_model, Array::zeros({0}), defaultTranscriptionSettings(*s_model));
    // Empty audio still yields the closing result, so a reader can rely on the last item being
    // one.
    ASSERT_EQ(none.size(), 1u);
    EXPECT_TRUE(std::get<TranscriptionResult>(none.front()).text.empty());
}

TEST_F(WholeFile, ChunkedFeedingMatchesOneSession)
{
    const Array a = audio(16000 * 3, 4);
    const std::vector<float> samples = a.toFloats();
    TranscriptionSettings settings = defaultTranscriptionSettings(*s_model);
    settings.language = "de-DE";
    // The yardstick: all samples in one append, then finish(), which has to come before the text,
    // tokens and segments are compared.
    NemotronASRStreamSession reference(s_model, settings.language);
    reference.appendSamples(samples);
    reference.finish();

    // 16 000 samples a second; a chunk that rounds below one sample feeds one sample at a time.
    for (const auto& [ms, perChunk] : std::vector<std::pair<int64_t, int64_t>>{{100, 1600}, {1, 16}, {0, 1}, {-20, 1}})
        EXPECT_EQ(samplesPerChunk(ms), perChunk) << ms;
    // 100 ms feeds the 48000 samples in 30 chunks, 0 ms one sample at a time. The outcome must not
    // depend on where the cuts fall.
    for (const int64_t ms : {100, 0}) {
        std::string reported;
        const TranscriptionResult r =
            transcribeInChunks(s_model, a, settings, ms, [&](const std::string& piece) { reported += piece; });
        EXPECT_EQ(r.text, parlune::text::trimmed(reference.emittedText())) << ms;
        EXPECT_EQ(r.totalTokens, static_cast<int64_t>(reference.allTokenIds().size())) << ms;
        EXPECT_EQ(r.segments, reference.segments()) << ms;
        // The reported pieces are trimmed before comparing, as the raw stream may begin or end
        // with spaces that the result's text lacks.
        EXPECT_EQ(parlune::text::trimmed(reported), r.text) << ms;
    }
}

TEST_F(WholeFile, LoadFromRepository)
{
    bool resolved = false;
    RepositoryResolver resolver;
    resolver.isValidIdentifier = [](std::string_view id) { return id.find('/') != std::string_view::npos; };
    std::optional<std::string> tokenSeen;
    // Stands in for the repository lookup by returning the suite's own model folder, and records
    // what it was asked. It captures locals by reference, so each load has to be finished with
    // get() before the test returns.
    resolver.resolve = [&](const std::string&, const std::optional<std::string>& token, const std::string& extension) {
        resolved = true;
        tokenSeen = token;
        EXPECT_EQ(extension, "safetensors");
        return s_root / "model";
    };

    // The call itself does not throw; the error surfaces at get(). The resolved flag then shows
    // that the identifier was checked before the resolver was asked.
    auto bad = loadFromRepository("not an id", t::DType::float32, resolver);
    try {
        bad.get();
        ADD_FAILURE() << "an invalid identifier loaded";
    } catch (const RepositoryError& e) {
        EXPECT_STREQ(e.what(), "Invalid repository ID: not an id");
        EXPECT_EQ(e.code, 1);
    }
    EXPECT_FALSE(resolved);

    setenv("HF_TOKEN", "secret-from-env", 1);
    auto model = loadFromRepository("owner/model", t::DType::float32, resolver).get();
    // Cleared only after get(), because the load may read the variable at any time until then.
    // Unsetting also drops a value the process had inherited.
    unsetenv("HF_TOKEN");
    ASSERT_TRUE(model);
    EXPECT_EQ(model->vocabulary, s_model->vocabulary);
    EXPECT_EQ(tokenSeen, "secret-from-env");
}
