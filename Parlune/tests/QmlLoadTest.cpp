// Loads every view under Parlune/qml offscreen and fails on any QML warning.
#include <QDirIterator>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QtTest>

namespace {
// Global because a message handler is a plain function pointer without state; the test clears it
// for each row.
QStringList g_messages;

void collectMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_messages.append(message);
}
} // namespace

class QmlLoadTest : public QObject {
    Q_OBJECT

private slots:
    // The style has to be chosen before any QML that imports Qt Quick Controls is loaded.
    void initTestCase() { QQuickStyle::setStyle(QStringLiteral("Basic")); }

    void loadsWithoutWarnings_data()
    {
        QTest::addColumn<QString>("path");
        QDirIterator it(QStringLiteral(PARLUNE_QML_DIR), {QStringLiteral("*.qml")}, QDir::Files,
                        QDirIterator::Subdirectories);
        int count = 0;
        while (it.hasNext()) {
            const QString path = it.next();
            QTest::newRow(qPrintable(QDir(QStringLiteral(PARLUNE_QML_DIR)).relativeFilePath(path))) << path;
            ++count;
        }
        QVERIFY2(count > 0, "no QML files found");
    }

    void loadsWithoutWarnings()
    {
        QFETCH(QString, path);
        g_messages.clear();
        const auto previous = qInstallMessageHandler(collectMessages);
        {
            // This scope destroys the object, then the component, then the engine while the
            // handler is still installed, so warnings from teardown count too.
            QQmlEngine engine;
            engine.addImportPath(QStringLiteral(PARLUNE_QML_DIR));
            QQmlComponent component(&engine, QUrl::fromLocalFile(path));
            std::unique_ptr<QObject> object(component.create());
            // A failed creation returns null and keeps its reason in the component, so it is added
            // to the messages here.
            if (!object)
                g_messages.append(component.errorString());
            QCoreApplication::processEvents();
        }
        // Restored before the check, because a failing QVERIFY2 returns at once and would leave
        // the handler installed.
        qInstallMessageHandler(previous);
        QVERIFY2(g_messages.isEmpty(), qPrintable(g_messages.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(QmlLoadTest)
#include "QmlLoadTest.moc"
