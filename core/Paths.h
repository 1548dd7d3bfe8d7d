#pragma once

// XDG base directories, each honouring its environment override and falling back to the
// standard place under $HOME. Nothing is created here.

#include <filesystem>

namespace parlune::paths {

std::filesystem::path home();          // $HOME, else the password database
std::filesystem::path documents();     // $XDG_DOCUMENTS_DIR, else user-dirs.dirs, else ~/Documents
std::filesystem::path dataHome();      // $XDG_DATA_HOME, else ~/.local/share   (Application Support)
std::filesystem::path configHome();    // $XDG_CONFIG_HOME, else ~/.config      (preferences)
std::filesystem::path cacheHome();     // $XDG_CACHE_HOME, else ~/.cache        (caches)
std::filesystem::path runtimeDir();    // $XDG_RUNTIME_DIR, else a private folder under /tmp

} // namespace parlune::paths
