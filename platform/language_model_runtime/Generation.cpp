/*
 * Turns a prompt into sampled tokens and a stream of events. Both generate() overloads end in
 * run(), which feeds the prompt through the model in steps and then loops: it draws a token from
 * the latest logits, passes it through the OutputStream for text and tool calls, and feeds it back
 * for new logits. The model state carries the sequence from one forward pass to the next. The
 * overload with a cache decides beforehand which kept state to start from and where to cut the
 * prompt, and gets the state at that cut back through a callback.
 */
#include "platform/language_model_runtime/Generation.h"

#include "tensor/kernels/Reductions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <numeric>
#include <stdexcept>

namespace parlune::language_model {

std::string_view stopReasonName(StopReason reason)
{
    switch (reason) {
    case StopReason::endOfSequence: return "endOfSequence";
    case StopReason::length: return "length";
    case StopReason::cancelled: return "cancelled";
    }
    return "";
}

TokenId greedyToken(std::span<const float> logits)
{
    if (logits.empty())
        throw std::invalid_argument("no logits to choose from");
    return static_cast<TokenId>(tensor::kernels::firstLargest(logits.data(), logits.size()));
}

Sampler::Sampler(const GenerateParameters& parameters) : m_p(parameters), m_random(parameters.seed) {}

TokenId Sampler::sample(std::vector<float>& logits, std::span<const TokenId> history)
{
    if (logits.empty())
        throw std::invalid_argument("no logits to sample from");
    const auto vocab = static_cast<TokenId>(logits.size());
    const std::size_t window = static_cast<std::size_t>(std::max(0, m_p.repetitionContextSize));
    // The min keeps the unsigned subtraction from wrapping: 5 tokens of history with a window of
    // 20 give offset 0, the whole history.
    const auto recent = history.subspan(history.size() - std::min(window, history.size()));
    if (!recent.empty() && (m_p.repetitionPenalty || m_p.presencePenalty || m_p.frequencyPenalty)) {
        // Counting first means an id seen three times gets the repetition and presence penalties
        // once, while the frequency penalty scales with the 3. Ids outside the vocabulary are
        // skipped because they would index past the logits.
        std::map<TokenId, int> counts;
        for (TokenId id : recent)
            if (id >= 0 && id < vocab)
                ++counts[id];
        for (const auto& [id, n] : counts) {
            // The sign decides the operation so that a penalty above 1 lowers the logit either
            // way: with 1.25, 2 becomes 1.6 and -2 becomes -2.5.
            float& l = logits[size_t(id)];
            if (m_p.repetitionPenalty && *m_p.repetitionPenalty > 0)
                l = l < 0 ? l * *m_p.repetitionPenalty : l / *m_p.repetitionPenalty;
            if (m_p.presencePenalty)
                l -= *m_p.presencePenalty;
            if (m_p.frequencyPenalty)
                l -= *m_p.frequencyPenalty * float(n);
        }
    }
    // Must come before the division by the temperature below. The penalties already apply here,
    // and no random number is drawn.
    if (m_p.temperature <= 0.0f)
        return greedyToken(logits);

    // Candidates: the top-k by logit, else the whole vocabulary; probabilities at the temperature.
    auto& c = m_candidates;
    c.resize(logits.size());
    for (std::size_t i = 0; i < c.size(); ++i)
        c[i] = {logits[i], TokenId(i)};
    // Breaking ties by the lower id makes the order of equal weights definite, so the cuts do not
    // depend on how the library's algorithms arrange them.
    auto higher = [](const Candidate& a, const Candidate& b) {
        return a.weight > b.weight || (a.weight == b.weight && a.id < b.id);
    };
    // nth_element brings the k best to the front in no particular order, which is enough here and
    // cheaper than a sort.
    if (m_p.topK > 0 && std::size_t(m_p.topK) < c.size()) {
        std::nth_element(c.begin(), c.begin() + m_p.topK, c.end(), higher);
        c.resize(std::size_t(m_p.topK));
    }
    // Subtracting the largest logit makes the largest exponent 0, so exp cannot overflow and the
    // best candidate weighs exactly 1. Logits 10 and 8 at temperature 0.5 become 1 and exp(-4),
    // about 0.018.
    float top = -INFINITY;
    for (const Candidate& x : c)
        top = std::max(top, x.weight);
    double total = 0;
    const float inverseTemperature = 1.0f / m_p.temperature;
    for (Candidate& x : c)
        total += x.weight = std::exp((x.weight - top) * inverseTemperature);

    // The cuts look at candidates from the most probable down: sort only as far as they reach.
    std::size_t n = c.size();
    const bool byMass = m_p.topP > 0.0f && m_p.topP < 1.0f;
    if (byMass) {
        // The sorted front grows from 64 to 512, 4096 and so on until it holds enough mass, and
        // each round counts again from the first candidate. If rounding keeps the full sum below
        // topP, the round that sorted everything ends the loop with all candidates kept.
        for (std::size_t sorted = std::min<std::size_t>(64, c.size());; sorted = std::min(c.size(), sorted * 8)) {
            std::partial_sort(c.begin(), c.begin() + std::ptrdiff_t(sorted), c.end(), higher);
            double mass = 0;
            for (n = 0; n < sorted;) {
                mass += c[n++].weight / total;
                // Tested after adding, so the candidate that crosses the limit stays:
                // probabilities 0.5, 0.3 and 0.2 with topP 0.7 keep two.
                if (mass >= m_p.topP)
                    break;
            }
            if (mass >= m_p.topP || sorted == c.size())
                break;
        }
    }
    if (m_p.minP > 0.0f) {
        // The most probable candidate has weight 1; keep those within minP of it, at least one.
        const float floor = m_p.minP;
        // After the mass cut the first n are in descending order, so trimming the tail suffices;
        // otherwise the candidates are unsorted and have to be partitioned.
        if (byMass) {
            while (n > 1 && c[n - 1].weight < floor)
                --n;
        } else {
            n = std::size_t(std::partition(c.begin(), c.end(), [&](const Candidate& x) { return x.weight >= floor; }) -
                            c.begin());
            if (n == 0) { // a floor above the top itself
                std::nth_element(c.begin(), c.begin(), c.end(), higher);
                n = 1;
            }
        }
    }
    double kept = 0;
    for (std::size_t i = 0; i < n; ++i)
        kept += c[i].weight;
    // Drawing up to the sum of the surviving weights saves normalising them again. With weights 1,
    // 0.5 and 0.25 and u = 1.2, the first leaves 0.2, which is below 0.5, so the second is chosen.
    double u = std::uniform_real_distribution<double>(0.0, kept)(m_random);
    for (std::size_t i = 0; i < n; ++i) {
        if (u < c[i].weight)
            return c[i].id;
        u -= c[i].weight;
    }
    for (std::size_t i = n; i-- > 0;) // rounding left u at the end: the last candidate that can be drawn
        if (c[i].weight > 0)
            return c[i].id;
    return c[0].id;
}

OutputStream::OutputStream(const Tokenizer& tokenizer) : m_decoder(tokenizer.incrementalDecoder())
{
    const auto& chatTemplate = tokenizer.chatTemplate();
    if (chatTemplate && chatTemplate->find("<tool_call>") != std::string::npos) {
        m_toolStart = tokenizer.tokenToId("<tool_call>");
        m_toolEnd = tokenizer.tokenToId("</tool_call>");
        // Both markers or neither: push() dereferences m_toolEnd once a call is open, relying on
        // this.
        if (!m_toolStart || !m_toolEnd)
            m_toolStart = m_toolEnd = std::nullopt;
    }
}

std::vector<GenerationEvent> OutputStream::push(TokenId id)
{
    std::vector<GenerationEvent> events;
    // A second start marker inside an open call does not restart it; it falls through and is
    // decoded into the call's text.
    if (m_toolStart && id == *m_toolStart && !m_inTool) {
        // Flushes text the decoder still holds, so that it goes out ahead of the call and does not
        // end up inside it. The same decoder then takes the call's ids.
        if (auto rest = m_decoder.finish(); !rest.empty())
            events.push_back(ChunkEvent{std::move(rest)});
        m_inTool = true;
        m_tool.clear();
        return events;
    }
    if (m_inTool && id == *m_toolEnd) {
        m_tool += m_decoder.finish();
        events.push_back(ToolCallEvent{std::move(m_tool)});
        // A moved-from string has unspecified contents, so it is cleared explicitly.
        m_tool.clear();
        m_inTool = false;
        return events;
    }
    std::string text = m_decoder.push(id);
    if (m_inTool)
        m_tool += text;
    else if (!text.empty())
        events.push_back(ChunkEvent{std::move(text)});
    return events;
}

std::vector<GenerationEvent> OutputStream::finish()
{
    std::vector<GenerationEvent> events;
    std::string rest = m_decoder.finish();
    // An unterminated tool call still counts as one: the caller must not take it for text.
    if (m_inTool)
        events.push_back(ToolCallEvent{m_tool + rest});
    else if (!rest.empty())
        events.push_back(ChunkEvent{std::move(rest)});
    m_inTool = false;
    m_tool.clear();
    return events;
}

void PrefixCache::clear()
{
    // Tokens and state go together: length() counts the tokens, and a non-zero length is what lets
    // generate() dereference the state.
    m_tokens.clear();
    m_state.reset();
    m_model = nullptr;
}

std::size_t commonPrefix(std::span<const TokenId> a, std::span<const TokenId> b)
{
    // This form of std::mismatch does not check the end of the second range, so the scan is
    // limited to the shorter one.
    const std::size_t n = std::min(a.size(), b.size());
    return static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + std::ptrdiff_t(n), b.begin()).first -
                                    a.begin());
}

