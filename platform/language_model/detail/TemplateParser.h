#pragma once

// The parser: a template's parts into its syntax tree, with bounds on nesting so that deep input
// fails with a syntax error instead of exhausting the stack.

#include "platform/language_model/detail/TemplateLexer.h"
#include "platform/language_model/detail/TemplateSyntax.h"

#include <vector>

namespace parlune::language_model::detail {

// Throws ChatTemplateError (syntax) with the line of the fault.
Body parseTemplate(std::vector<Part> parts);

} // namespace parlune::language_model::detail
