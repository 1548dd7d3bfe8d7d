/*
 * Text helpers for template values: case changes, stripping, and printing values in Python's style
 * or as JSON. The string functions walk UTF-8 through charAt and charBefore, which report a
 * malformed byte as a one-byte kNoCharacter so that loops always advance, and leave case mapping
 * to ICU. toText and pythonRepr call each other to print nested values, while toJson appends to
 * one shared buffer. The printers throw when a value is nested too deeply or its output grows past
 * the caller's limit.
 */
#include "platform/language_model/detail/TemplateText.h"

#include "platform/language_model/Utf8.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <numeric>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace parlune::language_model::detail {

// The range 0x1C to 0x20 joins four control separators to the space, as Python counts them as
// whitespace. The zero-width space U+200B lies just past the 0x2000 range and isn't included.
bool isPythonSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// i must be inside s. One-byte UTF-8 characters end at 0x7F, so a length of 1 on a higher byte
// means it doesn't start a valid sequence.
Char charAt(std::string_view s, std::size_t i)
{
    const std::size_t n = utf8::sequenceLength(s, i);
    if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80)
        return {1, kNoCharacter};
    return {n, utf8::decode(s.substr(i, n))};
}

// end must be above 0. Steps back over at most three continuation bytes, then decodes forwards and
// accepts the result only if it ends exactly at end. For "a" followed by a lone 0x80 and end = 2,
// it finds "a" at 0 with length 1; as 0 + 1 isn't 2, the stray byte is reported alone.
Char charBefore(std::string_view s, std::size_t end)
{
    std::size_t b = end - 1;
    while (b > 0 && end - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80)
        --b;
    const Char c = charAt(s, b);
    return b + c.length == end ? c : Char{1, kNoCharacter};
}

// Full Unicode case mappings, as Python's str methods apply them (ß → SS, final sigma).
std::string upperText(std::string_view s)
{
    std::string out;
    // The root locale keeps the result independent of the system's language; under Turkish rules
    // "i" would become "İ".
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

std::string lowerText(std::string_view s)
{
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

namespace {

// Python lowers a capital sigma to the final form where a cased letter comes before it and none
// after it (case-ignorable characters between are skipped).
bool isFinalSigma(std::string_view s, std::size_t at, std::size_t length)
{
    auto cased = [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED) != 0; };
    auto ignorable = [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE) != 0; };
    bool before = false;
    // The nearest character to the left that isn't ignorable decides; with none, the sigma starts
    // a word and isn't final.
    for (std::size_t e = at; e > 0;) {
        const Char c = charBefore(s, e);
        if (!ignorable(c.cp)) {
            before = cased(c.cp);
            break;
        }
        e -= c.length;
    }
    if (!before)
        return false;
    // The same search to the right. Running off the end means that no cased letter follows, so the
    // sigma is final.
    for (std::size_t i = at + length; i < s.size();) {
        const Char c = charAt(s, i);
        if (!ignorable(c.cp))
            return !cased(c.cp);
        i += c.length;
    }
    return true;
}

// Title case can differ from upper case and can be longer than one character: "ß" gives "Ss", not
// "SS".
std::string titleChar(char32_t c)
{
    std::string out;
    icu::UnicodeString(static_cast<UChar32>(c))
        .toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT)
        .toUTF8String(out);
    return out;
}

