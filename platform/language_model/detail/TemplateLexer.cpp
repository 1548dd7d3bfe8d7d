/*
 * Cuts template text into parts in one forward pass. The run loop finds the next tag opener, turns
 * the text before it into a text part, then either skips a comment or has the tag's contents split
 * into tokens. Whitespace control crosses tag borders: two flags set by one tag decide what the
 * following text loses at its front, while the next opener decides what it loses at its back.
 * Malformed input ends the pass with a thrown syntax error, so no partial result comes back.
 */
#include "platform/language_model/detail/TemplateLexer.h"

#include "platform/language_model/ChatTemplate.h"
#include "platform/language_model/Utf8.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace parlune::language_model::detail {

// The final period is added here, so callers pass a message without one.
[[noreturn]] void syntaxError(int line, const std::string& message)
{
    throw ChatTemplateError(ChatTemplateErrorKind::syntax,
                            "Chat template syntax error at line " + std::to_string(line) + ": " + message + ".");
}

std::string templateSource(std::string_view source)
{
    std::string out;
    // The output is never longer than the source, so this one allocation is enough.
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\r') {
            out += '\n';
            // A "\r\n" pair becomes one break and a lone "\r" also counts as one: "a\r\nb\rc"
            // gives "a\nb\nc".
            if (i + 1 < source.size() && source[i + 1] == '\n')
                ++i;
        } else {
            out += source[i];
        }
    }
    // Only one break goes, so "x\n\n" keeps its first.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

