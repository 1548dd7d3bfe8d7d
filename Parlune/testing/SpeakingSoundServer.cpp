/*
 * Runs whole recordings against a private PulseAudio server in real time. speak turns text into a
 * sound file, playUntil and playToEnd play it on a second thread while the main thread runs the
 * event loop, and capture builds a manager that listens to the same server. The server must be
 * started before any of these. The free functions drive the view model and give it models that
 * need no download.
 */
#include "Parlune/testing/SpeakingSoundServer.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "Parlune/speech/LocalSpeechRuntime.h"
#include "Parlune/capture/SystemAudioCaptureManager.h"
#include "Parlune/session/AppViewModel.h"
#include "platform/audio_capture/SystemAudioCapture.h"

namespace parlune::testing {

namespace {

// Asks the shell and goes by its exit status. The name is placed in the command unquoted, so it
// must be a plain program name.
bool installed(const char* program)
{
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// One shell word holding `text` as it stands, quotes included.
std::string quoted(const std::string& text)
{
    // Inside single quotes the shell takes all but the quote itself literally, so each quote
    // closes the word, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string word = "'";
    for (char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// As coroutine parameters, the runtime and the directories stay alive until the loading has ended.
QCoro::Task<> prepareIn(std::shared_ptr<speech::LocalSpeechRuntime> runtime, bool speakers,
                        std::optional<models::CachedModelDirectories> directories, CancellationToken cancellation)
{
    auto loading = runtime->prepare(speakers, std::move(directories), cancellation);
    co_await loading;
}

QCoro::Task<models::CachedModelDirectories> foundAt(models::CachedModelDirectories directories)
{
    co_return directories;
}

} // namespace

std::optional<std::string> SpeakingSoundServer::missingTools(bool speech)
{
    if (!PulseTestServer::binaryAvailable())
        return "pulseaudio is not installed";
    if (speech && !installed("espeak-ng"))
        return "espeak-ng is not installed";
    return std::nullopt;
}

// Blocks until espeak-ng ends, without running the event loop. A second call with the same name
// replaces the earlier file.
std::optional<std::filesystem::path> SpeakingSoundServer::speak(const std::string& text, const std::string& options,
                                                                const std::string& name) const
{
    const std::filesystem::path file = root() / name;
    // espeak-ng opens the sound server even when it only writes a file; its runtime link stays in
    // the server's folder (PulseTestServer points PULSE_RUNTIME_PATH there).
    std::string command = "espeak-ng ";
    // Left unquoted so that the shell splits it into separate arguments, unlike the text and the
    // path.
    if (!options.empty())
        command += options + " ";
    command += "-w " + quoted(file.string()) + " " + quoted(text) + " 2>/dev/null";
    if (std::system(command.c_str()) != 0 || !std::filesystem::exists(file))
        return std::nullopt;
    return file;
}

std::shared_ptr<capture::SystemAudioCaptureManager>
SpeakingSoundServer::capture(const std::filesystem::path& documents) const
{
    audio_capture::PulseAudioOptions pulse;
    pulse.serverAddress = m_server.serverAddress();
    capture::SystemAudioCaptureManager::Options options;
    // Captured by value, because the manager may ask for the folder after this call has returned.
    options.documentsDirectory = [documents] { return documents; };
    return std::make_shared<capture::SystemAudioCaptureManager>(audio_capture::makePulseAudioCapture(pulse), options);
}

// The condition is checked on the calling thread. Even when it holds early, the call returns only
// after the player has ended.
bool SpeakingSoundServer::playUntil(const std::filesystem::path& file, const std::function<bool()>& done, int timeoutMs,
                                    int& played) const
{
    played = -1;
    std::thread player([&] { played = m_server.play(file); });
    const bool held = QTest::qWaitFor(done, timeoutMs);
    // Needed before returning: the thread uses this call's references, and the join makes its exit
    // status ready for the caller to read.
    player.join();
    return held;
}

int SpeakingSoundServer::playToEnd(const std::filesystem::path& file) const
{
    std::atomic<bool> ended{false};
    int played = -1;
    std::thread player([&] {
        played = m_server.play(file);
        // Set after the exit status is stored, so the loop cannot end before there is a result.
        ended = true;
    });
    // The bound is the player's own; paplay ends once the server has played the file.
    while (!ended)
        QTest::qWait(10);
    player.join();
    return played;
}

// A failed check returns from this function only, so the calling test goes on and has to look for
// the failure itself.
void startRecording(session::AppViewModel& viewModel, int timeoutMs)
{
    viewModel.toggleRecording();
    QVERIFY2(QTest::qWaitFor([&] { return !viewModel.isStartingRecording(); }, timeoutMs),
             qPrintable(viewModel.statusMessage()));
    // The start can also end without a recording, so the end of starting is not enough.
    QVERIFY2(viewModel.isRecording(), qPrintable(viewModel.statusMessage()));
}

void stopRecording(session::AppViewModel& viewModel, int timeoutMs)
{
    viewModel.stopRecording();
    // Waits for the recording flag to drop, not for the stopping flag that SessionHarness::stop
    // watches.
    QVERIFY2(QTest::qWaitFor([&] { return !viewModel.isRecording(); }, timeoutMs),
             qPrintable(viewModel.statusMessage()));
}

// False while there are no captions.
bool hasFinalCaption(const session::AppViewModel& viewModel)
{
    const auto& items = viewModel.transcriptions();
    return std::any_of(items.begin(), items.end(), [](const auto& item) { return item->isFinal(); });
}

models::ModelPreparationServices modelsInPlace(std::shared_ptr<speech::LocalSpeechRuntime> runtime,
                                               models::CachedModelDirectories directories)
{
    models::ModelPreparationServices preparation;
    // Answers at once and never calls the progress handler. The model look-ups keep the defaults
    // of ModelPreparationServices.
    preparation.downloadLocalModelDirectories = [directories](models::ModelRequirements,
                                                              models::ModelPreparationServices::ProgressHandler,
                                                              CancellationToken) { return foundAt(directories); };
    preparation.loadSpeech = [runtime](bool speakers, std::optional<models::CachedModelDirectories> found,
                                       CancellationToken cancellation) {
        return prepareIn(runtime, speakers, std::move(found), cancellation);
    };
    return preparation;
}

// Takes each entry directly in the folder, subfolders included, without descending. Sorting is
// needed because directory iteration has no fixed order.
std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace parlune::testing
