/*
 * Keeps the library of context folders as one JSON file and converts it from structs to text and
 * back. Saving runs from saveNow through encodeLibrary and the encode overloads to write; loading
 * runs from loadNow through decodeLibrary and the decode functions, each of which checks its
 * object with a Reader. Keys the Reader does not know travel along in the structs and are written
 * back, so a save does not lose them. A load must succeed before a save is accepted.
 * loadLibraryForUse ties load, repair and save together and turns failures into a message.
 */
#include "Parlune/context/ContextLibrary.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>

#include "core/AtomicFile.h"
#include "core/Paths.h"
#include "core/Text.h"

namespace parlune::context {

using nlohmann::json;

Date dateNow()
{
    using namespace std::chrono;
    // Subtracting unixSecondsAt2001 moves the zero point away from the Unix epoch; the double
    // keeps fractions of a second.
    return duration<double>(system_clock::now().time_since_epoch()).count() - unixSecondsAt2001;
}

// --- Identifiers, Base64, texts ---------------------------------------------------------------

Uuid Uuid::random()
{
    Uuid u;
    std::size_t got = 0;
    // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from got until the array is full. An error other than EINTR throws rather than leave
    // an ID partly random.
    while (got < u.bytes.size()) {
        const ssize_t n = ::getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            throw Error("No random numbers are available to identify a context folder.");
    }
    // Only the upper bits are replaced: a random 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8
    // becomes 0xBF.
    u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0f) | 0x40); // version 4
    u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    return u;
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<Uuid> Uuid::parse(std::string_view text)
{
    if (text.size() != 36)
        return std::nullopt;
    Uuid u;
    std::size_t byte = 0;
    // Every group between hyphens has an even number of digits, so a pair never straddles a hyphen
    // and i + 1 stays below 36. The version and variant bits are not checked, so IDs of other
    // kinds are accepted too.
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        const int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        u.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return u;
}

// Writes upper case throughout, while parse takes both cases: an ID stored in lower case goes back
// to the file in upper case.
std::string Uuid::toString() const
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            s += '-';
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

static constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        // n bytes need n + 1 characters, and '=' fills the rest. The single byte 'M' (0x4D) gives
        // v = 0x4D0000, then the indexes 19 and 16, and so "TQ==".
        for (std::size_t k = 0; k < 4; ++k)
            out += k <= n ? base64Alphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
}

// The reverse of base64Encode. Nothing is skipped: a line break, a space or a length that is not a
// multiple of four gives nullopt, while empty text gives an empty string.
std::optional<std::string> base64Decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t v = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            int d;
            if (c == '=') {
                // Padding only in the last group, only at its end.
                if (i + 4 != text.size() || k < 2)
                    return std::nullopt;
                ++padding;
                d = 0;
            } else {
                if (padding > 0)
                    return std::nullopt;
                // strchr also finds the terminating zero of the alphabet, so a zero byte in the
                // text has to be refused by the test below.
                const char* p = std::strchr(base64Alphabet, c);
                if (c == '\0' || p == nullptr)
                    return std::nullopt;
                d = static_cast<int>(p - base64Alphabet);
            }
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        out += static_cast<char>((v >> 16) & 0xff);
        // Each '=' stands for one byte less: "TQ==" has two and yields one byte, a group with one
        // yields two.
        if (padding < 2)
            out += static_cast<char>((v >> 8) & 0xff);
        if (padding < 1)
            out += static_cast<char>(v & 0xff);
    }
    return out;
}

bool sameText(std::string_view a, std::string_view b)
{
    // Canonically equivalent texts are the same: an é stored as one code point equals an e
    // followed by a combining accent. The byte comparison comes first and spares identical texts
    // the normalising.
    return a == b || text::nfc(a) == text::nfc(b);
}

bool sameOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b)
{
    // An absent text differs from an empty one; two absent texts are equal.
    if (a.has_value() != b.has_value())
        return false;
    return !a || sameText(*a, *b);
}

// unknownKeys take no part: two sources that differ only there count as equal. The same holds for
// the two comparisons below.
bool ContextSource::operator==(const ContextSource& o) const
{
    return sameText(relativePath, o.relativePath) && byteCount == o.byteCount && modifiedAt == o.modifiedAt;
}

