#pragma once

// Reading a saved transcript whole, within a bound. Hours of captions take a few megabytes; a file
// far larger is not one of ours, and reading and checking it would cost several times its size.
// Qt-free.

#include "core/Error.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace parlune::transcripts {

inline constexpr std::int64_t maxTranscriptFileBytes = std::int64_t{64} << 20;

enum class TranscriptFileErrorKind { tooLarge };

class TranscriptFileError : public TypedError<TranscriptFileErrorKind> {
public:
    explicit TranscriptFileError(TranscriptFileErrorKind kind);
};

// The whole file. Throws TranscriptFileError when it holds more than maxTranscriptFileBytes (judged
// on the open file before reading, and again should it grow while being read), FileError when it
// cannot be read.
std::string readTranscriptFile(const std::filesystem::path& url);

} // namespace parlune::transcripts
