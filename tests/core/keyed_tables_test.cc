// The tables of core whose keys come from outside (a request body, a tool
// schema, a model's answer): keys that all share one value of the unkeyed
// std::hash, or values that all shared one json_hash before it was keyed,
// cost what ordinary keys cost, counted in keyed_table_steps() (digests,
// key comparisons, slots probed). Under an unkeyed hash each of these rows
// makes about n^2 / 2 steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/json_repair.h"
#include "core/json_schema.h"
#include "core/keyed_hash.h"
#include "support/child_process.h"
#include "support/scoped_env.h"
#include "support/std_hash_keys.h"

namespace tavllm {
namespace {

using testing::KeyBytes;

constexpr size_t kKeys = 2000;

// A JSON object of `keys`, each member's value given as JSON text.
std::string object_text(const std::vector<std::string>& keys, std::string_view value) {
  std::string out = "{";
  for (const std::string& key : keys) {
    if (out.size() > 1) out += ", ";
    append_json_string(out, key);
    out += ": ";
    out += value;
  }
  return out + "}";
}

std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) out += (out.size() > 1 ? ", " : "") + item;
  return out + "]";
}

std::vector<std::string> quoted(const std::vector<std::string>& keys) {
  std::vector<std::string> out;
  for (const std::string& key : keys) {
    std::string text;
    append_json_string(text, key);
    out.push_back(text);
  }
  return out;
}

// What one place makes of n distinct keys (its output as text, to compare
// chosen keys' output with what the place should give). prepare() reads
// whatever input the place does not read itself; the steps counted are the
// prepared call's.
struct Place {
  const char* name;
  std::function<std::function<std::string()>(const std::vector<std::string>& keys)> prepare;
  std::function<std::string(const std::vector<std::string>& keys)> expected;
};

std::string verdict(const ValidationResult& result) { return result.valid ? "valid" : result.message; }

std::vector<Place> places() {
  return {
      {.name = "reader: an object's members, the first one repeated at the end",
       .prepare =
           [](const std::vector<std::string>& keys) {
             std::string text = object_text(keys, "1");
             text.pop_back();
             text += ", ";
             append_json_string(text, keys.front());
             text += ": 2}";
             return [text] { return dump_json(parse_json(text)); };
           },
       .expected =
           [](const std::vector<std::string>& keys) {
             std::string text = object_text(keys, "1");
             return dump_json(parse_json(text.replace(text.find(": 1"), 3, ": 2")));
           }},
      {.name = "repairer: an object's members, unclosed",
       .prepare =
           [](const std::vector<std::string>& keys) {
             std::string text = object_text(keys, "1");
             text.pop_back();
             return [text] { return repair_json(text).value_or("none"); };
           },
       .expected = [](const std::vector<std::string>& keys) { return object_text(keys, "1"); }},
      {.name = "schema: properties and required of n names",
       .prepare =
           [](const std::vector<std::string>& keys) {
             const Json schema = parse_json(R"({"properties": )" + object_text(keys, R"({"type": "integer"})") +
                                            R"(, "required": )" + list_text(quoted(keys)) +
                                            R"(, "additionalProperties": false})");
             const Json value = parse_json(object_text(keys, "1"));
             return [schema, value] { return verdict(JsonSchema::compile(schema).validate(value)); };
           },
       .expected = [](const std::vector<std::string>&) { return std::string("valid"); }},
      {.name = "schema: uniqueItems of texts, then one repeated",
       .prepare =
           [](const std::vector<std::string>& keys) {
             const Json items = parse_json(list_text(quoted(keys)));
             Json repeated = items;
             repeated.push_back(items.back());
             return [items, repeated] {
               const JsonSchema schema = JsonSchema::compile(parse_json(R"({"uniqueItems": true})"));
               return verdict(schema.validate(items)) + " " + std::to_string(schema.validate(repeated).valid);
             };
           },
       .expected = [](const std::vector<std::string>&) { return std::string("valid 0"); }},
      {.name = "schema: a list of n texts, each one of an enum of them",
       .prepare =
           [](const std::vector<std::string>& keys) {
             const Json names = parse_json(list_text(quoted(keys)));
             return [names] { return verdict(JsonSchema::compile(Json{{"items", {{"enum", names}}}}).validate(names)); };
           },
       .expected = [](const std::vector<std::string>&) { return std::string("valid"); }},
      {.name = "repairer's schema guide: n declared names, all present",
       .prepare =
           [](const std::vector<std::string>& keys) {
             const Json schema = parse_json(R"({"type": "object", "properties": )" +
                                            object_text(keys, R"({"type": "integer"})") +
                                            R"(, "additionalProperties": false})");
             std::string text = object_text(keys, "\"1\"");
             text.pop_back();
             return [schema, text] { return repair_json(text, &schema).value_or("none"); };
           },
       .expected = [](const std::vector<std::string>& keys) { return object_text(keys, "1"); }},
  };
}