bool ContextFileMemory::operator==(const ContextFileMemory& o) const
{
    return source == o.source && fingerprint == o.fingerprint && sameText(summary, o.summary) &&
           updatedAt == o.updatedAt && isTruncated == o.isTruncated;
}

bool ContextIndexState::operator==(const ContextIndexState& o) const
{
    return status == o.status && totalFiles == o.totalFiles && completedFiles == o.completedFiles &&
           reusedFiles == o.reusedFiles && failedFiles == o.failedFiles && skippedFiles == o.skippedFiles &&
           sameOptionalText(currentPath, o.currentPath) && updatedAt == o.updatedAt &&
           sameOptionalText(errorMessage, o.errorMessage);
}

// These words are the form stored in the library file; changing one makes statusFromStoredText
// refuse files that hold the old word.
std::string_view storedText(ContextIndexStatus status)
{
    switch (status) {
    case ContextIndexStatus::indexing: return "indexing";
    case ContextIndexStatus::completed: return "completed";
    case ContextIndexStatus::paused: return "paused";
    case ContextIndexStatus::failed: return "failed";
    }
    return "failed";
}

std::optional<ContextIndexStatus> statusFromStoredText(std::string_view text)
{
    // Searching through storedText keeps both directions in step, but a new status has to be added
    // to this list as well, or a library saved with it would not load again.
    for (auto s : {ContextIndexStatus::indexing, ContextIndexStatus::completed, ContextIndexStatus::paused,
                   ContextIndexStatus::failed})
        if (storedText(s) == text)
            return s;
    return std::nullopt;
}

// --- Errors ------------------------------------------------------------------------------------

StoreError StoreError::unreadableFile(const std::string& path)
{
    return {StoreErrorKind::unreadableFile, "Could not read '" + path +
                                                "' reliably. Restore access or finish editing the file, then "
                                                "refresh to retry."};
}
StoreError StoreError::notDirectory()
{
    return {StoreErrorKind::notDirectory, "Select a local folder to add conversation context."};
}
StoreError StoreError::unreadableFolder()
{
    return {StoreErrorKind::unreadableFolder, "The folder cannot be read. Select it again to restore access."};
}
StoreError StoreError::unsupportedVersion()
{
    return {StoreErrorKind::unsupportedVersion, "This context library was saved by a newer version of Parlune."};
}
StoreError StoreError::invalidVersion()
{
    return {StoreErrorKind::invalidVersion, "This context library has an invalid version number and cannot be read."};
}
StoreError StoreError::notLoaded()
{
    return {StoreErrorKind::notLoaded, "The context library has not been read yet, so it cannot be saved."};
}
StoreError StoreError::incompleteScan()
{
    return {StoreErrorKind::incompleteScan, "Some folders or file details could not be read. Existing context was "
                                            "kept; restore access and refresh the folder."};
}

StoreError StoreError::unreadableLibrary(StoreErrorKind kind, const std::string& reason,
                                         const std::filesystem::path& library)
{
    // The file is never overwritten while it cannot be read, so the user decides what becomes of it.
    const bool stop = !reason.empty() && (reason.back() == '.' || reason.back() == '!');
    return {kind, reason + (stop ? " " : ". ") + "The context library " + library.string() +
                      " was left unchanged. Move that file elsewhere to start an empty library; its folders can "
                      "then be added again."};
}

StoreError StoreError::folderTooBroad()
{
    return {StoreErrorKind::folderTooBroad,
            "Choose a folder of documents, not the whole computer or your whole home folder."};
}

StoreError StoreError::folderPathNotText()
{
    return {StoreErrorKind::folderPathNotText,
            "The folder's location has a name that is not UTF-8 text, so it cannot be kept as conversation "
            "context. Rename that folder, then add it again."};
}

StoreError StoreError::unsavableText()
{
    return {StoreErrorKind::unsavableText, "The context library could not be saved: it holds a name or text that is "
                                           "not UTF-8. The saved library was left unchanged."};
}

// --- Writing -----------------------------------------------------------------------------------

