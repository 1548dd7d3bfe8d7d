#include "platform/language_model/ChatTemplate.h"

#include "platform/language_model/Utf8.h"

#include <nlohmann/json.hpp>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <unordered_map>
#include <variant>
#include <vector>

namespace parlune::language_model {

namespace {

// ---------------------------------------------------------------------------------------------
// Values

struct Value;
struct DictData;
struct CallableData;
using List = std::vector<Value>;
using ListPtr = std::shared_ptr<List>;
using DictPtr = std::shared_ptr<DictData>;
using CallablePtr = std::shared_ptr<CallableData>;

struct Undefined {
    std::string name;
};

struct Value {
    std::variant<Undefined, std::nullptr_t, bool, std::int64_t, double, std::string, ListPtr, DictPtr, CallablePtr> v;

    Value() : v(Undefined{}) {}
    Value(std::nullptr_t) : v(nullptr) {}
    Value(bool b) : v(b) {}
    Value(std::int64_t i) : v(i) {}
    Value(int i) : v(std::int64_t(i)) {}
    Value(double d) : v(d) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(ListPtr l) : v(std::move(l)) {}
    Value(DictPtr d) : v(std::move(d)) {}
    Value(CallablePtr c) : v(std::move(c)) {}
    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    ~Value();
    static Value undefined(std::string name)
    {
        Value u;
        u.v = Undefined{std::move(name)};
        return u;
    }

    bool isUndefined() const { return std::holds_alternative<Undefined>(v); }
    bool isNone() const { return std::holds_alternative<std::nullptr_t>(v); }
    bool isBool() const { return std::holds_alternative<bool>(v); }
    bool isInt() const { return std::holds_alternative<std::int64_t>(v); }
    bool isFloat() const { return std::holds_alternative<double>(v); }
    bool isNumber() const { return isInt() || isFloat(); }
    bool isString() const { return std::holds_alternative<std::string>(v); }
    bool isList() const { return std::holds_alternative<ListPtr>(v); }
    bool isDict() const { return std::holds_alternative<DictPtr>(v); }
    bool isCallable() const { return std::holds_alternative<CallablePtr>(v); }

    const std::string& str() const { return std::get<std::string>(v); }
    const List& list() const { return *std::get<ListPtr>(v); }
    DictData& dict() const { return *std::get<DictPtr>(v); }
    std::int64_t integer() const { return isBool() ? std::get<bool>(v) : std::get<std::int64_t>(v); }
    double number() const { return isFloat() ? std::get<double>(v) : double(integer()); }
};

struct DictData {
    std::vector<std::pair<std::string, Value>> items;
    std::unordered_map<std::string, std::size_t> index;
    bool isNamespace = false;

    // Small dicts (messages, loop objects) are searched in order; larger ones get a hash index.
    static constexpr std::size_t kIndexFrom = 12;

    const Value* find(const std::string& key) const
    {
        if (items.size() < kIndexFrom) {
            for (const auto& [k, v] : items)
                if (k == key)
                    return &v;
            return nullptr;
        }
        auto it = index.find(key);
        return it == index.end() ? nullptr : &items[it->second].second;
    }
    void set(const std::string& key, Value value)
    {
        if (Value* existing = const_cast<Value*>(find(key))) {
            *existing = std::move(value);
            return;
        }
        items.emplace_back(key, std::move(value));
        if (items.size() == kIndexFrom) {
            for (std::size_t i = 0; i < items.size(); ++i)
                index.emplace(items[i].first, i);
        } else if (items.size() > kIndexFrom) {
            index.emplace(key, items.size() - 1);
        }
    }
};

// Lists nested in lists a million deep can be made at render time, and their destruction would
// recurse once per level. Past a depth the last reference to a container is set aside instead, and
// the outermost destruction frees what was set aside, one at a time.
thread_local int t_releaseDepth = 0;
thread_local std::vector<std::shared_ptr<void>> t_setAside;

Value::~Value()
{
    std::shared_ptr<void> held;
    if (auto* l = std::get_if<ListPtr>(&v))
        held = std::move(*l);
    else if (auto* d = std::get_if<DictPtr>(&v))
        held = std::move(*d);
    else if (auto* c = std::get_if<CallablePtr>(&v))
        held = std::move(*c);
    if (!held || held.use_count() > 1)
        return; // nothing is destroyed here
    if (t_releaseDepth >= 64) {
        t_setAside.push_back(std::move(held));
        return;
    }
    ++t_releaseDepth;
    held.reset();
    if (t_releaseDepth == 1) {
        while (!t_setAside.empty()) {
            std::shared_ptr<void> next = std::move(t_setAside.back());
            t_setAside.pop_back();
            next.reset();
        }
    }
    --t_releaseDepth;
}

struct Interpreter;
struct Args {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;

    const Value* get(std::size_t position, const char* name) const
    {
        for (const auto& [k, v] : named)
            if (k == name)
                return &v;
        return position < positional.size() ? &positional[position] : nullptr;
    }
};

struct CallableData {
    std::string name;
    std::function<Value(Interpreter&, const Args&)> call;
};

Value makeList(List items)
{
    return Value(std::make_shared<List>(std::move(items)));
}
Value makeDict()
{
    return Value(std::make_shared<DictData>());
}
Value makeCallable(std::string name, std::function<Value(Interpreter&, const Args&)> fn)
{
    return Value(std::make_shared<CallableData>(CallableData{std::move(name), std::move(fn)}));
}

Value fromJson(const nlohmann::json& j)
{
    switch (j.type()) {
    case nlohmann::json::value_t::null: return Value(nullptr);
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return Value(static_cast<std::int64_t>(j.get<std::uint64_t>()));
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
        List items;
        items.reserve(j.size());
        for (const auto& e : j)
            items.push_back(fromJson(e));
        return makeList(std::move(items));
    }
    case nlohmann::json::value_t::object: {
        auto d = makeDict();
        for (auto it = j.begin(); it != j.end(); ++it)
            d.dict().set(it.key(), fromJson(it.value()));
        return d;
    }
    default: return Value(nullptr);
    }
}

// ---------------------------------------------------------------------------------------------
// Lexing

struct Token {
    enum Kind { name, string, integer, floating, op, end } kind;
    std::string text;
    std::int64_t i = 0;
    double f = 0;
    int line = 0;
};

struct Part {
    enum Kind { textPart, outputPart, statementPart } kind;
    std::string text;          // for text parts
    std::vector<Token> tokens; // for tags, ending with an `end` token
    int line = 0;
};

[[noreturn]] void syntaxError(int line, const std::string& message)
{
    throw ChatTemplateError(ChatTemplateErrorKind::syntax,
                            "Chat template syntax error at line " + std::to_string(line) + ": " + message + ".");
}

bool isSpaceChar(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// What Python's str.isspace takes for whitespace, and so strip(), split() and the trim filter.
bool isPythonSpace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One character of a string: its length in bytes and its code point. An ill-formed byte is a unit
// of its own, with a code point no character has.
struct Char {
    std::size_t length;
    char32_t cp;
};
constexpr char32_t kNoCharacter = 0x110000;

Char charAt(std::string_view s, std::size_t i)
{
    const std::size_t n = utf8::sequenceLength(s, i);
    if (n == 1 && static_cast<unsigned char>(s[i]) >= 0x80)
        return {1, kNoCharacter};
    return {n, utf8::decode(s.substr(i, n))};
}

// The character that ends at byte `end` (> 0).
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

// Python lowers a capital sigma to the final form where a cased letter comes before it and none
// after it (case-ignorable characters between are skipped).
bool isFinalSigma(std::string_view s, std::size_t at, std::size_t length)
{
    auto cased = [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED) != 0; };
    auto ignorable = [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE) != 0; };
    bool before = false;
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
    for (std::size_t i = at + length; i < s.size();) {
        const Char c = charAt(s, i);
        if (!ignorable(c.cp))
            return !cased(c.cp);
        i += c.length;
    }
    return true;
}

std::string titleChar(char32_t c)
{
    std::string out;
    icu::UnicodeString(static_cast<UChar32>(c))
        .toTitle(nullptr, icu::Locale::getRoot(), U_TITLECASE_NO_LOWERCASE | U_TITLECASE_NO_BREAK_ADJUSTMENT)
        .toUTF8String(out);
    return out;
}

// Template text as Jinja reads it: every line break is "\n", and one final line break goes.
std::string templateSource(std::string_view source)
{
    std::string out;
    out.reserve(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        if (source[i] == '\r') {
            out += '\n';
            if (i + 1 < source.size() && source[i + 1] == '\n')
                ++i;
        } else {
            out += source[i];
        }
    }
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class Lexer {
public:
    explicit Lexer(std::string_view src) : m_src(src) {}

    std::vector<Part> run()
    {
        std::vector<Part> parts;
        std::size_t pos = 0;
        bool stripNextText = false;   // a `-` on the previous tag's closer
        bool trimNextNewline = false; // trim_blocks after a statement or comment
        while (pos <= m_src.size()) {
            std::size_t open = findOpener(pos);
            std::string text(m_src.substr(pos, (open == std::string_view::npos ? m_src.size() : open) - pos));
            int textLine = lineAt(pos);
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
            char kind = m_src[open + 1];
            std::size_t inner = open + 2;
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
                std::size_t k = raw.size();
                while (k > 0 && (raw[k - 1] == ' ' || raw[k - 1] == '\t'))
                    --k;
                bool lineStart = k > 0 ? raw[k - 1] == '\n' : pos == 0;
                std::size_t blanks = raw.size() - k;
                if (lineStart && blanks <= text.size())
                    text.erase(text.size() - blanks);
            }
            if (!text.empty())
                parts.push_back({Part::textPart, std::move(text), {}, textLine});

            int line = lineAt(open);
            if (kind == '#') {
                std::size_t close = m_src.find("#}", inner);
                if (close == std::string_view::npos)
                    syntaxError(line, "unclosed comment");
                stripNextText = close > inner && m_src[close - 1] == '-';
                trimNextNewline = true;
                pos = close + 2;
                continue;
            }
            Part part{kind == '{' ? Part::outputPart : Part::statementPart, {}, {}, line};
            bool stripRight = false;
            pos = lexTag(inner, kind == '{' ? "}}" : "%}", part.tokens, &stripRight, line);
            stripNextText = stripRight;
            trimNextNewline = kind == '%';
            parts.push_back(std::move(part));
        }
        return parts;
    }

private:
    std::size_t findOpener(std::size_t from) const
    {
        for (std::size_t p = m_src.find('{', from); p != std::string_view::npos; p = m_src.find('{', p + 1)) {
            if (p + 1 < m_src.size() && (m_src[p + 1] == '{' || m_src[p + 1] == '%' || m_src[p + 1] == '#'))
                return p;
        }
        return std::string_view::npos;
    }

    int lineAt(std::size_t pos)
    {
        while (m_linePos < pos && m_linePos < m_src.size()) {
            if (m_src[m_linePos] == '\n')
                ++m_line;
            ++m_linePos;
        }
        return m_line;
    }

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
                    if (k < m_src.size() && std::isdigit(static_cast<unsigned char>(m_src[k]))) {
                        isFloat = true;
                        pos = k;
                        while (pos < m_src.size() && std::isdigit(static_cast<unsigned char>(m_src[pos])))
                            ++pos;
                    }
                }
                std::string digits;
                for (char d : m_src.substr(b, pos - b))
                    if (d != '_')
                        digits += d;
                Token t{isFloat ? Token::floating : Token::integer, digits, 0, 0, line};
                if (isFloat) {
                    t.f = std::strtod(digits.c_str(), nullptr);
                } else {
                    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), t.i);
                    if (ec != std::errc())
                        syntaxError(line, "integer literal out of range");
                }
                out.push_back(std::move(t));
            } else if (c == '\'' || c == '"') {
                out.push_back({Token::string, lexString(pos, line), 0, 0, line});
            } else {
                static const char* ops[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "<",
                                            ">",  "(",  ")",  "[",  "]",  "{",  "}", ",", ".", ":", "|", "="};
                bool matched = false;
                for (const char* op : ops) {
                    std::string_view o(op);
                    if (m_src.substr(pos, o.size()) == o) {
                        if (o == "(" || o == "[" || o == "{")
                            ++depth;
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
                s += '\\';
                s += e;
                break;
            }
        }
    }

    std::string_view m_src;
    std::size_t m_linePos = 0;
    int m_line = 1;
};

