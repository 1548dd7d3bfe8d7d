/*
 * Checks the chat template engine by rendering small Jinja sources and comparing the text exactly,
 * or by catching ChatTemplateError and comparing its kind and message. Constructing a ChatTemplate
 * parses the source, so syntax errors leave the constructor, while render evaluates the parsed
 * template against a JSON context and reports the other kinds. Two full prompt templates come
 * first, then tables of one-line templates, then the bounds on loops, sizes and nesting. Where a
 * table loop catches the error inside its body, one failing row is reported with its source and
 * the rows after it still run. Some checks of the bounds pass their own Limits; the others rely on
 * the defaults.
 */
#include "platform/language_model/ChatTemplate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace parlune::language_model;
using nlohmann::json;

namespace {

// Parses the source anew on each call and uses the default limits, so a ChatTemplateError from
// here can come from parsing or from rendering. The context is a json, whose objects hold their
// keys sorted; a test that depends on member order has to call ChatTemplate directly with an
// ordered_json.
std::string render(const std::string& source, const json& context = json::object())
{
    // The template is a temporary that lives until the end of this statement; the caller gets only
    // the rendered string.
    return ChatTemplate(source).render(context);
}

// A translation template in the style of the local translation model's: one user message whose
// content is a typed object with the two language codes, and a code → name table inside the template.
const char* kTranslationTemplate = R"JINJA({{ bos_token }}
{%- set languages = {
    "en": "English", "de": "German", "fr": "French", "pt": "Portuguese",
    "zh-CN": "Chinese", "zh-TW": "Chinese (Traditional)", "ja": "Japanese"
} -%}
{%- macro language_name(code) -%}
    {%- if code in languages -%}
        {{ languages[code] }}
    {%- elif code.split('-')[0] in languages -%}
        {{ languages[code.split('-')[0]] }}
    {%- else -%}
        {{ raise_exception("Unsupported language code: " ~ code) }}
    {%- endif -%}
{%- endmacro -%}
{%- for message in messages -%}
    {%- if message['role'] != 'user' or message['content'] is string -%}
        {{ raise_exception("Only user messages with typed content are supported") }}
    {%- endif -%}
    {{ '<start_of_turn>user\n' }}
    {%- for item in message['content'] if item['type'] == 'text' -%}
        {%- set source = language_name(item['source_lang_code']) -%}
        {%- set target = language_name(item['target_lang_code']) -%}
        {{ 'You are a professional ' ~ source ~ ' (' ~ item['source_lang_code'] ~ ') to ' ~ target ~ ' (' ~ item['target_lang_code'] ~ ') translator. Your goal is to accurately convey the meaning and nuances of the original ' ~ source ~ ' text while adhering to ' ~ target ~ ' grammar, vocabulary, and cultural sensitivities.\n' }}
        {{- 'Produce only the ' ~ target ~ ' translation, without any additional explanations or commentary. Please translate the following ' ~ source ~ ' text into ' ~ target ~ ':\n\n\n' ~ item['text'] | trim }}
    {%- endfor -%}
    {{ '<end_of_turn>\n' }}
{%- endfor -%}
{%- if add_generation_prompt -%}
    {{ '<start_of_turn>model\n' }}
{%- endif -%}
)JINJA";

// Builds one user message whose content is a list with a single typed item, because the template
// raises an error when the content is a plain string. The codes go in as given, so a test can pass
// regional or unknown ones.
json translationContext(const std::string& source, const std::string& target, const std::string& text)
{
    // json::array makes the outer level a list whatever it holds. The braces inside it are pairs
    // that start with a string, which nlohmann reads as an object, so this is an array of one
    // object.
    json content =
        json::array({{{"type", "text"}, {"source_lang_code", source}, {"target_lang_code", target}, {"text", text}}});
    // The same rule makes the returned value an object of three members, while messages needs
    // json::array to be a list of one message.
    return {{"messages", json::array({{{"role", "user"}, {"content", content}}})},
            {"add_generation_prompt", true},
            {"bos_token", "<bos>"}};
}

// Covers the macro, the filtered for loop, the typed content and the whitespace control in one
// full render.
TEST(ChatTemplate, TranslationPromptWithTypedContentAndLanguageTable)
{
    // "de-DE" is not a key of the language table, so the macro splits it at the hyphen and finds
    // "de", giving German, while the prompt still prints the full code. The spaces and the line
    // break around the input text are gone because the template trims it.
    const std::string expected =
        "<bos><start_of_turn>user\nYou are a professional English (en) to German (de-DE) translator. Your goal is to "
        "accurately convey the meaning and nuances of the original English text while adhering to German grammar, "
        "vocabulary, and cultural sensitivities.\nProduce only the German translation, without any additional "
        "explanations or commentary. Please translate the following English text into German:\n\n\n"
        "The meeting starts at nine.<end_of_turn>\n<start_of_turn>model\n";
    EXPECT_EQ(render(kTranslationTemplate, translationContext("en", "de-DE", " The meeting starts at nine. \n")),
              expected);

    // An exact code wins over its base language.
    auto traditional = render(kTranslationTemplate, translationContext("zh-TW", "pt-BR", "x"));
    // The table has "zh-CN" and "zh-TW" but no plain "zh", so zh-TW gets its name only through the
    // exact lookup. In the same render pt-BR takes the other branch and ends at "pt", Portuguese.
    EXPECT_NE(traditional.find("professional Chinese (Traditional) (zh-TW) to Portuguese (pt-BR) translator"),
              std::string::npos)
        << traditional;

    // "xx" has no hyphen, so splitting it gives "xx" again; both lookups miss and the macro
    // reaches raise_exception.
    try {
        render(kTranslationTemplate, translationContext("en", "xx", "x"));
        // FAIL leaves the test function at once, which does no harm here as nothing follows. The
        // loops further down use ADD_FAILURE instead, so that they go on to the next case.
        FAIL() << "rendered an unknown language";
    } catch (const ChatTemplateError& e) {
        // The kind raised is what tells a caller that the template itself refused the input, as
        // opposed to a runtime error in evaluating it.
        EXPECT_EQ(e.kind(), ChatTemplateErrorKind::raised);
        EXPECT_STREQ(e.what(), "Unsupported language code: xx");
    }
}