namespace {

// An unknown value enters the tree as its compact text, carried in a binary value (the library
// holds none of its own), and the writer pastes it as it stands: indenting it would make the file grow
// with the square of its depth. Throws on text that is not UTF-8.
json verbatim(const json& value)
{
    const std::string text = value.dump(-1, ' ', false, json::error_handler_t::strict);
    return json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
}

// nlohmann's object type is a sorted map, so members come out in ascending key order.
json withUnknown(json object, const UnknownKeys& unknown)
{
    // A key that the struct has written itself wins over an unknown one of the same name.
    for (const auto& [key, value] : unknown.object.items())
        if (!object.contains(key))
            object[key] = verbatim(value);
    return object;
}

// The layout of nlohmann's dump with an indent of two, but unknown values compact.
void write(const json& j, int level, std::string& out)
{
    const auto indent = [&out](int n) { out.append(2 * static_cast<std::size_t>(n), ' '); };
    // This kind has to be caught here: nlohmann's own dump would print a binary value as an object
    // with a list of byte numbers, not as the text that verbatim stored in it.
    if (j.is_binary()) {
        out.append(j.get_binary().begin(), j.get_binary().end());
    } else if (j.is_object() && !j.empty()) {
        out += "{\n";
        const char* separator = "";
        for (const auto& [key, value] : j.items()) {
            out += separator;
            indent(level + 1);
            // Dumping the key as a JSON string adds the quotes and escapes, and throws on a key
            // that is not UTF-8.
            out += json(key).dump(-1, ' ', false, json::error_handler_t::strict);
            out += ": ";
            write(value, level + 1, out);
            separator = ",\n";
        }
        out += '\n';
        indent(level);
        out += '}';
    } else if (j.is_array() && !j.empty()) {
        out += "[\n";
        const char* separator = "";
        for (const auto& value : j) {
            out += separator;
            indent(level + 1);
            write(value, level + 1, out);
            separator = ",\n";
        }
        out += '\n';
        indent(level);
        out += ']';
    } else {
        out += j.dump(-1, ' ', false, json::error_handler_t::strict);
    }
}

json encode(const ContextSource& s)
{
    json o{{"relativePath", s.relativePath}, {"byteCount", s.byteCount}};
    // An unset value leaves the key out instead of writing null; Reader::optional reads both
    // alike.
    if (s.modifiedAt)
        o["modifiedAt"] = *s.modifiedAt;
    return withUnknown(std::move(o), s.unknownKeys);
}

json encode(const ContextFileMemory& f)
{
    json o{{"fingerprint", f.fingerprint},
           {"isTruncated", f.isTruncated},
           {"source", encode(f.source)},
           {"summary", f.summary},
           {"updatedAt", f.updatedAt}};
    return withUnknown(std::move(o), f.unknownKeys);
}

json encode(const ContextIndexReport& r)
{
    json o{{"bookmarkUnavailable", r.bookmarkUnavailable},
           {"includedFiles", r.includedFiles},
           {"limitReached", r.limitReached},
           {"skippedEntries", r.skippedEntries},
           {"truncatedFiles", r.truncatedFiles},
           {"unreadableFiles", r.unreadableFiles},
           {"visitedEntries", r.visitedEntries}};
    // The skip reasons are written only when they occurred, so a library without any reads as before.
    for (const auto& [key, count] :
         {std::pair{"invalidNames", r.invalidNames}, std::pair{"oversizedFiles", r.oversizedFiles},
          std::pair{"unreadableFolders", r.unreadableFolders}})
        if (count != 0)
            o[key] = count;
    return withUnknown(std::move(o), r.unknownKeys);
}

json encode(const ContextIndexState& s)
{
    json o{{"completedFiles", s.completedFiles},
           {"failedFiles", s.failedFiles},
           {"reusedFiles", s.reusedFiles},
           {"skippedFiles", s.skippedFiles},
           {"status", std::string(storedText(s.status))},
           {"totalFiles", s.totalFiles},
           {"updatedAt", s.updatedAt}};
    if (s.currentPath)
        o["currentPath"] = *s.currentPath;
    if (s.errorMessage)
        o["errorMessage"] = *s.errorMessage;
    return withUnknown(std::move(o), s.unknownKeys);
}

// Declared ahead for encodeArray, which is defined before the body below. A template finds a later
// overload only by argument-dependent lookup, and that does not look into an unnamed namespace, so
// encoding the list of memories would not compile without this line.
json encode(const ContextMemory& m);

template <typename T>
json encodeArray(const std::vector<T>& items)
{
    // Starting from an explicit array makes an empty list []; a default json would be null, which
    // Reader::array refuses as a missing key.
    json a = json::array();
    for (const auto& item : items)
        a.push_back(encode(item));
    return a;
}

json encode(const ContextMemory& m)
{
    json o{{"fileSummaries", encodeArray(m.fileSummaries)},
           {"folderPath", m.folderPath},
           {"id", m.id.toString()},
           {"isEnabled", m.isEnabled},
           {"name", m.name},
           {"report", encode(m.report)},
           {"sources", encodeArray(m.sources)},
           {"summary", m.summary},
           {"updatedAt", m.updatedAt}};
    // Raw bytes need not be UTF-8 and could make the strict dump throw, hence Base64.
    if (m.bookmarkData)
        o["bookmarkData"] = base64Encode(*m.bookmarkData);
    if (m.indexState)
        o["indexState"] = encode(*m.indexState);
    return withUnknown(std::move(o), m.unknownKeys);
}

} // namespace

