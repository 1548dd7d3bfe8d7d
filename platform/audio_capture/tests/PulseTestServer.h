#pragma once

// A private PulseAudio server for integration tests: its own runtime and home folders under a
// temporary directory, a null sink made default, the native protocol on a unix socket. Only the
// process started here is ever stopped.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace parlune::testing {

class PulseTestServer {
public:
    static bool binaryAvailable() { return std::system("command -v pulseaudio >/dev/null 2>&1") == 0; }

    PulseTestServer() = default;
    PulseTestServer(const PulseTestServer&) = delete;
    PulseTestServer& operator=(const PulseTestServer&) = delete;
    ~PulseTestServer() { stop(); }

    // Starts the server with one null sink `sinkName` as default; false (with `error`) on failure.
    bool start(std::string& error, const std::string& sinkName = "parlune_test")
    {
        char pattern[] = "/tmp/parlune-pulse-XXXXXX";
        if (!mkdtemp(pattern)) {
            error = "mkdtemp failed";
            return false;
        }
        m_root = pattern;
        std::filesystem::create_directories(m_root / "run");
        std::filesystem::create_directories(m_root / "home");
        std::filesystem::permissions(m_root / "run", std::filesystem::perms::owner_all);
        // Clients of this server, in this process and the pactl/paplay it runs, would otherwise keep a
        // cookie and a runtime link in the user's own ~/.config/pulse.
        setenv("PULSE_COOKIE", (m_root / "cookie").c_str(), 1);
        setenv("PULSE_RUNTIME_PATH", (m_root / "run").c_str(), 1);
        {
            std::ofstream script(m_root / "server.pa");
            script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socketPath().string()
                   << "\n"
                   << "load-module module-null-sink sink_name=" << sinkName << " rate=48000 channels=2\n"
                   << "set-default-sink " << sinkName << "\n";
        }
        return launch(error);
    }

    // Kills the server as a crash would (SIGKILL), leaving its folders and its socket file behind.
    void crash()
    {
        if (m_pid <= 0)
            return;
        kill(m_pid, SIGKILL);
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

    // Starts the server again on the same socket after crash(); false (with `error`) on failure.
    bool restart(std::string& error)
    {
        if (m_root.empty() || m_pid > 0) {
            error = "the server is not crashed";
            return false;
        }
        return launch(error);
    }

    // Ends the server started here (only that process) and removes its folders.
    void stop()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (waitpid(m_pid, &status, WNOHANG) == 0) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
            }
            m_pid = -1;
        }
        if (!m_root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_root, ignored);
            m_root.clear();
        }
    }

    bool running() const { return m_pid > 0; }
    std::filesystem::path root() const { return m_root; }
    std::filesystem::path socketPath() const { return m_root / "native"; }
    std::string serverAddress() const { return "unix:" + socketPath().string(); }

    // Runs a pactl command line against this server; returns its exit status.
    int pactl(const std::string& arguments) const { return run("pactl " + arguments); }
    // Plays a sound file into `sink` and waits until it has been played.
    int play(const std::filesystem::path& file, const std::string& sink = "parlune_test") const
    {
        return run("paplay --device=" + sink + " '" + file.string() + "'");
    }

private:
    bool launch(std::string& error)
    {
        const std::string runtime = "XDG_RUNTIME_DIR=" + (m_root / "run").string();
        const std::string home = "HOME=" + (m_root / "home").string();
        const char* path = std::getenv("PATH");
        const std::string pathVar = std::string("PATH=") + (path ? path : "/usr/bin:/bin");
        std::vector<std::string> env = {runtime, home, pathVar};
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string scriptArg = (m_root / "server.pa").string();
        const std::string logTarget = "--log-target=file:" + (m_root / "server.log").string();
        std::vector<std::string> args = {
            "pulseaudio",        "--daemonize=no",  "--exit-idle-time=-1", "-n",     "-F", scriptArg,
            "--use-pid-file=no", "--disallow-exit", "--disable-shm=yes",   logTarget};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        const pid_t parent = getpid();
        m_pid = fork();
        if (m_pid == 0) {
            // The server goes with the test, even when the test dies without cleaning up.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent)
                _exit(127);
            execvpe("pulseaudio", argv.data(), envp.data());
            _exit(127);
        }
        if (m_pid < 0) {
            m_pid = -1;
            error = "could not run pulseaudio";
            return false;
        }
        for (int i = 0; i < 100; ++i) {
            if (pactl("info >/dev/null 2>&1") == 0)
                return true;
            int status = 0;
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                error = "pulseaudio exited early; see " + (m_root / "server.log").string();
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        error = "pulseaudio did not become ready";
        stop();
        return false;
    }

    int run(const std::string& command) const
    {
        const std::string line = "PULSE_SERVER='" + serverAddress() + "' " + command;
        const int status = std::system(line.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::filesystem::path m_root;
    pid_t m_pid = -1;
};

} // namespace parlune::testing