// ---------------------------------------------------------------------------------------------
// Syntax tree

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct CallArgs {
    std::vector<ExprPtr> positional;
    std::vector<std::pair<std::string, ExprPtr>> named;
};

struct Expr {
    enum Kind {
        literal,
        name,
        list,
        dict,
        attr,
        item,
        slice,
        call,
        filter,
        test,
        neg,
        pos,
        notOp,
        binary,
        andOp,
        orOp,
        cond
    } kind;
    int line = 0;
    Value value;      // literal
    std::string text; // name, attribute, filter or test name, binary operator
    std::vector<ExprPtr> children;
    CallArgs args;        // call, filter, test
    bool negated = false; // `is not`
    int height = 1;       // levels of the tree below and with this node
};

struct Stmt;
using Body = std::vector<std::unique_ptr<Stmt>>;

struct Stmt {
    enum Kind {
        textStmt,
        outputStmt,
        ifStmt,
        forStmt,
        setStmt,
        setBlockStmt,
        macroStmt,
        breakStmt,
        continueStmt,
        bodyStmt
    } kind;
    int line = 0;
    std::string text;                               // text
    ExprPtr expr;                                   // output, set value, for iterable
    std::vector<std::pair<ExprPtr, Body>> branches; // if / elif, with a null condition for else
    std::vector<std::string> targets;               // for and set targets; set on ns.attr: {ns, attr}
    bool attributeTarget = false;
    ExprPtr filter; // for … if …
    Body body, elseBody;
    std::vector<std::pair<std::string, ExprPtr>> params; // macro parameters with optional defaults
};

class Parser {
public:
    explicit Parser(std::vector<Part> parts) : m_parts(std::move(parts)) {}

    Body parseTemplate()
    {
        std::string stoppedAt;
        Body body = parseBody({}, &stoppedAt);
        return body;
    }

private:
    static constexpr int kMaxDepth = 200;      // recursion of the expression parser
    static constexpr int kMaxHeight = 200;     // levels of one expression's tree
    static constexpr int kMaxBlockDepth = 100; // blocks inside blocks

    // Parses parts until a statement whose keyword is in `terminators`; that keyword goes to *stoppedAt
    // and the statement's tokens stay current for the caller.
    Body parseBody(const std::vector<std::string>& terminators, std::string* stoppedAt)
    {
        Body body;
        while (m_index < m_parts.size()) {
            Part& part = m_parts[m_index];
            if (part.kind == Part::textPart) {
                auto s = std::make_unique<Stmt>();
                s->kind = Stmt::textStmt;
                s->text = std::move(part.text);
                s->line = part.line;
                body.push_back(std::move(s));
                ++m_index;
                continue;
            }
            m_tokens = &part.tokens;
            m_pos = 0;
            if (part.kind == Part::outputPart) {
                auto s = std::make_unique<Stmt>();
                s->kind = Stmt::outputStmt;
                s->line = part.line;
                s->expr = parseExpression();
                expectEnd();
                body.push_back(std::move(s));
                ++m_index;
                continue;
            }
            const Token& keyword = peek();
            if (keyword.kind != Token::name)
                syntaxError(keyword.line, "expected a statement keyword");
            if (std::find(terminators.begin(), terminators.end(), keyword.text) != terminators.end()) {
                *stoppedAt = keyword.text;
                return body;
            }
            body.push_back(parseStatement());
        }
        if (!terminators.empty()) {
            int line = m_parts.empty() ? 1 : m_parts.back().line;
            syntaxError(line, "missing {% " + terminators.back() + " %}");
        }
        return body;
    }

    // Moves to the next part after the current statement's tokens were consumed.
    void finishTag()
    {
        expectEnd();
        ++m_index;
    }

    void beginNextTag()
    {
        m_tokens = &m_parts[m_index].tokens;
        m_pos = 0;
    }

    std::unique_ptr<Stmt> parseStatement()
    {
        const Token keyword = next();
        // Every block nests a parse, a render and a destruction a level deeper.
        BlockGuard block(*this, keyword.line);
        auto s = std::make_unique<Stmt>();
        s->line = keyword.line;
        const std::string& k = keyword.text;
        std::string stopped;
        if (k == "if") {
            s->kind = Stmt::ifStmt;
            ExprPtr condition = parseExpression();
            finishTag();
            while (true) {
                Body branch = parseBody({"elif", "else", "endif"}, &stopped);
                s->branches.emplace_back(std::move(condition), std::move(branch));
                beginNextTag();
                next();
                if (stopped == "elif") {
                    condition = parseExpression();
                    finishTag();
                } else if (stopped == "else") {
                    finishTag();
                    s->elseBody = parseBody({"endif"}, &stopped);
                    beginNextTag();
                    next();
                    finishTag();
                    break;
                } else {
                    finishTag();
                    break;
                }
            }
        } else if (k == "for") {
            s->kind = Stmt::forStmt;
            s->targets.push_back(expectName());
            while (acceptOp(","))
                s->targets.push_back(expectName());
            if (!acceptName("in"))
                syntaxError(s->line, "expected 'in' in for loop");
            s->expr = parseExpression(/*allowConditional=*/false);
            if (acceptName("if"))
                s->filter = parseExpression(false);
            if (acceptName("recursive"))
                syntaxError(s->line, "recursive loops are not supported");
            finishTag();
            s->body = parseBody({"else", "endfor"}, &stopped);
            beginNextTag();
            next();
            finishTag();
            if (stopped == "else") {
                s->elseBody = parseBody({"endfor"}, &stopped);
                beginNextTag();
                next();
                finishTag();
            }
        } else if (k == "set") {
            std::string target = expectName();
            if (acceptOp(".")) {
                s->attributeTarget = true;
                s->targets = {target, expectName()};
            } else {
                s->targets.push_back(target);
                while (acceptOp(","))
                    s->targets.push_back(expectName());
            }
            if (acceptOp("=")) {
                s->kind = Stmt::setStmt;
                s->expr = parseExpression();
                finishTag();
            } else {
                if (s->attributeTarget || s->targets.size() != 1)
                    syntaxError(s->line, "a block set takes one name");
                s->kind = Stmt::setBlockStmt;
                finishTag();
                s->body = parseBody({"endset"}, &stopped);
                beginNextTag();
                next();
                finishTag();
            }
        } else if (k == "macro") {
            s->kind = Stmt::macroStmt;
            s->text = expectName();
            expectOp("(");
            if (!acceptOp(")")) {
                do {
                    std::string param = expectName();
                    ExprPtr def;
                    if (acceptOp("="))
                        def = parseExpression();
                    s->params.emplace_back(std::move(param), std::move(def));
                } while (acceptOp(","));
                expectOp(")");
            }
            finishTag();
            s->body = parseBody({"endmacro"}, &stopped);
            beginNextTag();
            next();
            finishTag();
        } else if (k == "break" || k == "continue") {
            s->kind = k == "break" ? Stmt::breakStmt : Stmt::continueStmt;
            finishTag();
        } else if (k == "generation") {
            s->kind = Stmt::bodyStmt;
            finishTag();
            s->body = parseBody({"endgeneration"}, &stopped);
            beginNextTag();
            next();
            finishTag();
        } else {
            syntaxError(keyword.line, "unknown or misplaced statement '" + k + "'");
        }
        return s;
    }

    // Expressions, lowest precedence first.
    ExprPtr parseExpression(bool allowConditional = true)
    {
        DepthGuard guard(*this);
        ExprPtr e = parseOr();
        if (allowConditional && peekName("if")) {
            next();
            auto c = node(Expr::cond);
            ExprPtr condition = parseOr();
            ExprPtr otherwise;
            if (acceptName("else"))
                otherwise = parseExpression();
            c->children.push_back(std::move(e));
            c->children.push_back(std::move(condition));
            c->children.push_back(std::move(otherwise)); // may be null: undefined
            return sealed(std::move(c));
        }
        return e;
    }

    ExprPtr parseOr()
    {
        ExprPtr e = parseAnd();
        while (acceptName("or"))
            e = binaryNode(Expr::orOp, "or", std::move(e), parseAnd());
        return e;
    }

    ExprPtr parseAnd()
    {
        ExprPtr e = parseNot();
        while (acceptName("and"))
            e = binaryNode(Expr::andOp, "and", std::move(e), parseNot());
        return e;
    }

    ExprPtr parseNot()
    {
        if (peekName("not")) {
            next();
            DepthGuard guard(*this);
            auto n = node(Expr::notOp);
            n->children.push_back(parseNot());
            return sealed(std::move(n));
        }
        return parseCompare();
    }

