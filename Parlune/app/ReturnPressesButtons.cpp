#include "Parlune/app/ReturnPressesButtons.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>

#include "Parlune/app/AccessiblePressActions.h"

namespace parlune::app {

ReturnPressesButtons::ReturnPressesButtons(QObject* parent) : QObject(parent)
{
    QCoreApplication::instance()->installEventFilter(this);
}

bool ReturnPressesButtons::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if ((key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) ||
        (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
        return false;
    // The key goes to the focused item first; a button that has it is pressed, anything else (a
    // field, a list, a dialog's own handler) gets the key as before.
    auto* item = qobject_cast<QQuickItem*>(watched);
    if (!item || !item->hasActiveFocus() || !watched->inherits("QQuickAbstractButton"))
        return false;
    if (!key->isAutoRepeat())
        AccessiblePressActions::press(watched);
    return true;
}

} // namespace parlune::app
