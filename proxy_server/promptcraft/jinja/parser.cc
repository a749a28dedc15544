#include "promptcraft/jinja/parser.h"

#include <initializer_list>
#include <utility>

#include "promptcraft/jinja/big_integer.h"
#include "promptcraft/jinja/builtins.h"
#include "promptcraft/jinja/depth.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/lexer.h"

namespace tavllm::jinja {
namespace {

// How deep a template may nest, counted two ways against one bound: the
// parser's own recursion (blocks in blocks, parentheses, `not`, unary signs
// and `else` branches nesting), and the depth of every expression tree it
// builds, however built: a chain it folds in a loop (a + b + c, a.b.c, x|f|g,
// x if a if b) deepens the tree a level per link as surely as parentheses
// do, and the passes after the parser and the render walk trees by
// recursion. A tree deeper than the render's recursion limit (depth.h)
// could never be evaluated. Real chat templates nest a dozen levels; Python's
// Jinja2 stops at some 500 links of a chain and 70 parentheses
// (RecursionError). `~` and comparison chains are one node however long, as
// in Jinja2; compiled for llama.cpp (CompileOptions::llama_cpp) they nest as
// that engine's do, and so do `elif` branches.
constexpr uint32_t kMaxNesting = RenderDepth::kMaxLevels;

// kLlama: compiled for llama.cpp (CompileOptions::llama_cpp); a parameter,
// so that a normal compile runs none of its tests.
template <bool kLlama>
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : toks_(std::move(tokens)) {}

  Body parse() {
    Body body = subparse({});
    if (cur().type != TokenType::kEnd) fail("unexpected tag '" + cur().text + "'");
    return body;
  }
  // The most levels the parser's recursion held.
  uint32_t peak() const { return peak_; }

 private:
  // Notes how deep the recursion is, where it goes no deeper: at an atom,
  // at a bracket, call or subscript (which may be empty) and at a body. Every
  // level held is held at one of these.
  void note_peak() { peak_ = std::max(peak_, depth_); }

  // Counts one level of the parser's recursion while alive.
  struct Nest {
    Parser& p;
    explicit Nest(Parser& parser) : p(parser) {
      if (++p.depth_ > kMaxNesting) p.too_deep();
    }
    ~Nest() { --p.depth_; }
  };
  [[noreturn]] void too_deep() const { too_deep(cur().line); }
  [[noreturn]] void too_deep(int line) const {
    fail("template nested too deeply: more than " + std::to_string(kMaxNesting) + " levels", line);
  }

  // Notes the depth of the tree under `e`, whose operands are complete, and
  // refuses a tree deeper than kMaxNesting. An argument counts a level
  // deeper than its call: the call's frames and the list of its arguments
  // take about another node's stack when it is evaluated.
  [[gnu::noinline]] ExprPtr done(ExprPtr e) {
    auto depth = [](const ExprPtr& x) { return x ? x->depth : 0u; };
    uint32_t d = std::max({depth(e->a), depth(e->b), depth(e->c), depth(e->d)});
    for (const auto& i : e->items) d = std::max(d, i->depth);
    for (const auto& [op, o] : e->ops) d = std::max(d, o->depth);
    const ArgList& a = e->args;
    uint32_t args = std::max(depth(a.star), depth(a.dstar));
    for (const auto& p : a.positional) args = std::max(args, p->depth);
    for (const auto& [k, v] : a.keyword) args = std::max(args, v->depth);
    if (args > 0) d = std::max(d, args + 1);
    e->depth = d + 1;
    if (e->depth > kMaxNesting) too_deep(e->line);
    return e;
  }

  const Token& cur() const { return toks_[pos_]; }
  const Token& peek(size_t n = 1) const {
    return toks_[std::min(pos_ + n, toks_.size() - 1)];
  }
  void next() {
    if (pos_ + 1 < toks_.size()) ++pos_;
  }
  // The parser recurses as deep as a template nests: messages are built out
  // of line, so that their texts take no room in the recursion's frames
  // (which the nesting bound's stack measurement counts on).
  [[noreturn, gnu::noinline, gnu::cold]] void fail(std::string_view msg) const { fail(msg, cur().line); }
  [[noreturn, gnu::noinline, gnu::cold]] void fail(std::string_view msg, int line) const {
    throw TemplateSyntaxError(std::string(msg) + " (line " + std::to_string(line) + ")");
  }
  // "<what>, got <the current token>".
  [[noreturn, gnu::noinline, gnu::cold]] void fail_got(std::string_view what) const {
    fail(std::string(what) + ", got " + describe(cur()));
  }
  bool is_op(std::string_view op) const {
    return cur().type == TokenType::kOperator && cur().text == op;
  }
  bool is_name(std::string_view n) const {
    return cur().type == TokenType::kName && cur().text == n;
  }
  bool skip_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool skip_name(std::string_view n) {
    if (!is_name(n)) return false;
    next();
    return true;
  }
  static std::string describe(const Token& t) {
    switch (t.type) {
      case TokenType::kEnd: return "end of template";
      case TokenType::kBlockEnd: return "end of statement block";
      case TokenType::kVarEnd: return "end of print statement";
      case TokenType::kData: return "template data";
      default: return "'" + t.text + "'";
    }
  }
  void expect_op(std::string_view op) {
    if (!skip_op(op)) [[unlikely]] fail_expected_op(op);
  }
  [[noreturn, gnu::noinline, gnu::cold]] void fail_expected_op(std::string_view op) const {
    fail_got("expected token '" + std::string(op) + "'");
  }
  std::string expect_name() {
    if (cur().type != TokenType::kName) [[unlikely]] fail_got("expected name");
    std::string n = cur().text;
    next();
    return n;
  }
  void expect_block_end() {
    if (cur().type != TokenType::kBlockEnd) [[unlikely]] fail_got("expected token 'end of statement block'");
    next();
  }

