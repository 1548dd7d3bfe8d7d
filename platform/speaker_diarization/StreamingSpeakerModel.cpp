#include "platform/speaker_diarization/StreamingSpeakerModel.h"

namespace parlune::diarization {

std::shared_ptr<StreamingSpeakerModel> loadStreamingSpeakerModel(const std::filesystem::path& folder)
{
    throw SpeakerModelError(SpeakerModelErrorKind::unavailable,
                            "Speaker labels are not available in this build: the speaker recognition model in '" +
                                folder.string() + "' cannot be run yet.");
}

} // namespace parlune::diarization
