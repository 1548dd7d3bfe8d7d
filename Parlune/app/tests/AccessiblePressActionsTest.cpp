// Controls made while the watcher runs: the accessible press (and, on a checkable control, toggle)
// action reaching the Accessible attached object does what a click does, and nothing while the
// control is disabled.

#include <QQmlComponent>
#include <QQmlEngine>
#include <QtTest>

#include <memory>

#include "Parlune/app/AccessiblePressActions.h"

using parlune::app::AccessiblePressActions;

namespace {

QObject* attachedOf(QObject* control)
{
    for (QObject* child : control->children())
        if (child->inherits("QQuickAccessibleAttached"))
            return child;
    return nullptr;
}

} // namespace

class AccessiblePressActionsTest : public QObject {
    Q_OBJECT

private slots:
    void accessibleActionsDoWhatAClickDoes()
    {
        const AccessiblePressActions watcher;
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(R"(
import QtQuick
import QtQuick.Controls
Item {
    id: root
    property int clicks: 0
    property int toggles: 0
    Button { objectName: "plain"; text: "Start Recording"; Accessible.name: text; onClicked: root.clicks += 1 }
    Button { objectName: "disabled"; text: "Stop"; enabled: false; Accessible.name: text; onClicked: root.clicks += 100 }
    Switch { objectName: "switch"; text: "Show speaker labels"; Accessible.name: text; onToggled: root.toggles += 1 }
}
)",
                          QUrl(QStringLiteral("inline.qml")));
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        QCoreApplication::processEvents(); // the watcher connects once the event loop comes back

        const auto act = [&](const char* control, const char* action) {
            QObject* attached = attachedOf(root->findChild<QObject*>(QString::fromLatin1(control)));
            QVERIFY(attached);
            QVERIFY(QMetaObject::invokeMethod(attached, action));
        };
        act("plain", "pressAction");
        QCOMPARE(root->property("clicks").toInt(), 1);
        act("disabled", "pressAction");
        QCOMPARE(root->property("clicks").toInt(), 1);

        QObject* toggle = root->findChild<QObject*>(QStringLiteral("switch"));
        act("switch", "pressAction");
        QCOMPARE(toggle->property("checked").toBool(), true);
        act("switch", "toggleAction");
        QCOMPARE(toggle->property("checked").toBool(), false);
        QCOMPARE(root->property("toggles").toInt(), 2);
    }
};

QTEST_MAIN(AccessiblePressActionsTest)
#include "AccessiblePressActionsTest.moc"