namespace {

bool isSpaceChar(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Holds a view, so the source must outlive the lexer. Line counting only moves forward, so one
// object serves one run.
class Lexer {
public:
    explicit Lexer(std::string_view src) : m_src(src) {}

    std::vector<Part> run()
    {
        std::vector<Part> parts;
        std::size_t pos = 0;
        // Both flags are set at the end of a pass and used on the text of the next one.
        bool stripNextText = false;   // a `-` on the previous tag's closer
        bool trimNextNewline = false; // trim_blocks after a statement or comment
        // A position equal to the size still gets a pass: the text is then empty, no opener is
        // found, and the loop breaks without adding a part.
        while (pos <= m_src.size()) {
            std::size_t open = findOpener(pos);
            std::string text(m_src.substr(pos, (open == std::string_view::npos ? m_src.size() : open) - pos));
            // Taken before any stripping, so a text part reports the line where its raw text
            // began, even if its leading line breaks are removed.
            int textLine = lineAt(pos);
            // The dash wins over trim_blocks: it removes the whole run of whitespace, line breaks
            // included, where trimming removes a single line break.
            if (stripNextText) {
                std::size_t k = 0;
                while (k < text.size() && isSpaceChar(text[k]))
                    ++k;
                text.erase(0, k);
            } else if (trimNextNewline && !text.empty()) {
                if (text.starts_with("\r\n"))
                    text.erase(0, 2);
                else if (text[0] == '\n')
                    text.erase(0, 1);
            }
            if (open == std::string_view::npos) {
                if (!text.empty())
                    parts.push_back({Part::textPart, std::move(text), {}, textLine});
                break;
            }
            // In range, because findOpener only returns a brace that has a character after it.
            char kind = m_src[open + 1];
            std::size_t inner = open + 2;
            // A sign directly after the opener is a whitespace mark and not part of the
            // expression, so "{{-1}}" strips to the left and outputs 1.
            bool stripLeft = inner < m_src.size() && m_src[inner] == '-';
            bool keepLeft = inner < m_src.size() && m_src[inner] == '+';
            if (stripLeft || keepLeft)
                ++inner;
            if (stripLeft) {
                while (!text.empty() && isSpaceChar(text.back()))
                    text.pop_back();
            } else if (kind != '{' && !keepLeft) {
                // lstrip_blocks: blanks from the start of the line up to a block tag go.
                std::string_view raw = m_src.substr(pos, open - pos);
                // Measured on the raw text, since trimming may already have removed the line break
                // that proves a line start. Between "%}" and "{%", raw "\n  " gives k = 1 and two
                // blanks, while the text is down to those two blanks, which then go.
                std::size_t k = raw.size();
                while (k > 0 && (raw[k - 1] == ' ' || raw[k - 1] == '\t'))
                    --k;
                // With nothing but blanks before the tag, only the start of the source counts as a
                // line start; blanks between two tags on one line stay.
                bool lineStart = k > 0 ? raw[k - 1] == '\n' : pos == 0;
                std::size_t blanks = raw.size() - k;
                // A dash on the previous tag may have emptied the text already; without the size
                // check the subtraction below would wrap.
                if (lineStart && blanks <= text.size())
                    text.erase(text.size() - blanks);
            }
            if (!text.empty())
                parts.push_back({Part::textPart, std::move(text), {}, textLine});

            int line = lineAt(open);
            if (kind == '#') {
                // The search starts after the opener and its sign, so in "{#}" the opener's own
                // "#" cannot serve as the closer.
                std::size_t close = m_src.find("#}", inner);
                if (close == std::string_view::npos)
                    syntaxError(line, "unclosed comment");
                // In "{#-#}" the closer sits right at inner, so the single dash counts for the
                // left side only.
                stripNextText = close > inner && m_src[close - 1] == '-';
                trimNextNewline = true;
                pos = close + 2;
                continue;
            }
            Part part{kind == '{' ? Part::outputPart : Part::statementPart, {}, {}, line};
            bool stripRight = false;
            pos = lexTag(inner, kind == '{' ? "}}" : "%}", part.tokens, &stripRight, line);
            stripNextText = stripRight;
            // A line break after an output tag is kept, unlike one after a statement or comment.
            trimNextNewline = kind == '%';
            parts.push_back(std::move(part));
        }
        return parts;
    }

private:
    // Passes over a brace that opens no tag, so a lone "{" stays in the text.
    std::size_t findOpener(std::size_t from) const
    {
        for (std::size_t p = m_src.find('{', from); p != std::string_view::npos; p = m_src.find('{', p + 1)) {
            if (p + 1 < m_src.size() && (m_src[p + 1] == '{' || m_src[p + 1] == '%' || m_src[p + 1] == '#'))
                return p;
        }
        return std::string_view::npos;
    }

    // Continues from the last position asked for, so the whole source is scanned once. Positions
    // must not decrease between calls: an earlier one would get the line of the furthest one
    // reached.
    int lineAt(std::size_t pos)
    {
        while (m_linePos < pos && m_linePos < m_src.size()) {
            if (m_src[m_linePos] == '\n')
                ++m_line;
            ++m_linePos;
        }
        return m_line;
    }

    // Appends the tag's tokens, closed by an end token, and returns the position just past the
    // closer. At each step the closer is tried before operators, as "-" and "%" could otherwise be
    // taken as arithmetic.
    std::size_t lexTag(std::size_t pos, std::string_view closer, std::vector<Token>& out, bool* stripRight, int line)
    {
        int depth = 0; // brackets open inside the tag, so `}}` of a dict literal is not the closer
        while (true) {
            while (pos < m_src.size() && isSpaceChar(m_src[pos])) {
                if (m_src[pos] == '\n')
                    ++line;
                ++pos;
            }
            if (pos >= m_src.size())
                syntaxError(line, "unclosed tag");
            // In "{{ {'a': {}} }}" the depth runs 1, 2, 1, 0, so the first "}}" closes the two
            // dicts and the second ends the tag.
            if (depth == 0) {
                if (m_src[pos] == '-' && m_src.substr(pos + 1, closer.size()) == closer) {
                    *stripRight = true;
                    out.push_back({Token::end, {}, 0, 0, line});
                    return pos + 1 + closer.size();
                }
                if (m_src.substr(pos, closer.size()) == closer) {
                    out.push_back({Token::end, {}, 0, 0, line});
                    return pos + closer.size();
                }
            }
            char c = m_src[pos];
            // The casts matter: the cctype functions are undefined for negative char values, which
            // bytes outside ASCII may have. Keywords come out as plain name tokens.
            if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
                std::size_t b = pos;
                while (pos < m_src.size() &&
                       (std::isalnum(static_cast<unsigned char>(m_src[pos])) || m_src[pos] == '_'))
                    ++pos;
                out.push_back({Token::name, std::string(m_src.substr(b, pos - b)), 0, 0, line});
            } else if (std::isdigit(static_cast<unsigned char>(c))) {
                std::size_t b = pos;
                bool isFloat = false;
                while (pos < m_src.size() &&
                       (std::isdigit(static_cast<unsigned char>(m_src[pos])) || m_src[pos] == '_'))
                    ++pos;
                // The dot belongs to the number only if a digit follows; otherwise it is left to
                // become an operator token.
                if (pos + 1 < m_src.size() && m_src[pos] == '.' &&
                    std::isdigit(static_cast<unsigned char>(m_src[pos + 1]))) {
                    isFloat = true;
                    ++pos;
                    while (pos < m_src.size() && std::isdigit(static_cast<unsigned char>(m_src[pos])))
                        ++pos;
                }
                if (pos < m_src.size() && (m_src[pos] == 'e' || m_src[pos] == 'E')) {
                    // An exponent: e, an optional sign, digits.
                    std::size_t k = pos + 1;
                    if (k < m_src.size() && (m_src[k] == '+' || m_src[k] == '-'))
                        ++k;
                    // Without a digit here the position stays before the "e", so "3em" gives the
                    // integer 3 and the name "em".
                    if (k < m_src.size() && std::isdigit(static_cast<unsigned char>(m_src[k]))) {
                        isFloat = true;
                        pos = k;
                        while (pos < m_src.size() && std::isdigit(static_cast<unsigned char>(m_src[pos])))
                            ++pos;
                    }
                }
                // Underscores are only separators and the conversions below would stop at them:
                // 1_000 is read as 1000.
                std::string digits;
                for (char d : m_src.substr(b, pos - b))
                    if (d != '_')
                        digits += d;
                Token t{isFloat ? Token::floating : Token::integer, digits, 0, 0, line};
                if (isFloat) {
                    t.f = std::strtod(digits.c_str(), nullptr);
                } else {
                    // A sign is its own token, so the text is digits only and the largest literal
                    // accepted is 9223372036854775807.
                    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t.i);
                    if (ec != std::errc())
                        syntaxError(line, "integer literal out of range");
                }
                out.push_back(std::move(t));
            } else if (c == '\'' || c == '"') {
                out.push_back({Token::string, lexString(pos, line), 0, 0, line});
            } else {
                // The first match wins, so two-character operators must come before their
                // one-character beginnings; otherwise "//" would be read as two divisions.
                static const char* ops[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "<",
                                            ">",  "(",  ")",  "[",  "]",  "{",  "}", ",", ".", ":", "|", "="};
                bool matched = false;
                for (const char* op : ops) {
                    std::string_view o(op);
                    if (m_src.substr(pos, o.size()) == o) {
                        if (o == "(" || o == "[" || o == "{")
                            ++depth;
                        // A stray closing bracket leaves the depth at zero, so the closer can
                        // still be recognised. The kinds of bracket are not matched against each
                        // other here.
                        if ((o == ")" || o == "]" || o == "}") && depth > 0)
                            --depth;
                        out.push_back({Token::op, std::string(o), 0, 0, line});
                        pos += o.size();
                        matched = true;
                        break;
                    }
                }
                if (!matched)
                    syntaxError(line, std::string("unexpected character '") + c + "'");
            }
        }
    }