std::string encodeLibrary(const std::vector<ContextMemory>& memories, const json& topLevelUnknownKeys)
{
    json top{{"memories", encodeArray(memories)}, {"version", libraryVersion}};
    for (const auto& [key, value] : topLevelUnknownKeys.items())
        if (!top.contains(key))
            top[key] = verbatim(value);
    // Throws on text that is not UTF-8; a library is never written with damaged text.
    std::string compact;
    write(top, 0, compact);
    // '/' occurs in the dump only inside strings, so escaping every one escapes exactly those.
    std::string out;
    out.reserve(compact.size() + compact.size() / 16);
    // The text a/b becomes a\/b, which JSON reads back as the same text. Unknown values pasted in
    // by write pass through here too.
    for (char c : compact) {
        if (c == '/')
            out += '\\';
        out += c;
    }
    return out;
}

// --- Reading -----------------------------------------------------------------------------------

namespace {

[[noreturn]] void malformed(const std::string& what)
{
    throw Error("The context library could not be read because it is not in the correct format: " + what + ".");
}

// Checks one JSON object and hands out its values in the expected type; a missing or wrong value
// throws through malformed, with the key and the kind of object in the message. It refers to the
// object without copying it, so the object must outlive the Reader, while the unknown keys are
// copies.
class Reader {
public:
    Reader(const json& object, const char* kind, std::initializer_list<const char*> known)
        : m_object(object), m_kind(kind)
    {
        if (!object.is_object())
            malformed(std::string("a ") + kind + " is not an object");
        // Whatever is not listed in known is put aside for the encoder to write back. This happens
        // once, here, so unknown() is complete whichever keys are read afterwards.
        for (const auto& [key, value] : object.items()) {
            bool isKnown = false;
            for (const char* k : known)
                isKnown = isKnown || key == k;
            if (!isKnown)
                m_unknown.object[key] = value;
        }
    }

