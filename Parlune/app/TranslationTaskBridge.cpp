#include "Parlune/app/TranslationTaskBridge.h"

#include <QTimer>

namespace parlune::app {

TranslationTaskBridge::TranslationTaskBridge(speech::OnDeviceTranslationManager& manager, QWindow& window,
                                             QObject* parent)
    : QObject(parent), m_manager(manager), m_window(&window)
{
    connect(&window, &QWindow::visibleChanged, this, &TranslationTaskBridge::scheduleUpdate);
    connect(&manager, &speech::OnDeviceTranslationManager::translationConfigurationChanged, this,
            &TranslationTaskBridge::scheduleUpdate);
    connect(&manager, &speech::OnDeviceTranslationManager::preparationGenerationChanged, this,
            &TranslationTaskBridge::scheduleUpdate);
    scheduleUpdate();
}

TranslationTaskBridge::~TranslationTaskBridge()
{
    m_cancellation.cancel();
}

// The manager changes its generation and its configuration one after the other (a new selection
// does both); looking once both have changed hands over the new pair, never the old configuration
// under the new generation.
void TranslationTaskBridge::scheduleUpdate()
{
    if (m_updateScheduled)
        return;
    m_updateScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_updateScheduled = false;
        update();
    });
}

void TranslationTaskBridge::update()
{
    if (!m_window || !m_window->isVisible()) {
        m_cancellation.cancel();
        return;
    }
    const auto& configuration = m_manager.translationConfiguration();
    if (!configuration)
        return;
    std::pair<speech::TranslationSessionConfiguration, int> next{*configuration, m_manager.preparationGeneration()};
    // One session per configuration and generation: after a hide cancelled it, the manager keeps that
    // outcome ("cancelled, try again") until the next selection.
    if (m_handed == next)
        return;
    m_cancellation.cancel();
    m_cancellation = CancellationToken();
    m_handed = next;
    m_manager.handleSession(next.first, next.second, m_cancellation);
}

} // namespace parlune::app
