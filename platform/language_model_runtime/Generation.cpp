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
    const auto recent = history.subspan(history.size() - std::min(window, history.size()));
    if (!recent.empty() && (m_p.repetitionPenalty || m_p.presencePenalty || m_p.frequencyPenalty)) {
        std::map<TokenId, int> counts;
        for (TokenId id : recent)
            if (id >= 0 && id < vocab)
                ++counts[id];
        for (const auto& [id, n] : counts) {
            float& l = logits[size_t(id)];
            if (m_p.repetitionPenalty && *m_p.repetitionPenalty > 0)
                l = l < 0 ? l * *m_p.repetitionPenalty : l / *m_p.repetitionPenalty;
            if (m_p.presencePenalty)
                l -= *m_p.presencePenalty;
            if (m_p.frequencyPenalty)
                l -= *m_p.frequencyPenalty * float(n);
        }
    }
    if (m_p.temperature <= 0.0f)
        return greedyToken(logits);

    // Candidates: the top-k by logit, else the whole vocabulary; probabilities at the temperature.
    auto& c = m_candidates;
    c.resize(logits.size());
    for (std::size_t i = 0; i < c.size(); ++i)
        c[i] = {logits[i], TokenId(i)};
    auto higher = [](const Candidate& a, const Candidate& b) {
        return a.weight > b.weight || (a.weight == b.weight && a.id < b.id);
    };
    if (m_p.topK > 0 && std::size_t(m_p.topK) < c.size()) {
        std::nth_element(c.begin(), c.begin() + m_p.topK, c.end(), higher);
        c.resize(std::size_t(m_p.topK));
    }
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
        for (std::size_t sorted = std::min<std::size_t>(64, c.size());; sorted = std::min(c.size(), sorted * 8)) {
            std::partial_sort(c.begin(), c.begin() + std::ptrdiff_t(sorted), c.end(), higher);
            double mass = 0;
            for (n = 0; n < sorted;) {
                mass += c[n++].weight / total;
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
        if (!m_toolStart || !m_toolEnd)
            m_toolStart = m_toolEnd = std::nullopt;
    }
}

std::vector<GenerationEvent> OutputStream::push(TokenId id)
{
    std::vector<GenerationEvent> events;
    if (m_toolStart && id == *m_toolStart && !m_inTool) {
        if (auto rest = m_decoder.finish(); !rest.empty())
            events.push_back(ChunkEvent{std::move(rest)});
        m_inTool = true;
        m_tool.clear();
        return events;
    }
    if (m_inTool && id == *m_toolEnd) {
        m_tool += m_decoder.finish();
        events.push_back(ToolCallEvent{std::move(m_tool)});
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

GenerationCompletion generate(const ModelContext& context, std::span<const TokenId> prompt,
                              const GenerateParameters& parameters, const CancellationToken& cancellation,
                              const GenerationHandler& handler)
{
    if (prompt.empty())
        throw std::invalid_argument("generation needs at least one prompt token");
    using Clock = std::chrono::steady_clock;
    const LanguageModel& model = *context.model;
    GenerationCompletion done;
    done.promptTokens = static_cast<int>(prompt.size());
    auto emit = [&](const GenerationEvent& e) {
        if (handler)
            handler(e);
    };
    auto finish = [&](StopReason reason, OutputStream* stream) {
        if (stream)
            for (auto& e : stream->finish())
                emit(e);
        done.stopReason = reason;
        emit(CompletionEvent{done});
        return done;
    };

    std::unique_ptr<ModelState> state = model.newState();
    const auto t0 = Clock::now();
    const std::size_t step = static_cast<std::size_t>(std::max(1, parameters.prefillStepSize));
    std::vector<float> logits;
    for (std::size_t at = 0; at < prompt.size(); at += step) {
        if (cancellation.isCancelled())
            return finish(StopReason::cancelled, nullptr);
        logits = model.forward(prompt.subspan(at, std::min(step, prompt.size() - at)), *state);
    }
    const auto t1 = Clock::now();
    done.promptSeconds = std::chrono::duration<double>(t1 - t0).count();

    Sampler sampler(parameters);
    OutputStream stream(context.tokenizer);
    std::vector<TokenId> history(prompt.begin(), prompt.end());
    StopReason reason = StopReason::length;
    while (true) {
        if (cancellation.isCancelled()) {
            reason = StopReason::cancelled;
            break;
        }
        if (done.generatedTokens >= parameters.maxTokens) {
            reason = StopReason::length;
            break;
        }
        const TokenId next = sampler.sample(logits, history);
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
        const TokenId one[1] = {next};
        logits = model.forward(one, *state);
    }
    done.generateSeconds = std::chrono::duration<double>(Clock::now() - t1).count();
    return finish(reason, &stream);
}

} // namespace parlune::language_model
