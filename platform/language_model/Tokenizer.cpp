#include "platform/language_model/Tokenizer.h"

#include "platform/language_model/ChatTemplate.h"
#include "platform/language_model/Utf8.h"

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>
#include <unicode/bytestream.h>

#include <algorithm>
#include <limits>
#include <array>
#include <atomic>
#include <thread>
#include <fstream>
#include <functional>
#include <mutex>
#include <queue>
#include <sstream>
#include <unordered_map>

namespace parlune::language_model {

using nlohmann::json;

namespace {

// Ids index dense tables, so a file may not ask for more than this many.
constexpr std::int64_t kMaxTokenId = 1 << 24;

[[noreturn]] void fail(TokenizerErrorKind kind, const std::string& message)
{
    throw TokenizerError(kind, message);
}

[[noreturn]] void unsupported(const std::string& what)
{
    fail(TokenizerErrorKind::unsupported, "Unsupported tokenizer: " + what + ".");
}

[[noreturn]] void invalid(const std::string& what)
{
    fail(TokenizerErrorKind::invalidFile, "Invalid tokenizer file: " + what + ".");
}

// ---------------------------------------------------------------------------------------------
// Loading tokenizer.json. The vocabulary and merges make up nearly all of a 30 MB file, so they are
// read straight from the SAX stream into one arena; every other member becomes a small DOM.

struct RawModel {
    std::string arena;                                               // every vocabulary and merge string
    std::vector<std::pair<std::uint32_t, std::uint32_t>> vocabSpans; // (offset, length) per id
    std::vector<std::int64_t> vocabIds;
    std::vector<std::array<std::uint32_t, 4>> mergeSpans; // offsetA, lengthA, offsetB, lengthB
    bool sawVocab = false;
    bool sawMerges = false;
};

constexpr std::size_t kMaxJsonDepth = 64;

// A member of a parsed object by reference (a subtree is never copied), null when absent.
const json& member(const json& object, const char* key)
{
    static const json none;
    if (!object.is_object())
        return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

class TokenizerSax {
public:
    TokenizerSax(json& root, RawModel& raw) : m_root(root), m_raw(raw) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(json::number_integer_t v) { return integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return integer(static_cast<std::int64_t>(v)); }
    bool number_float(json::number_float_t v, const std::string&) { return value(v); }
    bool binary(json::binary_t&) { return value(nullptr); }

    bool string(std::string& s)
    {
        if (m_mode == Mode::mergesList) {
            // Legacy form: "left right".
            auto space = s.find(' ');
            if (space == std::string::npos || space == 0 || space + 1 == s.size())
                invalid("merge \"" + s + "\" is not two pieces");
            addMerge(std::string_view(s).substr(0, space), std::string_view(s).substr(space + 1));
            return true;
        }
        if (m_mode == Mode::mergePair) {
            if (m_pairCount >= 2)
                invalid("a merge holds more than two pieces");
            m_pair[m_pairCount++] = {static_cast<std::uint32_t>(m_raw.arena.size()),
                                     static_cast<std::uint32_t>(s.size())};
            m_raw.arena += s;
            return true;
        }
        return value(std::move(s));
    }

    bool key(std::string& k)
    {
        if (m_mode == Mode::vocab) {
            // Copied, not moved: the parser then keeps reusing its buffer.
            m_vocabKey.assign(k);
            return true;
        }
        m_key.assign(k);
        return true;
    }

    bool start_object(std::size_t)
    {
        if (m_mode == Mode::vocab || m_mode != Mode::dom)
            invalid("unexpected object in the vocabulary or merges");
        checkDepth();
        if (inModel() && m_key == "vocab") {
            m_mode = Mode::vocab;
            m_raw.sawVocab = true;
            return true;
        }
        push(json::object());
        return true;
    }

    bool end_object()
    {
        if (m_mode == Mode::vocab) {
            m_mode = Mode::dom;
            return true;
        }
        m_stack.pop_back();
        return true;
    }

    bool start_array(std::size_t)
    {
        if (m_mode == Mode::mergesList) {
            m_mode = Mode::mergePair;
            m_pairCount = 0;
            return true;
        }
        if (m_mode != Mode::dom)
            invalid("unexpected array in the vocabulary or merges");
        checkDepth();
        if (inModel() && m_key == "merges") {
            m_mode = Mode::mergesList;
            m_raw.sawMerges = true;
            return true;
        }
        push(json::array());
        return true;
    }

    bool end_array()
    {
        if (m_mode == Mode::mergePair) {
            if (m_pairCount != 2)
                invalid("a merge does not hold two pieces");
            m_raw.mergeSpans.push_back({m_pair[0].first, m_pair[0].second, m_pair[1].first, m_pair[1].second});
            m_mode = Mode::mergesList;
            return true;
        }
        if (m_mode == Mode::mergesList) {
            m_mode = Mode::dom;
            return true;
        }
        m_stack.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e)
    {
        invalid("tokenizer.json is not valid JSON at byte " + std::to_string(position) + " (" + e.what() + ")");
    }

private:
    enum class Mode { dom, vocab, mergesList, mergePair };

    // Real files nest a handful of levels; a bound keeps the recursive walks over the tree (the
    // Sequence steps, the JSON library's own) off the end of the stack.
    void checkDepth() const
    {
        if (m_stack.size() >= kMaxJsonDepth)
            invalid("tokenizer.json nests values more than " + std::to_string(kMaxJsonDepth) + " levels deep");
    }

    bool inModel() const { return m_stack.size() == 2 && m_modelObject == m_stack.back(); }

    bool integer(std::int64_t v)
    {
        if (m_mode == Mode::vocab) {
            auto offset = static_cast<std::uint32_t>(m_raw.arena.size());
            m_raw.arena += m_vocabKey;
            m_raw.vocabSpans.emplace_back(offset, static_cast<std::uint32_t>(m_vocabKey.size()));
            m_raw.vocabIds.push_back(v);
            return true;
        }
        if (m_mode != Mode::dom)
            invalid("a number inside the merges");
        return value(v);
    }

    void addMerge(std::string_view a, std::string_view b)
    {
        auto oa = static_cast<std::uint32_t>(m_raw.arena.size());
        m_raw.arena += a;
        auto ob = static_cast<std::uint32_t>(m_raw.arena.size());
        m_raw.arena += b;
        m_raw.mergeSpans.push_back(
            {oa, static_cast<std::uint32_t>(a.size()), ob, static_cast<std::uint32_t>(b.size())});
    }

    template <typename T>
    bool value(T&& v)
    {
        if (m_mode != Mode::dom)
            invalid("unexpected value in the vocabulary or merges");
        push(json(std::forward<T>(v)));
        m_stack.pop_back();
        return true;
    }

    void push(json&& v)
    {
        json* slot;
        if (m_stack.empty()) {
            m_root = std::move(v);
            slot = &m_root;
        } else if (m_stack.back()->is_object()) {
            slot = &(*m_stack.back())[m_key];
            *slot = std::move(v);
            if (m_stack.size() == 1 && m_key == "model")
                m_modelObject = slot;
        } else {
            m_stack.back()->push_back(std::move(v));
            slot = &m_stack.back()->back();
        }
        m_stack.push_back(slot);
    }

    json& m_root;
    RawModel& m_raw;
    std::vector<json*> m_stack;
    json* m_modelObject = nullptr;
    std::string m_key;
    std::string m_vocabKey;
    std::pair<std::uint32_t, std::uint32_t> m_pair[2];
    int m_pairCount = 0;
    Mode m_mode = Mode::dom;
};

// Open-addressing map from a pair of ids to (rank, merged id). Filled by several threads at once
// (a slot is claimed with a compare-and-swap on its key), then only read.
class MergeTable {
public:
    struct Entry {
        std::atomic<std::uint64_t> key{kEmpty};
        std::atomic<std::int32_t> rank{std::numeric_limits<std::int32_t>::max()};
        TokenId merged = 0;
    };

    void reserve(std::size_t n)
    {
        std::size_t capacity = 16;
        while (capacity < n * 2)
            capacity <<= 1;
        m_entries.reset(new Entry[capacity]);
        m_mask = capacity - 1;
    }

    // Keeps the best (lowest) rank when a pair is listed twice.
    void insert(TokenId a, TokenId b, std::int32_t rank, TokenId merged)
    {
        auto key = pack(a, b);
        for (std::size_t i = slot(key);; i = (i + 1) & m_mask) {
            auto& e = m_entries[i];
            std::uint64_t current = e.key.load(std::memory_order_relaxed);
            bool claimed = false;
            if (current == kEmpty) {
                claimed = e.key.compare_exchange_strong(current, key, std::memory_order_relaxed);
                if (claimed)
                    current = key;
            }
            if (current != key)
                continue;
            if (claimed)
                e.merged = merged; // a duplicate pair names the same merged piece
            std::int32_t best = e.rank.load(std::memory_order_relaxed);
            while (rank < best && !e.rank.compare_exchange_weak(best, rank, std::memory_order_relaxed)) {}
            return;
        }
    }

    struct Found {
        std::int32_t rank;
        TokenId merged;
    };

    std::optional<Found> find(TokenId a, TokenId b) const
    {
        if (!m_entries)
            return std::nullopt;
        auto key = pack(a, b);
        for (std::size_t i = slot(key);; i = (i + 1) & m_mask) {
            const auto& e = m_entries[i];
            auto k = e.key.load(std::memory_order_relaxed);
            if (k == key)
                return Found{e.rank.load(std::memory_order_relaxed), e.merged};
            if (k == kEmpty)
                return std::nullopt;
        }
    }

private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};

    static std::uint64_t pack(TokenId a, TokenId b)
    {
        return (std::uint64_t(std::uint32_t(a)) << 32) | std::uint32_t(b);
    }
    std::size_t slot(std::uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull >> 17) & m_mask; }

