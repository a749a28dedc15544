#include "promptcraft/jinja/template.h"

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <unordered_map>

#include "core/errors.h"
#include "core/heap_tally.h"
#include "core/keyed_hash.h"
#include "promptcraft/jinja/ast.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/depth.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/evaluator.h"
#include "promptcraft/jinja/names.h"
#include "promptcraft/jinja/parser.h"

namespace tavllm::jinja {

struct TemplateImpl {
  Body body;
  NamePool names;  // the names `body` holds views of
  BodyCost cost;   // of one pass through `body`
  // The levels of the render's depth a pass through `body` holds (see
  // depth.h), as a macro call holds its body's.
  uint32_t nesting = 0;
  // Length of the latest output: the next render reserves it up front, so
  // that the output (often tens of kilobytes for a long conversation) is not
  // copied each time it outgrows its buffer. Only a hint: renders on other
  // threads may overwrite it at any time. Capped, so that one huge render
  // does not make every later output carry a huge buffer.
  mutable std::atomic<size_t> output_hint{0};
  static constexpr size_t kMaxOutputHint = size_t{1} << 20;
};

namespace {

// Compiled templates by text. A model has one template, a process serves a
// handful of models; 32 entries hold them all while bounding memory.
constexpr size_t kCacheCapacity = 32;

class CompileCache {
 public:
  std::shared_ptr<const Template> get(std::string_view source) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = index_.find(source);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void put(std::string_view source, std::shared_ptr<const Template> t) {
    std::lock_guard<std::mutex> lock(mu_);
    std::string key(source);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, std::move(t));
    index_.emplace(std::move(key), order_.begin());
    if (order_.size() > kCacheCapacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  std::mutex mu_;  // guards order_ and index_
  std::list<std::pair<std::string, std::shared_ptr<const Template>>> order_;
  // By template text, which a model file chooses.
  KeyedStringMap<decltype(order_)::iterator> index_;
};

CompileCache& cache() {
  static auto* c = new CompileCache();  // never destroyed: no exit-time order issues
  return *c;
}

// The memory backstop of a render (render_limits.h heap_backstop): this
// thread's heap is tallied while the render runs, in the programs whose
// allocation functions count it (core/heap_tally.h; elsewhere it never
// fires). Past the backstop the render ends at its next step.
void end_render_for_memory(int64_t limit) noexcept { RenderBudget::heap_exceeded(limit); }

}  // namespace

Template::Template(std::unique_ptr<TemplateImpl> impl) : impl_(std::move(impl)) {}
Template::~Template() = default;

std::shared_ptr<const Template> Template::compile(std::string_view source) {
  return compile(source, CompileOptions{});
}

std::shared_ptr<const Template> Template::compile(std::string_view source, const CompileOptions& options) {
  auto impl = std::make_unique<TemplateImpl>();
  ParsedTemplate parsed = parse_template(source, options);
  impl->body = std::move(parsed.body);
  impl->nesting = parsed.nesting;
  intern_names(impl->body, impl->names);
  impl->cost = note_costs(impl->body);
  return std::shared_ptr<const Template>(new Template(std::move(impl)));
}

std::shared_ptr<const Template> Template::compile_cached(std::string_view source) {
  if (auto t = cache().get(source)) return t;
  auto t = compile(source);
  cache().put(source, t);
  return t;
}

std::string Template::render(const Json& variables, const RenderLimits& limits) const {
  if (!variables.is_object()) {
    throw argument_type_error("variables", "dict", kind_name(variables));
  }
  VariableViews views;
  views.reserve(variables.size());
  for (auto it = variables.begin(); it != variables.end(); ++it) {
    views.emplace_back(it.key(), &it.value());
  }
  return render(views, limits);
}

std::string Template::render(const VariableViews& variables, const RenderLimits& limits) const {
  Evaluator ev;
  std::string out;
  out.reserve(impl_->output_hint.load(std::memory_order_relaxed));
  try {
    RenderBudget budget(limits);
    const heap::Tally backstop(RenderBudget::heap_limit(), &end_render_for_memory);
    const RenderDepth levels(impl_->nesting);
    RenderBudget::steps(impl_->cost.steps);
    RenderBudget::bytes(impl_->cost.text_bytes);
    // Variables are read in place; the scope outlives every value of the render.
    ViewScope views;
    Frame root(nullptr);
    for (const auto& [name, value] : variables) root.set(impl_->names.find(name), Value::view(*value));
    ev.render(impl_->body, root, out);
  } catch (const Error& e) {
    rethrow_with_line(e, ev.line());
  }
  impl_->output_hint.store(std::min(out.size(), TemplateImpl::kMaxOutputHint), std::memory_order_relaxed);
  return out;
}

}  // namespace tavllm::jinja
