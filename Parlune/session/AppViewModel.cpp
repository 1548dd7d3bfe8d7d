#include "Parlune/session/AppViewModel.h"

namespace parlune::session {

AppViewModel::AppViewModel(Dependencies dependencies, QObject* parent)
    : QObject(parent), m_dependencies(std::move(dependencies))
{
}

} // namespace parlune::session
