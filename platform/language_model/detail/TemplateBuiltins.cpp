/*
 * Supplies the methods, filters, tests and global functions that chat templates can call. One
 * constant table, built on first use, maps names to plain functions; applyFilter, applyTest,
 * boundMethod and addGlobals are the ways into it. map, select and their relatives go back through
 * applyFilter and applyTest, so they accept the names registered there. The Interpreter passed
 * along provides iteration, item lookup, size limits and error reporting, and the code relies on
 * in.error not returning: what follows such a call uses the value it has just checked.
 */
#include "platform/language_model/detail/TemplateBuiltins.h"

#include "platform/language_model/ChatTemplate.h"
#include "platform/language_model/detail/TemplateInterpreter.h"
#include "platform/language_model/detail/TemplateText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace parlune::language_model::detail {

namespace {

std::string replaceText(Interpreter& in, const std::string& s, const std::string& from, const std::string& to,
                        std::int64_t count)
{
    // An empty `from` matches at every position without moving `start` forward, so the loop below
    // would not progress.
    if (from.empty())
        return s;
    std::string out;
    std::size_t start = 0;
    // A negative count moves away from zero and so replaces every match. The search runs over `s`
    // from behind the last match, so inserted text is not searched again: "aaa" with "a" to "ab"
    // and count 1 gives "abaa".
    for (auto p = s.find(from); p != std::string::npos && count != 0; p = s.find(from, start), --count) {
        out.append(s, start, p - start);
        out += to;
        start = p + from.size();
        // Checked inside the loop because a short `from` with a long `to` can multiply the size of
        // the input.
        if (out.size() > in.limits.maxOutputBytes)
            in.limit("a replaced string is too long");
    }
    out.append(s, start);
    return out;
}

// Without a separator it splits on runs of whitespace and drops empty parts; with one it splits at
// each occurrence and keeps them. A limit of -1 means no limit, as counting down from it does not
// meet zero.
Value splitString(Interpreter& in, const std::string& s, const Args& a)
{
    const Value* sep = a.get(0, "sep");
    const Value* maxsplit = a.get(1, "maxsplit");
    std::int64_t limit = maxsplit && maxsplit->isInt() ? maxsplit->integer() : -1;
    List parts;
    if (!sep || sep->isNone()) {
        std::size_t i = 0;
        Char c{};
        while (i < s.size()) {
            // `c` is assigned in the condition and its length used in the body, so the index moves
            // by whole characters and multi-byte spaces are recognised.
            while (i < s.size() && isPythonSpace((c = charAt(s, i)).cp))
                i += c.length;
            if (i >= s.size())
                break;
            // Tested after the whitespace is skipped, so trailing blanks alone add no part. " a b
            // c " with a limit of 1 gives "a" and "b c ".
            if (limit == 0) {
                parts.emplace_back(s.substr(i)); // the rest keeps its trailing whitespace
                break;
            }
            std::size_t b = i;
            while (i < s.size() && !isPythonSpace((c = charAt(s, i)).cp))
                i += c.length;
            // The size is checked before the part is stored; `i` bounds the text copied so far,
            // since the parts do not overlap.
            in.checkBytes((parts.size() + 1) * sizeof(Value) + i);
            parts.emplace_back(s.substr(b, i - b));
            --limit;
        }
        return makeList(std::move(parts));
    }
    // An empty separator would match without advancing, so it is refused rather than looped over.
    if (!sep->isString() || sep->str().empty())
        in.error("split needs a non-empty separator");
    const std::string& d = sep->str();
    std::size_t start = 0;
    // "a,,b" split at "," gives "a", "" and "b". The piece behind the last separator is added
    // after the loop, so an empty string gives one empty part here, but no parts in whitespace
    // mode.
    for (auto p = s.find(d); p != std::string::npos && limit != 0; p = s.find(d, start), --limit) {
        in.checkBytes((parts.size() + 1) * sizeof(Value) + p);
        parts.emplace_back(s.substr(start, p - start));
        start = p + d.size();
    }
    parts.emplace_back(s.substr(start));
    return makeList(std::move(parts));
}

// Fetches a required string by position or name; `method` serves the error message alone.
std::string argString(Interpreter& in, const Args& args, std::size_t position, const char* name,
                      const std::string& method)
{
    const Value* v = args.get(position, name);
    if (!v || !v->isString())
        in.error(method + " needs a string argument");
    return v->str();
}

// A filter's operand as text: an undefined value is empty.
std::string textOf(Interpreter& in, const Value& v)
{
    if (v.isUndefined())
        return std::string();
    return toText(v, in.maxBytes());
}

// `attribute` may be dotted ("a.b") or an index.
Value pick(Interpreter& in, const Value& object, const Value& attribute)
{
    // An integer goes to the item lookup unchanged, since as text it would become a string key
    // instead of an index.
    if (attribute.isInt())
        return in.item(object, attribute, Expr{});
    Value cur = object;
    std::string path = toText(attribute, in.maxBytes());
    std::size_t start = 0;
    // For "a.b" the first round looks up "a" in the object and the second looks up "b" in that
    // result. A step that yields undefined ends the walk and is returned, so a missing "a" does
    // not lead to a lookup on an undefined value.
    while (true) {
        auto dot = path.find('.', start);
        std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (cur.isUndefined())
            return cur;
        cur = in.item(cur, Value(part), Expr{});
        if (dot == std::string::npos)
            return cur;
        start = dot + 1;
    }
}

// Characters of a string each pass a test; false for the empty string.
template <typename Predicate>
Value everyByte(const Value& s, Predicate test)
{
    const auto& str = s.str();
    if (str.empty())
        return Value(false);
    // Read as unsigned char because the character class functions are undefined for negative
    // values, which bytes from 0x80 up could otherwise have. A multi-byte character is tested byte
    // by byte.
    for (unsigned char c : str)
        if (!test(c))
            return Value(false);
    return Value(true);
}

// The argument may be one string or a list of them, where one match is enough and an empty list
// gives false. Types are checked as the loop goes, so an entry behind a match is not looked at.
Value startsOrEndsWith(Interpreter& in, const Value& s, const Args& a, bool start)
{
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
}

// Positions and lengths are in characters while the search works on bytes. Finding "a" in "éa"
// hits byte 2, and the two bytes before it decode to one character, so the result is 1.
Value findOrCount(Interpreter& in, const Value& s, const Args& a, bool find)
{
    std::string sub = argString(in, a, 0, "sub", find ? "find" : "count");
    if (find) {
        auto p = s.str().find(sub);
        return Value(p == std::string::npos ? std::int64_t(-1)
                                            : static_cast<std::int64_t>(codePoints(s.str().substr(0, p)).size()));
    }
    std::int64_t n = 0;
    // An empty substring counts once before each character and once at the end, so "abc" gives 4.
    // It needs its own case because the loop below would not advance.
    if (sub.empty())
        return Value(static_cast<std::int64_t>(codePoints(s.str()).size() + 1));
    // Continuing behind the match counts occurrences that do not overlap: "aa" occurs twice in
    // "aaaa".
    for (auto p = s.str().find(sub); p != std::string::npos; p = s.str().find(sub, p + sub.size()))
        ++n;
    return Value(n);
}

// With both flags set each entry becomes a two-element list of key and value, the shape that
// sorted relies on for dictsort. Entries keep the order in which the dict stores them.
Value dictEntries(const Value& d, bool keys, bool values)
{
    List out;
    for (const auto& [k, v] : d.dict().items) {
        if (keys && values)
            out.push_back(makeList({Value(k), v}));
        else if (keys)
            out.emplace_back(k);
        else
            out.push_back(v);
    }
    return makeList(std::move(out));
}

// A dict with items: a namespace's members are its attributes.
bool isMapping(const Value& v)
{
    return v.isDict() && !v.dict().isNamespace;
}

// An empty operand gives an undefined value instead of an error, so a following `default` filter
// can replace it.
Value firstOrLast(Interpreter& in, const Value& v, bool first)
{
    List items = in.iterate(v);
    if (items.empty())
        return Value::undefined(first ? "first" : "last");
    return first ? items.front() : items.back();
}

// The order of sort, min and max: numbers (and booleans) among themselves, strings among themselves.
bool orderedBefore(Interpreter& in, const Value& a, const Value& b, const char* what)
{
    // A boolean can be ordered against a number here, but any other mix of types ends in the error
    // below, so a list of numbers and strings cannot be sorted.
    if ((a.isNumber() || a.isBool()) && (b.isNumber() || b.isBool()))
        return a.number() < b.number();
    if (a.isString() && b.isString())
        return a.str() < b.str();
    in.error(std::string("cannot ") + what + " a " + typeName(a) + " with a " + typeName(b));
}

Value sorted(Interpreter& in, const Value& v, const Args& args, bool dictsort)
{
    if (dictsort && !isMapping(v))
        in.error("dictsort needs a mapping");
    List items = dictsort ? dictEntries(v, true, true).list() : in.iterate(v);
    const Value* reverse = args.get(0, "reverse");
    const Value* attr = args.get(2, "attribute");
    // The key is worked out anew for each comparison. For dictsort the items are the pairs made by
    // dictEntries, so element 0 is the dict key; otherwise it is the chosen attribute or the item
    // itself.
    auto key = [&](const Value& e) { return dictsort ? e.list()[0] : attr ? pick(in, e, *attr) : e; };
    std::stable_sort(items.begin(), items.end(),
                     [&](const Value& a, const Value& b) { return orderedBefore(in, key(a), key(b), "sort"); });
    if (reverse && truthy(*reverse))
        std::reverse(items.begin(), items.end());
    return makeList(std::move(items));
}

// select, reject, selectattr, rejectattr.
Value selected(Interpreter& in, const std::string& name, const Value& v, const Args& args)
{
    // The filter name picks the behaviour: the "attr" ending means that an attribute is tested,
    // and the "select" beginning means that matches are kept rather than dropped. A new name
    // registered for this function has to follow that pattern.
    bool byAttr = name.ends_with("attr");
    bool keep = name.starts_with("select");
    // Position of the test name, which the attribute pushes back by one. In selectattr("role",
    // "equalto", "user") the attribute is argument 0, the test argument 1, and "user" is passed on
    // to the test.
    std::size_t testAt = byAttr ? 1 : 0;
    List out;
    for (const auto& e : in.iterate(v)) {
        Value subject = byAttr ? pick(in, e, args.positional.empty() ? Value() : args.positional[0]) : e;
        bool result;
        // Without a test name the item or attribute is judged by its truthiness.
        if (args.positional.size() <= testAt) {
            result = truthy(subject);
        } else {
            if (!args.positional[testAt].isString())
                in.error(name + " needs a test name");
            std::vector<Value> rest(args.positional.begin() + static_cast<std::ptrdiff_t>(testAt) + 1,
                                    args.positional.end());
            result = applyTest(in, args.positional[testAt].str(), subject, rest);
        }
        // The whole item is kept, not the attribute that was tested.
        if (result == keep)
            out.push_back(e);
    }
    return makeList(std::move(out));
}

// min and max (case_sensitive, attribute): the first of the smallest or largest items.
Value extreme(Interpreter& in, const Value& v, const Args& args, bool min)
{
    List items = in.iterate(v);
    if (items.empty())
        return Value::undefined(min ? "min" : "max");
    const Value* attr = args.get(1, "attribute");
    auto key = [&](const Value& e) { return attr ? pick(in, e, *attr) : e; };
    std::size_t best = 0;
    // The best key is kept beside its index, so an attribute is looked up once per item rather
    // than again in each comparison.
    Value bestKey = key(items[0]);
    for (std::size_t i = 1; i < items.size(); ++i) {
        Value k = key(items[i]);
        // The order of the operands turns the same "before" relation into a maximum. It is strict
        // both ways, so an equal key does not displace the earlier item.
        if (min ? orderedBefore(in, k, bestKey, "compare") : orderedBefore(in, bestKey, k, "compare")) {
            best = i;
            bestKey = std::move(k);
        }
    }
    return items[best];
}

// The comparison tests: lt, gt, le, ge and their long names.
bool compares(Interpreter& in, const std::string& name, const Value& v, const Value& o)
{
    if (!(v.isNumber() && o.isNumber()) && !(v.isString() && o.isString()))
        in.error("cannot compare in test '" + name + "'");
    // Reduces strings and numbers to one signed result, negative, zero or positive, so that the
    // names below need a single set of checks.
    int c = v.isString() ? v.str().compare(o.str()) : (v.number() < o.number() ? -1 : v.number() > o.number() ? 1 : 0);
    if (name == "lt" || name == "lessthan")
        return c < 0;
    if (name == "gt" || name == "greaterthan")
        return c > 0;
    if (name == "le")
        return c <= 0;
    // Reached by "ge" among the registered names. Another name mapped to comparesTo without its
    // own branch above would also end up here and act as "greater or equal".
    return c >= 0;
}

// Returns a reference into `args`, so the result must not outlive that vector.
const Value& testArgument(Interpreter& in, const std::string& name, const std::vector<Value>& args)
{
    if (args.empty())
        in.error("test '" + name + "' needs an argument");
    return args[0];
}

// Strings are measured in characters, so "é" has length 1 although it takes two bytes. An
// undefined value counts as empty; numbers, booleans and none fall through to the error.
Value lengthOf(Interpreter& in, const Value& v)
{
    if (v.isString())
        return Value(static_cast<std::int64_t>(codePoints(v.str()).size()));
    if (v.isList())
        return Value(static_cast<std::int64_t>(v.list().size()));
    if (v.isDict())
        return Value(static_cast<std::int64_t>(v.dict().items.size()));
    if (v.isUndefined())
        return Value(std::int64_t(0));
    in.error("a " + typeName(v) + " has no length");
}

Value escaped(Interpreter& in, const Value& v)
{
    std::string out;
    // Builds the result in a single pass, so the ampersand of an inserted entity is not escaped a
    // second time, as it would be with successive replacements.
    for (char c : textOf(in, v)) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    in.checkBytes(out.size());
    return Value(out);
}

Value orDefault(const Value& v, const Args& args)
{
    const Value* def = args.get(0, "default_value");
    const Value* boolean = args.get(1, "boolean");
    // Normally just an undefined value is replaced, so an empty string, zero or none stays. With
    // `boolean` set, falsy values are replaced as well. If no default is given, the replacement is
    // an empty string.
    bool useDefault = v.isUndefined() || (boolean && truthy(*boolean) && !truthy(v));
    return useDefault ? (def ? *def : Value(std::string())) : v;
}

bool equalTo(Interpreter& in, const std::string& name, const Value& v, const std::vector<Value>& args)
{
    return equal(v, testArgument(in, name, args));
}

bool comparesTo(Interpreter& in, const std::string& name, const Value& v, const std::vector<Value>& args)
{
    return compares(in, name, v, testArgument(in, name, args));
}

bool parity(Interpreter& in, const std::string& name, const Value& v, const std::vector<Value>&)
{
    if (!v.isInt())
        in.error("test '" + name + "' needs an integer");
    // Compared with zero because the remainder of a negative odd number is -1, not 1. For "even"
    // the right side is false, so 4 gives false == false, which is true.
    return (v.integer() % 2 != 0) == (name == "odd");
}

// `lower` and `upper`: a string without letters of the other case.
bool caseOnly(Interpreter&, const std::string& name, const Value& v, const std::vector<Value>&)
{
    if (!v.isString())
        return false;
    // A string with no letters, such as "12", passes both tests, and so does an empty one.
    for (unsigned char c : v.str())
        if (name == "lower" ? std::isupper(c) : std::islower(c))
            return false;
    return true;
}

Value rangeGlobal(Interpreter& in, const Args& args)
{
    std::int64_t start = 0, stop = 0, step = 1;
    auto n = [&](std::size_t i) {
        if (!args.positional[i].isInt())
            in.error("range needs integers");
        return args.positional[i].integer();
    };
    // One argument is the stop, with the start left at 0; two or more give start and stop, and a
    // third gives the step.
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
    // Subtracting one before the division and adding one after it rounds up. range(0, 10, 3) gives
    // (10 - 0 - 1) / 3 + 1 = 4 elements: 0, 3, 6 and 9.
    if (step > 0 && start < stop)
        count = (std::uint64_t(stop) - std::uint64_t(start) - 1) / std::uint64_t(step) + 1;
    else if (step < 0 && start > stop)
        count = (std::uint64_t(start) - std::uint64_t(stop) - 1) / (0 - std::uint64_t(step)) + 1;
    // Both limits are checked before the reserve, so a huge range is turned down without
    // allocating for it.
    if (count > in.limits.maxLoopIterations)
        in.limit("too many loop iterations");
    in.checkBytes(static_cast<std::size_t>(count) * sizeof(Value));
    List out;
    out.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t k = 0; k < count; ++k) {
        in.countIteration();
        // A negative step works through wrap-around: with start 5 and step -2, k = 1 adds 2^64 - 2
        // and leaves 3. Signed arithmetic could overflow in the product.
        out.emplace_back(static_cast<std::int64_t>(std::uint64_t(start) + k * std::uint64_t(step)));
    }
    return makeList(std::move(out));
}

