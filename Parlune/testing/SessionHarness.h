#pragma once

// One recording session over the fakes of SessionFakes.h on a virtual clock. A test derives its own
// harness, adds its extra fakes to `dependencies` in its constructor, runs its `configure` and then
// calls `build()`. Main thread only.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/session/AppViewModel.h"
#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "Parlune/testing/SessionFakes.h"
#include "Parlune/testing/TemporaryFolder.h"

namespace parlune::testing {

struct SessionHarness {
    TemporaryFolder folder;
    std::shared_ptr<InMemoryPreferences> defaults = std::make_shared<InMemoryPreferences>();
    std::unique_ptr<AppSettings> settings = std::make_unique<AppSettings>(defaults, false);
    std::shared_ptr<FakeRecording> recording = makeFakeRecording();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    bool granted = true;        // what the screen-recording preflight answers
    bool requestGrants = false; // what a request for that permission answers
    session::AppViewModel::Dependencies dependencies;
    std::unique_ptr<session::AppViewModel> vm;

    // Fills `dependencies` with the settings, the fake recording, ready local models, the clock, the
    // permission and `folder` for transcripts.
    explicit SessionHarness(const std::string& folderName);
    // Lets what the view model left asleep on the clock end, so no task outlives the harness.
    ~SessionHarness();
    static constexpr double teardownSeconds = 30;
    SessionHarness(const SessionHarness&) = delete;
    SessionHarness& operator=(const SessionHarness&) = delete;

    // A screen-recording permission that answers with `granted` and `requestGrants`; it reads the
    // preflight once when made.
    std::shared_ptr<capture::CaptureAccess> makePermission();

    // Builds the view model over `dependencies`. A derived harness whose members the view model
    // reaches resets `vm` in its destructor.
    void build();

    // Starts a recording and waits at most `limit` seconds of virtual time for the start to end.
    void start(double limit = 5);
    void stop(double limit = 120);
    // Plays `seconds` of audio at `level` while time passes at the same pace.
    void play(double seconds, float level);
    // Plays one phrase (a second of sound, then a second and a half of silence) and lets virtual time
    // pass until it has become a new caption; false when none came within ten seconds.
    bool speakPhrase();
    // The Markdown transcripts in `folder`, sorted by name.
    std::vector<std::filesystem::path> savedFiles() const;
};

} // namespace parlune::testing
