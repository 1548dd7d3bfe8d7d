#pragma once

#include <QString>
#include <QStringList>

#include "core/Error.h"

namespace parlune::speech {

enum class OpenAITranscriptionErrorKind {
    api,
    missingAPIKey,
    unusableAPIKey,
    invalidLanguage,
    invalidURL,
    notConnected,
    encodingFailed,
    emptyAudio,
    invalidResponse,
};

// Errors of the realtime transcription session and of turn refinement.
class OpenAITranscriptionError : public TypedError<OpenAITranscriptionErrorKind> {
public:
    // Every case but `api`, with its fixed message.
    explicit OpenAITranscriptionError(OpenAITranscriptionErrorKind kind);
    // "OpenAI transcription error <status>: <message>"
    static OpenAITranscriptionError api(int statusCode, const QString& message);

    int statusCode() const { return m_statusCode; }
    const QString& apiMessage() const { return m_apiMessage; }

private:
    OpenAITranscriptionError(int statusCode, const QString& message);

    int m_statusCode = 0;
    QString m_apiMessage;
};

// Refuses, before anything is sent, a blank or unusable API key and a language identifier that is not
// [A-Za-z0-9-]: both go into headers, bodies or URLs.
void checkTranscriptionRequest(const QString& apiKey, const QStringList& languages);

} // namespace parlune::speech
