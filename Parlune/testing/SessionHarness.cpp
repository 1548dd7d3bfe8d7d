/*
 * Wires one view model to the fakes and drives it in virtual time. The constructor only fills the
 * dependencies; build creates the view model, and start, stop, play and speakPhrase need it to
 * exist. Each of them acts first and then advances the clock, which lets the session's coroutines
 * run.
 */
#include "Parlune/testing/SessionHarness.h"

#include <QCoreApplication>
#include <QTest>

#include <algorithm>

#include "Parlune/capture/CaptureAccess.h"
#include "Parlune/testing/ScriptedRecords.h"

namespace parlune::testing {

SessionHarness::SessionHarness(const std::string& folderName) : folder(folderName)
{
    // A raw pointer: settings is declared before vm and so outlives it.
    dependencies.settings = settings.get();
    dependencies.recording = recording->services(recording);
    dependencies.preparation = readyModelPreparation(folder.path());
    dependencies.clock = clock;
    dependencies.transcriptsDirectoryOverride = folder.path();
    dependencies.permission = makePermission();
}

// Sleepers whose owner went with the view model end at the first step; others end if they are due
// within the 30 virtual seconds.
SessionHarness::~SessionHarness()
{
    vm.reset();
    // The fakes' own waits (a status or start delay) end too, and with them the view model's
    // tasks that awaited them; those see the view model gone and end.
    clock->advance(teardownSeconds, 1);
}

std::shared_ptr<capture::CaptureAccess> SessionHarness::makePermission()
{
    // The flags are read at each question, so a test can change them later. The closures hold this
    // harness, so the permission must not be asked after it is gone.
    return fakeCaptureAccess([this] { return granted; }, [this] { return requestGrants; });
}

void SessionHarness::build()
{
    vm = std::make_unique<session::AppViewModel>(dependencies);
}

void SessionHarness::start(double limit)
{
    vm->toggleRecording();
    QVERIFY(clock->advanceUntil([&] { return !vm->isStartingRecording(); }, limit));
}

void SessionHarness::stop(double limit)
{
    vm->stopRecording();
    QVERIFY(clock->advanceUntil([&] { return !vm->isStoppingRecording(); }, limit));
}

void SessionHarness::play(double seconds, float level)
{
    // Audio is added before time moves, so a sleeper woken by the step finds it. The small
    // tolerance absorbs rounding: 1.0 seconds make exactly 20 rounds.
    for (double t = 0; t < seconds - 1e-9; t += 0.05) {
        recording->play(0.05, level);
        clock->advance(0.05);
    }
}

bool SessionHarness::speakPhrase()
{
    // Counted before playing, since the caption may already appear during the silence.
    const std::size_t before = vm->transcriptions().size();
    play(1.0, 0.2F);
    play(1.5, 0.0F);
    return clock->advanceUntil([&] { return vm->transcriptions().size() > before; }, 10);
}

std::vector<std::filesystem::path> SessionHarness::savedFiles() const
{
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        if (entry.path().extension() == ".md")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace parlune::testing
