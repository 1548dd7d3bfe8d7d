/*
 * Builds the quit alert afresh from its QML component on every call, shows it, and holds the
 * caller in a nested event loop until the dialog has an answer or is hidden.
 */
#include "Parlune/app/QmlQuitPrompt.h"

#include <QEventLoop>
#include <QQmlComponent>
#include <QQmlProperty>
#include <QQuickWindow>

#include <memory>
#include <stdexcept>

namespace parlune::app {

bool QmlQuitPrompt::confirmQuit(const QuitAlertContent& alert)
{
    QQmlComponent component(&m_engine, QUrl(QStringLiteral("qrc:/Parlune/app/QuitAlert.qml")));
    if (component.isError())
        throw std::runtime_error(component.errorString().toStdString());
    std::unique_ptr<QObject> object(component.createWithInitialProperties({
        {QStringLiteral("messageText"), alert.messageText},
        {QStringLiteral("informativeText"), alert.informativeText},
        {QStringLiteral("keepRunningText"), alert.keepRunningButton},
        {QStringLiteral("quitNowText"), alert.quitNowButton},
    }));
    auto* window = qobject_cast<QQuickWindow*>(object.get());
    if (!window)
        throw std::runtime_error(component.errorString().toStdString());

    QEventLoop loop;
    QQmlProperty answer(window, QStringLiteral("answer"));
    answer.connectNotifySignal(&loop, SLOT(quit()));
    QObject::connect(window, &QWindow::visibleChanged, &loop, [&loop, window] {
        if (!window->isVisible())
            loop.quit();
    });
    window->show();
    window->requestActivate();
    // A negative answer means none has been given. One set before this point has already sent its
    // signal, so the loop would miss it; it is entered only while the answer is still open.
    if (answer.read().toInt() < 0)
        loop.exec();
    // Only 1 quits: a window hidden without an answer still reads negative and keeps the
    // application running.
    return answer.read().toInt() == 1;
}

} // namespace parlune::app