    std::unique_ptr<Entry[]> m_entries;
    std::size_t m_mask = 0;
};

// Open-addressing map from token text to id; the texts live in the tokenizer's arena.
class VocabTable {
public:
    void reserve(std::size_t n)
    {
        std::size_t capacity = 16;
        while (capacity < n * 2)
            capacity <<= 1;
        m_slots.assign(capacity, Slot{});
        m_mask = capacity - 1;
    }

    static std::uint32_t hash(std::string_view s)
    {
        std::uint64_t h = 0xcbf29ce484222325ull;
        for (unsigned char c : s)
            h = (h ^ c) * 0x100000001b3ull;
        return static_cast<std::uint32_t>(h ^ (h >> 32));
    }

    // Later insertions of the same text replace the id.
    void insert(std::string_view s, TokenId id, const std::vector<std::string_view>& texts)
    {
        if (m_count * 2 >= m_slots.size())
            grow(texts);
        auto h = hash(s);
        for (std::size_t i = h & m_mask;; i = (i + 1) & m_mask) {
            auto& slot = m_slots[i];
            if (slot.id < 0) {
                slot = {h, id};
                ++m_count;
                return;
            }
            if (slot.hash == h && texts[slot.id] == s) {
                slot.id = id;
                return;
            }
        }
    }

    std::optional<TokenId> find(std::string_view s, const std::vector<std::string_view>& texts) const
    {
        if (m_slots.empty())
            return std::nullopt;
        auto h = hash(s);
        for (std::size_t i = h & m_mask;; i = (i + 1) & m_mask) {
            const auto& slot = m_slots[i];
            if (slot.id < 0)
                return std::nullopt;
            if (slot.hash == h && texts[slot.id] == s)
                return slot.id;
        }
    }

private:
    struct Slot {
        std::uint32_t hash = 0;
        TokenId id = -1;
    };

    void grow(const std::vector<std::string_view>& texts)
    {
        auto old = std::move(m_slots);
        reserve(std::max<std::size_t>(16, old.size()));
        m_count = 0;
        for (const auto& slot : old)
            if (slot.id >= 0)
                insert(texts[slot.id], slot.id, texts);
    }

    std::vector<Slot> m_slots;
    std::size_t m_mask = 0;
    std::size_t m_count = 0;
};

// Byte trie over added-token contents, for leftmost-longest matching.
class TokenTrie {
public:
    TokenTrie() { m_nodes.emplace_back(); }

    void insert(std::string_view s, int value)
    {
        if (s.empty())
            return;
        int node = 0;
        for (unsigned char c : s) {
            auto& children = m_nodes[node].children;
            auto it = std::lower_bound(children.begin(), children.end(), c,
                                       [](const auto& p, unsigned char x) { return p.first < x; });
            if (it != children.end() && it->first == c) {
                node = it->second;
            } else {
                int next = static_cast<int>(m_nodes.size());
                children.insert(it, {c, next});
                m_nodes.emplace_back();
                node = next;
            }
        }
        if (m_nodes[node].value < 0)
            m_nodes[node].value = value;
        m_first[static_cast<unsigned char>(s[0])] = true;
        m_empty = false;
    }

    bool empty() const { return m_empty; }

    // The longest entry starting at `pos`: (value, length), or value -1.
    std::pair<int, std::size_t> longestAt(std::string_view text, std::size_t pos) const
    {
        if (!m_first[static_cast<unsigned char>(text[pos])])
            return {-1, 0};
        int node = 0;
        std::pair<int, std::size_t> best{-1, 0};
        for (std::size_t i = pos; i < text.size(); ++i) {
            const auto& children = m_nodes[node].children;
            auto c = static_cast<unsigned char>(text[i]);
            auto it = std::lower_bound(children.begin(), children.end(), c,
                                       [](const auto& p, unsigned char x) { return p.first < x; });
            if (it == children.end() || it->first != c)
                break;
            node = it->second;
            if (m_nodes[node].value >= 0)
                best = {m_nodes[node].value, i + 1 - pos};
        }
        return best;
    }

private:
    struct Node {
        int value = -1;
        std::vector<std::pair<unsigned char, int>> children;
    };
    std::vector<Node> m_nodes;
    std::array<bool, 256> m_first{};
    bool m_empty = true;
};

struct AddedToken {
    TokenId id;
    std::string content;
    bool special;
    bool lstrip;
    bool rstrip;
    bool singleWord;
    bool normalized;
};

// The GPT-2 table mapping every byte to a printable code point.
struct ByteTable {
    std::array<std::string, 256> toText;
    std::unordered_map<char32_t, unsigned char> toByte;

