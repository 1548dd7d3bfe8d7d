/*
 * Turns the lexer's parts into a tree of statements by recursive descent. parseBody walks the
 * parts in order, makes statements of text and output parts itself and hands tags to
 * parseStatement, which calls parseBody again for a block's content, so a single m_index moves
 * forward through the whole template. Within a part, the expression methods call one another from
 * loosest to tightest binding and read tokens through peek and next, which share m_tokens and
 * m_pos. Counters bound the recursion over blocks and expressions, and a height kept in each node
 * bounds the finished expression tree.
 */
#include "platform/language_model/detail/TemplateParser.h"

#include <algorithm>

namespace parlune::language_model::detail {

namespace {

// Good for one parse, since m_index only moves forward and text is moved out of the parts. m_parts
// must not be resized after construction: m_tokens and the references returned by peek and next
// point into it.
class Parser {
public:
    explicit Parser(std::vector<Part> parts) : m_parts(std::move(parts)) {}

    Body parseTemplate()
    {
        // With no terminators parseBody stops only at the end of the parts, so stoppedAt stays
        // empty. A stray endif goes on to parseStatement and is refused there.
        std::string stoppedAt;
        Body body = parseBody({}, &stoppedAt);
        return body;
    }

private:
    // A pair of parentheses costs two levels, one in parseExpression and one in parseUnary: 99
    // nested pairs around a name reach 2 × 100 = 200 and pass, a hundredth pair fails.
    static constexpr int kMaxDepth = 200;      // recursion of the expression parser
    static constexpr int kMaxHeight = 200;     // levels of one expression's tree
    // Tags without a body count too: a set inside 100 nested ifs is level 101 and is refused.
    static constexpr int kMaxBlockDepth = 100; // blocks inside blocks

    // Parses parts until a statement whose keyword is in `terminators`; that keyword goes to *stoppedAt
    // and the statement's tokens stay current for the caller.
    Body parseBody(const std::vector<std::string>& terminators, std::string* stoppedAt)
    {
        Body body;
        while (m_index < m_parts.size()) {
            Part& part = m_parts[m_index];
            if (part.kind == Part::textPart) {
                auto s = std::make_unique<Stmt>();
                s->kind = Stmt::textStmt;
                s->text = std::move(part.text);
                s->line = part.line;
                body.push_back(std::move(s));
                ++m_index;
                continue;
            }
            m_tokens = &part.tokens;
            m_pos = 0;
            if (part.kind == Part::outputPart) {
                auto s = std::make_unique<Stmt>();
                s->kind = Stmt::outputStmt;
                s->line = part.line;
                s->expr = parseExpression();
                // parseExpression stops at the first token it can't use, so without this check an
                // output of `a b` would silently lose b.
                expectEnd();
                body.push_back(std::move(s));
                ++m_index;
                continue;
            }
            const Token& keyword = peek();
            if (keyword.kind != Token::name)
                syntaxError(keyword.line, "expected a statement keyword");
            // Tested before parseStatement, so the innermost open block has first claim on a
            // keyword: an else inside a nested if belongs to that if. m_index stays on this part,
            // which the caller must then finish.
            if (std::find(terminators.begin(), terminators.end(), keyword.text) != terminators.end()) {
                *stoppedAt = keyword.text;
                return body;
            }
            body.push_back(parseStatement());
        }
        // The parts ran out with a block still open. Callers list the closing keyword last, so
        // {"elif", "else", "endif"} reports a missing endif. The line is that of the last part, as
        // the place where the block opened isn't known here.
        if (!terminators.empty()) {
            int line = m_parts.empty() ? 1 : m_parts.back().line;
            syntaxError(line, "missing {% " + terminators.back() + " %}");
        }
        return body;
    }

    // Moves to the next part after the current statement's tokens were consumed.
    void finishTag()
    {
        // Refuses leftovers such as `endif x`. A tag that skipped this method would be read again
        // by the next parseBody.
        expectEnd();
        ++m_index;
    }

