#pragma once

// The one console sink for diagnostic lines: stdout unless a test or the application installs
// another. Each component starts its lines with its bracketed prefix below. Secrets never go here.

#include <functional>
#include <string>

namespace parlune::console {

inline constexpr char kSystemAudio[] = "[ScreenAudio] ";
inline constexpr char kPreferences[] = "[Preferences] ";
inline constexpr char kOverlay[] = "[Overlay] ";
inline constexpr char kHistory[] = "[History] ";
inline constexpr char kApp[] = "[App] ";
inline constexpr char kQuit[] = "[Quit] ";
inline constexpr char kTranscription[] = "[Transcription] ";
inline constexpr char kOpenAITranscription[] = "[OpenAITranscription] ";
inline constexpr char kOpenAIRealtime[] = "[OpenAIRealtime] ";
inline constexpr char kMeetingNotes[] = "[MeetingNotes] ";

using Sink = std::function<void(const std::string& line)>;

// Writes one line (without its newline) to the sink. Any thread; lines never interleave.
void write(const std::string& line);

// Installs `sink` (an empty one restores stdout) and returns the one it replaces.
Sink setSink(Sink sink);

} // namespace parlune::console
