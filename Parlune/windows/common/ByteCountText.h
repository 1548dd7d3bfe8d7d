#pragma once

#include <QString>

#include <cstdint>

namespace parlune::windows::common {

// A file size as people read it: decimal units ("760 MB", "2.2 GB", "512 bytes") in the user's locale.
QString byteCountText(std::int64_t bytes);
// "1 segment", "N segments".
QString segmentCountText(std::int64_t count);

} // namespace parlune::windows::common
