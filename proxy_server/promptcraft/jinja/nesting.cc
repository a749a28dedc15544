// The nesting of macros and loops (see note_nesting in ast.h).
#include <algorithm>
#include <cstdint>

#include "promptcraft/jinja/ast.h"

namespace tavllm::jinja {
namespace {

uint32_t body_depth(Body& body);

uint32_t expr_depth(const Expr* e) {
  if (!e) return 0;
  uint32_t d = std::max({expr_depth(e->a.get()), expr_depth(e->b.get()), expr_depth(e->c.get()),
                         expr_depth(e->d.get()), expr_depth(e->args.star.get()),
                         expr_depth(e->args.dstar.get())});
  for (const auto& i : e->items) d = std::max(d, expr_depth(i.get()));
  for (const auto& [op, o] : e->ops) d = std::max(d, expr_depth(o.get()));
  for (const auto& p : e->args.positional) d = std::max(d, expr_depth(p.get()));
  for (const auto& [k, v] : e->args.keyword) d = std::max(d, expr_depth(v.get()));
  return 1 + d;
}

// A definition runs nothing where it stands: its depth is its own.
void note_macro(MacroDef& m) {
  uint32_t d = body_depth(m.body);
  for (const auto& p : m.params) d = std::max(d, expr_depth(p.default_value.get()));
  m.nesting = d;
}

// A statement's own levels: a loop's frames (the loop, its items and its
// scope) take about twice the stack of another statement's or an
// expression's (measured in the plain and the sanitizer builds).
uint32_t own_levels(const Stmt& s) { return s.kind == StmtKind::kFor ? 2 : 1; }

uint32_t stmt_depth(Stmt& s) {
  uint32_t d = std::max({expr_depth(s.expr.get()), expr_depth(s.cond.get()), expr_depth(s.filter.get()),
                         body_depth(s.body), body_depth(s.else_body)});
  for (auto& [condition, b] : s.branches) d = std::max({d, expr_depth(condition.get()), body_depth(b)});
  for (const auto& v : s.values) d = std::max(d, expr_depth(v.get()));
  if (s.macro) note_macro(*s.macro);
  d += own_levels(s);
  if (s.kind == StmtKind::kFor) s.nesting = d;
  return d;
}

uint32_t body_depth(Body& body) {
  uint32_t d = 0;
  for (auto& s : body) d = std::max(d, stmt_depth(*s));
  return d;
}

}  // namespace

void note_nesting(Body& body) { body_depth(body); }

}  // namespace tavllm::jinja
