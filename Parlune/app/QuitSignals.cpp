/*
 * Carries signals into the event loop through process-wide state: the socket's writing end and the
 * two previous handlers. Because that state is shared, a second live instance is refused. Setup
 * publishes the socket before installing handlers, and teardown restores the old handlers before
 * withdrawing the socket.
 */
#include "Parlune/app/QuitSignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace parlune::app {

namespace {

std::atomic<int> g_writeSocket{-1};
struct sigaction g_previous[2];
constexpr int kSignals[2] = {SIGINT, SIGTERM};

void onSignal(int signalNumber)
{
    // The signal may interrupt code that is about to read errno after a failed call, and send()
    // could overwrite it.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    const int socket = g_writeSocket.load(std::memory_order_relaxed);
    if (socket >= 0) {
        // Non-blocking: a full buffer already holds enough unread quit requests.
        [[maybe_unused]] const ssize_t written = ::send(socket, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    errno = savedErrno;
}

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

QuitSignals::QuitSignals(QObject* parent) : QObject(parent)
{
    if (g_writeSocket.load() >= 0)
        throw std::logic_error("QuitSignals is already installed");
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, m_sockets) != 0)
        fail("socketpair for the quit signals");
    // Published before the handlers are installed; a signal arriving in between would otherwise
    // find -1 and be lost.
    g_writeSocket.store(m_sockets[0]);

    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 2; ++i) {
        if (::sigaction(kSignals[i], &action, &g_previous[i]) != 0) {
            // A throwing constructor runs no destructor, so everything is undone here: if SIGTERM
            // fails, SIGINT gets its old handler back. The error is kept aside because the cleanup
            // calls may change errno, which fail() reads.
            const int error = errno;
            for (int j = 0; j < i; ++j)
                ::sigaction(kSignals[j], &g_previous[j], nullptr);
            g_writeSocket.store(-1);
            ::close(m_sockets[0]);
            ::close(m_sockets[1]);
            errno = error;
            fail("sigaction for the quit signals");
        }
    }

    m_notifier = std::make_unique<QSocketNotifier>(m_sockets[1], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &QuitSignals::readSignals);
}

QuitSignals::~QuitSignals()
{
    for (int i = 0; i < 2; ++i)
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
    g_writeSocket.store(-1);
    // The notifier goes before its descriptor is closed, so it never watches a closed one.
    m_notifier.reset();
    ::close(m_sockets[0]);
    ::close(m_sockets[1]);
}

void QuitSignals::readSignals()
{
    unsigned char bytes[64];
    // Drains the socket in one activation: 70 waiting bytes are read as 64, then 6, and the next
    // read ends the loop.
    for (;;) {
        const ssize_t count = ::read(m_sockets[1], bytes, sizeof bytes);
        if (count <= 0)
            return; // EAGAIN: everything read
        for (ssize_t i = 0; i < count; ++i)
            emit quitRequested(bytes[i]);
    }
}

} // namespace parlune::app