// A ChatML template with a thinking switch, as the notes model uses: past reasoning is split off at
// </think>, and with enable_thinking false the generation prompt holds an empty think block.
const char* kChatMlTemplate = R"JINJA({%- set ns = namespace(last_user=-1) %}
{%- for message in messages[::-1] %}
    {%- if ns.last_user < 0 and message.role == "user" %}
        {%- set ns.last_user = (messages | length) - 1 - loop.index0 %}
    {%- endif %}
{%- endfor %}
{%- for message in messages %}
    {%- if message.role == "system" or message.role == "user" %}
        {{- '<|im_start|>' + message.role + '\n' + message.content + '<|im_end|>' + '\n' }}
    {%- elif message.role == "assistant" %}
        {%- set content = message.content %}
        {%- set reasoning = '' %}
        {%- if '</think>' in content %}
            {%- set reasoning = content.split('</think>')[0].rstrip('\n').split('<think>')[-1].lstrip('\n') %}
            {%- set content = content.split('</think>')[-1].lstrip('\n') %}
        {%- endif %}
        {%- if loop.index0 > ns.last_user and reasoning %}
            {{- '<|im_start|>assistant\n<think>\n' + reasoning.strip('\n') + '\n</think>\n\n' + content.lstrip('\n') + '<|im_end|>\n' }}
        {%- else %}
            {{- '<|im_start|>assistant\n' + content + '<|im_end|>\n' }}
        {%- endif %}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\n' }}
    {%- if enable_thinking is defined and enable_thinking is false %}
        {{- '<think>\n\n</think>\n\n' }}
    {%- else %}
        {{- '<think>\n' }}
    {%- endif %}
{%- endif %}
)JINJA";

// Follows a conversation of four messages through the template. The reversed loop meets the last
// message first, with loop.index0 at 0, and sets ns.last_user to 4 - 1 - 0 = 3. The assistant
// message stands at index 2, which is not after 3, so its reasoning is dropped and only "Notes
// one" is kept.
TEST(ChatTemplate, ChatMlWithThinkingDisabled)
{
    // The assistant entry carries a think block followed by two line breaks, so the expected text
    // shows both the split at the closing tag and the stripping of the line breaks behind it.
    json messages = json::array({
        {{"role", "system"}, {"content", "Write notes."}},
        {{"role", "user"}, {"content", "First part"}},
        {{"role", "assistant"}, {"content", "<think>\nhidden reasoning\n</think>\n\nNotes one"}},
        {{"role", "user"}, {"content", "Second part"}},
    });
    // The switch must be a real boolean: the template asks whether enable_thinking is defined and
    // is false, and does not merely test it for truth.
    json context = {{"messages", messages}, {"add_generation_prompt", true}, {"enable_thinking", false}};
    const std::string expected = "<|im_start|>system\nWrite notes.<|im_end|>\n"
                                 "<|im_start|>user\nFirst part<|im_end|>\n"
                                 "<|im_start|>assistant\nNotes one<|im_end|>\n"
                                 "<|im_start|>user\nSecond part<|im_end|>\n"
                                 "<|im_start|>assistant\n<think>\n\n</think>\n\n";
    EXPECT_EQ(render(kChatMlTemplate, context), expected);

    // Thinking is the default when the switch is absent.
    context.erase("enable_thinking");
    // The context is the same but for the erased member, so a difference from the first render can
    // come only from the "is defined" half of the condition.
    auto thinking = render(kChatMlTemplate, context);
    // Checking the end is enough: with the empty block the text would end in the closing tag and
    // two line breaks, and here it must stop right after the opening tag.
    EXPECT_TRUE(thinking.ends_with("<|im_start|>assistant\n<think>\n")) << thinking;
}