// Breaks at \n, \r or the pair \r\n and leaves the terminators out. "a\r\nb\n" gives "a" and "b".
Value splitLinesMethod(Interpreter& in, const Value& s, const Args&)
{
    List lines;
    std::string cur;
    const auto& str = s.str();
    for (std::size_t i = 0; i < str.size(); ++i) {
        if (str[i] == '\n' || str[i] == '\r') {
            in.checkBytes((lines.size() + 1) * sizeof(Value) + i);
            lines.emplace_back(cur);
            cur.clear();
            // Steps over the \n of a pair; otherwise it would end a second, empty line.
            if (str[i] == '\r' && i + 1 < str.size() && str[i + 1] == '\n')
                ++i;
        } else {
            cur += str[i];
        }
    }
    // Text that ends in a terminator leaves `cur` empty and so adds no extra line, while blank
    // lines in between were already stored by the loop.
    if (!cur.empty())
        lines.emplace_back(cur);
    return makeList(std::move(lines));
}

// Also does the work of the filter of the same name. A count that is missing or not an integer
// becomes -1, which replaceText takes as no limit.
Value replaceMethod(Interpreter& in, const Value& s, const Args& a)
{
    std::string from = argString(in, a, 0, "old", "replace"), to = argString(in, a, 1, "new", "replace");
    const Value* count = a.get(2, "count");
    return Value(replaceText(in, s.str(), from, to, count && count->isInt() ? count->integer() : -1));
}