    // Expects pos on the opening quote and leaves it just after the closing one. The other kind of
    // quote needs no escape inside.
    std::string lexString(std::size_t& pos, int line)
    {
        char quote = m_src[pos++];
        std::string s;
        while (true) {
            if (pos >= m_src.size())
                syntaxError(line, "unterminated string");
            char c = m_src[pos++];
            if (c == quote)
                return s;
            if (c != '\\') {
                s += c;
                continue;
            }
            if (pos >= m_src.size())
                syntaxError(line, "unterminated string");
            char e = m_src[pos++];
            switch (e) {
            case 'n': s += '\n'; break;
            case 't': s += '\t'; break;
            case 'r': s += '\r'; break;
            case '\\': s += '\\'; break;
            case '\'': s += '\''; break;
            case '"': s += '"'; break;
            case '0': s += '\0'; break;
            case 'u':
            case 'x': {
                std::size_t n = e == 'u' ? 4 : 2;
                if (pos + n > m_src.size())
                    syntaxError(line, "bad escape in string");
                std::string hex(m_src.substr(pos, n));
                char* endp = nullptr;
                auto cp = static_cast<char32_t>(std::strtoul(hex.c_str(), &endp, 16));
                if (endp != hex.c_str() + n)
                    syntaxError(line, "bad escape in string");
                s += utf8::encode(cp);
                pos += n;
                break;
            }
            default:
                // An unknown escape keeps its backslash, so "\d" stays two characters.
                s += '\\';
                s += e;
                break;
            }
        }
    }

    std::string_view m_src;
    // Together with m_line this keeps one rule: m_line is 1 plus the number of line breaks before
    // m_linePos.
    std::size_t m_linePos = 0;
    int m_line = 1;
};

} // namespace

std::vector<Part> lex(std::string_view source)
{
    // The parts own copies of their text, so they stay valid after the source is gone.
    return Lexer(source).run();
}

} // namespace parlune::language_model::detail
