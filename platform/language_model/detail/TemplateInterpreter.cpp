/*
 * Walks a parsed template tree and turns it into text. Statements go from run through exec to
 * execStatement and append to `out`; expressions go from eval to evalNode and yield a Value, which
 * an output statement converts to text. Break and continue travel upwards as Flow results, while
 * errors and exceeded limits leave the walk altogether. Set blocks and macros borrow `out` to
 * capture their own text, so each must move the outer text aside first, put it back afterwards and
 * keep `held` in step. Macros also swap the scope stack for the length of their body.
 */
#include "platform/language_model/detail/TemplateInterpreter.h"

#include "platform/language_model/Utf8.h"
#include "platform/language_model/detail/TemplateBuiltins.h"
#include "platform/language_model/detail/TemplateText.h"

#include <cmath>
#include <optional>

namespace parlune::language_model::detail {

// Stops at the first statement whose result is not normal and passes that result up, so a break
// inside nested ifs skips the rest of each body until execFor takes it.
Interpreter::Flow Interpreter::run(const Body& body)
{
    for (const auto& s : body) {
        Flow f = exec(*s);
        if (f != Flow::normal)
            return f;
    }
    return Flow::normal;
}

Interpreter::Flow Interpreter::exec(const Stmt& s)
{
    // The guard lives until the statement has finished, so nested bodies and expressions stack up
    // guards. For `{{ a + b }}` there is one for the statement, one for the addition and one for
    // the operand being read.
    Nesting level(*this);
    return execStatement(s);
}

Interpreter::Flow Interpreter::execStatement(const Stmt& s)
{
    line = s.line;
    switch (s.kind) {
    case Stmt::textStmt: emit(s.text); break;
    case Stmt::outputStmt: {
        Value v = eval(*s.expr);
        emit(toText(v, maxBytes()));
        break;
    }
    case Stmt::ifStmt:
        for (const auto& [condition, body] : s.branches) {
            line = s.line;
            if (truthy(eval(*condition)))
                return run(body);
        }
        // With no else part this runs an empty body and yields normal.
        return run(s.elseBody);
    case Stmt::forStmt: return execFor(s);
    case Stmt::setStmt: {
        // The value is computed before the target is looked at, so `set x = x + 1` reads the old
        // x.
        Value v = eval(*s.expr);
        if (s.attributeTarget) {
            // This is a copy of the Value, but dicts are held through a shared pointer, so the
            // write below reaches the namespace that other scopes see.
            Value target = lookup(s.targets[0]);
            if (!target.isDict() || !target.dict().isNamespace)
                error("cannot assign an attribute of '" + s.targets[0] + "', which is not a namespace");
            target.dict().set(s.targets[1], std::move(v));
        } else if (s.targets.size() == 1) {
            assign(s.targets[0], std::move(v));
        } else {
            unpack(s.targets, v);
        }
        break;
    }
    case Stmt::setBlockStmt: {
        // The body writes into an emptied `out`, which then becomes the variable's value. The
        // captured text must be taken out before the saved text goes back.
        std::string saved = std::move(out);
        out.clear();
        // Text set aside is no longer in `out`, so its size is kept in `held` for as long as the
        // body runs; both ways out subtract the same amount.
        held += saved.size();
        try {
            run(s.body);
        } catch (...) {
            held -= saved.size();
            throw;
        }
        held -= saved.size();
        std::string captured = std::move(out);
        out = std::move(saved);
        assign(s.targets[0], Value(std::move(captured)));
        break;
    }
    case Stmt::macroStmt: defineMacro(s); break;
    case Stmt::breakStmt: return Flow::breakLoop;
    case Stmt::continueStmt: return Flow::continueLoop;
    case Stmt::bodyStmt: return run(s.body);
    }
    return Flow::normal;
}

// Splits one value over several names. The counts are compared before the first assignment, so a
// mismatch leaves all targets untouched. With targets a and b, the string 'xy' gives a = 'x' and b
// = 'y', and a dict with two entries gives its two keys.
void Interpreter::unpack(const std::vector<std::string>& targets, const Value& v)
{
    List items = iterate(v);
    if (items.size() != targets.size())
        error("cannot unpack " + std::to_string(items.size()) + " values into " + std::to_string(targets.size()));
    for (std::size_t i = 0; i < targets.size(); ++i)
        assign(targets[i], items[i]);
}

// Returns a list of its own rather than a view, so a loop body that rebinds or changes the source
// does not disturb the pass over it. Dicts yield their keys, strings their characters.
List Interpreter::iterate(const Value& v)
{
    if (v.isList())
        return v.list();
    if (v.isDict()) {
        List keys;
        for (const auto& [k, e] : v.dict().items)
            keys.emplace_back(k);
        return keys;
    }
    if (v.isString()) {
        List chars;
        const std::string& s = v.str();
        // Characters are counted in a first pass so the size can be checked before anything is
        // allocated. Each character becomes a whole Value: 1000 ASCII bytes need 1000 *
        // sizeof(Value), far more than the string itself.
        std::size_t count = 0;
        for (std::size_t i = 0; i < s.size(); i += utf8::sequenceLength(s, i))
            ++count;
        checkBytes(count * sizeof(Value));
        chars.reserve(count);
        for (std::size_t i = 0; i < s.size();) {
            std::size_t n = utf8::sequenceLength(s, i);
            chars.emplace_back(s.substr(i, n));
            i += n;
        }
        return chars;
    }
    // Undefined and none count as empty, so a for over them runs its else part instead of failing.
    if (v.isUndefined() || v.isNone())
        return {};
    error("a " + typeName(v) + " is not iterable");
}

Interpreter::Flow Interpreter::execFor(const Stmt& s)
{
    Value iterable = eval(*s.expr);
    List items = iterate(iterable);
    // Pushed only after the iterable has been evaluated, so that expression cannot see the loop's
    // own names. The filter and all passes share this one scope.
    scopes.emplace_back();
    // The filter runs over all items before the first pass, because loop.length, loop.last and
    // loop.nextitem must describe the kept items only. Its passes count as iterations too: 10
    // items of which 4 are kept cost 14.
    if (s.filter) {
        List kept;
        for (const auto& item : items) {
            countIteration();
            bindTargets(s.targets, item);
            if (truthy(eval(*s.filter)))
                kept.push_back(item);
        }
        items = std::move(kept);
    }
    if (items.empty()) {
        // The scope goes before the else part runs, so names bound while filtering are not visible
        // there.
        scopes.pop_back();
        return run(s.elseBody);
    }
    auto loopValue = makeDict();
    auto& loop = loopValue.dict();
    auto length = static_cast<std::int64_t>(items.size());
    for (std::int64_t i = 0; i < length; ++i) {
        countIteration();
        // For three items and i = 1: index0 is 1, index 2, revindex 2 and revindex0 1, with first
        // and last both false.
        loop.set("index0", Value(i));
        loop.set("index", Value(i + 1));
        loop.set("revindex", Value(length - i));
        loop.set("revindex0", Value(length - i - 1));
        loop.set("first", Value(i == 0));
        loop.set("last", Value(i == length - 1));
        loop.set("length", Value(length));
        loop.set("previtem", i > 0 ? items[i - 1] : Value::undefined("previtem"));
        loop.set("nextitem", i + 1 < length ? items[i + 1] : Value::undefined("nextitem"));
        // A fresh loop object each pass keeps one captured by a nested macro stable.
        auto snapshot = std::make_shared<DictData>(loop);
        // Set before the targets are bound, so a loop target that is itself called `loop` is
        // assigned last.
        scopes.back()["loop"] = Value(snapshot);
        bindTargets(s.targets, items[i]);
        Flow f = run(s.body);
        // Continue needs no case of its own: run has already left the body, and the next pass
        // follows. A break ends this loop only, since normal is returned below and an enclosing
        // loop carries on.
        if (f == Flow::breakLoop)
            break;
    }
    scopes.pop_back();
    return Flow::normal;
}

// A single name takes the item whole, even when it is a list; two or more names split it.
void Interpreter::bindTargets(const std::vector<std::string>& targets, const Value& item)
{
    if (targets.size() == 1)
        assign(targets[0], item);
    else
        unpack(targets, item);
}

void Interpreter::defineMacro(const Stmt& s)
{
    // The callable keeps a pointer to the statement, not a copy, so the parsed template must
    // outlive every value that holds this macro.
    const Stmt* macro = &s;
    // Macros see the template's top-level names, not the caller's locals.
    assign(s.text, makeCallable(s.text, [macro](Interpreter& in, const Args& args) {
               if (++in.callDepth > in.limits.maxCallDepth)
                   in.limit("macros nested too deeply");
               std::unordered_map<std::string, Value> locals;
               // A given argument comes first, then the default, then an undefined value carrying
               // the parameter's name. Defaults are evaluated on each call, not once at
               // definition: for parameters a and b=2, a call with 1 gives a = 1 and b = 2.
               for (std::size_t i = 0; i < macro->params.size(); ++i) {
                   const auto& [name, def] = macro->params[i];
                   const Value* given = args.get(i, name.c_str());
                   if (given)
                       locals[name] = *given;
                   else if (def)
                       locals[name] = in.eval(*def);
                   else
                       locals[name] = Value::undefined(name);
               }
               if (args.positional.size() > macro->params.size())
                   in.error("macro '" + macro->text + "' takes fewer arguments");
               auto savedScopes = std::move(in.scopes);
               in.scopes.clear();
               // The top-level scope is copied, so names the macro assigns do not change the
               // template's own. Changes inside a namespace do last, because the copy shares the
               // same dict.
               in.scopes.push_back(savedScopes.front());
               in.scopes.push_back(std::move(locals));
               std::string savedOut = std::move(in.out);
               in.out.clear();
               // The caller's text still counts while the macro writes into an empty `out`, as
               // with set blocks.
               in.held += savedOut.size();
               int savedLine = in.line;
               try {
                   in.run(macro->body);
               } catch (...) {
                   // Scopes, output and call depth are put back before rethrowing. `line` is left
                   // alone, so it still names the statement that failed.
                   in.held -= savedOut.size();
                   in.scopes = std::move(savedScopes);
                   in.out = std::move(savedOut);
                   --in.callDepth;
                   throw;
               }
               in.held -= savedOut.size();
               // The macro's text must be moved out before the caller's text returns to `out`. It
               // becomes the value of the call, so a macro prints nothing by itself.
               std::string result = std::move(in.out);
               in.out = std::move(savedOut);
               in.scopes = std::move(savedScopes);
               in.line = savedLine;
               --in.callDepth;
               return Value(std::move(result));
           }));
}

Value Interpreter::eval(const Expr& e)
{
    Nesting level(*this);
    return evalNode(e);
}

Value Interpreter::evalNode(const Expr& e)
{
    switch (e.kind) {
    case Expr::literal: return e.value;
    case Expr::name: return lookup(e.text);
    case Expr::list: {
        List items;
        for (const auto& c : e.children)
            items.push_back(eval(*c));
        return list(std::move(items));
    }
    case Expr::dict: {
        auto d = makeDict();
        // Keys and values alternate in children: {'a': 1, 'b': 2} has four, with keys at 0 and 2.
        for (std::size_t i = 0; i + 1 < e.children.size(); i += 2) {
            Value k = eval(*e.children[i]);
            if (!k.isString())
                error("dictionary keys must be strings");
            d.dict().set(k.str(), eval(*e.children[i + 1]));
        }
        return d;
    }
    case Expr::attr: return attribute(eval(*e.children[0]), e.text, e);
    case Expr::item: return item(eval(*e.children[0]), eval(*e.children[1]), e);
    case Expr::slice: return slice(e);
    case Expr::call: return call(e);
    case Expr::filter: return filter(e);
    case Expr::test: {
        bool result = test(e);
        return Value(e.negated ? !result : result);
    }
    case Expr::neg: {
        Value v = eval(*e.children[0]);
        // Subtracting from zero goes through the overflow check, so negating the smallest 64-bit
        // integer is an error. True counts as 1 and becomes -1.
        if (v.isInt() || v.isBool())
            return Value(subtract(0, v.integer()));
        if (v.isFloat())
            return Value(-v.number());
        error("cannot negate a " + typeName(v));
    }
    case Expr::pos: return eval(*e.children[0]);
    case Expr::notOp: return Value(!truthy(eval(*e.children[0])));
    // And and or yield one of their operands, not a bool, and evaluate the right side only when it
    // decides the result: `0 and f()` is 0 without calling f, and `'' or 'x'` is 'x'.
    case Expr::andOp: {
        Value a = eval(*e.children[0]);
        return truthy(a) ? eval(*e.children[1]) : a;
    }
    case Expr::orOp: {
        Value a = eval(*e.children[0]);
        return truthy(a) ? a : eval(*e.children[1]);
    }
    case Expr::cond:
        // The children are value, condition and else value, in that order. Only the chosen side is
        // evaluated, and a null else child gives an undefined value.
        if (truthy(eval(*e.children[1])))
            return eval(*e.children[0]);
        return e.children[2] ? eval(*e.children[2]) : Value::undefined("");
    case Expr::binary: return binary(e);
    }
    error("bad expression");
}

// A missing name or attribute is tolerated until something is read from it. If x has no a, x.a is
// merely undefined, but x.a.b fails with "cannot read 'b' of an undefined value 'a'".
void Interpreter::requireDefined(const Value& v, const Expr& e, const std::string& what)
{
    if (!v.isUndefined())
        return;
    const auto& name = std::get<Undefined>(v.v).name;
    (void)e;
    error("cannot read " + what + " of an undefined value" + (name.empty() ? "" : " '" + name + "'"));
}

Value Interpreter::attribute(const Value& object, const std::string& name, const Expr& e)
{
    requireDefined(object, e, "'" + name + "'");
    // Methods win over entries, so a dict key that shares a method's name is hidden here. It stays
    // reachable as d['name'], because item looks at a dict's entries only.
    if (Value method = boundMethod(object, name); !method.isUndefined())
        return method;
    if (object.isDict()) {
        if (const Value* v = object.dict().find(name))
            return *v;
    }
    return Value::undefined(name);
}

Value Interpreter::item(const Value& object, const Value& key, const Expr& e)
{
    requireDefined(object, e, "an item");
    if (object.isDict()) {
        if (key.isString()) {
            if (const Value* v = object.dict().find(key.str()))
                return *v;
            return Value::undefined(key.str());
        }
        return Value::undefined("");
    }
    // Negative indexes count from the end: in a list of three, -1 becomes 2, while -4 becomes -1
    // and gives undefined rather than an error. A bool serves as 0 or 1.
    if ((object.isList() || object.isString()) && (key.isInt() || key.isBool())) {
        std::int64_t i = key.integer();
        if (object.isList()) {
            auto n = static_cast<std::int64_t>(object.list().size());
            if (i < 0)
                i += n;
            if (i < 0 || i >= n)
                return Value::undefined("");
            return object.list()[static_cast<std::size_t>(i)];
        }
        // Strings are indexed by code point, not by byte, so the whole string is decoded for each
        // access.
        std::u32string cps = codePoints(object.str());
        auto n = static_cast<std::int64_t>(cps.size());
        if (i < 0)
            i += n;
        if (i < 0 || i >= n)
            return Value::undefined("");
        return Value(utf8::encode(cps[static_cast<std::size_t>(i)]));
    }
    // A string key on something other than a dict falls back to attribute lookup, so s['strip']
    // finds the same method as s.strip.
    if (key.isString())
        return attribute(object, key.str(), e);
    return Value::undefined("");
}

Value Interpreter::slice(const Expr& e)
{
    Value object = eval(*e.children[0]);
    // A bound that is left out and one that evaluates to none both mean "use the default".
    auto bound = [&](int k) -> std::optional<std::int64_t> {
        if (!e.children[k])
            return std::nullopt;
        Value v = eval(*e.children[k]);
        if (v.isNone())
            return std::nullopt;
        if (!v.isInt() && !v.isBool())
            error("slice bounds must be integers");
        return v.integer();
    };
    auto start = bound(1), stop = bound(2), step = bound(3);
    std::int64_t st = step.value_or(1);
    if (st == 0)
        error("slice step cannot be zero");
    // Walks the chosen indexes for a sequence of n elements and hands each to `take`, so lists,
    // ASCII strings and decoded strings share the same arithmetic. With n = 5, [1:-1] visits 1, 2,
    // 3 and [::-1] visits 4 down to 0.
    auto pick = [&](std::int64_t n, auto&& take) {
        std::int64_t b, en;
        auto clamp = [&](std::optional<std::int64_t> v, std::int64_t def) {
            if (!v)
                return def;
            std::int64_t x = *v < 0 ? *v + n : *v;
            if (st > 0)
                return std::clamp<std::int64_t>(x, 0, n);
            // Going backwards, -1 means "before the first element", which lets index 0 be
            // included. A written stop of -1 never gets that meaning, as n has already been added
            // to it; only the default and stops that lie before the start do.
            return std::clamp<std::int64_t>(x, -1, n - 1);
        };
        b = clamp(start, st > 0 ? 0 : n - 1);
        en = clamp(stop, st > 0 ? n : -1);
        for (std::int64_t i = b; st > 0 ? i < en : i > en;) {
            take(static_cast<std::size_t>(i));
            // Signed overflow is undefined in C++, and a step near the 64-bit limit would reach
            // it: from i = 1, adding the largest integer no longer fits.
            if (__builtin_add_overflow(i, st, &i))
                break; // past either end
        }
    };
    if (object.isList()) {
        const auto& l = object.list();
        List out;
        pick(static_cast<std::int64_t>(l.size()), [&](std::size_t i) { out.push_back(l[i]); });
        return makeList(std::move(out));
    }
    if (object.isString()) {
        // In ASCII text each byte is one code point, so it can be picked by byte without decoding.
        if (isAscii(object.str())) {
            const auto& s = object.str();
            std::string out;
            pick(static_cast<std::int64_t>(s.size()), [&](std::size_t i) { out += s[i]; });
            return Value(std::move(out));
        }
        std::u32string cps = codePoints(object.str()), out;
        pick(static_cast<std::int64_t>(cps.size()), [&](std::size_t i) { out += cps[i]; });
        return Value(fromCodePoints(out));
    }
    // Undefined objects get the error that names them; other unsuitable types fall to the one
    // below.
    requireDefined(object, e, "a slice");
    error("cannot slice a " + typeName(object));
}

Args Interpreter::evalArgs(const CallArgs& a)
{
    Args args;
    for (const auto& p : a.positional)
        args.positional.push_back(eval(*p));
    for (const auto& [k, v] : a.named)
        args.named.emplace_back(k, eval(*v));
    return args;
}

Value Interpreter::call(const Expr& e)
{
    Value callee = eval(*e.children[0]);
    // Arguments are evaluated before the callee is checked, so an error inside an argument is
    // reported ahead of "is not a function".
    Args args = evalArgs(e.args);
    if (!callee.isCallable()) {
        std::string name = e.children[0]->kind == Expr::name   ? e.children[0]->text
                           : e.children[0]->kind == Expr::attr ? e.children[0]->text
                                                               : "";
        error("'" + name + "' is not a function");
    }
    // A macro's statements change `line` as they run. Restoring it makes a later error in the
    // calling statement point at that statement again.
    int savedLine = line;
    Value result = std::get<CallablePtr>(callee.v)->call(*this, args);
    line = savedLine;
    return result;
}

// Both operands are always evaluated, which is why and and or are separate node kinds. Operators
// that accept strings, lists or any type come first; whatever passes the numbers check further
// down is plain arithmetic.
Value Interpreter::binary(const Expr& e)
{
    Value a = eval(*e.children[0]);
    Value b = eval(*e.children[1]);
    const std::string& op = e.text;
    if (op == "==")
        return Value(equal(a, b));
    if (op == "!=")
        return Value(!equal(a, b));
    if (op == "~") {
        // Both sides are turned into text, so 1 ~ 'a' is '1a', whereas + joins only two strings or
        // two lists.
        std::string left = toText(a, maxBytes()), right = toText(b, maxBytes());
        checkBytes(left.size() + right.size());
        return Value(left + right);
    }
    if (op == "in" || op == "not in") {
        bool found = contains(b, a);
        return Value(op == "in" ? found : !found);
    }
    bool numbers = (a.isNumber() || a.isBool()) && (b.isNumber() || b.isBool());
    if (op == "<" || op == "<=" || op == ">" || op == ">=") {
        int c;
        if (numbers)
            c = a.number() < b.number() ? -1 : a.number() > b.number() ? 1 : 0;
        else if (a.isString() && b.isString())
            c = a.str().compare(b.str()) < 0 ? -1 : a.str() == b.str() ? 0 : 1;
        else
            error("cannot compare a " + typeName(a) + " with a " + typeName(b));
        if (op == "<")
            return Value(c < 0);
        if (op == "<=")
            return Value(c <= 0);
        if (op == ">")
            return Value(c > 0);
        return Value(c >= 0);
    }
    if (op == "+") {
        if (a.isString() && b.isString()) {
            // Checked before joining, so an oversized result is refused without being built.
            checkBytes(a.str().size() + b.str().size());
            return Value(a.str() + b.str());
        }
        if (a.isList() && b.isList()) {
            checkBytes(ownBytes(a.list()) + ownBytes(b.list()));
            List l = a.list();
            l.insert(l.end(), b.list().begin(), b.list().end());
            return makeList(std::move(l));
        }
    }
    if (op == "*") {
        auto repeat = [&](const Value& seq, std::int64_t n) -> Value {
            // A negative count gives an empty result, as zero does.
            n = std::max<std::int64_t>(n, 0);
            // Compared by division: the product of the two may not fit.
            auto tooLong = [&](std::size_t bytes) { return n > 0 && bytes > limits.maxOutputBytes / std::uint64_t(n); };
            if (seq.isString()) {
                if (tooLong(seq.str().size()))
                    limit("a repeated string is too long");
                std::string s;
                for (std::int64_t i = 0; i < n; ++i)
                    s += seq.str();
                return Value(std::move(s));
            }
            if (tooLong(ownBytes(seq.list())) ||
                (n > 0 && seq.list().size() > limits.maxLoopIterations / std::uint64_t(n)))
                limit("a repeated list is too long");
            List l;
            for (std::int64_t i = 0; i < n; ++i)
                l.insert(l.end(), seq.list().begin(), seq.list().end());
            return makeList(std::move(l));
        };
        // The count may stand on either side: 'ab' * 3 and 3 * 'ab' are both 'ababab'.
        if ((a.isString() || a.isList()) && (b.isInt() || b.isBool()))
            return repeat(a, b.integer());
        if ((b.isString() || b.isList()) && (a.isInt() || a.isBool()))
            return repeat(b, a.integer());
    }
    if (!numbers)
        error("unsupported operand types for " + op + ": " + typeName(a) + " and " + typeName(b));
    bool integers = !a.isFloat() && !b.isFloat();
    // Integers are 64 bits wide here, where Python's have no bound: a result that does not fit
    // is an error rather than a wrapped value.
    if (op == "+")
        return integers ? Value(add(a.integer(), b.integer())) : Value(a.number() + b.number());
    if (op == "-")
        return integers ? Value(subtract(a.integer(), b.integer())) : Value(a.number() - b.number());
    if (op == "*")
        return integers ? Value(multiply(a.integer(), b.integer())) : Value(a.number() * b.number());
    if (op == "**") {
        // Only integers with an exponent of zero or more stay exact; 2 ** -1 goes to floating
        // point and gives 0.5.
        if (integers && b.integer() >= 0)
            return Value(power(a.integer(), b.integer()));
        return Value(std::pow(a.number(), b.number()));
    }
    // Placed after **, where a zero right operand is valid, and ahead of the three operators that
    // divide.
    if (b.number() == 0)
        error("division by zero");
    // Gives a float even for two integers, so 4 / 2 is 2.0.
    if (op == "/")
        return Value(a.number() / b.number());
    // x // -1 and x % -1 are spelled out: the machine division traps on the smallest integer.
    if (integers && b.integer() == -1) {
        if (op == "//")
            return Value(subtract(0, a.integer()));
        if (op == "%")
            return Value(std::int64_t(0));
    }
    if (op == "//") {
        if (integers) {
            std::int64_t q = a.integer() / b.integer();
            // C++ division cuts towards zero, but // must round down. For -7 // 2 the quotient is
            // -3 with a remainder and differing signs, so it becomes -4; 6 // -2 leaves no
            // remainder and stays -3.
            if ((a.integer() % b.integer() != 0) && ((a.integer() < 0) != (b.integer() < 0)))
                --q;
            return Value(q);
        }
        return Value(std::floor(a.number() / b.number()));
    }
    if (op == "%") {
        if (integers) {
            std::int64_t r = a.integer() % b.integer();
            // The result takes the sign of the divisor, to match //: -7 % 2 starts as -1 and
            // becomes 1, and -4 * 2 + 1 is -7 again.
            if (r != 0 && ((r < 0) != (b.integer() < 0)))
                r += b.integer();
            return Value(r);
        }
        double r = std::fmod(a.number(), b.number());
        // fmod keeps the dividend's sign, so the same correction applies: -7.5 % 2 gives -1.5,
        // then 0.5.
        if (r != 0 && ((r < 0) != (b.number() < 0)))
            r += b.number();
        return Value(r);
    }
    error("unknown operator " + op);
}

std::int64_t Interpreter::add(std::int64_t a, std::int64_t b) const
{
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        error("integer overflow");
    return r;
}

// Also serves negation and division by -1, as 0 minus the value.
std::int64_t Interpreter::subtract(std::int64_t a, std::int64_t b) const
{
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r))
        error("integer overflow");
    return r;
}