std::string quoted(const std::string& s)
{
    // Double quotes are used only if they avoid escaping: it's is printed as "it's", but text with
    // both kinds of quote gets single quotes and escaped apostrophes.
    char quote = s.find('\'') != std::string::npos && s.find('"') == std::string::npos ? '"' : '\'';
    std::string out(1, quote);
    for (char c : s) {
        if (c == quote || c == '\\')
            out += '\\';
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out + quote;
}

void jsonString(const std::string& s, std::string& out)
{
    out += '"';
    // Read as unsigned, since with a signed char the bytes of non-ASCII characters would be
    // negative and pass the test below 0x20. They are copied unescaped.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

} // namespace

// Python's str.title (a cased character after a cased one is lowered, any other titled) and
// str.capitalize (the first character titled, the rest lowered).
std::string recase(const std::string& s, bool title)
{
    if (s.empty())
        return s;
    if (!title) {
        const Char first = charAt(s, 0);
        return (first.cp == kNoCharacter ? s.substr(0, 1) : titleChar(first.cp)) +
               lowerText(std::string_view(s).substr(first.length));
    }
    // Any uncased character restarts a word, so "they're" becomes "They'Re", whereas titleFilter
    // gives "They're". Letters are lowered one at a time, which hides their neighbours from
    // lowerText, so the final sigma has to be tested against the whole string.
    std::string r;
    bool previousCased = false;
    for (std::size_t i = 0; i < s.size();) {
        const Char c = charAt(s, i);
        if (c.cp == kNoCharacter)
            r += s[i];
        else if (!previousCased)
            r += titleChar(c.cp);
        else if (c.cp == 0x3A3 && isFinalSigma(s, i, c.length))
            r += "\u03c2";
        else
            r += lowerText(std::string_view(s).substr(i, c.length));
        previousCased = c.cp != kNoCharacter && u_hasBinaryProperty(static_cast<UChar32>(c.cp), UCHAR_CASED);
        i += c.length;
    }
    return r;
}

// The title filter: words begin after runs of whitespace, '-', '(', '{', '[' or '<'; each
// word's first character is upper-cased and the rest lowered.
std::string titleFilter(const std::string& s)
{
    auto breaks = [](char32_t c) {
        return isPythonSpace(c) || c == '-' || c == '(' || c == '{' || c == '[' || c == '<';
    };
    std::string r;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t b = i;
        while (i < s.size() && breaks(charAt(s, i).cp))
            i += charAt(s, i).length;
        r.append(s, b, i - b);
        if (i >= s.size())
            break;
        // Takes one character whatever it is, so each round advances; "1st" stays "1st" because
        // the digit uses up the upper-casing.
        b = i;
        i += charAt(s, i).length;
        r += upperText(std::string_view(s).substr(b, i - b));
        b = i;
        while (i < s.size() && !breaks(charAt(s, i).cp))
            i += charAt(s, i).length;
        r += lowerText(std::string_view(s).substr(b, i - b));
    }
    return r;
}

std::string stripChars(const std::string& s, const Value* chars, bool left, bool right)
{
    // Without a string in chars, whitespace is stripped. Otherwise chars is a set, not a prefix or
    // suffix: "xxabcyx" with "xy" gives "abc". Malformed bytes are left out of the set, so a given
    // set never strips them.
    const bool given = chars && chars->isString();
    std::vector<char32_t> set;
    if (given)
        for (std::size_t i = 0; i < chars->str().size();) {
            const Char c = charAt(chars->str(), i);
            if (c.cp != kNoCharacter)
                set.push_back(c.cp);
            i += c.length;
        }
    auto isStripped = [&](char32_t c) {
        return given ? std::find(set.begin(), set.end(), c) != set.end() : isPythonSpace(c);
    };
    std::size_t b = 0, e = s.size();
    if (left)
        for (Char c{}; b < e && isStripped((c = charAt(s, b)).cp);)
            b += c.length;
    // Stopping at b keeps charBefore's end above 0 and leaves an empty result when the left pass
    // took everything.
    if (right)
        for (Char c{}; e > b && isStripped((c = charBefore(s, e)).cp);)
            e -= c.length;
    return s.substr(b, e - b);
}

std::u32string codePoints(const std::string& s)
{
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = utf8::sequenceLength(s, i);
        out += utf8::decode(std::string_view(s).substr(i, n));
        i += n;
    }
    return out;
}

std::string fromCodePoints(const std::u32string& s)
{
    std::string out;
    for (char32_t c : s)
        out += utf8::encode(c);
    return out;
}

// True for an empty string. The cast matters where char is signed, as bytes from 0x80 up would be
// negative and pass.
bool isAscii(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string numberText(double d)
{
    // Handled first, or the suffix below would make "inf" into "inf.0".
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, p);
    // to_chars writes the shortest text that reads back as the same double, so 3.0 comes out as
    // "3"; the suffix keeps it recognisable as a float.
    if (s.find_first_of(".eE") == std::string::npos)
        s += ".0";
    return s;
}

