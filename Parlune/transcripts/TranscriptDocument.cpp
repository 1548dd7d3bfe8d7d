/*
 * Renders transcript segments as Markdown, converts between start times and file names, and puts
 * the text on disk without overwriting content it was not told about. make builds header and body,
 * and document joins them, with a notes block in between when the notes match the transcript.
 * writeTranscriptFile then creates the file, swaps it through replaceIfUnchanged or falls back to
 * createBeside. The layout written here is what SavedTranscriptDocument::parse matches character
 * by character, so the writer and that reader have to change together.
 */
#include "Parlune/transcripts/TranscriptDocument.h"

#include "Parlune/transcripts/CaptionTextEscaping.h"
#include "core/AtomicFile.h"
#include "core/Text.h"

#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parlune::transcripts {

namespace fs = std::filesystem;

namespace {

// parseBody compares the end of the file with its own list of footers, so a new wording has to be
// added there as well.
constexpr std::string_view footer = "---\n\n*Transcribed by Parlune*\n";

// The "transcript_yyyy-MM-dd_HHmmss" formatter: fixed POSIX locale, Gregorian calendar, strict parsing.
std::unique_ptr<icu::SimpleDateFormat> fileNameFormatter(std::string_view timeZone)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale posix("en_US_POSIX");
    // The quotes keep the letters of "transcript_" from being read as date fields. ICU calls do
    // nothing once `status` holds a failure, so the one check below covers both objects.
    auto formatter =
        std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString("'transcript_'yyyy-MM-dd_HHmmss"), posix, status);
    auto calendar = std::make_unique<icu::GregorianCalendar>(newTimeZone(timeZone), posix, status);
    if (U_FAILURE(status))
        throw Error(std::string("Could not create the transcript file-name formatter: ") + u_errorName(status));
    formatter->adoptCalendar(calendar.release());
    formatter->setLenient(false);
    return formatter;
}

// The segment time, in the user's digits; a locale whose digits the reader would not take as
// decimal digits falls back to ASCII ones.
std::string segmentTime(TimePoint t, const DateFormatting& formatting)
{
    static const text::Regex shape(R"(\A\p{Nd}{2}:\p{Nd}{2}:\p{Nd}{2}\z)");
    for (const bool userLocale : {true, false}) {
        UErrorCode status = U_ZERO_ERROR;
        icu::SimpleDateFormat formatter(icu::UnicodeString("HH:mm:ss"),
                                        userLocale ? localeOf(formatting) : icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status))
            continue;
        formatter.adoptTimeZone(newTimeZone(formatting.timeZone));
        const std::string text = formatDate(formatter, t);
        if (shape.matches(text))
            return text;
    }
    // Reached when neither locale gives the expected shape; the line still matches the reader's
    // segmentPattern.
    return "00:00:00";
}

bool isLineTerminator(char32_t c)
{
    return c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// A speaker label lives on the segment line, so it may not break that line.
std::string singleLine(std::string_view label)
{
    std::u32string chars = text::toUtf32(label);
    for (char32_t& c : chars)
        if (isLineTerminator(c))
            c = ' ';
    return text::fromUtf32(chars);
}

// The reader takes one or more characters other than "]" and line breaks as the language; a value it
// would not take (the empty text among them) is left out, which the reader accepts.
bool isWritableLanguage(std::string_view language)
{
    if (language.empty() || language == "unknown" || language.find(']') != std::string_view::npos)
        return false;
    for (const char32_t c : text::toUtf32(language))
        if (isLineTerminator(c))
            return false;
    return true;
}

// Returns copies, not views: renderSegment passes a temporary string that need not live as long as
// its loop. An empty text gives one empty line, so an empty original still gets a "> " line.
std::vector<std::string> splitLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find('\n', start);
        lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return lines;
        start = end + 1;
    }
}

