#pragma once

// What templates may call by name: filters (`x | name`), tests (`x is name`), the methods of strings
// and dicts (`s.strip()`), and the global functions. All of them are listed in one table in
// TemplateBuiltins.cpp; a name that is not there is an error (a method: an undefined value).

#include "platform/language_model/detail/TemplateValue.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace parlune::language_model::detail {

struct Interpreter;

Value applyFilter(Interpreter& in, const std::string& name, const Value& v, const Args& args);
bool applyTest(Interpreter& in, const std::string& name, const Value& v, const std::vector<Value>& args);
// The method `name` of a string or of a dict that is not a namespace, bound to it; undefined when
// there is none.
Value boundMethod(const Value& object, const std::string& name);
// Adds the global functions (raise_exception, namespace, dict, range) to a render's top scope.
void addGlobals(std::unordered_map<std::string, Value>& globals);

} // namespace parlune::language_model::detail
