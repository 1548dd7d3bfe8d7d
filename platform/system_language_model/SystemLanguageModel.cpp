#include "platform/system_language_model/SystemLanguageModel.h"

#include "core/Error.h"

namespace parlune::system_language_model {

namespace {

// Linux ships no on-device language model. It reports itself at the tier that asks nothing of the
// system, and unavailable, so callers never reach the members below.
class NoSystemLanguageModel final : public SystemLanguageModel {
public:
    Tier tier() const override { return Tier::fixedWindow; }
    Availability availability() const override { return Availability::notOnThisSystem; }
    int contextSize() const override { return 4096; }
    int tokenCount(std::string_view text, bool) const override { return static_cast<int>(text.size()); }
    bool supportsLanguage(std::string_view) const override { return false; }
    Response respond(std::string_view, std::string_view, int, const CancellationToken&) override
    {
        throw Error("There is no system language model on this system.");
    }
};

} // namespace

std::shared_ptr<SystemLanguageModel> systemLanguageModel()
{
    static const std::shared_ptr<SystemLanguageModel> model = std::make_shared<NoSystemLanguageModel>();
    return model;
}

} // namespace parlune::system_language_model
