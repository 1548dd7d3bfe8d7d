/*
 * Turns the JSON description of a BPE tokenizer into lookup tables and ordered step lists, then
 * answers id, token and chat-template queries from them. The folder's files are read first and
 * their contents fill a single Impl, which is shared as const from then on. The build order
 * matters: the vocabulary comes first because merges, added tokens and post-processor names are
 * resolved against it, and the normaliser comes before the added-token tries because some entries
 * are normalised before insertion. JSON members of the wrong form end the load, whereas a chat
 * template that fails to parse has its error kept until a chat is rendered.
 */
#include "platform/language_model/Tokenizer.h"

#include "platform/language_model/ChatTemplate.h"
#include "platform/language_model/detail/TokenizerErrors.h"
#include "platform/language_model/detail/TokenizerImpl.h"

#include <nlohmann/json.hpp>
#include <unicode/regex.h>

#include <algorithm>
#include <atomic>
#include <thread>

// Loading: the model, added tokens, normaliser, pre-tokeniser, decoder and post-processor of
// tokenizer.json become the tables and pipeline steps of Tokenizer::Impl.

namespace parlune::language_model {

using nlohmann::json;
using namespace detail;

namespace {

// Ids index dense tables, so a file may not ask for more than this many.
constexpr std::int64_t kMaxTokenId = 1 << 24;

// Alternatives are tried in order, so contractions win over the punctuation branch. The lookahead
// branch makes a run of spaces give up its last one to the following word: "a  b" with two spaces
// splits into "a", " " and " b".
const char* kGpt2Pattern = "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

// ICU reports failure through status instead of throwing, so it is checked before the pattern is
// handed out. The compiled pattern is kept in a pipeline step and reused; regexMatches creates a
// matcher of its own for each call.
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

// Reads the pattern of a Replace or Split node and tells the caller through isRegex whether to
// compile it or search for it literally. "String" wins if both forms are present; with neither,
// the load fails.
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

// A special token may be written as a plain string or as an object with a "content" string.
// Anything else, null included, yields an empty string, which fromJson treats as "not set".
std::string tokenContent(const json& v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_object() && v.contains("content") && v["content"].is_string())
        return v["content"].get<std::string>();
    return {};
}

} // namespace

