#pragma once

// Hosts the translation session task of a window (the menu-bar window, the quick-start window):
// while the window is on screen, every translation configuration the manager asks for is handed to
// it as one session, with the preparation generation read at the same time. Hidden, it hands
// nothing, and a session it handed that is still preparing is cancelled.

#include <QObject>
#include <QPointer>
#include <QWindow>

#include <optional>
#include <utility>

#include "Parlune/speech/OnDeviceTranslationManager.h"
#include "core/Cancellation.h"

namespace parlune::app {

class TranslationTaskBridge : public QObject {
    Q_OBJECT

public:
    // Follows `window`'s visibility; both must outlive the bridge or it is parented to the window.
    TranslationTaskBridge(speech::OnDeviceTranslationManager& manager, QWindow& window, QObject* parent = nullptr);
    ~TranslationTaskBridge() override;

private:
    void scheduleUpdate();
    void update();

    speech::OnDeviceTranslationManager& m_manager;
    QPointer<QWindow> m_window;
    bool m_updateScheduled = false;
    // The configuration and generation last handed over, and the cancellation of that session.
    std::optional<std::pair<speech::TranslationSessionConfiguration, int>> m_handed;
    CancellationToken m_cancellation;
};

} // namespace parlune::app
