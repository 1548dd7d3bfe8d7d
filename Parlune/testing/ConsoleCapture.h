#pragma once

// Collects the console lines (core/Console.h) written while it lives, from any thread, and puts
// the previous sink back at the end.

#include <mutex>
#include <string>
#include <vector>

#include "core/Console.h"

namespace parlune::testing {

class ConsoleCapture {
public:
    ConsoleCapture();
    ~ConsoleCapture();
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

    std::vector<std::string> lines() const;
    // Every line, each followed by a newline.
    std::string text() const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    console::Sink m_previous;
};

} // namespace parlune::testing