    ExprPtr parseCompare()
    {
        ExprPtr e = parseMath1();
        while (true) {
            const Token& t = peek();
            if (t.kind == Token::op && (t.text == "==" || t.text == "!=" || t.text == "<" || t.text == "<=" ||
                                        t.text == ">" || t.text == ">=")) {
                std::string op = next().text;
                e = binaryNode(Expr::binary, op, std::move(e), parseMath1());
            } else if (peekName("in")) {
                next();
                e = binaryNode(Expr::binary, "in", std::move(e), parseMath1());
            } else if (peekName("not") && peekName("in", 1)) {
                next();
                next();
                e = binaryNode(Expr::binary, "not in", std::move(e), parseMath1());
            } else {
                return e;
            }
        }
    }

    ExprPtr parseMath1()
    {
        ExprPtr e = parseConcat();
        while (peekOp("+") || peekOp("-")) {
            std::string op = next().text;
            e = binaryNode(Expr::binary, op, std::move(e), parseConcat());
        }
        return e;
    }

    ExprPtr parseConcat()
    {
        ExprPtr e = parseMath2();
        while (acceptOp("~"))
            e = binaryNode(Expr::binary, "~", std::move(e), parseMath2());
        return e;
    }

    ExprPtr parseMath2()
    {
        ExprPtr e = parsePow();
        while (peekOp("*") || peekOp("/") || peekOp("//") || peekOp("%")) {
            std::string op = next().text;
            e = binaryNode(Expr::binary, op, std::move(e), parsePow());
        }
        return e;
    }

    ExprPtr parsePow()
    {
        ExprPtr e = parseUnary(true);
        while (acceptOp("**"))
            e = binaryNode(Expr::binary, "**", std::move(e), parseUnary(true));
        return e;
    }

    ExprPtr parseUnary(bool withFilter)
    {
        DepthGuard guard(*this);
        ExprPtr e;
        if (peekOp("-") || peekOp("+")) {
            bool negative = next().text == "-";
            e = node(negative ? Expr::neg : Expr::pos);
            e->children.push_back(parseUnary(false));
            e = sealed(std::move(e));
        } else {
            e = parsePostfix(parsePrimary());
        }
        if (withFilter)
            e = parseFilters(std::move(e));
        return e;
    }

    ExprPtr parsePrimary()
    {
        const Token t = next();
        auto make = [&](Value v) {
            auto e = node(Expr::literal);
            e->value = std::move(v);
            return e;
        };
        switch (t.kind) {
        case Token::string: {
            std::string s = t.text;
            while (peek().kind == Token::string)
                s += next().text; // adjacent literals join
            return make(Value(std::move(s)));
        }
        case Token::integer: return make(Value(t.i));
        case Token::floating: return make(Value(t.f));
        case Token::name:
            if (t.text == "true" || t.text == "True")
                return make(Value(true));
            if (t.text == "false" || t.text == "False")
                return make(Value(false));
            if (t.text == "none" || t.text == "None")
                return make(Value(nullptr));
            {
                auto e = node(Expr::name);
                e->text = t.text;
                return e;
            }
        case Token::op:
            if (t.text == "(") {
                ExprPtr first = parseExpression();
                if (acceptOp(")"))
                    return first;
                auto tuple = node(Expr::list);
                tuple->children.push_back(std::move(first));
                while (acceptOp(",")) {
                    if (peekOp(")"))
                        break;
                    tuple->children.push_back(parseExpression());
                }
                expectOp(")");
                return sealed(std::move(tuple));
            }
            if (t.text == "[") {
                auto list = node(Expr::list);
                while (!acceptOp("]")) {
                    list->children.push_back(parseExpression());
                    if (!acceptOp(",")) {
                        expectOp("]");
                        break;
                    }
                }
                return sealed(std::move(list));
            }
            if (t.text == "{") {
                auto dict = node(Expr::dict);
                while (!acceptOp("}")) {
                    dict->children.push_back(parseExpression());
                    expectOp(":");
                    dict->children.push_back(parseExpression());
                    if (!acceptOp(",")) {
                        expectOp("}");
                        break;
                    }
                }
                return sealed(std::move(dict));
            }
            break;
        default: break;
        }
        syntaxError(t.line, t.kind == Token::end ? "unexpected end of tag" : "unexpected '" + t.text + "'");
    }

    ExprPtr parsePostfix(ExprPtr e)
    {
        while (true) {
            if (acceptOp(".")) {
                auto a = node(Expr::attr);
                const Token& t = peek();
                if (t.kind == Token::integer) {
                    a->kind = Expr::item;
                    auto index = node(Expr::literal);
                    index->value = Value(next().i);
                    a->children.push_back(std::move(e));
                    a->children.push_back(std::move(index));
                } else {
                    a->text = expectName();
                    a->children.push_back(std::move(e));
                }
                e = sealed(std::move(a));
            } else if (acceptOp("[")) {
                ExprPtr parts[3];
                bool isSlice = false;
                if (!peekOp(":"))
                    parts[0] = parseExpression();
                if (acceptOp(":")) {
                    isSlice = true;
                    if (!peekOp(":") && !peekOp("]"))
                        parts[1] = parseExpression();
                    if (acceptOp(":") && !peekOp("]"))
                        parts[2] = parseExpression();
                }
                expectOp("]");
                auto s = node(isSlice ? Expr::slice : Expr::item);
                s->children.push_back(std::move(e));
                if (!isSlice && !parts[0])
                    syntaxError(s->line, "empty subscript");
                for (int i = 0; i < (isSlice ? 3 : 1); ++i)
                    s->children.push_back(std::move(parts[i]));
                e = sealed(std::move(s));
            } else if (peekOp("(")) {
                next();
                auto c = node(Expr::call);
                c->children.push_back(std::move(e));
                c->args = parseArgs();
                e = sealed(std::move(c));
            } else {
                return e;
            }
        }
    }

    // After "(": arguments up to and including ")".
    CallArgs parseArgs()
    {
        CallArgs args;
        while (!acceptOp(")")) {
            if (peek().kind == Token::name && peekOp("=", 1)) {
                std::string key = next().text;
                next();
                args.named.emplace_back(std::move(key), parseExpression());
            } else {
                args.positional.push_back(parseExpression());
            }
            if (!acceptOp(",")) {
                expectOp(")");
                break;
            }
        }
        return args;
    }

    ExprPtr parseFilters(ExprPtr e)
    {
        while (true) {
            if (acceptOp("|")) {
                auto f = node(Expr::filter);
                f->text = expectName();
                f->children.push_back(std::move(e));
                if (acceptOp("("))
                    f->args = parseArgs();
                e = parsePostfix(sealed(std::move(f)));
            } else if (peekName("is")) {
                next();
                auto t = node(Expr::test);
                t->negated = acceptName("not");
                t->text = expectName();
                t->children.push_back(std::move(e));
                if (acceptOp("(")) {
                    t->args = parseArgs();
                } else {
                    // One bare argument, as in `x is divisibleby 3` or `x is sameas none`.
                    const Token& n = peek();
                    if (n.kind == Token::string || n.kind == Token::integer || n.kind == Token::floating ||
                        (n.kind == Token::name && n.text != "and" && n.text != "or" && n.text != "else" &&
                         n.text != "if" && n.text != "in" && n.text != "is" && n.text != "not"))
                        t->args.positional.push_back(parsePostfix(parsePrimary()));
                }
                e = sealed(std::move(t));
            } else {
                return e;
            }
        }
    }

    // Token helpers.
    const Token& peek(std::size_t ahead = 0) const
    {
        std::size_t i = std::min(m_pos + ahead, m_tokens->size() - 1);
        return (*m_tokens)[i];
    }
    const Token& next()
    {
        const Token& t = peek();
        if (m_pos < m_tokens->size() - 1)
            ++m_pos;
        return t;
    }
    bool peekOp(const char* op, std::size_t ahead = 0) const
    {
        const Token& t = peek(ahead);
        return t.kind == Token::op && t.text == op;
    }
    bool peekName(const char* name, std::size_t ahead = 0) const
    {
        const Token& t = peek(ahead);
        return t.kind == Token::name && t.text == name;
    }
    bool acceptOp(const char* op)
    {
        if (!peekOp(op))
            return false;
        next();
        return true;
    }
    bool acceptName(const char* name)
    {
        if (!peekName(name))
            return false;
        next();
        return true;
    }
    void expectOp(const char* op)
    {
        if (!acceptOp(op))
            syntaxError(peek().line, std::string("expected '") + op + "'");
    }
    std::string expectName()
    {
        const Token& t = next();
        if (t.kind != Token::name)
            syntaxError(t.line, "expected a name");
        return t.text;
    }
    void expectEnd()
    {
        const Token& t = peek();
        if (t.kind != Token::end)
            syntaxError(t.line, "unexpected '" + t.text + "'");
    }
    ExprPtr node(Expr::Kind kind)
    {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->line = peek().line;
        return e;
    }
    ExprPtr binaryNode(Expr::Kind kind, std::string op, ExprPtr a, ExprPtr b)
    {
        auto e = node(kind);
        e->text = std::move(op);
        e->children.push_back(std::move(a));
        e->children.push_back(std::move(b));
        return sealed(std::move(e));
    }

    struct BlockGuard {
        BlockGuard(Parser& p, int line) : parser(p)
        {
            if (++parser.m_blockDepth > kMaxBlockDepth)
                syntaxError(line, "blocks nested too deeply");
        }
        ~BlockGuard() { --parser.m_blockDepth; }
        Parser& parser;
    };

    // A node's height from its children's. Chains (`a ~ b ~ …`, `x|f|g…`, `a.b.c…`) grow the tree one
    // level per link without any recursion here, so the bound is checked on each node made.
    ExprPtr sealed(ExprPtr e)
    {
        int below = 0;
        for (const auto& c : e->children)
            if (c)
                below = std::max(below, c->height);
        for (const auto& c : e->args.positional)
            below = std::max(below, c->height);
        for (const auto& [k, c] : e->args.named)
            below = std::max(below, c->height);
        e->height = below + 1;
        if (e->height > kMaxHeight)
            syntaxError(e->line, "expression nested too deeply");
        return e;
    }

    struct DepthGuard {
        explicit DepthGuard(Parser& p) : parser(p)
        {
            if (++parser.m_depth > kMaxDepth)
                syntaxError(parser.peek().line, "expression nested too deeply");
        }
        ~DepthGuard() { --parser.m_depth; }
        Parser& parser;
    };

    std::vector<Part> m_parts;
    std::size_t m_index = 0;
    std::vector<Token>* m_tokens = nullptr;
    std::size_t m_pos = 0;
    int m_depth = 0;
    int m_blockDepth = 0;
};

// ---------------------------------------------------------------------------------------------
// Rendering

