/*
 * Validates, decodes and builds UTF-8 text held in byte strings. validPrefix judges the bytes at
 * one position, and the reading functions interpret its result: wellFormedLength and decode for
 * one sequence, isValid and appendValid for a whole string. Its result is at least one, so those
 * walks advance on bad input too. Nothing is kept between calls, so text arriving in pieces needs
 * its unconsumed tail passed in again.
 */
#include "platform/language_model/Utf8.h"

namespace parlune::language_model::utf8 {

namespace {

// The bytes at `i` that a well-formed sequence could begin with: returns how many (at least one)
// and the length the sequence needs (1 for a byte that can never be part of one); `complete` says
// whether the whole sequence is there.
std::size_t validPrefix(std::string_view s, std::size_t i, std::size_t* needed, bool* complete)
{
    *complete = false;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = at(i);
    if (b0 < 0x80) {
        *needed = 1;
        *complete = true;
        return 1;
    }
    std::size_t need;
    // E0 and F0 raise the lower bound to shut out overlong forms, ED lowers the upper one to shut
    // out surrogates, and F4 lowers it to stop at U+10FFFF. Later bytes use the full range.
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF)
        need = 2;
    else if (b0 == 0xE0)
        need = 3, lo = 0xA0;
    else if (b0 == 0xED)
        need = 3, hi = 0x9F;
    else if (b0 >= 0xE1 && b0 <= 0xEF)
        need = 3;
    else if (b0 == 0xF0)
        need = 4, lo = 0x90;
    else if (b0 == 0xF4)
        need = 4, hi = 0x8F;
    else if (b0 >= 0xF1 && b0 <= 0xF3)
        need = 4;
    else
        need = 1;
    *needed = need;
    if (need == 1)
        return 1;
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size())
            return k;
        unsigned char b = at(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h)
            return k;
    }
    *complete = true;
    return need;
}

} // namespace

// Reads s[i] unconditionally, so `i` must be below s.size().
std::size_t wellFormedLength(std::string_view s, std::size_t i, bool* truncated)
{
    std::size_t need = 0;
    bool complete = false;
    const std::size_t n = validPrefix(s, i, &need, &complete);
    *truncated = !complete && need > 1 && i + n == s.size();
    if (complete)
        return n;
    // E2 82 at the end of the text gives 0; followed by 'A' it gives 1, although validPrefix
    // counted two bytes.
    return *truncated ? 0 : 1;
}

std::string encode(char32_t cp)
{
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+20AC gives E2 82 AC: 0x20AC >> 12 is 2, the middle six bits are 2 and the low six are
        // 0x2C.
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

char32_t decode(std::string_view seq)
{
    bool truncated = false;
    if (seq.empty() || wellFormedLength(seq, 0, &truncated) != seq.size())
        return 0xFFFD;
    // Widening through unsigned char keeps a byte like 0xE2 from sign-extending into the shifted
    // bits.
    auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(seq[k])); };
    switch (seq.size()) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

bool isValid(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        std::size_t need = 0;
        bool complete = false;
        i += validPrefix(s, i, &need, &complete);
        if (!complete)
            return false;
    }
    return true;
}

std::size_t appendValid(std::string_view in, std::string& out, bool final)
{
    static constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    // With "a" followed by E2 82, a non-final call appends "a" and returns 1; a final one also
    // appends a U+FFFD and returns 3.
    while (i < in.size()) {
        std::size_t need = 0;
        bool complete = false;
        const std::size_t n = validPrefix(in, i, &need, &complete);
        if (complete) {
            out.append(in, i, n);
        } else {
            // A character the text ends inside may still be completed by more bytes.
            if (!final && need > 1 && i + n == in.size())
                return i;
            out += replacement; // one for each maximal ill-formed part
        }
        i += n;
    }
    return i;
}

} // namespace parlune::language_model::utf8