// The string itself is the separator and the argument holds the items, the reverse of joinFilter,
// where the items are the operand.
Value joinMethod(Interpreter& in, const Value& s, const Args& a)
{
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
        // Checked after each item, so joining many long items stops soon after the limit is passed
        // instead of at the end.
        in.checkBytes(r.size());
    }
    return Value(std::move(r));
}

// The sides are template parameters because the table holds plain function pointers, which cannot
// carry flags. Each combination is its own function with the Method signature. stripChars receives
// a null pointer when no characters are named.
template <bool Left, bool Right>
Value stripMethod(Interpreter&, const Value& s, const Args& a)
{
    return Value(stripChars(s.str(), a.get(0, "chars"), Left, Right));
}

Value isDigitMethod(Interpreter&, const Value& s, const Args&)
{
    return everyByte(s, [](unsigned char c) { return std::isdigit(c) != 0; });
}

Value isAlphaMethod(Interpreter&, const Value& s, const Args&)
{
    return everyByte(s, [](unsigned char c) { return std::isalpha(c) != 0; });
}

Value isSpaceMethod(Interpreter&, const Value& s, const Args&)
{
    return everyByte(s, [](unsigned char c) { return std::isspace(c) != 0; });
}

// Unlike the strip methods, it also takes operands that are not strings, since textOf converts
// them first.
Value trimFilter(Interpreter& in, const std::string&, const Value& v, const Args& a)
{
    return Value(stripChars(textOf(in, v), a.get(0, "chars"), true, true));
}