// Runs a table of short templates, each row covering a group of related operators, filters, tests
// or statements and joining their results into one expected string.
TEST(ChatTemplate, ExpressionsStatementsAndFilters)
{
    // A context written as {} in a row is a null json, not an empty object. The loop replaces it
    // before rendering.
    struct Case {
        const char* source;
        json context;
        const char* expected;
    };
    // Two messages share the role "user" with different contents, so a tie shows which one was
    // chosen: max by role must give "a" and not "c", and min gives the assistant's "b".
    const json messages = json::array({{{"role", "user"}, {"content", "a"}},
                                       {{"role", "assistant"}, {"content", "b"}},
                                       {{"role", "user"}, {"content", "c"}}});
    // Rows worth tracing before changing the engine: -7 // 2 floors to -4 and -7 % 3 is 2, as in
    // Python. A set inside a for does not reach the outer n, which stays 1, while ns.n does add up
    // to 6. In the range(10) row, 2 is skipped and 4 ends the loop, leaving "013". In the indented
    // if row, the line break after a block tag and the blanks before one are removed, leaving "
    // x\ny".
    const std::vector<Case> cases = {
        {"{{ 'abc'[::-1] }}|{{ [1, 2, 3, 4][1:3] }}|{{ 'héllo'[1:3] }}|{{ 'abc'[-1] }}", {}, "cba|[2, 3]|él|c"},
        {"{% for x in [3, 4, 5] %}{{ loop.index }}/{{ loop.index0 }}/{{ loop.length }}"
         "{% if loop.first %}F{% endif %}{% if loop.last %}L{% endif %},{% endfor %}",
         {},
         "1/0/3F,2/1/3,3/2/3L,"},
        {"{% set ns = namespace(n=0) %}{% for x in [1, 2, 3] %}{% set ns.n = ns.n + x %}{% endfor %}{{ ns.n }}",
         {},
         "6"},
        // min and max take the first of the smallest or largest, by an attribute when one is named.
        {"{{ (messages | max(attribute='role')).content }}{{ (messages | min(attribute='role')).content }}"
         "{{ [3, 1, 3.0] | max }}{{ ['b', 'a'] | min }}",
         {{"messages", messages}},
         "ab3a"},
        {"{% set n = 1 %}{% for x in [1] %}{% set n = 2 %}{% endfor %}{{ n }}", {}, "1"},
        {"{{ '  a b  ' | trim | upper }}|{{ [1, 2] | length }}|{{ missing | default('d') }}|{{ ['a', 'b'] | join(', ') }}",
         {},
         "A B|2|d|a, b"},
        {"{{ {'a': 1, 'b': [true, none, 'é\"']} | tojson }}", {}, R"({"a": 1, "b": [true, null, "é\""]})"},
        {"{{ d | items | list | length }}{{ [3, 1, 2] | first }}{{ [3, 1, 2] | last }}{{ 'AbC' | lower }}",
         {{"d", {{"x", 1}, {"y", 2}}}},
         "232abc"},
        {"{{ missing is defined }}{{ none is none }}{{ 'a' is string }}{{ {} is mapping }}{{ [1] is iterable }}"
         "{{ 3 is equalto 3 }}{{ 1 is not string }}",
         {},
         "FalseTrueTrueTrueTrueTrueTrue"},
        {"{{ 'a,b,c'.split(',')[1] }}{{ 'xxhixx'.strip('x') }}{{ 'Hello'.startswith('He') }}"
         "{{ 'Hello'.endswith(('x', 'lo')) }}{{ 'aaa'.replace('a', 'b', 2) }}{{ ' q '.lstrip() }}{{ 'AB'.lower() }}",
         {},
         "bhiTrueTruebbaq ab"},
        {"{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ 7 / 2 }} {{ 2 ** 10 }} {{ 1 + 2 * 3 }} {{ -7 % 3 }}",
         {},
         "3 -4 1 3.5 1024 7 2"},
        {"{{ 'b' in 'abc' and not 'z' in ['a'] }}{{ 1 ~ 2 }}{{ none or 'x' }}{{ 'q' not in {'q': 1} }}",
         {},
         "True12xFalse"},
        {"{{ 'y' if 0 else 'n' }}{% if x == 1 %}a{% elif x == 2 %}b{% else %}c{% endif %}", {{"x", 2}}, "nb"},
        {"{% macro greet(name, greeting='Hello') %}{{ greeting }}, {{ name }}!{% endmacro %}"
         "{{ greet('Ann') }} {{ greet('Bo', greeting='Hi') }}",
         {},
         "Hello, Ann! Hi, Bo!"},
        {"a  {%- if true -%}  b  {%- endif -%}  c", {}, "abc"},
        {"{% if true %}\n    x\n    {% endif %}\ny", {}, "    x\ny"},
        {"{% for x in [] %}a{% else %}empty{% endfor %}|{% for x in [1, 2, 3, 4] if x is even %}{{ x }}{% endfor %}",
         {},
         "empty|24"},
        {"{% for x in range(10) %}{% if x == 2 %}{% continue %}{% endif %}{% if x == 4 %}{% break %}{% endif %}{{ x }}{% endfor %}",
         {},
         "013"},
        {"{% for k, v in {'a': 1}.items() %}{{ k }}={{ v }}{% endfor %}{% set s %}in{{ 1 }}{% endset %}{{ s | upper }}",
         {},
         "a=1IN1"},
        {"{{ messages | selectattr('role', 'equalto', 'user') | map(attribute='content') | join }}",
         {{"messages", messages}},
         "ac"},
        {"{{ ['a', 1, none, true, 2.5] }}{# a comment #}|{{ messages[0].role }}{{ messages[5] is defined }}",
         {{"messages", messages}},
         "['a', 1, None, True, 2.5]|userFalse"},
        {"{{ messages[-1]['content'] }}{{ (messages | last).role }}{{ messages[1:] | length }}",
         {{"messages", messages}},
         "cuser2"},
    };
    // The source text is attached to each failure, since the rows have no names and the loop gives
    // the same place in the code for all of them.
    for (const auto& c : cases) {
        try {
            // Swaps the null from a row without a context for an empty object, so that render is
            // handed an object in each case.
            EXPECT_EQ(render(c.source, c.context.is_null() ? json::object() : c.context), c.expected) << c.source;
        } catch (const ChatTemplateError& e) {
            ADD_FAILURE() << c.source << ": " << e.what();
        }
    }
}

