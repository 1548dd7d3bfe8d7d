#pragma once

// File paths that come from the hub are untrusted: they must stay inside the folder they are
// written to.

#include <filesystem>
#include <string_view>

namespace parlune::hub {

// True for a relative path of plain components: not empty, not absolute, no "." or "..",
// no empty component, no backslash and no control characters.
bool isSafeRelativePath(std::string_view path);

// root / relative after checking `relative` with isSafeRelativePath; throws HubError(unsafePath).
std::filesystem::path joinSafely(const std::filesystem::path& root, std::string_view relative);

// Creates the folders of `relative`'s parent below `root` and checks that no existing component
// below `root` is a symbolic link (which could lead a write outside `root`). Throws
// HubError(unsafePath) for a link and HubError(fileSystem) when a folder cannot be created.
// The last component may be an existing link only when `finalMayBeLink` is set (it is then
// replaced by the caller, never followed). Returns root / relative.
std::filesystem::path prepareSafeFilePath(const std::filesystem::path& root, std::string_view relative,
                                          bool finalMayBeLink = false);

} // namespace parlune::hub