// Consumes the raw vocabulary and merge spans and fills the tables that lookup, bpe and the later
// build steps read. The vocabulary tables must be complete before the merges are resolved, as each
// merge is turned from text into ids by lookup.
void Tokenizer::Impl::buildModel(const json& model, RawModel& raw)
{
    auto type = model.value("type", std::string("BPE"));
    if (type != "BPE")
        unsupported("model type " + type + " (only BPE is implemented)");
    if (!raw.sawVocab)
        invalid("the model has no vocabulary");
    // bpe adds no prefix or suffix to pieces, so a model that relies on one would get wrong ids.
    // Null and empty values mean the option is off and are accepted.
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

    // Spans are offsets into the arena, so they stay usable after the move, while idToToken holds
    // views into it. The arena must therefore not change once the views below are made.
    arena = std::move(raw.arena);
    // Starting at -1 makes an empty vocabulary give a table of size 0. The range check runs on the
    // 64-bit value, before the id is narrowed to TokenId or used as an index.
    std::int64_t maxId = -1;
    for (auto id : raw.vocabIds) {
        if (id < 0 || id >= kMaxTokenId)
            invalid("vocabulary id " + std::to_string(id) + " out of range");
        maxId = std::max(maxId, id);
    }
    idToToken.assign(static_cast<std::size_t>(maxId + 1), std::string_view{});
    // The extra room is for the added tokens, which buildAddedTokens inserts into this same table.
    tokenToId.reserve(raw.vocabIds.size() + 8192);
    // If two entries claim one id, the later one overwrites the earlier here.
    for (std::size_t i = 0; i < raw.vocabIds.size(); ++i) {
        std::string_view piece(arena.data() + raw.vocabSpans[i].first, raw.vocabSpans[i].second);
        auto id = static_cast<TokenId>(raw.vocabIds[i]);
        idToToken[id] = piece;
    }
    // A second pass, because insert is given idToToken and needs it filled. The pointer comparison
    // admits only the entry that ended up owning its id: if "a" and then "b" both claim id 5, "b"
    // is inserted and "a" is not.
    for (std::size_t i = 0; i < raw.vocabIds.size(); ++i) {
        auto id = static_cast<TokenId>(raw.vocabIds[i]);
        if (idToToken[id].data() == arena.data() + raw.vocabSpans[i].first)
            tokenToId.insert(idToToken[id], id, idToToken);
    }

    // Resolving half a million merges to ids is a few hash probes each: spread it over the cores.
    const std::size_t mergeCount = raw.mergeSpans.size();
    // Sized for the whole list before the workers start, since they all insert into this one table
    // while running.
    merges.reserve(mergeCount);
    // Holds the lowest rank that failed to resolve; mergeCount itself means that none did.
    std::atomic<std::size_t> badMerge{mergeCount};
    // Resolves the merges in [begin, end). A merge needs three vocabulary entries: both halves and
    // their concatenation. A worker records a failure instead of throwing, because an exception
    // that leaves a std::thread terminates the program.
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
                // Lowers badMerge to this rank unless a smaller one is already there; a failed
                // exchange reloads expected and the test repeats. With failures at ranks 70000 and
                // 12, 12 remains whichever worker comes first, so the error message does not
                // depend on timing.
                while (rank < expected && !badMerge.compare_exchange_weak(expected, rank)) {}
                return;
            }
            // The position in the file is the priority: bpe applies the lowest rank first.
            merges.insert(*ia, *ib, static_cast<std::int32_t>(rank), *ij);
        }
    };
    // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into one
    // worker.
    std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    if (mergeCount < 65536)
        workers = 1;
    std::vector<std::thread> threads;
    // Rounded up so that the chunks cover the list. With 65537 merges and 8 workers a chunk is
    // 8193, and the last worker takes 57351 up to 65537, cut off by the min.
    std::size_t chunk = (mergeCount + workers - 1) / workers;
    for (std::size_t w = 1; w < workers; ++w)
        threads.emplace_back(resolve, std::min(mergeCount, w * chunk), std::min(mergeCount, (w + 1) * chunk));
    // The calling thread takes the first chunk itself, and every worker is joined before badMerge
    // is judged or an error is raised.
    resolve(0, std::min(mergeCount, chunk));
    for (auto& t : threads)
        t.join();
    if (badMerge.load() < mergeCount) {
        const auto& m = raw.mergeSpans[badMerge.load()];
        invalid("merge \"" + std::string(arena.data() + m[0], m[1]) + " " + std::string(arena.data() + m[2], m[3]) +
                "\" uses a piece outside the vocabulary");
    }

    char name[8];
    // Each byte's fallback piece is looked up once, with upper-case hex digits: byte 10 is
    // "<0x0A>", which with its terminator fits in name. A byte without a piece gets -1, which bpe
    // tests for.
    for (int b = 0; b < 256; ++b) {
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        byteFallbackIds[b] = lookup(name).value_or(-1);
    }
    // Lets bpe find single ASCII characters without a hash probe. It is filled before the added
    // tokens are inserted, so it reflects the model's own vocabulary.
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