// Tries cuts downwards from the highest allowed one. With step 512 and a prompt of 1000, shared
// 600 stays 600, as 88 and 400 tokens lie on either side within its step; shared 520 would leave a
// piece of 8 and drops to 512. With a prompt of 610, shared 600 drops to 594, leaving 16 at the
// end.
std::size_t prefixSplitPoint(std::size_t shared, std::size_t promptLength, std::size_t step, std::size_t window)
{
    constexpr std::size_t piece = 16;
    if (promptLength == 0)
        return 0;
    step = std::max<std::size_t>(1, step);
    // At least one token is fed after the cut, for the logits.
    std::size_t at = std::min(shared, promptLength - 1);
    if (window > 0)
        at = std::min(at, window - 1);
    for (; at >= piece; --at) {
        const std::size_t stepStart = at / step * step;
        if (stepStart == at)
            return at; // where the steps are cut anyway
        const std::size_t stepEnd = std::min(promptLength, stepStart + step);
        if (at - stepStart >= piece && stepEnd - at >= piece)
            return at;
    }
    return 0;
}

namespace {

// The largest sliding window of the model's layers (0: none).
std::size_t slidingWindow(const ModelConfig& config)
{
    // All sliding layers share one configured window, so the first one found settles the answer.
    for (LayerKind kind : config.layerKinds)
        if (kind == LayerKind::slidingAttention)
            return static_cast<std::size_t>(std::max(0, config.slidingWindow));
    return 0;
}

// A null `state` means a fresh one with `from` 0; otherwise it must already hold the first `from`
// tokens of the prompt. `from` must be below the prompt's length, so that at least one forward
// pass supplies logits. `keep` is called just when a non-zero keepAt is reached, so it may be
// empty if keepAt is 0.
GenerationCompletion run(const ModelContext& context, std::span<const TokenId> prompt,
                         const GenerateParameters& parameters, const CancellationToken& cancellation,
                         const GenerationHandler& handler, std::size_t keepAt, std::unique_ptr<ModelState> state,
                         std::size_t from, const std::function<void(const ModelState&)>& keep)
{
    using Clock = std::chrono::steady_clock;
    const LanguageModel& model = *context.model;
    GenerationCompletion done;
    done.promptTokens = static_cast<int>(prompt.size());
    done.reusedPromptTokens = static_cast<int>(from);
    auto emit = [&](const GenerationEvent& e) {
        if (handler)
            handler(e);
    };
    // The stream's leftover text goes out before the completion, which stays the last event.
    // `stream` is null when the prompt phase is cancelled, as nothing has been decoded by then.
    auto finish = [&](StopReason reason, OutputStream* stream) {
        if (stream)
            for (auto& e : stream->finish())
                emit(e);
        done.stopReason = reason;
        emit(CompletionEvent{done});
        return done;
    };

    const auto t0 = Clock::now();
    if (!state)
        state = model.newState();
    // The prompt goes in steps from its start (the kept state's tokens taken as fed), cut once more
    // where a state is to be kept (keepAt, 0: none).
    const std::size_t step = static_cast<std::size_t>(std::max(1, parameters.prefillStepSize));
    std::vector<float> logits;
    for (std::size_t at = from; at < prompt.size();) {
        if (cancellation.isCancelled())
            return finish(StopReason::cancelled, nullptr);
        // Steps lie on a grid from position 0, not from `from`: starting at 600 with step 512, the
        // first piece ends at 1024, where an uncached run would end it too.
        std::size_t end = std::min(prompt.size(), (at / step + 1) * step);
        if (keepAt > at && keepAt < end)
            end = keepAt;
        logits = model.forward(prompt.subspan(at, end - at), *state);
        at = end;
        // The state has to be taken here, before the next forward pass moves it on.
        if (keepAt && at == keepAt)
            keep(*state);
    }
    const auto t1 = Clock::now();
    done.promptSeconds = std::chrono::duration<double>(t1 - t0).count();

    Sampler sampler(parameters);
    OutputStream stream(context.tokenizer);
    std::vector<TokenId> history(prompt.begin(), prompt.end());
    StopReason reason = StopReason::length;
    while (true) {
        // Checked ahead of the token limit, so a run cancelled just as it reaches the limit
        // reports cancellation.
        if (cancellation.isCancelled()) {
            reason = StopReason::cancelled;
            break;
        }
        // Standing before the sampling, this makes a limit of 0 or less produce no tokens at all.
        if (done.generatedTokens >= parameters.maxTokens) {
            reason = StopReason::length;
            break;
        }
        const TokenId next = sampler.sample(logits, history);
        // The ending token is neither counted nor reported, and does not enter the history.
        if (context.isEndOfSequence(next)) {
            reason = StopReason::endOfSequence;
            break;
        }
        ++done.generatedTokens;
        history.push_back(next);
        emit(TokenEvent{next});
        for (auto& e : stream.push(next))
            emit(e);
        done.generateSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
        // The last allowed token needs no further forward pass.
        if (done.generatedTokens >= parameters.maxTokens || cancellation.isCancelled())
            continue;
        // The new logits replace the vector the sampler changed in place, so penalties do not pile
        // up from token to token.
        const TokenId one[1] = {next};
        logits = model.forward(one, *state);
    }
    done.generateSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
    return finish(reason, &stream);
}

} // namespace

