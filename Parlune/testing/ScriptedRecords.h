#pragma once

// Records that need no sound server and no model weights: capture hands out quiet audio, the speech
// operations answer from a script of captions, and every model is already there. The demo and view
// tests build the real view models over them.

#include <memory>
#include <string>
#include <vector>

#include "Parlune/session/RecordingServices.h"
#include "Parlune/models/ModelPreparationServices.h"

namespace parlune::testing {

// Each transcribe call answers with the next caption's words so far: a caption grows a word per call
// and, once whole, the script moves to the next one (and starts over after the last).
session::RecordingServices scriptedRecordingServices(std::vector<std::string> captions);

// Models are found in place (under `folder`), load at once, and nothing is downloaded.
models::ModelPreparationServices readyModelPreparation(std::filesystem::path folder);

// Where the models `requirements` names are found under `folder`: "speech", "speakers" and
// "translation".
models::CachedModelDirectories modelFoldersUnder(const std::filesystem::path& folder,
                                                 const models::ModelRequirements& requirements);

} // namespace parlune::testing