  // Template body until a block tag whose name is in `ends`; stops with the
  // current token on that name. Empty `ends` means the end of the template.
  Body subparse(std::initializer_list<std::string_view> ends) {
    Nest nest(*this);
    note_peak();
    Body body;
    while (true) {
      const Token& t = cur();
      if (t.type == TokenType::kEnd) {
        if (ends.size() != 0) fail_unclosed(ends);
        return body;
      }
      if (t.type == TokenType::kData) {
        auto s = std::make_unique<Stmt>(StmtKind::kOutput, t.line);
        s->text = std::move(toks_[pos_].text);  // tokens are read once
        body.push_back(std::move(s));
        next();
      } else if (t.type == TokenType::kVarBegin) {
        next();
        auto s = std::make_unique<Stmt>(StmtKind::kPrint, t.line);
        s->expr = parse_tuple(false, true, false, {});
        if (cur().type != TokenType::kVarEnd) {
          fail_got("expected token 'end of print statement'");
        }
        next();
        body.push_back(std::move(s));
      } else if (t.type == TokenType::kBlockBegin) {
        next();
        if (cur().type != TokenType::kName) fail("tag name expected");
        for (auto e : ends) {
          if (cur().text == e) return body;
        }
        if (StmtPtr s = parse_statement()) body.push_back(std::move(s));
      } else {
        fail_unexpected();
      }
    }
  }

  [[noreturn, gnu::noinline, gnu::cold]] void fail_unclosed(std::initializer_list<std::string_view> ends) const {
    std::string list;
    for (auto e : ends) list += (list.empty() ? "'" : " or '") + std::string(e) + "'";
    fail("Unexpected end of template. Jinja was looking for the following tags: " + list);
  }
  [[noreturn, gnu::noinline, gnu::cold]] void fail_unexpected() const { fail("unexpected " + describe(cur())); }

  // Each statement's parser is its own function, so that a block nesting
  // another holds only the frame of its own kind. Null for a tag that
  // makes no statement.
  StmtPtr parse_statement() {
    const std::string& tag = cur().text;
    const int line = cur().line;
    if (tag == "if") return parse_if();
    if (tag == "for") return parse_for();
    if (tag == "set") return parse_set();
    if (tag == "macro") return parse_macro();
    if (tag == "call") return parse_call_block();
    if (tag == "filter") return parse_filter_block();
    if (tag == "with") return parse_with();
    if (tag == "block") return parse_block();
    if (tag == "print") return parse_print(line);
    if constexpr (llama_) return parse_llama_tag(line);
    fail("Encountered unknown tag '" + tag + "'.", line);
  }

  // llama.cpp's tags beside Jinja2's (see CompileOptions::llama_cpp): loop
  // controls, as Jinja2's loopcontrols extension has them (only in a loop's
  // body, not in a macro or caller defined there), and the generation
  // markers, which make nothing.
  [[gnu::noinline]] StmtPtr parse_llama_tag(int line) {
    const std::string tag = cur().text;
    if (tag == "generation" || tag == "endgeneration") {
      next();
      expect_block_end();
      return nullptr;
    }
    if (tag != "break" && tag != "continue") fail("Encountered unknown tag '" + tag + "'.", line);
    if (!loop_) fail("'" + tag + "' outside of a loop", line);
    loop_->loop_control = true;
    next();
    expect_block_end();
    return std::make_unique<Stmt>(tag == "break" ? StmtKind::kBreak : StmtKind::kContinue, line);
  }

  [[gnu::noinline]] StmtPtr parse_print(int line) {
    next();
    auto s = std::make_unique<Stmt>(StmtKind::kPrint, line);
    s->expr = parse_tuple(false, true, false, {});
    expect_block_end();
    return s;
  }

  [[noreturn, gnu::noinline, gnu::cold]] void fail_expected_tag(std::string_view name) const {
    fail("expected '" + std::string(name) + "'");
  }
  // Consumes "{% <name>" already positioned on name, expects "%}".
  void end_tag(std::string_view name) {
    if (!skip_name(name)) [[unlikely]] fail_expected_tag(name);
    expect_block_end();
  }

  [[gnu::noinline]] StmtPtr parse_if() {
    auto s = std::make_unique<Stmt>(StmtKind::kIf, cur().line);
    next();
    // Compiled for llama.cpp, each elif nests a level deeper, up to endif.
    uint32_t elifs = 0;
    while (true) {
      ExprPtr test = parse_tuple(false, false, false, {});
      expect_block_end();
      Body body = subparse({"elif", "else", "endif"});
      s->branches.emplace_back(std::move(test), std::move(body));
      if (skip_name("elif")) {
        if constexpr (llama_) {
          ++elifs;
          if (++depth_ > kMaxNesting) too_deep();
        }
        continue;
      }
      if (skip_name("else")) {
        expect_block_end();
        s->else_body = subparse({"endif"});
      }
      end_tag("endif");
      depth_ -= elifs;
      return s;
    }
  }

  // Names of an assignment target: "a", "a, b" or "(a, b)".
  void parse_targets(Stmt& s, std::initializer_list<std::string_view> extra_end) {
    const bool paren = skip_op("(");
    while (true) {
      if (cur().type != TokenType::kName) fail("can't assign to " + describe(cur()));
      s.targets.push_back(cur().text);
      next();
      if (!skip_op(",")) break;
      s.target_tuple = true;
      bool end = paren ? is_op(")") : cur().type == TokenType::kBlockEnd || is_op("=");
      for (auto e : extra_end) end = end || is_name(e);
      if (end) break;
    }
    if (paren) {
      expect_op(")");
      s.target_tuple = true;
    }
    for (const auto& t : s.targets) {
      if (t == "true" || t == "false" || t == "none" || t == "True" || t == "False" ||
          t == "None") {
        fail("Can't assign to special constant '" + t + "'");
      }
    }
  }

