// The notes of a 60-minute meeting as a person waits for them, at the real Qwen 3.5 4B dimensions
// with random 4-bit weights made in memory, on 2, 4 and 8 threads: from Stop to the notes written
// into the saved transcript. A generated conversation of 360 turns (one every 10 s, about 9 000
// words) is saved as the session saves it at Stop; the notes engine then splits its snapshot into
// parts that fit the 8192-token window (every candidate measured with the real tokenizer and chat
// template), writes each part's notes and the digest of the parts, and the file is written again
// with the notes block. Random weights never end their notes, so each answer's generation is cut
// where a notes answer of the length the instructions ask for would end (about 350 words for a
// part, 300 for the digest, citing the turns the part holds: their token count with the real
// tokenizer, and the end of turn), and the engine gets that text as the answer, so that its checks
// and the digest see notes. `peak_memory_mib` is the resident peak during the job, the loaded model
// included (`model_memory_mib`). The Qwen tokenizer comes from the fixture cache
// (scripts/deps/tokenizer.sh); PARLUNE_FIXTURES_DIR overrides its place.
//
//   bench_notes --benchmark_filter='StopToNotes/threads:8'

#include "Parlune/transcripts/TranscriptDocument.h"
#include "Parlune/intelligence/LocalNotesModel.h"
#include "Parlune/intelligence/MeetingNotes.h"
#include "Parlune/intelligence/NotesEngineCore.h"
#include "Parlune/intelligence/NotesOutputCheck.h"
#include "bench/common/ProcessMemory.h"
#include "bench/common/RandomWeights.h"
#include "bench/common/Runs.h"
#include "platform/system_language_model/SystemLanguageModel.h"
#include "tensor/kernels/Kernels.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace parlune::intelligence;
namespace transcripts = parlune::transcripts;
namespace lm = parlune::language_model;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using parlune::bench::resetPeakResident;
using parlune::bench::statusMiB;

constexpr int kMeetingMinutes = 60;
constexpr int kTurnSeconds = 10;
constexpr int kWordsPerTurn = 25;
constexpr int kPartAnswerWords = 350;
constexpr int kDigestAnswerWords = 300;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::uint64_t next(std::uint64_t& s)
{
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s >> 33;
}

// The final captions of the meeting: three speakers taking turns of plain business talk.
std::vector<SnapshotCaption> meetingCaptions()
{
    static const char* words[] = {
        "budget",    "quarter", "hiring",     "release",   "customer", "review",  "we",        "should",   "the",
        "plan",      "next",    "week",       "Sarah",     "agreed",   "numbers", "marketing", "send",     "figures",
        "Friday",    "risk",    "timeline",   "and",       "maybe",    "because", "team",      "I",        "think",
        "that",      "is",      "a",          "good",      "point",    "but",     "we",        "need",     "to",
        "check",     "with",    "finance",    "first",     "it",       "was",     "not",       "clear",    "whether",
        "launch",    "moves",   "onboarding", "support",   "tickets",  "went",    "up",        "last",     "month",
        "so",        "let's",   "schedule",   "follow-up", "contract", "renewal", "partners",  "feedback", "design",
        "prototype", "testing", "delayed",    "two",       "days",     "Tom",     "will",      "draft",    "proposal",
        "by",        "Monday",  "for",        "board",     "meeting",  "pricing", "discount",  "region",
    };
    constexpr std::size_t wordCount = sizeof words / sizeof *words;
    std::vector<SnapshotCaption> out;
    std::uint64_t s = 7;
    const auto start = std::chrono::milliseconds(1797253200000); // 2026-12-14 14:20 UTC
    for (int turn = 0; turn < kMeetingMinutes * 60 / kTurnSeconds; ++turn) {
        std::string text;
        for (int w = 0; w < kWordsPerTurn; ++w)
            text += (w ? " " : "") + std::string(words[next(s) % wordCount]);
        text += ".";
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", turn);
        out.push_back({id, transcripts::TimePoint(start + std::chrono::seconds(turn * kTurnSeconds)), text, true,
                       "Speaker " + std::to_string(turn % 3 + 1)});
    }
    return out;
}

// Notes of about `words` words under the instructions' headings, citing the bare turn ids of
// `references` (the part's, or for the digest the parts' notes').
std::string notesAnswer(const std::vector<std::string>& references, int words)
{
    static const char* sentences[] = {
        "The team reviewed the quarterly budget against the January plan and found marketing spend above target",
        "Finance will check the figures before the board meeting and report back to the group",
        "The release timeline moved by two days because prototype testing was delayed",
        "Support tickets went up last month after the onboarding change and need a closer look",
        "Pricing for the new region is still open and depends on the partners' feedback",
        "Tom agreed to draft the contract renewal proposal by Monday for review",
    };
    static const char* headings[] = {"## Summary", "## Decisions", "## Agreed actions", "## Suggested follow-ups",
                                     "## Open questions"};
    std::vector<std::string> turns;
    for (const std::string& r : references) {
        const std::size_t bar = r.find('|');
        std::string turn = r.substr(1, (bar == std::string::npos ? r.size() - 1 : bar) - 1);
        if (!turn.empty() && turn.front() == 'T' && std::find(turns.begin(), turns.end(), turn) == turns.end())
            turns.push_back(turn);
    }
    std::string out;
    int written = 0, sentence = 0;
    for (int section = 0; section < 5; ++section) {
        out += (section ? "\n\n" : "") + std::string(headings[section]) + "\n";
        const int quota = (words * (section + 1)) / 5;
        while (written < quota) {
            const std::string text = sentences[sentence % 6];
            out += "\n- " + text;
            if (!turns.empty())
                out += " [" + turns[(std::size_t(sentence) * 7919) % turns.size()] + "]";
            out += ".";
            written += int(std::count(text.begin(), text.end(), ' ')) + 2;
            ++sentence;
        }
    }
    return out;
}