// Dicts, from the context or written in the template, iterate and print in the order their members
// were written; tojson sorts only when asked, at every level.
TEST(ChatTemplate, DictsKeepTheOrderTheyWereWrittenIn)
{
    // Parsed as ordered_json because the plain json type sorts its keys, which would lose the
    // order under test. The members of "d" are written b, a, c, so neither sorted nor reversed
    // output could pass for the written order.
    const auto context = nlohmann::ordered_json::parse(R"({
        "d": {"b": 2, "a": 1, "c": 3},
        "call": {"name": "find", "arguments": {"query": "x", "limit": 3, "filters": {"z": [1, {"y": 1, "x": 2}], "k": null}}}
    })");
    struct Case {
        const char* source;
        const char* expected;
    };
    // In the sorted row the order changes at each depth: filters, limit, query outside, k before z
    // inside, and x before y in the object within the list. In the last row the string "x" is a
    // sequence but is excluded by "is not string", so it prints without quotes, and 3 is neither
    // mapping nor sequence and goes through the string filter.
    const Case cases[] = {
        {"{% for k, v in d.items() %}{{ k }}={{ v }};{% endfor %}", "b=2;a=1;c=3;"},
        {"{% for k, v in d | items %}{{ k }}={{ v }};{% endfor %}{% for k in d %}{{ k }}{% endfor %}",
         "b=2;a=1;c=3;bac"},
        {"{{ d.keys() | list }}{{ d.values() | list }}{{ d }}", "['b', 'a', 'c'][2, 1, 3]{'b': 2, 'a': 1, 'c': 3}"},
        {"{% for k, v in {'q': 1, 'p': 2} | items %}{{ k }}{% endfor %}{{ {'q': 1, 'p': 2} | tojson }}",
         R"(qp{"q": 1, "p": 2})"},
        {"{{ d | tojson }}|{{ d | tojson(sort_keys=true) }}|{% for k, v in d | dictsort %}{{ k }}{% endfor %}",
         R"({"b": 2, "a": 1, "c": 3}|{"a": 1, "b": 2, "c": 3}|abc)"},
        {"{{ call.arguments | tojson(sort_keys=true) }}",
         R"({"filters": {"k": null, "z": [1, {"x": 2, "y": 1}]}, "limit": 3, "query": "x"})"},
        // A tool call's arguments as the notes model's template writes them: each in turn, mappings and
        // lists through tojson.
        {"{% for name, value in call.arguments | items %}<parameter={{ name }}>"
         "{{ value | tojson if value is mapping or (value is sequence and value is not string) else value | string }}"
         "</parameter>{% endfor %}",
         R"(<parameter=query>x</parameter><parameter=limit>3</parameter>)"
         R"(<parameter=filters>{"z": [1, {"y": 1, "x": 2}], "k": null}</parameter>)"},
    };
    for (const auto& c : cases) {
        try {
            // Calls the template directly and not through the helper above, whose json parameter
            // would sort the members of the context.
            EXPECT_EQ(ChatTemplate(c.source).render(context), c.expected) << c.source;
        } catch (const ChatTemplateError& e) {
            ADD_FAILURE() << c.source << ": " << e.what();
        }
    }
}

