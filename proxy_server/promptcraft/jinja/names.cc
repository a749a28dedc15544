/*
 * Walks a compiled template's syntax tree so that every name it holds points at one pooled copy,
 * with the evaluator's own names mapped to the constants in names.h. While walking, it also counts
 * expression nodes to fill each statement's step costs and each macro's cost from its parameter
 * defaults. The Interner recurses body → stmt → expr, with a macro's definition and body handled
 * after its statement.
 */
#include "promptcraft/jinja/names.h"

namespace tavllm::jinja {

std::string_view NamePool::intern(std::string_view name) {
  // The evaluator-bound names are answered with the constants themselves and never stored, so a
  // node's key for "loop" has the same address the evaluator binds.
  for (std::string_view own : {names::kLoop, names::kVarargs, names::kKwargs, names::kCaller}) {
    if (name == own) return own;
  }
  auto it = names_.find(name);
  // A new name is copied into the set once; a repeated name finds the existing entry, so every
  // spelling of it shares one address.
  if (it == names_.end()) it = names_.emplace(name).first;
  return *it;
}

std::string_view NamePool::find(std::string_view name) const {
  for (std::string_view own : {names::kLoop, names::kVarargs, names::kKwargs, names::kCaller}) {
    if (name == own) return own;
  }
  auto it = names_.find(name);
  // A name the template never spelled comes back as the caller's own view, whose address matches
  // no node's key.
  return it == names_.end() ? name : std::string_view(*it);
}

namespace {

class Interner {
 public:
  explicit Interner(NamePool& pool) : pool_(pool) {}

  void body(Body& b) {
    for (auto& s : b) stmt(*s);
  }

 private:
  void macro(MacroDef& m) {
    m.name_key = pool_.intern(m.name);
    uint64_t defaults = 0;
    for (auto& p : m.params) {
      p.key = pool_.intern(p.name);
      defaults += expr(p.default_value.get());
    }
    // Only the default expressions' nodes are counted here; the macro body's statements carry
    // their own costs.
    m.cost.steps = defaults;
    body(m.body);
  }

  void stmt(Stmt& s) {
    // Cleared first so that interning the same tree again does not duplicate keys.
    s.target_keys.clear();
    for (const auto& t : s.targets) s.target_keys.push_back(pool_.intern(t));
    uint64_t own = 1 + expr(s.expr.get());
    // A statement with no condition gets cond_steps 1; a lone name as condition gives 2.
    s.cond_steps = 1 + expr(s.cond.get());
    own += expr(s.filter.get());
    for (auto& [test, b] : s.branches) {
      own += expr(test.get());
      body(b);
    }
    for (auto& v : s.values) own += expr(v.get());
    s.own_steps = own;
    body(s.body);
    body(s.else_body);
    if (s.macro) macro(*s.macro);
  }

  // Returns the number of nodes of `e`.
  uint64_t expr(Expr* e) {
    if (!e) return 0;
    if (e->kind == ExprKind::kName) e->key = pool_.intern(e->name);
    uint64_t n = 1 + expr(e->a.get()) + expr(e->b.get()) + expr(e->c.get()) + expr(e->d.get());
    for (auto& i : e->items) n += expr(i.get());
    for (auto& [op, o] : e->ops) n += expr(o.get());
    for (auto& p : e->args.positional) n += expr(p.get());
    for (auto& [k, v] : e->args.keyword) n += expr(v.get());
    return n + expr(e->args.star.get()) + expr(e->args.dstar.get());
  }

  NamePool& pool_;
};

}  // namespace

void intern_names(Body& body, NamePool& pool) { Interner(pool).body(body); }

}  // namespace tavllm::jinja
