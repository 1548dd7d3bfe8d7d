#pragma once

// Return and Enter press the focused button, tab, check box or list row as Space does, as on the
// desktop's other applications: Qt 6.4's Quick Controls take Space alone. Watches the application's
// key presses for as long as it lives; main thread only.

#include <QObject>

namespace parlune::app {

class ReturnPressesButtons : public QObject {
    Q_OBJECT

public:
    explicit ReturnPressesButtons(QObject* parent = nullptr);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace parlune::app
