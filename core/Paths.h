#pragma once

// XDG base directories, each honouring its environment override (absolute paths only, as the XDG
// rules require) and falling back to the standard place under $HOME. Nothing is created here,
// except the private fallback runtime folder, which must exist and be ours to be safe to use.

#include <filesystem>

namespace parlune::paths {

std::filesystem::path home();       // $HOME, else the password database
std::filesystem::path documents();  // $XDG_DOCUMENTS_DIR, else user-dirs.dirs, else ~/Documents
std::filesystem::path dataHome();   // $XDG_DATA_HOME, else ~/.local/share   (Application Support)
std::filesystem::path configHome(); // $XDG_CONFIG_HOME, else ~/.config      (preferences)
std::filesystem::path cacheHome();  // $XDG_CACHE_HOME, else ~/.cache        (caches)
// $XDG_RUNTIME_DIR, else /tmp/parlune-<uid>, created 0700; throws FileError when that folder exists
// but belongs to someone else or is not a private folder.
std::filesystem::path runtimeDir();

// The name of the application's own folder under the documents and data folders. Stored
// transcripts, models and context memory live under it, so it never changes.
inline constexpr const char* appFolderName = "Quorvane";
// <data home>/<app folder>, the application's data (models, context memory).
std::filesystem::path appDataFolder();

} // namespace parlune::paths