// The loaded model, whose answers are cut and stand in for notes.
class CutNotesModel final : public LocalNotesModel {
public:
    explicit CutNotesModel(std::shared_ptr<RuntimeNotesModel> model) : m_model(std::move(model)) {}

    std::size_t tokenCount(std::string_view text) const override { return m_model->tokenCount(text); }
    std::vector<lm::TokenId> chatTokens(const nlohmann::json& messages) const override
    {
        // The engine encodes a call's messages right before generating it: the last ones are its.
        m_lastMessages = messages;
        return m_model->chatTokens(messages);
    }
    lm::GenerationCompletion generate(std::span<const lm::TokenId> prompt, const lm::GenerateParameters& parameters,
                                      const parlune::CancellationToken& cancellation,
                                      const lm::GenerationHandler& handler) override
    {
        const std::string user = m_lastMessages.at(1).at("content").get<std::string>();
        const bool digest = m_lastMessages.at(0).at("content").get<std::string>() ==
                            notesInstructions(MeetingIntelligenceTask::notesDigest, false);
        const std::string answer =
            notesAnswer(evidence::extractEvidenceReferences(user), digest ? kDigestAnswerWords : kPartAnswerWords);
        const int answerTokens = int(m_model->tokenCount(answer)) + 1; // and the end of turn
        lm::GenerateParameters cut = parameters;
        cut.maxTokens = std::min(parameters.maxTokens, answerTokens);
        lm::GenerationCompletion done = m_model->generate(prompt, cut, cancellation, [&](const lm::GenerationEvent& e) {
            if (const auto* completion = std::get_if<lm::CompletionEvent>(&e)) {
                lm::CompletionEvent ended = *completion;
                if (ended.info.stopReason == lm::StopReason::length && ended.info.generatedTokens == answerTokens)
                    ended.info.stopReason = lm::StopReason::endOfSequence;
                handler(lm::ChunkEvent{answer});
                handler(ended);
            } else if (std::holds_alternative<lm::TokenEvent>(e)) {
                handler(e);
            }
        });
        promptTokens += done.promptTokens;
        reusedTokens += done.reusedPromptTokens;
        outputTokens += done.generatedTokens;
        promptSeconds += done.promptSeconds;
        outputSeconds += done.generateSeconds;
        ++calls;
        // A job takes minutes: each call is shown as it ends.
        std::fprintf(stderr, "  %s: %d prompt tokens (%d of them kept) in %.1f s, %d answer tokens in %.1f s\n",
                     digest ? "digest" : "part", done.promptTokens, done.reusedPromptTokens, done.promptSeconds,
                     done.generatedTokens, done.generateSeconds);
        return done;
    }

    long promptTokens = 0, reusedTokens = 0, outputTokens = 0, calls = 0;
    double promptSeconds = 0, outputSeconds = 0;

private:
    std::shared_ptr<RuntimeNotesModel> m_model;
    mutable nlohmann::json m_lastMessages;
};

struct Loaded {
    std::shared_ptr<CutNotesModel> model;
    std::vector<SnapshotCaption> captions;
    double modelMiB = 0;
};

std::optional<Loaded>& loaded()
{
    static std::optional<Loaded> value;
    return value;
}

bool prepare(benchmark::State& state)
{
    if (loaded())
        return true;
    const char* dir = std::getenv("PARLUNE_FIXTURES_DIR");
    const auto folder = fs::path(dir ? dir : PARLUNE_DEFAULT_FIXTURES_DIR) / "tokenizer-qwen3-3.7.2";
    if (!fs::exists(folder / "tokenizer.json")) {
        state.SkipWithError("tokenizer fixture missing (run scripts/install-deps)");
        return false;
    }
    // The tokenizer's own chat template (with the thinking switch).
    lm::Tokenizer tokenizer =
        lm::Tokenizer::fromJson(readFile(folder / "tokenizer.json"), readFile(folder / "tokenizer_config.json"));
    const lm::ModelConfig config = parlune::bench::qwen35_4b();
    std::shared_ptr<const lm::LanguageModel> model = lm::createModel(config, parlune::bench::randomWeights(config));
    std::vector<lm::TokenId> eos;
    if (auto id = tokenizer.tokenToId("<|im_end|>"))
        eos.push_back(*id);
    auto runtime = std::make_shared<RuntimeNotesModel>(
        lm::ModelContext{std::move(model), std::move(tokenizer), config, std::move(eos)});
    loaded().emplace(Loaded{std::make_shared<CutNotesModel>(std::move(runtime)), meetingCaptions(), 0});
    loaded()->modelMiB = statusMiB("VmRSS");
    return true;
}

