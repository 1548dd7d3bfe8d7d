#include "Parlune/app/AccessiblePressActions.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QPointer>
#include <QQuickItem>

namespace parlune::app {

namespace {

constexpr const char* kConnected = "_parluneAccessiblePress";

} // namespace

AccessiblePressActions::AccessiblePressActions(QObject* parent) : QObject(parent)
{
    QCoreApplication::instance()->installEventFilter(this);
}

bool AccessiblePressActions::eventFilter(QObject* watched, QEvent* event)
{
    // The attached object is a child of its control; while it is announced it is still being
    // constructed, so its signals are looked up once the event loop comes back.
    if (event->type() == QEvent::ChildAdded && watched->inherits("QQuickAbstractButton") &&
        !watched->property(kConnected).toBool()) {
        QPointer<QObject> button(watched);
        QMetaObject::invokeMethod(
            this,
            [this, button] {
                if (button)
                    connectAttached(button);
            },
            Qt::QueuedConnection);
    }
    return false;
}

void AccessiblePressActions::connectAttached(QObject* button)
{
    if (button->property(kConnected).toBool())
        return;
    for (QObject* child : button->children()) {
        if (!child->inherits("QQuickAccessibleAttached"))
            continue;
        button->setProperty(kConnected, true);
        connect(child, SIGNAL(pressAction()), this, SLOT(forwardPress()));
        if (button->property("checkable").toBool())
            connect(child, SIGNAL(toggleAction()), this, SLOT(forwardPress()));
        return;
    }
}

void AccessiblePressActions::forwardPress()
{
    if (QObject* attached = sender())
        press(attached->parent());
}

void AccessiblePressActions::press(QObject* button)
{
    auto* item = qobject_cast<QQuickItem*>(button);
    if (!item || !item->isEnabled() || !item->isVisible())
        return;
    if (button->property("checkable").toBool()) {
        QMetaObject::invokeMethod(button, "toggle");
        QMetaObject::invokeMethod(button, "toggled");
    }
    QMetaObject::invokeMethod(button, "clicked");
}

} // namespace parlune::app