  [[gnu::noinline]] StmtPtr parse_for() {
    auto s = std::make_unique<Stmt>(StmtKind::kFor, cur().line);
    next();
    parse_targets(*s, {"in"});
    if (!skip_name("in")) fail_got("expected 'in'");
    s->expr = parse_tuple(false, false, false, {"recursive"});
    if (skip_name("if")) s->cond = parse_expression(true);
    s->recursive = skip_name("recursive");
    expect_block_end();
    Stmt* outer = std::exchange(loop_, s.get());
    s->body = subparse({"endfor", "else"});
    loop_ = outer;
    if (skip_name("else")) {
      expect_block_end();
      s->else_body = subparse({"endfor"});
    }
    end_tag("endfor");
    return s;
  }

  [[gnu::noinline]] StmtPtr parse_set() {
    const int line = cur().line;
    next();
    if (cur().type == TokenType::kName && peek().type == TokenType::kOperator &&
        peek().text == ".") {
      auto s = std::make_unique<Stmt>(StmtKind::kSet, line);
      s->targets.push_back(cur().text);
      next();
      next();
      s->attr = expect_name();
      expect_op("=");
      s->expr = parse_tuple(false, true, false, {});
      expect_block_end();
      return s;
    }
    auto s = std::make_unique<Stmt>(StmtKind::kSet, line);
    parse_targets(*s, {});
    if (skip_op("=")) {
      s->expr = parse_tuple(false, true, false, {});
      expect_block_end();
      return s;
    }
    if (s->target_tuple) fail("expected token '='");
    s->kind = StmtKind::kSetBlock;
    if (is_op("|")) s->filter = parse_filter_chain(nullptr);
    expect_block_end();
    s->body = subparse({"endset"});
    end_tag("endset");
    return s;
  }

  void parse_signature(MacroDef& m) {
    expect_op("(");
    while (!is_op(")")) {
      if (!m.params.empty()) expect_op(",");
      MacroParam p;
      p.name = expect_name();
      if (skip_op("=")) p.default_value = parse_expression(true);
      m.params.push_back(std::move(p));
    }
    expect_op(")");
  }

  [[gnu::noinline]] StmtPtr parse_macro() {
    auto s = std::make_unique<Stmt>(StmtKind::kMacro, cur().line);
    next();
    s->macro = std::make_shared<MacroDef>();
    s->macro->name = expect_name();
    parse_signature(*s->macro);
    expect_block_end();
    parse_macro_body(*s->macro, "endmacro");
    return s;
  }

  void parse_macro_body(MacroDef& m, std::string_view end) {
    MacroUse saved = use_;
    use_ = {};
    // A loop around the definition is not the body's: no loop controls.
    Stmt* outer = std::exchange(loop_, nullptr);
    m.body = end == "endmacro" ? subparse({"endmacro"}) : subparse({"endcall"});
    loop_ = outer;
    end_tag(end);
    m.uses_caller = use_.caller;
    m.uses_kwargs = use_.kwargs;
    m.uses_varargs = use_.varargs;
    // A nested macro's use of these names counts for the outer one too, as in
    // Jinja2's undeclared-name analysis.
    use_.caller |= saved.caller;
    use_.kwargs |= saved.kwargs;
    use_.varargs |= saved.varargs;
  }

  [[gnu::noinline]] StmtPtr parse_call_block() {
    auto s = std::make_unique<Stmt>(StmtKind::kCallBlock, cur().line);
    next();
    s->macro = std::make_shared<MacroDef>();
    s->macro->name = "caller";
    if (is_op("(")) parse_signature(*s->macro);
    s->expr = parse_expression(true);
    if (s->expr->kind != ExprKind::kCall) fail("expected call", s->line);
    expect_block_end();
    parse_macro_body(*s->macro, "endcall");
    return s;
  }

  [[gnu::noinline]] StmtPtr parse_filter_block() {
    auto s = std::make_unique<Stmt>(StmtKind::kFilterBlock, cur().line);
    next();
    s->filter = parse_filter_chain(nullptr, /*start_without_pipe=*/true);
    expect_block_end();
    s->body = subparse({"endfilter"});
    end_tag("endfilter");
    return s;
  }

  [[gnu::noinline]] StmtPtr parse_with() {
    auto s = std::make_unique<Stmt>(StmtKind::kWith, cur().line);
    next();
    while (cur().type != TokenType::kBlockEnd) {
      if (!s->targets.empty()) expect_op(",");
      s->targets.push_back(expect_name());
      expect_op("=");
      s->values.push_back(parse_expression(true));
    }
    expect_block_end();
    s->body = subparse({"endwith"});
    end_tag("endwith");
    return s;
  }

  // {% block name %} without inheritance renders its body in place.
  [[gnu::noinline]] StmtPtr parse_block() {
    auto s = std::make_unique<Stmt>(StmtKind::kWith, cur().line);
    next();
    const std::string name = expect_name();
    skip_name("scoped");
    skip_name("required");
    expect_block_end();
    s->body = subparse({"endblock"});
    next();
    if (cur().type == TokenType::kName) {
      if (cur().text != name) fail("mismatching name '" + cur().text + "' for block '" + name + "'");
      next();
    }
    expect_block_end();
    return s;
  }

