#pragma once

// Splitting template source into text and the tokens of its tags, with Jinja's whitespace control
// and the trim_blocks and lstrip_blocks settings models' templates are written for.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace parlune::language_model::detail {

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

// Throws ChatTemplateError (syntax) naming the line.
[[noreturn]] void syntaxError(int line, const std::string& message);

// Template text as Jinja reads it: every line break is "\n", and one final line break goes.
std::string templateSource(std::string_view source);
// The parts of `source` (as templateSource gives it), in order.
std::vector<Part> lex(std::string_view source);

} // namespace parlune::language_model::detail
