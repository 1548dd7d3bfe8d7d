#pragma once

// The command line: --help and --version answered on the console before anything reaches the window
// system, the session bus or the sound server, and anything else refused with the usage. Qt's own
// options (-platform, -style, -session, …) pass through to the application object, which takes them
// out of the arguments as it is made; a session manager restarts the application with -session.

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <optional>

namespace parlune::app {

// Exit code of a command line that cannot be used (as getopt-style programs do).
inline constexpr int kUsageExitCode = 2;

class CommandLine {
public:
    enum class Request { run, help, version, usageError };

    CommandLine();

    // `arguments` starts with the program, as argv does.
    Request parse(const QStringList& arguments);
    // Why parse() refused the command line.
    QString errorText() const;
    // The usage and the options; it names the program as the running QCoreApplication was given it.
    QString helpText() const { return m_parser.helpText(); }
    static QString versionText();

private:
    QCommandLineParser m_parser;
    QCommandLineOption m_help;
    QCommandLineOption m_version;
    std::optional<QString> m_extraArgument; // the first argument that is no option; Parlune takes none
};

// Answers --help, --version or a command line that cannot be used, printing what it asks for, and
// returns the exit code; returns nothing when the application is to start.
std::optional<int> answerCommandLine(int argc, char* argv[]);

} // namespace parlune::app