// Expected strings are renders of the same templates by Jinja2 (trim_blocks, lstrip_blocks).
TEST(ChatTemplate, WhitespaceCaseMappingAndNumbersAsJinjaRendersThem)
{
    // Every character Python's str.isspace accepts; U+200B, U+FEFF and U+180E are not among them.
    const std::string ws = "\t\n\v\f\r\x1c\x1d\x1e\x1f \xC2\x85\u00a0\u1680\u2000\u2001\u2002\u2003\u2004\u2005\u2006"
                           "\u2007\u2008\u2009\u200a\u2028\u2029\u202f\u205f\u3000";
    // These three look blank but must stay in place: each trimming and splitting form has to leave
    // them on the text.
    const std::string notWs = "\u200b\ufeff\u180e";
    // Applies six forms to each item: the trim filter, strip, lstrip, rstrip, split without
    // arguments and split with a limit of one, so the filter and the methods are held to the same
    // set of characters.
    const char* spaces = "{% for s in items %}[{{ s | trim }}|{{ s.strip() }}|{{ s.lstrip() }}|{{ s.rstrip() }}|"
                         "{{ s.split() | join(',') }}|{{ s.split(none, 1) | join(',') }}]{% endfor %}";
    // The inner braces hold two plain strings and no key and value pairs, so json reads them as an
    // array; the outer pair becomes the object with the member "items".
    const json items = {{"items", {ws + "a" + ws + "b" + ws, notWs + "c" + notWs}}};
    // The whitespace between a and b is kept by trimming and only disappears in the split forms.
    const std::string inner = "a" + ws + "b";
    const std::string kept = notWs + "c" + notWs;
    // For the first item, split() gives a and b, while split(none, 1) cuts once and keeps the rest
    // as it is, so its second part is b with the trailing whitespace. For the second item the six
    // results are the same unchanged string.
    EXPECT_EQ(render(spaces, items), "[" + inner + "|" + inner + "|" + inner + ws + "|" + ws + inner + "|a,b|a,b" + ws +
                                         "][" + kept + "|" + kept + "|" + kept + "|" + kept + "|" + kept + "|" + kept +
                                         "]");

    struct Case {
        const char* source;
        json context;
        const char* expected;
    };
    // Seven case forms of one string, in a fixed order that the expected texts follow: upper,
    // lower, title as filter, title as method, capitalize, then upper and lower as methods.
    const char* cases4 = "{{ s | upper }}|{{ s | lower }}|{{ s | title }}|{{ s.title() }}|{{ s | capitalize }}|"
                         "{{ s.upper() }}|{{ s.lower() }}";
    // The title filter and the title method differ on purpose: "they're" becomes "They're" through
    // the filter but "They'Re" through the method, which starts a new word after the apostrophe.
    // The digraph ǆ becomes the full capital Ǆ in the filter and the title form ǅ in the method.
    // Lowering ΣΑΣ gives σας, with the final form of sigma at the word's end. In the number row,
    // 12_0e1 is 120 times 10, printed as 1200.0 because an exponent makes a float.
    const std::vector<Case> cases = {
        // Characters to strip are whole characters: é (C3 A9) must not take the C3 of Ã (C3 83).
        {"{{ s.strip('é«»') }}|{{ s.lstrip('é') }}|{{ s.rstrip('»') }}|{{ t.strip('é') }}|{{ s | trim('«»é') }}",
         {{"s", "é«x»é"}, {"t", "Ãxé"}},
         "x|«x»é|é«x»é|Ãx|x"},
        // Line breaks read as "\n" and the one at the very end goes.
        {"a\r\nb\r{% if true %}\r\nc\n{% endif %}\r\nd\n", {}, "a\nb\nc\nd"},
        {"x\n\n", {}, "x\n"},
        {cases4,
         {{"s", "straße ǆemal ΣΑΣ ﬁx"}},
         "STRASSE ǄEMAL ΣΑΣ FIX|straße ǆemal σας ﬁx|Straße Ǆemal Σας FIx|Straße ǅemal Σας Fix|Straße ǆemal σας ﬁx|"
         "STRASSE ǄEMAL ΣΑΣ FIX|straße ǆemal σας ﬁx"},
        {cases4,
         {{"s", "they're-bIG (énorme) <ǳ>"}},
         "THEY'RE-BIG (ÉNORME) <Ǳ>|they're-big (énorme) <ǳ>|They're-Big (Énorme) <Ǳ>|They'Re-Big (Énorme) <ǲ>|"
         "They're-big (énorme) <ǳ>|THEY'RE-BIG (ÉNORME) <Ǳ>|they're-big (énorme) <ǳ>"},
        {"{{ 1e3 }} {{ 2.5E-1 }} {{ 1e3 | int }} {{ 3e+2 + 1 }} {{ 12_0e1 }}", {}, "1000.0 0.25 1000 301.0 1200.0"},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(render(c.source, c.context.is_null() ? json::object() : c.context), c.expected) << c.source;
        } catch (const ChatTemplateError& e) {
            ADD_FAILURE() << c.source << ": " << e.what();
        }
    }
}

