#pragma once

// The session's notes side over the application's meeting-intelligence model: a new notes session
// per recording, the recognition vocabulary, automatic notes at stop and the quit backlog.

#include <memory>

#include "Parlune/session/SessionServices.h"

namespace parlune::intelligence {
class MeetingIntelligenceViewModel;
}

namespace parlune::session {

std::shared_ptr<MeetingNotesService>
meetingNotesOver(std::shared_ptr<intelligence::MeetingIntelligenceViewModel> viewModel);

} // namespace parlune::session
