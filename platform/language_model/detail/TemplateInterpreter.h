#pragma once

// Rendering a parsed template: statements write to the output, expressions make values. Every loop
// pass, value and nesting level counts against the template's limits.

#include "platform/language_model/ChatTemplate.h"
#include "platform/language_model/detail/TemplateSyntax.h"
#include "platform/language_model/detail/TemplateValue.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace parlune::language_model::detail {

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

    // Statements; a loop's break and continue come back as its Flow.
    Flow run(const Body& body);
    Flow exec(const Stmt& s);
    Flow execStatement(const Stmt& s);
    Flow execFor(const Stmt& s);
    void unpack(const std::vector<std::string>& targets, const Value& v);
    void bindTargets(const std::vector<std::string>& targets, const Value& item);
    void defineMacro(const Stmt& s);
    // The items a for loop visits: a list's elements, a dict's keys, a string's characters.
    List iterate(const Value& v);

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

    // Expressions.
    Value eval(const Expr& e);
    Value evalNode(const Expr& e);
    void requireDefined(const Value& v, const Expr& e, const std::string& what);
    Value attribute(const Value& object, const std::string& name, const Expr& e);
    Value item(const Value& object, const Value& key, const Expr& e);
    Value slice(const Expr& e);
    Args evalArgs(const CallArgs& a);
    Value call(const Expr& e);
    Value binary(const Expr& e);
    bool contains(const Value& container, const Value& needle);
    Value filter(const Expr& e);
    bool test(const Expr& e);

    // Integer arithmetic: a result beyond 64 bits is an error rather than a wrapped value.
    std::int64_t add(std::int64_t a, std::int64_t b) const;
    std::int64_t subtract(std::int64_t a, std::int64_t b) const;
    std::int64_t multiply(std::int64_t a, std::int64_t b) const;
    // base ** exponent (exponent ≥ 0) by squaring, every step checked.
    std::int64_t power(std::int64_t base, std::int64_t exponent) const;
};

} // namespace parlune::language_model::detail
