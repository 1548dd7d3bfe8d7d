#include "Parlune/capture/CaptionStartupLog.h"

#include "platform/system_log/SystemLog.h"

namespace parlune::capture {

void writeCaptionStartupEvent(const std::string& event)
{
    // One logger, created on first use and shared by every capture.
    static const SystemLog log("com.parlune.app", "CaptionStartup");
    log.notice(event);
}

} // namespace parlune::capture
