#pragma once

// The environment every child process starts with: what it needs of ours to run, and nothing else,
// so that no credential of the user's (OPENAI_API_KEY, HF_TOKEN, any token) reaches it or whatever it
// starts in turn.

#include <string>
#include <vector>

namespace parlune::child_environment {

enum class Needs {
    // Where programs are, the locale, the time zone, the home and temporary folders.
    plain,
    // Besides, what a program that opens something on the desktop (a file manager) needs: the display,
    // the session bus, the desktop's name and the XDG folders.
    desktop,
};

// The kept variables of `environment` (a null-terminated "NAME=value" array, as environ is), in
// their order; PATH is the system's when `environment` has none.
std::vector<std::string> filtered(const char* const* environment, Needs needs);

// The same of this process's environment.
std::vector<std::string> current(Needs needs);

} // namespace parlune::child_environment