    // Returns to the start of the tag that made parseBody stop. Valid only after a parseBody with
    // terminators has returned, because m_index is then sure to be on a statement part. Callers
    // follow it with next() to pass the keyword and finishTag() to leave the tag.
    void beginNextTag()
    {
        m_tokens = &m_parts[m_index].tokens;
        m_pos = 0;
    }

    // Entered with the keyword as the current token. A block consumes its opening tag, body and
    // closing tag, so on return m_index is on the part after the whole statement, where
    // parseBody's loop goes on.
    std::unique_ptr<Stmt> parseStatement()
    {
        const Token keyword = next();
        // Every block nests a parse, a render and a destruction a level deeper.
        BlockGuard block(*this, keyword.line);
        auto s = std::make_unique<Stmt>();
        s->line = keyword.line;
        const std::string& k = keyword.text;
        std::string stopped;
        if (k == "if") {
            s->kind = Stmt::ifStmt;
            ExprPtr condition = parseExpression();
            finishTag();
            while (true) {
                // One round per if or elif: `if a`, `elif b`, `else` gives the branches (a, …) and
                // (b, …), while the else part goes to elseBody and not into branches. An elif
                // chain stays on one block level however long it is.
                Body branch = parseBody({"elif", "else", "endif"}, &stopped);
                s->branches.emplace_back(std::move(condition), std::move(branch));
                beginNextTag();
                next();
                if (stopped == "elif") {
                    condition = parseExpression();
                    finishTag();
                } else if (stopped == "else") {
                    finishTag();
                    // Only endif is accepted from here, so a second else or a late elif falls to
                    // parseStatement and is refused.
                    s->elseBody = parseBody({"endif"}, &stopped);
                    beginNextTag();
                    next();
                    finishTag();
                    break;
                } else {
                    finishTag();
                    break;
                }
            }
        } else if (k == "for") {
            s->kind = Stmt::forStmt;
            s->targets.push_back(expectName());
            while (acceptOp(","))
                s->targets.push_back(expectName());
            if (!acceptName("in"))
                syntaxError(s->line, "expected 'in' in for loop");
            // The conditional form is turned off so that in `for x in xs if x` the `if` is left
            // for the loop's filter; otherwise it would be read as the value `xs if x`.
            s->expr = parseExpression(/*allowConditional=*/false);
            if (acceptName("if"))
                s->filter = parseExpression(false);
            if (acceptName("recursive"))
                syntaxError(s->line, "recursive loops are not supported");
            finishTag();
            s->body = parseBody({"else", "endfor"}, &stopped);
            beginNextTag();
            next();
            finishTag();
            // stopped still holds the keyword that ended the loop body, as the tag helpers don't
            // touch it.
            if (stopped == "else") {
                s->elseBody = parseBody({"endfor"}, &stopped);
                beginNextTag();
                next();
                finishTag();
            }
        } else if (k == "set") {
            std::string target = expectName();
            // `set ns.x = 1` stores {ns, x} and `set a, b = …` stores {a, b}, so only
            // attributeTarget tells the two apart.
            if (acceptOp(".")) {
                s->attributeTarget = true;
                s->targets = {target, expectName()};
            } else {
                s->targets.push_back(target);
                while (acceptOp(","))
                    s->targets.push_back(expectName());
            }
            // The `=` decides the form: with it the value is in the tag, without it the value is
            // the content up to endset.
            if (acceptOp("=")) {
                s->kind = Stmt::setStmt;
                s->expr = parseExpression();
                finishTag();
            } else {
                if (s->attributeTarget || s->targets.size() != 1)
                    syntaxError(s->line, "a block set takes one name");
                s->kind = Stmt::setBlockStmt;
                finishTag();
                s->body = parseBody({"endset"}, &stopped);
                beginNextTag();
                next();
                finishTag();
            }
        } else if (k == "macro") {
            s->kind = Stmt::macroStmt;
            s->text = expectName();
            expectOp("(");
            if (!acceptOp(")")) {
                // A comma must be followed by another name, so a trailing comma is refused here,
                // unlike in lists and call arguments. A parameter without `=` keeps a null
                // default.
                do {
                    std::string param = expectName();
                    ExprPtr def;
                    if (acceptOp("="))
                        def = parseExpression();
                    s->params.emplace_back(std::move(param), std::move(def));
                } while (acceptOp(","));
                expectOp(")");
            }
            finishTag();
            s->body = parseBody({"endmacro"}, &stopped);
            beginNextTag();
            next();
            finishTag();
        } else if (k == "break" || k == "continue") {
            s->kind = k == "break" ? Stmt::breakStmt : Stmt::continueStmt;
            finishTag();
        } else if (k == "generation") {
            s->kind = Stmt::bodyStmt;
            finishTag();
            s->body = parseBody({"endgeneration"}, &stopped);
            beginNextTag();
            next();
            finishTag();
        } else {
            // Also reached by closing keywords that the innermost block isn't waiting for, such as
            // an endfor directly inside an if.
            syntaxError(keyword.line, "unknown or misplaced statement '" + k + "'");
        }
        return s;
    }