Value replaceFilter(Interpreter& in, const std::string&, const Value& v, const Args& a)
{
    return replaceMethod(in, Value(textOf(in, v)), a);
}

// The default applies only when the key is absent, so a stored none is returned as it is. Without
// a default, a missing key gives none rather than undefined.
Value getMethod(Interpreter& in, const Value& d, const Args& a)
{
    std::string key = argString(in, a, 0, "key", "get");
    if (const Value* v = d.dict().find(key))
        return *v;
    const Value* def = a.get(1, "default");
    return def ? *def : Value(nullptr);
}

Value toJsonFilter(Interpreter& in, const std::string&, const Value& v, const Args& a)
{
    const Value* indent = a.get(0, "indent");
    const Value* sortKeys = a.get(3, "sort_keys"); // (ensure_ascii, indent, separators, sort_keys)
    std::string out;
    // -1 stands for no usable indent: either none was given or it was not an integer.
    const std::int64_t width = indent && indent->isInt() ? indent->integer() : -1;
    // A width above the output limit is refused before toJson starts to write padding. The test
    // for a positive width comes first, because a negative one cast to unsigned would look
    // enormous.
    if (width > 0 && std::uint64_t(width) > in.maxBytes())
        in.limit("the output exceeds its size limit");
    // The output limit is handed down, so it can be applied while nested values are being written
    // and not just to the finished text.
    toJson(v, width, 0, out, in.maxBytes(), sortKeys && truthy(*sortKeys));
    return Value(std::move(out));
}

