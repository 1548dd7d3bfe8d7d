#pragma once

// The open panel in which the user chooses a folder to add as conversation context: folders only,
// one at a time. Needs a QApplication.

#include <optional>
#include <string>

namespace parlune::intelligence {

// The chosen folder's path, or none when the panel was closed.
std::optional<std::string> chooseContextFolder();

} // namespace parlune::intelligence