    // Expressions, lowest precedence first.
    ExprPtr parseExpression(bool allowConditional = true)
    {
        DepthGuard guard(*this);
        ExprPtr e = parseOr();
        // `a if b else c` is stored as the children a, b, c. The else part calls parseExpression
        // again, so `a if b else c if d else e` groups as a if b else (c if d else e).
        if (allowConditional && peekName("if")) {
            next();
            auto c = node(Expr::cond);
            ExprPtr condition = parseOr();
            ExprPtr otherwise;
            if (acceptName("else"))
                otherwise = parseExpression();
            c->children.push_back(std::move(e));
            c->children.push_back(std::move(condition));
            c->children.push_back(std::move(otherwise)); // may be null: undefined
            return sealed(std::move(c));
        }
        return e;
    }

    // The left side is built up in e, so `a or b or c` becomes (a or b) or c; the other binary
    // levels below loop the same way. Moving e and parsing the right operand in one call works in
    // either order, since the parse doesn't read e.
    ExprPtr parseOr()
    {
        ExprPtr e = parseAnd();
        while (acceptName("or"))
            e = binaryNode(Expr::orOp, "or", std::move(e), parseAnd());
        return e;
    }

    ExprPtr parseAnd()
    {
        ExprPtr e = parseNot();
        while (acceptName("and"))
            e = binaryNode(Expr::andOp, "and", std::move(e), parseNot());
        return e;
    }

    // Binds looser than comparisons: `not a in b` is not (a in b). A run of nots recurses here
    // without passing through parseExpression, hence its own guard.
    ExprPtr parseNot()
    {
        if (peekName("not")) {
            next();
            DepthGuard guard(*this);
            auto n = node(Expr::notOp);
            n->children.push_back(parseNot());
            return sealed(std::move(n));
        }
        return parseCompare();
    }

    ExprPtr parseCompare()
    {
        ExprPtr e = parseMath1();
        while (true) {
            const Token& t = peek();
            if (t.kind == Token::op && (t.text == "==" || t.text == "!=" || t.text == "<" || t.text == "<=" ||
                                        t.text == ">" || t.text == ">=")) {
                std::string op = next().text;
                e = binaryNode(Expr::binary, op, std::move(e), parseMath1());
            } else if (peekName("in")) {
                next();
                e = binaryNode(Expr::binary, "in", std::move(e), parseMath1());
            } else if (peekName("not") && peekName("in", 1)) {
                // Both words were checked before either is taken, so a `not` without `in` stays
                // unread and ends the comparison.
                next();
                next();
                e = binaryNode(Expr::binary, "not in", std::move(e), parseMath1());
            } else {
                return e;
            }
        }
    }

    // `~` binds tighter than `+`: `1 + 2 ~ 3` is 1 + (2 ~ 3).
    ExprPtr parseMath1()
    {
        ExprPtr e = parseConcat();
        while (peekOp("+") || peekOp("-")) {
            std::string op = next().text;
            e = binaryNode(Expr::binary, op, std::move(e), parseConcat());
        }
        return e;
    }

    ExprPtr parseConcat()
    {
        ExprPtr e = parseMath2();
        while (acceptOp("~"))
            e = binaryNode(Expr::binary, "~", std::move(e), parseMath2());
        return e;
    }