// Thrown where a printed value grows past the size bound; the render reports it with its line.
struct SizeLimitReached {};

// Likewise where a walk over a value goes deeper than this: a namespace can be put inside itself, and
// the walks recurse.
struct NestingLimitReached {};
constexpr int kMaxValueDepth = 200;

// The bytes a list takes of its own: its elements and the strings among them, which a copy of the
// list copies. Nested lists and dicts are shared, not copied.
std::size_t ownBytes(const List& l)
{
    std::size_t n = l.size() * sizeof(Value);
    for (const auto& e : l)
        if (e.isString())
            n += e.str().size();
    return n;
}

std::string pythonRepr(const Value& v, std::size_t max, int depth = 0);

std::string numberText(double d)
{
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d > 0 ? "inf" : "-inf";
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, p);
    if (s.find_first_of(".eE") == std::string::npos)
        s += ".0";
    return s;
}

std::string quoted(const std::string& s)
{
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

// A value as text; lists and dicts as Python prints them, refused past `max` bytes.
std::string toText(const Value& v, std::size_t max)
{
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

void jsonString(const std::string& s, std::string& out)
{
    out += '"';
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

// JSON as Python's json.dumps writes it (", " and ": " separators; with an indent, "," at line ends).
// `indent` < 0 writes one line. Refused once `out` passes `max` bytes.
void toJson(const Value& v, std::int64_t indent, std::size_t level, std::string& out, std::size_t max)
{
    auto newline = [&](std::size_t l) {
        // indent ≤ max (checked by the caller) and l is a nesting depth: no wrap.
        const std::size_t pad = static_cast<std::size_t>(indent) * l;
        if (pad > max || out.size() + pad + 1 > max)
            throw SizeLimitReached{};
        out += '\n';
        out.append(pad, ' ');
    };
    if (out.size() > max)
        throw SizeLimitReached{};
    if (level > kMaxValueDepth)
        throw NestingLimitReached{};
    if (v.isList()) {
        const auto& l = v.list();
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
            toJson(l[i], indent, level + 1, out, max);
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
        out += '{';
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i)
                out += indent >= 0 ? "," : ", ";
            if (indent >= 0)
                newline(level + 1);
            jsonString(items[i].first, out);
            out += ": ";
            toJson(items[i].second, indent, level + 1, out, max);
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
        out += "null";
    }
}

bool truthy(const Value& v)
{
    return std::visit(
        [](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Undefined> || std::is_same_v<T, std::nullptr_t>)
                return false;
            else if constexpr (std::is_same_v<T, bool>)
                return x;
            else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>)
                return x != 0;
            else if constexpr (std::is_same_v<T, std::string>)
                return !x.empty();
            else if constexpr (std::is_same_v<T, ListPtr>)
                return !x->empty();
            else if constexpr (std::is_same_v<T, DictPtr>)
                return !x->items.empty();
            else
                return true;
        },
        v.v);
}

bool equal(const Value& a, const Value& b, int depth = 0)
{
    if (depth > kMaxValueDepth)
        throw NestingLimitReached{};
    if ((a.isNumber() || a.isBool()) && (b.isNumber() || b.isBool())) {
        if (a.isFloat() || b.isFloat())
            return a.number() == b.number();
        return a.integer() == b.integer();
    }
    if (a.isString() && b.isString())
        return a.str() == b.str();
    if (a.isNone() && b.isNone())
        return true;
    if (a.isUndefined() && b.isUndefined())
        return true;
    if (a.isList() && b.isList()) {
        const auto &x = a.list(), &y = b.list();
        if (x.size() != y.size())
            return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!equal(x[i], y[i], depth + 1))
                return false;
        return true;
    }
    if (a.isDict() && b.isDict()) {
        const auto &x = a.dict(), &y = b.dict();
        if (x.items.size() != y.items.size())
            return false;
        for (const auto& [k, v] : x.items) {
            const Value* o = y.find(k);
            if (!o || !equal(v, *o, depth + 1))
                return false;
        }
        return true;
    }
    if (a.isCallable() && b.isCallable())
        return std::get<CallablePtr>(a.v) == std::get<CallablePtr>(b.v);
    return false;
}

std::string typeName(const Value& v)
{
    static const char* names[] = {"undefined", "none", "boolean", "integer", "float",
                                  "string",    "list", "dict",    "function"};
    return names[v.v.index()];
}

// Code points of a string, for indexing and slicing as Python does.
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

