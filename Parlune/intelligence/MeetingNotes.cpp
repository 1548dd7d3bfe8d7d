/*
 * Turns captions into numbered transcript text with a fingerprint, and finished notes into a
 * Markdown block. Both makeSnapshot overloads end in one loop that filters the captions, numbers
 * the survivors and builds two parallel texts, one in the requested zone for reading and one in
 * UTC for hashing. The turn layout, the separators and the seconds format all feed the hash, so
 * changing one of them makes fingerprints differ from those already stored with notes.
 * transcriptNotes passes a stored fingerprint and segment count on unchanged beside the exported
 * Markdown.
 */
#include "Parlune/intelligence/MeetingNotes.h"

#include "Parlune/captions/TranscriptionItem.h"
#include "Parlune/context/ContextRetrieval.h"
#include "Parlune/intelligence/NotesTexts.h"
#include "core/Hash.h"
#include "core/Text.h"

#include <unicode/datefmt.h>
#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <charconv>
#include <filesystem>
#include <memory>

namespace parlune::intelligence {

namespace {

std::string utf8(const icu::UnicodeString& s)
{
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The caller owns the returned zone; both callers hand it straight to adoptTimeZone, which takes
// it over. ICU answers an unknown id with a GMT zone rather than null, so a misspelt id shifts the
// times instead of failing.
icu::TimeZone* newZone(std::string_view id)
{
    if (id.empty())
        return icu::TimeZone::createDefault();
    return icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), id.size())));
}

// The view is copied into a string first because icu::Locale reads a null-terminated name, which a
// string_view does not promise.
icu::Locale localeOf(std::string_view locale)
{
    return locale.empty() ? icu::Locale::getDefault() : icu::Locale(std::string(locale).c_str());
}

// "HH:mm:ss" with nothing else set: the user's locale and calendar apply, and the given zone.
std::string turnTime(transcripts::TimePoint t, std::string_view timeZone)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(icu::UnicodeString("HH:mm:ss"), status);
    if (U_FAILURE(status))
        throw Error(std::string("Could not create the turn time formatter: ") + u_errorName(status));
    formatter.adoptTimeZone(newZone(timeZone));
    icu::UnicodeString out;
    formatter.format(static_cast<UDate>(t.time_since_epoch().count()), out);
    return utf8(out);
}

// Position 0 with speaker Ann, time 09:05:00 and text Hello gives "[T1 | 09:05:00] Ann", a line
// break, then "Hello". Without a speaker label the first line ends at the bracket.
std::string turnText(std::size_t position, const SnapshotCaption& caption, const std::string& time)
{
    std::string turn = "[T" + std::to_string(position + 1) + " | " + time + "]";
    if (caption.speakerLabel)
        turn += " " + *caption.speakerLabel;
    return turn + "\n" + caption.originalText;
}

// The abbreviated date and the short time of the locale, joined as its long date-time pattern joins
// them ("Dec 14, 2026 at 1:15 AM").
std::string referenceDate(context::Date date, const transcripts::DateFormatting& formatting)
{
    const icu::Locale locale = localeOf(formatting.locale);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateFormat> dateOnly(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, locale));
    std::unique_ptr<icu::DateFormat> timeOnly(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, locale));
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    auto* datePattern = dynamic_cast<icu::SimpleDateFormat*>(dateOnly.get());
    auto* timePattern = dynamic_cast<icu::SimpleDateFormat*>(timeOnly.get());
    if (U_FAILURE(status) || !datePattern || !timePattern)
        throw Error("Could not create the reference date formatter.");
    icu::UnicodeString d, t;
    datePattern->toPattern(d);
    timePattern->toPattern(t);
    // In the glue pattern {1} stands for the date and {0} for the time. With "MMM d, y", "h:mm a"
    // and the glue "{1} 'at' {0}", the replacements below build "MMM d, y 'at' h:mm a".
    icu::UnicodeString glue = generator->getDateTimeFormat(UDAT_LONG, status);
    if (U_FAILURE(status) || glue.isEmpty())
        glue = "{1}, {0}";
    glue.findAndReplace("{1}", d);
    glue.findAndReplace("{0}", t);
    // A failed glue lookup has already been answered by the fallback pattern. Its error must be
    // cleared, as ICU calls do nothing when handed a failing status.
    status = U_ZERO_ERROR;
    icu::SimpleDateFormat formatter(glue, locale, status);
    if (U_FAILURE(status))
        throw Error("Could not create the reference date formatter.");
    formatter.adoptTimeZone(newZone(formatting.timeZone));
    icu::UnicodeString out;
    // context::Date counts seconds from 2001, while ICU wants milliseconds from 1970, hence the
    // offset first and the factor of 1000 after it.
    formatter.format((date + context::unixSecondsAt2001) * 1000.0, out);
    return utf8(out);
}

