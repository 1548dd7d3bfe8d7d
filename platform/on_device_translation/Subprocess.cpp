/*
 * Starts programs with posix_spawn in process groups, so that one SIGKILL to the group reaches a
 * program and the children that stay in it. runProcess feeds one command its input, gathers both
 * output streams and waits for its end. Pipeline instead keeps a chain of stages running, and
 * exchange trades one request for one terminated answer; when an exchange fails, the chain is
 * killed, because its stages may hold half a request. Both poll in slices of at most 50 ms, since
 * a cancellation token has no descriptor that could wake poll.
 */
#include "platform/on_device_translation/Subprocess.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/ChildEnvironment.h"
#include "platform/on_device_translation/OnDeviceTranslation.h"

namespace parlune::on_device_translation {

namespace {

// Owns the two ends of a pipe: 0 reads, 1 writes. An end at -1 is closed or has been handed to
// another owner, and the destructor closes whatever is left, which covers the paths that throw.
struct Pipe {
    int fds[2] = {-1, -1};
    ~Pipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    void closeEnd(int i)
    {
        if (fds[i] >= 0)
            ::close(fds[i]);
        fds[i] = -1;
    }
};

void makePipe(Pipe& p)
{
    // Close-on-exec keeps these descriptors out of the children; only the copies made by dup2
    // survive the exec. A stray write end in some child would keep a reader from ever seeing end
    // of file.
    if (::pipe2(p.fds, O_CLOEXEC) != 0)
        throw TranslationError(TranslationErrorKind::engineFailed,
                               std::string("could not create a pipe: ") + std::strerror(errno));
}

// Expects the leader of a process group, since the negative number addresses the group with that
// id. Only the leader is reaped here; waitpid is repeated when a signal interrupts it.
void killGroup(pid_t pid)
{
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
}

[[noreturn]] void outputBeyondBound(const std::string& who)
{
    throw TranslationError(TranslationErrorKind::engineFailed,
                           who + " wrote more than a translation of its input can hold and was stopped");
}

// Starts `program` with `arguments` as its argv, in process group `group` (0: a group of its own),
// SIGPIPE back at its default and the standard streams as `actions` arranges them. Returns
// posix_spawn's error number: 0 once it started.
int spawnInGroup(const std::string& program, const std::vector<std::string>& arguments,
                 const posix_spawn_file_actions_t& actions, pid_t group, pid_t& pid)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, group);
    sigset_t defaults;
    sigemptyset(&defaults);
    // A signal that the parent ignores stays ignored across exec. With the default restored, a
    // stage whose reader has gone is ended by SIGPIPE.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    // posix_spawn finds the end of the list by this null. The entries point into the caller's
    // strings, which must stay unchanged until the spawn returns.
    argv.push_back(nullptr);
    // Kept in a named vector because envp points into its strings.
    const std::vector<std::string> environment = child_environment::current(child_environment::Needs::plain);
    std::vector<char*> envp;
    for (const auto& e : environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

} // namespace

std::size_t outputBound(std::size_t inputBytes)
{
    // An input of 9 bytes allows 65536 + 72 = 65608 bytes. The fixed part leaves room for short
    // inputs, where eight times the length would be very little.
    return (std::size_t{64} << 10) + 8 * inputBytes;
}

std::string findExecutable(std::string_view program)
{
    if (program.empty())
        return {};
    std::string name(program);
    // A name with a slash is taken as a path and never looked up on PATH.
    if (name.find('/') != std::string::npos)
        return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        // Drops the entry just taken; without a further colon the rest becomes empty and the loop
        // ends. "/a::/b" tries /a, skips the empty entry and tries /b.
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        // By shell convention an empty entry means the working directory; here it is passed over,
        // so no program is picked up from there.
        if (dir.empty())
            continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

ProcessResult runProcess(const std::vector<std::string>& arguments, std::string_view input,
                         std::chrono::milliseconds timeout, const CancellationToken& cancellation)
{
    if (arguments.empty())
        throw std::invalid_argument("runProcess needs a program");
    // posix_spawn does no PATH search, so it needs the resolved path. The child still sees the
    // name as the caller wrote it in argv[0].
    const std::string program = findExecutable(arguments.front());
    if (program.empty())
        throw TranslationError(TranslationErrorKind::engineFailed,
                               "the program " + arguments.front() + " is not installed");

    Pipe in, out, err;
    makePipe(in);
    makePipe(out);
    makePipe(err);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.fds[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out.fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err.fds[1], STDERR_FILENO);
    pid_t pid = 0;
    // A group of its own, so that a time-out kills the whole pipeline a script may start.
    const int spawned = spawnInGroup(program, arguments, actions, 0, pid);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        throw TranslationError(TranslationErrorKind::engineFailed,
                               "could not start " + arguments.front() + ": " + std::strerror(spawned));
    // The child has its own copies of these ends. If we kept the write ends of out and err open,
    // reading them would never reach end of file and the loop would run into the deadline.
    in.closeEnd(0);
    out.closeEnd(1);
    err.closeEnd(1);
    ::fcntl(in.fds[1], F_SETFL, O_NONBLOCK);

    ProcessResult result;
    const std::size_t bound = outputBound(input.size());
    std::size_t written = 0;
    // With nothing to send, the program gets end of file at once instead of waiting for input.
    if (input.empty())
        in.closeEnd(1);
    // One deadline covers both the exchange of data and the wait for the exit below.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Writing and reading interleave, so a program that answers before it has read all of its
    // input cannot block us on a full pipe.
    while (out.fds[0] >= 0 || err.fds[0] >= 0) {
        if (cancellation.isCancelled()) {
            killGroup(pid);
            throw CancelledError();
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remainder is cut to whole milliseconds, so less than one millisecond left already
        // counts as time-out.
        if (left.count() <= 0) {
            killGroup(pid);
            throw TranslationError(TranslationErrorKind::timedOut, arguments.front() + " did not answer within " +
                                                                       std::to_string(timeout.count()) + " ms");
        }
        pollfd fds[3];
        int n = 0;
        // An index of -1 means that the stream is closed and takes no part in this round, so drain
        // and the write step skip it.
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (out.fds[0] >= 0)
            fds[outIndex = n++] = {out.fds[0], POLLIN, 0};
        if (err.fds[0] >= 0)
            fds[errIndex = n++] = {err.fds[0], POLLIN, 0};
        if (in.fds[1] >= 0)
            fds[inIndex = n++] = {in.fds[1], POLLOUT, 0};
        const int ready = ::poll(fds, n, static_cast<int>(std::min<long>(left.count(), 50)));
        if (ready < 0 && errno != EINTR) {
            killGroup(pid);
            throw TranslationError(TranslationErrorKind::engineFailed,
                                   std::string("poll failed: ") + std::strerror(errno));
        }
        // Nothing was ready in this slice, or a signal interrupted poll: go round to check
        // cancellation and the deadline again.
        if (ready <= 0)
            continue;
        char buffer[65536];
        auto drain = [&](int index, Pipe& pipe, std::string& into) {
            // A hang-up is read like data, because bytes may still be in the pipe after the writer
            // has gone; a read of 0 then closes our end. The outer loop ends when both outputs are
            // closed.
            if (index < 0 || !(fds[index].revents & (POLLIN | POLLHUP | POLLERR)))
                return;
            const ssize_t got = ::read(pipe.fds[0], buffer, sizeof buffer);
            if (got > 0)
                into.append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN))
                pipe.closeEnd(0);
        };
        drain(outIndex, out, result.output);
        drain(errIndex, err, result.errorOutput);
        // The streams share one bound: 40000 bytes on each are 80000 together, too much for a
        // 9-byte input although neither passes 65608 alone.
        if (result.output.size() + result.errorOutput.size() > bound) {
            killGroup(pid);
            outputBeyondBound(arguments.front());
        }
        if (inIndex >= 0 && (fds[inIndex].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t put = ::write(in.fds[1], input.data() + written, input.size() - written);
            if (put > 0)
                written += static_cast<std::size_t>(put);
            // A failed write also just closes the input: a program may stop reading early, and its
            // output is still gathered.
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                in.closeEnd(1); // EOF tells the program that the input is complete
        }
    }
    // A program may close its output and still not end; the time bound holds for that too.
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            break;
        if (cancellation.isCancelled() || std::chrono::steady_clock::now() >= deadline) {
            killGroup(pid);
            // When the token is cancelled and the deadline has passed as well, cancellation is
            // what the caller sees.
            if (cancellation.isCancelled())
                throw CancelledError();
            throw TranslationError(TranslationErrorKind::timedOut, arguments.front() + " did not end within " +
                                                                       std::to_string(timeout.count()) + " ms");
        }
        ::poll(nullptr, 0, 5);
    }
    // Children of a script that outlived it have nothing left to say to us.
    ::kill(-pid, SIGKILL);
    // A program ended by a signal has no exit code and is reported as -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace parlune::on_device_translation

namespace parlune::on_device_translation {

// Builds the chain from left to right. previousRead carries the read end that the next stage gets
// as stdin; the write end of the first pipe stays with us as m_input, and the read end behind the
// last stage becomes m_output.
Pipeline::Pipeline(const std::vector<std::vector<std::string>>& stages)
{
    if (stages.empty())
        throw std::invalid_argument("a pipeline needs a stage");
    Pipe first;
    makePipe(first);
    int previousRead = first.fds[0];
    // Setting the slot to -1 takes the descriptor away from the Pipe, whose destructor would
    // otherwise close it.
    first.fds[0] = -1;
    m_input = first.fds[1];
    first.fds[1] = -1;
    // The destructor does not run for an object whose constructor throws, so the stages already
    // started must be killed and reaped in the handler.
    try {
        for (std::size_t i = 0; i < stages.size(); ++i) {
            const std::string program = findExecutable(stages[i].front());
            if (program.empty())
                throw TranslationError(TranslationErrorKind::engineFailed,
                                       "the program " + stages[i].front() + " is not installed");
            Pipe next;
            makePipe(next);
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, previousRead, STDIN_FILENO);
            posix_spawn_file_actions_adddup2(&actions, next.fds[1], STDOUT_FILENO);
            // Nothing reads stderr during an exchange; a pipe there could fill up and block the
            // stage.
            posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
            pid_t pid = 0;
            // m_group is 0 for the first stage, which therefore leads a new group; later stages
            // join that group.
            const int spawned = spawnInGroup(program, stages[i], actions, m_group, pid);
            posix_spawn_file_actions_destroy(&actions);
            ::close(previousRead);
            previousRead = -1;
            if (spawned != 0)
                throw TranslationError(TranslationErrorKind::engineFailed,
                                       "could not start " + stages[i].front() + ": " + std::strerror(spawned));
            if (m_group == 0)
                m_group = pid;
            // Recorded at once, so that a failure in a later stage still reaps this one.
            m_pids.push_back(pid);
            m_alive = true;
            next.closeEnd(1);
            previousRead = next.fds[0];
            next.fds[0] = -1;
        }
    } catch (...) {
        if (previousRead >= 0)
            ::close(previousRead);
        kill();
        throw;
    }
    m_output = previousRead;
    ::fcntl(m_input, F_SETFL, O_NONBLOCK);
}

Pipeline::~Pipeline()
{
    kill();
}

// Closes our ends, kills the group and then reaps each stage, which is a direct child. The signal
// must come before the waits, or a stage that is still running could block them for good.
void Pipeline::kill()
{
    if (m_input >= 0)
        ::close(m_input);
    if (m_output >= 0)
        ::close(m_output);
    m_input = m_output = -1;
    if (m_group > 0)
        ::kill(-m_group, SIGKILL);
    for (pid_t pid : m_pids) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
    m_pids.clear();
    m_alive = false;
}

// The request must already hold whatever makes the stages answer, since nothing is added to it
// here. Writing and reading share one loop, so a long request cannot deadlock against stages that
// answer while they are still reading.
std::string Pipeline::exchange(std::string_view request, char terminator, std::chrono::milliseconds timeout,
                               const CancellationToken& cancellation)
{
    if (!m_alive)
        throw TranslationError(TranslationErrorKind::engineFailed, "the translation pipeline has ended");
    m_pending.clear(); // leftovers of an earlier answer belong to no request
    std::size_t written = 0;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        const auto end = m_pending.find(terminator);
        // A terminator that arrives before the request is fully written does not end the exchange,
        // because unsent bytes would be missing from the stages' input.
        if (end != std::string::npos && written == request.size()) {
            std::string answer = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return answer;
        }
        if (cancellation.isCancelled()) {
            // The stages may still be working on this request; left running, they would deliver
            // its answer to the next one.
            kill();
            throw CancelledError();
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill();
            throw TranslationError(TranslationErrorKind::timedOut,
                                   "the translation did not finish within " + std::to_string(timeout.count()) + " ms");
        }
        pollfd fds[2] = {{m_output, POLLIN, 0}, {m_input, POLLOUT, 0}};
        // Once everything is written, m_input is left out: an idle pipe is nearly always writable,
        // and poll would return at once again and again.
        const int n = written < request.size() ? 2 : 1;
        const int ready = ::poll(fds, n, static_cast<int>(std::min<long>(left.count(), 50)));
        if (ready <= 0)
            continue;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = ::read(m_output, buffer, sizeof buffer);
            if (got > 0) {
                m_pending.append(buffer, static_cast<std::size_t>(got));
                // Only an answer without its terminator can pass the bound.
                if (m_pending.size() > outputBound(request.size()) && m_pending.find(terminator) == std::string::npos) {
                    kill();
                    outputBeyondBound("the translation pipeline");
                }
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                // End of file before the terminator means that the last stage is gone. The part
                // received so far is dropped, so a partial answer never passes for a translation.
                kill();
                throw TranslationError(TranslationErrorKind::engineFailed, "the translation pipeline ended");
            }
        }
        if (n == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t put = ::write(m_input, request.data() + written, request.size() - written);
            if (put > 0) {
                // The pipe is non-blocking and may take only part of the request; the rest follows
                // in later rounds.
                written += static_cast<std::size_t>(put);
            } else if (put < 0 && errno != EAGAIN && errno != EINTR) {
                kill();
                throw TranslationError(TranslationErrorKind::engineFailed, "the translation pipeline stopped reading");
            }
        }
    }
}

} // namespace parlune::on_device_translation
