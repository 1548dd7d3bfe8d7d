#pragma once

// What the cloud service's two routes share: the user's text for a service error, the status texts
// of a fed recording, the stored target language, and the main-thread posting of client callbacks.

#include <QMetaObject>
#include <QObject>
#include <QString>

#include <cstddef>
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

// Runs `handler` later, as its own main-thread task, unless `route` (the route's lifetime object)
// is gone by then.
template <typename Handler>
void post(QObject& route, Handler handler)
{
    QMetaObject::invokeMethod(&route, std::move(handler), Qt::QueuedConnection);
}

} // namespace cloud
} // namespace parlune::session