Value joinFilter(Interpreter& in, const std::string&, const Value& v, const Args& a)
{
    const Value* sep = a.get(0, "d");
    const Value* attr = a.get(1, "attribute");
    std::string out;
    bool first = true;
    for (const auto& e : in.iterate(v)) {
        // The separator goes in front of each item but the first, so none is left at the end, and
        // a single item appears without one.
        if (!first)
            out += sep ? toText(*sep, in.maxBytes()) : "";
        first = false;
        out += toText(attr ? pick(in, e, *attr) : e, in.maxBytes());
        if (out.size() > in.limits.maxOutputBytes)
            in.limit("the output exceeds its size limit");
    }
    return Value(std::move(out));
}

Value itemsFilter(Interpreter& in, const std::string&, const Value& v, const Args&)
{
    // A missing mapping acts as an empty one, so a loop over its items runs zero times. Namespaces
    // fail the check below, as isMapping excludes them.
    if (v.isUndefined())
        return makeList({});
    if (!isMapping(v))
        in.error("items needs a mapping");
    return dictEntries(v, true, true);
}

Value reverseFilter(Interpreter& in, const std::string&, const Value& v, const Args&)
{
    if (v.isString()) {
        // Reversed as code points, because reversing the bytes would put continuation bytes ahead
        // of their lead byte and break the encoding.
        std::u32string cps = codePoints(v.str());
        std::reverse(cps.begin(), cps.end());
        return Value(fromCodePoints(cps));
    }
    // Works on a local list, so the operand keeps its order.
    List items = in.iterate(v);
    std::reverse(items.begin(), items.end());
    return makeList(std::move(items));
}

Value intFilter(Interpreter& in, const std::string&, const Value& v, const Args& a)
{
    if (v.isString()) {
        std::int64_t r = 0;
        auto s = stripChars(v.str(), nullptr, true, true);
        // Parsing stops at the first character that does not fit, so "3.7" gives 3. Text without a
        // leading number, or with one outside the 64-bit range, reports an error and takes the
        // default, or 0 without one.
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), r);
        if (ec != std::errc()) {
            const Value* def = a.get(0, "default");
            return def ? *def : Value(std::int64_t(0));
        }
        return Value(r);
    }
    if (v.isFloat()) {
        // Below 2^63 in magnitude (and not NaN) the truncation is defined.
        const double d = std::trunc(v.number());
        // Phrased as a negated range so that NaN, which fails both comparisons, lands in the error
        // too. The upper bound is exclusive because 2^63 itself does not fit, while -2^63 does.
        if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
            in.error("cannot convert " + numberText(v.number()) + " to an integer");
        return Value(static_cast<std::int64_t>(d));
    }
    if (v.isInt() || v.isBool())
        return Value(v.integer());
    // What is left, such as none, lists and undefined values, becomes 0 and not an error.
    return Value(std::int64_t(0));
}

Value floatFilter(Interpreter&, const std::string&, const Value& v, const Args&)
{
    // strtod gives 0.0 for text that does not begin with a number.
    if (v.isString())
        return Value(std::strtod(v.str().c_str(), nullptr));
    if (v.isNumber() || v.isBool())
        return Value(v.number());
    return Value(0.0);
}

Value absFilter(Interpreter& in, const std::string&, const Value& v, const Args&)
{
    // Goes through the interpreter's subtraction because plain negation of the smallest 64-bit
    // integer would overflow.
    if (v.isInt())
        return Value(v.integer() < 0 ? in.subtract(0, v.integer()) : v.integer());
    if (v.isFloat())
        return Value(std::fabs(v.number()));
    in.error("abs needs a number");
}

Value roundFilter(Interpreter& in, const std::string&, const Value& v, const Args& a)
{
    if (!v.isNumber() && !v.isBool())
        in.error("round needs a number");
    const Value* precision = a.get(0, "precision");
    // Scales, rounds and scales back: 3.14159 with precision 2 becomes 314.159, then 314, then
    // 3.14. std::round takes halves away from zero, so 2.5 gives 3. The result is a float even for
    // an integer operand.
    double scale = std::pow(10.0, precision && precision->isInt() ? double(precision->integer()) : 0.0);
    return Value(std::round(v.number() * scale) / scale);
}

