#include "Parlune/session/AppViewModel.h"

#include "Parlune/settings/AppSettings.h"

namespace parlune::session {

AppViewModel::AppViewModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_dependencies(std::move(dependencies))
{
}

AppSettings& AppViewModel::settings() const
{
    return m_dependencies.settings ? *m_dependencies.settings : AppSettings::shared();
}

// The recording session's start and stop come with the session core; until then the windows can
// bind to the flags, which stay idle.
void AppViewModel::toggleRecording() {}

void AppViewModel::stopRecording() {}

} // namespace parlune::session