    const json* optional(const char* key) const
    {
        // Null counts as absent. The pointer leads into the parsed document and is valid only as
        // long as that is.
        auto it = m_object.find(key);
        return it == m_object.end() || it->is_null() ? nullptr : &*it;
    }
    const json& required(const char* key) const
    {
        const json* v = optional(key);
        if (!v)
            malformed(std::string("the key \"") + key + "\" of a " + m_kind + " is missing");
        return *v;
    }
    [[noreturn]] void wrongKind(const char* key, const char* expected) const
    {
        malformed(std::string("the value of \"") + key + "\" in a " + m_kind + " is not " + expected);
    }
    static std::int64_t toInt(const Reader& r, const char* key, const json& v)
    {
        // The parser stores a non-negative integer as unsigned. One above INT64_MAX, such as
        // 9223372036854775808, falls through to the error at the end instead of turning negative.
        if (v.is_number_unsigned()) {
            if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
                return v.get<std::int64_t>();
        } else if (v.is_number_integer()) {
            return v.get<std::int64_t>();
        }
        // Integers written by other writers as 12.0 are still integers. The range is checked before
        // the conversion, which is undefined for a value beyond it.
        if (v.is_number_float()) {
            const double d = v.get<double>();
            // 12.0 gives 12, while 12.5 is refused. The limits lie a little inside the 64-bit
            // range, whose upper end a double cannot hold exactly.
            if (d > -9.2e18 && d < 9.2e18 && d == std::trunc(d))
                return static_cast<std::int64_t>(d);
        }
        r.wrongKind(key, "an integer");
    }
    std::int64_t integer(const char* key) const { return toInt(*this, key, required(key)); }
    std::int64_t optionalInteger(const char* key) const
    {
        const json* v = optional(key);
        return v ? toInt(*this, key, *v) : 0;
    }
    double date(const char* key) const { return dateValue(key, required(key)); }
    std::optional<double> optionalDate(const char* key) const
    {
        const json* v = optional(key);
        return v ? std::optional(dateValue(key, *v)) : std::nullopt;
    }
    bool boolean(const char* key) const
    {
        const json& v = required(key);
        if (!v.is_boolean())
            wrongKind(key, "true or false");
        return v.get<bool>();
    }
    std::string string(const char* key) const { return stringValue(key, required(key)); }
    std::optional<std::string> optionalString(const char* key) const
    {
        const json* v = optional(key);
        return v ? std::optional(stringValue(key, *v)) : std::nullopt;
    }
    const json& array(const char* key) const
    {
        const json& v = required(key);
        if (!v.is_array())
            wrongKind(key, "an array");
        return v;
    }
    UnknownKeys unknown() const { return m_unknown; }

private:
    double dateValue(const char* key, const json& v) const
    {
        if (!v.is_number())
            wrongKind(key, "a date");
        return v.get<double>();
    }
    std::string stringValue(const char* key, const json& v) const
    {
        if (!v.is_string())
            wrongKind(key, "text");
        return v.get<std::string>();
    }

    const json& m_object;
    const char* m_kind;
    UnknownKeys m_unknown;
};

ContextSource decodeSource(const json& j)
{
    // The list has to name every key that encode can write. Were modifiedAt missing from it, its
    // value would also be kept as unknown and would come back on a save made after the field had
    // been cleared.
    Reader r(j, "source", {"byteCount", "modifiedAt", "relativePath"});
    return {r.string("relativePath"), r.integer("byteCount"), r.optionalDate("modifiedAt"), r.unknown()};
}

ContextFileMemory decodeFileMemory(const json& j)
{
    Reader r(j, "file summary", {"fingerprint", "isTruncated", "source", "summary", "updatedAt"});
    return {decodeSource(r.required("source")),
            r.string("fingerprint"),
            r.string("summary"),
            r.date("updatedAt"),
            r.boolean("isTruncated"),
            r.unknown()};
}

ContextIndexReport decodeReport(const json& j)
{
    // The values below stand in the order in which the struct takes them, with the unknown keys
    // before the last three counts. Many are plain integers, so swapping two would still compile
    // and mix up the report.
    Reader r(j, "report",
             {"bookmarkUnavailable", "includedFiles", "invalidNames", "limitReached", "oversizedFiles",
              "skippedEntries", "truncatedFiles", "unreadableFiles", "unreadableFolders", "visitedEntries"});
    // The reasons' counts came later; a library written before them has none.
    return {r.integer("visitedEntries"),
            r.integer("includedFiles"),
            r.integer("skippedEntries"),
            r.integer("truncatedFiles"),
            r.integer("unreadableFiles"),
            r.boolean("limitReached"),
            r.boolean("bookmarkUnavailable"),
            r.unknown(),
            r.optionalInteger("unreadableFolders"),
            r.optionalInteger("invalidNames"),
            r.optionalInteger("oversizedFiles")};
}

ContextIndexState decodeState(const json& j)
{
    Reader r(j, "index state",
             {"completedFiles", "currentPath", "errorMessage", "failedFiles", "reusedFiles", "skippedFiles", "status",
              "totalFiles", "updatedAt"});
    // A word outside the four throws instead of falling back to a default, so a status that is not
    // understood is not silently replaced by the next save.
    const auto status = statusFromStoredText(r.string("status"));
    if (!status)
        r.wrongKind("status", "one of \"indexing\", \"completed\", \"paused\" or \"failed\"");
    ContextIndexState s;
    s.status = *status;
    s.totalFiles = r.integer("totalFiles");
    s.completedFiles = r.integer("completedFiles");
    s.reusedFiles = r.integer("reusedFiles");
    s.failedFiles = r.integer("failedFiles");
    s.skippedFiles = r.integer("skippedFiles");
    s.currentPath = r.optionalString("currentPath");
    s.updatedAt = r.date("updatedAt");
    s.errorMessage = r.optionalString("errorMessage");
    s.unknownKeys = r.unknown();
    return s;
}

ContextMemory decodeMemory(const json& j)
{
    Reader r(j, "memory",
             {"bookmarkData", "fileSummaries", "folderPath", "id", "indexState", "isEnabled", "name", "report",
              "sources", "summary", "updatedAt"});
    ContextMemory m;
    const auto id = Uuid::parse(r.string("id"));
    if (!id)
        r.wrongKind("id", "an identifier");
    m.id = *id;
    m.name = r.string("name");
    m.folderPath = r.string("folderPath");
    // An absent value leaves the field unset, but text that is not valid Base64 rejects the whole
    // library; merely dropping it would let the next save erase it.
    if (auto text = r.optionalString("bookmarkData")) {
        m.bookmarkData = base64Decode(*text);
        if (!m.bookmarkData)
            r.wrongKind("bookmarkData", "Base64 data");
    }
    m.summary = r.string("summary");
    for (const auto& s : r.array("sources"))
        m.sources.push_back(decodeSource(s));
    m.updatedAt = r.date("updatedAt");
    m.isEnabled = r.boolean("isEnabled");
    m.report = decodeReport(r.required("report"));
    // Unlike sources, this list may be missing or null and then stays empty; encode writes it in
    // any case.
    if (const json* summaries = r.optional("fileSummaries")) {
        if (!summaries->is_array())
            r.wrongKind("fileSummaries", "an array");
        for (const auto& f : *summaries)
            m.fileSummaries.push_back(decodeFileMemory(f));
    }
    if (const json* state = r.optional("indexState"))
        m.indexState = decodeState(*state);
    m.unknownKeys = r.unknown();
    return m;
}

} // namespace