  // ---- expressions ----

  bool is_tuple_end(std::initializer_list<std::string_view> extra) const {
    const auto t = cur().type;
    if (t == TokenType::kVarEnd || t == TokenType::kBlockEnd || t == TokenType::kEnd) return true;
    if (is_op(")")) return true;
    for (auto e : extra) {
      if (is_name(e)) return true;
    }
    return false;
  }

  [[gnu::noinline]] ExprPtr parse_tuple(bool simplified, bool with_condexpr, bool explicit_parens,
                      std::initializer_list<std::string_view> extra_end) {
    const int line = cur().line;
    std::vector<ExprPtr> items;
    bool is_tuple = false;
    while (true) {
      if (!items.empty()) expect_op(",");
      if (is_tuple_end(extra_end)) break;
      if (simplified) {
        items.push_back(parse_primary());
      } else {
        items.push_back(parse_expression(with_condexpr));
      }
      if (is_op(",")) {
        is_tuple = true;
      } else {
        break;
      }
    }
    if (!is_tuple) {
      if (!items.empty()) return std::move(items[0]);
      if (!explicit_parens) fail_got("Expected an expression");
    }
    auto e = std::make_unique<Expr>(ExprKind::kList, line);
    e->items = std::move(items);
    e->tuple = true;
    return done(std::move(e));
  }

  ExprPtr parse_expression(bool with_condexpr) {
    return with_condexpr ? parse_condexpr() : parse_or();
  }

  [[gnu::noinline]] ExprPtr parse_condexpr() {
    Nest nest(*this);
    ExprPtr e1 = parse_or();
    while (is_name("if")) {
      const int line = cur().line;
      next();
      ExprPtr test = parse_or();
      ExprPtr other;
      if (skip_name("else")) other = parse_condexpr();
      auto c = std::make_unique<Expr>(ExprKind::kCond, line);
      c->a = std::move(test);
      c->b = std::move(e1);
      c->c = std::move(other);
      e1 = done(std::move(c));
    }
    return e1;
  }

  [[gnu::noinline]] ExprPtr binary(Op op, ExprPtr l, ExprPtr r, int line) {
    auto e = std::make_unique<Expr>(ExprKind::kBinary, line);
    e->op = op;
    e->a = std::move(l);
    e->b = std::move(r);
    return done(std::move(e));
  }

  [[gnu::noinline]] ExprPtr parse_or() {
    ExprPtr l = parse_and();
    while (is_name("or")) {
      const int line = cur().line;
      next();
      l = binary(Op::kOr, std::move(l), parse_and(), line);
    }
    return l;
  }

  [[gnu::noinline]] ExprPtr parse_and() {
    ExprPtr l = parse_not();
    while (is_name("and")) {
      const int line = cur().line;
      next();
      l = binary(Op::kAnd, std::move(l), parse_not(), line);
    }
    return l;
  }

  [[gnu::noinline]] ExprPtr parse_not() {
    Nest nest(*this);
    if (is_name("not")) {
      auto e = std::make_unique<Expr>(ExprKind::kUnary, cur().line);
      next();
      e->op = Op::kNot;
      e->a = parse_not();
      return done(std::move(e));
    }
    return parse_compare();
  }

  [[gnu::noinline]] ExprPtr parse_compare() {
    const int line = cur().line;
    ExprPtr first = parse_math1();
    std::vector<std::pair<Op, ExprPtr>> ops;
    while (true) {
      // Compiled for llama.cpp, each link compares the chain so far.
      if (llama_ && !ops.empty()) {
        auto e = std::make_unique<Expr>(ExprKind::kCompare, line);
        e->a = std::move(first);
        e->ops = std::move(ops);
        ops.clear();
        first = done(std::move(e));
      }
      if (cur().type == TokenType::kOperator &&
          (cur().text == "==" || cur().text == "!=" || cur().text == "<" || cur().text == ">" ||
           cur().text == "<=" || cur().text == ">=")) {
        const Op op = op_from_text(cur().text);
        next();
        ops.emplace_back(op, parse_math1());
      } else if (skip_name("in")) {
        ops.emplace_back(Op::kIn, parse_math1());
      } else if (is_name("not") && peek().type == TokenType::kName && peek().text == "in") {
        next();
        next();
        ops.emplace_back(Op::kNotIn, parse_math1());
      } else {
        break;
      }
    }
    if (ops.empty()) return first;
    auto e = std::make_unique<Expr>(ExprKind::kCompare, line);
    e->a = std::move(first);
    e->ops = std::move(ops);
    return done(std::move(e));
  }

  [[gnu::noinline]] ExprPtr parse_math1() {
    if constexpr (llama_) return parse_llama_math1();
    ExprPtr l = parse_concat();
    while (is_op("+") || is_op("-")) {
      const Op op = op_from_text(cur().text);
      const int line = cur().line;
      next();
      l = binary(op, std::move(l), parse_concat(), line);
    }
    return l;
  }

  // + - and ~ at one precedence, left to right, as llama.cpp parses them.
  [[gnu::noinline]] ExprPtr parse_llama_math1() {
    ExprPtr l = parse_math2();
    while (is_op("+") || is_op("-") || is_op("~")) {
      const int line = cur().line;
      if (skip_op("~")) {
        auto e = std::make_unique<Expr>(ExprKind::kConcat, line);
        e->items.push_back(std::move(l));
        e->items.push_back(parse_math2());
        l = done(std::move(e));
        continue;
      }
      const Op op = op_from_text(cur().text);
      next();
      l = binary(op, std::move(l), parse_math2(), line);
    }
    return l;
  }

