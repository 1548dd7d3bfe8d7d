/*
 * Turns raw text into evenly spaced paragraphs of readable length. normalizedParagraphs() first
 * reduces every kind of line break to "\n" and every blank stretch to "\n\n", then splits there
 * and rejoins each paragraph's words with single spaces. paragraphChunks() cuts the long ones at
 * sentence ends, and the resulting blocks are joined by blank lines. Lengths are measured both in
 * graphemes and in words, and either can make a text too long.
 */
#include "Parlune/captions/ParagraphNormalizer.h"

#include "core/Text.h"
#include "platform/language_detection/NaturalLanguage.h"

#include <unicode/uchar.h>

namespace parlune {
namespace {

// Words: maximal runs of characters without the White_Space property.
std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> out;
    std::string current;
    for (char32_t c : text::toUtf32(text)) {
        if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) {
            if (!current.empty())
                out.push_back(std::move(current));
            // A moved-from string has no specified content, so it is cleared before reuse.
            current.clear();
        } else {
            current += text::fromUtf32(std::u32string_view(&c, 1));
        }
    }
    if (!current.empty())
        out.push_back(std::move(current));
    return out;
}

std::size_t wordCount(std::string_view text)
{
    return words(text).size();
}

// The search goes on after each match in the source, so inserted text is never searched again.
// `from` must not be empty: an empty match would never advance the position.
std::string replaceAll(std::string s, std::string_view from, std::string_view to)
{
    std::string out;
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size())
        out.append(s, pos, hit - pos).append(to);
    out.append(s, pos);
    return out;
}

// The limit tightens from the third sentence on: 200 graphemes in 40 words is fine as two
// sentences but too big as three.
bool tooBig(std::string_view candidate, std::size_t sentences)
{
    const std::size_t characters = text::graphemeCount(candidate);
    const std::size_t count = wordCount(candidate);
    if (characters > 299 || count > 54)
        return true;
    return sentences >= 3 && (characters > 179 || count >= 35);
}

} // namespace

std::vector<std::string> paragraphChunks(std::string_view paragraph)
{
    // A paragraph of 300 graphemes and 55 words still passes whole, though tooBig() would reject
    // it as a block.
    if (text::graphemeCount(paragraph) <= 300 && wordCount(paragraph) < 56)
        return {std::string(paragraph)};

    std::vector<std::string> blocks;
    const auto ranges = language_detection::tokenize(paragraph, language_detection::TokenUnit::sentence);
    std::size_t blockStart = 0;
    std::size_t sentences = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        ++sentences;
        const std::size_t sentenceEnd = ranges[i].end;
        const std::string candidate = text::trimmed(paragraph.substr(blockStart, sentenceEnd - blockStart));
        const bool last = i + 1 == ranges.size();
        // The cut falls after the sentence that crosses the limit, so a block may exceed it and a
        // single long sentence is never split. The last sentence always goes to the tail.
        if (!tooBig(candidate, sentences) || last)
            continue;
        // A short remainder, say 60 graphemes in 10 words, stays with this block instead of ending
        // up alone. What remains only shrinks, so no later sentence cuts either.
        const std::string rest = text::trimmed(paragraph.substr(sentenceEnd));
        if (text::graphemeCount(rest) < 100 && wordCount(rest) < 15)
            continue;
        blocks.push_back(candidate);
        blockStart = sentenceEnd;
        sentences = 0;
    }
    // With no sentence ranges at all, this is the whole paragraph.
    const std::string tail = text::trimmed(paragraph.substr(blockStart));
    if (!tail.empty())
        blocks.push_back(tail);
    return blocks;
}

std::string normalizedParagraphs(std::string_view input)
{
    // "\r\n" goes first: replacing a lone "\r" before it would make "\n\n" of it, a false
    // paragraph break.
    std::string text = replaceAll(std::string(input), "\r\n", "\n");
    text = replaceAll(std::move(text), "\r", "\n");
    text = replaceAll(std::move(text), "\u2029", "\n\n");
    // "a\n \n\t\nb" becomes "a\n\nb". A single "\n" is left alone and later turns into a space,
    // since words() splits on it.
    static const text::Regex blankLines("\n[\t ]*\n(?:[\t ]*\n)*");
    text = blankLines.replaceAll(text, "\n\n");

    std::vector<std::string> blocks;
    std::size_t pos = 0;
    // `<=` lets text that ends in "\n\n" run one last, empty round, which adds no block and leaves
    // the loop.
    while (pos <= text.size()) {
        const std::size_t hit = text.find("\n\n", pos);
        const std::size_t stop = hit == std::string::npos ? text.size() : hit;
        const auto parts = words(std::string_view(text).substr(pos, stop - pos));
        std::string paragraph;
        for (const auto& w : parts) {
            if (!paragraph.empty())
                paragraph += ' ';
            paragraph += w;
        }
        if (!paragraph.empty())
            for (auto& block : paragraphChunks(paragraph))
                blocks.push_back(std::move(block));
        if (hit == std::string::npos)
            break;
        pos = hit + 2;
    }

    std::string out;
    for (const auto& block : blocks) {
        if (!out.empty())
            out += "\n\n";
        out += block;
    }
    return out;
}

} // namespace parlune