// A translated segment comes out as "**09:15:02 — Anna** `[en]`  ", then "> Hello", an empty line,
// "Hola" and an empty line. Without a translation the original follows the first line unquoted,
// which is how speechOf tells the two apart.
void renderSegment(std::string& out, const TranscriptSegment& segment, const DateFormatting& formatting)
{
    out += "**";
    out += segmentTime(segment.timestamp, formatting);
    if (segment.speakerLabel && !segment.speakerLabel->empty()) {
        out += " — ";
        out += singleLine(*segment.speakerLabel);
    }
    out += "**";
    if (isWritableLanguage(segment.languageDetected)) {
        out += " `[";
        out += segment.languageDetected;
        out += "]`";
    }
    out += "  \n";

    // A blank translation is no translation: the reader would refuse a quotation followed by nothing.
    const bool hasTranslation = !text::isBlank(segment.translatedText);
    if (hasTranslation && segment.translatedText != segment.originalText) {
        bool first = true;
        // Every line gets the mark because speechOf takes the quotation to end at the first line
        // without it; escaping comes first so that the reader can undo the two in reverse.
        for (const std::string& line : splitLines(escapeCaptionText(segment.originalText))) {
            if (!first)
                out += '\n';
            first = false;
            out += "> ";
            out += line;
        }
        out += "\n\n";
    }
    out += escapeCaptionText(hasTranslation ? segment.translatedText : segment.originalText);
    out += "\n\n";
}

std::string uppercaseRandomUuid()
{
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw Error("The system's random source is not available.");
        }
        filled += static_cast<std::size_t>(n);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

// lstat does not follow links, so a link whose target is gone still counts as taken. An error that
// leaves the question open is thrown rather than reported as a free name.
bool nameIsTaken(const fs::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    if (errno == ENOENT || errno == ENOTDIR)
        return false;
    throw FileError(FileErrorKind::read, path, errno);
}

fs::path folderOf(const fs::path& path)
{
    const fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Makes a rename in the folder survive a crash. Best effort: a folder that cannot be opened, or a
// file system that answers EINVAL or EROFS, is passed over.
void syncFolder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    const bool failed = ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS;
    const int err = errno;
    ::close(fd);
    if (failed)
        throw FileError(FileErrorKind::write, folder, err);
}

// A synced 0600 file with `data` beside `location`, under a temporary name.
fs::path writeTemporaryBeside(const fs::path& location, std::string_view data)
{
    // The same folder means the same file system, which a rename needs. mkostemp writes the final
    // name over the six X in `name`, so the returned path is the real one.
    std::string name = (folderOf(location) / ("." + location.filename().string() + ".tmp-XXXXXX")).string();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        throw FileError(FileErrorKind::write, location, errno);
    int err = 0;
    // write may take only part of the data, so `done` moves by what it took; after EINTR `err`
    // stays 0 and the same range is tried again.
    for (std::size_t done = 0; done < data.size() && err == 0;) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno != EINTR)
            err = errno;
        else if (n > 0)
            done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, otherwise a crash could leave the final name on a file whose data
    // never reached the disk.
    if (err == 0 && syncFile(fd) != 0)
        err = errno;
    if (::close(fd) != 0 && err == 0)
        err = errno;
    if (err != 0) {
        ::unlink(name.c_str());
        throw FileError(FileErrorKind::write, location, err);
    }
    return name;
}

