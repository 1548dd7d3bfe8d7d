#pragma once

// Dates of the context and notes libraries as the Conversation Intelligence window prints them.

#include <QDateTime>
#include <QLocale>
#include <QString>

namespace parlune::windows::intelligence {

// The libraries' dates count seconds from 2001-01-01 UTC.
inline QDateTime libraryDate(double seconds)
{
    constexpr qint64 libraryEpoch = 978307200;
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>((seconds + libraryEpoch) * 1000.0));
}

// The abbreviated date ("Dec 16, 2026") and the time in the locale's given format.
inline QString abbreviatedDate(const QDateTime& when, QLocale::FormatType time)
{
    const QLocale locale;
    return locale.toString(when.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(", ") +
           locale.toString(when.time(), time);
}

} // namespace parlune::windows::intelligence
