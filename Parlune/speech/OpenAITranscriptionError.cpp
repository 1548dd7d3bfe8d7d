/*
 * Gives transcription failures their texts and checks a request's key and languages before it is
 * used. Errors are built either from a kind with a fixed text or from a status code and message,
 * which are also stored separately. The check returns normally when everything passes and
 * otherwise throws for the first problem found.
 */
#include "Parlune/speech/OpenAITranscriptionError.h"

#include "Parlune/speech/CloudEndpoint.h"

namespace parlune::speech {

namespace {

const char* messageFor(OpenAITranscriptionErrorKind kind)
{
    switch (kind) {
    case OpenAITranscriptionErrorKind::api: return "OpenAI transcription error";
    case OpenAITranscriptionErrorKind::missingAPIKey: return "OpenAI API key is missing";
    case OpenAITranscriptionErrorKind::unusableAPIKey: return "OpenAI API key contains characters that cannot be sent";
    case OpenAITranscriptionErrorKind::invalidLanguage: return "OpenAI transcription language is invalid";
    case OpenAITranscriptionErrorKind::invalidURL: return "OpenAI transcription URL is invalid";
    case OpenAITranscriptionErrorKind::notConnected: return "OpenAI Realtime transcription is not connected";
    case OpenAITranscriptionErrorKind::encodingFailed: return "Could not encode OpenAI Realtime event";
    case OpenAITranscriptionErrorKind::emptyAudio: return "No audio was available to transcribe";
    case OpenAITranscriptionErrorKind::invalidResponse: return "OpenAI returned an invalid transcription response";
    }
    return "OpenAI transcription error";
}

} // namespace

OpenAITranscriptionError::OpenAITranscriptionError(OpenAITranscriptionErrorKind kind)
    : TypedError(kind, messageFor(kind))
{
}

// Status 401 with "bad key" reads "OpenAI transcription error 401: bad key". The message is
// inserted last, so a "%1" inside it stays as written.
OpenAITranscriptionError::OpenAITranscriptionError(int statusCode, const QString& message)
    : TypedError(OpenAITranscriptionErrorKind::api,
                 QStringLiteral("OpenAI transcription error %1: %2").arg(statusCode).arg(message).toStdString()),
      m_statusCode(statusCode), m_apiMessage(message)
{
}

OpenAITranscriptionError OpenAITranscriptionError::api(int statusCode, const QString& message)
{
    return OpenAITranscriptionError(statusCode, message);
}

void checkTranscriptionRequest(const QString& apiKey, const QStringList& languages)
{
    // A blank key is reported as missing before its characters are examined. Trimming serves this
    // test only; the next check sees the key as given.
    if (apiKey.trimmed().isEmpty())
        throw OpenAITranscriptionError(OpenAITranscriptionErrorKind::missingAPIKey);
    if (!isUsableAPIKey(apiKey))
        throw OpenAITranscriptionError(OpenAITranscriptionErrorKind::unusableAPIKey);
    // An empty list passes, and the first invalid entry stops the loop.
    for (const QString& language : languages) {
        if (!isLanguageIdentifier(language))
            throw OpenAITranscriptionError(OpenAITranscriptionErrorKind::invalidLanguage);
    }
}

} // namespace parlune::speech