    ExprPtr parseMath2()
    {
        ExprPtr e = parsePow();
        while (peekOp("*") || peekOp("/") || peekOp("//") || peekOp("%")) {
            std::string op = next().text;
            e = binaryNode(Expr::binary, op, std::move(e), parsePow());
        }
        return e;
    }

    // Groups from the left, so `2 ** 3 ** 2` is (2 ** 3) ** 2. A sign belongs to its operand: `-2
    // ** 2` is (-2) ** 2.
    ExprPtr parsePow()
    {
        ExprPtr e = parseUnary(true);
        while (acceptOp("**"))
            e = binaryNode(Expr::binary, "**", std::move(e), parseUnary(true));
        return e;
    }

    // withFilter is false for the operand of a sign, so filters wait for the outer call and get
    // the signed value: `-x|abs` is (-x)|abs. Attributes, subscripts and calls bind tighter and go
    // to the operand, as in `-x.y`.
    ExprPtr parseUnary(bool withFilter)
    {
        DepthGuard guard(*this);
        ExprPtr e;
        if (peekOp("-") || peekOp("+")) {
            bool negative = next().text == "-";
            e = node(negative ? Expr::neg : Expr::pos);
            e->children.push_back(parseUnary(false));
            e = sealed(std::move(e));
        } else {
            e = parsePostfix(parsePrimary());
        }
        if (withFilter)
            e = parseFilters(std::move(e));
        return e;
    }

    ExprPtr parsePrimary()
    {
        const Token t = next();
        // Leaves keep Expr's default height of 1, so they don't need sealed.
        auto make = [&](Value v) {
            auto e = node(Expr::literal);
            e->value = std::move(v);
            return e;
        };
        switch (t.kind) {
        case Token::string: {
            std::string s = t.text;
            while (peek().kind == Token::string)
                s += next().text; // adjacent literals join
            return make(Value(std::move(s)));
        }
        case Token::integer: return make(Value(t.i));
        case Token::floating: return make(Value(t.f));
        case Token::name:
            if (t.text == "true" || t.text == "True")
                return make(Value(true));
            if (t.text == "false" || t.text == "False")
                return make(Value(false));
            if (t.text == "none" || t.text == "None")
                return make(Value(nullptr));
            {
                auto e = node(Expr::name);
                e->text = t.text;
                return e;
            }
        case Token::op:
            if (t.text == "(") {
                // One expression in parentheses is returned without a node of its own; a comma
                // makes it a list, so `(a,)` is a list of one and `(a)` is just a. Empty
                // parentheses fail inside parseExpression.
                ExprPtr first = parseExpression();
                if (acceptOp(")"))
                    return first;
                auto tuple = node(Expr::list);
                tuple->children.push_back(std::move(first));
                while (acceptOp(",")) {
                    if (peekOp(")"))
                        break;
                    tuple->children.push_back(parseExpression());
                }
                expectOp(")");
                return sealed(std::move(tuple));
            }
            if (t.text == "[") {
                auto list = node(Expr::list);
                // Testing for `]` first accepts both `[]` and a trailing comma, as in `[1, 2,]`.
                while (!acceptOp("]")) {
                    list->children.push_back(parseExpression());
                    if (!acceptOp(",")) {
                        expectOp("]");
                        break;
                    }
                }
                return sealed(std::move(list));
            }
            if (t.text == "{") {
                // Keys and values alternate in children: `{a: 1, b: 2}` gives a, 1, b, 2.
                auto dict = node(Expr::dict);
                while (!acceptOp("}")) {
                    dict->children.push_back(parseExpression());
                    expectOp(":");
                    dict->children.push_back(parseExpression());
                    if (!acceptOp(",")) {
                        expectOp("}");
                        break;
                    }
                }
                return sealed(std::move(dict));
            }
            break;
        default: break;
        }
        syntaxError(t.line, t.kind == Token::end ? "unexpected end of tag" : "unexpected '" + t.text + "'");
    }