    ByteTable()
    {
        int extra = 0;
        for (int b = 0; b < 256; ++b) {
            bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            char32_t cp = printable ? char32_t(b) : char32_t(256 + extra++);
            toText[b] = utf8::encode(cp);
            toByte[cp] = static_cast<unsigned char>(b);
        }
    }
};

const ByteTable& byteTable()
{
    static const ByteTable table;
    return table;
}

const char* kGpt2Pattern = "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

std::unique_ptr<icu::RegexPattern> compileRegex(const std::string& pattern)
{
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<icu::RegexPattern> compiled(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
    if (U_FAILURE(status))
        unsupported("regular expression \"" + pattern + "\" (" + u_errorName(status) + ")");
    return compiled;
}

// Spans [begin, end) of every non-empty match of `regex` in `text`, in order.
std::vector<std::pair<std::size_t, std::size_t>> regexMatches(const icu::RegexPattern& regex, std::string_view text)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::RegexMatcher> matcher(regex.matcher(status));
    if (U_FAILURE(status)) {
        utext_close(ut);
        fail(TokenizerErrorKind::unsupported, std::string("Regular expression failed: ") + u_errorName(status));
    }
    matcher->reset(ut);
    while (matcher->find(status) && U_SUCCESS(status)) {
        auto b = static_cast<std::size_t>(matcher->start64(status));
        auto e = static_cast<std::size_t>(matcher->end64(status));
        if (e > b)
            spans.emplace_back(b, e);
    }
    matcher.reset();
    utext_close(ut);
    return spans;
}

std::vector<std::pair<std::size_t, std::size_t>> literalMatches(std::string_view literal, std::string_view text)
{
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    if (literal.empty())
        return spans;
    for (std::size_t pos = text.find(literal); pos != std::string_view::npos;
         pos = text.find(literal, pos + literal.size()))
        spans.emplace_back(pos, pos + literal.size());
    return spans;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to)
{
    std::string out;
    if (from.empty())
        return std::string(s);
    out.reserve(s.size());
    std::size_t start = 0;
    for (std::size_t pos = s.find(from); pos != std::string_view::npos; pos = s.find(from, start)) {
        out.append(s, start, pos - start);
        out += to;
        start = pos + from.size();
    }
    out.append(s, start);
    return out;
}

std::string patternString(const json& node, const std::string& where, bool* isRegex)
{
    const auto& pattern = node.at("pattern");
    if (pattern.contains("String")) {
        *isRegex = false;
        return pattern["String"].get<std::string>();
    }
    if (pattern.contains("Regex")) {
        *isRegex = true;
        return pattern["Regex"].get<std::string>();
    }
    invalid(where + " has no pattern");
}

std::string tokenContent(const json& v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_object() && v.contains("content") && v["content"].is_string())
        return v["content"].get<std::string>();
    return {};
}

struct FileData {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    std::string_view view() const { return {bytes.get(), size}; }
};

FileData readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        fail(TokenizerErrorKind::missingFile, "Cannot read " + path.string() + ".");
    FileData data;
    data.size = static_cast<std::size_t>(in.tellg());
    data.bytes.reset(new char[data.size]); // left uninitialised: the read fills it
    in.seekg(0);
    if (!in.read(data.bytes.get(), static_cast<std::streamsize>(data.size)))
        fail(TokenizerErrorKind::missingFile, "Cannot read " + path.string() + ".");
    return data;
}

} // namespace

// ---------------------------------------------------------------------------------------------

struct Tokenizer::Impl {
    // Vocabulary of the model, then added tokens beyond it.
    std::string arena;
    std::vector<std::string_view> idToToken; // empty view: id unused
    VocabTable tokenToId;
    MergeTable merges;
    std::array<TokenId, 256> byteFallbackIds{};
    std::array<TokenId, 128> asciiIds{};
    std::optional<TokenId> modelUnk;
    bool byteFallback = false;
    bool fuseUnk = false;
    bool ignoreMerges = false;

    std::vector<AddedToken> added;
    std::unordered_map<TokenId, std::size_t> addedById;
    std::vector<std::string> addedStorage;
    TokenTrie rawTrie;        // added tokens matched on the raw text
    TokenTrie normalizedTrie; // added tokens matched after normalisation

    struct NormStep {
        enum Kind { replace, replaceRegex, nfc, nfd, nfkc, nfkd, prepend } kind;
        std::string from, to;
        std::shared_ptr<icu::RegexPattern> regex;
    };
    std::vector<NormStep> normalizer;

    struct PreStep {
        enum Kind { split, byteLevel } kind;
        std::string literal;
        std::shared_ptr<icu::RegexPattern> regex;
        enum Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous } behavior = isolated;
        bool invert = false;
        bool addPrefixSpace = false;
    };
    std::vector<PreStep> preTokenizer;

    struct DecodeStep {
        enum Kind { replace, byteFallback, fuse, byteLevel } kind;
        std::string from, to;
    };
    std::vector<DecodeStep> decoder;

    // Post-processing for encode(addSpecialTokens): ids before and after the sequence.
    std::vector<TokenId> prefixIds, suffixIds;

    std::optional<std::string> bos, eos, unk;
    std::optional<std::string> chatTemplateSource;
    std::shared_ptr<ChatTemplate> chatTemplate;
    std::string chatTemplateError;

    // Encoded words, for the repeated words of byte-level text.
    mutable std::mutex cacheMutex;
    mutable std::unordered_map<std::string, std::vector<TokenId>> cache;
    static constexpr std::size_t kCacheLimit = 65536;
    static constexpr std::size_t kCacheWordBytes = 64;

    std::optional<TokenId> lookup(std::string_view token) const { return tokenToId.find(token, idToToken); }

    void buildModel(const json& model, RawModel& raw);
    void buildAddedTokens(const json& list);
    void buildNormalizer(const json& node);
    void buildPreTokenizer(const json& node);
    void buildDecoder(const json& node);
    void buildPostProcessor(const json& node, const json& config);

    std::string normalize(std::string_view text) const;
    std::vector<std::string> preTokenize(std::string text) const;
    void encodeWord(std::string_view word, std::vector<TokenId>& out) const;
    void bpe(std::string_view word, std::vector<TokenId>& out) const;
    void encodeSegment(std::string_view text, std::vector<TokenId>& out) const;
    void splitAdded(std::string_view text, const TokenTrie& trie, const std::function<void(std::string_view)>& onText,
                    std::vector<TokenId>& out) const;
    // What a token's piece turned into: nothing (skipped), text, or one byte of a byte-fallback run.
    enum class PieceKind { skipped, text, fallbackByte };
    PieceKind appendTokenBytes(TokenId id, bool skipSpecial, std::string& out) const;
};