std::int64_t Interpreter::multiply(std::int64_t a, std::int64_t b) const
{
    std::int64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r))
        error("integer overflow");
    return r;
}

// Squares repeatedly, using one bit of the exponent per round. For 3 ** 5 the result goes 1, 3,
// 243 while base goes 3, 9, 81. The exponent must not be negative, which binary ensures; zero
// gives 1.
std::int64_t Interpreter::power(std::int64_t base, std::int64_t exponent) const
{
    std::int64_t result = 1;
    while (exponent > 0) {
        if (exponent & 1)
            result = multiply(result, base);
        exponent >>= 1;
        // The last square would go unused yet could overflow: for 2 ** 32 base ends at 2^32, and
        // squaring it again would raise an error although the result fits.
        if (exponent > 0)
            base = multiply(base, base);
    }
    return result;
}

bool Interpreter::contains(const Value& container, const Value& needle)
{
    if (container.isString()) {
        if (!needle.isString())
            error("'in <string>' needs a string on the left");
        // Looks for a substring, so an empty needle is found in any string.
        return container.str().find(needle.str()) != std::string::npos;
    }
    if (container.isList()) {
        for (const auto& e : container.list())
            if (equal(e, needle))
                return true;
        return false;
    }
    // Dicts are searched by key, not by value, and a needle that is not a string is simply absent.
    if (container.isDict())
        return needle.isString() && container.dict().find(needle.str()) != nullptr;
    // Matches iterate, which treats these two as empty.
    if (container.isUndefined() || container.isNone())
        return false;
    error("a " + typeName(container) + " cannot hold other values");
}

Value Interpreter::filter(const Expr& e)
{
    Value v = eval(*e.children[0]);
    Args args = evalArgs(e.args);
    return applyFilter(*this, e.text, v, args);
}

// Yields the plain outcome of the test; evalNode turns it round for the negated form.
bool Interpreter::test(const Expr& e)
{
    Value v = eval(*e.children[0]);
    Args args = evalArgs(e.args);
    return applyTest(*this, e.text, v, args.positional);
}

} // namespace parlune::language_model::detail
