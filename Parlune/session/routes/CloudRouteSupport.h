#pragma once

// What the cloud service's two routes share: the user's text for a service error, the status texts
// of a fed recording, the stored target language, and the main-thread posting of client callbacks.

#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstddef>
#include <memory>
#include <utility>

namespace parlune {
class AppSettings;
}

namespace parlune::session {

// The user's text for an error the service reported.
QString openAIErrorMessage(const QString& text);

namespace cloud {

constexpr int inputSampleRate = 16000;

QString recordingStatus(); // "Recording... (OpenAI)"
QString caughtUpStatus();  // a pass dropped stale audio
QString trimmedText(const QString& value);
std::size_t characterCount(const QString& value);
QString storedTargetLanguage(AppSettings& store);
void writeDroppedLine(const char* prefix, double droppedSeconds, double backlogSeconds);

// Runs `handler` later, as its own main-thread task, unless `host` or the route that holds `alive`
// is gone by then.
template <typename Handler>
void post(const QPointer<QObject>& host, const std::shared_ptr<bool>& alive, Handler handler)
{
    if (!host)
        return;
    QMetaObject::invokeMethod(
        host.data(),
        [host, route = std::weak_ptr<bool>(alive), handler = std::move(handler)]() mutable {
            if (host && route.lock())
                handler();
        },
        Qt::QueuedConnection);
}

} // namespace cloud
} // namespace parlune::session