void Tokenizer::Impl::buildModel(const json& model, RawModel& raw)
{
    auto type = model.value("type", std::string("BPE"));
    if (type != "BPE")
        unsupported("model type " + type + " (only BPE is implemented)");
    if (!raw.sawVocab)
        invalid("the model has no vocabulary");
    if (model.contains("continuing_subword_prefix") && !model["continuing_subword_prefix"].is_null() &&
        !model["continuing_subword_prefix"].get<std::string>().empty())
        unsupported("BPE continuing_subword_prefix");
    if (model.contains("end_of_word_suffix") && !model["end_of_word_suffix"].is_null() &&
        !model["end_of_word_suffix"].get<std::string>().empty())
        unsupported("BPE end_of_word_suffix");
    if (model.contains("dropout") && model["dropout"].is_number() && model["dropout"].get<double>() > 0.0)
        unsupported("BPE dropout");
    byteFallback = model.value("byte_fallback", false);
    fuseUnk = model.value("fuse_unk", false);
    ignoreMerges = model.value("ignore_merges", false);

    arena = std::move(raw.arena);
    std::int64_t maxId = -1;
    for (auto id : raw.vocabIds) {
        if (id < 0 || id >= kMaxTokenId)
            invalid("vocabulary id " + std::to_string(id) + " out of range");
        maxId = std::max(maxId, id);
    }
    idToToken.assign(static_cast<std::size_t>(maxId + 1), std::string_view{});
    tokenToId.reserve(raw.vocabIds.size() + 8192);
    for (std::size_t i = 0; i < raw.vocabIds.size(); ++i) {
        std::string_view piece(arena.data() + raw.vocabSpans[i].first, raw.vocabSpans[i].second);
        auto id = static_cast<TokenId>(raw.vocabIds[i]);
        idToToken[id] = piece;
    }
    for (std::size_t i = 0; i < raw.vocabIds.size(); ++i) {
        auto id = static_cast<TokenId>(raw.vocabIds[i]);
        if (idToToken[id].data() == arena.data() + raw.vocabSpans[i].first)
            tokenToId.insert(idToToken[id], id, idToToken);
    }

    // Resolving half a million merges to ids is a few hash probes each: spread it over the cores.
    const std::size_t mergeCount = raw.mergeSpans.size();
    merges.reserve(mergeCount);
    std::atomic<std::size_t> badMerge{mergeCount};
    auto resolve = [&](std::size_t begin, std::size_t end) {
        std::string joined;
        for (std::size_t rank = begin; rank < end; ++rank) {
            const auto& m = raw.mergeSpans[rank];
            std::string_view a(arena.data() + m[0], m[1]);
            std::string_view b(arena.data() + m[2], m[3]);
            joined.assign(a);
            joined += b;
            auto ia = lookup(a), ib = lookup(b), ij = lookup(joined);
            if (!ia || !ib || !ij) {
                std::size_t expected = badMerge.load();
                while (rank < expected && !badMerge.compare_exchange_weak(expected, rank)) {}
                return;
            }
            merges.insert(*ia, *ib, static_cast<std::int32_t>(rank), *ij);
        }
    };
    std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    if (mergeCount < 65536)
        workers = 1;
    std::vector<std::thread> threads;
    std::size_t chunk = (mergeCount + workers - 1) / workers;
    for (std::size_t w = 1; w < workers; ++w)
        threads.emplace_back(resolve, std::min(mergeCount, w * chunk), std::min(mergeCount, (w + 1) * chunk));
    resolve(0, std::min(mergeCount, chunk));
    for (auto& t : threads)
        t.join();
    if (badMerge.load() < mergeCount) {
        const auto& m = raw.mergeSpans[badMerge.load()];
        invalid("merge \"" + std::string(arena.data() + m[0], m[1]) + " " + std::string(arena.data() + m[2], m[3]) +
                "\" uses a piece outside the vocabulary");
    }

    char name[8];
    for (int b = 0; b < 256; ++b) {
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        byteFallbackIds[b] = lookup(name).value_or(-1);
    }
    for (int c = 0; c < 128; ++c) {
        char ch = static_cast<char>(c);
        asciiIds[c] = lookup(std::string_view(&ch, 1)).value_or(-1);
    }
    if (model.contains("unk_token") && model["unk_token"].is_string()) {
        auto unkName = model["unk_token"].get<std::string>();
        modelUnk = lookup(unkName);
        if (!modelUnk)
            invalid("the unknown token " + unkName + " is not in the vocabulary");
    }
}

void Tokenizer::Impl::buildAddedTokens(const json& list)
{
    if (!list.is_array())
        return;
    added.reserve(list.size());
    for (const auto& t : list) {
        AddedToken token{t.at("id").get<TokenId>(),   t.at("content").get<std::string>(), t.value("special", false),
                         t.value("lstrip", false),    t.value("rstrip", false),           t.value("single_word", false),
                         t.value("normalized", false)};
        if (token.id < 0 || token.id >= kMaxTokenId)
            invalid("added token id " + std::to_string(token.id) + " out of range");
        added.push_back(std::move(token));
    }
    // Added tokens may lie beyond the model's vocabulary; their text lives in separate storage.
    addedStorage.reserve(added.size());
    for (std::size_t i = 0; i < added.size(); ++i) {
        const auto& t = added[i];
        addedById[t.id] = i;
        if (static_cast<std::size_t>(t.id) >= idToToken.size())
            idToToken.resize(t.id + 1);
        if (idToToken[t.id].empty() || idToToken[t.id] != t.content) {
            addedStorage.push_back(t.content);
            idToToken[t.id] = addedStorage.back();
        }
        tokenToId.insert(idToToken[t.id], t.id, idToToken);
    }
}

void Tokenizer::Impl::buildNormalizer(const json& node)
{
    if (node.is_null())
        return;
    auto type = node.value("type", std::string());
    if (type == "Sequence") {
        for (const auto& n : node.at("normalizers"))
            buildNormalizer(n);
    } else if (type == "Replace") {
        bool isRegex = false;
        auto pattern = patternString(node, "Replace normalizer", &isRegex);
        NormStep step{isRegex ? NormStep::replaceRegex : NormStep::replace, pattern,
                      node.at("content").get<std::string>(), nullptr};
        if (isRegex)
            step.regex = compileRegex(pattern);
        normalizer.push_back(std::move(step));
    } else if (type == "NFC") {
        normalizer.push_back({NormStep::nfc, {}, {}, nullptr});
    } else if (type == "NFD") {
        normalizer.push_back({NormStep::nfd, {}, {}, nullptr});
    } else if (type == "NFKC") {
        normalizer.push_back({NormStep::nfkc, {}, {}, nullptr});
    } else if (type == "NFKD") {
        normalizer.push_back({NormStep::nfkd, {}, {}, nullptr});
    } else if (type == "Prepend") {
        normalizer.push_back({NormStep::prepend, {}, node.at("prepend").get<std::string>(), nullptr});
    } else {
        unsupported("normalizer " + type);
    }
}