TEST(KeyedTables, KeysOfOneUnkeyedHashCostWhatOrdinaryKeysCost) {
  const std::vector<std::string> chosen = testing::texts_sharing_std_hash(kKeys, KeyBytes::kAscii);
  const std::vector<std::string> ordinary = testing::ordinary_texts(kKeys);
  // The chosen keys are what the rows say: one std::hash value for all.
  const std::hash<std::string_view> unkeyed;
  for (const std::string& key : chosen) ASSERT_EQ(unkeyed(key), unkeyed(chosen.front()));

  for (const Place& place : places()) {
    SCOPED_TRACE(place.name);
    uint64_t steps[2];
    const std::vector<std::string>* sets[2] = {&ordinary, &chosen};
    for (int i = 0; i < 2; ++i) {
      const std::function<std::string()> run = place.prepare(*sets[i]);
      const uint64_t before = keyed_table_steps();
      const std::string output = run();
      steps[i] = keyed_table_steps() - before;
      EXPECT_EQ(output, place.expected(*sets[i]));
    }
    // The place finds its keys through a keyed table, and chosen keys take
    // no more steps than ordinary ones (n^2 / 2 = 2,000,000 unkeyed).
    EXPECT_GE(steps[0], kKeys);
    EXPECT_LE(steps[1], 2 * steps[0] + 64) << "ordinary: " << steps[0];
  }
}

// Each place's output for chosen keys, between markers, then this process's
// key: what a child process of OutputsAreTheSameInTwoProcesses prints.
void print_outputs() {
  const std::vector<std::string> chosen = testing::texts_sharing_std_hash(kKeys, KeyBytes::kAscii);
  std::cout << "<<<";
  for (const Place& place : places()) std::cout << place.name << "\n" << place.prepare(chosen)() << "\n";
  // Failures name what they find first in the schema's or the value's order.
  std::vector<std::string> missing = chosen;
  missing.erase(missing.begin() + kKeys / 2);
  const JsonSchema schema = JsonSchema::compile(parse_json(R"({"required": )" + list_text(quoted(chosen)) + "}"));
  const ValidationResult missed = schema.validate(parse_json(object_text(missing, "0")));
  std::cout << missed.message << " at '" << missed.path << "'\n";
  const JsonSchema closed = JsonSchema::compile(
      parse_json(R"({"properties": )" + object_text(missing, "{}") + R"(, "additionalProperties": false})"));
  const ValidationResult extra = closed.validate(parse_json(object_text(chosen, "0")));
  std::cout << extra.message << " at '" << extra.path << "'>>>";
  const HashKey& key = process_hash_key();
  std::cout << key.k0 << " " << key.k1 << "\n";
}

constexpr const char* kChildVariable = "TAVLLM_KEYED_TABLES_CHILD";

// No output depends on the key a process draws: the places' outputs for
// chosen keys are byte-identical in two processes with different keys.
TEST(KeyedTables, OutputsAreTheSameInTwoProcesses) {
  if (std::getenv(kChildVariable) != nullptr) {
    print_outputs();
    return;
  }
  const testing::ScopedEnv child(kChildVariable, "1");
  std::string outputs[2], process_keys[2];
  for (int i = 0; i < 2; ++i) {
    testing::ChildProcess process({"/proc/self/exe", "--gtest_filter=KeyedTables.OutputsAreTheSameInTwoProcesses"});
    ASSERT_EQ(process.wait(), 0) << process.output();
    const std::string& out = process.output();
    const size_t begin = out.find("<<<"), end = out.find(">>>");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    outputs[i] = out.substr(begin, end - begin);
    process_keys[i] = out.substr(end + 3, out.find('\n', end) - end - 3);
  }
  EXPECT_NE(process_keys[0], process_keys[1]);
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_NE(outputs[0].find("is a required property"), std::string::npos);
}

// Lists of values that all shared one json_hash before it was keyed and
// hashed every level: numbers of one nearest double, values that differ
// only below 64 levels. uniqueItems finds them distinct in as many steps as
// it takes for small integers.
TEST(KeyedTables, UniqueItemsOfValuesOfOneFormerHash) {
  const JsonSchema schema = JsonSchema::compile(parse_json(R"({"uniqueItems": true})"));
  auto items = [](const std::function<std::string(size_t)>& item) {
    std::vector<std::string> out;
    for (size_t i = 0; i < kKeys; ++i) out.push_back(item(i));
    return out;
  };
  const struct {
    const char* name;
    std::vector<std::string> items;
  } cases[] = {
      {"big integers of one nearest double", items([](size_t i) { return "1" + std::string(29, '0') + std::to_string(1000 + i); })},
      {"64-bit integers of one nearest double", items([](size_t i) { return std::to_string(UINT64_MAX - i); })},
      {"lists that differ 70 levels down",
       items([](size_t i) { return std::string(70, '[') + std::to_string(i) + std::string(70, ']'); })},
      {"objects that differ 70 levels down",
       items([](size_t i) {
         std::string text;
         for (int level = 0; level < 70; ++level) text += R"({"k": )";
         return text + std::to_string(i) + std::string(70, '}');
       })},
  };
  const Json small = parse_json(list_text(items([](size_t i) { return std::to_string(i); })));
  const uint64_t before = keyed_table_steps();
  ASSERT_TRUE(schema.validate(small).valid);
  const uint64_t ordinary = keyed_table_steps() - before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json list = parse_json(list_text(c.items));
    const uint64_t start = keyed_table_steps();
    EXPECT_TRUE(schema.validate(list).valid);
    EXPECT_LE(keyed_table_steps() - start, 2 * ordinary + 64);
    Json repeated = list;
    repeated.push_back(list[kKeys / 2]);
    EXPECT_FALSE(schema.validate(repeated).valid);
  }
}

}  // namespace
}  // namespace tavllm
