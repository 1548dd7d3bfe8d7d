#pragma once

// The values a template computes with: undefined (with the name it was looked up by), none, Booleans,
// 64-bit integers, floats, strings, and shared lists, dicts and callables.

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace parlune::language_model::detail {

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

inline Value makeList(List items)
{
    return Value(std::make_shared<List>(std::move(items)));
}
inline Value makeDict()
{
    return Value(std::make_shared<DictData>());
}
inline Value makeCallable(std::string name, std::function<Value(Interpreter&, const Args&)> fn)
{
    return Value(std::make_shared<CallableData>(CallableData{std::move(name), std::move(fn)}));
}

// The JSON given to render, as template values; dicts keep the order of the object's members.
Value fromJson(const nlohmann::ordered_json& j);

// Thrown where a printed value grows past the size bound; the render reports it with its line.
struct SizeLimitReached {};

// Likewise where a walk over a value goes deeper than this: a namespace can be put inside itself, and
// the walks recurse.
struct NestingLimitReached {};
constexpr int kMaxValueDepth = 200;

// The bytes a list takes of its own: its elements and the strings among them, which a copy of the
// list copies. Nested lists and dicts are shared, not copied.
inline std::size_t ownBytes(const List& l)
{
    std::size_t n = l.size() * sizeof(Value);
    for (const auto& e : l)
        if (e.isString())
            n += e.str().size();
    return n;
}

bool truthy(const Value& v);
bool equal(const Value& a, const Value& b, int depth = 0);
// The kind of a value as error messages name it ("integer", "list", …).
std::string typeName(const Value& v);

} // namespace parlune::language_model::detail