void Tokenizer::Impl::buildPreTokenizer(const json& node)
{
    if (node.is_null())
        return;
    auto type = node.value("type", std::string());
    if (type == "Sequence") {
        for (const auto& n : node.at("pretokenizers"))
            buildPreTokenizer(n);
    } else if (type == "Split") {
        PreStep step{PreStep::split, {}, nullptr};
        bool isRegex = false;
        auto pattern = patternString(node, "Split pre-tokenizer", &isRegex);
        if (isRegex)
            step.regex = compileRegex(pattern);
        else
            step.literal = pattern;
        auto behavior = node.value("behavior", std::string("Isolated"));
        if (behavior == "Removed")
            step.behavior = PreStep::removed;
        else if (behavior == "Isolated")
            step.behavior = PreStep::isolated;
        else if (behavior == "MergedWithPrevious")
            step.behavior = PreStep::mergedWithPrevious;
        else if (behavior == "MergedWithNext")
            step.behavior = PreStep::mergedWithNext;
        else if (behavior == "Contiguous")
            step.behavior = PreStep::contiguous;
        else
            unsupported("split behaviour " + behavior);
        step.invert = node.value("invert", false);
        preTokenizer.push_back(std::move(step));
    } else if (type == "ByteLevel") {
        if (node.value("use_regex", true)) {
            PreStep split{PreStep::split, {}, compileRegex(kGpt2Pattern)};
            split.behavior = PreStep::isolated;
            PreStep bytes{PreStep::byteLevel, {}, nullptr};
            bytes.addPrefixSpace = node.value("add_prefix_space", false);
            // The prefix space goes in before the regex split, as the byte-level rules require.
            split.addPrefixSpace = bytes.addPrefixSpace;
            bytes.addPrefixSpace = false;
            preTokenizer.push_back(std::move(split));
            preTokenizer.push_back(std::move(bytes));
        } else {
            PreStep bytes{PreStep::byteLevel, {}, nullptr};
            bytes.addPrefixSpace = node.value("add_prefix_space", false);
            preTokenizer.push_back(std::move(bytes));
        }
    } else {
        unsupported("pre-tokenizer " + type);
    }
}

void Tokenizer::Impl::buildDecoder(const json& node)
{
    if (node.is_null())
        return;
    auto type = node.value("type", std::string());
    if (type == "Sequence") {
        for (const auto& n : node.at("decoders"))
            buildDecoder(n);
    } else if (type == "Replace") {
        bool isRegex = false;
        auto pattern = patternString(node, "Replace decoder", &isRegex);
        if (isRegex)
            unsupported("regular-expression Replace decoder");
        decoder.push_back({DecodeStep::replace, pattern, node.at("content").get<std::string>()});
    } else if (type == "ByteFallback") {
        decoder.push_back({DecodeStep::byteFallback, {}, {}});
    } else if (type == "Fuse") {
        decoder.push_back({DecodeStep::fuse, {}, {}});
    } else if (type == "ByteLevel") {
        decoder.push_back({DecodeStep::byteLevel, {}, {}});
    } else {
        unsupported("decoder " + type);
    }
}

void Tokenizer::Impl::buildPostProcessor(const json& node, const json& config)
{
    auto idOf = [&](const std::string& name) {
        auto id = lookup(name);
        if (!id)
            invalid("special token " + name + " is not in the vocabulary");
        return *id;
    };
    if (node.is_null()) {
        // Without a post-processor the config's add_bos_token/add_eos_token decide.
        if (config.value("add_bos_token", false) && bos)
            prefixIds.push_back(idOf(*bos));
        if (config.value("add_eos_token", false) && eos)
            suffixIds.push_back(idOf(*eos));
        return;
    }
    auto type = node.value("type", std::string());
    if (type == "ByteLevel")
        return;
    if (type == "Sequence") {
        for (const auto& n : node.at("processors"))
            buildPostProcessor(n, json::object());
        return;
    }
    if (type != "TemplateProcessing")
        unsupported("post-processor " + type);
    const auto& specials = member(node, "special_tokens");
    bool afterSequence = false;
    for (const auto& piece : node.at("single")) {
        if (piece.contains("Sequence")) {
            afterSequence = true;
            continue;
        }
        if (!piece.contains("SpecialToken"))
            invalid("post-processor piece");
        auto name = piece["SpecialToken"].at("id").get<std::string>();
        std::vector<TokenId> ids;
        if (specials.contains(name) && specials[name].contains("ids"))
            ids = specials[name]["ids"].get<std::vector<TokenId>>();
        else
            ids.push_back(idOf(name));
        auto& target = afterSequence ? suffixIds : prefixIds;
        target.insert(target.end(), ids.begin(), ids.end());
    }
}

std::string Tokenizer::Impl::normalize(std::string_view text) const
{
    std::string s(text);
    for (const auto& step : normalizer) {
        switch (step.kind) {
        case NormStep::replace: s = replaceAll(s, step.from, step.to); break;
        case NormStep::replaceRegex: {
            std::string out;
            std::size_t last = 0;
            for (auto [b, e] : regexMatches(*step.regex, s)) {
                out.append(s, last, b - last);
                out += step.to;
                last = e;
            }
            out.append(s, last);
            s = std::move(out);
            break;
        }
        case NormStep::nfc:
        case NormStep::nfd:
        case NormStep::nfkc:
        case NormStep::nfkd: {
            UErrorCode status = U_ZERO_ERROR;
            const icu::Normalizer2* n = step.kind == NormStep::nfc    ? icu::Normalizer2::getNFCInstance(status)
                                        : step.kind == NormStep::nfd  ? icu::Normalizer2::getNFDInstance(status)
                                        : step.kind == NormStep::nfkc ? icu::Normalizer2::getNFKCInstance(status)
                                                                      : icu::Normalizer2::getNFKDInstance(status);
            if (U_FAILURE(status))
                fail(TokenizerErrorKind::unsupported, "Unicode normalisation is not available.");
            if (n->isNormalizedUTF8(s, status) && U_SUCCESS(status))
                break;
            status = U_ZERO_ERROR;
            std::string out;
            icu::StringByteSink<std::string> sink(&out);
            n->normalizeUTF8(0, s, sink, nullptr, status);
            if (U_FAILURE(status)) {
                // Invalid UTF-8 in the input: normalise what ICU can read through UTF-16 instead.
                icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
                status = U_ZERO_ERROR;
                out.clear();
                n->normalize(u, status).toUTF8String(out);
            }
            s = std::move(out);
            break;
        }
        case NormStep::prepend:
            if (!s.empty())
                s.insert(0, step.to);
            break;
        }
    }
    return s;
}

