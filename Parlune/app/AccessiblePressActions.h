#pragma once

// Qt 6.4's Quick Controls buttons advertise the accessible Press action but do nothing when assistive
// technology performs it: the action is handed to the button's Accessible attached object, which acts
// only when its pressAction (or toggleAction) signal is connected. This connects those signals of
// every button, switch, check box and list row, as their attached objects are made, to what a click
// does, and a combo box's press to opening (or closing) its list, whose rows are pressed in turn; so
// each control works through AT-SPI without a handler in every QML file. Main thread only.

#include <QObject>

namespace parlune::app {

class AccessiblePressActions : public QObject {
    Q_OBJECT

public:
    // Watches the application's objects from now on; controls made before are not covered.
    explicit AccessiblePressActions(QObject* parent = nullptr);

    // What a click on `button` does: nothing when it is disabled or hidden; else a combo box opens
    // its list or closes it, a checkable button changes state and reports toggled, then every
    // button reports clicked.
    static void press(QObject* button);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private slots:
    void forwardPress();

private:
    void connectAttached(QObject* button);
};

} // namespace parlune::app