// Each row must fail, with the expected kind and with a message that contains the given words.
TEST(ChatTemplate, SandboxFailsWithClearErrors)
{
    // The field mentions is a part of the message and not the whole, so rows can name just the
    // words that matter, or include the line number where that is the point.
    struct Case {
        const char* source;
        ChatTemplateErrorKind kind;
        const char* mentions;
    };
    // The limit rows are sized so that one bound is met before the others. 5000 rounds of 100
    // characters make 500 000 bytes, past the 262 144 allowed, yet stay under 10 000 iterations.
    // In the nested macro row one call's 200 000 bytes fit, and the second call brings the total
    // to 400 000, long before 20 levels could reach the call depth of 32.
    const std::vector<Case> cases = {
        {"{{ x | nosuchfilter }}", ChatTemplateErrorKind::runtime, "unknown filter 'nosuchfilter'"},
        {"{{ x is nosuchtest }}", ChatTemplateErrorKind::runtime, "unknown test 'nosuchtest'"},
        {"{{ raise_exception('boom') }}", ChatTemplateErrorKind::raised, "boom"},
        {"{{ missing.attr }}", ChatTemplateErrorKind::runtime, "undefined value 'missing'"},
        {"{{ 1 + 'a' }}", ChatTemplateErrorKind::runtime, "unsupported operand"},
        {"{{ 1 // 0 }}", ChatTemplateErrorKind::runtime, "division by zero"},
        {"{{ open('/etc/passwd') }}", ChatTemplateErrorKind::runtime, "'open' is not a function"},
        {"{{ messages.append(1) }}", ChatTemplateErrorKind::runtime, "not a function"},
        {"{% set messages.x = 1 %}", ChatTemplateErrorKind::runtime, "not a namespace"},
        {"{% set ns = namespace(a=1) %}{{ ns | items }}", ChatTemplateErrorKind::runtime, "items needs a mapping"},
        {"{{ messages | dictsort }}", ChatTemplateErrorKind::runtime, "dictsort needs a mapping"},
        // Operands no operation has a case for are errors at their line, never an escaped exception.
        {"one\n{{ [{'a': 1}, {'a': 'x'}] | max(attribute='a') | join }}", ChatTemplateErrorKind::runtime,
         "line 2: cannot compare"},
        {"{{ ['a', 1] | min }}", ChatTemplateErrorKind::runtime, "cannot compare"},
        {"{{ [{'a': 1}, {'a': 2}] | max }}", ChatTemplateErrorKind::runtime, "cannot compare"},
        {"\n\n{{ 'ab' | round }}", ChatTemplateErrorKind::runtime, "line 3: round needs a number"},
        // Bounds, here with small limits (see `limits` below) so the runaway templates stop quickly.
        {"{% for x in range(20000) %}{% endfor %}", ChatTemplateErrorKind::limitExceeded, "loop iterations"},
        {"{% for a in range(100) %}{% for b in range(100) %}{% for c in range(100) %}{% endfor %}{% endfor %}{% endfor %}",
         ChatTemplateErrorKind::limitExceeded, "loop iterations"},
        {"{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}", ChatTemplateErrorKind::limitExceeded,
         "nested too deeply"},
        {"{% for x in range(5000) %}{{ 'x' * 100 }}{% endfor %}", ChatTemplateErrorKind::limitExceeded, "size limit"},
        {"{{ 'x' * 100000000 }}", ChatTemplateErrorKind::limitExceeded, "too long"},
        // Output set aside by callers counts too, so nested macros cannot each hold a full buffer.
        {"{% macro f(n) %}{{ 'x' * 200000 }}{% if n > 0 %}{% set inner = f(n - 1) %}{% endif %}{% endmacro %}{{ f(20) | length }}",
         ChatTemplateErrorKind::limitExceeded, "size limit"},
        {"{{ messages | tojson(indent=2) * 100000 }}", ChatTemplateErrorKind::limitExceeded, "too long"},
        {"{% if x %}no end", ChatTemplateErrorKind::syntax, "missing {% endif %}"},
        {"{{ 1 + }}", ChatTemplateErrorKind::syntax, "unexpected end of tag"},
        {"{% include 'other.jinja' %}", ChatTemplateErrorKind::syntax, "unknown or misplaced statement 'include'"},
        {"line one\n{{ ( }}", ChatTemplateErrorKind::syntax, "line 2"},
        {"{{ 'unterminated }}", ChatTemplateErrorKind::syntax, "unterminated string"},
        {"{% for x in y %}{% endif %}", ChatTemplateErrorKind::syntax, "endif"},
    };
    // The name messages is bound to a list of numbers, so append, dictsort and the attribute
    // assignment meet a defined value of the wrong type and not an undefined name.
    json context = {{"messages", json::array({1, 2})}};
    ChatTemplate::Limits limits;
    // Counted across nested loops: three loops of 100 each stay far below this on their own, but
    // together ask for 1 000 000 rounds.
    limits.maxLoopIterations = 10'000;
    limits.maxOutputBytes = 256 * 1024;
    limits.maxCallDepth = 32;
    for (const auto& c : cases) {
        try {
            // Parsing and rendering both stand inside the try, because the syntax rows throw from
            // the constructor and the others from render.
            ChatTemplate(c.source, limits).render(context);
            ADD_FAILURE() << c.source << ": rendered";
        } catch (const ChatTemplateError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.source << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << c.source << ": " << e.what();
        }
    }

    // Python internals are not reachable: they are just undefined names.
    EXPECT_EQ(render("{{ ''.__class__ }}{{ messages.__len__ }}{{ namespace.__globals__ is defined }}", context),
              "False");
    // Deeply nested expressions fail cleanly instead of exhausting the stack.
    EXPECT_THROW(ChatTemplate(std::string("{{ ") + std::string(5000, '(') + "1" + std::string(5000, ')') + " }}"),
                 ChatTemplateError);
}

