#pragma once

// A scripted system language model for tests: any tier and availability, token counts by UTF-8
// bytes (or a given function), a set of supported languages and queued responses.

#include "platform/system_language_model/SystemLanguageModel.h"

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace parlune::system_language_model {

class FakeSystemLanguageModel final : public SystemLanguageModel {
public:
    Tier tierValue = Tier::completionReports;
    Availability availabilityValue = Availability::available;
    int contextSizeValue = 4096;
    std::function<int(std::string_view, bool)> counter; // default: UTF-8 bytes
    std::set<std::string, std::less<>> languages = {"en"};
    std::deque<Response> responses; // answered in order; an empty queue asks `answer`, else says "None stated"
    std::function<Response(std::string_view instructions, std::string_view prompt)> answer;

    struct Call {
        std::string instructions;
        std::string prompt;
        int maximumResponseTokens = 0;
    };
    std::vector<Call> calls;

    Tier tier() const override { return tierValue; }
    Availability availability() const override { return availabilityValue; }
    int contextSize() const override { return contextSizeValue; }
    int tokenCount(std::string_view text, bool asInstructions) const override
    {
        return counter ? counter(text, asInstructions) : static_cast<int>(text.size());
    }
    bool supportsLanguage(std::string_view code) const override { return languages.contains(code); }
    Response respond(std::string_view instructions, std::string_view prompt, int maximumResponseTokens,
                     const CancellationToken& cancellation) override
    {
        cancellation.throwIfCancelled();
        calls.push_back({std::string(instructions), std::string(prompt), maximumResponseTokens});
        if (responses.empty())
            return answer ? answer(instructions, prompt) : Response{"None stated", 2, true};
        Response r = std::move(responses.front());
        responses.pop_front();
        return r;
    }
};

} // namespace parlune::system_language_model