bool isAscii(const std::string& s)
{
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

struct Interpreter {
    const ChatTemplate::Limits& limits;
    std::string out;
    std::vector<std::unordered_map<std::string, Value>> scopes;
    std::size_t iterations = 0;
    std::size_t callDepth = 0;
    int line = 0;
    std::size_t held = 0; // bytes of outer output set aside while a macro or set block renders

    // Namespaces are the one mutable value, so the one way to a reference cycle (`ns.self = ns`):
    // their members are dropped when the render ends, which frees any cycle.
    std::vector<std::weak_ptr<DictData>> namespaces = {};
    std::size_t pruneNamespacesAt = 64;

    ~Interpreter()
    {
        for (const auto& weak : namespaces)
            if (auto ns = weak.lock()) {
                ns->items.clear();
                ns->index.clear();
            }
    }

    void track(const DictPtr& ns)
    {
        if (namespaces.size() == pruneNamespacesAt) {
            std::erase_if(namespaces, [](const auto& weak) { return weak.expired(); });
            pruneNamespacesAt = std::max<std::size_t>(64, 2 * namespaces.size());
        }
        namespaces.push_back(ns);
    }

    enum class Flow { normal, breakLoop, continueLoop };

    [[noreturn]] void error(const std::string& message) const
    {
        throw ChatTemplateError(ChatTemplateErrorKind::runtime,
                                "Chat template error at line " + std::to_string(line) + ": " + message + ".");
    }
    [[noreturn]] void limit(const std::string& what) const
    {
        throw ChatTemplateError(ChatTemplateErrorKind::limitExceeded,
                                "Chat template stopped at line " + std::to_string(line) + ": " + what + ".");
    }

    void emit(std::string_view s)
    {
        // held + out.size() never passes the bound, so the subtraction cannot wrap.
        if (s.size() > limits.maxOutputBytes - held - out.size())
            limit("the output exceeds its size limit");
        out += s;
    }

    // Every string and list a template builds counts against the output's bound.
    std::size_t maxBytes() const { return limits.maxOutputBytes; }
    void checkBytes(std::size_t bytes) const
    {
        if (bytes > limits.maxOutputBytes)
            limit("a value exceeds its size limit");
    }
    Value list(List items) const
    {
        checkBytes(ownBytes(items));
        return makeList(std::move(items));
    }

    void countIteration()
    {
        if (++iterations > limits.maxLoopIterations)
            limit("too many loop iterations");
    }

    Value lookup(const std::string& name) const
    {
        for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
            auto found = it->find(name);
            if (found != it->end())
                return found->second;
        }
        return Value::undefined(name);
    }

    void assign(const std::string& name, Value v) { scopes.back()[name] = std::move(v); }

    // Statements -------------------------------------------------------------------------------

    Flow run(const Body& body)
    {
        for (const auto& s : body) {
            Flow f = exec(*s);
            if (f != Flow::normal)
                return f;
        }
        return Flow::normal;
    }

    // Statements, expressions and macro calls inside one another, over the whole render: each level
    // is a few frames of the native stack.
    static constexpr int kMaxNesting = 1000;
    int nesting = 0;
    struct Nesting {
        explicit Nesting(Interpreter& i) : in(i)
        {
            if (++in.nesting > kMaxNesting) {
                --in.nesting;
                in.limit("the template nests too deeply");
            }
        }
        ~Nesting() { --in.nesting; }
        Interpreter& in;
    };

    Flow exec(const Stmt& s)
    {
        Nesting level(*this);
        return execStatement(s);
    }

    Flow execStatement(const Stmt& s)
    {
        line = s.line;
        switch (s.kind) {
        case Stmt::textStmt: emit(s.text); break;
        case Stmt::outputStmt: {
            Value v = eval(*s.expr);
            emit(toText(v, maxBytes()));
            break;
        }
        case Stmt::ifStmt:
            for (const auto& [condition, body] : s.branches) {
                line = s.line;
                if (truthy(eval(*condition)))
                    return run(body);
            }
            return run(s.elseBody);
        case Stmt::forStmt: return execFor(s);
        case Stmt::setStmt: {
            Value v = eval(*s.expr);
            if (s.attributeTarget) {
                Value target = lookup(s.targets[0]);
                if (!target.isDict() || !target.dict().isNamespace)
                    error("cannot assign an attribute of '" + s.targets[0] + "', which is not a namespace");
                target.dict().set(s.targets[1], std::move(v));
            } else if (s.targets.size() == 1) {
                assign(s.targets[0], std::move(v));
            } else {
                unpack(s.targets, v);
            }
            break;
        }
        case Stmt::setBlockStmt: {
            std::string saved = std::move(out);
            out.clear();
            held += saved.size();
            try {
                run(s.body);
            } catch (...) {
                held -= saved.size();
                throw;
            }
            held -= saved.size();
            std::string captured = std::move(out);
            out = std::move(saved);
            assign(s.targets[0], Value(std::move(captured)));
            break;
        }
        case Stmt::macroStmt: defineMacro(s); break;
        case Stmt::breakStmt: return Flow::breakLoop;
        case Stmt::continueStmt: return Flow::continueLoop;
        case Stmt::bodyStmt: return run(s.body);
        }
        return Flow::normal;
    }

    void unpack(const std::vector<std::string>& targets, const Value& v)
    {
        List items = iterate(v);
        if (items.size() != targets.size())
            error("cannot unpack " + std::to_string(items.size()) + " values into " + std::to_string(targets.size()));
        for (std::size_t i = 0; i < targets.size(); ++i)
            assign(targets[i], items[i]);
    }

    List iterate(const Value& v)
    {
        if (v.isList())
            return v.list();
        if (v.isDict()) {
            List keys;
            for (const auto& [k, e] : v.dict().items)
                keys.emplace_back(k);
            return keys;
        }
        if (v.isString()) {
            List chars;
            const std::string& s = v.str();
            std::size_t count = 0;
            for (std::size_t i = 0; i < s.size(); i += utf8::sequenceLength(s, i))
                ++count;
            checkBytes(count * sizeof(Value));
            chars.reserve(count);
            for (std::size_t i = 0; i < s.size();) {
                std::size_t n = utf8::sequenceLength(s, i);
                chars.emplace_back(s.substr(i, n));
                i += n;
            }
            return chars;
        }
        if (v.isUndefined() || v.isNone())
            return {};
        error("a " + typeName(v) + " is not iterable");
    }

    Flow execFor(const Stmt& s)
    {
        Value iterable = eval(*s.expr);
        List items = iterate(iterable);
        scopes.emplace_back();
        if (s.filter) {
            List kept;
            for (const auto& item : items) {
                countIteration();
                bindTargets(s.targets, item);
                if (truthy(eval(*s.filter)))
                    kept.push_back(item);
            }
            items = std::move(kept);
        }
        if (items.empty()) {
            scopes.pop_back();
            return run(s.elseBody);
        }
        auto loopValue = makeDict();
        auto& loop = loopValue.dict();
        auto length = static_cast<std::int64_t>(items.size());
        for (std::int64_t i = 0; i < length; ++i) {
            countIteration();
            loop.set("index0", Value(i));
            loop.set("index", Value(i + 1));
            loop.set("revindex", Value(length - i));
            loop.set("revindex0", Value(length - i - 1));
            loop.set("first", Value(i == 0));
            loop.set("last", Value(i == length - 1));
            loop.set("length", Value(length));
            loop.set("previtem", i > 0 ? items[i - 1] : Value::undefined("previtem"));
            loop.set("nextitem", i + 1 < length ? items[i + 1] : Value::undefined("nextitem"));
            // A fresh loop object each pass keeps one captured by a nested macro stable.
            auto snapshot = std::make_shared<DictData>(loop);
            scopes.back()["loop"] = Value(snapshot);
            bindTargets(s.targets, items[i]);
            Flow f = run(s.body);
            if (f == Flow::breakLoop)
                break;
        }
        scopes.pop_back();
        return Flow::normal;
    }

    void bindTargets(const std::vector<std::string>& targets, const Value& item)
    {
        if (targets.size() == 1)
            assign(targets[0], item);
        else
            unpack(targets, item);
    }

    void defineMacro(const Stmt& s)
    {
        const Stmt* macro = &s;
        // Macros see the template's top-level names, not the caller's locals.
        assign(s.text, makeCallable(s.text, [macro](Interpreter& in, const Args& args) {
                   if (++in.callDepth > in.limits.maxCallDepth)
                       in.limit("macros nested too deeply");
                   std::unordered_map<std::string, Value> locals;
                   for (std::size_t i = 0; i < macro->params.size(); ++i) {
                       const auto& [name, def] = macro->params[i];
                       const Value* given = args.get(i, name.c_str());
                       if (given)
                           locals[name] = *given;
                       else if (def)
                           locals[name] = in.eval(*def);
                       else
                           locals[name] = Value::undefined(name);
                   }
                   if (args.positional.size() > macro->params.size())
                       in.error("macro '" + macro->text + "' takes fewer arguments");
                   auto savedScopes = std::move(in.scopes);
                   in.scopes.clear();
                   in.scopes.push_back(savedScopes.front());
                   in.scopes.push_back(std::move(locals));
                   std::string savedOut = std::move(in.out);
                   in.out.clear();
                   in.held += savedOut.size();
                   int savedLine = in.line;
                   try {
                       in.run(macro->body);
                   } catch (...) {
                       in.held -= savedOut.size();
                       in.scopes = std::move(savedScopes);
                       in.out = std::move(savedOut);
                       --in.callDepth;
                       throw;
                   }
                   in.held -= savedOut.size();
                   std::string result = std::move(in.out);
                   in.out = std::move(savedOut);
                   in.scopes = std::move(savedScopes);
                   in.line = savedLine;
                   --in.callDepth;
                   return Value(std::move(result));
               }));
    }

    // Expressions ------------------------------------------------------------------------------

    Value eval(const Expr& e)
    {
        Nesting level(*this);
        return evalNode(e);
    }

    Value evalNode(const Expr& e)
    {
        switch (e.kind) {
        case Expr::literal: return e.value;
        case Expr::name: return lookup(e.text);
        case Expr::list: {
            List items;
            for (const auto& c : e.children)
                items.push_back(eval(*c));
            return list(std::move(items));
        }
        case Expr::dict: {
            auto d = makeDict();
            for (std::size_t i = 0; i + 1 < e.children.size(); i += 2) {
                Value k = eval(*e.children[i]);
                if (!k.isString())
                    error("dictionary keys must be strings");
                d.dict().set(k.str(), eval(*e.children[i + 1]));
            }
            return d;
        }
        case Expr::attr: return attribute(eval(*e.children[0]), e.text, e);
        case Expr::item: return item(eval(*e.children[0]), eval(*e.children[1]), e);
        case Expr::slice: return slice(e);
        case Expr::call: return call(e);
        case Expr::filter: return filter(e);
        case Expr::test: {
            bool result = test(e);
            return Value(e.negated ? !result : result);
        }
        case Expr::neg: {
            Value v = eval(*e.children[0]);
            if (v.isInt() || v.isBool())
                return Value(subtract(0, v.integer()));
            if (v.isFloat())
                return Value(-v.number());
            error("cannot negate a " + typeName(v));
        }
        case Expr::pos: return eval(*e.children[0]);
        case Expr::notOp: return Value(!truthy(eval(*e.children[0])));
        case Expr::andOp: {
            Value a = eval(*e.children[0]);
            return truthy(a) ? eval(*e.children[1]) : a;
        }
        case Expr::orOp: {
            Value a = eval(*e.children[0]);
            return truthy(a) ? a : eval(*e.children[1]);
        }
        case Expr::cond:
            if (truthy(eval(*e.children[1])))
                return eval(*e.children[0]);
            return e.children[2] ? eval(*e.children[2]) : Value::undefined("");
        case Expr::binary: return binary(e);
        }
        error("bad expression");
    }

    void requireDefined(const Value& v, const Expr& e, const std::string& what)
    {
        if (!v.isUndefined())
            return;
        const auto& name = std::get<Undefined>(v.v).name;
        (void)e;
        error("cannot read " + what + " of an undefined value" + (name.empty() ? "" : " '" + name + "'"));
    }

    Value attribute(const Value& object, const std::string& name, const Expr& e)
    {
        requireDefined(object, e, "'" + name + "'");
        if (Value method = boundMethod(object, name); !method.isUndefined())
            return method;
        if (object.isDict()) {
            if (const Value* v = object.dict().find(name))
                return *v;
        }
        return Value::undefined(name);
    }

    Value item(const Value& object, const Value& key, const Expr& e)
    {
        requireDefined(object, e, "an item");
        if (object.isDict()) {
            if (key.isString()) {
                if (const Value* v = object.dict().find(key.str()))
                    return *v;
                return Value::undefined(key.str());
            }
            return Value::undefined("");
        }
        if ((object.isList() || object.isString()) && (key.isInt() || key.isBool())) {
            std::int64_t i = key.integer();
            if (object.isList()) {
                auto n = static_cast<std::int64_t>(object.list().size());
                if (i < 0)
                    i += n;
                if (i < 0 || i >= n)
                    return Value::undefined("");
                return object.list()[static_cast<std::size_t>(i)];
            }
            std::u32string cps = codePoints(object.str());
            auto n = static_cast<std::int64_t>(cps.size());
            if (i < 0)
                i += n;
            if (i < 0 || i >= n)
                return Value::undefined("");
            return Value(utf8::encode(cps[static_cast<std::size_t>(i)]));
        }
        if (key.isString())
            return attribute(object, key.str(), e);
        return Value::undefined("");
    }

    Value slice(const Expr& e)
    {
        Value object = eval(*e.children[0]);
        auto bound = [&](int k) -> std::optional<std::int64_t> {
            if (!e.children[k])
                return std::nullopt;
            Value v = eval(*e.children[k]);
            if (v.isNone())
                return std::nullopt;
            if (!v.isInt() && !v.isBool())
                error("slice bounds must be integers");
            return v.integer();
        };
        auto start = bound(1), stop = bound(2), step = bound(3);
        std::int64_t st = step.value_or(1);
        if (st == 0)
            error("slice step cannot be zero");
        auto pick = [&](std::int64_t n, auto&& take) {
            std::int64_t b, en;
            auto clamp = [&](std::optional<std::int64_t> v, std::int64_t def) {
                if (!v)
                    return def;
                std::int64_t x = *v < 0 ? *v + n : *v;
                if (st > 0)
                    return std::clamp<std::int64_t>(x, 0, n);
                return std::clamp<std::int64_t>(x, -1, n - 1);
            };
            b = clamp(start, st > 0 ? 0 : n - 1);
            en = clamp(stop, st > 0 ? n : -1);
            for (std::int64_t i = b; st > 0 ? i < en : i > en;) {
                take(static_cast<std::size_t>(i));
                if (__builtin_add_overflow(i, st, &i))
                    break; // past either end
            }
        };
        if (object.isList()) {
            const auto& l = object.list();
            List out;
            pick(static_cast<std::int64_t>(l.size()), [&](std::size_t i) { out.push_back(l[i]); });
            return makeList(std::move(out));
        }
        if (object.isString()) {
            if (isAscii(object.str())) {
                const auto& s = object.str();
                std::string out;
                pick(static_cast<std::int64_t>(s.size()), [&](std::size_t i) { out += s[i]; });
                return Value(std::move(out));
            }
            std::u32string cps = codePoints(object.str()), out;
            pick(static_cast<std::int64_t>(cps.size()), [&](std::size_t i) { out += cps[i]; });
            return Value(fromCodePoints(out));
        }
        requireDefined(object, e, "a slice");
        error("cannot slice a " + typeName(object));
    }

    Args evalArgs(const CallArgs& a)
    {
        Args args;
        for (const auto& p : a.positional)
            args.positional.push_back(eval(*p));
        for (const auto& [k, v] : a.named)
            args.named.emplace_back(k, eval(*v));
        return args;
    }

    Value call(const Expr& e)
    {
        Value callee = eval(*e.children[0]);
        Args args = evalArgs(e.args);
        if (!callee.isCallable()) {
            std::string name = e.children[0]->kind == Expr::name   ? e.children[0]->text
                               : e.children[0]->kind == Expr::attr ? e.children[0]->text
                                                                   : "";
            error("'" + name + "' is not a function");
        }
        int savedLine = line;
        Value result = std::get<CallablePtr>(callee.v)->call(*this, args);
        line = savedLine;
        return result;
    }

    Value binary(const Expr& e)
    {
        Value a = eval(*e.children[0]);
        Value b = eval(*e.children[1]);
        const std::string& op = e.text;
        if (op == "==")
            return Value(equal(a, b));
        if (op == "!=")
            return Value(!equal(a, b));
        if (op == "~") {
            std::string left = toText(a, maxBytes()), right = toText(b, maxBytes());
            checkBytes(left.size() + right.size());
            return Value(left + right);
        }
        if (op == "in" || op == "not in") {
            bool found = contains(b, a);
            return Value(op == "in" ? found : !found);
        }
        bool numbers = (a.isNumber() || a.isBool()) && (b.isNumber() || b.isBool());
        if (op == "<" || op == "<=" || op == ">" || op == ">=") {
            int c;
            if (numbers)
                c = a.number() < b.number() ? -1 : a.number() > b.number() ? 1 : 0;
            else if (a.isString() && b.isString())
                c = a.str().compare(b.str()) < 0 ? -1 : a.str() == b.str() ? 0 : 1;
            else
                error("cannot compare a " + typeName(a) + " with a " + typeName(b));
            if (op == "<")
                return Value(c < 0);
            if (op == "<=")
                return Value(c <= 0);
            if (op == ">")
                return Value(c > 0);
            return Value(c >= 0);
        }
        if (op == "+") {
            if (a.isString() && b.isString()) {
                checkBytes(a.str().size() + b.str().size());
                return Value(a.str() + b.str());
            }
            if (a.isList() && b.isList()) {
                checkBytes(ownBytes(a.list()) + ownBytes(b.list()));
                List l = a.list();
                l.insert(l.end(), b.list().begin(), b.list().end());
                return makeList(std::move(l));
            }
        }
        if (op == "*") {
            auto repeat = [&](const Value& seq, std::int64_t n) -> Value {
                n = std::max<std::int64_t>(n, 0);
                // Compared by division: the product of the two may not fit.
                auto tooLong = [&](std::size_t bytes) {
                    return n > 0 && bytes > limits.maxOutputBytes / std::uint64_t(n);
                };
                if (seq.isString()) {
                    if (tooLong(seq.str().size()))
                        limit("a repeated string is too long");
                    std::string s;
                    for (std::int64_t i = 0; i < n; ++i)
                        s += seq.str();
                    return Value(std::move(s));
                }
                if (tooLong(ownBytes(seq.list())) ||
                    (n > 0 && seq.list().size() > limits.maxLoopIterations / std::uint64_t(n)))
                    limit("a repeated list is too long");
                List l;
                for (std::int64_t i = 0; i < n; ++i)
                    l.insert(l.end(), seq.list().begin(), seq.list().end());
                return makeList(std::move(l));
            };
            if ((a.isString() || a.isList()) && (b.isInt() || b.isBool()))
                return repeat(a, b.integer());
            if ((b.isString() || b.isList()) && (a.isInt() || a.isBool()))
                return repeat(b, a.integer());
        }
        if (!numbers)
            error("unsupported operand types for " + op + ": " + typeName(a) + " and " + typeName(b));
        bool integers = !a.isFloat() && !b.isFloat();
        // Integers are 64 bits wide here, where Python's have no bound: a result that does not fit
        // is an error rather than a wrapped value.
        if (op == "+")
            return integers ? Value(add(a.integer(), b.integer())) : Value(a.number() + b.number());
        if (op == "-")
            return integers ? Value(subtract(a.integer(), b.integer())) : Value(a.number() - b.number());
        if (op == "*")
            return integers ? Value(multiply(a.integer(), b.integer())) : Value(a.number() * b.number());
        if (op == "**") {
            if (integers && b.integer() >= 0)
                return Value(power(a.integer(), b.integer()));
            return Value(std::pow(a.number(), b.number()));
        }
        if (b.number() == 0)
            error("division by zero");
        if (op == "/")
            return Value(a.number() / b.number());
        // x // -1 and x % -1 are spelled out: the machine division traps on the smallest integer.
        if (integers && b.integer() == -1) {
            if (op == "//")
                return Value(subtract(0, a.integer()));
            if (op == "%")
                return Value(std::int64_t(0));
        }
        if (op == "//") {
            if (integers) {
                std::int64_t q = a.integer() / b.integer();
                if ((a.integer() % b.integer() != 0) && ((a.integer() < 0) != (b.integer() < 0)))
                    --q;
                return Value(q);
            }
            return Value(std::floor(a.number() / b.number()));
        }
        if (op == "%") {
            if (integers) {
                std::int64_t r = a.integer() % b.integer();
                if (r != 0 && ((r < 0) != (b.integer() < 0)))
                    r += b.integer();
                return Value(r);
            }
            double r = std::fmod(a.number(), b.number());
            if (r != 0 && ((r < 0) != (b.number() < 0)))
                r += b.number();
            return Value(r);
        }
        error("unknown operator " + op);
    }

    std::int64_t add(std::int64_t a, std::int64_t b) const
    {
        std::int64_t r = 0;
        if (__builtin_add_overflow(a, b, &r))
            error("integer overflow");
        return r;
    }
    std::int64_t subtract(std::int64_t a, std::int64_t b) const
    {
        std::int64_t r = 0;
        if (__builtin_sub_overflow(a, b, &r))
            error("integer overflow");
        return r;
    }
    std::int64_t multiply(std::int64_t a, std::int64_t b) const
    {
        std::int64_t r = 0;
        if (__builtin_mul_overflow(a, b, &r))
            error("integer overflow");
        return r;
    }

    // base ** exponent (exponent ≥ 0) by squaring, every step checked.
    std::int64_t power(std::int64_t base, std::int64_t exponent) const
    {
        std::int64_t result = 1;
        while (exponent > 0) {
            if (exponent & 1)
                result = multiply(result, base);
            exponent >>= 1;
            if (exponent > 0)
                base = multiply(base, base);
        }
        return result;
    }

    bool contains(const Value& container, const Value& needle)
    {
        if (container.isString()) {
            if (!needle.isString())
                error("'in <string>' needs a string on the left");
            return container.str().find(needle.str()) != std::string::npos;
        }
        if (container.isList()) {
            for (const auto& e : container.list())
                if (equal(e, needle))
                    return true;
            return false;
        }
        if (container.isDict())
            return needle.isString() && container.dict().find(needle.str()) != nullptr;
        if (container.isUndefined() || container.isNone())
            return false;
        error("a " + typeName(container) + " cannot hold other values");
    }

    // Methods of strings, dicts and lists -------------------------------------------------------

    // Strips whole characters: those of `chars`, else whitespace.
    static std::string stripChars(const std::string& s, const Args& args, bool left, bool right)
    {
        const Value* chars = args.get(0, "chars");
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
        if (right)
            for (Char c{}; e > b && isStripped((c = charBefore(s, e)).cp);)
                e -= c.length;
        return s.substr(b, e - b);
    }

    std::string argString(const Args& args, std::size_t position, const char* name, const std::string& method)
    {
        const Value* v = args.get(position, name);
        if (!v || !v->isString())
            error(method + " needs a string argument");
        return v->str();
    }

    Value boundMethod(const Value& object, const std::string& name)
    {
        auto bind = [&](auto fn) {
            Value self = object;
            return makeCallable(name, [self, fn](Interpreter& in, const Args& args) { return fn(in, self, args); });
        };
        if (object.isString()) {
            if (name == "strip" || name == "lstrip" || name == "rstrip") {
                bool l = name != "rstrip", r = name != "lstrip";
                return bind([l, r](Interpreter&, const Value& s, const Args& a) {
                    return Value(stripChars(s.str(), a, l, r));
                });
            }
            if (name == "startswith" || name == "endswith") {
                bool start = name == "startswith";
                return bind([start](Interpreter& in, const Value& s, const Args& a) {
                    const Value* p = a.get(0, "prefix");
                    if (!p)
                        in.error("startswith/endswith needs an argument");
                    List options = p->isList() ? p->list() : List{*p};
                    for (const auto& o : options) {
                        if (!o.isString())
                            in.error("startswith/endswith needs strings");
                        if (start ? s.str().starts_with(o.str()) : s.str().ends_with(o.str()))
                            return Value(true);
                    }
                    return Value(false);
                });
            }
            if (name == "upper" || name == "lower")
                return bind([upper = name == "upper"](Interpreter&, const Value& s, const Args&) {
                    return Value(upper ? upperText(s.str()) : lowerText(s.str()));
                });
            if (name == "title" || name == "capitalize")
                return bind([title = name == "title"](Interpreter&, const Value& s, const Args&) {
                    return Value(recase(s.str(), title));
                });
            if (name == "split" || name == "rsplit")
                return bind([](Interpreter& in, const Value& s, const Args& a) { return splitString(in, s.str(), a); });
            if (name == "splitlines")
                return bind([](Interpreter& in, const Value& s, const Args&) {
                    List lines;
                    std::string cur;
                    const auto& str = s.str();
                    for (std::size_t i = 0; i < str.size(); ++i) {
                        if (str[i] == '\n' || str[i] == '\r') {
                            in.checkBytes((lines.size() + 1) * sizeof(Value) + i);
                            lines.emplace_back(cur);
                            cur.clear();
                            if (str[i] == '\r' && i + 1 < str.size() && str[i + 1] == '\n')
                                ++i;
                        } else {
                            cur += str[i];
                        }
                    }
                    if (!cur.empty())
                        lines.emplace_back(cur);
                    return makeList(std::move(lines));
                });
            if (name == "replace")
                return bind([](Interpreter& in, const Value& s, const Args& a) {
                    std::string from = in.argString(a, 0, "old", "replace"), to = in.argString(a, 1, "new", "replace");
                    const Value* count = a.get(2, "count");
                    return Value(replaceText(in, s.str(), from, to, count && count->isInt() ? count->integer() : -1));
                });
            if (name == "find" || name == "count")
                return bind([find = name == "find"](Interpreter& in, const Value& s, const Args& a) {
                    std::string sub = in.argString(a, 0, "sub", find ? "find" : "count");
                    if (find) {
                        auto p = s.str().find(sub);
                        return Value(p == std::string::npos
                                         ? std::int64_t(-1)
                                         : static_cast<std::int64_t>(codePoints(s.str().substr(0, p)).size()));
                    }
                    std::int64_t n = 0;
                    if (sub.empty())
                        return Value(static_cast<std::int64_t>(codePoints(s.str()).size() + 1));
                    for (auto p = s.str().find(sub); p != std::string::npos; p = s.str().find(sub, p + sub.size()))
                        ++n;
                    return Value(n);
                });
            if (name == "join")
                return bind([](Interpreter& in, const Value& s, const Args& a) {
                    const Value* items = a.get(0, "iterable");
                    if (!items)
                        in.error("join needs an argument");
                    std::string r;
                    bool first = true;
                    for (const auto& e : in.iterate(*items)) {
                        if (!first)
                            r += s.str();
                        first = false;
                        r += toText(e, in.maxBytes());
                        in.checkBytes(r.size());
                    }
                    return Value(std::move(r));
                });
            if (name == "isdigit" || name == "isalpha" || name == "isspace")
                return bind([name](Interpreter&, const Value& s, const Args&) {
                    const auto& str = s.str();
                    if (str.empty())
                        return Value(false);
                    for (unsigned char c : str) {
                        bool ok = name == "isdigit"   ? std::isdigit(c) != 0
                                  : name == "isalpha" ? std::isalpha(c) != 0
                                                      : std::isspace(c) != 0;
                        if (!ok)
                            return Value(false);
                    }
                    return Value(true);
                });
            return Value::undefined(name);
        }
        if (object.isDict() && !object.dict().isNamespace) {
            if (name == "items" || name == "keys" || name == "values")
                return bind([name](Interpreter&, const Value& d, const Args&) {
                    List out;
                    for (const auto& [k, v] : d.dict().items) {
                        if (name == "items")
                            out.push_back(makeList({Value(k), v}));
                        else if (name == "keys")
                            out.emplace_back(k);
                        else
                            out.push_back(v);
                    }
                    return makeList(std::move(out));
                });
            if (name == "get")
                return bind([](Interpreter& in, const Value& d, const Args& a) {
                    std::string key = in.argString(a, 0, "key", "get");
                    if (const Value* v = d.dict().find(key))
                        return *v;
                    const Value* def = a.get(1, "default");
                    return def ? *def : Value(nullptr);
                });
        }
        return Value::undefined(name);
    }

    // Python's str.title (a cased character after a cased one is lowered, any other titled) and
    // str.capitalize (the first character titled, the rest lowered).
    static std::string recase(const std::string& s, bool title)
    {
        if (s.empty())
            return s;
        if (!title) {
            const Char first = charAt(s, 0);
            return (first.cp == kNoCharacter ? s.substr(0, 1) : titleChar(first.cp)) +
                   lowerText(std::string_view(s).substr(first.length));
        }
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
    static std::string titleFilter(const std::string& s)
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

    static std::string replaceText(Interpreter& in, const std::string& s, const std::string& from,
                                   const std::string& to, std::int64_t count)
    {
        if (from.empty())
            return s;
        std::string out;
        std::size_t start = 0;
        for (auto p = s.find(from); p != std::string::npos && count != 0; p = s.find(from, start), --count) {
            out.append(s, start, p - start);
            out += to;
            start = p + from.size();
            if (out.size() > in.limits.maxOutputBytes)
                in.limit("a replaced string is too long");
        }
        out.append(s, start);
        return out;
    }

    static Value splitString(Interpreter& in, const std::string& s, const Args& a)
    {
        const Value* sep = a.get(0, "sep");
        const Value* maxsplit = a.get(1, "maxsplit");
        std::int64_t limit = maxsplit && maxsplit->isInt() ? maxsplit->integer() : -1;
        List parts;
        if (!sep || sep->isNone()) {
            std::size_t i = 0;
            Char c{};
            while (i < s.size()) {
                while (i < s.size() && isPythonSpace((c = charAt(s, i)).cp))
                    i += c.length;
                if (i >= s.size())
                    break;
                if (limit == 0) {
                    parts.emplace_back(s.substr(i)); // the rest keeps its trailing whitespace
                    break;
                }
                std::size_t b = i;
                while (i < s.size() && !isPythonSpace((c = charAt(s, i)).cp))
                    i += c.length;
                in.checkBytes((parts.size() + 1) * sizeof(Value) + i);
                parts.emplace_back(s.substr(b, i - b));
                --limit;
            }
            return makeList(std::move(parts));
        }
        if (!sep->isString() || sep->str().empty())
            in.error("split needs a non-empty separator");
        const std::string& d = sep->str();
        std::size_t start = 0;
        for (auto p = s.find(d); p != std::string::npos && limit != 0; p = s.find(d, start), --limit) {
            in.checkBytes((parts.size() + 1) * sizeof(Value) + p);
            parts.emplace_back(s.substr(start, p - start));
            start = p + d.size();
        }
        parts.emplace_back(s.substr(start));
        return makeList(std::move(parts));
    }

    // Filters and tests ------------------------------------------------------------------------

    Value filter(const Expr& e)
    {
        Value v = eval(*e.children[0]);
        Args args = evalArgs(e.args);
        return applyFilter(e.text, v, args);
    }

    Value applyFilter(const std::string& name, const Value& v, const Args& args)
    {
        auto text = [&]() {
            if (v.isUndefined())
                return std::string();
            return toText(v, maxBytes());
        };
        if (name == "trim")
            return Value(stripChars(text(), args, true, true));
        if (name == "length" || name == "count") {
            if (v.isString())
                return Value(static_cast<std::int64_t>(codePoints(v.str()).size()));
            if (v.isList())
                return Value(static_cast<std::int64_t>(v.list().size()));
            if (v.isDict())
                return Value(static_cast<std::int64_t>(v.dict().items.size()));
            if (v.isUndefined())
                return Value(std::int64_t(0));
            error("a " + typeName(v) + " has no length");
        }
        if (name == "title")
            return Value(titleFilter(text()));
        if (name == "upper" || name == "lower" || name == "capitalize")
            return boundMethodCall(Value(text()), name, {});
        if (name == "replace")
            return boundMethodCall(Value(text()), "replace", args);
        if (name == "string")
            return Value(text());
        if (name == "safe" || name == "e" || name == "escape") {
            if (name == "safe")
                return v;
            std::string out;
            for (char c : text()) {
                switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&#34;"; break;
                case '\'': out += "&#39;"; break;
                default: out += c;
                }
            }
            checkBytes(out.size());
            return Value(out);
        }
        if (name == "tojson") {
            const Value* indent = args.get(0, "indent");
            std::string out;
            const std::int64_t width = indent && indent->isInt() ? indent->integer() : -1;
            if (width > 0 && std::uint64_t(width) > maxBytes())
                limit("the output exceeds its size limit");
            toJson(v, width, 0, out, maxBytes());
            return Value(std::move(out));
        }
        if (name == "default" || name == "d") {
            const Value* def = args.get(0, "default_value");
            const Value* boolean = args.get(1, "boolean");
            bool useDefault = v.isUndefined() || (boolean && truthy(*boolean) && !truthy(v));
            return useDefault ? (def ? *def : Value(std::string())) : v;
        }
        if (name == "join") {
            const Value* sep = args.get(0, "d");
            const Value* attr = args.get(1, "attribute");
            std::string out;
            bool first = true;
            for (const auto& e : iterate(v)) {
                if (!first)
                    out += sep ? toText(*sep, maxBytes()) : "";
                first = false;
                out += toText(attr ? pick(e, *attr) : e, maxBytes());
                if (out.size() > limits.maxOutputBytes)
                    limit("the output exceeds its size limit");
            }
            return Value(std::move(out));
        }
        if (name == "first" || name == "last") {
            List items = iterate(v);
            if (items.empty())
                return Value::undefined(name);
            return name == "first" ? items.front() : items.back();
        }
        if (name == "items") {
            if (v.isUndefined())
                return makeList({});
            if (!v.isDict())
                error("items needs a mapping");
            return boundMethodCall(v, "items", {});
        }
        if (name == "list")
            return makeList(iterate(v));
        if (name == "reverse") {
            if (v.isString()) {
                std::u32string cps = codePoints(v.str());
                std::reverse(cps.begin(), cps.end());
                return Value(fromCodePoints(cps));
            }
            List items = iterate(v);
            std::reverse(items.begin(), items.end());
            return makeList(std::move(items));
        }
        if (name == "int") {
            if (v.isString()) {
                std::int64_t r = 0;
                auto s = stripChars(v.str(), {}, true, true);
                auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), r);
                if (ec != std::errc()) {
                    const Value* def = args.get(0, "default");
                    return def ? *def : Value(std::int64_t(0));
                }
                return Value(r);
            }
            if (v.isFloat()) {
                // Below 2^63 in magnitude (and not NaN) the truncation is defined.
                const double d = std::trunc(v.number());
                if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
                    error("cannot convert " + numberText(v.number()) + " to an integer");
                return Value(static_cast<std::int64_t>(d));
            }
            if (v.isInt() || v.isBool())
                return Value(v.integer());
            return Value(std::int64_t(0));
        }
        if (name == "float") {
            if (v.isString())
                return Value(std::strtod(v.str().c_str(), nullptr));
            if (v.isNumber() || v.isBool())
                return Value(v.number());
            return Value(0.0);
        }
        if (name == "abs") {
            if (v.isInt())
                return Value(v.integer() < 0 ? subtract(0, v.integer()) : v.integer());
            if (v.isFloat())
                return Value(std::fabs(v.number()));
            error("abs needs a number");
        }
        if (name == "round") {
            const Value* precision = args.get(0, "precision");
            double scale = std::pow(10.0, precision && precision->isInt() ? double(precision->integer()) : 0.0);
            return Value(std::round(v.number() * scale) / scale);
        }
        if (name == "sum") {
            bool floating = false;
            double f = 0;
            std::int64_t i = 0;
            for (const auto& e : iterate(v)) {
                if (e.isFloat())
                    floating = true;
                if (!e.isNumber() && !e.isBool())
                    error("sum needs numbers");
                f += e.number();
                if (!e.isFloat())
                    i = add(i, e.integer());
            }
            return floating ? Value(f) : Value(i);
        }
        if (name == "unique") {
            List out;
            for (const auto& e : iterate(v))
                if (std::none_of(out.begin(), out.end(), [&](const Value& o) { return equal(o, e); }))
                    out.push_back(e);
            return makeList(std::move(out));
        }
        if (name == "sort" || name == "dictsort") {
            List items = name == "dictsort" ? boundMethodCall(v, "items", {}).list() : iterate(v);
            const Value* reverse = args.get(0, "reverse");
            const Value* attr = args.get(2, "attribute");
            auto key = [&](const Value& e) { return name == "dictsort" ? e.list()[0] : attr ? pick(e, *attr) : e; };
            std::stable_sort(items.begin(), items.end(), [&](const Value& a, const Value& b) {
                Value ka = key(a), kb = key(b);
                if ((ka.isNumber() || ka.isBool()) && (kb.isNumber() || kb.isBool()))
                    return ka.number() < kb.number();
                if (ka.isString() && kb.isString())
                    return ka.str() < kb.str();
                error("cannot sort a " + typeName(ka) + " with a " + typeName(kb));
            });
            if (reverse && truthy(*reverse))
                std::reverse(items.begin(), items.end());
            return makeList(std::move(items));
        }
        if (name == "map") {
            List out;
            const Value* attr = args.get(99, "attribute");
            std::size_t bytes = 0;
            for (const auto& e : iterate(v)) {
                if (!out.empty()) {
                    bytes += sizeof(Value) + (out.back().isString() ? out.back().str().size() : 0);
                    checkBytes(bytes);
                }
                if (attr) {
                    out.push_back(pick(e, *attr));
                } else {
                    if (args.positional.empty() || !args.positional[0].isString())
                        error("map needs a filter name or attribute");
                    Args rest;
                    rest.positional.assign(args.positional.begin() + 1, args.positional.end());
                    out.push_back(applyFilter(args.positional[0].str(), e, rest));
                }
            }
            return makeList(std::move(out));
        }
        if (name == "select" || name == "reject" || name == "selectattr" || name == "rejectattr") {
            bool byAttr = name.ends_with("attr");
            bool keep = name.starts_with("select");
            std::size_t testAt = byAttr ? 1 : 0;
            List out;
            for (const auto& e : iterate(v)) {
                Value subject = byAttr ? pick(e, args.positional.empty() ? Value() : args.positional[0]) : e;
                bool result;
                if (args.positional.size() <= testAt) {
                    result = truthy(subject);
                } else {
                    if (!args.positional[testAt].isString())
                        error(name + " needs a test name");
                    std::vector<Value> rest(args.positional.begin() + static_cast<std::ptrdiff_t>(testAt) + 1,
                                            args.positional.end());
                    result = applyTest(args.positional[testAt].str(), subject, rest);
                }
                if (result == keep)
                    out.push_back(e);
            }
            return makeList(std::move(out));
        }
        if (name == "indent") {
            const Value* width = args.get(0, "width");
            const Value* first = args.get(1, "first");
            const std::int64_t spaces = width && width->isInt() ? std::max<std::int64_t>(0, width->integer()) : 4;
            checkBytes(static_cast<std::uint64_t>(spaces));
            std::string pad(static_cast<std::size_t>(spaces), ' ');
            if (width && width->isString())
                pad = width->str();
            std::string s = text(), out;
            bool atStart = first && truthy(*first);
            for (char c : s) {
                if (atStart && c != '\n') {
                    checkBytes(out.size() + pad.size() + 1);
                    out += pad;
                }
                atStart = false;
                out += c;
                if (c == '\n')
                    atStart = true;
            }
            return Value(out);
        }
        if (name == "min" || name == "max") {
            List items = iterate(v);
            if (items.empty())
                return Value::undefined(name);
            Value best = items[0];
            for (const auto& e : items) {
                bool less = (e.isString() && best.isString()) ? e.str() < best.str() : e.number() < best.number();
                bool greater = (e.isString() && best.isString()) ? e.str() > best.str() : e.number() > best.number();
                if (name == "min" ? less : greater)
                    best = e;
            }
            return best;
        }
        if (name == "wordcount")
            return Value(static_cast<std::int64_t>(splitString(*this, text(), {}).list().size()));
        error("unknown filter '" + name + "'");
    }

    // `attribute` may be dotted ("a.b") or an index.
    Value pick(const Value& object, const Value& attribute)
    {
        if (attribute.isInt())
            return item(object, attribute, Expr{});
        Value cur = object;
        std::string path = toText(attribute, maxBytes());
        std::size_t start = 0;
        while (true) {
            auto dot = path.find('.', start);
            std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            if (cur.isUndefined())
                return cur;
            cur = item(cur, Value(part), Expr{});
            if (dot == std::string::npos)
                return cur;
            start = dot + 1;
        }
    }

    Value boundMethodCall(const Value& object, const std::string& name, const Args& args)
    {
        Value m = boundMethod(object, name);
        return std::get<CallablePtr>(m.v)->call(*this, args);
    }

    bool test(const Expr& e)
    {
        Value v = eval(*e.children[0]);
        Args args = evalArgs(e.args);
        return applyTest(e.text, v, args.positional);
    }

    bool applyTest(const std::string& name, const Value& v, const std::vector<Value>& args)
    {
        auto arg = [&]() -> const Value& {
            if (args.empty())
                error("test '" + name + "' needs an argument");
            return args[0];
        };
        if (name == "defined")
            return !v.isUndefined();
        if (name == "undefined")
            return v.isUndefined();
        if (name == "none")
            return v.isNone();
        if (name == "boolean")
            return v.isBool();
        if (name == "true")
            return v.isBool() && std::get<bool>(v.v);
        if (name == "false")
            return v.isBool() && !std::get<bool>(v.v);
        if (name == "string")
            return v.isString();
        if (name == "number")
            return v.isNumber();
        if (name == "integer")
            return v.isInt();
        if (name == "float")
            return v.isFloat();
        if (name == "mapping")
            return v.isDict();
        if (name == "iterable")
            return v.isList() || v.isDict() || v.isString();
        if (name == "sequence")
            return v.isList() || v.isString() || v.isDict();
        if (name == "callable")
            return v.isCallable();
        if (name == "equalto" || name == "eq" || name == "==" || name == "sameas")
            return equal(v, arg());
        if (name == "ne" || name == "!=")
            return !equal(v, arg());
        if (name == "lt" || name == "gt" || name == "le" || name == "ge" || name == "lessthan" ||
            name == "greaterthan") {
            const Value& o = arg();
            if (!(v.isNumber() && o.isNumber()) && !(v.isString() && o.isString()))
                error("cannot compare in test '" + name + "'");
            int c = v.isString() ? v.str().compare(o.str())
                                 : (v.number() < o.number()   ? -1
                                    : v.number() > o.number() ? 1
                                                              : 0);
            if (name == "lt" || name == "lessthan")
                return c < 0;
            if (name == "gt" || name == "greaterthan")
                return c > 0;
            if (name == "le")
                return c <= 0;
            return c >= 0;
        }
        if (name == "odd" || name == "even") {
            if (!v.isInt())
                error("test '" + name + "' needs an integer");
            return (v.integer() % 2 != 0) == (name == "odd");
        }
        if (name == "divisibleby") {
            const Value& d = arg();
            if (!v.isInt() || !d.isInt() || d.integer() == 0)
                error("divisibleby needs non-zero integers");
            return d.integer() == -1 || v.integer() % d.integer() == 0;
        }
        if (name == "in")
            return contains(arg(), v);
        if (name == "lower" || name == "upper") {
            if (!v.isString())
                return false;
            for (unsigned char c : v.str())
                if (name == "lower" ? std::isupper(c) : std::islower(c))
                    return false;
            return true;
        }
        error("unknown test '" + name + "'");
    }
};

