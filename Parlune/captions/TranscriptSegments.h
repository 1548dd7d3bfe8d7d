#pragma once

// The caption records as the segments a saved transcript stores.

#include "Parlune/transcripts/TranscriptDocument.h"

#include <vector>

namespace parlune::captions {

class TranscriptionItem;

transcripts::TranscriptSegment transcriptSegment(const TranscriptionItem& item);
std::vector<transcripts::TranscriptSegment> transcriptSegments(const std::vector<const TranscriptionItem*>& items);

} // namespace parlune::captions