// Integers are 64-bit: results follow Python's rules (floor division, the sign of %), and a result
// that does not fit is a template error, never a trap or a wrapped value.
TEST(ChatTemplate, IntegerArithmeticIsExactOrAnError)
{
    // Written as a subtraction because 9223372036854775808 does not fit in 64 signed bits before
    // the minus is applied. The parentheses let it be joined to an operator or a filter as one
    // operand.
    const std::string min = "(-9223372036854775807 - 1)";
    // These sit at the edge of the range and must still give exact results. The first range stops
    // after ...804, since the next value, ...808, is beyond the largest integer; the slice with
    // the huge step takes index 1 and must not wrap when it steps on. The smallest integer modulo
    // -1 is 0, though the matching division has no 64-bit result.
    const std::vector<std::pair<std::string, std::string>> exact = {
        {"{{ 7 // -2 }} {{ -7 % 3 }} {{ 7 % -3 }}", "-4 2 -2"},
        {"{{ 2 ** 62 }} {{ (-2) ** 63 }} {{ 3 ** 0 }}", "4611686018427387904 -9223372036854775808 1"},
        {"{{ " + min + " % -1 }} {{ 9223372036854775807 // -1 }}", "0 -9223372036854775807"},
        {"{{ " + min + " is divisibleby(-1) }}", "True"},
        {"{{ range(9223372036854775800, 9223372036854775807, 4) | list }}",
         "[9223372036854775800, 9223372036854775804]"},
        {"{{ range(0, " + min + ", -9223372036854775807) | list }}", "[0, -9223372036854775807]"},
        {"{{ 'abcdef'[1::9223372036854775807] }}", "b"},
        {"{{ -9223372036854775807 | abs }} {{ 2.9 | int }} {{ [1, 2] | sum }}", "9223372036854775807 2 3"},
    };
    for (const auto& [source, want] : exact)
        EXPECT_EQ(render(source), want) << source;

    // Each expression has a result that no 64-bit integer holds: the smallest integer divided by
    // -1, negated or passed to abs would be 2 to the 63rd, 10.0 ** 300 is far larger, and nan has
    // no integer value.
    for (const std::string& expression : std::vector<std::string>{
             min + " // -1", "9223372036854775807 + 1", min + " - 1", "4611686018427387904 * 2", "2 ** 64", "-" + min,
             min + " | abs", "[9223372036854775807, 1] | sum", "(10.0 ** 300) | int", "'nan' | float | int"}) {
        try {
            render("{{ " + expression + " }}");
            ADD_FAILURE() << expression << ": rendered";
        } catch (const ChatTemplateError& e) {
            // Overflow belongs to the runtime kind and not to limitExceeded, which is kept for the
            // configured bounds and the nesting depth.
            EXPECT_EQ(e.kind(), ChatTemplateErrorKind::runtime) << expression << ": " << e.what();
        }
    }
}

// Strings, lists and printed values each count against the output's bound, with sizes compared
// without overflow: doubling, repeating by a huge count or printing a shared list stops early.
TEST(ChatTemplate, EveryGrowingValueCountsAgainstTheSizeBound)
{
    // 64 KiB is small enough that a doubling value passes it within a few rounds, and large enough
    // for the short renders at the end of the test.
    ChatTemplate::Limits limits;
    limits.maxOutputBytes = 64 * 1024;
    // Builds a template that applies op 40 times to a value kept in a namespace, as a plain set
    // inside the loop would be lost after each round. Starting from "ab", 15 doublings give 65 536
    // bytes and the 16th gives 131 072, past the bound. The default ending prints only a length,
    // so the error has to come from the growing value and not from the output.
    auto doubled = [](const std::string& value, const std::string& op, const std::string& shown = "ns.v | length") {
        return "{% set ns = namespace(v=" + value + ") %}{% for i in range(40) %}{% set ns.v = " + op +
               " %}{% endfor %}{{ " + shown + " }}";
    };
    // In the first row 4 bytes times 2 to the 62nd is 2 to the 64th, which wraps to 0 in a 64-bit
    // size, so a check made after multiplying would let it through. The split row starts from 60
    // 000 bytes and the list row from 40 000, both within the bound; it is the many small elements
    // made from them that must be counted as larger.
    const std::vector<std::string> runaway = {
        "{{ 'abcd' * 4611686018427387904 }}",
        "{{ [1, 2] * 4611686018427387904 }}",
        doubled("'ab'", "ns.v ~ ns.v"),
        doubled("'ab'", "ns.v + ns.v"),
        doubled("[1]", "ns.v + ns.v"),
        doubled("['abcdefgh' * 100]", "ns.v + ns.v"),
        // A list nested in itself 40 times over is small, its text is not.
        doubled("[1]", "[ns.v, ns.v]", "ns.v"),
        doubled("[1]", "[ns.v, ns.v]", "ns.v | tojson"),
        doubled("[1]", "[ns.v, ns.v]", "ns.v ~ ''"),
        "{{ messages | tojson(indent=4611686018427387904) }}",
        "{{ 'a\\nb' | indent(4611686018427387904) }}",
        "{{ ('a,' * 30000).split(',') | length }}",
        "{{ ('ab' * 20000) | list | length }}",
        "{{ range(100000) | length }}",
    };
    const json context = {{"messages", json::array({1, 2})}};
    for (const auto& source : runaway) {
        try {
            ChatTemplate(source, limits).render(context);
            ADD_FAILURE() << source << ": rendered";
        } catch (const ChatTemplateError& e) {
            EXPECT_EQ(e.kind(), ChatTemplateErrorKind::limitExceeded) << source << ": " << e.what();
        }
    }
    // Below the bound the same operations work.
    EXPECT_EQ(
        ChatTemplate("{{ 'ab' * 3 }} {{ [1] * 2 + [3] }} {{ ('a,' * 3).split(',') | length }}", limits).render(context),
        "ababab [1, 1, 3] 4");
}