  // All operands of a ~ b ~ c ... in one node, as Jinja2 makes them.
  [[gnu::noinline]] ExprPtr parse_concat() {
    ExprPtr first = parse_math2();
    if (!is_op("~")) return first;
    auto e = std::make_unique<Expr>(ExprKind::kConcat, cur().line);
    e->items.push_back(std::move(first));
    while (skip_op("~")) e->items.push_back(parse_math2());
    return done(std::move(e));
  }

  [[gnu::noinline]] ExprPtr parse_math2() {
    ExprPtr l = parse_pow();
    while (is_op("*") || is_op("/") || is_op("//") || is_op("%")) {
      const Op op = op_from_text(cur().text);
      const int line = cur().line;
      next();
      l = binary(op, std::move(l), parse_pow(), line);
    }
    return l;
  }

  [[gnu::noinline]] ExprPtr parse_pow() {
    ExprPtr l = parse_unary(true);
    while (is_op("**")) {
      const int line = cur().line;
      next();
      l = binary(Op::kPow, std::move(l), parse_unary(true), line);
    }
    return l;
  }

  [[gnu::noinline]] ExprPtr parse_unary(bool with_filter) {
    Nest nest(*this);
    ExprPtr node;
    if (is_op("-") || is_op("+")) {
      auto e = std::make_unique<Expr>(ExprKind::kUnary, cur().line);
      e->op = cur().text == "-" ? Op::kNeg : Op::kPos;
      next();
      e->a = parse_unary(false);
      node = done(std::move(e));
    } else {
      node = parse_primary();
    }
    node = parse_postfix(std::move(node));
    if (with_filter) node = parse_filter_expr(std::move(node));
    return node;
  }

  ExprPtr make_const(Value v, int line) {
    auto e = std::make_unique<Expr>(ExprKind::kConst, line);
    e->value = std::move(v);
    e->depth = 1;
    return e;
  }

  // A primary expression; only a parenthesis, list or dict recurses, the
  // rest is parsed out of line (see fail).
  [[gnu::noinline]] ExprPtr parse_primary() {
    const Token& t = cur();
    if (t.type == TokenType::kOperator && (t.text == "(" || t.text == "[" || t.text == "{")) {
      // Brackets take most stack per level of all that nests: a level more.
      Nest nest(*this);
      note_peak();
      if (t.text == "(") {
        next();
        ExprPtr e = parse_tuple(false, true, true, {});
        expect_op(")");
        return e;
      }
      if (t.text == "[") return parse_list();
      if (t.text == "{") return parse_dict();
    }
    return parse_atom();
  }

  [[gnu::noinline]] ExprPtr parse_atom() {
    note_peak();
    const Token& t = cur();
    const int line = t.line;
    switch (t.type) {
      case TokenType::kName: {
        std::string n = t.text;
        next();
        if (n == "true" || n == "True") return make_const(Value(true), line);
        if (n == "false" || n == "False") return make_const(Value(false), line);
        if (n == "none" || n == "None") return make_const(Value(), line);
        if (n == "caller") use_.caller = true;
        if (n == "kwargs") use_.kwargs = true;
        if (n == "varargs") use_.varargs = true;
        auto e = std::make_unique<Expr>(ExprKind::kName, line);
        e->name = std::move(n);
        e->depth = 1;
        return e;
      }
      case TokenType::kString: {
        std::string s = t.text;
        next();
        while (cur().type == TokenType::kString) {
          s += cur().text;
          next();
        }
        return make_const(Value(std::move(s)), line);
      }
      case TokenType::kInteger: {
        Value v = t.big ? integer_value(t.text) : Value(t.int_value);
        next();
        return make_const(std::move(v), line);
      }
      case TokenType::kFloat: {
        Value v(t.float_value);
        next();
        return make_const(std::move(v), line);
      }
      default:
        fail_unexpected();
    }
  }

  [[gnu::noinline]] ExprPtr parse_list() {
    auto e = std::make_unique<Expr>(ExprKind::kList, cur().line);
    expect_op("[");
    while (!is_op("]")) {
      if (!e->items.empty()) expect_op(",");
      if (is_op("]")) break;
      e->items.push_back(parse_expression(true));
    }
    expect_op("]");
    return done(std::move(e));
  }

  [[gnu::noinline]] ExprPtr parse_dict() {
    auto e = std::make_unique<Expr>(ExprKind::kDict, cur().line);
    expect_op("{");
    while (!is_op("}")) {
      if (!e->items.empty()) expect_op(",");
      if (is_op("}")) break;
      e->items.push_back(parse_expression(true));
      expect_op(":");
      e->items.push_back(parse_expression(true));
    }
    expect_op("}");
    shape_dict(*e);
    return done(std::move(e));
  }

  // A dict literal whose keys are constants is shaped once here: a dict of
  // its keys, holding the values too where they are constants. Each
  // evaluation copies the shape (one contiguous copy, and no hashing until
  // the copy is looked up) and evaluates only the other values, left to
  // right as written (constant keys have no effects to order). Keys and
  // values kept are scalars or texts: immutable, so renders on other threads
  // never share anything they could change. A literal that repeats a key is
  // shaped only when all its values are constants (the later value then
  // wins at the first key's place, at once).
  static void shape_dict(Expr& e) {
    auto plain = [](const ExprPtr& x) {
      if (x->kind != ExprKind::kConst) return false;
      const Value& v = x->value;
      return v.is_none() || v.is_bool() || v.is_int() || v.is_float() ||
             (v.is_string() && !v.is_view());
    };
    bool values_plain = true;
    for (size_t i = 0; i + 1 < e.items.size(); i += 2) {
      const ExprPtr& value = e.items[i + 1];
      // The evaluator fills in exactly the values that are not constants.
      if (!plain(e.items[i]) || (value->kind == ExprKind::kConst && !plain(value))) return;
      values_plain = values_plain && plain(value);
    }
    auto d = make_dict();
    d->reserve(e.items.size() / 2);
    for (size_t i = 0; i + 1 < e.items.size(); i += 2) {
      const Value& value = plain(e.items[i + 1]) ? e.items[i + 1]->value : Value();
      if (!values_plain && d->find(e.items[i]->value)) return;  // a repeated key
      d->set(e.items[i]->value, value);
    }
    e.value = Value(std::move(d));
    e.folded = values_plain;
  }