void addGlobals(std::unordered_map<std::string, Value>& globals)
{
    globals["raise_exception"] = makeCallable("raise_exception", [](Interpreter& in, const Args& args) -> Value {
        std::string message =
            args.positional.empty() ? "The chat template raised an error." : toText(args.positional[0], in.maxBytes());
        throw ChatTemplateError(ChatTemplateErrorKind::raised, message);
    });
    globals["namespace"] = makeCallable("namespace", [](Interpreter& in, const Args& args) {
        auto ns = makeDict();
        ns.dict().isNamespace = true;
        in.track(std::get<DictPtr>(ns.v));
        for (const auto& v : args.positional)
            if (v.isDict())
                for (const auto& [k, e] : v.dict().items)
                    ns.dict().set(k, e);
        for (const auto& [k, v] : args.named)
            ns.dict().set(k, v);
        return ns;
    });
    globals["dict"] = makeCallable("dict", [](Interpreter&, const Args& args) {
        auto d = makeDict();
        for (const auto& [k, v] : args.named)
            d.dict().set(k, v);
        return d;
    });
    globals["range"] = makeCallable("range", [](Interpreter& in, const Args& args) {
        std::int64_t start = 0, stop = 0, step = 1;
        auto n = [&](std::size_t i) {
            if (!args.positional[i].isInt())
                in.error("range needs integers");
            return args.positional[i].integer();
        };
        if (args.positional.size() == 1)
            stop = n(0);
        else if (args.positional.size() >= 2)
            start = n(0), stop = n(1);
        if (args.positional.size() >= 3)
            step = n(2);
        if (step == 0)
            in.error("range step cannot be zero");
        // The count in unsigned arithmetic, which the distances between any two 64-bit integers fit;
        // start + k·step then stays between start and stop for every k below it.
        std::uint64_t count = 0;
        if (step > 0 && start < stop)
            count = (std::uint64_t(stop) - std::uint64_t(start) - 1) / std::uint64_t(step) + 1;
        else if (step < 0 && start > stop)
            count = (std::uint64_t(start) - std::uint64_t(stop) - 1) / (0 - std::uint64_t(step)) + 1;
        if (count > in.limits.maxLoopIterations)
            in.limit("too many loop iterations");
        in.checkBytes(static_cast<std::size_t>(count) * sizeof(Value));
        List out;
        out.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t k = 0; k < count; ++k) {
            in.countIteration();
            out.emplace_back(static_cast<std::int64_t>(std::uint64_t(start) + k * std::uint64_t(step)));
        }
        return makeList(std::move(out));
    });
}

} // namespace

