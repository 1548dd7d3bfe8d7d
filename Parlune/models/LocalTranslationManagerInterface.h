#pragma once

// What the recording and model-preparation services use of the local translation model manager:
// its operation gate, loading a model choice while the caller holds the gate, and translating (which
// takes the gate itself). Every call may block; callers run them off the main thread.

#include <filesystem>
#include <optional>
#include <string>

#include "core/Cancellation.h"
#include "Parlune/models/LocalTranslationModel.h"

namespace parlune::models {

class LocalTranslationManagerInterface {
public:
    virtual ~LocalTranslationManagerInterface() = default;

    // Returns once the gate is the caller's; pair each call with exactly one releaseOperation.
    virtual void acquireOperation() = 0;
    virtual void releaseOperation() = 0;
    // The caller holds the gate. An already loaded identical choice returns at once.
    virtual void load(LocalTranslationModel model, const std::optional<std::filesystem::path>& folder,
                      const CancellationToken& cancellation) = 0;
    virtual std::optional<std::string> translate(const std::string& text, const std::string& source,
                                                 const std::string& target) = 0;
};

} // namespace parlune::models
