// The template engine's dict against a plain insertion-ordered list of
// pairs: random sets, look-ups, erasures, direct appends and reserves across
// the size where the hash index starts and while it grows.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "promptcraft/jinja/value.h"

namespace tavllm::jinja {
namespace {

// A key in the form Python compares it by: 1, 1.0 and True are one key.
struct Canonical {
  bool text = false;
  int64_t number = 0;
  std::string s;
  bool operator==(const Canonical&) const = default;
};

Canonical canonical(const Value& key) {
  if (key.is_string()) return {.text = true, .s = key.as_string()};
  if (key.is_float()) return {.number = static_cast<int64_t>(key.as_float()), .s = {}};
  return {.number = key.int_like(), .s = {}};
}

// Keys that collide in the index: ints equal in their low 32 bits, the same
// number as int, float and bool, and texts.
Value random_key(std::mt19937_64& rng) {
  const int64_t n = static_cast<int64_t>(rng() % 40);
  switch (rng() % 5) {
    case 0: return Value(n);
    case 1: return Value(n + (int64_t{1} << 32));
    case 2: return Value(static_cast<double>(n));
    case 3: return Value(n % 2 == 1);
    default: return Value("k" + std::to_string(n));
  }
}

TEST(TemplateDict, BehavesAsAnOrderedListOfPairs) {
  std::mt19937_64 rng(20261214);
  for (int round = 0; round < 200; ++round) {
    Dict d;
    std::vector<std::pair<Canonical, int64_t>> model;
    auto model_find = [&](const Canonical& k) -> std::optional<size_t> {
      for (size_t i = 0; i < model.size(); ++i) {
        if (model[i].first == k) return i;
      }
      return std::nullopt;
    };
    for (int step = 0; step < 150; ++step) {
      const Value key = random_key(rng);
      const Canonical ck = canonical(key);
      const int64_t value = static_cast<int64_t>(rng() % 1000);
      switch (rng() % 8) {
        case 0:
        case 1:
        case 2: {
          d.set(key, Value(value));
          if (auto i = model_find(ck)) {
            model[*i].second = value;
          } else {
            model.emplace_back(ck, value);
          }
          break;
        }
        case 3:
          ASSERT_EQ(d.erase(key), model_find(ck).has_value());
          if (auto i = model_find(ck)) model.erase(model.begin() + static_cast<std::ptrdiff_t>(*i));
          break;
        case 4:
          // Appending a key not yet present is allowed; the index catches up.
          if (!model_find(ck)) {
            d.items.emplace_back(key, Value(value));
            model.emplace_back(ck, value);
          }
          break;
        case 5: d.reserve(model.size() + rng() % 64); break;
        case 6:
          if (rng() % 10 == 0) {
            d.clear();
            model.clear();
          }
          break;
        default: break;
      }
      ASSERT_EQ(d.items.size(), model.size());
      for (size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(canonical(d.items[i].first), model[i].first) << "round " << round << " step " << step;
        ASSERT_EQ(d.items[i].second.as_int(), model[i].second);
      }
      for (int probe = 0; probe < 4; ++probe) {
        const Value k = random_key(rng);
        const Value* found = d.find(k);
        const auto i = model_find(canonical(k));
        ASSERT_EQ(found != nullptr, i.has_value()) << "round " << round << " step " << step;
        if (found) {
          ASSERT_EQ(found->as_int(), model[*i].second);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tavllm::jinja
