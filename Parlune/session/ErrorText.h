#pragma once

// What a caught error says, as the session's status lines and captions show it.

#include <QString>

#include <exception>

namespace parlune::session {

inline QString errorText(const std::exception& error)
{
    return QString::fromUtf8(error.what());
}

} // namespace parlune::session
