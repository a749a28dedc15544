// Reads of stored values without copies: the hot path of a chat template
// (`message.role == "user"`, `{{ '<|im_start|>' + message.content }}`) reads
// members of the render's JSON variables and compares, tests or prints them
// in place.
#include "promptcraft/jinja/builtins.h"
#include "promptcraft/jinja/evaluator.h"

namespace tavllm::jinja {



Evaluator::Place Evaluator::locate(const Expr& e, Frame& frame, Value& temp) {
  // The commonest reads first, in a small function: a variable, and a member
  // of a small viewed object held by a variable (`message.role`).
  if (e.kind == ExprKind::kConst) return Place::of(&e.value);
  if (e.kind == ExprKind::kName) return locate_name(e, frame);
  if (e.kind == ExprKind::kGetAttr && e.a->kind == ExprKind::kName &&
      (e.method_kinds & kMethodOfDict) == 0) {
    const Place owner = locate_name(*e.a, frame);
    if (owner.kind == Place::Kind::kJson && owner.json->is_object() && ViewScope::pristine()) {
      const auto& members = owner.json->get_ref<const Json::object_t&>();
      if (members.size() < Dict::kIndexFrom) {
        line_ = e.line;
        for (const auto& [k, member] : members) {
          if (same_text(k, e.name)) return Place::of(&member);
        }
        return Place::missing(&e);
      }
    }
  }
  return locate_other(e, frame, temp);
}

Evaluator::Place Evaluator::locate_other(const Expr& e, Frame& frame, Value& temp) {
  switch (e.kind) {
    case ExprKind::kConst: return Place::of(&e.value);
    case ExprKind::kName: return locate_name(e, frame);
    case ExprKind::kGetAttr: {
      const Place owner =
          e.a->kind == ExprKind::kName ? locate_name(*e.a, frame) : locate(*e.a, frame, temp);
      if (owner.kind == Place::Kind::kNone) return {};
      line_ = e.line;
      if (owner.kind == Place::Kind::kJson && owner.json->is_object() &&
          (e.method_kinds & kMethodOfDict) == 0 && ViewScope::pristine()) {
        // A member of a small viewed object, read in place (get_attribute's
        // rule for views).
        const auto& members = owner.json->get_ref<const Json::object_t&>();
        if (members.size() < Dict::kIndexFrom) {
          for (const auto& [k, member] : members) {
            if (same_text(k, e.name)) return Place::of(&member);
          }
          return Place::missing(&e);
        }
      }
      const Value* obj = at(owner, temp);
      if (obj->owns_dict() && !has_method(*obj, e.method_kinds)) {
        if (Value* v = obj->as_dict()->find(std::string_view(e.name))) return stored(v);
      }
      // `obj` may be `temp` itself: the new value is complete before it
      // replaces it.
      Value v = get_attribute(*obj, e.name, e.method_kinds);
      temp = std::move(v);
      return Place::of(&temp);
    }
    case ExprKind::kGetItem: {
      const bool computed_key = e.b->kind != ExprKind::kConst;
      // A computed key runs template code, which must happen once: only
      // when locating the owner has run none and the owner is a JSON node
      // (which no template code changes or moves), as in
      // `messages[loop.index0 - 1]`.
      if (computed_key && !without_effects(*e.a)) return {};
      const Place owner =
          e.a->kind == ExprKind::kName ? locate_name(*e.a, frame) : locate(*e.a, frame, temp);
      if (owner.kind == Place::Kind::kNone) return {};
      Value computed;
      if (computed_key) {
        if (owner.kind != Place::Kind::kJson) return {};
        computed = eval(*e.b, frame);
      }
      line_ = e.line;
      const Value& key = computed_key ? computed : e.b->value;
      if (owner.kind == Place::Kind::kJson && ViewScope::pristine()) {
        // In place as get_item reads views; misses take its path.
        const Json& node = *owner.json;
        if (node.is_array() && key.is_int()) {
          int64_t i = key.as_int();
          if (i < 0) i += static_cast<int64_t>(node.size());
          if (i >= 0 && i < static_cast<int64_t>(node.size())) {
            return Place::of(&node[static_cast<size_t>(i)]);
          }
        } else if (node.is_object() && key.is_string()) {
          const auto& members = node.get_ref<const Json::object_t&>();
          if (members.size() < Dict::kIndexFrom) {
            for (const auto& [k, member] : members) {
              if (same_text(k, key.as_string())) return Place::of(&member);
            }
          }
        }
      }
      const Value* obj = at(owner, temp);
      if (obj->owns_dict()) {
        if (Value* v = obj->as_dict()->find(key)) return stored(v);
      }
      if (obj->owns_list() && key.is_int()) {
        auto& items = obj->as_list()->items;
        int64_t i = key.as_int();
        if (i < 0) i += static_cast<int64_t>(items.size());
        if (i >= 0 && i < static_cast<int64_t>(items.size())) {
          return stored(&items[static_cast<size_t>(i)]);
        }
      }
      Value v = get_item(*obj, key);
      temp = std::move(v);
      return Place::of(&temp);
    }
    default: return {};
  }
}

bool Evaluator::without_effects(const Expr& e) {
  switch (e.kind) {
    case ExprKind::kConst:
    case ExprKind::kName: return true;
    case ExprKind::kGetAttr: return without_effects(*e.a);
    case ExprKind::kGetItem: return e.b->kind == ExprKind::kConst && without_effects(*e.a);
    default: return false;
  }
}

const Value* Evaluator::at(const Place& p, Value& temp) {
  switch (p.kind) {
    case Place::Kind::kValue: return p.value;
    case Place::Kind::kJson: temp.assign_view(*p.json); return &temp;
    case Place::Kind::kMissing: temp = Value::missing_attribute("dict object", p.node->name); return &temp;
    case Place::Kind::kNone: break;
  }
  return nullptr;
}

bool Evaluator::truthy_at(const Place& p, Value& temp) {
  if (p.kind == Place::Kind::kMissing) return false;
  if (p.kind == Place::Kind::kJson) {
    const Json& j = *p.json;
    switch (j.type()) {
      case Json::value_t::null: return false;
      case Json::value_t::boolean: return j.get<bool>();
      case Json::value_t::number_integer: return j.get<int64_t>() != 0;
      case Json::value_t::number_unsigned: return j.get<uint64_t>() != 0;
      case Json::value_t::number_float: return j.get<double>() != 0.0;
      case Json::value_t::binary: return true;  // a big integer, never zero
      case Json::value_t::string: return !j.get_ref<const std::string&>().empty();
      default:
        // A list or dict node may have become one the template changed.
        if (ViewScope::pristine()) return !j.empty();
        return at(p, temp)->truthy();
    }
  }
  return p.value->truthy();
}

const Value* Evaluator::ref(const Expr& e, Frame& frame, Value& temp) {
  const Place p = locate(e, frame, temp);
  return p.kind == Place::Kind::kNone ? nullptr : at(p, temp);
}

}  // namespace tavllm::jinja