std::vector<std::string> Tokenizer::Impl::preTokenize(std::string text) const
{
    std::vector<std::string> pieces;
    pieces.push_back(std::move(text));
    const auto& table = byteTable();
    for (const auto& step : preTokenizer) {
        std::vector<std::string> next;
        next.reserve(pieces.size());
        for (auto& piece : pieces) {
            if (step.addPrefixSpace && !piece.empty() && piece[0] != ' ')
                piece.insert(0, " ");
            if (step.kind == PreStep::byteLevel) {
                std::string mapped;
                mapped.reserve(piece.size() * 2);
                for (unsigned char c : piece)
                    mapped += table.toText[c];
                next.push_back(std::move(mapped));
                continue;
            }
            auto matches = step.regex ? regexMatches(*step.regex, piece) : literalMatches(step.literal, piece);
            // (begin, end, is the span a match)
            std::vector<std::tuple<std::size_t, std::size_t, bool>> spans;
            std::size_t last = 0;
            for (auto [b, e] : matches) {
                if (b > last)
                    spans.emplace_back(last, b, false);
                spans.emplace_back(b, e, true);
                last = e;
            }
            if (last < piece.size())
                spans.emplace_back(last, piece.size(), false);
            if (step.invert)
                for (auto& s : spans)
                    std::get<2>(s) = !std::get<2>(s);

            std::vector<std::pair<std::size_t, std::size_t>> out;
            switch (step.behavior) {
            case PreStep::removed:
                for (auto [b, e, m] : spans)
                    if (!m)
                        out.emplace_back(b, e);
                break;
            case PreStep::isolated:
                for (auto [b, e, m] : spans)
                    out.emplace_back(b, e);
                break;
            case PreStep::mergedWithPrevious: {
                bool previousMatch = false;
                for (auto [b, e, m] : spans) {
                    if (m && !previousMatch && !out.empty())
                        out.back().second = e;
                    else
                        out.emplace_back(b, e);
                    previousMatch = m;
                }
                break;
            }
            case PreStep::mergedWithNext: {
                bool previousMatch = false;
                for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
                    auto [b, e, m] = *it;
                    if (m && !previousMatch && !out.empty())
                        out.back().first = b;
                    else
                        out.emplace_back(b, e);
                    previousMatch = m;
                }
                std::reverse(out.begin(), out.end());
                break;
            }
            case PreStep::contiguous: {
                bool previousMatch = false;
                bool first = true;
                for (auto [b, e, m] : spans) {
                    if (!first && m == previousMatch)
                        out.back().second = e;
                    else
                        out.emplace_back(b, e);
                    previousMatch = m;
                    first = false;
                }
                break;
            }
            }
            for (auto [b, e] : out)
                if (e > b)
                    next.push_back(piece.substr(b, e - b));
        }
        pieces = std::move(next);
    }
    return pieces;
}

void Tokenizer::Impl::bpe(std::string_view word, std::vector<TokenId>& out) const
{
    struct Symbol {
        TokenId id;
        int prev, next;
        bool alive;
    };
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    auto addSymbol = [&](TokenId id) {
        int index = static_cast<int>(symbols.size());
        symbols.push_back({id, index - 1, -1, true});
        if (index > 0)
            symbols[index - 1].next = index;
    };
    bool lastWasUnk = false;
    for (std::size_t i = 0; i < word.size();) {
        std::size_t len = utf8::sequenceLength(word, i);
        std::optional<TokenId> id;
        auto c = static_cast<unsigned char>(word[i]);
        if (len == 1 && c < 128) {
            if (asciiIds[c] >= 0)
                id = asciiIds[c];
        } else {
            id = lookup(word.substr(i, len));
        }
        if (id) {
            addSymbol(*id);
            lastWasUnk = false;
        } else {
            bool fellBack = false;
            if (byteFallback) {
                fellBack = true;
                for (std::size_t k = 0; k < len; ++k)
                    if (byteFallbackIds[static_cast<unsigned char>(word[i + k])] < 0)
                        fellBack = false;
                if (fellBack)
                    for (std::size_t k = 0; k < len; ++k)
                        addSymbol(byteFallbackIds[static_cast<unsigned char>(word[i + k])]);
            }
            if (fellBack) {
                lastWasUnk = false;
            } else if (modelUnk) {
                if (!(fuseUnk && lastWasUnk))
                    addSymbol(*modelUnk);
                lastWasUnk = true;
            }
        }
        i += len;
    }

    struct Candidate {
        std::int32_t rank;
        int pos;
        TokenId merged;
        bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> queue;
    auto consider = [&](int left) {
        int right = symbols[left].next;
        if (right < 0)
            return;
        if (auto m = merges.find(symbols[left].id, symbols[right].id))
            queue.push({m->rank, left, m->merged});
    };
    for (int i = 0; i + 1 < static_cast<int>(symbols.size()); ++i)
        consider(i);

    while (!queue.empty()) {
        auto top = queue.top();
        queue.pop();
        auto& left = symbols[top.pos];
        if (!left.alive || left.next < 0)
            continue;
        auto m = merges.find(left.id, symbols[left.next].id);
        if (!m || m->merged != top.merged || m->rank != top.rank)
            continue; // stale candidate
        auto& right = symbols[left.next];
        left.id = top.merged;
        right.alive = false;
        left.next = right.next;
        if (right.next >= 0)
            symbols[right.next].prev = top.pos;
        if (left.prev >= 0)
            consider(left.prev);
        consider(top.pos);
    }
    for (const auto& s : symbols)
        if (s.alive)
            out.push_back(s.id);
}

void Tokenizer::Impl::encodeWord(std::string_view word, std::vector<TokenId>& out) const
{
    if (word.empty())
        return;
    if (ignoreMerges) {
        if (auto id = lookup(word)) {
            out.push_back(*id);
            return;
        }
    }
    bool cacheable = word.size() <= kCacheWordBytes;
    if (cacheable) {
        std::lock_guard lock(cacheMutex);
        auto it = cache.find(std::string(word));
        if (it != cache.end()) {
            out.insert(out.end(), it->second.begin(), it->second.end());
            return;
        }
    }
    std::size_t start = out.size();
    bpe(word, out);
    if (cacheable) {
        std::lock_guard lock(cacheMutex);
        if (cache.size() >= kCacheLimit)
            cache.clear();
        cache.emplace(std::string(word),
                      std::vector<TokenId>(out.begin() + static_cast<std::ptrdiff_t>(start), out.end()));
    }
}

void Tokenizer::Impl::splitAdded(std::string_view text, const TokenTrie& trie,
                                 const std::function<void(std::string_view)>& onText, std::vector<TokenId>& out) const
{
    if (trie.empty()) {
        onText(text);
        return;
    }
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    auto isWordAt = [&](std::size_t pos, bool before) {
        if (before ? pos == 0 : pos >= text.size())
            return false;
        UChar32 cp;
        if (before) {
            int32_t i = static_cast<int32_t>(pos);
            U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, i, cp);
        } else {
            int32_t i = static_cast<int32_t>(pos);
            U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), cp);
        }
        return cp >= 0 && (u_isalnum(cp) || cp == '_');
    };
    std::size_t textStart = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto [index, length] = trie.longestAt(text, pos);
        if (index < 0) {
            ++pos;
            continue;
        }
        const auto& token = added[static_cast<std::size_t>(index)];
        std::size_t end = pos + length;
        if (token.singleWord && (isWordAt(pos, true) || isWordAt(end, false))) {
            ++pos;
            continue;
        }
        std::size_t textEnd = pos;
        if (token.lstrip)
            while (textEnd > textStart && isSpace(text[textEnd - 1]))
                --textEnd;
        if (token.rstrip)
            while (end < text.size() && isSpace(text[end]))
                ++end;
        if (textEnd > textStart)
            onText(text.substr(textStart, textEnd - textStart));
        out.push_back(token.id);
        pos = textStart = end;
    }
    if (textStart < text.size())
        onText(text.substr(textStart));
}