Value sumFilter(Interpreter& in, const std::string&, const Value& v, const Args&)
{
    bool floating = false;
    double f = 0;
    std::int64_t i = 0;
    for (const auto& e : in.iterate(v)) {
        if (e.isFloat())
            floating = true;
        if (!e.isNumber() && !e.isBool())
            in.error("sum needs numbers");
        // Two totals run side by side: `f` takes in every item, `i` the integers and booleans. The
        // integer total is the answer when no float occurs, which keeps large sums exact where a
        // double would lose digits; 1 and 2.5 give 3.5 from `f`. An empty list gives integer 0.
        f += e.number();
        if (!e.isFloat())
            i = in.add(i, e.integer());
    }
    return floating ? Value(f) : Value(i);
}

Value uniqueFilter(Interpreter& in, const std::string&, const Value& v, const Args&)
{
    List out;
    // Keeps the first of equal items in their original order. Each item is compared with those
    // already kept, so the time grows with the square of the number of distinct items.
    for (const auto& e : in.iterate(v))
        if (std::none_of(out.begin(), out.end(), [&](const Value& o) { return equal(o, e); }))
            out.push_back(e);
    return makeList(std::move(out));
}

Value mapFilter(Interpreter& in, const std::string&, const Value& v, const Args& a)
{
    List out;
    // The position is far beyond real argument lists, so in practice the attribute is found by
    // name alone. A small index would mistake the filter name or one of its arguments for it.
    const Value* attr = a.get(99, "attribute");
    std::size_t bytes = 0;
    for (const auto& e : in.iterate(v)) {
        if (!out.empty()) {
            // Adds the previous result to the running size before the next one is made. Text is
            // counted for string results; other results count as one Value.
            bytes += sizeof(Value) + (out.back().isString() ? out.back().str().size() : 0);
            in.checkBytes(bytes);
        }
        if (attr) {
            out.push_back(pick(in, e, *attr));
        } else {
            if (a.positional.empty() || !a.positional[0].isString())
                in.error("map needs a filter name or attribute");
            // The arguments behind the filter name are passed on to it: map("replace", "a", "b")
            // calls `replace` on each item with "a" and "b".
            Args rest;
            rest.positional.assign(a.positional.begin() + 1, a.positional.end());
            out.push_back(applyFilter(in, a.positional[0].str(), e, rest));
        }
    }
    return makeList(std::move(out));
}

Value indentFilter(Interpreter& in, const std::string&, const Value& v, const Args& a)
{
    const Value* width = a.get(0, "width");
    const Value* first = a.get(1, "first");
    // A negative width becomes 0, and a missing or non-integer one becomes 4.
    const std::int64_t spaces = width && width->isInt() ? std::max<std::int64_t>(0, width->integer()) : 4;
    // Must come before `pad` is built, since that allocates the requested number of bytes.
    in.checkBytes(static_cast<std::uint64_t>(spaces));
    std::string pad(static_cast<std::size_t>(spaces), ' ');
    // A string width is used as the padding itself and takes the place of the spaces made above.
    if (width && width->isString())
        pad = width->str();
    std::string s = textOf(in, v), out;
    // Starts out false unless `first` is set, which leaves the first line without padding.
    bool atStart = first && truthy(*first);
    for (char c : s) {
        // Padding is written when the first character of a line arrives, not at the newline, so
        // blank lines and the end of the text get none. "a\n\nb" with width 2 becomes "a\n\n  b".
        if (atStart && c != '\n') {
            in.checkBytes(out.size() + pad.size() + 1);
            out += pad;
        }
        atStart = false;
        out += c;
        if (c == '\n')
            atStart = true;
    }
    return Value(out);
}

// Empty arguments select the whitespace mode of splitString without a limit, so runs of blanks
// count as one break and blank text gives 0.
Value wordCountFilter(Interpreter& in, const std::string&, const Value& v, const Args&)
{
    return Value(static_cast<std::int64_t>(splitString(in, textOf(in, v), {}).list().size()));
}

bool divisibleByTest(Interpreter& in, const std::string& name, const Value& v, const std::vector<Value>& a)
{
    const Value& d = testArgument(in, name, a);
    if (!v.isInt() || !d.isInt() || d.integer() == 0)
        in.error("divisibleby needs non-zero integers");
    // -1 divides every integer and is answered without the remainder, because the smallest 64-bit
    // integer % -1 overflows. Zero was refused above.
    return d.integer() == -1 || v.integer() % d.integer() == 0;
}

Value raiseExceptionGlobal(Interpreter& in, const Args& args)
{
    std::string message =
        args.positional.empty() ? "The chat template raised an error." : toText(args.positional[0], in.maxBytes());
    // Thrown directly with its own kind rather than through in.error, so a caller can tell an
    // error raised by the template itself from other kinds.
    throw ChatTemplateError(ChatTemplateErrorKind::raised, message);
}

Value namespaceGlobal(Interpreter& in, const Args& args)
{
    auto ns = makeDict();
    // The flag makes isMapping false and keeps boundMethod from offering dict methods, so a member
    // called "items" is not hidden by a method.
    ns.dict().isNamespace = true;
    in.track(std::get<DictPtr>(ns.v));
    for (const auto& v : args.positional)
        if (v.isDict())
            for (const auto& [k, e] : v.dict().items)
                ns.dict().set(k, e);
    // Set after the entries copied from the positional dicts, so a name given in both places is
    // written last from here.
    for (const auto& [k, v] : args.named)
        ns.dict().set(k, v);
    return ns;
}

