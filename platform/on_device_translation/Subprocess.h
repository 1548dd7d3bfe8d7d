#pragma once

// Runs a program without a shell: arguments as a list, input written to its stdin, stdout and
// stderr read in full, with a time bound after which the program and its children are killed, and a
// bound on what it writes (outputBound) beyond which they are killed too. Children get the locale,
// PATH, HOME, TMPDIR and TZ of our environment and nothing else.

#include <chrono>
#include <cstddef>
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

// The most a translation stage may write for an input of `inputBytes`: 64 KiB plus 8 bytes a byte.
std::size_t outputBound(std::size_t inputBytes);

// Throws TranslationError (engineFailed when the program cannot start or writes more than
// outputBound(input.size()) on stdout and stderr together, timedOut after `timeout`)
// and CancelledError when `cancellation` fires; in both cases the process group is killed.
ProcessResult runProcess(const std::vector<std::string>& arguments, std::string_view input,
                         std::chrono::milliseconds timeout, const CancellationToken& cancellation);

// A running pipeline of programs (stdout of each into stdin of the next) in one process group,
// for programs that stay up and answer request after request. Stderr goes to /dev/null.
class Pipeline {
public:
    // Throws TranslationError when a stage cannot be started.
    explicit Pipeline(const std::vector<std::vector<std::string>>& stages);
    ~Pipeline(); // kills the whole group
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Writes `request` and reads until the first `terminator` byte of the answer (not returned).
    // On time-out, cancellation, an answer beyond outputBound(request.size()) without its terminator
    // or a pipeline that ended, the pipeline is killed and stays dead, and TranslationError or
    // CancelledError is thrown.
    std::string exchange(std::string_view request, char terminator, std::chrono::milliseconds timeout,
                         const CancellationToken& cancellation);
    bool isAlive() const { return m_alive; }

private:
    void kill();

    std::vector<int> m_pids;
    int m_group = 0;
    int m_input = -1;
    int m_output = -1;
    std::string m_pending;
    bool m_alive = false;
};

// The full path of `program` found on PATH (or `program` itself when it holds a '/' and is
// executable); empty when there is none.
std::string findExecutable(std::string_view program);

} // namespace parlune::on_device_translation
