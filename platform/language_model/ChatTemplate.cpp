#include "platform/language_model/ChatTemplate.h"

#include "platform/language_model/detail/TemplateBuiltins.h"
#include "platform/language_model/detail/TemplateInterpreter.h"
#include "platform/language_model/detail/TemplateLexer.h"
#include "platform/language_model/detail/TemplateParser.h"

#include <nlohmann/json.hpp>

#include <exception>
#include <new>

// The template's pieces live in detail/: values (TemplateValue), Python-style text (TemplateText),
// the lexer, the parser and its syntax tree, the interpreter, and the one table of filters, tests,
// methods and global functions (TemplateBuiltins).

namespace parlune::language_model {

using namespace detail;

struct ChatTemplate::Program {
    Body body;
};

ChatTemplate::ChatTemplate(std::string_view source) : ChatTemplate(source, Limits{}) {}

ChatTemplate::ChatTemplate(std::string_view source, Limits limits)
    : m_program(std::make_unique<Program>()), m_limits(limits)
{
    const std::string text = templateSource(source);
    m_program->body = parseTemplate(lex(text));
}

ChatTemplate::~ChatTemplate() = default;
ChatTemplate::ChatTemplate(ChatTemplate&&) noexcept = default;
ChatTemplate& ChatTemplate::operator=(ChatTemplate&&) noexcept = default;

std::string ChatTemplate::render(const nlohmann::ordered_json& context) const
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
    } catch (const ChatTemplateError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // An operation that met a value it has no case for: still the template's fault, at its line.
        in.error("an operation was given a value it does not take");
    }
    return std::move(in.out);
}

} // namespace parlune::language_model
