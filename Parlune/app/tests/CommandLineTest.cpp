// The command line's answers, the window system chosen from the environment and the arguments, and one start per desktop session over a private session bus (the test
// runs under dbus-run-session).
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QtTest>

#include <memory>

#include "Parlune/app/CommandLine.h"
#include "Parlune/app/PlatformChoice.h"
#include "Parlune/app/SingleInstance.h"

using namespace parlune::app;

// Lets the test tables carry this enum, since addColumn and QFETCH move values by meta type. The
// macro specialises a template, so it has to stand at global scope, outside the parlune::app
// namespace.
Q_DECLARE_METATYPE(parlune::app::CommandLine::Request)

class CommandLineTest : public QObject {
    Q_OBJECT

private slots:
    void parses_data()
    {
        // A row gives the arguments after the program name, the request they must parse to and the
        // error text. An empty error column means the text is not compared.
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<CommandLine::Request>("request");
        QTest::addColumn<QString>("error");
        using R = CommandLine::Request;
        QTest::newRow("nothing") << QStringList{} << R::run << QString();
        QTest::newRow("--help") << QStringList{"--help"} << R::help << QString();
        QTest::newRow("-h") << QStringList{"-h"} << R::help << QString();
        QTest::newRow("--version") << QStringList{"--version"} << R::version << QString();
        QTest::newRow("-v") << QStringList{"-v"} << R::version << QString();
        // Here "xcb" is taken as the value of -platform, not as a stray argument, so the line
        // still parses and --help decides the answer.
        QTest::newRow("help wins over a Qt option")
            << QStringList{"-platform", "xcb", "--help"} << R::help << QString();
        // What QGuiApplication and QApplication take for themselves, as users and session managers pass it.
        QTest::newRow("-platform value") << QStringList{"-platform", "offscreen"} << R::run << QString();
        QTest::newRow("--platform value") << QStringList{"--platform", "offscreen"} << R::run << QString();
        // The value must be consumed along with its option. Left over, it would be reported as an
        // unexpected argument, as "x" is after -reverse below.
        QTest::newRow("-session value") << QStringList{"-session", "10d5a8c1f6_1765900000"} << R::run << QString();
        QTest::newRow("-style=value") << QStringList{"-style=Fusion"} << R::run << QString();
        QTest::newRow("-reverse") << QStringList{"-reverse"} << R::run << QString();
        QTest::newRow("unknown option") << QStringList{"--bogus"} << R::usageError << "Unknown option 'bogus'.";
        // A single dash does not bundle letters: "-hv" is one option named "hv", not -h followed
        // by -v, and the message gives the name without its dash.
        QTest::newRow("compacted short options") << QStringList{"-hv"} << R::usageError << "Unknown option 'hv'.";
        QTest::newRow("Qt option without its value")
            << QStringList{"-platform"} << R::usageError << "Missing value after '-platform'.";
        QTest::newRow("a file") << QStringList{"meeting.md"} << R::usageError << "Unexpected argument 'meeting.md'.";
        // -reverse takes no value, so the "x" after it stands on its own and is refused like a
        // file name.
        QTest::newRow("value after a flag")
            << QStringList{"-reverse", "x"} << R::usageError << "Unexpected argument 'x'.";
        QTest::newRow("an empty argument") << QStringList{""} << R::usageError << "Unexpected empty argument.";
    }

    void parses()
    {
        QFETCH(QStringList, arguments);
        QFETCH(CommandLine::Request, request);
        QFETCH(QString, error);
        CommandLine commandLine;
        // parse() takes the whole command line with the program name first, so the row "-h" is
        // passed as {"parlune", "-h"}.
        QCOMPARE(commandLine.parse(QStringList{"parlune"} + arguments), request);
        if (!error.isEmpty())
            QCOMPARE(commandLine.errorText(), error);
    }

    // Qt's own options are accepted, as parses() shows, but stay out of the help text. The text is
    // read after a parse that asked for help.
    void helpNamesTheOptionsButNotQtsOwn()
    {
        CommandLine commandLine;
        QCOMPARE(commandLine.parse({"parlune", "--help"}), CommandLine::Request::help);
        const QString help = commandLine.helpText();
        QVERIFY2(help.contains(QLatin1String("-h, --help")), qPrintable(help));
        QVERIFY2(help.contains(QLatin1String("-v, --version")), qPrintable(help));
        QVERIFY2(!help.contains(QLatin1String("--platform")) && !help.contains(QLatin1String("--session")),
                 qPrintable(help));
    }

