/*
 * Sends one turn as a WAV file in a hand-built multipart POST and decodes the JSON answer into
 * text and an optional language. transcribe checks its input before using the network, then
 * gathers the reply in a bounded buffer while it waits. The order in which it sorts the outcome
 * matters: timeout, oversized answer, broken transport, HTTP error status, cut-off chunked body,
 * and only then decoding. The reply and its buffer live in the coroutine, so a request leaves
 * nothing behind for the next.
 */
#include "Parlune/speech/OpenAITranscriptionRefinementManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkReply>
#include <QUuid>

#include <chrono>
#include <memory>

#include <qcoro/qcoronetworkreply.h>

#include "Parlune/speech/CloudAudioEncoding.h"

namespace parlune::speech {

namespace {

using Kind = OpenAITranscriptionErrorKind;
constexpr std::chrono::seconds requestTimeout{60};
// Bounds the whole exchange. requestTimeout is Qt's transfer timeout, which only fires when no
// bytes move, so a slow trickle could outlast it.
constexpr std::chrono::seconds resourceTimeout{90};

// Leaves the header block open: the caller adds the blank line that ends it, or first more
// attributes, as the file part does with its filename and content type.
void appendPartHeader(QByteArray& body, const QByteArray& boundary, const QByteArray& name)
{
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name + "\"";
}

QString errorMessage(const QByteArray& body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    const QJsonValue error = document.object().value(QLatin1String("error"));
    if (document.isObject() && error.isObject()) {
        const QJsonValue message = error.toObject().value(QLatin1String("message"));
        if (message.isString())
            return message.toString();
    }
    return QStringLiteral("OpenAI transcription request failed");
}

// Whether a JSON text stops before its document does (parsing fails at its very end).
bool stopsShortOfItsEnd(const QByteArray& body)
{
    QJsonParseError parseError;
    QJsonDocument::fromJson(body, &parseError);
    // A text cut in mid-string fails at its end and counts as short, as does an empty body. A
    // syntax error further in has an offset before the end and is left for decodeResult to report.
    return parseError.error != QJsonParseError::NoError && parseError.offset >= body.size();
}

OpenAITranscriptionResult decodeResult(const QByteArray& body)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw TranscriptionDecodingError("The transcription response is not a JSON object");
    const QJsonObject object = document.object();
    const QJsonValue text = object.value(QLatin1String("text"));
    if (!text.isString())
        throw TranscriptionDecodingError("The transcription response has no text");
    OpenAITranscriptionResult result{text.toString().trimmed(), std::nullopt};
    const QJsonValue languages = object.value(QLatin1String("languages"));
    // No list, or null, simply means that no language was detected; any other type that is not an
    // array is an error.
    if (languages.isUndefined() || languages.isNull())
        return result;
    if (!languages.isArray())
        throw TranscriptionDecodingError("The transcription response's languages are not a list");
    const QJsonArray array = languages.toArray();
    // Each entry is checked although only the first is used, so a malformed list is refused
    // whatever its position.
    for (const QJsonValue& language : array) {
        if (!language.toObject().value(QLatin1String("code")).isString())
            throw TranscriptionDecodingError("A language of the transcription response has no code");
    }
    if (!array.isEmpty())
        result.language = array.first().toObject().value(QLatin1String("code")).toString();
    return result;
}

} // namespace

OpenAITranscriptionRefinementManager::OpenAITranscriptionRefinementManager(CloudEndpoint endpoint)
    : m_endpoint(std::move(endpoint))
{
    // The key must not follow a redirect to another host.
    m_network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    // Without a cookie jar, nothing an answer sets is carried into a later request.
    m_network.setCookieJar(nullptr);
}

