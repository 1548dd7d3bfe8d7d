#pragma once

// What the tests of a whole recording share: a private PulseAudio server whose null sink is the
// default output, espeak-ng to speak sentences into sound files, the real capture over that server,
// and the waits of a recording made through it. Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Parlune/models/ModelPreparationServices.h"
#include "platform/audio_capture/tests/PulseTestServer.h"

namespace parlune::speech {
class LocalSpeechRuntime;
} // namespace parlune::speech
namespace parlune::capture {
class SystemAudioCaptureManager;
} // namespace parlune::capture
namespace parlune::session {
class AppViewModel;
}

namespace parlune::testing {

class SpeakingSoundServer {
public:
    // Why such a test cannot run here (pulseaudio missing, or espeak-ng when `speech`), or nothing.
    static std::optional<std::string> missingTools(bool speech = true);

    // Starts the server; false with `error` when it could not.
    bool start(std::string& error) { return m_server.start(error); }
    void stop() { m_server.stop(); }
    // Kills the server as a crash would, and starts it again on the same socket.
    void crash() { m_server.crash(); }
    bool restart(std::string& error) { return m_server.restart(error); }
    const PulseTestServer& server() const { return m_server; }
    // The server's private folder, removed by stop().
    std::filesystem::path root() const { return m_server.root(); }

    // espeak-ng speaking `text` into the WAV file `name` in the server's folder, with espeak-ng's
    // `options` (voice, speed); nothing when espeak-ng failed or is missing.
    std::optional<std::filesystem::path> speak(const std::string& text, const std::string& options = {},
                                               const std::string& name = "speech.wav") const;

    // The real capture over this server, saving its recordings under `documents`.
    std::shared_ptr<capture::SystemAudioCaptureManager> capture(const std::filesystem::path& documents) const;

    // Plays `file` into the default sink on its own thread while the event loop runs until `done`
    // holds or `timeoutMs` passed; whether `done` held, with the player's exit status in `played`.
    bool playUntil(const std::filesystem::path& file, const std::function<bool()>& done, int timeoutMs,
                   int& played) const;
    // Plays `file` into the default sink on its own thread while the event loop runs, until the player
    // ends; its exit status.
    int playToEnd(const std::filesystem::path& file) const;

private:
    PulseTestServer m_server;
};

// A recording through the view model on real time: the start and the stop each wait for their
// end and fail the running test with the status line when they do not end well.
void startRecording(session::AppViewModel& viewModel, int timeoutMs = 20000);
void stopRecording(session::AppViewModel& viewModel, int timeoutMs = 60000);
bool hasFinalCaption(const session::AppViewModel& viewModel);
// Models already complete in `directories`: the download finds them in place, as it does for models
// on disk, and the loads go to the real `runtime`.
models::ModelPreparationServices modelsInPlace(std::shared_ptr<speech::LocalSpeechRuntime> runtime,
                                               models::CachedModelDirectories directories);
// Every file in `folder`, sorted by name.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder);

} // namespace parlune::testing