struct ChatTemplate::Program {
    Body body;
};

ChatTemplate::ChatTemplate(std::string_view source) : ChatTemplate(source, Limits{}) {}

ChatTemplate::ChatTemplate(std::string_view source, Limits limits)
    : m_program(std::make_unique<Program>()), m_limits(limits)
{
    const std::string text = templateSource(source);
    Parser parser(Lexer(text).run());
    m_program->body = parser.parseTemplate();
}

ChatTemplate::~ChatTemplate() = default;
ChatTemplate::ChatTemplate(ChatTemplate&&) noexcept = default;
ChatTemplate& ChatTemplate::operator=(ChatTemplate&&) noexcept = default;

std::string ChatTemplate::render(const nlohmann::json& context) const
{
    Interpreter in{m_limits, {}, {}, 0, 0, 0};
    in.scopes.emplace_back();
    addGlobals(in.scopes.back());
    if (context.is_object())
        for (auto it = context.begin(); it != context.end(); ++it)
            in.scopes.back()[it.key()] = fromJson(it.value());
    try {
        in.run(m_program->body);
    } catch (const SizeLimitReached&) {
        in.limit("a value exceeds its size limit");
    } catch (const NestingLimitReached&) {
        in.limit("a value nests too deeply");
    }
    return std::move(in.out);
}

} // namespace parlune::language_model
