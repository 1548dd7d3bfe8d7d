#pragma once

// The syntax tree of a parsed template: statements holding expressions.

#include "platform/language_model/detail/TemplateValue.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace parlune::language_model::detail {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

struct CallArgs {
    std::vector<ExprPtr> positional;
    std::vector<std::pair<std::string, ExprPtr>> named;
};

struct Expr {
    enum Kind {
        literal,
        name,
        list,
        dict,
        attr,
        item,
        slice,
        call,
        filter,
        test,
        neg,
        pos,
        notOp,
        binary,
        andOp,
        orOp,
        cond
    } kind;
    int line = 0;
    Value value;      // literal
    std::string text; // name, attribute, filter or test name, binary operator
    std::vector<ExprPtr> children;
    CallArgs args;        // call, filter, test
    bool negated = false; // `is not`
    int height = 1;       // levels of the tree below and with this node
};

struct Stmt;
using Body = std::vector<std::unique_ptr<Stmt>>;

struct Stmt {
    enum Kind {
        textStmt,
        outputStmt,
        ifStmt,
        forStmt,
        setStmt,
        setBlockStmt,
        macroStmt,
        breakStmt,
        continueStmt,
        bodyStmt
    } kind;
    int line = 0;
    std::string text;                               // text
    ExprPtr expr;                                   // output, set value, for iterable
    std::vector<std::pair<ExprPtr, Body>> branches; // if / elif, with a null condition for else
    std::vector<std::string> targets;               // for and set targets; set on ns.attr: {ns, attr}
    bool attributeTarget = false;
    ExprPtr filter; // for … if …
    Body body, elseBody;
    std::vector<std::pair<std::string, ExprPtr>> params; // macro parameters with optional defaults
};

} // namespace parlune::language_model::detail
