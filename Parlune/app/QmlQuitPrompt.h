#pragma once

// The pending-notes alert as a modal QML dialog (QuitAlert.qml): shown over every window, answered
// by its buttons, Return or Escape ("Keep Running"), or closing it (also keeps running).

#include <QQmlEngine>

#include "Parlune/app/QuitController.h"

namespace parlune::app {

class QmlQuitPrompt final : public QuitPrompt {
public:
    explicit QmlQuitPrompt(QQmlEngine& engine) : m_engine(engine) {}

    // Runs a local event loop until the alert is answered. Throws std::runtime_error when the
    // dialog cannot be made.
    bool confirmQuit(const QuitAlertContent& alert) override;

private:
    QQmlEngine& m_engine;
};

} // namespace parlune::app
