/*
 * Reads tokenizer files from disk and parses them. parseTokenizerFile streams the JSON through a
 * SAX handler that builds an ordinary tree, except for the model's vocabulary object and merges
 * array. Their pieces are appended to one arena and recorded as offset and length, which avoids a
 * JSON node for each piece. The handler's mode says which of these destinations the next event
 * belongs to. parseTokenizerConfig builds a plain tree, and faults in either text are thrown as
 * TokenizerError.
 */
#include "platform/language_model/detail/TokenizerFile.h"

#include "platform/language_model/detail/TokenizerErrors.h"

#include <fstream>

namespace parlune::language_model::detail {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxJsonDepth = 64;

} // namespace

// Gives a shared null value when the key is absent or `object` is no object, so lookups can be
// chained without checks. An absent member and one set to null look the same to the caller.
const json& member(const json& object, const char* key)
{
    static const json none;
    if (!object.is_object())
        return none;
    auto it = object.find(key);
    return it == object.end() ? none : *it;
}

namespace {

// Receives the parser's events in document order. In dom mode, values go into the tree; the other
// modes divert them to RawModel and reject events that do not fit there.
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
            // Both sides must be non-empty: "h e" splits into "h" and "e", while " e" and "h " are
            // refused. The split is at the first space.
            if (space == std::string::npos || space == 0 || space + 1 == s.size())
                invalid("merge \"" + s + "\" is not two pieces");
            addMerge(std::string_view(s).substr(0, space), std::string_view(s).substr(space + 1));
            return true;
        }
        if (m_mode == Mode::mergePair) {
            if (m_pairCount >= 2)
                invalid("a merge holds more than two pieces");
            // The span is taken before the append, while the arena's size is still the offset
            // where this piece will start.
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
        // Holds the latest key until its value arrives; push stores the value under it, and the
        // start handlers test it for "vocab" and "merges".
        m_key.assign(k);
        return true;
    }

    bool start_object(std::size_t)
    {
        if (m_mode == Mode::vocab || m_mode != Mode::dom)
            invalid("unexpected object in the vocabulary or merges");
        checkDepth();
        // Nothing is pushed, so the tree gets no "vocab" member and sawVocab is the only trace of
        // an empty one. A vocabulary written as an array does not come through here and stays in
        // the tree.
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
        // The vocabulary object was never pushed, so popping here would close the model instead.
        if (m_mode == Mode::vocab) {
            m_mode = Mode::dom;
            return true;
        }
        m_stack.pop_back();
        return true;
    }

    bool start_array(std::size_t)
    {
        // An array inside the merges list is the newer form of a merge, ["left", "right"]. Its two
        // strings are collected by string() and turned into a span by end_array().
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
        // This throws, so parsing stops here and the caller need not check what sax_parse returns.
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

    // Two open containers, the inner one being the root's "model" member. A "vocab" or "merges"
    // key elsewhere in the file is therefore kept as ordinary JSON.
    bool inModel() const { return m_stack.size() == 2 && m_modelObject == m_stack.back(); }

    bool integer(std::int64_t v)
    {
        // The key was held back until now, so a span and its id are added together and
        // vocabSpans[i] always belongs to vocabIds[i].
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

    // Offsets are stored because the arena's buffer may move as it grows. With 10 bytes in the
    // arena, "h" and "e" give the span {10, 1, 11, 1}.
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
        // A scalar uses push to find its place in the tree, then is popped at once because it
        // opens no container.
        push(json(std::forward<T>(v)));
        m_stack.pop_back();
        return true;
    }

    // Places a value in the innermost open container, or as the root, and opens it. The stacked
    // pointers stay valid: object members do not move when others are added, and an array grows
    // only after its last element has been closed.
    void push(json&& v)
    {
        json* slot;
        if (m_stack.empty()) {
            m_root = std::move(v);
            slot = &m_root;
        } else if (m_stack.back()->is_object()) {
            slot = &(*m_stack.back())[m_key];
            *slot = std::move(v);
            // Only the root is open at this point, so this is the top-level "model".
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
    // The open containers, outermost first, as pointers into the tree that m_root owns.
    std::vector<json*> m_stack;
    json* m_modelObject = nullptr;
    std::string m_key;
    std::string m_vocabKey;
    std::pair<std::uint32_t, std::uint32_t> m_pair[2];
    int m_pairCount = 0;
    Mode m_mode = Mode::dom;
};

} // namespace

TokenizerFile parseTokenizerFile(std::string_view text)
{
    TokenizerFile file;
    // Unescaped pieces are never longer than their JSON text, so the arena does not have to
    // reallocate while parsing. The reserves below are only starting capacities.
    file.raw.arena.reserve(text.size());
    file.raw.vocabSpans.reserve(1 << 18);
    file.raw.vocabIds.reserve(1 << 18);
    file.raw.mergeSpans.reserve(1 << 19);
    TokenizerSax sax(file.root, file.raw);
    json::sax_parse(text.begin(), text.end(), &sax);
    if (!file.root.is_object())
        invalid("tokenizer.json is not an object");
    // contains() comes first because operator[] on a mutable object would add a null member.
    if (!file.root.contains("model") || !file.root["model"].is_object())
        invalid("tokenizer.json has no model");
    return file;
}

json parseTokenizerConfig(std::string_view text)
{
    // Empty text counts as a configuration with no settings.
    if (text.empty())
        return json::object();
    // The final false makes a syntax error yield a discarded value, which the check below reports.
    // The depth error thrown by the callback still passes through to the caller.
    json config = json::parse(
        text.begin(), text.end(),
        [](int depth, json::parse_event_t, json&) {
            if (std::size_t(depth) > kMaxJsonDepth)
                invalid("tokenizer_config.json nests values more than " + std::to_string(kMaxJsonDepth) +
                        " levels deep");
            return true;
        },
        false);
    if (config.is_discarded() || !config.is_object())
        invalid("tokenizer_config.json is not a JSON object");
    return config;
}

FileData readFile(const std::filesystem::path& path)
{
    // Opened at the end so that tellg gives the size; the seek back to 0 must come before the
    // read.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        fail(TokenizerErrorKind::missingFile, "Cannot read " + path.string() + ".");
    FileData data;
    data.size = static_cast<std::size_t>(in.tellg());
    data.bytes.reset(new char[data.size]); // left uninitialised: the read fills it
    in.seekg(0);
    // Reading fewer bytes than were measured sets the fail state, so a file that shrank in between
    // is reported and not returned half filled.
    if (!in.read(data.bytes.get(), static_cast<std::streamsize>(data.size)))
        fail(TokenizerErrorKind::missingFile, "Cannot read " + path.string() + ".");
    return data;
}

} // namespace parlune::language_model::detail