void StopToNotes(benchmark::State& state)
{
    if (!prepare(state))
        return;
    const int threads = int(state.range(0));
    parlune::tensor::kernels::setThreadCount(threads);
    Loaded& l = *loaded();
    NotesEngineCore core(parlune::system_language_model::systemLanguageModel());
    core.setLocalModel(l.model);
    const fs::path folder = fs::temp_directory_path() / ("parlune-bench-notes-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const transcripts::DateFormatting formatting{"en_US", "UTC"};

    std::vector<transcripts::TranscriptSegment> segments;
    for (const SnapshotCaption& c : l.captions)
        segments.push_back({c.timestamp, c.originalText, {}, "en", c.speakerLabel});
    const transcripts::TimePoint start = l.captions.front().timestamp;
    const transcripts::TimePoint end = start + std::chrono::minutes(kMeetingMinutes);

    double seconds = 0, peak = 0, last = 0;
    bool measured = true;
    std::size_t parts = 0, words = 0, transcriptTokens = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path location = folder / "transcript.md";
        fs::remove(location);
        l.model->promptTokens = l.model->reusedTokens = l.model->outputTokens = l.model->calls = 0;
        l.model->promptSeconds = l.model->outputSeconds = 0;
        measured = resetPeakResident() && measured;
        state.ResumeTiming();

        const auto t0 = Clock::now();
        // Stop: the transcript saved, its snapshot handed to the notes job.
        auto rendered = transcripts::TranscriptDocument::make(segments, start, end, formatting);
        transcripts::TranscriptDocument exported{makeSnapshot(l.captions, "UTC"), std::move(rendered.header),
                                                 std::move(rendered.body)};
        const std::string saved = exported.document();
        const fs::path written = transcripts::writeTranscriptFile(saved, location, std::nullopt);

        MeetingNotes notes;
        notes.markdown = core.meetingNotes(exported.transcript.text, "", MeetingIntelligenceProvider::localModel, {},
                                           [&](const NotesProgress& progress) { parts = std::size_t(progress.parts); });
        notes.provider = MeetingIntelligenceProvider::localModel;
        notes.transcriptFingerprint = exported.transcript.fingerprint;
        notes.segmentCount = exported.transcript.segmentCount;
        transcripts::writeTranscriptFile(exported.document(transcriptNotes(notes, formatting)), written, saved);
        last = std::chrono::duration<double>(Clock::now() - t0).count();
        seconds += last;

        state.PauseTiming();
        peak = std::max(peak, statusMiB("VmHWM"));
        transcriptTokens = l.model->tokenCount(exported.transcript.text);
        words = 0;
        for (const SnapshotCaption& c : l.captions)
            words += std::size_t(std::count(c.originalText.begin(), c.originalText.end(), ' ') + 1);
        state.ResumeTiming();
    }
    fs::remove_all(folder);
    const double n = double(state.iterations());
    state.counters["threads"] = threads;
    state.counters["meeting_minutes"] = kMeetingMinutes;
    state.counters["stop_to_notes_s"] = seconds / n;
    state.counters["transcript_words"] = double(words);
    state.counters["transcript_tokens"] = double(transcriptTokens);
    state.counters["parts"] = double(parts);
    state.counters["model_calls"] = double(l.model->calls);
    state.counters["prompt_tokens"] = double(l.model->promptTokens);
    state.counters["reused_prompt_tokens"] = double(l.model->reusedTokens);
    state.counters["output_tokens"] = double(l.model->outputTokens);
    // Of the last run: the model's prefill and answer tokens; the rest is the split, the checks and
    // the files.
    state.counters["prefill_s"] = l.model->promptSeconds;
    state.counters["answer_s"] = l.model->outputSeconds;
    state.counters["other_s"] = last - l.model->promptSeconds - l.model->outputSeconds;
    state.counters["model_memory_mib"] = l.modelMiB;
    state.counters["peak_memory_mib"] = measured ? peak : -1;
}

} // namespace

int main(int argc, char** argv)
{
    // Repetitions give the median and the worst of the runs; a job takes minutes on a loaded machine,
    // so PARLUNE_BENCH_REPETITIONS may set fewer (or more) than 3.
    const char* repetitions = std::getenv("PARLUNE_BENCH_REPETITIONS");
    parlune::bench::repeatOverThreads(benchmark::RegisterBenchmark("StopToNotes", StopToNotes),
                                      repetitions ? std::max(1, std::atoi(repetitions)) : 3);
    return parlune::bench::runBenchmarks(argc, argv);
}
