#include "Parlune/app/CommandLine.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cstdio>

namespace parlune::app {

namespace {

// The options QGuiApplication, QApplication and the X11 platform read from the command line, with
// whether each takes a value. They are accepted here and described in Qt's documentation, not in ours.
struct QtOption {
    const char* name;
    bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true},        {"platformpluginpath", true},
    {"platformtheme", true},   {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowicon", true},
    {"qwindowtitle", true},    {"session", true},
    {"display", true},         {"name", true},
    {"title", true},           {"visual", true},
    {"geometry", true},        {"icon", true},
    {"style", true},           {"stylesheet", true},
    {"qmljsdebugger", true},   {"reverse", false},
    {"widgetcount", false},    {"testability", false},
    {"sync", false},           {"nograb", false},
    {"dograb", false},
};

} // namespace

CommandLine::CommandLine()
    : m_help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help and exit.")),
      m_version({QStringLiteral("v"), QStringLiteral("version")}, QStringLiteral("Show the version and exit."))
{
    m_parser.setApplicationDescription(QStringLiteral(
        "Live captions of the sound this computer plays, with translations, saved transcripts and meeting "
        "notes.\nStarted while Parlune is already running in this desktop session, it brings the running "
        "one's menu-bar window forward and exits.\nQt's own window-system options, such as -platform and "
        "-style, are accepted as well."));
    // Qt's options are words after one dash ("-platform"); "-hv" is not two options.
    m_parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    m_parser.addOption(m_help);
    m_parser.addOption(m_version);
    for (const QtOption& qt : kQtOptions) {
        QCommandLineOption option(QString::fromLatin1(qt.name));
        if (qt.takesValue)
            option.setValueName(QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        m_parser.addOption(option);
    }
}

CommandLine::Request CommandLine::parse(const QStringList& arguments)
{
    if (!m_parser.parse(arguments))
        return Request::usageError;
    if (m_parser.isSet(m_help))
        return Request::help;
    if (m_parser.isSet(m_version))
        return Request::version;
    if (const QStringList extra = m_parser.positionalArguments(); !extra.isEmpty()) {
        m_extraArgument = extra.front();
        return Request::usageError;
    }
    return Request::run;
}

QString CommandLine::errorText() const
{
    if (m_extraArgument) // "" too, which a script passes for an unset variable
        return m_extraArgument->isEmpty() ? QStringLiteral("Unexpected empty argument.")
                                          : QStringLiteral("Unexpected argument '%1'.").arg(*m_extraArgument);
    return m_parser.errorText();
}

QString CommandLine::versionText()
{
    return QStringLiteral("Parlune " PARLUNE_VERSION "\n");
}

std::optional<int> answerCommandLine(int argc, char* argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    CommandLine commandLine;
    const CommandLine::Request request = commandLine.parse(arguments);
    switch (request) {
    case CommandLine::Request::run: return std::nullopt;
    case CommandLine::Request::version: std::fputs(qPrintable(CommandLine::versionText()), stdout); return 0;
    case CommandLine::Request::help:
    case CommandLine::Request::usageError: break;
    }
    // The usage line names the program as QCoreApplication was given it: by its file name, as it is
    // typed, not by the folder it was started from. A core application needs no window system.
    QByteArray program = QFileInfo(arguments.value(0, QStringLiteral("parlune"))).fileName().toLocal8Bit();
    char* coreArguments[] = {program.data(), nullptr};
    int coreCount = 1;
    const QCoreApplication core(coreCount, coreArguments);
    if (request == CommandLine::Request::help) {
        std::fputs(qPrintable(commandLine.helpText()), stdout);
        return 0;
    }
    std::fprintf(stderr, "%s: %s\n\n%s", program.constData(), qPrintable(commandLine.errorText()),
                 qPrintable(commandLine.helpText()));
    return kUsageExitCode;
}

} // namespace parlune::app
