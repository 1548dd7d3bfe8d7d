#pragma once

// The system log with a subsystem and a category per logger:
//     SystemLog log{"com.parlune.app", "CaptionStartup"};
//     log.info("recording_started …");
// Messages go to the systemd journal when its socket exists (with PARLUNE_SUBSYSTEM and
// PARLUNE_CATEGORY fields and the matching priority), otherwise to stderr as
// "[subsystem:category] message". Never log secrets.

#include <string>
#include <string_view>

namespace parlune {

class SystemLog {
public:
    enum class Level { debug, info, notice, error, fault };
    enum class Destination { automatic, journal, standardError };

    SystemLog(std::string subsystem, std::string category);

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }
    void log(Level level, std::string_view message) const;

    const std::string& subsystem() const noexcept { return m_subsystem; }
    const std::string& category() const noexcept { return m_category; }

    // Process-wide choice; `automatic` (the default) picks the journal when its socket exists.
    // A journal write that fails falls back to stderr.
    static void setDestination(Destination destination);

private:
    std::string m_subsystem;
    std::string m_category;
};

} // namespace parlune
