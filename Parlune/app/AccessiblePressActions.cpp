#include "Parlune/app/AccessiblePressActions.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QPointer>
#include <QQuickItem>

namespace parlune::app {

namespace {

constexpr const char* kConnected = "_parluneAccessiblePress";

bool pressable(const QObject* control)
{
    return control->inherits("QQuickAbstractButton") || control->inherits("QQuickComboBox");
}

} // namespace

AccessiblePressActions::AccessiblePressActions(QObject* parent) : QObject(parent)
{
    QCoreApplication::instance()->installEventFilter(this);
}

bool AccessiblePressActions::eventFilter(QObject* watched, QEvent* event)
{
    // The attached object is a child of its control; while it is announced it is still being
    // constructed, so its signals are looked up once the event loop comes back. So may the control
    // be: one made while assistive technology listens makes an attached object in the control's own
    // constructor, before a button is a button, and QML may make it another one later, so every
    // attached object of every control is looked at.
    if (event->type() == QEvent::ChildAdded && watched->inherits("QQuickControl")) {
        QPointer<QObject> control(watched);
        QMetaObject::invokeMethod(
            this,
            [this, control] {
                if (control)
                    connectAttached(control);
            },
            Qt::QueuedConnection);
    }
    return false;
}

void AccessiblePressActions::connectAttached(QObject* button)
{
    if (!pressable(button))
        return;
    for (QObject* child : button->children()) {
        if (!child->inherits("QQuickAccessibleAttached") || child->property(kConnected).toBool())
            continue;
        child->setProperty(kConnected, true);
        connect(child, SIGNAL(pressAction()), this, SLOT(forwardPress()));
        if (button->property("checkable").toBool())
            connect(child, SIGNAL(toggleAction()), this, SLOT(forwardPress()));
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
    if (button->inherits("QQuickComboBox")) {
        if (QObject* popup = button->property("popup").value<QObject*>())
            QMetaObject::invokeMethod(popup, popup->property("visible").toBool() ? "close" : "open");
        return;
    }
    if (button->property("checkable").toBool()) {
        QMetaObject::invokeMethod(button, "toggle");
        QMetaObject::invokeMethod(button, "toggled");
    }
    QMetaObject::invokeMethod(button, "clicked");
}

} // namespace parlune::app