// Puts `text` at `location` when the file there still holds `expected`. The swap is atomic and the
// displaced file is checked afterwards, so a change made after the caller read the file is put back
// instead of being lost. Returns false when the file had changed.
bool replaceIfUnchanged(const fs::path& location, std::string_view text, std::string_view expected)
{
    const fs::path temporary = writeTemporaryBeside(location, text);
    // After the exchange `location` holds the new text and `temporary` the displaced file.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, location.c_str(), RENAME_EXCHANGE) == 0) {
        bool unchanged = false;
        try {
            unchanged = readFile(temporary) == expected;
        } catch (const FileError&) {
            // What cannot be read cannot be compared, so it counts as changed and goes back.
            unchanged = false;
        }
        // The second exchange puts the displaced file back, so `temporary` holds the new text
        // again. Either way the unlink below removes the file that is no longer wanted.
        if (!unchanged && ::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, location.c_str(), RENAME_EXCHANGE) != 0) {
            // Could not swap back: keep the displaced file under its temporary name rather than lose it.
            throw FileError(FileErrorKind::write, location, errno);
        }
        ::unlink(temporary.c_str());
        syncFolder(folderOf(location));
        return unchanged;
    }
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) {
        ::unlink(temporary.c_str());
        throw FileError(FileErrorKind::write, location, err);
    }
    // File systems without the exchange: check once more right before the rename.
    bool unchanged = false;
    try {
        unchanged = readFile(location) == expected;
    } catch (const FileError&) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (!unchanged) {
        ::unlink(temporary.c_str());
        return false;
    }
    // A plain rename drops the old file without a way back, which is why the comparison comes
    // before it here and not after.
    if (::rename(temporary.c_str(), location.c_str()) != 0) {
        const int renameError = errno;
        ::unlink(temporary.c_str());
        throw FileError(FileErrorKind::write, location, renameError);
    }
    syncFolder(folderOf(location));
    return true;
}

fs::path createBeside(const fs::path& location, std::string_view text)
{
    // uniqueFileURL returns `location` itself when it is free. When createFileAtomically returns
    // false, the loop picks a new candidate instead of giving up.
    for (;;) {
        const fs::path candidate = uniqueFileURL(location);
        if (createFileAtomically(candidate, text))
            return candidate;
    }
}

} // namespace

TranscriptDocumentError TranscriptDocumentError::mismatchedNotes()
{
    return TranscriptDocumentError(
        TranscriptDocumentErrorKind::mismatchedNotes,
        "These meeting notes belong to a different transcript. The saved transcript was not changed.");
}

// Fractions of a second are dropped and smaller units are kept when zero: 59 seconds give "59s",
// 3600 give "1h 0m 0s", 3725 give "1h 2m 5s".
std::string durationText(TimePoint start, TimePoint end)
{
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(end - start).count();
    if (s >= 3600)
        return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m " + std::to_string(s % 60) + "s";
    if (s >= 60)
        return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
    return std::to_string(s) + "s";
}

TranscriptDocument::Rendered TranscriptDocument::make(const std::vector<TranscriptSegment>& segments, TimePoint start,
                                                      std::optional<TimePoint> end, const DateFormatting& formatting)
{
    std::unique_ptr<icu::DateFormat> dateFormatter(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kLong, icu::DateFormat::kShort, localeOf(formatting)));
    if (!dateFormatter)
        throw Error("Could not create the transcript date formatter.");
    dateFormatter->adoptTimeZone(newTimeZone(formatting.timeZone));

    Rendered rendered;
    // Every segment is counted, blank ones too, because parseBody compares this number with the
    // segment lines it finds. Without an end the duration runs to now.
    rendered.header = "# Meeting Transcription\n\n**Date:** " + formatDate(*dateFormatter, start) +
                      "\n\n**Duration:** " +
                      durationText(start, end.value_or(std::chrono::time_point_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now()))) +
                      "\n\n**Total segments:** " + std::to_string(segments.size()) + "\n\n---\n\n";
    for (const TranscriptSegment& segment : segments)
        renderSegment(rendered.body, segment, formatting);
    rendered.body += footer;
    return rendered;
}

std::string TranscriptDocument::document(const std::optional<TranscriptNotes>& notes) const
{
    if (!notes)
        return header + body;
    if (notes->transcriptFingerprint != transcript.fingerprint || notes->segmentCount != transcript.segmentCount)
        throw TranscriptDocumentError::mismatchedNotes();
    // The reader looks for the notes right behind the header and takes the text after
    // notesEndMarker as the body, so this order is fixed.
    return header + notesBlock(notes->exportMarkdown) + std::string(notesEndMarker) + body;
}

