// The routes the session builds over the cloud service's clients, and the caption removal they
// ask of it.

#include "Parlune/session/AppViewModelRouteHost.h"

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/session/routes/CloudRealtimeTranslationRoute.h"
#include "Parlune/session/routes/CloudRouteSupport.h"
#include "Parlune/session/routes/CloudTranscriptionRoute.h"

namespace parlune::session {

using captions::TranscriptionItemPtr;

void AppViewModel::installCloudRoutes()
{
    SessionRoutes& routes = m_dependencies.routes;
    if (m_dependencies.openAIRealtimeTranslationManager && !routes.cloudRealtimeTranslation) {
        m_cloudRealtimeRoute = std::make_shared<CloudRealtimeTranslationRoute>(
            *m_routeHost, m_dependencies.openAIRealtimeTranslationManager);
        routes.cloudRealtimeTranslation = m_cloudRealtimeRoute;
    }
    if (m_dependencies.openAITranscriptionManager && !routes.cloudTranscription) {
        m_cloudTranscriptionRoute = std::make_shared<CloudTranscriptionRoute>(
            *m_routeHost, m_dependencies.openAITranscriptionManager, m_dependencies.openAIRefinementManager);
        routes.cloudTranscription = m_cloudTranscriptionRoute;
    }
}

void AppViewModel::removeCaption(const QUuid& id)
{
    std::vector<TranscriptionItemPtr> kept = m_current.captions;
    std::erase_if(kept, [&id](const TranscriptionItemPtr& item) { return item->id() == id; });
    setTranscriptions(std::move(kept));
    m_overlayViewModel->remove(id);
}

void AppViewModel::finalizeRealtimeTranslationItem()
{
    if (m_cloudRealtimeRoute)
        m_cloudRealtimeRoute->finalizeRealtimeTranslationItem();
}

QString AppViewModel::openAIErrorMessage(const QString& text)
{
    return session::openAIErrorMessage(text);
}

} // namespace parlune::session
