#pragma once

// The one rule for the folder transcripts are saved to, listed from and opened in: the override when
// one is given (tests and the demo give their own), else Documents/Quorvane/Transcripts.

#include <filesystem>
#include <optional>
#include <string>

namespace parlune::transcripts {

struct TranscriptsFolder {
    std::filesystem::path location;
    std::optional<std::string> error; // "Transcripts cannot be saved: " + the file error's message
};

// The folder, created (0700, with its parents) on every call. Never throws: a folder that cannot be
// made is still named, with the reason in `error`, and shows up later as the write's or listing's
// failure.
TranscriptsFolder transcriptsFolder(const std::optional<std::filesystem::path>& overrideFolder = std::nullopt);

} // namespace parlune::transcripts