Value dictGlobal(Interpreter&, const Args& args)
{
    auto d = makeDict();
    for (const auto& [k, v] : args.named)
        d.dict().set(k, v);
    return d;
}

using Method = Value (*)(Interpreter&, const Value& self, const Args&);
using Filter = Value (*)(Interpreter&, const std::string& name, const Value&, const Args&);
using Test = bool (*)(Interpreter&, const std::string& name, const Value&, const std::vector<Value>&);
using Global = Value (*)(Interpreter&, const Args&);

// The supported subset of the template language's built-ins, by name.
struct Builtins {
    // The keys are views of string literals, which last as long as the program. Looking up a
    // std::string through a view makes no copy of it.
    std::unordered_map<std::string_view, Method> stringMethods;
    std::unordered_map<std::string_view, Method> dictMethods;
    // Filters and tests are given the name they were called by, which lets one function serve
    // several entries, as `selected`, `parity` and `comparesTo` do.
    std::unordered_map<std::string_view, Filter> filters;
    std::unordered_map<std::string_view, Test> tests;
    std::unordered_map<std::string_view, Global> globals;
};

// The table is a function-local static, so it is built once on the first call and the returned
// reference stays valid. Its groups are matched to the fields of Builtins by position, so both
// must keep the same order. The lambdas must not capture anything, or they would not convert to
// function pointers.
const Builtins& builtins()
{
    using In = Interpreter;
    using Name = const std::string&;
    using Tested = const std::vector<Value>&;
    static const Builtins table{
        // Methods of strings.
        {
            {"strip", stripMethod<true, true>},
            {"lstrip", stripMethod<true, false>},
            {"rstrip", stripMethod<false, true>},
            {"startswith", [](In& in, const Value& s, const Args& a) { return startsOrEndsWith(in, s, a, true); }},
            {"endswith", [](In& in, const Value& s, const Args& a) { return startsOrEndsWith(in, s, a, false); }},
            {"upper", [](In&, const Value& s, const Args&) { return Value(upperText(s.str())); }},
            {"lower", [](In&, const Value& s, const Args&) { return Value(lowerText(s.str())); }},
            {"title", [](In&, const Value& s, const Args&) { return Value(recase(s.str(), true)); }},
            {"capitalize", [](In&, const Value& s, const Args&) { return Value(recase(s.str(), false)); }},
            {"split", [](In& in, const Value& s, const Args& a) { return splitString(in, s.str(), a); }},
            {"rsplit", [](In& in, const Value& s, const Args& a) { return splitString(in, s.str(), a); }},
            {"splitlines", splitLinesMethod},
            {"replace", replaceMethod},
            {"find", [](In& in, const Value& s, const Args& a) { return findOrCount(in, s, a, true); }},
            {"count", [](In& in, const Value& s, const Args& a) { return findOrCount(in, s, a, false); }},
            {"join", joinMethod},
            {"isdigit", isDigitMethod},
            {"isalpha", isAlphaMethod},
            {"isspace", isSpaceMethod},
        },
        // Methods of dicts (not of namespaces, whose members are their attributes).
        {
            {"items", [](In&, const Value& d, const Args&) { return dictEntries(d, true, true); }},
            {"keys", [](In&, const Value& d, const Args&) { return dictEntries(d, true, false); }},
            {"values", [](In&, const Value& d, const Args&) { return dictEntries(d, false, true); }},
            {"get", getMethod},
        },
        // Filters.
        {
            {"trim", trimFilter},
            {"length", [](In& in, Name, const Value& v, const Args&) { return lengthOf(in, v); }},
            {"count", [](In& in, Name, const Value& v, const Args&) { return lengthOf(in, v); }},
            {"title", [](In& in, Name, const Value& v, const Args&) { return Value(titleFilter(textOf(in, v))); }},
            {"upper", [](In& in, Name, const Value& v, const Args&) { return Value(upperText(textOf(in, v))); }},
            {"lower", [](In& in, Name, const Value& v, const Args&) { return Value(lowerText(textOf(in, v))); }},
            {"capitalize",
             [](In& in, Name, const Value& v, const Args&) { return Value(recase(textOf(in, v), false)); }},
            {"replace", replaceFilter},
            {"string", [](In& in, Name, const Value& v, const Args&) { return Value(textOf(in, v)); }},
            {"safe", [](In&, Name, const Value& v, const Args&) { return v; }},
            {"e", [](In& in, Name, const Value& v, const Args&) { return escaped(in, v); }},
            {"escape", [](In& in, Name, const Value& v, const Args&) { return escaped(in, v); }},
            {"tojson", toJsonFilter},
            {"default", [](In&, Name, const Value& v, const Args& a) { return orDefault(v, a); }},
            {"d", [](In&, Name, const Value& v, const Args& a) { return orDefault(v, a); }},
            {"join", joinFilter},
            {"first", [](In& in, Name, const Value& v, const Args&) { return firstOrLast(in, v, true); }},
            {"last", [](In& in, Name, const Value& v, const Args&) { return firstOrLast(in, v, false); }},
            {"items", itemsFilter},
            {"list", [](In& in, Name, const Value& v, const Args&) { return makeList(in.iterate(v)); }},
            {"reverse", reverseFilter},
            {"int", intFilter},
            {"float", floatFilter},
            {"abs", absFilter},
            {"round", roundFilter},
            {"sum", sumFilter},
            {"unique", uniqueFilter},
            {"sort", [](In& in, Name, const Value& v, const Args& a) { return sorted(in, v, a, false); }},
            {"dictsort", [](In& in, Name, const Value& v, const Args& a) { return sorted(in, v, a, true); }},
            {"map", mapFilter},
            {"select", selected},
            {"reject", selected},
            {"selectattr", selected},
            {"rejectattr", selected},
            {"indent", indentFilter},
            {"min", [](In& in, Name, const Value& v, const Args& a) { return extreme(in, v, a, true); }},
            {"max", [](In& in, Name, const Value& v, const Args& a) { return extreme(in, v, a, false); }},
            {"wordcount", wordCountFilter},
        },
        // Tests.
        {
            {"defined", [](In&, Name, const Value& v, Tested) { return !v.isUndefined(); }},
            {"undefined", [](In&, Name, const Value& v, Tested) { return v.isUndefined(); }},
            {"none", [](In&, Name, const Value& v, Tested) { return v.isNone(); }},
            {"boolean", [](In&, Name, const Value& v, Tested) { return v.isBool(); }},
            {"true", [](In&, Name, const Value& v, Tested) { return v.isBool() && std::get<bool>(v.v); }},
            {"false", [](In&, Name, const Value& v, Tested) { return v.isBool() && !std::get<bool>(v.v); }},
            {"string", [](In&, Name, const Value& v, Tested) { return v.isString(); }},
            {"number", [](In&, Name, const Value& v, Tested) { return v.isNumber(); }},
            {"integer", [](In&, Name, const Value& v, Tested) { return v.isInt(); }},
            {"float", [](In&, Name, const Value& v, Tested) { return v.isFloat(); }},
            {"mapping", [](In&, Name, const Value& v, Tested) { return v.isDict(); }},
            {"iterable", [](In&, Name, const Value& v, Tested) { return v.isList() || v.isDict() || v.isString(); }},
            {"sequence", [](In&, Name, const Value& v, Tested) { return v.isList() || v.isString() || v.isDict(); }},
            {"callable", [](In&, Name, const Value& v, Tested) { return v.isCallable(); }},
            {"equalto", equalTo},
            {"eq", equalTo},
            {"==", equalTo},
            {"sameas", equalTo},
            {"ne", [](In& in, Name name, const Value& v, Tested a) { return !equal(v, testArgument(in, name, a)); }},
            {"!=", [](In& in, Name name, const Value& v, Tested a) { return !equal(v, testArgument(in, name, a)); }},
            {"lt", comparesTo},
            {"gt", comparesTo},
            {"le", comparesTo},
            {"ge", comparesTo},
            {"lessthan", comparesTo},
            {"greaterthan", comparesTo},
            {"odd", parity},
            {"even", parity},
            {"divisibleby", divisibleByTest},
            {"in",
             [](In& in, Name name, const Value& v, Tested a) { return in.contains(testArgument(in, name, a), v); }},
            {"lower", caseOnly},
            {"upper", caseOnly},
        },
        // Global functions.
        {
            {"raise_exception", raiseExceptionGlobal},
            {"namespace", namespaceGlobal},
            {"dict", dictGlobal},
            {"range", rangeGlobal},
        },
    };
    return table;
}

} // namespace