void Tokenizer::Impl::encodeSegment(std::string_view text, std::vector<TokenId>& out) const
{
    auto normalized = normalize(text);
    splitAdded(
        normalized, normalizedTrie,
        [&](std::string_view piece) {
            for (const auto& word : preTokenize(std::string(piece)))
                encodeWord(word, out);
        },
        out);
}

Tokenizer::Impl::PieceKind Tokenizer::Impl::appendTokenBytes(TokenId id, bool skipSpecial, std::string& out) const
{
    if (id < 0 || static_cast<std::size_t>(id) >= idToToken.size() || idToToken[id].empty())
        return PieceKind::skipped;
    auto added = addedById.find(id);
    if (skipSpecial && added != addedById.end() && this->added[added->second].special)
        return PieceKind::skipped;
    std::string piece(idToToken[id]);
    PieceKind kind = PieceKind::text;
    for (const auto& step : decoder) {
        switch (step.kind) {
        case DecodeStep::replace: piece = replaceAll(piece, step.from, step.to); break;
        case DecodeStep::byteFallback:
            if (piece.size() == 6 && piece.starts_with("<0x") && piece[5] == '>') {
                auto hex = [](char c) -> int {
                    if (c >= '0' && c <= '9')
                        return c - '0';
                    if (c >= 'A' && c <= 'F')
                        return c - 'A' + 10;
                    return -1;
                };
                int hi = hex(piece[3]), lo = hex(piece[4]);
                if (hi >= 0 && lo >= 0) {
                    piece = std::string(1, static_cast<char>(hi * 16 + lo));
                    kind = PieceKind::fallbackByte;
                }
            }
            break;
        case DecodeStep::fuse: break; // pieces are concatenated anyway
        case DecodeStep::byteLevel: {
            const auto& table = byteTable();
            std::string bytes;
            bool mapped = true;
            for (std::size_t i = 0; i < piece.size();) {
                std::size_t len = utf8::sequenceLength(piece, i);
                auto cp = utf8::decode(std::string_view(piece).substr(i, len));
                auto it = table.toByte.find(cp);
                if (it == table.toByte.end()) {
                    mapped = false;
                    break;
                }
                bytes += static_cast<char>(it->second);
                i += len;
            }
            if (mapped)
                piece = std::move(bytes);
            break;
        }
        }
    }
    out += piece;
    return kind;
}

// ---------------------------------------------------------------------------------------------

Tokenizer::Tokenizer(std::shared_ptr<const Impl> impl) : m_impl(std::move(impl)) {}

Tokenizer Tokenizer::load(const std::filesystem::path& folder)
{
    auto tokenizerPath = folder / "tokenizer.json";
    if (!std::filesystem::exists(tokenizerPath))
        fail(TokenizerErrorKind::missingFile, "The model folder has no tokenizer.json: " + folder.string() + ".");
    auto tokenizerJson = readFile(tokenizerPath);
    FileData config;
    if (std::filesystem::exists(folder / "tokenizer_config.json"))
        config = readFile(folder / "tokenizer_config.json");
    std::optional<std::string> chatTemplate;
    if (std::filesystem::exists(folder / "chat_template.jinja"))
        chatTemplate = std::string(readFile(folder / "chat_template.jinja").view());
    return fromJson(tokenizerJson.view(), config.view(), std::move(chatTemplate));
}

Tokenizer Tokenizer::fromJson(std::string_view tokenizerJson, std::string_view configJson,
                              std::optional<std::string> chatTemplate)
{
    auto impl = std::make_shared<Impl>();
    json root;
    RawModel raw;
    raw.arena.reserve(tokenizerJson.size());
    raw.vocabSpans.reserve(1 << 18);
    raw.vocabIds.reserve(1 << 18);
    raw.mergeSpans.reserve(1 << 19);
    TokenizerSax sax(root, raw);
    json::sax_parse(tokenizerJson.begin(), tokenizerJson.end(), &sax);
    if (!root.is_object())
        invalid("tokenizer.json is not an object");
    if (!root.contains("model") || !root["model"].is_object())
        invalid("tokenizer.json has no model");

    json config = json::object();
    if (!configJson.empty()) {
        config = json::parse(
            configJson.begin(), configJson.end(),
            [](int depth, json::parse_event_t, json&) {
                if (std::size_t(depth) > kMaxJsonDepth)
                    invalid("tokenizer_config.json nests values more than " + std::to_string(kMaxJsonDepth) +
                            " levels deep");
                return true;
            },
            false);
        if (config.is_discarded() || !config.is_object())
            invalid("tokenizer_config.json is not a JSON object");
    }

    try {
        impl->buildModel(root["model"], raw);
        impl->buildAddedTokens(member(root, "added_tokens"));
        impl->buildNormalizer(member(root, "normalizer"));
        impl->buildPreTokenizer(member(root, "pre_tokenizer"));
        impl->buildDecoder(member(root, "decoder"));

        auto special = [&](const char* key) -> std::optional<std::string> {
            if (!config.contains(key))
                return std::nullopt;
            auto s = tokenContent(config[key]);
            if (s.empty())
                return std::nullopt;
            return s;
        };
        impl->bos = special("bos_token");
        impl->eos = special("eos_token");
        impl->unk = special("unk_token");
        if (!impl->unk && impl->modelUnk)
            impl->unk = std::string(impl->idToToken[*impl->modelUnk]);
        impl->buildPostProcessor(member(root, "post_processor"), config);
    } catch (const json::exception& e) {
        invalid(std::string("a member has the wrong form (") + e.what() + ")");
    }

    for (std::size_t i = 0; i < impl->added.size(); ++i) {
        const auto& t = impl->added[i];
        if (t.normalized && !t.special)
            impl->normalizedTrie.insert(impl->normalize(t.content), static_cast<int>(i));
        else
            impl->rawTrie.insert(t.content, static_cast<int>(i));
    }

    if (!chatTemplate && config.contains("chat_template")) {
        const auto& t = config["chat_template"];
        if (t.is_string()) {
            chatTemplate = t.get<std::string>();
        } else if (t.is_array()) {
            // Named templates: the "default" one serves chat.
            for (const auto& entry : t)
                if (entry.is_object() && entry.value("name", std::string()) == "default" && entry.contains("template"))
                    chatTemplate = entry["template"].get<std::string>();
        }
    }
    if (chatTemplate) {
        impl->chatTemplateSource = chatTemplate;
        try {
            impl->chatTemplate = std::make_shared<ChatTemplate>(*chatTemplate);
        } catch (const ChatTemplateError& e) {
            // The tokenizer still encodes; the fault surfaces when a chat is rendered.
            impl->chatTemplateError = e.what();
        }
    }
    return Tokenizer(std::move(impl));
}

