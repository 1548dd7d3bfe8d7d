#pragma once

// A sandboxed interpreter for the subset of Jinja that models' chat templates are written in.
//
// Statements: for (with loop.*, an `if` filter, else, break/continue, tuple unpacking), if/elif/else,
// set (also on namespace() objects and as a block), macro, generation (rendered as its body),
// comments and whitespace control ({%- -%}); blocks are rendered with trim_blocks and lstrip_blocks,
// as model templates expect. Expressions: literals, lists, dicts, attribute and item access,
// slices, arithmetic, comparison, in, is-tests, and/or/not, ~, conditional expressions, filters and
// the string, list and dict methods templates use.
//
// The template sees only the data it is given: there is no file, module or object access, and
// loops, macro recursion, nesting and the size of every value it makes are bounded. Integers are
// 64-bit; a result beyond them is an error. Every failure is a ChatTemplateError.

#include "core/Error.h"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace parlune::language_model {

enum class ChatTemplateErrorKind {
    syntax,        // the template does not parse
    runtime,       // an expression failed while rendering (unknown filter, bad operand, …)
    raised,        // the template called raise_exception
    limitExceeded, // a loop, recursion or output bound was reached
};

class ChatTemplateError : public TypedError<ChatTemplateErrorKind> {
public:
    using TypedError::TypedError;
};

class ChatTemplate {
public:
    struct Limits {
        std::size_t maxOutputBytes = 8u << 20;     // the output, and any one string or list made
        std::size_t maxLoopIterations = 1'000'000; // over the whole render
        std::size_t maxCallDepth = 64;             // nested macro calls
    };

    // Parses the template; throws ChatTemplateError (syntax) with the line of the fault.
    explicit ChatTemplate(std::string_view source);
    ChatTemplate(std::string_view source, Limits limits);
    ~ChatTemplate();
    ChatTemplate(ChatTemplate&&) noexcept;
    ChatTemplate& operator=(ChatTemplate&&) noexcept;

    // Renders with the members of `context` (a JSON object) as the template's variables. Objects keep
    // the order of their members: a template iterating a dict, or writing it with tojson, sees the
    // members as they were written. A nlohmann::json argument converts, in its (sorted) key order.
    std::string render(const nlohmann::ordered_json& context) const;

    struct Program;

private:
    std::unique_ptr<Program> m_program;
    Limits m_limits;
};

} // namespace parlune::language_model