// Square brackets would end or nest the Markdown link label, so "a[1]" becomes "a\[1\]".
std::string escapedName(std::string_view name)
{
    std::string out;
    for (char c : name) {
        if (c == '[' || c == ']')
            out += '\\';
        out += c;
    }
    return out;
}

} // namespace

// These strings are the ones providerFromRawValue reads back, so the two functions must change
// together.
std::string_view rawValue(MeetingIntelligenceProvider provider)
{
    return provider == MeetingIntelligenceProvider::systemModel ? "appleIntelligence" : "localModel";
}

std::optional<MeetingIntelligenceProvider> providerFromRawValue(std::string_view raw)
{
    if (raw == "appleIntelligence")
        return MeetingIntelligenceProvider::systemModel;
    if (raw == "localModel")
        return MeetingIntelligenceProvider::localModel;
    return std::nullopt;
}

std::string_view displayName(MeetingIntelligenceProvider provider)
{
    return provider == MeetingIntelligenceProvider::systemModel ? texts::systemProviderName : texts::localProviderName;
}

std::string shortestSeconds(double seconds)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
    std::string out(buffer, result.ptr);
    if (out.find('.') == std::string::npos)
        out += ".0";
    return out;
}

std::string turnLine(std::size_t position, const SnapshotCaption& caption, std::string_view timeZone)
{
    return turnText(position, caption, turnTime(caption.timestamp, timeZone));
}

MeetingTranscriptSnapshot makeSnapshot(const std::vector<SnapshotCaption>& captions, std::string_view timeZone)
{
    std::string text, zoneFreeText, identities;
    std::size_t kept = 0;
    for (const SnapshotCaption& caption : captions) {
        // Skipped captions use up no number: of a final, a blank and another final caption, the
        // last becomes T2. They leave no trace in the fingerprint either.
        if (!caption.isFinal || text::isBlank(caption.originalText))
            continue;
        if (kept > 0) {
            text += "\n\n";
            zoneFreeText += "\n\n";
            identities += "\n";
        }
        text += turnLine(kept, caption, timeZone);
        zoneFreeText += turnLine(kept, caption, "UTC");
        // Identity lines hold the id and the time in seconds, so a caption at 1500 ms adds its id
        // followed by ":1.5". Unlike the turn's clock time, this keeps the day and the
        // milliseconds.
        identities += caption.id + ":" + shortestSeconds(caption.timestamp.time_since_epoch().count() / 1000.0);
        ++kept;
    }
    MeetingTranscriptSnapshot snapshot;
    snapshot.text = std::move(text);
    snapshot.segmentCount = static_cast<std::int64_t>(kept);
    snapshot.fingerprint = sha256Hex(identities + "\n" + zoneFreeText);
    return snapshot;
}

// Copies the live items into plain captions and delegates to the overload above. The pointers must
// not be null; they are read only during this call.
MeetingTranscriptSnapshot makeSnapshot(const std::vector<const captions::TranscriptionItem*>& items,
                                       std::string_view timeZone)
{
    std::vector<SnapshotCaption> captions;
    captions.reserve(items.size());
    for (const captions::TranscriptionItem* item : items) {
        SnapshotCaption c;
        // The id text is hashed, so its case and the missing braces are part of the fingerprint.
        c.id = item->id().toString(QUuid::WithoutBraces).toUpper().toStdString();
        c.timestamp = transcripts::TimePoint(std::chrono::milliseconds(item->timestamp().toMSecsSinceEpoch()));
        c.originalText = item->originalText().toStdString();
        c.isFinal = item->isFinal();
        if (item->speakerLabel())
            c.speakerLabel = item->speakerLabel()->toStdString();
        captions.push_back(std::move(c));
    }
    return makeSnapshot(captions, timeZone);
}

std::string exportMarkdown(const MeetingNotes& notes, const transcripts::DateFormatting& formatting)
{
    std::string out(texts::notesBlockHeading);
    out += texts::notesBlockAttributionLead;
    out += displayName(notes.provider);
    out += texts::notesBlockAttributionEnd;
    out += notes.markdown + "\n\n";
    if (!notes.references.empty()) {
        out += texts::contextSourcesHeading;
        for (const auto& reference : notes.references) {
            std::error_code ec;
            // The error_code overload reports a folder that is gone or unreadable as false instead
            // of throwing, so one lost folder does not stop the export.
            const bool isFolder = std::filesystem::is_directory(reference.folderPath, ec);
            // Angle brackets around the target let Markdown accept spaces and parentheses in it.
            out += "- [" + escapedName(reference.name) + "](<" +
                   context::retrieval::fileURL(reference.folderPath, isFolder) + ">) \u2014 indexed " +
                   referenceDate(reference.updatedAt, formatting) + "\n";
        }
        out += "\n";
    }
    return out;
}

transcripts::TranscriptNotes transcriptNotes(const MeetingNotes& notes, const transcripts::DateFormatting& formatting)
{
    return {notes.transcriptFingerprint, notes.segmentCount, exportMarkdown(notes, formatting)};
}

} // namespace parlune::intelligence