QCoro::Task<OpenAITranscriptionResult>
OpenAITranscriptionRefinementManager::transcribe(std::vector<float> samples, int sampleRate, QString apiKey,
                                                 QString model, QStringList languages, QString safetyIdentifier)
{
    checkTranscriptionRequest(apiKey, languages);
    if (samples.empty())
        throw OpenAITranscriptionError(Kind::emptyAudio);
    const QUrl url = m_endpoint.httpUrl(QStringLiteral("/v1/audio/transcriptions"));
    if (!url.isValid())
        throw OpenAITranscriptionError(Kind::invalidURL);

    // The parts are not searched for the boundary; a fresh random UUID makes a clash with the
    // audio bytes practically impossible.
    const QByteArray boundary = "Parlune-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toLatin1();
    QByteArray body;
    appendPartHeader(body, boundary, "model");
    body += "\r\n\r\n" + model.toUtf8() + "\r\n";
    for (const QString& language : languages) {
        appendPartHeader(body, boundary, "languages[]");
        body += "\r\n\r\n" + language.toUtf8() + "\r\n";
    }
    appendPartHeader(body, boundary, "file");
    body += "; filename=\"turn.wav\"\r\nContent-Type: audio/wav\r\n\r\n";
    body += makeWAVData(samples, sampleRate);
    // The line break before the closing boundary belongs to the delimiter and not to the WAV data.
    body += "\r\n--" + boundary + "--\r\n";

    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(std::chrono::milliseconds(requestTimeout).count()));
    request.setRawHeader("Authorization", "Bearer " + apiKey.toLatin1());
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    if (!safetyIdentifier.isEmpty())
        request.setRawHeader("OpenAI-Safety-Identifier", safetyIdentifier.toUtf8());

    // The body is taken out as it arrives, so a server sending without end is stopped at the bound.
    // Declared before the reply, which their handler touches.
    QByteArray replyBody;
    bool tooLarge = false;
    std::unique_ptr<QNetworkReply> reply(m_network.post(request, body));
    QNetworkReply* const receiving = reply.get();
    const auto take = [receiving, &replyBody, &tooLarge] {
        replyBody += receiving->readAll();
        // Exactly maxResponseBytes is still accepted. The flag is set before abort(), which can
        // emit signals while it runs, so a nested call does not abort again.
        if (replyBody.size() > maxResponseBytes && !tooLarge) {
            tooLarge = true;
            receiving->abort();
        }
    };
    QObject::connect(receiving, &QIODevice::readyRead, receiving, take);
    auto finished = qCoro(reply.get()).waitForFinished(resourceTimeout);
    const bool done = co_await finished;
    if (!done) {
        reply->abort();
        throw CloudConnectionError("The transcription request timed out");
    }
    // Collects bytes that came after the last readyRead. It can itself cross the bound, so it has
    // to precede the tooLarge test.
    take();
    if (tooLarge)
        throw OpenAITranscriptionError(Kind::invalidResponse);
    // A connection that broke before the answer's end (closed, reset, timed out, a garbled chunk) left
    // the body cut short: a transport failure, whatever status the head had given.
    const QNetworkReply::NetworkError failure = reply->error();
    // Qt groups its error codes by value: those below ContentAccessDenied are connection and proxy
    // failures, while those from there on, such as ContentNotFoundError for a 404, mostly mirror
    // an HTTP status and go on to the status check. ProtocolFailure has a higher value but also
    // means a broken answer, so it is named separately.
    if ((failure != QNetworkReply::NoError && failure < QNetworkReply::ContentAccessDenied) ||
        failure == QNetworkReply::ProtocolFailure)
        throw CloudConnectionError(reply->errorString().toStdString());
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        if (failure != QNetworkReply::NoError)
            throw CloudConnectionError(reply->errorString().toStdString());
        throw OpenAITranscriptionError(Kind::invalidResponse);
    }
    const int statusCode = status.toInt();
    // Redirects are not followed, so a 307 also ends here as an api error.
    if (statusCode < 200 || statusCode > 299)
        throw OpenAITranscriptionError::api(statusCode, errorMessage(replyBody));
    // Qt 6.4 at times ends a chunked answer whose connection closed inside or between its chunks as if
    // it were whole: a document cut off at its end is such an answer, not one the service wrote.
    if (reply->rawHeader("Transfer-Encoding").toLower().contains("chunked") && stopsShortOfItsEnd(replyBody))
        throw CloudConnectionError("The connection closed before the transcription answer ended");
    co_return decodeResult(replyBody);
}

} // namespace parlune::speech