  [[gnu::noinline]] ExprPtr parse_postfix(ExprPtr node) {
    while (true) {
      if (is_op(".") || is_op("[")) {
        node = parse_subscript(std::move(node));
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  [[gnu::noinline]] ExprPtr parse_filter_expr(ExprPtr node) {
    while (true) {
      if (is_op("|")) {
        node = parse_filter_chain(std::move(node));
      } else if (is_name("is")) {
        node = parse_test(std::move(node));
      } else if (is_op("(")) {
        node = parse_call(std::move(node));
      } else {
        return node;
      }
    }
  }

  [[gnu::noinline]] ExprPtr parse_subscript(ExprPtr node) {
    const int line = cur().line;
    if (skip_op(".")) {
      if (cur().type == TokenType::kName) {
        auto e = std::make_unique<Expr>(ExprKind::kGetAttr, line);
        e->name = cur().text;
        e->method_kinds = method_kinds(e->name);
        e->a = std::move(node);
        next();
        return done(std::move(e));
      }
      if (cur().type != TokenType::kInteger) fail("expected name or number");
      auto e = std::make_unique<Expr>(ExprKind::kGetItem, line);
      e->a = std::move(node);
      e->b = make_const(Value(cur().int_value), line);
      next();
      return done(std::move(e));
    }
    Nest nest(*this);  // as brackets (parse_primary)
    note_peak();
    expect_op("[");
    std::vector<ExprPtr> parts;
    bool is_slice = false;
    ExprPtr start, stop, step;
    // Slices: [a:b:c] with any part absent.
    if (!is_op(":")) start = parse_expression(true);
    if (skip_op(":")) {
      is_slice = true;
      if (!is_op("]") && !is_op(":")) stop = parse_expression(true);
      if (skip_op(":")) {
        if (!is_op("]")) step = parse_expression(true);
      }
    } else if (is_op(",")) {
      auto t = std::make_unique<Expr>(ExprKind::kList, line);
      t->tuple = true;
      t->items.push_back(std::move(start));
      while (skip_op(",")) {
        if (is_op("]")) break;
        t->items.push_back(parse_expression(true));
      }
      start = done(std::move(t));
    }
    expect_op("]");
    if (is_slice) {
      auto e = std::make_unique<Expr>(ExprKind::kSlice, line);
      e->a = std::move(node);
      e->b = std::move(start);
      e->c = std::move(stop);
      e->d = std::move(step);
      return done(std::move(e));
    }
    auto e = std::make_unique<Expr>(ExprKind::kGetItem, line);
    e->a = std::move(node);
    e->b = std::move(start);
    return done(std::move(e));
  }

  [[gnu::noinline]] void parse_call_args(ArgList& args) {
    Nest nest(*this);  // as brackets (parse_primary)
    note_peak();
    expect_op("(");
    bool first = true;
    while (!is_op(")")) {
      if (!first) {
        expect_op(",");
        if (is_op(")")) break;
      }
      first = false;
      if (skip_op("*")) {
        args.star = parse_expression(true);
      } else if (skip_op("**")) {
        args.dstar = parse_expression(true);
      } else if (cur().type == TokenType::kName && peek().type == TokenType::kOperator &&
                 peek().text == "=") {
        std::string key = cur().text;
        next();
        next();
        args.keyword.emplace_back(std::move(key), parse_expression(true));
      } else {
        if (!args.keyword.empty() || args.star || args.dstar) fail("Invalid argument syntax");
        args.positional.push_back(parse_expression(true));
      }
    }
    expect_op(")");
  }

  [[gnu::noinline]] ExprPtr parse_call(ExprPtr node) {
    auto e = std::make_unique<Expr>(ExprKind::kCall, cur().line);
    e->a = std::move(node);
    parse_call_args(e->args);
    return done(std::move(e));
  }

  std::string parse_dotted_name() {
    std::string n = expect_name();
    while (is_op(".") && peek().type == TokenType::kName) {
      next();
      n += "." + cur().text;
      next();
    }
    return n;
  }

  // One or more "| name(args)"; with `start_without_pipe` the first filter
  // has no pipe ({% filter upper %}).
  ExprPtr parse_filter_chain(ExprPtr node, bool start_without_pipe = false) {
    bool first = true;
    while (is_op("|") || (first && start_without_pipe)) {
      if (!(first && start_without_pipe)) next();
      first = false;
      auto e = std::make_unique<Expr>(ExprKind::kFilter, cur().line);
      e->name = parse_dotted_name();
      e->filter_fn = find_filter(e->name);
      if (is_op("(")) parse_call_args(e->args);
      e->a = std::move(node);
      node = done(std::move(e));
    }
    return node;
  }

  [[gnu::noinline]] ExprPtr parse_test(ExprPtr node) {
    auto e = std::make_unique<Expr>(ExprKind::kTest, cur().line);
    next();  // "is"
    if (skip_name("not")) e->negated = true;
    e->name = parse_dotted_name();
    e->test_fn = find_test(e->name);
    const auto t = cur().type;
    if (is_op("(")) {
      parse_call_args(e->args);
    } else if ((t == TokenType::kName || t == TokenType::kString || t == TokenType::kInteger ||
                t == TokenType::kFloat || is_op("[") || is_op("{")) &&
               !is_name("else") && !is_name("or") && !is_name("and")) {
      if (is_name("is")) fail("You cannot chain multiple tests with is");
      e->args.positional.push_back(parse_postfix(parse_primary()));
    }
    e->a = std::move(node);
    return done(std::move(e));
  }

  struct MacroUse {
    bool caller = false, kwargs = false, varargs = false;
  };

  std::vector<Token> toks_;
  size_t pos_ = 0;
  uint32_t depth_ = 0;
  uint32_t peak_ = 0;
  MacroUse use_;
  static constexpr bool llama_ = kLlama;
  // The loop whose body is being parsed, if any (for loop controls).
  Stmt* loop_ = nullptr;
};

// One pass over the finished tree:
//   - Jinja2 reports a filter or test that does not exist when compiling,
//     unless it sits in a conditional block or expression: there it fails
//     only when reached;
//   - the nesting of every macro and loop is noted (see MacroDef::nesting):
//     how deep its tree is, in levels of about the stack one expression
//     node's evaluation takes; a loop's statement takes two (its frames, its
//     items and its scope take about twice another statement's stack,
//     measured in the plain and the sanitizer builds); code that a render
//     could never hold (deeper than RenderDepth::kMaxLevels with what its
//     call holds) is a syntax error here rather than a failure of every
//     render;
//   - compiled for llama.cpp (CompileOptions::llama_cpp), an elif branch
//     counts a level deeper than the one before it, and a call block's body
//     three levels deeper than the block (against the bound only).
// Each function returns the depth of what it walked. Its recursion is
// bounded by the parser's: blocks nest as deep as the parser recursed, and
// expression trees no deeper than kMaxNesting.
template <bool kLlama>
class TreePass {
 public:
  // The most levels any statement or call held.
  uint32_t peak() const { return peak_; }

  uint32_t body(const Body& b, bool soft) {
    uint32_t d = 0;
    for (const auto& s : b) d = std::max(d, stmt(*s, soft));
    return d;
  }

 private:
  uint32_t stmt(Stmt& s, bool soft) {
    uint32_t d = 0;
    switch (s.kind) {
      case StmtKind::kOutput: break;
      case StmtKind::kPrint: d = expr(s.expr.get(), soft); break;
      case StmtKind::kIf: {
        uint32_t deeper = 0;  // levels an elif nests (llama.cpp)
        for (const auto& [test, b] : s.branches) {
          d = std::max(d, std::max(expr(test.get(), true), body(b, true)) + deeper);
          deeper += llama_;
        }
        d = std::max(d, body(s.else_body, true) + deeper - llama_);
        break;
      }
      case StmtKind::kFor:
        d = std::max(expr(s.expr.get(), soft), expr(s.cond.get(), false));
        d = std::max(d, body(s.body, false));
        d = std::max(d, body(s.else_body, false));
        s.nesting = within(d + 2, s);
        // A recursive loop's loop(...) holds its nesting beside a call's.
        if (s.recursive) call_within(s.nesting + RenderDepth::kCallLevels, s);
        return s.nesting;
      case StmtKind::kSet: d = expr(s.expr.get(), soft); break;
      case StmtKind::kSetBlock:
      case StmtKind::kFilterBlock:
        d = std::max(expr(s.filter.get(), soft), body(s.body, false));
        break;
      case StmtKind::kMacro:
      case StmtKind::kCallBlock: {
        // A definition runs nothing where it stands: its depth is its own.
        MacroDef& m = *s.macro;
        uint32_t own = 0;
        for (const auto& p : m.params) own = std::max(own, expr(p.default_value.get(), false));
        d = expr(s.expr.get(), soft);
        // llama.cpp runs a caller's body inside its call block, three levels
        // deeper: counted against the bound, not in the nesting a render
        // holds (its calls hold their own levels when they run).
        const uint32_t deeper = llama_ && s.kind == StmtKind::kCallBlock ? 3 : 0;
        outer_ += deeper;
        m.nesting = std::max(own, body(m.body, false));
        call_within(m.nesting + RenderDepth::kCallLevels, s);
        outer_ -= deeper;
        break;
      }
      case StmtKind::kWith:
        for (const auto& v : s.values) d = std::max(d, expr(v.get(), soft));
        d = std::max(d, body(s.body, false));
        break;
      case StmtKind::kBreak:
      case StmtKind::kContinue:
        break;
    }
    return within(d + 1, s);
  }

  // `levels`, when a render can hold that many of its depth (depth.h) while
  // it runs `s`; else the template can never run `s` (Jinja2 fails to
  // compile such a template, with RecursionError).
  uint32_t within(uint32_t levels, const Stmt& s) {
    uint32_t counted = levels;
    if constexpr (llama_) {
      counted += outer_;
      peak_ = std::max(peak_, counted);
    }
    if (counted > RenderDepth::kMaxLevels) too_deep(s);
    return levels;
  }
  // The same for what a call holds: the most levels of a normal compile are
  // those of a top-level statement or of a call.
  uint32_t call_within(uint32_t levels, const Stmt& s) {
    peak_ = std::max(peak_, levels);
    return within(levels, s);
  }
  [[noreturn, gnu::noinline, gnu::cold]] static void too_deep(const Stmt& s) {
    throw TemplateSyntaxError("template nested too deeply: more than " + std::to_string(RenderDepth::kMaxLevels) +
                              " levels (line " + std::to_string(s.line) + ")");
  }

  // Checks the filters and tests of the tree under `e` and returns its
  // depth (Expr::depth, noted by the parser).
  uint32_t expr(const Expr* e, bool soft) {
    if (!e) return 0;
    if (e->kind == ExprKind::kConst || e->kind == ExprKind::kName) return e->depth;
    if (e->kind == ExprKind::kCond) soft = true;
    if constexpr (llama_) soft = true;  // unknown filters and tests fail when reached
    if (!soft && e->kind == ExprKind::kFilter && !e->filter_fn) {
      throw TemplateAssertionError("No filter named '" + e->name + "'. (line " +
                                   std::to_string(e->line) + ")");
    }
    if (!soft && e->kind == ExprKind::kTest && !e->test_fn) {
      throw TemplateAssertionError("No test named '" + e->name + "'. (line " +
                                   std::to_string(e->line) + ")");
    }
    for (const Expr* operand : {e->a.get(), e->b.get(), e->c.get(), e->d.get(), e->args.star.get(),
                                e->args.dstar.get()}) {
      expr(operand, soft);
    }
    for (const auto& i : e->items) expr(i.get(), soft);
    for (const auto& [op, o] : e->ops) expr(o.get(), soft);
    for (const auto& p : e->args.positional) expr(p.get(), soft);
    for (const auto& [k, v] : e->args.keyword) expr(v.get(), soft);
    return e->depth;
  }

  static constexpr bool llama_ = kLlama;
  uint32_t peak_ = 0;
  // Levels the call blocks around the walk add (llama.cpp).
  uint32_t outer_ = 0;
};

}  // namespace

namespace {

void add(BodyCost& to, const BodyCost& more) {
  to.steps += more.steps;
  to.text_bytes += more.text_bytes;
}

void note_macro(MacroDef& m) {
  const BodyCost body = note_costs(m.body);
  m.cost.steps += body.steps;
  m.cost.text_bytes = body.text_bytes;
}

}  // namespace

BodyCost note_costs(Body& body) {
  BodyCost total;
  for (auto& s : body) {
    total.steps += s->own_steps;
    switch (s->kind) {
      case StmtKind::kOutput:
        total.text_bytes += s->text.size();
        break;
      case StmtKind::kFor:
        s->cost = note_costs(s->body);
        add(total, note_costs(s->else_body));
        break;
      case StmtKind::kMacro:
      case StmtKind::kCallBlock:
        note_macro(*s->macro);
        break;
      case StmtKind::kIf: {
        // Every condition may be tested; the branch taken charges its steps.
        const BodyCost otherwise = note_costs(s->else_body);
        s->else_steps = otherwise.steps;
        uint64_t most_text = otherwise.text_bytes;
        for (auto& [condition, b] : s->branches) {
          const BodyCost c = note_costs(b);
          condition->branch_steps = static_cast<uint32_t>(std::min<uint64_t>(c.steps, UINT32_MAX));
          most_text = std::max(most_text, c.text_bytes);
        }
        total.text_bytes += most_text;
        break;
      }
      case StmtKind::kSetBlock:
      case StmtKind::kFilterBlock:
      case StmtKind::kWith:
        add(total, note_costs(s->body));
        break;
      case StmtKind::kPrint:
      case StmtKind::kSet:
      case StmtKind::kBreak:
      case StmtKind::kContinue:
        break;
    }
  }
  return total;
}

Op op_from_text(std::string_view t) {
  static constexpr std::pair<std::string_view, Op> kOps[] = {
      {"+", Op::kAdd},  {"-", Op::kSub},    {"*", Op::kMul},  {"/", Op::kDiv},
      {"//", Op::kFloorDiv}, {"%", Op::kMod}, {"**", Op::kPow},
      {"and", Op::kAnd}, {"or", Op::kOr},   {"not", Op::kNot}, {"==", Op::kEq},
      {"!=", Op::kNe},  {"<", Op::kLt},     {">", Op::kGt},   {"<=", Op::kLe},
      {">=", Op::kGe},  {"in", Op::kIn},    {"notin", Op::kNotIn},
  };
  for (const auto& [text, op] : kOps) {
    if (text == t) return op;
  }
  return Op::kNone;
}

const char* op_text(Op op) {
  switch (op) {
    case Op::kAdd: return "+";
    case Op::kSub: case Op::kNeg: return "-";
    case Op::kPos: return "+";
    case Op::kMul: return "*";
    case Op::kDiv: return "/";
    case Op::kFloorDiv: return "//";
    case Op::kMod: return "%";
    case Op::kPow: return "** or pow()";
    case Op::kAnd: return "and";
    case Op::kOr: return "or";
    case Op::kNot: return "not";
    case Op::kEq: return "==";
    case Op::kNe: return "!=";
    case Op::kLt: return "<";
    case Op::kGt: return ">";
    case Op::kLe: return "<=";
    case Op::kGe: return ">=";
    case Op::kIn: return "in";
    case Op::kNotIn: return "not in";
    case Op::kNone: break;
  }
  return "?";
}

namespace {

template <bool kLlama>
ParsedTemplate parse(std::string_view source) {
  ParsedTemplate t;
  Parser<kLlama> parser(tokenize(source));
  t.body = parser.parse();
  TreePass<kLlama> pass;
  t.nesting = pass.body(t.body, false);
  t.levels = std::max({parser.peak(), pass.peak(), t.nesting});
  return t;
}

}  // namespace

ParsedTemplate parse_template(std::string_view source, const CompileOptions& options) {
  return options.llama_cpp ? parse<true>(source) : parse<false>(source);
}

}  // namespace tavllm::jinja
