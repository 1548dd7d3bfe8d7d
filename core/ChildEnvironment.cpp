/*
 * Builds a child's environment from an allow list. filtered walks the "NAME=value" entries, keeps
 * those whose name is in the tables below or starts with "LC_", and adds a default PATH if none
 * was kept. A variable that a child newly needs must therefore be added to a table here. The
 * result holds copies, so later changes to the environment do not affect it.
 */
#include "core/ChildEnvironment.h"

#include <algorithm>
#include <array>
#include <string_view>

// Declared at global scope because inside the namespace it would name a different variable.
extern char** environ;

namespace parlune::child_environment {
namespace {

// The size must match the number of names: a spare element would be an empty name, and an entry
// such as "=x" would then match it.
constexpr std::array<std::string_view, 6> plainNames{"PATH", "HOME", "TMPDIR", "LANG", "LANGUAGE", "TZ"};

constexpr std::array<std::string_view, 20> desktopNames{"DISPLAY",
                                                        "WAYLAND_DISPLAY",
                                                        "XAUTHORITY",
                                                        "XDG_RUNTIME_DIR",
                                                        "DBUS_SESSION_BUS_ADDRESS",
                                                        "XDG_CURRENT_DESKTOP",
                                                        "XDG_SESSION_DESKTOP",
                                                        "XDG_SESSION_TYPE",
                                                        "DESKTOP_SESSION",
                                                        "XDG_DATA_DIRS",
                                                        "XDG_DATA_HOME",
                                                        "XDG_CONFIG_DIRS",
                                                        "XDG_CONFIG_HOME",
                                                        "XDG_CACHE_HOME",
                                                        "KDE_FULL_SESSION",
                                                        "KDE_SESSION_VERSION",
                                                        "GNOME_DESKTOP_SESSION_ID",
                                                        "BROWSER",
                                                        "USER",
                                                        "LOGNAME"};

// Compares whole names, case included, so "PATHS" does not match "PATH".
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// With plain needs, {"PATH=/bin", "HF_TOKEN=x", "LC_ALL=C"} becomes {"PATH=/bin", "LC_ALL=C"}. A
// null array gives just the default PATH.
std::vector<std::string> filtered(const char* const* environment, Needs needs)
{
    std::vector<std::string> kept;
    bool hasPath = false;
    for (const char* const* entry = environment; entry && *entry; ++entry) {
        const std::string_view variable = *entry;
        // The first '=' ends the name, so the value may contain more of them. Entries without one
        // are dropped.
        const std::size_t equals = variable.find('=');
        if (equals == std::string_view::npos)
            continue;
        const std::string_view name = variable.substr(0, equals);
        const bool needed = listed(plainNames, name) || name.starts_with("LC_") ||
                            (needs == Needs::desktop && listed(desktopNames, name));
        if (needed) {
            kept.emplace_back(variable);
            // "PATH=" with an empty value counts too, and then no default is added.
            hasPath = hasPath || name == "PATH";
        }
    }
    if (!hasPath)
        kept.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
    return kept;
}

std::vector<std::string> current(Needs needs)
{
    // Walks the live array, so no other thread may change the environment, as with setenv, during
    // the call.
    return filtered(environ, needs);
}

} // namespace parlune::child_environment