    // Each round makes e the first child of a new node, so `a.b[0](c)` becomes a call on an item
    // of an attribute of a.
    ExprPtr parsePostfix(ExprPtr e)
    {
        while (true) {
            if (acceptOp(".")) {
                auto a = node(Expr::attr);
                const Token& t = peek();
                // `x.0` gives the same item node as `x[0]`.
                if (t.kind == Token::integer) {
                    a->kind = Expr::item;
                    auto index = node(Expr::literal);
                    index->value = Value(next().i);
                    a->children.push_back(std::move(e));
                    a->children.push_back(std::move(index));
                } else {
                    a->text = expectName();
                    a->children.push_back(std::move(e));
                }
                e = sealed(std::move(a));
            } else if (acceptOp("[")) {
                // Start, stop and step; a bound left out stays null. `x[1:]` gives the children x,
                // 1, null, null and `x[::2]` gives x, null, null, 2, so each bound has a fixed
                // position.
                ExprPtr parts[3];
                bool isSlice = false;
                if (!peekOp(":"))
                    parts[0] = parseExpression();
                if (acceptOp(":")) {
                    isSlice = true;
                    if (!peekOp(":") && !peekOp("]"))
                        parts[1] = parseExpression();
                    if (acceptOp(":") && !peekOp("]"))
                        parts[2] = parseExpression();
                }
                expectOp("]");
                auto s = node(isSlice ? Expr::slice : Expr::item);
                s->children.push_back(std::move(e));
                if (!isSlice && !parts[0])
                    syntaxError(s->line, "empty subscript");
                for (int i = 0; i < (isSlice ? 3 : 1); ++i)
                    s->children.push_back(std::move(parts[i]));
                e = sealed(std::move(s));
            } else if (peekOp("(")) {
                next();
                auto c = node(Expr::call);
                c->children.push_back(std::move(e));
                c->args = parseArgs();
                e = sealed(std::move(c));
            } else {
                return e;
            }
        }
    }

    // After "(": arguments up to and including ")".
    CallArgs parseArgs()
    {
        CallArgs args;
        while (!acceptOp(")")) {
            // A name is a keyword argument only if `=` is the very next token: in `f(a, b=1)` a is
            // positional and b is named.
            if (peek().kind == Token::name && peekOp("=", 1)) {
                std::string key = next().text;
                next();
                args.named.emplace_back(std::move(key), parseExpression());
            } else {
                args.positional.push_back(parseExpression());
            }
            if (!acceptOp(",")) {
                expectOp(")");
                break;
            }
        }
        return args;
    }

    ExprPtr parseFilters(ExprPtr e)
    {
        while (true) {
            if (acceptOp("|")) {
                auto f = node(Expr::filter);
                f->text = expectName();
                f->children.push_back(std::move(e));
                if (acceptOp("("))
                    f->args = parseArgs();
                // What follows a filter applies to its result: `x|first.name` takes name from what
                // first returns.
                e = parsePostfix(sealed(std::move(f)));
            } else if (peekName("is")) {
                next();
                auto t = node(Expr::test);
                t->negated = acceptName("not");
                t->text = expectName();
                t->children.push_back(std::move(e));
                if (acceptOp("(")) {
                    t->args = parseArgs();
                } else {
                    // One bare argument, as in `x is divisibleby 3` or `x is sameas none`.
                    const Token& n = peek();
                    // In `x is defined and y` the `and` must be left for parseAnd, so words that
                    // can follow a test are excluded. A bare argument takes postfixes but no
                    // operators: `x is divisibleby 3 + 1` is (x is divisibleby 3) + 1.
                    if (n.kind == Token::string || n.kind == Token::integer || n.kind == Token::floating ||
                        (n.kind == Token::name && n.text != "and" && n.text != "or" && n.text != "else" &&
                         n.text != "if" && n.text != "in" && n.text != "is" && n.text != "not"))
                        t->args.positional.push_back(parsePostfix(parsePrimary()));
                }
                e = sealed(std::move(t));
            } else {
                return e;
            }
        }
    }

