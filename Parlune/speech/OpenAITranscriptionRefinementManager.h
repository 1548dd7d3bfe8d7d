#pragma once

// Second pass over a finished turn: one multipart POST of the turn as a WAV file to the service's
// transcription endpoint. No state between requests, no retries. Main thread only.

#include <QNetworkAccessManager>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "Parlune/speech/CloudEndpoint.h"
#include "Parlune/speech/OpenAITranscriptionError.h"

namespace parlune::speech {

struct OpenAITranscriptionResult {
    QString text; // trimmed
    std::optional<QString> language;
};

// A success body that does not decode (not JSON, no text `text`, a language without `code`).
class TranscriptionDecodingError : public Error {
public:
    using Error::Error;
};

class OpenAITranscriptionRefinementManager {
public:
    // An answer holds one turn's text: a larger one is refused as invalidResponse.
    static constexpr qsizetype maxResponseBytes = qsizetype{1} << 20;

    explicit OpenAITranscriptionRefinementManager(CloudEndpoint endpoint = CloudEndpoint::production());
    virtual ~OpenAITranscriptionRefinementManager() = default;

    // Throws OpenAITranscriptionError (missingAPIKey, unusableAPIKey, invalidLanguage, emptyAudio,
    // invalidURL, invalidResponse (also for an answer above maxResponseBytes), api), TranscriptionDecodingError, CloudConnectionError for a
    // transport failure or timeout, CloudAudioError for a turn too long for a WAV file.
    virtual QCoro::Task<OpenAITranscriptionResult> transcribe(std::vector<float> samples, int sampleRate,
                                                              QString apiKey, QString model, QStringList languages,
                                                              QString safetyIdentifier);

private:
    CloudEndpoint m_endpoint;
    QNetworkAccessManager m_network;
};

} // namespace parlune::speech
