/*
 * Creates the Sortformer implementation and hands it out behind the abstract interface, so callers
 * need not know the concrete type.
 */
#include "platform/speaker_diarization/StreamingSpeakerModel.h"

#include "platform/speaker_diarization/SortformerSpeakerModel.h"

namespace parlune::diarization {

std::shared_ptr<StreamingSpeakerModel> loadStreamingSpeakerModel(const std::filesystem::path& folder)
{
    return std::make_shared<SortformerSpeakerModel>(loadSortformerModel(folder));
}

} // namespace parlune::diarization