    // Token helpers.
    const Token& peek(std::size_t ahead = 0) const
    {
        // Looking past the end gives the last token, so callers need no bounds check. The list
        // must not be empty, or size() - 1 would wrap, and expectEnd relies on an end token
        // closing it.
        std::size_t i = std::min(m_pos + ahead, m_tokens->size() - 1);
        return (*m_tokens)[i];
    }
    const Token& next()
    {
        const Token& t = peek();
        if (m_pos < m_tokens->size() - 1)
            ++m_pos;
        return t;
    }
    bool peekOp(const char* op, std::size_t ahead = 0) const
    {
        const Token& t = peek(ahead);
        return t.kind == Token::op && t.text == op;
    }
    bool peekName(const char* name, std::size_t ahead = 0) const
    {
        const Token& t = peek(ahead);
        return t.kind == Token::name && t.text == name;
    }
    bool acceptOp(const char* op)
    {
        if (!peekOp(op))
            return false;
        next();
        return true;
    }
    bool acceptName(const char* name)
    {
        if (!peekName(name))
            return false;
        next();
        return true;
    }
    void expectOp(const char* op)
    {
        if (!acceptOp(op))
            syntaxError(peek().line, std::string("expected '") + op + "'");
    }
    std::string expectName()
    {
        const Token& t = next();
        if (t.kind != Token::name)
            syntaxError(t.line, "expected a name");
        return t.text;
    }
    void expectEnd()
    {
        const Token& t = peek();
        if (t.kind != Token::end)
            syntaxError(t.line, "unexpected '" + t.text + "'");
    }
    ExprPtr node(Expr::Kind kind)
    {
        auto e = std::make_unique<Expr>();
        e->kind = kind;
        e->line = peek().line;
        return e;
    }
    ExprPtr binaryNode(Expr::Kind kind, std::string op, ExprPtr a, ExprPtr b)
    {
        auto e = node(kind);
        e->text = std::move(op);
        e->children.push_back(std::move(a));
        e->children.push_back(std::move(b));
        return sealed(std::move(e));
    }

    // Holds one level until parseStatement returns, so blocks side by side don't add up.
    struct BlockGuard {
        BlockGuard(Parser& p, int line) : parser(p)
        {
            if (++parser.m_blockDepth > kMaxBlockDepth)
                syntaxError(line, "blocks nested too deeply");
        }
        ~BlockGuard() { --parser.m_blockDepth; }
        Parser& parser;
    };

    // A node's height from its children's. Chains (`a ~ b ~ …`, `x|f|g…`, `a.b.c…`) grow the tree one
    // level per link without any recursion here, so the bound is checked on each node made.
    ExprPtr sealed(ExprPtr e)
    {
        int below = 0;
        // Children and args must be complete by now, as later additions wouldn't be counted. Null
        // children are open slice bounds or the missing else of a conditional.
        for (const auto& c : e->children)
            if (c)
                below = std::max(below, c->height);
        for (const auto& c : e->args.positional)
            below = std::max(below, c->height);
        for (const auto& [k, c] : e->args.named)
            below = std::max(below, c->height);
        // With leaves at 1, a chain of 199 `~` operators reaches 200 and passes; one more fails.
        e->height = below + 1;
        if (e->height > kMaxHeight)
            syntaxError(e->line, "expression nested too deeply");
        return e;
    }

    struct DepthGuard {
        explicit DepthGuard(Parser& p) : parser(p)
        {
            if (++parser.m_depth > kMaxDepth)
                syntaxError(parser.peek().line, "expression nested too deeply");
        }
        ~DepthGuard() { --parser.m_depth; }
        Parser& parser;
    };

    std::vector<Part> m_parts;
    std::size_t m_index = 0;
    // Tokens of the part being parsed, not owned; null until the first part that isn't text.
    std::vector<Token>* m_tokens = nullptr;
    std::size_t m_pos = 0;
    int m_depth = 0;
    int m_blockDepth = 0;
};

} // namespace

// The returned tree owns its strings, moved from the parts or copied from tokens, so it outlives
// the temporary Parser.
Body parseTemplate(std::vector<Part> parts)
{
    return Parser(std::move(parts)).parseTemplate();
}

} // namespace parlune::language_model::detail