// Merges the added tokens into the id tables and keeps their matching flags in added. An index
// into added, not the token id, is what addedById and the tries store, so the order of that vector
// must not change afterwards.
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
        // Ids skipped by the resize keep an empty view, which idToToken and appendTokenBytes read
        // as "no such token".
        if (static_cast<std::size_t>(t.id) >= idToToken.size())
            idToToken.resize(t.id + 1);
        // A token whose text the vocabulary already holds under this id keeps its arena view; a
        // differing text replaces the vocabulary's.
        if (idToToken[t.id].empty() || idToToken[t.id] != t.content) {
            // The table stores views, so the text needs a lasting home. The reserve above leaves
            // room for one string per added token, so push_back does not reallocate and earlier
            // views into this storage stay valid.
            addedStorage.push_back(t.content);
            idToToken[t.id] = addedStorage.back();
        }
        tokenToId.insert(idToToken[t.id], t.id, idToToken);
    }
}

// Flattens nested Sequence nodes by recursion into one list that normalize runs front to back, so
// the order in the file is the order of application. Null adds no step.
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

// Appends the steps that preTokenize applies in turn, flattening Sequence nodes like
// buildNormalizer. An unknown type or split behaviour stops the load, because ignoring it would
// silently change the ids.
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
        // preTokenize picks the search method by whether regex is set, so exactly one of regex and
        // literal is filled.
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
        // Swaps the roles of matches and of the text between them, for patterns that describe the
        // words rather than the separators.
        step.invert = node.value("invert", false);
        preTokenizer.push_back(std::move(step));
    } else if (type == "ByteLevel") {
        // The regex variant becomes two steps, the split first. Byte mapping turns a space into
        // the printable U+0120, so the whitespace rules of the pattern would no longer find it if
        // the order were reversed.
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

// Builds the list that appendTokenBytes runs on each token's text separately. With a null node the
// list stays empty and the pieces come out as stored.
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

// Reduces the post-processor to two fixed id lists that encode puts before and after the text. bos
// and eos must be set before this runs, since the case without a post-processor reads them.
void Tokenizer::Impl::buildPostProcessor(const json& node, const json& config)
{
    auto idOf = [&](const std::string& name) {
        auto id = lookup(name);
        if (!id)
            invalid("special token " + name + " is not in the vocabulary");
        return *id;
    };
    // A flag whose token is not configured adds nothing, but a configured token that is missing
    // from the vocabulary is an error.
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
        // Nested processors get an empty config, so a null entry among them cannot add the
        // config's begin or end token.
        for (const auto& n : node.at("processors"))
            buildPostProcessor(n, json::object());
        return;
    }
    if (type != "TemplateProcessing")
        unsupported("post-processor " + type);
    const auto& specials = member(node, "special_tokens");
    // Special tokens seen before the text placeholder go to the prefix, later ones to the suffix:
    // the pieces <s>, A, </s> give the prefix <s> and the suffix </s>.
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
        // Ids listed in the file take precedence and may be several for one name; the vocabulary
        // is asked only without them.
        if (specials.contains(name) && specials[name].contains("ids"))
            ids = specials[name]["ids"].get<std::vector<TokenId>>();
        else
            ids.push_back(idOf(name));
        auto& target = afterSequence ? suffixIds : prefixIds;
        target.insert(target.end(), ids.begin(), ids.end());
    }
}

// ---------------------------------------------------------------------------------------------

Tokenizer::Tokenizer(std::shared_ptr<const Impl> impl) : m_impl(std::move(impl)) {}

// Only tokenizer.json is required. The buffers behind the views live in this function until
// fromJson has returned.
Tokenizer Tokenizer::load(const std::filesystem::path& folder)
{
    auto tokenizerPath = folder / "tokenizer.json";
    if (!std::filesystem::exists(tokenizerPath))
        fail(TokenizerErrorKind::missingFile, "The model folder has no tokenizer.json: " + folder.string() + ".");
    auto tokenizerJson = readFile(tokenizerPath);
    FileData config;
    if (std::filesystem::exists(folder / "tokenizer_config.json"))
        config = readFile(folder / "tokenizer_config.json");
    // The template is copied into a string because the FileData it is read from is a temporary
    // that ends with the statement.
    std::optional<std::string> chatTemplate;
    if (std::filesystem::exists(folder / "chat_template.jinja"))
        chatTemplate = std::string(readFile(folder / "chat_template.jinja").view());
    return fromJson(tokenizerJson.view(), config.view(), std::move(chatTemplate));
}