namespace {

// Whether `line` is "## Transcript" behind zero or more backslashes; `escaped` asks for at least one.
bool isTranscriptHeadingLine(std::string_view line, bool escaped)
{
    const std::size_t slashes = std::min(line.find_first_not_of('\\'), line.size());
    return (!escaped || slashes > 0) && line.substr(slashes) == "## Transcript";
}

// Applies `change` to every line of `text` (lines end at line feeds).
template <typename Change>
std::string eachLine(std::string_view text, Change change)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
        change(out, line);
        if (end == std::string_view::npos)
            return out;
        out += '\n';
        start = end + 1;
    }
}

} // namespace

// Normalises line breaks, escapes heading lines, then makes sure that the block starts with
// notesHeading and ends in an empty line. The escaping has to see line feeds only, since eachLine
// splits at nothing else.
std::string notesBlock(std::string_view exportMarkdown)
{
    std::string lineFeeds;
    lineFeeds.reserve(exportMarkdown.size());
    for (std::size_t i = 0; i < exportMarkdown.size(); ++i) {
        // The carriage return of a CR LF pair is dropped and a lone one becomes a line feed:
        // "a\r\nb\rc" turns into "a\nb\nc".
        if (exportMarkdown[i] != '\r')
            lineFeeds += exportMarkdown[i];
        else if (i + 1 >= exportMarkdown.size() || exportMarkdown[i + 1] != '\n')
            lineFeeds += '\n';
    }
    std::string block = eachLine(lineFeeds, [](std::string& out, std::string_view line) {
        // A line that already has backslashes gets one more, so that unescapeNotesMarkdown, which
        // takes off exactly one, restores it: "\## Transcript" is stored as "\\## Transcript".
        if (isTranscriptHeadingLine(line, false))
            out += '\\';
        out += line;
    });
    if (block.substr(0, notesHeading.size()) != notesHeading)
        block.insert(0, notesHeading);
    while (block.size() < 2 || block.substr(block.size() - 2) != "\n\n")
        block += '\n';
    return block;
}

std::string unescapeNotesMarkdown(std::string_view block)
{
    return eachLine(block, [](std::string& out, std::string_view line) {
        out += isTranscriptHeadingLine(line, true) ? line.substr(1) : line;
    });
}

// The file names' calendar: Gregorian, the POSIX locale, the listing's time zone.
struct TranscriptFileNameDates::Formatter {
    std::unique_ptr<icu::GregorianCalendar> calendar;
};

TranscriptFileNameDates::TranscriptFileNameDates(std::string_view timeZone) : m_timeZone(timeZone) {}

TranscriptFileNameDates::~TranscriptFileNameDates() = default;

std::optional<TimePoint> transcriptFileDate(std::string_view fileName, std::string_view timeZone)
{
    return TranscriptFileNameDates(timeZone)(fileName);
}

