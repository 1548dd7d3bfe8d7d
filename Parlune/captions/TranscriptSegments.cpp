/*
 * Copies caption turns into the plain segments of a saved transcript, one segment per turn in the
 * order given.
 */
#include "Parlune/captions/TranscriptSegments.h"

#include "Parlune/captions/TranscriptionItem.h"

namespace parlune::captions {

transcripts::TranscriptSegment transcriptSegment(const TranscriptionItem& item)
{
    transcripts::TranscriptSegment segment;
    // Goes through milliseconds since the epoch, so the time zone of the QDateTime does not
    // matter.
    segment.timestamp = transcripts::TimePoint(std::chrono::duration_cast<transcripts::TimePoint::duration>(
        std::chrono::milliseconds(item.timestamp().toMSecsSinceEpoch())));
    segment.originalText = item.originalText().toStdString();
    segment.translatedText = item.translatedText().toStdString();
    segment.languageDetected = item.languageDetected().toStdString();
    // Without a speaker the segment's label keeps its default value.
    if (item.speakerLabel())
        segment.speakerLabel = item.speakerLabel()->toStdString();
    return segment;
}

std::vector<transcripts::TranscriptSegment> transcriptSegments(const std::vector<const TranscriptionItem*>& items)
{
    std::vector<transcripts::TranscriptSegment> segments;
    segments.reserve(items.size());
    // Each pointer is dereferenced unchecked, so none may be null.
    for (const TranscriptionItem* item : items)
        segments.push_back(transcriptSegment(*item));
    return segments;
}

} // namespace parlune::captions
