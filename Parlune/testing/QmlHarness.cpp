/*
 * Installs a Qt message handler for the harness's lifetime and loads components through its own
 * engine, putting both Qt's messages and load errors into one list. The list is global and each
 * new harness clears it, so harnesses must not overlap, and warnings must be read before the next
 * one is made.
 */
#include "Parlune/testing/QmlHarness.h"

#include <QCoreApplication>
#include <QMutex>
#include <QQmlComponent>
#include <QQuickStyle>

namespace parlune::testing {

namespace {

QMutex g_mutex;
QStringList g_warnings;

// Qt takes a plain function pointer as handler, so the list it fills is global, and the lock is
// there because messages can come from any thread. The previous handler is not called meanwhile.
void collect(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    QMutexLocker lock(&g_mutex);
    g_warnings.append(message);
}

} // namespace

QmlHarness::QmlHarness() : m_previousHandler(qInstallMessageHandler(collect))
{
    {
        QMutexLocker lock(&g_mutex);
        g_warnings.clear();
    }
    // The style can be set only before the first load of the controls; later harnesses keep it.
    if (QQuickStyle::name() != QLatin1String("Fusion"))
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
    m_engine.addImportPath(QStringLiteral("qrc:/"));
}

QmlHarness::~QmlHarness()
{
    // Runs before m_engine is destroyed, so messages from the engine's teardown go to the previous
    // handler.
    qInstallMessageHandler(m_previousHandler);
}

std::unique_ptr<QObject> QmlHarness::create(const QUrl& url, const QVariantMap& initialProperties)
{
    QQmlComponent component(&m_engine, url);
    if (component.isError()) {
        QMutexLocker lock(&g_mutex);
        g_warnings.append(component.errorString());
        return nullptr;
    }
    // The caller owns the object and must destroy it before the harness, whose engine it depends
    // on.
    std::unique_ptr<QObject> object(component.createWithInitialProperties(initialProperties));
    if (!object) {
        QMutexLocker lock(&g_mutex);
        g_warnings.append(component.errorString());
    }
    QCoreApplication::processEvents(); // bindings and Component.onCompleted report here
    return object;
}

QStringList QmlHarness::warnings() const
{
    QMutexLocker lock(&g_mutex);
    return g_warnings;
}

} // namespace parlune::testing
