#pragma once

// Runs a program without a shell: arguments as a list, input written to its stdin, stdout and
// stderr read in full, with a time bound after which the program and its children are killed.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/Cancellation.h"

namespace parlune::on_device_translation {

struct ProcessResult {
    int exitCode = -1; // -1 when the program did not exit normally
    std::string output;
    std::string errorOutput;
};

// Throws TranslationError (engineFailed when the program cannot start, timedOut after `timeout`)
// and CancelledError when `cancellation` fires; in both cases the process group is killed.
ProcessResult runProcess(const std::vector<std::string>& arguments, std::string_view input,
                         std::chrono::milliseconds timeout, const CancellationToken& cancellation);

// The full path of `program` found on PATH (or `program` itself when it holds a '/' and is
// executable); empty when there is none.
std::string findExecutable(std::string_view program);

} // namespace parlune::on_device_translation
