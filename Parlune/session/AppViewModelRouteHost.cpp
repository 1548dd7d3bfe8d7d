// The routes of a recording: how the session builds them over the clients and the recognizer it
// was given, which ones a recording uses, and the caption writes they ask of it.

#include "Parlune/session/AppViewModelRouteHost.h"

#include <algorithm>

#include "Parlune/captions/OverlayViewModel.h"
#include "Parlune/session/routes/CloudRealtimeTranslationRoute.h"
#include "Parlune/session/routes/CloudRouteSupport.h"
#include "Parlune/session/routes/CloudTranscriptionRoute.h"
#include "Parlune/session/routes/LocalCaptionRoute.h"
#include "Parlune/session/routes/OnDeviceCaptionRoute.h"
#include "Parlune/settings/AppSettings.h"

namespace parlune::session {

using captions::TranscriptionItemPtr;

namespace {

// Stable: captions of one timestamp keep their order.
void sortCaptionsByTimestamp(std::vector<TranscriptionItemPtr>& items)
{
    std::stable_sort(items.begin(), items.end(), [](const TranscriptionItemPtr& a, const TranscriptionItemPtr& b) {
        return a->timestamp() < b->timestamp();
    });
}

} // namespace

// Fills only the slots that are still empty, so a factory already placed in the dependencies wins
// over the one made here. A slot whose client is missing stays empty too, and buildRoutes() then
// makes no route of that kind.
void AppViewModel::installRouteFactories()
{
    SessionRoutes& routes = m_dependencies.routes;
    if (auto client = m_dependencies.openAIRealtimeTranslationManager; client && !routes.cloudRealtimeTranslation)
        routes.cloudRealtimeTranslation = [client](RouteHost& host) {
            return std::make_shared<CloudRealtimeTranslationRoute>(host, client);
        };
    if (auto client = m_dependencies.openAITranscriptionManager; client && !routes.cloudTranscription)
        routes.cloudTranscription = [client, refinement = m_dependencies.openAIRefinementManager](RouteHost& host) {
            return std::make_shared<CloudTranscriptionRoute>(host, client, refinement);
        };
    if (m_dependencies.onDeviceSpeech && !routes.onDeviceSpeech)
        routes.onDeviceSpeech = [services = *m_dependencies.onDeviceSpeech](RouteHost& host) {
            return std::make_shared<OnDeviceCaptionRoute>(host, services);
        };
}

// The local route is made for every recording, whatever the choices are. Each of the others needs
// both a setting that asks for it and an installed factory, otherwise its slot stays null.
RecordingRoutes AppViewModel::buildRoutes()
{
    const SessionRoutes& factories = m_dependencies.routes;
    RecordingRoutes routes;
    // Reads the cancellation of m_current, so the recording's own one must be in place before the
    // routes are built.
    routes.local = std::make_shared<LocalCaptionRoute>(*m_routeHost, m_dependencies.recording, usesLocalSpeechModels(),
                                                       m_current.cancellation);
    if (settings().translationMethod() == TranslationMethod::openAIRealtime && factories.cloudRealtimeTranslation)
        routes.cloudRealtimeTranslation = factories.cloudRealtimeTranslation(*m_routeHost);
    if (usesOpenAITranscription() && factories.cloudTranscription)
        routes.cloudTranscription = factories.cloudTranscription(*m_routeHost);
    if (usesOnDeviceSpeech() && factories.onDeviceSpeech)
        routes.onDeviceSpeech = factories.onDeviceSpeech(*m_routeHost);
    return routes;
}

void AppViewModel::dropRoutes()
{
    // After this the accessors below return null. They hand out plain pointers that do not keep a
    // route alive, so none may be held across this call.
    m_current.routes = {};
    // The refinement flag is the view model's; the route that raised it is gone.
    assign(m_isCaptionCorrectionProcessing, false, &AppViewModel::isCaptionCorrectionProcessingChanged);
}

// For a caption that may belong before ones already shown: with captions at second 1 and second 5,
// one of second 3 lands between them. One whose timestamp equals an existing caption's goes after
// it, being pushed at the back first.
void AppViewModel::insertCaption(const TranscriptionItemPtr& item)
{
    std::vector<TranscriptionItemPtr> items = m_current.captions;
    items.push_back(item);
    sortCaptionsByTimestamp(items);
    setTranscriptions(std::move(items));
    // The overlay keeps its own list, so it has to be appended to and sorted separately.
    m_overlayViewModel->append(item);
    m_overlayViewModel->sortItemsByTimestamp();
}

// An id that matches no caption leaves the list as it was. The overlay is still asked to remove
// each id given.
void AppViewModel::removeCaptions(const std::vector<QUuid>& ids)
{
    std::vector<TranscriptionItemPtr> kept = m_current.captions;
    std::erase_if(kept, [&ids](const TranscriptionItemPtr& item) {
        return std::find(ids.begin(), ids.end(), item->id()) != ids.end();
    });
    setTranscriptions(std::move(kept));
    for (const QUuid& id : ids)
        m_overlayViewModel->remove(id);
}

LocalCaptionRoute* AppViewModel::localRoute() const
{
    return m_current.routes.local.get();
}

// Null when the recording has no such route, and also when an installed factory made a route of
// another class. Check the result before use.
CloudTranscriptionRoute* AppViewModel::cloudTranscriptionRoute() const
{
    return dynamic_cast<CloudTranscriptionRoute*>(m_current.routes.cloudTranscription.get());
}

CloudRealtimeTranslationRoute* AppViewModel::cloudRealtimeTranslationRoute() const
{
    return dynamic_cast<CloudRealtimeTranslationRoute*>(m_current.routes.cloudRealtimeTranslation.get());
}

OnDeviceCaptionRoute* AppViewModel::onDeviceRoute() const
{
    return dynamic_cast<OnDeviceCaptionRoute*>(m_current.routes.onDeviceSpeech.get());
}

void AppViewModel::finalizeRealtimeTranslationItem()
{
    if (CloudRealtimeTranslationRoute* route = cloudRealtimeTranslationRoute())
        route->finalizeRealtimeTranslationItem();
}

QString AppViewModel::openAIErrorMessage(const QString& text)
{
    // The qualification matters: without it the name would find this member and the function would
    // call itself.
    return session::openAIErrorMessage(text);
}

} // namespace parlune::session