DecodedLibrary decodeLibrary(std::string_view text)
{
    // The parser is iterative, but copies, comparisons and writes of what it read recurse: a bound
    // on the depth keeps them shallow whatever the file holds. The library's own values nest six
    // levels at most.
    constexpr int maxDepth = 64;
    bool tooDeep = false;
    json top;
    try {
        // The outermost value starts at depth 0, so 64 nested containers pass and the 65th sets
        // tooDeep. From then on the callback refuses whatever comes, and no deeper tree is built.
        top = json::parse(text, [&tooDeep](int depth, json::parse_event_t event, json&) {
            if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
                depth >= maxDepth)
                tooDeep = true;
            return !tooDeep; // discard everything once the bound is passed
        });
    } catch (const json::exception&) {
        malformed("it is not JSON");
    }
    // This test has to come before the Reader: a discarded document is no longer an object, and
    // the Reader would report that instead of the depth.
    if (tooDeep)
        malformed("it nests values more than " + std::to_string(maxDepth) + " levels deep");
    Reader r(top, "library", {"memories", "version"});
    const std::int64_t version = r.integer("version");
    DecodedLibrary library;
    // One entry that does not decode throws out of the whole call, so a partial list never reaches
    // a later save.
    for (const auto& m : r.array("memories"))
        library.memories.push_back(decodeMemory(m));
    library.unknownKeys = r.unknown().object;
    // The version is judged only once the whole document decoded.
    if (version < 1)
        throw StoreError::invalidVersion();
    if (version > libraryVersion)
        throw StoreError::unsupportedVersion();
    return library;
}

// --- The store ---------------------------------------------------------------------------------

ContextMemoryStore::ContextMemoryStore(std::filesystem::path directory) : m_directory(std::move(directory)) {}

std::filesystem::path ContextMemoryStore::defaultDirectory()
{
    return paths::appDataFolder() / "ContextMemory";
}

std::future<std::vector<ContextMemory>> ContextMemoryStore::load()
{
    return m_executor.submit([this] { return loadNow(); });
}

