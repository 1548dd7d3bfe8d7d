#pragma once

// SIGINT and SIGTERM as a Qt signal on the main thread. The handler only writes the signal's number
// into a socket pair; a socket notifier in the event loop reads it and emits quitRequested(), so the
// quit runs as ordinary main-thread code, never inside the handler.

#include <QObject>

#include <memory>

class QSocketNotifier;

namespace parlune::app {

class QuitSignals : public QObject {
    Q_OBJECT

public:
    // Installs the handlers for the process; at most one instance lives at a time. Throws
    // std::system_error when the socket pair or a handler cannot be set up.
    explicit QuitSignals(QObject* parent = nullptr);
    // Restores the handlers that were there before.
    ~QuitSignals() override;

signals:
    // One emission per signal received.
    void quitRequested(int signalNumber);

private:
    void readSignals();

    int m_sockets[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace parlune::app
