/*
 * Stands in for the cloud speech clients so that tests can check calls without a network. The two
 * live clients share a template that records audio sends and disconnects, and each adds its own
 * connect and its own way of ending; both write to a CallLog passed in by the test, so clients
 * given the same log show their order relative to each other. The refinement client instead parks
 * each request in a coroutine that polls shared state until the test stores a result or a failure.
 */
#pragma once

// Fakes of the cloud service's clients: the live transcription and realtime translation clients log
// what they were asked to do (sends may fail), and the refinement client answers each request when
// the test says so. Main thread only.

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QCoroTimer>

#include <qcoro/qcorotask.h>

#include "Parlune/speech/CloudEndpoint.h"
#include "Parlune/speech/OpenAIRealtimeTranslationManager.h"
#include "Parlune/speech/OpenAITranscriptionManager.h"
#include "Parlune/speech/OpenAITranscriptionRefinementManager.h"

namespace parlune::testing {

// What the fake clients were asked to do, in order.
using CallLog = std::vector<std::string>;

// QString::number drops trailing zeros, so 2.0 is logged as "2" and 0.5 as "0.5"; expected log
// entries must be written that way.
inline std::string secondsText(double seconds)
{
    return QString::number(seconds).toStdString();
}

// The audio half both fake clients share: sends are logged (or fail with `sendError`), and a
// disconnect ends the connection.
template <class Client>
class LoggedAudioClient : public Client {
public:
    explicit LoggedAudioClient(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}

    std::vector<std::size_t> sent; // sample counts
    std::optional<std::string> sendError;
    bool connected = false;

    void sendAudio(std::span<const float> samples, int) override
    {
        // Thrown before anything is recorded, so a failed send leaves no trace in sent or the log.
        // The error stays set, and later sends fail too until the test resets it.
        if (sendError)
            throw speech::CloudConnectionError(*sendError);
        sent.push_back(samples.size());
        m_log->push_back("send " + std::to_string(samples.size()));
    }
    void disconnect() override
    {
        m_log->push_back("disconnect");
        connected = false;
    }
    bool isConnected() const override { return connected; }

protected:
    std::shared_ptr<CallLog> m_log;
};

class FakeTranscriptionClient final : public LoggedAudioClient<speech::OpenAITranscriptionManager> {
public:
    using LoggedAudioClient::LoggedAudioClient;

    struct Connect {
        QString apiKey;
        QStringList languages;
        QString delay;
        QString safetyIdentifier;
        bool collectTurnAudio;
    };
    std::vector<Connect> connects;

    // A QCoro task starts running when called, so the request is recorded and connected is true
    // before the caller awaits it.
    QCoro::Task<> connect(QString apiKey, QStringList languages, QString delay, QString safetyIdentifier,
                          bool collectTurnAudio) override
    {
        connects.push_back({apiKey, languages, delay, safetyIdentifier, collectTurnAudio});
        m_log->push_back("connect");
        connected = true;
        co_return;
    }
    QCoro::Task<> finish(double graceSeconds) override
    {
        m_log->push_back("finish " + secondsText(graceSeconds));
        connected = false;
        co_return;
    }
};

class FakeRealtimeClient final : public LoggedAudioClient<speech::OpenAIRealtimeTranslationManager> {
public:
    using LoggedAudioClient::LoggedAudioClient;

    struct Connect {
        QString apiKey;
        QString model;
        QString targetLanguage;
    };
    std::vector<Connect> connects;

    QCoro::Task<> connect(QString apiKey, QString model, QString targetLanguage, QString) override
    {
        connects.push_back({apiKey, model, targetLanguage});
        m_log->push_back("connect");
        connected = true;
        co_return;
    }
    QCoro::Task<> close(double timeoutSeconds) override
    {
        m_log->push_back("close " + secondsText(timeoutSeconds));
        connected = false;
        co_return;
    }
};

// Each request waits until the test answers it by its index.
class FakeRefinement final : public speech::OpenAITranscriptionRefinementManager {
public:
    struct State {
        struct Call {
            std::size_t samples;
            QString apiKey;
            QString model;
            QStringList languages;
        };
        std::vector<Call> calls;
        std::map<std::size_t, speech::OpenAITranscriptionResult> results;
        std::map<std::size_t, std::string> failures;
        bool closed = false;
    };
    // Held by shared_ptr so that a suspended request, or a test that kept a copy, can still read
    // it after the fake is destroyed.
    std::shared_ptr<State> state = std::make_shared<State>();

    // Releases the requests still waiting: their loops see closed at the next poll and end.
    ~FakeRefinement() override { state->closed = true; }

    QCoro::Task<speech::OpenAITranscriptionResult> transcribe(std::vector<float> samples, int, QString apiKey,
                                                              QString model, QStringList languages, QString) override
    {
        // The coroutine may resume after the fake is gone, so from here on it uses this copy and
        // touches no member.
        std::shared_ptr<State> shared = state;
        // Taken before the push, so the first request is 0 and the second 1; a test may answer 1
        // while 0 goes on waiting.
        const std::size_t index = shared->calls.size();
        shared->calls.push_back({samples.size(), apiKey, model, languages});
        while (!shared->closed && !shared->results.contains(index) && !shared->failures.contains(index)) {
            auto pause = QCoro::sleepFor(std::chrono::milliseconds(2));
            co_await pause;
        }
        // A failure wins when the test has stored both for one index.
        if (shared->failures.contains(index))
            throw speech::CloudConnectionError(shared->failures[index]);
        // Reached without an answer only when the fake was destroyed; a result stored by then is
        // still returned.
        if (!shared->results.contains(index))
            throw speech::CloudConnectionError("closed");
        co_return shared->results[index];
    }
};

} // namespace parlune::testing