// Builds a complete Impl or throws; no half-filled tokenizer can reach a caller, as the object is
// wrapped at the very end.
Tokenizer Tokenizer::fromJson(std::string_view tokenizerJson, std::string_view configJson,
                              std::optional<std::string> chatTemplate)
{
    auto impl = std::make_shared<Impl>();
    TokenizerFile file = parseTokenizerFile(tokenizerJson);
    json& root = file.root;
    RawModel& raw = file.raw;
    json config = parseTokenizerConfig(configJson);

    try {
        // A missing model member reads as null here, and value() on null throws, so the handler
        // below reports it as a member of the wrong form.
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
        // The config may leave the unknown token out although the model names one; the text is
        // copied from the model's view in that case.
        if (!impl->unk && impl->modelUnk)
            impl->unk = std::string(impl->idToToken[*impl->modelUnk]);
        impl->buildPostProcessor(member(root, "post_processor"), config);
    } catch (const json::exception& e) {
        invalid(std::string("a member has the wrong form (") + e.what() + ")");
    }

    // Runs after buildNormalizer. Tokens flagged normalized are searched for in normalised text,
    // so their own text must go through the same steps to match. Special tokens go to the raw trie
    // whatever that flag says.
    for (std::size_t i = 0; i < impl->added.size(); ++i) {
        const auto& t = impl->added[i];
        if (t.normalized && !t.special)
            impl->normalizedTrie.insert(impl->normalize(t.content), static_cast<int>(i));
        else
            impl->rawTrie.insert(t.content, static_cast<int>(i));
    }

    // A template passed in by the caller wins over the config's. In a list of named templates
    // without a "default" entry, none is chosen.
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
        // The source is kept even if parsing fails, which lets renderChatTemplate tell a broken
        // template from an absent one.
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

std::optional<TokenId> Tokenizer::tokenToId(std::string_view token) const
{
    return m_impl->lookup(token);
}

// Negative ids, ids past the table and gaps in the numbering all give nullopt.
std::optional<std::string> Tokenizer::idToToken(TokenId id) const
{
    if (id < 0 || static_cast<std::size_t>(id) >= m_impl->idToToken.size() || m_impl->idToToken[id].empty())
        return std::nullopt;
    return std::string(m_impl->idToToken[id]);
}

// One past the highest id, gaps included: ids 0, 1 and 5 give 6.
std::size_t Tokenizer::vocabularySize() const
{
    return m_impl->idToToken.size();
}

// Only entries of the added-token list can be special; a plain vocabulary id gives false.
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
// Empty both when no token is configured and when its text is not in the vocabulary; the two calls
// below behave alike.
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

std::string Tokenizer::renderChatTemplate(const nlohmann::ordered_json& messages,
                                          const ChatTemplateOptions& options) const
{
    const auto& d = *m_impl;
    if (!d.chatTemplateSource)
        fail(TokenizerErrorKind::missingChatTemplate, "This model has no chat template.");
    if (!d.chatTemplate)
        throw ChatTemplateError(ChatTemplateErrorKind::syntax, d.chatTemplateError);
    // The caller's variables go in first, so messages and add_generation_prompt overwrite entries
    // of the same name, while the token names set afterwards yield to them. An extraContext with
    // its own "bos_token" keeps it.
    nlohmann::ordered_json context = nlohmann::ordered_json::object();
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

// The template writes its own special tokens, so passing true here could put a second begin token
// in front.
std::vector<TokenId> Tokenizer::applyChatTemplate(const nlohmann::ordered_json& messages,
                                                  const ChatTemplateOptions& options) const
{
    return encode(renderChatTemplate(messages, options), false);
}

} // namespace parlune::language_model