// The parser bounds blocks inside blocks and the height of an expression, so long chains and deep
// nesting fail as syntax errors; the renderer bounds nesting through macro calls.
TEST(ChatTemplate, DeepNestingFailsCleanly)
{
    // Starts at 4 bytes and grows by 4, so it ends with 20 479 operators in one flat chain. It has
    // no brackets, yet each operator can add a level to the expression tree.
    std::string chain = "{{ 1";
    while (chain.size() < 80 * 1024)
        chain += " ~ 1";
    chain += " }}";
    // The opening and closing tags match, so the error cannot be a missing endif and must come
    // from the depth.
    std::string ifs;
    for (int i = 0; i < 20000; ++i)
        ifs += "{% if true %}";
    for (int i = 0; i < 20000; ++i)
        ifs += "{% endif %}";
    // Filters and attribute accesses are written one after another but each applies to the result
    // of the one before, so 20 000 of them also make a tall expression. The closing braces are
    // added where the loop below lists the sources.
    std::string filters = "{{ 'x'", attributes = "{{ x";
    for (int i = 0; i < 20000; ++i) {
        filters += " | trim";
        attributes += ".y";
    }
    for (const std::string& source : {chain, ifs, filters + " }}", attributes + " }}"}) {
        try {
            // Only parsing is wanted here. The variable needs its name: ChatTemplate(source) as a
            // statement of its own would declare a variable called source.
            ChatTemplate t(source);
            ADD_FAILURE() << source.substr(0, 40) << ": parsed";
        } catch (const ChatTemplateError& e) {
            EXPECT_EQ(e.kind(), ChatTemplateErrorKind::syntax) << e.what();
            EXPECT_NE(std::string(e.what()).find("nested too deeply"), std::string::npos) << e.what();
        }
    }

    ChatTemplate::Limits limits;
    // Set above the 100 000 calls the macro asks for, so this setting cannot be what stops the
    // recursion; the renderer must end it by another bound.
    limits.maxCallDepth = 1'000'000;
    try {
        ChatTemplate("{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{% endif %}{% endmacro %}{{ f(100000) }}", limits)
            .render(json::object());
        ADD_FAILURE() << "a macro recursed 100000 deep";
    } catch (const ChatTemplateError& e) {
        EXPECT_EQ(e.kind(), ChatTemplateErrorKind::limitExceeded) << e.what();
    }

    // Values nested at render time: a namespace inside itself, a list wrapped thousands of times.
    const std::string cycle = "{% set ns = namespace(x=1) %}{% set ns.self = ns %}";
    // Builds a list 5000 levels deep. The loop count is not what fails, as the check further down
    // completes 25 * 1000 rounds under the same default limits.
    const std::string wrapped =
        "{% set ns = namespace(l=[]) %}{% for i in range(5000) %}{% set ns.l = [ns.l] %}{% endfor %}";
    for (const std::string& prefix : {cycle, wrapped}) {
        // Printing, tojson and comparison each walk the nested value in their own way, so each
        // needs the depth check. The comparison has the same value on both sides and must still
        // report the limit.
        for (const char* shown : {"{{ ns }}", "{{ ns | tojson }}", "{{ ns == ns }}"}) {
            try {
                render(prefix + shown);
                ADD_FAILURE() << prefix << shown << ": rendered";
            } catch (const ChatTemplateError& e) {
                EXPECT_EQ(e.kind(), ChatTemplateErrorKind::limitExceeded) << shown << ": " << e.what();
            }
        }
    }

    // Such a list wrapped 250 000 times is still freed without recursing once per level.
    EXPECT_EQ(render("{% set ns = namespace(l=[]) %}{% for i in range(25) %}{% for j in range(1000) %}"
                     "{% set ns.l = [[[[[[[[[[ns.l]]]]]]]]]] %}{% endfor %}{% endfor %}done"),
              "done");

    // Nesting of the depth real templates have still works.
    std::string moderate = "{{ 1";
    // 100 additions to the first 1 give 101, and the chain is as tall as it is long, so the
    // parser's bound must leave room for at least this height.
    for (int i = 0; i < 100; ++i)
        moderate += " + 1";
    EXPECT_EQ(render(moderate + " }}"), "101");
    std::string nested;
    // The 50 blocks must parse and render, which keeps the bound on nested blocks from being set
    // too low for ordinary templates.
    for (int i = 0; i < 50; ++i)
        nested += "{% if true %}";
    nested += "in";
    for (int i = 0; i < 50; ++i)
        nested += "{% endif %}";
    EXPECT_EQ(render(nested), "in");
    // f runs for n from 30 down to 0, which is 31 calls, and each prints its dot after the inner
    // call returns, hence 31 dots.
    EXPECT_EQ(render("{% macro f(n) %}{% if n > 0 %}{{ f(n - 1) }}{% endif %}.{% endmacro %}{{ f(30) }}"),
              std::string(31, '.'));
}

} // namespace