std::vector<TokenId> Tokenizer::encode(std::string_view text, bool addSpecialTokens) const
{
    const auto& d = *m_impl;
    std::vector<TokenId> out;
    out.reserve(text.size() / 3 + 4);
    if (addSpecialTokens)
        out.insert(out.end(), d.prefixIds.begin(), d.prefixIds.end());
    d.splitAdded(
        text, d.rawTrie, [&](std::string_view piece) { d.encodeSegment(piece, out); }, out);
    if (addSpecialTokens)
        out.insert(out.end(), d.suffixIds.begin(), d.suffixIds.end());
    return out;
}

namespace {

// A run of byte-fallback pieces stands for its bytes when they are well-formed UTF-8 as a whole,
// else for one U+FFFD per piece.
void endFallbackRun(std::string& run, std::size_t& pieces, std::string& out)
{
    if (pieces == 0)
        return;
    if (utf8::isValid(run))
        out += run;
    else
        for (std::size_t i = 0; i < pieces; ++i)
            out += "\xEF\xBF\xBD";
    run.clear();
    pieces = 0;
}

} // namespace

std::string Tokenizer::decode(std::span<const TokenId> ids, bool skipSpecialTokens) const
{
    std::string bytes, run, piece;
    std::size_t runPieces = 0;
    for (auto id : ids) {
        piece.clear();
        switch (m_impl->appendTokenBytes(id, skipSpecialTokens, piece)) {
        case Impl::PieceKind::skipped: break;
        case Impl::PieceKind::fallbackByte:
            run += piece;
            ++runPieces;
            break;
        case Impl::PieceKind::text:
            endFallbackRun(run, runPieces, bytes);
            bytes += piece;
            break;
        }
    }
    endFallbackRun(run, runPieces, bytes);
    std::string out;
    utf8::appendValid(bytes, out, true);
    return out;
}

IncrementalDecoder Tokenizer::incrementalDecoder(bool skipSpecialTokens) const
{
    return IncrementalDecoder(m_impl, skipSpecialTokens);
}

std::optional<TokenId> Tokenizer::tokenToId(std::string_view token) const
{
    return m_impl->lookup(token);
}

std::optional<std::string> Tokenizer::idToToken(TokenId id) const
{
    if (id < 0 || static_cast<std::size_t>(id) >= m_impl->idToToken.size() || m_impl->idToToken[id].empty())
        return std::nullopt;
    return std::string(m_impl->idToToken[id]);
}

std::size_t Tokenizer::vocabularySize() const
{
    return m_impl->idToToken.size();
}

bool Tokenizer::isSpecial(TokenId id) const
{
    auto it = m_impl->addedById.find(id);
    return it != m_impl->addedById.end() && m_impl->added[it->second].special;
}

const std::optional<std::string>& Tokenizer::bosToken() const
{
    return m_impl->bos;
}
const std::optional<std::string>& Tokenizer::eosToken() const
{
    return m_impl->eos;
}
const std::optional<std::string>& Tokenizer::unkToken() const
{
    return m_impl->unk;
}
std::optional<TokenId> Tokenizer::bosTokenId() const
{
    return m_impl->bos ? tokenToId(*m_impl->bos) : std::nullopt;
}
std::optional<TokenId> Tokenizer::eosTokenId() const
{
    return m_impl->eos ? tokenToId(*m_impl->eos) : std::nullopt;
}
std::optional<TokenId> Tokenizer::unkTokenId() const
{
    return m_impl->unk ? tokenToId(*m_impl->unk) : std::nullopt;
}

const std::optional<std::string>& Tokenizer::chatTemplate() const
{
    return m_impl->chatTemplateSource;
}

std::string Tokenizer::renderChatTemplate(const nlohmann::json& messages, const ChatTemplateOptions& options) const
{
    const auto& d = *m_impl;
    if (!d.chatTemplateSource)
        fail(TokenizerErrorKind::missingChatTemplate, "This model has no chat template.");
    if (!d.chatTemplate)
        throw ChatTemplateError(ChatTemplateErrorKind::syntax, d.chatTemplateError);
    json context = json::object();
    if (options.extraContext.is_object())
        context = options.extraContext;
    context["messages"] = messages;
    context["add_generation_prompt"] = options.addGenerationPrompt;
    auto setToken = [&](const char* key, const std::optional<std::string>& value) {
        if (value && !context.contains(key))
            context[key] = *value;
    };
    setToken("bos_token", d.bos);
    setToken("eos_token", d.eos);
    setToken("unk_token", d.unk);
    return d.chatTemplate->render(context);
}

std::vector<TokenId> Tokenizer::applyChatTemplate(const nlohmann::json& messages,
                                                  const ChatTemplateOptions& options) const
{
    return encode(renderChatTemplate(messages, options), false);
}

IncrementalDecoder::IncrementalDecoder(std::shared_ptr<const Tokenizer::Impl> impl, bool skipSpecialTokens)
    : m_impl(std::move(impl)), m_skipSpecial(skipSpecialTokens)
{
}

std::string IncrementalDecoder::push(TokenId id)
{
    // A byte-fallback run is held back until it ends: only then is it known whether it is
    // well-formed as a whole.
    std::string piece;
    switch (m_impl->appendTokenBytes(id, m_skipSpecial, piece)) {
    case Tokenizer::Impl::PieceKind::skipped: return {};
    case Tokenizer::Impl::PieceKind::fallbackByte:
        m_run += piece;
        ++m_runPieces;
        return {};
    case Tokenizer::Impl::PieceKind::text:
        endFallbackRun(m_run, m_runPieces, m_pending);
        m_pending += piece;
        break;
    }
    std::string out;
    auto consumed = utf8::appendValid(m_pending, out, false);
    m_pending.erase(0, consumed);
    return out;
}

std::string IncrementalDecoder::finish()
{
    endFallbackRun(m_run, m_runPieces, m_pending);
    std::string out;
    utf8::appendValid(m_pending, out, true);
    m_pending.clear();
    return out;
}

} // namespace parlune::language_model
