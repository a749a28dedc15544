// The engine's dicts find their keys through the process's keyed hash: keys
// chosen to share one hash without the key (texts sharing one value of
// libstdc++'s std::hash, integers sharing their low bits, as an index that
// takes the low bits of an unkeyed hash would place them all in one run)
// cost the steps ordinary keys cost; equal keys of different kinds still
// find each other; and nothing a render outputs depends on the key.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/template.h"
#include "promptcraft/jinja/value.h"
#include "support/std_hash_keys.h"

namespace tavllm::jinja {
namespace {

// Steps of a render that builds a dict of `keys` one by one (a literal of
// each, made a tuple when `tuples`) and looks every key up again.
int64_t steps_of(const Json& keys, bool tuples = false) {
  static const auto plain = Template::compile(
      "{% set d = {} %}{% for k in keys %}{% set _ = d.update({k: 1}) %}{% endfor %}"
      "{% for k in keys %}{% if k not in d %}missing{% endif %}{% endfor %}{{ d|length }}");
  static const auto of_tuples = Template::compile(
      "{% set d = {} %}{% for k in keys %}{% set _ = d.update({(k,): 1}) %}{% endfor %}"
      "{% for k in keys %}{% if (k,) not in d %}missing{% endif %}{% endfor %}{{ d|length }}");
  try {
    EXPECT_EQ((tuples ? of_tuples : plain)->render(Json{{"keys", keys}}), std::to_string(keys.size()));
  } catch (const TemplateRuntimeError& e) {
    ADD_FAILURE() << e.what();  // its budget spent: the steps taken are the limit
  }
  return RenderBudget::last_usage().steps;
}

TEST(TemplateDictKeys, ChosenKeysCostWhatOrdinaryKeysCost) {
  constexpr size_t kKeys = 20'000;
  // The chosen texts are checked to share one std::hash value as they are made.
  const Json chosen_texts = testing::texts_sharing_std_hash(kKeys, testing::KeyBytes::kAscii);
  const Json ordinary_texts = testing::ordinary_texts(kKeys);
  Json chosen_ints = Json::array(), ordinary_ints = Json::array(), chosen_floats = Json::array(),
       chosen_bigs = Json::array(), ordinary_bigs = Json::array();
  for (size_t i = 0; i < kKeys; ++i) {
    const auto n = static_cast<int64_t>(i);
    chosen_ints.push_back(n << 24);  // one low 24 bits for all
    ordinary_ints.push_back(n);
    chosen_floats.push_back(static_cast<double>(n << 24));
    chosen_bigs.push_back((uint64_t{1} << 63) + (static_cast<uint64_t>(n) << 24));
    ordinary_bigs.push_back((uint64_t{1} << 63) + static_cast<uint64_t>(n));
  }
  const struct {
    const char* name;
    const Json& chosen;
    const Json& ordinary;
    bool tuples = false;
  } cases[] = {
      {"texts sharing one unkeyed hash", chosen_texts, ordinary_texts},
      {"integers sharing their low 24 bits", chosen_ints, ordinary_ints},
      {"floats of integers sharing their low 24 bits", chosen_floats, ordinary_ints},
      {"tuples of integers sharing their low 24 bits", chosen_ints, ordinary_ints, true},
      {"big integers sharing their low 24 bits", chosen_bigs, ordinary_bigs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t ordinary = steps_of(c.ordinary, c.tuples);
    const int64_t chosen = steps_of(c.chosen, c.tuples);
    EXPECT_LE(chosen, 2 * ordinary) << ordinary;
  }
}

// Keys Python holds equal are one key, whatever their kind; others are not.
TEST(TemplateDictKeys, EqualKeysHashAlike) {
  const Value big = from_json(Json(uint64_t{1} << 63));
  ASSERT_TRUE(big.is_big_int());
  const struct {
    Value a;
    Value b;
  } equal[] = {
      {Value(int64_t{1}), Value(1.0)},
      {Value(int64_t{1}), Value(true)},
      {Value(int64_t{0}), Value(-0.0)},
      {Value(int64_t{-7} << 40), Value(static_cast<double>(int64_t{-7} << 40))},
      {big, Value(9223372036854775808.0)},
      {Value("k"), Value(std::string_view("k"))},
      {Value(make_list({Value(int64_t{1}), Value("a")}, List::Kind::kTuple)),
       Value(make_list({Value(true), Value("a")}, List::Kind::kTuple))},
  };
  for (const auto& c : equal) {
    SCOPED_TRACE(c.a.repr() + " and " + c.b.repr());
    EXPECT_EQ(hash_key(c.a), hash_key(c.b));
    Dict d;
    for (int i = 0; i < 20; ++i) d.set(Value(std::to_string(i)), Value(i));  // indexed
    d.set(c.a, Value("first"));
    d.set(c.b, Value("second"));
    EXPECT_EQ(d.items.size(), 21u);
    ASSERT_NE(d.find(c.a), nullptr);
    EXPECT_EQ(d.find(c.a)->as_string(), "second");
  }
  // Integers never hash to themselves: the index takes the low bits.
  for (int64_t i : {int64_t{0}, int64_t{1}, int64_t{1} << 24, int64_t{-1}}) {
    EXPECT_NE(hash_key(Value(i)), static_cast<uint64_t>(i)) << i;
  }
}

// Every walk of a dict is in its insertion order: a render prints the same
// text in every process (each draws its own key), as checked in here.
TEST(TemplateDictKeys, OutputDoesNotDependOnTheKey) {
  const auto t = Template::compile(
      "{% set d = {} %}{% for i in range(40) %}{% set _ = d.update({(i * 7919) % 101: i, 'k' ~ i: i, (i, 'x'): i}) "
      "%}{% endfor %}{% set _ = d.pop(3) %}{% set _ = d.update({2.0: 'two', true: 'one'}) %}"
      "{{ d|length }}|{{ (d|list)[:6] }}|{{ (d|items|list)[-3:] }}|{{ (d.keys()|list)[40:43] }}|"
      "{{ {'b': 1, 'a': 2, 'c': 3}|dictsort }}|{{ {'b': 1, 'a': 2, 'c': 3}|tojson }}|{{ [3, 1, 2, 3, 1]|unique|list }}");
  EXPECT_EQ(t->render(Json::object()),
            "120|[0, 'k0', (0, 'x'), 41, 'k1', (1, 'x')]|[('k39', 39), ((39, 'x'), 39), (True, 'one')]|"
            "[(13, 'x'), 69, 'k14']|[('a', 2), ('b', 1), ('c', 3)]|{\"b\": 1, \"a\": 2, \"c\": 3}|[3, 1, 2]");
}

}  // namespace
}  // namespace tavllm::jinja
