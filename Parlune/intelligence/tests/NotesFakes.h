/*
 * Replays scripted answers in place of a real model and records what it was asked. A caller first
 * passes its messages to chatTokens and then calls generate; the tokens carry no text, so generate
 * reads its prompt from the messages kept by the latest chatTokens call. It logs the call, takes
 * one answer from the callback, the queue or the default, and sends that answer's events to the
 * handler.
 */
#pragma once

// A local notes model for tests: one token per byte of text, a chat template that adds 10 tokens,
// and scripted answers.

#include "Parlune/intelligence/LocalNotesModel.h"

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace parlune::intelligence::testing {

class FakeLocalModel final : public LocalNotesModel {
public:
    struct Answer {
        std::vector<language_model::GenerationEvent> events; // without the completion
        // When empty, the stream ends without a completion event and generate returns a default
        // completion.
        std::optional<language_model::StopReason> stop = language_model::StopReason::endOfSequence;
    };

    // What the model answers for a prompt (the user message); default: the scripted queue, then "None stated".
    std::function<Answer(const std::string& system, const std::string& user)> answer;
    std::deque<Answer> answers;
    // Runs before each event is reported, with the event's index.
    std::function<void(std::size_t)> beforeEvent;

    struct Call {
        std::string system, user;
        int maxTokens = 0;
        float temperature = 1;
        // Set when generate finds the token cancelled before an event; a cancellation after the
        // last event goes unnoticed.
        bool stoppedEarly = false;
    };
    std::vector<Call> calls;

    static Answer text(std::string s)
    {
        return {{language_model::ChunkEvent{std::move(s)}}, language_model::StopReason::endOfSequence};
    }

    // Bytes, not characters: an e with an acute accent counts as 2 in UTF-8, which matters for
    // non-English test text.
    std::size_t tokenCount(std::string_view text) const override { return text.size(); }
    std::vector<language_model::TokenId> chatTokens(const nlohmann::json& messages) const override
    {
        // Contents of 5 and 7 bytes give 10 + 5 + 7 = 22 tokens; roles add nothing.
        std::size_t n = 10;
        for (const auto& m : messages)
            n += m.at("content").get<std::string>().size();
        m_lastMessages = messages;
        return std::vector<language_model::TokenId>(n, 1);
    }
    language_model::GenerationCompletion generate(std::span<const language_model::TokenId>,
                                                  const language_model::GenerateParameters& parameters,
                                                  const CancellationToken& cancellation,
                                                  const language_model::GenerationHandler& handler) override
    {
        // Needs the system message at index 0 and the user message at index 1; at() throws if
        // chatTokens has not supplied both.
        const std::string system = m_lastMessages.at(0).at("content");
        const std::string user = m_lastMessages.at(1).at("content");
        calls.push_back({system, user, parameters.maxTokens, parameters.temperature});
        Answer a;
        if (answer) {
            a = answer(system, user);
        } else if (!answers.empty()) {
            a = answers.front();
            answers.pop_front();
        } else {
            a = text("None stated");
        }
        language_model::GenerationCompletion done;
        for (std::size_t i = 0; i < a.events.size(); ++i) {
            if (beforeEvent)
                beforeEvent(i);
            // Checked after the hook, so a hook that cancels at index 1 lets event 0 through,
            // holds back event 1 and ends with a cancelled completion.
            if (cancellation.isCancelled()) {
                calls.back().stoppedEarly = true;
                done.stopReason = language_model::StopReason::cancelled;
                handler(language_model::CompletionEvent{done});
                return done;
            }
            handler(a.events[i]);
        }
        if (a.stop) {
            done.stopReason = *a.stop;
            handler(language_model::CompletionEvent{done});
        }
        return done;
    }

private:
    mutable nlohmann::json m_lastMessages;
};

} // namespace parlune::intelligence::testing