GenerationCompletion generate(const ModelContext& context, std::span<const TokenId> prompt,
                              const GenerateParameters& parameters, const CancellationToken& cancellation,
                              const GenerationHandler& handler)
{
    if (prompt.empty())
        throw std::invalid_argument("generation needs at least one prompt token");
    return run(context, prompt, parameters, cancellation, handler, 0, nullptr, 0, {});
}

GenerationCompletion generate(const ModelContext& context, std::span<const TokenId> prompt,
                              const GenerateParameters& parameters, const CancellationToken& cancellation,
                              const GenerationHandler& handler, PrefixCache& cache, std::size_t shared)
{
    if (prompt.empty())
        throw std::invalid_argument("generation needs at least one prompt token");
    const LanguageModel& model = *context.model;
    const auto step = static_cast<std::size_t>(std::max(1, parameters.prefillStepSize));
    const std::size_t window = slidingWindow(context.config);
    // States can be copied just by the model that made them, so a cache filled by another model,
    // told apart by address, is emptied first.
    if (cache.m_model != &model)
        cache.clear();
    // The kept state serves a prompt that begins with its tokens, cut where this prompt may be.
    std::unique_ptr<ModelState> state;
    std::size_t from = 0;
    const std::size_t held = cache.length();
    // The kept state is used whole or not at all, and its end must also be a valid cut for this
    // prompt: 600 held tokens do not serve a prompt of 605, since only 5 would follow.
    if (held > 0 && commonPrefix(cache.m_tokens, prompt) == held &&
        prefixSplitPoint(held, prompt.size(), step, window) == held) {
        // Running on a copy leaves the cached state at its own length for later calls.
        state = model.copyState(*cache.m_state);
        from = held;
    }
    // For example, with step 512, a start at 600 and a cut at 610, the piece between them would
    // have 10 tokens, so the cut is given up and the cache stays as it was.
    std::size_t keepAt = prefixSplitPoint(shared, prompt.size(), step, window);
    if (keepAt <= from)
        keepAt = 0; // what the cache holds, or less: nothing new to keep
    // Fed from the kept state, the piece before a cut in the same step starts there, and it too keeps
    // 16 tokens or more.
    if (keepAt && from && keepAt % step != 0 && keepAt / step * step < from && keepAt - from < 16)
        keepAt = 0;
    return run(context, prompt, parameters, cancellation, handler, keepAt, std::move(state), from,
               [&](const ModelState& reached) {
                   // Copied because run() goes on advancing its own state. If the copy throws, the
                   // cache still has its old state and tokens.
                   cache.m_state = model.copyState(reached);
                   cache.m_tokens.assign(prompt.begin(), prompt.begin() + std::ptrdiff_t(keepAt));
                   cache.m_model = &model;
               });
}

} // namespace parlune::language_model
