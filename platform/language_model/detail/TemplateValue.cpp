/*
 * Releases, converts and compares the values a template works with. fromJson turns parsed JSON
 * into Values, while truthy, equal and typeName each act on the alternative the variant holds.
 * Lists, dicts and callables are shared pointers, so copies of a Value refer to the same
 * container, and a container can come to hold itself. That is why equal counts its depth. The
 * destructor keeps per-thread state to limit how deep a release recurses.
 */
#include "platform/language_model/detail/TemplateValue.h"

#include <nlohmann/json.hpp>

namespace parlune::language_model::detail {

namespace {

// Lists nested in lists a million deep can be made at render time, and their destruction would
// recurse once per level. Past a depth the last reference to a container is set aside instead, and
// the outermost destruction frees what was set aside, one at a time.
thread_local int t_releaseDepth = 0;
// The void pointers let lists, dicts and callables wait in one vector; each still runs the deleter
// of its real type.
thread_local std::vector<std::shared_ptr<void>> t_setAside;

} // namespace

// With lists nested 1000 deep, levels 1 to 64 are freed by recursion and level 65 is set aside.
// The outermost call then frees 65 to 128, which sets 129 aside, and so on until nothing waits.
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
            // Taken off the vector before it is freed, because freeing it can push further
            // containers. The depth is still 1 here, so nested destructors count from 2 and never
            // start this loop themselves.
            std::shared_ptr<void> next = std::move(t_setAside.back());
            t_setAside.pop_back();
            next.reset();
        }
    }
    --t_releaseDepth;
}

Value fromJson(const nlohmann::ordered_json& j)
{
    switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return Value(nullptr);
    case nlohmann::ordered_json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
        return Value(static_cast<std::int64_t>(j.get<std::uint64_t>()));
    case nlohmann::ordered_json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::ordered_json::value_t::string: return Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
        List items;
        items.reserve(j.size());
        for (const auto& e : j)
            items.push_back(fromJson(e));
        return makeList(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
        auto d = makeDict();
        // set() appends new keys, which keeps the members in order.
        for (auto it = j.begin(); it != j.end(); ++it)
            d.dict().set(it.key(), fromJson(it.value()));
        return d;
    }
    default: return Value(nullptr);
    }
}

bool truthy(const Value& v)
{
    return std::visit(
        [](const auto& x) -> bool {
            using T = std::decay_t<decltype(x)>;
            // NaN counts as true, since it differs from 0. Undefined is false like none, and
            // callables are true.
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

bool equal(const Value& a, const Value& b, int depth)
{
    // Nothing short-cuts two references to the same container, so comparing a self-containing dict
    // with itself ends here once depth reaches 201.
    if (depth > kMaxValueDepth)
        throw NestingLimitReached{};
    // Booleans compare as 0 and 1, so true equals 1 and also 1.0; one float is enough to compare
    // both sides as doubles.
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
        // Member order does not matter. Keys are unique and the sizes match, so looking up x's
        // keys in y is enough.
        for (const auto& [k, v] : x.items) {
            const Value* o = y.find(k);
            if (!o || !equal(v, *o, depth + 1))
                return false;
        }
        return true;
    }
    // Callables are equal only when they share the same object; their names are not compared.
    if (a.isCallable() && b.isCallable())
        return std::get<CallablePtr>(a.v) == std::get<CallablePtr>(b.v);
    return false;
}

std::string typeName(const Value& v)
{
    // Indexed by the variant's alternative, so the order here must follow the declaration of
    // Value::v.
    static const char* names[] = {"undefined", "none", "boolean", "integer", "float",
                                  "string",    "list", "dict",    "function"};
    return names[v.v.index()];
}

} // namespace parlune::language_model::detail