// A value as text; lists and dicts as Python prints them, refused past `max` bytes.
std::string toText(const Value& v, std::size_t max)
{
    // A string is returned bare here but quoted inside a list or dict. A type without a case here
    // goes to pythonRepr, which sends back what it doesn't handle, so a new Value type needs a
    // case in one of them or the two would call each other without end.
    return std::visit(
        [&](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Undefined>)
                return "";
            else if constexpr (std::is_same_v<T, std::nullptr_t>)
                return "None";
            else if constexpr (std::is_same_v<T, bool>)
                return x ? "True" : "False";
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return std::to_string(x);
            else if constexpr (std::is_same_v<T, double>)
                return numberText(x);
            else if constexpr (std::is_same_v<T, std::string>)
                return x;
            else
                return pythonRepr(v, max);
        },
        v.v);
}

std::string pythonRepr(const Value& v, std::size_t max, int depth)
{
    if (depth > kMaxValueDepth)
        throw NestingLimitReached{};
    if (v.isString())
        return quoted(v.str());
    if (v.isList()) {
        std::string s = "[";
        bool first = true;
        // The size is tested after each element, so an oversized list stops early instead of being
        // built in full.
        for (const auto& e : v.list()) {
            if (!first)
                s += ", ";
            first = false;
            s += pythonRepr(e, max, depth + 1);
            if (s.size() > max)
                throw SizeLimitReached{};
        }
        return s + "]";
    }
    if (v.isDict()) {
        std::string s = "{";
        bool first = true;
        for (const auto& [k, e] : v.dict().items) {
            if (!first)
                s += ", ";
            first = false;
            s += quoted(k) + ": " + pythonRepr(e, max, depth + 1);
            if (s.size() > max)
                throw SizeLimitReached{};
        }
        return s + "}";
    }
    if (v.isCallable())
        return "<function " + std::get<CallablePtr>(v.v)->name + ">";
    return toText(v, max);
}

// A negative indent puts everything on one line with ", " between elements. Zero or more starts a
// new line for each element, padded by indent × level: with indent 2, an element at level 3 gets 6
// spaces.
void toJson(const Value& v, std::int64_t indent, std::size_t level, std::string& out, std::size_t max, bool sortKeys)
{
    auto newline = [&](std::size_t l) {
        // indent ≤ max (checked by the caller) and l is a nesting depth: no wrap.
        const std::size_t pad = static_cast<std::size_t>(indent) * l;
        // Tested before appending, so a large indent can't first allocate its padding.
        if (pad > max || out.size() + pad + 1 > max)
            throw SizeLimitReached{};
        out += '\n';
        out.append(pad, ' ');
    };
    // Catches on entry what earlier siblings, numbers and punctuation added to the shared buffer.
    if (out.size() > max)
        throw SizeLimitReached{};
    if (level > kMaxValueDepth)
        throw NestingLimitReached{};
    if (v.isList()) {
        const auto& l = v.list();
        // Returned early so that an empty list stays "[]" even when indenting.
        if (l.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        for (std::size_t i = 0; i < l.size(); ++i) {
            if (i)
                out += indent >= 0 ? "," : ", ";
            if (indent >= 0)
                newline(level + 1);
            toJson(l[i], indent, level + 1, out, max, sortKeys);
        }
        if (indent >= 0)
            newline(level);
        out += ']';
    } else if (v.isDict()) {
        const auto& items = v.dict().items;
        if (items.empty()) {
            out += "{}";
            return;
        }
        // Sorting positions leaves the dict itself untouched and copies no entries; without
        // sortKeys the stored order is kept.
        std::vector<std::size_t> order(items.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        // UTF-8 byte order is code-point order, which is how Python sorts the keys.
        if (sortKeys)
            std::sort(order.begin(), order.end(),
                      [&](std::size_t a, std::size_t b) { return items[a].first < items[b].first; });
        out += '{';
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i)
                out += indent >= 0 ? "," : ", ";
            if (indent >= 0)
                newline(level + 1);
            jsonString(items[order[i]].first, out);
            out += ": ";
            toJson(items[order[i]].second, indent, level + 1, out, max, sortKeys);
        }
        if (indent >= 0)
            newline(level);
        out += '}';
    } else if (v.isString()) {
        jsonString(v.str(), out);
        if (out.size() > max)
            throw SizeLimitReached{};
    } else if (v.isBool()) {
        out += std::get<bool>(v.v) ? "true" : "false";
    } else if (v.isInt()) {
        out += std::to_string(v.integer());
    } else if (v.isFloat()) {
        out += numberText(v.number());
    } else {
        // None, undefined values and callables all end up here.
        out += "null";
    }
}

} // namespace parlune::language_model::detail