std::optional<TimePoint> TranscriptFileNameDates::operator()(std::string_view fileName) const
{
    constexpr std::string_view prefix = "transcript_";
    // 11 characters of prefix and 17 of "yyyy-MM-dd_HHmmss". With ".md" that makes 31, hence the
    // size check below, which also keeps the substr calls in range.
    constexpr std::size_t stampLength = 28;
    if (fileName.size() <= 30 || fileName.substr(0, prefix.size()) != prefix ||
        fileName.substr(fileName.size() - 3) != ".md")
        return std::nullopt;
    const std::string_view rest = fileName.substr(stampLength);
    // Behind the stamp only the extension or an underscore may follow; the latter is how
    // uniqueFileURL attaches its UUID.
    if (rest != ".md" && rest.front() != '_')
        return std::nullopt;
    // "transcript_yyyy-MM-dd_HHmmss", read by hand: a date formatter's parse sets up a number parser for
    // every field, which made a listing of ten thousand names take a second.
    const std::string_view stamp = fileName.substr(prefix.size(), stampLength - prefix.size());
    const auto number = [&](std::size_t at, std::size_t digits) -> std::optional<int> {
        int value = 0;
        for (const char c : stamp.substr(at, digits)) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    // In "2024-05-06_091502" the year is at 0, the month at 5, the day at 8 and the time at 11, 13
    // and 15; the separators at 4, 7 and 10 are checked below.
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
    const auto hour = number(11, 2), minute = number(13, 2), second = number(15, 2);
    if (stamp[4] != '-' || stamp[7] != '-' || stamp[10] != '_' || !year || !month || !day || !hour || !minute ||
        !second)
        return std::nullopt;

    // Created at the first well-formed name and then reused. The calls change this shared calendar
    // although the method is const, so one object must not be used from two threads at once.
    if (!m_formatter) {
        UErrorCode status = U_ZERO_ERROR;
        auto calendar =
            std::make_unique<icu::GregorianCalendar>(newTimeZone(m_timeZone), icu::Locale("en_US_POSIX"), status);
        if (U_FAILURE(status))
            throw Error(std::string("Could not create the transcript file-name calendar: ") + u_errorName(status));
        calendar->setLenient(false);
        m_formatter = std::make_unique<Formatter>(Formatter{std::move(calendar)});
    }
    icu::GregorianCalendar& calendar = *m_formatter->calendar;
    // Drops what set() leaves alone, such as the milliseconds of the current time or of the
    // previous name. Months count from 0, so May is passed as 4.
    calendar.clear();
    calendar.set(*year, *month - 1, *day, *hour, *minute, *second);
    UErrorCode status = U_ZERO_ERROR;
    const UDate moment = calendar.getTime(status);
    if (U_FAILURE(status))
        return std::nullopt; // no such day or time
    // Only a stamp that the moment writes back as itself counts: a wall time the zone skips does not.
    calendar.setTime(moment, status);
    const bool same = calendar.get(UCAL_ERA, status) == icu::GregorianCalendar::AD &&
                      calendar.get(UCAL_YEAR, status) == *year && calendar.get(UCAL_MONTH, status) == *month - 1 &&
                      calendar.get(UCAL_DATE, status) == *day && calendar.get(UCAL_HOUR_OF_DAY, status) == *hour &&
                      calendar.get(UCAL_MINUTE, status) == *minute && calendar.get(UCAL_SECOND, status) == *second;
    if (U_FAILURE(status) || !same)
        return std::nullopt;
    return fromUDate(moment);
}

std::string transcriptFileStamp(TimePoint start, std::string_view timeZone)
{
    return formatDate(*fileNameFormatter(timeZone), start);
}

// The answer holds only at the moment of the check; the caller's creation has to cope with a name
// taken since. Each try starts from `location` again, so UUIDs do not pile up.
fs::path uniqueFileURL(const fs::path& location)
{
    fs::path candidate = location;
    while (nameIsTaken(candidate))
        candidate = location.parent_path() /
                    (location.stem().string() + "_" + uppercaseRandomUuid() + location.extension().string());
    return candidate;
}

fs::path transcriptFileLocation(const fs::path& folder, TimePoint start, std::string_view timeZone)
{
    return uniqueFileURL(folder / (transcriptFileStamp(start, timeZone) + ".md"));
}

fs::path writeTranscriptFile(std::string_view text, const fs::path& location,
                             const std::optional<std::string>& previousText)
{
    // A file that appears at the name, or changes while the text is put in place, is looked at again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (!nameIsTaken(location)) {
            if (createFileAtomically(location, text))
                return location;
            continue;
        }
        const std::string existing = readFile(location);
        if (existing == text)
            return location;
        if (!previousText || *previousText != existing)
            break; // foreign or edited content stays as it is
        // On false the file was changed in between; the next attempt reads it again, and content
        // that differs from previousText then leads to createBeside.
        if (replaceIfUnchanged(location, text, existing))
            return location;
    }
    // Reached with foreign content at `location` or after eight attempts; the text is still saved,
    // under another name if `location` is taken.
    return createBeside(location, text);
}

} // namespace parlune::transcripts