// Besides the interpreter, mapFilter calls this for each item, so an unknown filter name inside
// map is reported here, and only once there is an item to apply it to.
Value applyFilter(Interpreter& in, const std::string& name, const Value& v, const Args& args)
{
    const auto& filters = builtins().filters;
    auto it = filters.find(name);
    if (it == filters.end())
        in.error("unknown filter '" + name + "'");
    return it->second(in, name, v, args);
}

// `selected` comes here with the test name taken from its arguments: reject("odd") reaches parity
// with the name "odd", and items for which it returns true are dropped.
bool applyTest(Interpreter& in, const std::string& name, const Value& v, const std::vector<Value>& args)
{
    const auto& tests = builtins().tests;
    auto it = tests.find(name);
    if (it == tests.end())
        in.error("unknown test '" + name + "'");
    return it->second(in, name, v, args);
}

// Gives a callable tied to `object`, or an undefined value when the type has no methods or the
// name is unknown. No error is raised here, so a template can still ask whether the member is
// defined.
Value boundMethod(const Value& object, const std::string& name)
{
    const std::unordered_map<std::string_view, Method>* methods = nullptr;
    if (object.isString())
        methods = &builtins().stringMethods;
    else if (object.isDict() && !object.dict().isNamespace)
        methods = &builtins().dictMethods;
    if (!methods)
        return Value::undefined(name);
    auto it = methods->find(name);
    if (it == methods->end())
        return Value::undefined(name);
    Method method = it->second;
    // Copied so that the callable can be kept and called after the referenced `object` is gone.
    Value self = object;
    return makeCallable(name, [self, method](Interpreter& in, const Args& args) { return method(in, self, args); });
}

void addGlobals(std::unordered_map<std::string, Value>& globals)
{
    for (const auto& [name, fn] : builtins().globals)
        globals[std::string(name)] = makeCallable(std::string(name), fn);
}

} // namespace parlune::language_model::detail