    // X11 wherever a Wayland session runs Xwayland and the person chose nothing; their choice, by the
    // environment or by either spelling Qt reads, always stands.
    void choosesThePlatform_data()
    {
        // The first three columns are what the environment holds, with an empty value for a
        // variable that is not set. An empty "chosen" means Parlune picks nothing, and main() then
        // adds no -platform argument. "xcb;wayland" is a Qt fallback list: xcb is tried first,
        // then wayland.
        QTest::addColumn<QByteArray>("wayland");
        QTest::addColumn<QByteArray>("display");
        QTest::addColumn<QByteArray>("environment");
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("chosen");
        QTest::newRow("Wayland with Xwayland") << QByteArray("wayland-0") << QByteArray(":0") << QByteArray()
                                               << QStringList{} << QByteArray("xcb;wayland");
        // With no X display to connect to, xcb is left out of the list and Wayland is named alone.
        QTest::newRow("Wayland without Xwayland")
            << QByteArray("wayland-0") << QByteArray() << QByteArray() << QStringList{} << QByteArray("wayland");
        QTest::newRow("X11 session") << QByteArray() << QByteArray(":0") << QByteArray() << QStringList{}
                                     << QByteArray();
        QTest::newRow("no display at all")
            << QByteArray() << QByteArray() << QByteArray() << QStringList{} << QByteArray();
        // The result is empty although both displays exist, because the person's own argument
        // already tells Qt what to load.
        QTest::newRow("-platform wayland") << QByteArray("wayland-0") << QByteArray(":0") << QByteArray()
                                           << QStringList{"-platform", "wayland"} << QByteArray();
        QTest::newRow("--platform xcb") << QByteArray("wayland-0") << QByteArray(":0") << QByteArray()
                                        << QStringList{"--platform", "xcb"} << QByteArray();
        QTest::newRow("QT_QPA_PLATFORM=wayland")
            << QByteArray("wayland-0") << QByteArray(":0") << QByteArray("wayland") << QStringList{} << QByteArray();
        // The inputs equal those of the first row: a variable set to nothing arrives as the same
        // empty value as one not set, so it does not count as a choice.
        QTest::newRow("QT_QPA_PLATFORM set empty") << QByteArray("wayland-0") << QByteArray(":0") << QByteArray()
                                                   << QStringList{} << QByteArray("xcb;wayland");
        // An option without a value names no platform, so the default choice stands. CommandLine
        // treats the same arguments as a usage error.
        QTest::newRow("-platform without its value") << QByteArray("wayland-0") << QByteArray(":0") << QByteArray()
                                                     << QStringList{"-platform"} << QByteArray("xcb;wayland");
        QTest::newRow("another option") << QByteArray("wayland-0") << QByteArray(":0") << QByteArray()
                                        << QStringList{"-style", "Fusion"} << QByteArray("xcb;wayland");
    }

    void choosesThePlatform()
    {
        QFETCH(QByteArray, wayland);
        QFETCH(QByteArray, display);
        QFETCH(QByteArray, environment);
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, chosen);
        // The members are filled by position, and the first three are all byte arrays, so a
        // swapped pair would still compile. The argument list starts with the program name, as
        // argv does, and the row's arguments follow it.
        PlatformSituation situation{wayland, display, environment, {"parlune"}};
        for (const QString& argument : arguments)
            situation.arguments.append(argument.toLocal8Bit());
        QCOMPARE(chosenPlatform(situation), chosen);
    }

    // Said only where the choice took Parlune to X11: not when Xwayland did not answer and Qt went on to
    // Wayland, nor where nothing was chosen.
    void saysOnceWhereItChoseX11()
    {
        // The first argument is what was chosen, the second the platform Qt ended up on. The note
        // has to name the option that leads back to Wayland.
        QVERIFY(platformNote("xcb;wayland", QStringLiteral("xcb")).contains(QLatin1String("-platform wayland")));
        QVERIFY(platformNote("xcb;wayland", QStringLiteral("wayland")).isEmpty());
        QVERIFY(platformNote("wayland", QStringLiteral("wayland")).isEmpty());
        QVERIFY(platformNote({}, QStringLiteral("xcb")).isEmpty());
    }

    void theFirstStartOwnsTheNameUntilItEnds()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        QVERIFY2(bus.isConnected(), "run this test under dbus-run-session");
        // Tests that register on the bus each use a name of their own, so one cannot see a
        // registration made by another.
        const QString name = QStringLiteral("com.parlune.app.Test.Owner");
        {
            // The inner block ends this instance's life, and its destructor must give the name
            // back: the bus is asked once while it lives and once after.
            const SingleInstance first(bus, name);
            QCOMPARE(first.role(), SingleInstance::Role::first);
            QVERIFY(bus.interface()->isServiceRegistered(name));
        }
        QVERIFY(!bus.interface()->isServiceRegistered(name));
        // The same connection can take the name again, so a start after a finished one is "first"
        // and not "unanswered".
        const SingleInstance next(bus, name);
        QCOMPARE(next.role(), SingleInstance::Role::first);
    }

    void aLaterStartThatGetsNoAnswerDoesNotRun()
    {
        // The owner lives on this thread, which the later start's call blocks: it cannot answer in time.
        const QString name = QStringLiteral("com.parlune.app.Test.Busy");
        SingleInstance first(QDBusConnection::sessionBus(), name);
        QCOMPARE(first.role(), SingleInstance::Role::first);
        // D-Bus names belong to a connection, not to a process. The later start therefore needs a
        // second connection to the same bus to look like another program.
        QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("other"));
        QVERIFY(other.isConnected());
        {
            // This block ends the later instance before its connection is dropped below.
            const SingleInstance later(other, name, 200);
            QCOMPARE(later.role(), SingleInstance::Role::unanswered);
            QVERIFY2(!later.problem().isEmpty(), "the console line says why");
        }
        // Qt keeps named connections in a table for the whole process, so this one has to be
        // removed by its name.
        QDBusConnection::disconnectFromBus(QStringLiteral("other"));
    }

    void withoutASessionBusEveryStartRunsAlone()
    {
        // A failed connection is reported by isConnected() and not by an exception, so the object
        // can still be handed to SingleInstance.
        QDBusConnection none = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/parlune-no-bus"),
                                                             QStringLiteral("none"));
        QVERIFY(!none.isConnected());
        const SingleInstance alone(none, QStringLiteral("com.parlune.app.Test.Alone"));
        // "alone" is a role to run with: main() carries on after it, while "unanswered" makes it
        // return 1.
        QCOMPARE(alone.role(), SingleInstance::Role::alone);
        QDBusConnection::disconnectFromBus(QStringLiteral("none"));
    }
};

// Builds a QCoreApplication only, so no display is needed: the platform tests work on plain
// values, and the rest needs just the bus.
QTEST_GUILESS_MAIN(CommandLineTest)
#include "CommandLineTest.moc"
