// The cloud routes' shared texts and helpers.

#include "Parlune/session/routes/CloudRouteSupport.h"

#include <cstdio>
#include <initializer_list>

#include "Parlune/settings/AppSettings.h"
#include "Parlune/settings/PreferenceDomain.h"
#include "core/Console.h"
#include "core/Text.h"

namespace parlune::session {

// Turns raw service errors into texts the user can act on and supplies stateless helpers for
// status lines, counting and logging. Error matching works on a lower-cased copy by substring, and
// the first group that fits decides the message. The text helpers go through UTF-8 standard
// strings, since the shared text functions take those.
QString openAIErrorMessage(const QString& text)
{
    const QString lower = text.toLower();
    auto containsAny = [&lower](std::initializer_list<const char*> words) {
        for (const char* word : words) {
            if (lower.contains(QLatin1String(word)))
                return true;
        }
        return false;
    };
    // The order of the groups matters: "Rate limit hit, check billing" contains "billing", so it
    // gets the quota message, not the rate limit one.
    if (containsAny({"quota", "billing"}))
        return QStringLiteral("OpenAI quota exceeded — add credits / check billing at "
                              "https://platform.openai.com/settings/organization/billing, then restart recording");
    if (containsAny({"invalid_api_key", "incorrect api key", "invalid api key", "unauthorized"}))
        return QStringLiteral("OpenAI rejected the API key — check it in Settings → OpenAI");
    if (containsAny({"rate limit", "rate_limit"}))
        return QStringLiteral("OpenAI rate limit reached — wait a moment, then restart recording");
    // The transcription route's reportFailure replaces this exact prefix with its own, so the two
    // literals must change together.
    return QStringLiteral("OpenAI Realtime error: ") + text;
}

namespace cloud {

QString recordingStatus()
{
    return QStringLiteral("Recording... (OpenAI)");
}

QString caughtUpStatus()
{
    return QStringLiteral("Recording... (OpenAI caught up)");
}

QString trimmedText(const QString& value)
{
    return QString::fromStdString(text::trimmed(value.toStdString()));
}

std::size_t characterCount(const QString& value)
{
    return text::graphemeCount(value.toStdString());
}

QString storedTargetLanguage(AppSettings& store)
{
    return QString::fromStdString(store.preferences().stringValue(keys::targetLanguage).value_or("en"));
}

void writeDroppedLine(const char* prefix, double droppedSeconds, double backlogSeconds)
{
    // A longer line is cut at 159 characters plus the terminator.
    char line[160];
    std::snprintf(line, sizeof line, "%sDropped %.1fs stale audio from %.1fs backlog", prefix, droppedSeconds,
                  backlogSeconds);
    console::write(line);
}

} // namespace cloud
} // namespace parlune::session
