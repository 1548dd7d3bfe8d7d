// Controls made while the watcher runs: the accessible press (and, on a checkable control, toggle)
// action reaching the Accessible attached object does what a click does, and nothing while the
// control is disabled; a combo box is opened and chosen from by presses.

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QtTest>

#include <functional>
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

    // A combo box's press opens its list, and pressing a row of the list chooses it and closes it.
    void aComboBoxIsChosenFromByPresses()
    {
        const AccessiblePressActions watcher;
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(R"(
import QtQuick
import QtQuick.Controls
Window {
    visible: true
    width: 300
    height: 200
    ComboBox { objectName: "combo"; model: ["Off", "On-device"]; Accessible.name: "Translation" }
}
)",
                          QUrl(QStringLiteral("inline.qml")));
        std::unique_ptr<QObject> root(component.create());
        QVERIFY2(root, qPrintable(component.errorString()));
        QCoreApplication::processEvents();
        QObject* combo = root->findChild<QObject*>(QStringLiteral("combo"));
        auto* popup = combo->property("popup").value<QObject*>();
        QVERIFY(QMetaObject::invokeMethod(attachedOf(combo), "pressAction"));
        QTRY_VERIFY(popup->property("opened").toBool());

        // The rows are made as the list opens; their attached objects as something reads them.
        QQuickItem* row = nullptr;
        const std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* item) -> QQuickItem* {
            if (item->inherits("QQuickAbstractButton") && item->property("text") == QStringLiteral("On-device"))
                return item;
            for (QQuickItem* child : item->childItems())
                if (QQuickItem* found = find(child))
                    return found;
            return nullptr;
        };
        QTRY_VERIFY(row = find(popup->property("contentItem").value<QQuickItem*>()));
        // As a screen reader's first look at the row does.
        QQmlExpression(QQmlEngine::contextForObject(row), row, QStringLiteral("Accessible.role")).evaluate();
        QCoreApplication::processEvents();
        QVERIFY(QMetaObject::invokeMethod(attachedOf(row), "pressAction"));
        QCOMPARE(combo->property("currentIndex").toInt(), 1);
        QTRY_VERIFY(!popup->property("visible").toBool());
    }
};

QTEST_MAIN(AccessiblePressActionsTest)
#include "AccessiblePressActionsTest.moc"
