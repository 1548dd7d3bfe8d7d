#include "Parlune/transcripts/CaptionTextEscaping.h"

#include "core/Text.h"

namespace parlune::transcripts {

namespace {

// The characters after which ICU's multi-line anchor sees a new line: LF, VT, FF, NEL, LS, PS (CR
// never reaches the file). Returns the length of the terminator ending at `end` (exclusive), or 0.
std::size_t terminatorEndingAt(std::string_view s, std::size_t end)
{
    if (end >= 1) {
        const unsigned char c = static_cast<unsigned char>(s[end - 1]);
        if (c == '\n' || c == '\v' || c == '\f')
            return 1;
        if (c == 0x85 && end >= 2 && static_cast<unsigned char>(s[end - 2]) == 0xC2)
            return 2;
        if ((c == 0xA8 || c == 0xA9) && end >= 3 && static_cast<unsigned char>(s[end - 3]) == 0xE2 &&
            static_cast<unsigned char>(s[end - 2]) == 0x80)
            return 3;
    }
    return 0;
}

bool startsWith(std::string_view s, std::size_t at, std::string_view prefix)
{
    return s.substr(at, prefix.size()) == prefix;
}

bool isEscapable(char c)
{
    return c == '\\' || c == '*' || c == '>' || c == '#';
}

bool looksLikeSegmentLine(std::string_view s, std::size_t at)
{
    static const text::Regex pattern(R"(\A\*\*\p{Nd}{2}:\p{Nd}{2}:\p{Nd}{2})");
    return startsWith(s, at, "**") && pattern.firstMatch(s.substr(at, 64)).has_value();
}

// Whether the writer puts a backslash before the line that starts at `at`; `firstLine` says whether it
// is the text's first line.
bool needsEscape(std::string_view s, std::size_t at, bool firstLine)
{
    if (at >= s.size())
        return false;
    if (s[at] == '\\')
        return at + 1 < s.size() && (isEscapable(s[at + 1]) || s[at + 1] == 'r');
    return (firstLine && startsWith(s, at, "> ")) || startsWith(s, at, "## Transcript") || looksLikeSegmentLine(s, at);
}

} // namespace

std::string escapeCaptionText(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    bool lineStart = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (lineStart) {
            lineStart = false;
            if (needsEscape(text, i, i == 0))
                out += '\\';
        }
        if (text[i] == '\r') {
            out += "\n\\r";
            lineStart = true;
            continue;
        }
        out += text[i];
        if (terminatorEndingAt(text, i + 1) > 0)
            lineStart = true;
    }
    return out;
}

std::string unescapeCaptionText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    bool lineStart = true;
    bool afterLineFeed = false;
    for (std::size_t i = 0; i < text.size();) {
        if (lineStart) {
            lineStart = false;
            if (afterLineFeed && startsWith(text, i, "\\r")) {
                out.back() = '\r';
                i += 2;
            }
            // Only a backslash the writer would have put there is dropped: one a person typed before
            // other text (a hand-edited "\*note") stays.
            if (i < text.size() && text[i] == '\\' && needsEscape(text, i + 1, i == 0))
                ++i;
            if (i >= text.size())
                break;
        }
        out += text[i];
        ++i;
        if (terminatorEndingAt(text, i) > 0) {
            lineStart = true;
            afterLineFeed = text[i - 1] == '\n';
        }
    }
    return out;
}

} // namespace parlune::transcripts
