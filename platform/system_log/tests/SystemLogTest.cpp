/*
 * Checks the stderr format of the log and that lines written from several threads at once do not
 * mix.
 */
#include "platform/system_log/SystemLog.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using parlune::SystemLog;

TEST(SystemLog, StderrLinesCarrySubsystemAndCategoryAndStayWhole)
{
    // Without this, a machine with a journal would send the lines there and the capture would stay
    // empty. The setting outlasts this test.
    SystemLog::setDestination(SystemLog::Destination::standardError);
    const SystemLog startup{"com.parlune.app", "CaptionStartup"};
    const SystemLog models{"com.parlune.app", "Models"};

    testing::internal::CaptureStderr();
    startup.info("recording_started source=system");
    models.error("download failed: 404");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                models.debug(std::string(200, 'x'));
        });
    for (auto& t : threads)
        t.join();
    const std::string out = testing::internal::GetCapturedStderr();

    // With a start position of 0, rfind can match only at the very beginning, so it yields 0 or
    // npos.
    EXPECT_EQ(out.rfind("[com.parlune.app:CaptionStartup] recording_started source=system\n"
                        "[com.parlune.app:Models] download failed: 404\n",
                        0),
              0u);
    // Four threads of 50 lines make 200; a line split by another would not match and would lower
    // the count.
    const std::string busy = "[com.parlune.app:Models] " + std::string(200, 'x') + "\n";
    std::size_t count = 0;
    for (std::size_t at = out.find(busy); at != std::string::npos; at = out.find(busy, at + busy.size()))
        ++count;
    EXPECT_EQ(count, 200u);
}
