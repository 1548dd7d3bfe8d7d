/*
 * Turns byte and segment counts into short display text, choosing the unit so that rounding does
 * not produce a four-digit number while a larger unit is left.
 */
#include "Parlune/windows/common/ByteCountText.h"

#include <QLocale>

#include <array>

namespace parlune::windows::common {

QString byteCountText(std::int64_t bytes)
{
    const QLocale locale;
    if (bytes < 1000 && bytes > -1000)
        return locale.toString(static_cast<qlonglong>(bytes)) +
               (bytes == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    static const std::array<const char*, 5> units{"kB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    // The limit is 999.5 because larger values would round to 1000: 999,500 bytes becomes "1.0
    // MB", not "1000 kB". PB is the last unit, so values there may grow further.
    while ((value >= 999.5 || value <= -999.5) && unit + 1 < units.size()) {
        value /= 1000.0;
        ++unit;
    }
    // Kilobytes and values from 100 up are whole; smaller ones keep one decimal.
    const int precision = unit == 0 || value >= 99.95 || value <= -99.95 ? 0 : 1;
    return locale.toString(value, 'f', precision) + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString segmentCountText(std::int64_t count)
{
    return QString::number(count) + (count == 1 ? QStringLiteral(" segment") : QStringLiteral(" segments"));
}

} // namespace parlune::windows::common