// The job holds its own list, so the caller may change the original meanwhile. It also uses this,
// so the store must still exist when the job runs.
std::future<void> ContextMemoryStore::save(std::vector<ContextMemory> memories)
{
    return m_executor.submit([this, memories = std::move(memories)] { saveNow(memories); });
}

std::vector<ContextMemory> ContextMemoryStore::loadNow()
{
    const auto path = libraryPath();
    struct stat st {};
    // lstat does not follow links, so a link whose target is missing is not taken for a library
    // that was never saved. Only ENOENT means a fresh start; after another error the read below is
    // still tried.
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
        // An absent file counts as loaded, or the first save could never happen.
        m_loaded = true;
        m_topLevelUnknownKeys = json::object();
        return {};
    }
    DecodedLibrary library;
    try {
        library = decodeLibrary(readFile(path));
    } catch (const StoreError& e) {
        // The kind is passed on, so a caller can still tell an unsupported version from damage;
        // other exceptions get the general kind below.
        throw StoreError::unreadableLibrary(e.kind(), e.what(), path);
    } catch (const std::exception& e) {
        throw StoreError::unreadableLibrary(StoreErrorKind::unreadableLibrary, e.what(), path);
    }
    // Reached only after a complete decode: a load that throws leaves the kept keys as they were
    // and does not set m_loaded.
    m_topLevelUnknownKeys = std::move(library.unknownKeys);
    m_loaded = true;
    // A member of a local variable is not moved from by itself; without std::move the whole list
    // would be copied.
    return std::move(library.memories);
}

void ContextMemoryStore::saveNow(const std::vector<ContextMemory>& memories)
{
    // Without this test, a save after a failed first load would replace the file that could not be
    // read and lose its unknown top-level keys.
    if (!m_loaded)
        throw StoreError::notLoaded();
    createPrivateDirectories(m_directory);
    std::string bytes;
    try {
        // The whole text exists before the library file is touched, so a failure to encode leaves
        // the old one in place.
        bytes = encodeLibrary(memories, m_topLevelUnknownKeys);
    } catch (const json::exception&) {
        throw StoreError::unsavableText(); // the JSON library's own text means nothing to the person
    }
    // The temporary file is created 0600 and renamed over the old one.
    writeFileAtomically(libraryPath(), bytes);
}

} // namespace parlune::context

namespace parlune::context {

// Takes a stored indexing status for the leftover of a run that did not finish, which holds only
// for a library just read: called during a run, it would mark that run as paused. Counts and
// updatedAt stay as they are, and the result tells whether a save is due.
bool repairInterruptedRuns(std::vector<ContextMemory>& memories)
{
    bool changed = false;
    for (auto& m : memories) {
        if (m.indexState && m.indexState->status == ContextIndexStatus::indexing) {
            m.indexState->status = ContextIndexStatus::paused;
            m.indexState->currentPath.reset();
            changed = true;
        }
    }
    return changed;
}

LibraryLoadResult loadLibraryForUse(ContextMemoryStore& store)
{
    LibraryLoadResult result;
    try {
        // get() waits for the job and rethrows what it threw, so a failed load ends up in the
        // message and loaded is not set.
        result.memories = store.load().get();
    } catch (const std::exception& e) {
        result.message = std::string("Could not read saved context: ") + e.what();
        return result;
    }
    // The file is written only if something was repaired, so an ordinary start leaves it
    // untouched. When this save fails, the memories are already in the result, yet loaded is not
    // set.
    if (repairInterruptedRuns(result.memories)) {
        try {
            store.save(result.memories).get();
        } catch (const std::exception& e) {
            result.message = std::string("Could not read saved context: ") + e.what();
            return result;
        }
    }
    for (const auto& m : result.memories) {
        // Only the first failed folder in library order is reported; the break keeps later ones
        // from replacing its message.
        if (m.indexState && m.indexState->status == ContextIndexStatus::failed) {
            result.message = "The last indexing attempt for " + m.name +
                             " needs attention. Saved summaries remain available; Resume retries unfinished files. " +
                             m.indexState->errorMessage.value_or("");
            break;
        }
    }
    // A message can be present together with loaded: it is then a notice about one folder, not a
    // failed load.
    result.loaded = true;
    return result;
}

} // namespace parlune::context
