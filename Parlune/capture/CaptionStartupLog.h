#pragma once

// Start-up timing events of a recording ("capture_requested", "first_audio_buffer", …) go to the
// system log under subsystem "com.parlune.app", category "CaptionStartup", at the default level.

#include <string>

namespace parlune::capture {

void writeCaptionStartupEvent(const std::string& event);

} // namespace parlune::capture
