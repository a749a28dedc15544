#include "promptcraft/jinja/names.h"

namespace tavllm::jinja {

std::string_view NamePool::intern(std::string_view name) {
  for (std::string_view own : {names::kLoop, names::kVarargs, names::kKwargs, names::kCaller}) {
    if (name == own) return own;
  }
  auto it = names_.find(name);
  if (it == names_.end()) it = names_.emplace(name).first;
  return *it;
}

std::string_view NamePool::find(std::string_view name) const {
  for (std::string_view own : {names::kLoop, names::kVarargs, names::kKwargs, names::kCaller}) {
    if (name == own) return own;
  }
  auto it = names_.find(name);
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
    for (auto& p : m.params) {
      p.key = pool_.intern(p.name);
      expr(p.default_value.get());
    }
    body(m.body);
  }

  void stmt(Stmt& s) {
    s.target_keys.clear();
    for (const auto& t : s.targets) s.target_keys.push_back(pool_.intern(t));
    expr(s.expr.get());
    expr(s.cond.get());
    expr(s.filter.get());
    for (auto& [test, b] : s.branches) {
      expr(test.get());
      body(b);
    }
    for (auto& v : s.values) expr(v.get());
    body(s.body);
    body(s.else_body);
    if (s.macro) macro(*s.macro);
  }

  void expr(Expr* e) {
    if (!e) return;
    if (e->kind == ExprKind::kName) e->key = pool_.intern(e->name);
    expr(e->a.get());
    expr(e->b.get());
    expr(e->c.get());
    expr(e->d.get());
    for (auto& i : e->items) expr(i.get());
    for (auto& [op, o] : e->ops) expr(o.get());
    for (auto& p : e->args.positional) expr(p.get());
    for (auto& [k, v] : e->args.keyword) expr(v.get());
    expr(e->args.star.get());
    expr(e->args.dstar.get());
  }

  NamePool& pool_;
};

}  // namespace

void intern_names(Body& body, NamePool& pool) { Interner(pool).body(body); }

}  // namespace tavllm::jinja
