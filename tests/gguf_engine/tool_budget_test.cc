// check_tool_budget: tool sets at each limit, one past it and far past it,
// the refusals' messages, and tool sets shaped like the largest real ones.
#include "gguf_engine/tool_budget.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json.h"
#include "support/std_hash_keys.h"

namespace tavllm::gguf {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds one tools entry of the form {"type": "function", "function": {name, description,
// parameters}}. The name and the description are the texts the byte budget counts: in the text
// cases, "t" plus 1,048,575 description bytes is exactly 1,048,576 and is accepted, while one more
// byte gives the refused 1,048,577.
Json tool(const std::string& name, Json parameters, const std::string& description = "") {
  Json function = {{"name", name}, {"description", description}};
  // The schema is moved in rather than copied, so schemas of 100,000 properties or 50,000 levels
  // are handed over without being walked again.
  function["parameters"] = std::move(parameters);
  return {{"type", "function"}, {"function", std::move(function)}};
}

// An object schema of `count` string properties p0, p1, ..., the first
// `required` of them required. The names are distinct, so they are appended
// without the map's search for an equal key (which makes 100,000 of them
// quadratic).
Json object_schema(int count, int required, const std::string& description = "") {
  Json properties = Json::object();
  // Appending straight to the container skips the key check, so unique keys depend only on the
  // p<i> names being distinct. A caller that appended the same name twice would get a duplicate
  // key.
  auto& members = static_cast<Json::object_t::Container&>(properties.get_ref<Json::object_t&>());
  // Reserving the full count up front keeps 100,000 appends from regrowing the container over and
  // over.
  members.reserve(static_cast<size_t>(count));
  Json names = Json::array();
  for (int i = 0; i < count; ++i) {
    Json property = {{"type", "string"}};
    if (!description.empty()) property["description"] = description;
    members.emplace_back("p" + std::to_string(i), std::move(property));
    // Only the first `required` indexes are listed. If `required` exceeds `count`, the list stops
    // at `count` names. With `required` = 0 every property is optional.
    if (i < required) names.push_back("p" + std::to_string(i));
  }
  // "required" is always present, even when empty, so callers such as the 1,000-name case can
  // push_back onto it directly.
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(names)}};
}

// An object schema of `count` optional string properties whose names have
// no ASCII letter or digit (one CJK character each), so llama.cpp gives
// them all the rule name "-".
Json cjk_schema(int count) {
  Json properties = Json::object();
  for (int i = 0; i < count; ++i) {
    // The code points run upward from U+4E00, so 162 names reach U+4EA1. All of them stay in the
    // three-byte UTF-8 range that the encoding below assumes.
    const int c = 0x4E00 + i;
    std::string name;
    // Standard three-byte UTF-8 encoding (1110xxxx 10xxxxxx 10xxxxxx). For example, U+4E00 becomes
    // the bytes E4 B8 80.
    name += static_cast<char>(0xE0 | (c >> 12));
    name += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    name += static_cast<char>(0x80 | (c & 0x3F));
    // The code points are distinct, so each name is a new key. There is no "required" list, so
    // every name is optional and all of them fall into one rule-name group.
    properties[name] = {{"type", "string"}};
  }
  return {{"type", "object"}, {"properties", std::move(properties)}};
}

// The maker is called once for each index from 0 to count - 1, in order, so tool i gets the name
// t<i>.
Json tools_of(int count, const std::function<Json(int)>& make) {
  Json tools = Json::array();
  for (int i = 0; i < count; ++i) tools.push_back(make(i));
  return tools;
}

// Wraps a single tool in an array, which is the shape check_tool_budget is given.
Json one_tool(const std::string& name, Json parameters) { return Json::array({tool(name, std::move(parameters))}); }

// {"enum": [N strings]}: 4 units for the map, 5 for the list, 6 per value.
Json enum_schema(int values) {
  Json list = Json::array();
  // Every value is the same "v", so the units count list entries, not distinct values. Each entry
  // costs 4, plus 1 for the list and 1 for the enum object around it, which is 6. So 10,921 values
  // give 9 + 65,526 = 65,535 units.
  for (int i = 0; i < values; ++i) list.push_back("v");
  return {{"enum", std::move(list)}};
}

// {"anyOf": [N {"type": "string"}]}: 9 units, plus 13 per branch.
Json any_of_schema(int branches) {
  Json list = Json::array();
  // Each branch object costs 4 + 2. Its "string" value costs 4 + 3, one for each of the branch,
  // list and outer object. That is 13 per branch, so 100,000 branches give 1,300,009 units.
  for (int i = 0; i < branches; ++i) list.push_back({{"type", "string"}});
  return {{"anyOf", std::move(list)}};
}

// {"properties": {"a": {"properties": {"a": ... leaf}}}}, built without
// recursion (Json's copy recurses): `levels` object schemas, 2 JSON levels
// each.
Json nested_schema(int levels, Json leaf) {
  Json value = std::move(leaf);
  for (int i = 0; i < levels; ++i) {
    Json properties = Json::object();
    // The inner value is moved into the new level, not copied, so no copy walks the tree built so
    // far. Each level wraps the previous one in two objects: "properties" and the outer schema.
    properties["a"] = std::move(value);
    Json outer = Json::object();
    outer["properties"] = std::move(properties);
    value = std::move(outer);
  }
  return value;
}

// Returns the HttpError's detail, which must come with status 400, or "" when the check returns
// normally. Any other exception escapes and fails the test.
std::string refusal(const Json& tools) {
  try {
    check_tool_budget(tools);
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    return e.detail();
  }
  return "";
}

struct Case {
  const char* name;
  std::function<Json()> tools;
  // Compared to the whole detail. "" means the tool set must pass.
  const char* refused;  // the message, or "" when accepted
};

// Each case builds its tools in a lambda, so the 100,000-entry sets are built only when their own
// test runs.
const Case kCases[] = {
    {.name = "no tools", .tools = [] { return Json(); }, .refused = ""},
    {.name = "an empty list", .tools = [] { return Json::array(); }, .refused = ""},
    {.name = "entries of another shape are passed over",
     .tools =
         [] {
           // A number, a string, an empty object, a string "function" and a numeric name. None of
           // them is a well-formed function entry, and none is refused.
           return Json::array({1, "x", Json::object(), {{"function", "f"}}, {{"function", {{"name", 2}}}}});
         },
     .refused = ""},

    // Tools in one request.
    {.name = "256 tools",
     .tools = [] { return tools_of(256, [](int i) { return tool("t" + std::to_string(i), object_schema(3, 1)); }); },
     .refused = ""},
    {.name = "257 tools",
     .tools = [] { return tools_of(257, [](int i) { return tool("t" + std::to_string(i), object_schema(3, 1)); }); },
     .refused = "Invalid 'tools': 257 tools, more than the 256 this model's runtime accepts"},
    // (Entries are counted before they are looked at: nulls make the list cheap.)
    {.name = "100,000 tools",
     .tools = [] { return Json(Json::array_t(100000)); },
     .refused = "Invalid 'tools': 100,000 tools, more than the 256 this model's runtime accepts"},

    // Optional properties of one object.
    {.name = "256 optional properties", .tools = [] { return one_tool("wide", object_schema(256, 0)); }, .refused = ""},
    {.name = "257 optional properties",
     .tools = [] { return one_tool("wide", object_schema(257, 0)); },
     .refused = "Invalid 'tools[0]' (function 'wide'): its parameters have 257 optional properties in one object, "
                "more than the 256 this model's runtime accepts"},
    {.name = "256 optional properties and other properties allowed",
     .tools =
         [] {
           Json schema = object_schema(256, 0);
           // Allowing additional properties counts as one more optional property, which turns 256
           // into 257.
           schema["additionalProperties"] = true;
           return one_tool("wide", std::move(schema));
         },
     .refused = "Invalid 'tools[0]' (function 'wide'): its parameters have 257 optional properties in one object, "
                "more than the 256 this model's runtime accepts"},
    {.name = "257 properties, 2 of them required",
     .tools = [] { return one_tool("wide", object_schema(257, 2)); },
     .refused = ""},
    {.name = "required names that are not properties make none required",
     .tools =
         [] {
           Json schema = object_schema(257, 0);
           // These 1,000 names match no property, so all 257 properties stay optional.
           for (int i = 0; i < 1000; ++i) schema["required"].push_back("q" + std::to_string(i));
           return one_tool("wide", std::move(schema));
         },
     .refused = "Invalid 'tools[0]' (function 'wide'): its parameters have 257 optional properties in one object, "
                "more than the 256 this model's runtime accepts"},
    {.name = "optional properties deep inside a list",
     .tools =
         [] {
           // The object sits inside "items" and "anyOf" and is still held to the per-object limit.
           return one_tool("deep", {{"type", "array"}, {"items", {{"anyOf", {object_schema(300, 0)}}}}});
         },
     .refused = "Invalid 'tools[0]' (function 'deep'): its parameters have 300 optional properties in one object, "
                "more than the 256 this model's runtime accepts"},

    // Properties of one object.
    {.name = "512 required properties",
     .tools = [] { return one_tool("wide", object_schema(512, 512)); },
     .refused = ""},
    {.name = "513 required properties",
     .tools = [] { return one_tool("wide", object_schema(513, 513)); },
     .refused = "Invalid 'tools[0]' (function 'wide'): its parameters have 513 properties in one object, more than "
                "the 512 this model's runtime accepts"},
    {.name = "100,000 properties",
     .tools = [] { return one_tool("wide", object_schema(100000, 0)); },
     .refused = "Invalid 'tools[0]' (function 'wide'): its parameters have 100,000 properties in one object, more "
                "than the 512 this model's runtime accepts"},
    {.name = "the first tool past a limit is named",
     .tools =
         [] {
           // Both tools[1] (600) and tools[2] (900) break the 512 limit. The message names only
           // the first one, in list order.
           return Json::array({tool("fine", object_schema(10, 0)), tool("wider", object_schema(600, 600)),
                               tool("widest", object_schema(900, 0))});
         },
     .refused = "Invalid 'tools[1]' (function 'wider'): its parameters have 600 properties in one object, more than "
                "the 512 this model's runtime accepts"},

    // Property pairs: 256 optional properties are 2 * 256^2 = 131,072.
    {.name = "two objects of 256 optional properties",
     .tools = [] { return tools_of(2, [](int i) { return tool("t" + std::to_string(i), object_schema(256, 0)); }); },
     .refused = ""},
    {.name = "three objects of 256 optional properties",
     .tools = [] { return tools_of(3, [](int i) { return tool("t" + std::to_string(i), object_schema(256, 0)); }); },
     .refused = "Invalid 'tools': their objects come to 393,216 property pairs (per object, properties squared plus "
                "optional properties squared, plus 8 times the square of each group of optional names that share a "
                "rule name), more than the 262,144 this model's runtime accepts; tools[0] "
                "(function 't0') adds the most: 131,072"},
    {.name = "a type list counts the object once per type",
     .tools =
         [] {
           Json schema = object_schema(256, 0);
           // Three type entries, "null" included, count the 131,072 pairs three times, which gives
           // 393,216.
           schema["type"] = {"object", "object", "null"};
           return one_tool("typed", std::move(schema));
         },
     .refused = "Invalid 'tools': their objects come to 393,216 property pairs (per object, properties squared plus "
                "optional properties squared, plus 8 times the square of each group of optional names that share a "
                "rule name), more than the 262,144 this model's runtime accepts; tools[0] "
                "(function 'typed') adds the most: 393,216"},

    // Optional names sharing a rule name: 161^2 * (1 + 1 + 8) = 259,210.
    {.name = "161 optional names that share a rule name",
     .tools = [] { return one_tool("c", cjk_schema(161)); },
     .refused = ""},
    {.name = "162 optional names that share a rule name",
     .tools = [] { return one_tool("c", cjk_schema(162)); },
     .refused = "Invalid 'tools': their objects come to 262,440 property pairs (per object, properties squared plus "
                "optional properties squared, plus 8 times the square of each group of optional names that share a "
                "rule name), more than the 262,144 this model's runtime accepts; tools[0] (function 'c') adds the "
                "most: 262,440"},
    {.name = "names that differ in punctuation share a rule name",
     .tools =
         [] {
           // "a.0", "a_0", "a 0", "a..0" are all "a-0": 4^2 * 8 per group.
           Json properties = Json::object();
           // These are 60 groups of 4 names. 240 optional properties give 240² × 2 = 115,200, and
           // 60 × 4² × 8 = 7,680 more. The total of 122,880 is within 262,144.
           for (int i = 0; i < 60; ++i) {
             for (const char* sep : {".", "_", " ", ".."})
               properties["a" + std::string(sep) + std::to_string(i)] = Json::object();
           }
           return one_tool("p", {{"properties", std::move(properties)}});
         },
     .refused = ""},

    // Schema units.
    {.name = "an enum of 10,921 values (65,535 units)",
     .tools = [] { return one_tool("e", enum_schema(10921)); },
     .refused = ""},
    {.name = "an enum of 10,922 values",
     .tools = [] { return one_tool("e", enum_schema(10922)); },
     .refused = "Invalid 'tools': their parameters come to 65,541 schema units (each value 4, plus 1 for each list "
                "or object around it), more than the 65,536 this model's runtime accepts; tools[0] (function 'e') "
                "adds the most: 65,541"},
    {.name = "an enum of 100,000 values",
     .tools = [] { return one_tool("e", enum_schema(100000)); },
     .refused = "Invalid 'tools': their parameters come to 600,009 schema units (each value 4, plus 1 for each list "
                "or object around it), more than the 65,536 this model's runtime accepts; tools[0] (function 'e') "
                "adds the most: 600,009"},
    {.name = "100,000 anyOf branches",
     .tools = [] { return one_tool("b", any_of_schema(100000)); },
     .refused = "Invalid 'tools': their parameters come to 1,300,009 schema units (each value 4, plus 1 for each "
                "list or object around it), more than the 65,536 this model's runtime accepts; tools[0] (function "
                "'b') adds the most: 1,300,009"},
    {.name = "the tool that adds the most is named",
     .tools =
         [] {
           // The enums cost 30,009 and 36,009, which sum to 66,018. The message names the second
           // tool because it adds the most, not because it comes first.
           return Json::array({tool("small", enum_schema(5000)), tool("large", enum_schema(6000))});
         },
     .refused = "Invalid 'tools': their parameters come to 66,018 schema units (each value 4, plus 1 for each list "
                "or object around it), more than the 65,536 this model's runtime accepts; tools[1] (function "
                "'large') adds the most: 36,009"},
    {.name = "type lists in type lists multiply",
     .tools =
         [] {
           Json value = {{"type", "string"}};
           for (int i = 0; i < 16; ++i) {
             // Each level's two-entry type list counts the subtree below it twice. The total
             // roughly doubles on every one of the 16 levels.
             value = {{"type", {"object", "object"}}, {"properties", {{"a", std::move(value)}}}, {"required", {"a"}}};
           }
           return one_tool("doubled", std::move(value));
         },
     .refused = "Invalid 'tools': their parameters come to 33,226,734 schema units (each value 4, plus 1 for each "
                "list or object around it), more than the 65,536 this model's runtime accepts; tools[0] (function "
                "'doubled') adds the most: 33,226,734"},
    {.name = "a $ref counts its target once more",
     .tools =
         [] {
           // 56,045 units without the reference, 24,009 more for its target.
           Json schema = enum_schema(4000);
           // The enum at the top costs 24,009, and its copy under $defs costs as much again. The
           // one reference then adds the target's 24,009 once more, giving 80,054.
           schema["$defs"] = {{"big", enum_schema(4000)}};
           schema["properties"] = {{"x", {{"$ref", "#/$defs/big"}}}};
           return one_tool("r", std::move(schema));
         },
     .refused = "Invalid 'tools': their parameters come to 80,054 schema units (each value 4, plus 1 for each list "
                "or object around it), more than the 65,536 this model's runtime accepts; tools[0] (function 'r') "
                "adds the most: 80,054"},

    {.name = "a $ref into a list counts its item once more",
     .tools =
         [] {
           Json schema = {{"anyOf", Json::array({enum_schema(6000)})}};
           // The reference is kept exactly as written, "#/anyOf/0x". The refused total shows it
           // counted as reaching the list's first item, the 6,000-value enum.
           schema["properties"] = {{"x", {{"$ref", "#/anyOf/0x"}}}};
           return one_tool("r", std::move(schema));
         },
     .refused = "Invalid 'tools': their parameters come to 84,049 schema units (each value 4, plus 1 for each list "
                "or object around it), more than the 65,536 this model's runtime accepts; tools[0] (function 'r') "
                "adds the most: 84,049"},
    {.name = "a $ref that names nothing counts nothing more",
     .tools =
         [] {
           Json schema = {{"anyOf", Json::array({enum_schema(6000)})}};
           // "#/anyOf/1" points past the one-item list and "#/nothing" names no key. The total
           // stays what the case above has without its reference, so this set is accepted.
           schema["properties"] = {{"x", {{"$ref", "#/anyOf/1"}}}, {"y", {{"$ref", "#/nothing"}}}};
           return one_tool("r", std::move(schema));
         },
     .refused = ""},

    // Names.
    {.name = "a property name of 1,024 bytes",
     .tools =
         [] {
           return one_tool("n", {{"properties", {{std::string(1024, 'a'), {{"type", "string"}}}}}});
         },
     .refused = ""},
    {.name = "a property name of 1,025 bytes",
     .tools =
         [] {
           // One byte more than the case above, which is enough for the refusal.
           return one_tool("n", {{"properties", {{std::string(1025, 'a'), {{"type", "string"}}}}}});
         },
     .refused = "Invalid 'tools[0]' (function 'n'): its parameters have a property name of 1,025 bytes, more than "
                "the 1,024 this model's runtime accepts"},
    {.name = "a function name of 1,025 bytes",
     .tools = [] { return one_tool(std::string(1025, 'f'), Json::object()); },
     .refused = "Invalid 'tools[0]': its function name has 1,025 bytes, more than the 1,024 this model's runtime "
                "accepts"},
    {.name = "a long function name is cut in messages",
     .tools = [] { return one_tool(std::string(70, 'f') + "\xff", object_schema(600, 0)); },
     .refused = "Invalid 'tools[0]' (function 'ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff…'): "
                "its parameters have 600 properties in one object, more than the 512 this model's runtime accepts"},

    // Text.
    {.name = "1 MiB of text",
     .tools = [] { return Json::array({tool("t", Json::object(), std::string(1048575, 'd'))}); },
     .refused = ""},
    {.name = "1 MiB of text and a byte",
     .tools = [] { return Json::array({tool("t", Json::object(), std::string(1048576, 'd'))}); },
     .refused = "Invalid 'tools': their texts come to 1,048,577 bytes, more than the 1,048,576 this model's runtime "
                "accepts; tools[0] (function 't') adds the most: 1,048,577"},

    // Patterns.
    {.name = "256 patterns",
     .tools =
         [] {
           Json schema = object_schema(256, 256);
           // The properties are all required. 256 optional ones would stay within the limits, but
           // the 257 below would break the 256 optional-property limit before the pattern limit.
           for (auto& [name, property] : schema["properties"].items()) property["pattern"] = "^a$";
           return one_tool("p", std::move(schema));
         },
     .refused = ""},
    {.name = "257 patterns",
     .tools =
         [] {
           Json schema = object_schema(257, 257);
           // With all 257 required there are 66,049 property pairs, far under 262,144, so the
           // pattern count is the only limit this set breaks.
           for (auto& [name, property] : schema["properties"].items()) property["pattern"] = "^a$";
           return one_tool("p", std::move(schema));
         },
     .refused = "Invalid 'tools': their parameters have 257 patterns, more than the 256 this model's runtime "
                "accepts; tools[0] (function 'p') adds the most: 257"},

    // Depth and references.
    // (Nesting costs units too: 300 levels come to 46,060 of them.)
    {.name = "300 levels", .tools = [] { return one_tool("d", nested_schema(150, Json::object())); }, .refused = ""},
    {.name = "514 levels",
     .tools = [] { return one_tool("d", nested_schema(257, Json::object())); },
     .refused = "Invalid 'tools[0]' (function 'd'): its parameters nest deeper than the 512 levels this model's "
                "runtime accepts"},
    {.name = "100,000 levels",
     .tools = [] { return one_tool("d", nested_schema(50000, Json::object())); },
     .refused = "Invalid 'tools[0]' (function 'd'): its parameters nest deeper than the 512 levels this model's "
                "runtime accepts"},
    {.name = "64 distinct $refs",
     .tools =
         [] {
           Json properties = Json::object();
           // No $defs exist at all. The targets are never resolved, yet each distinct $ref string
           // still counts toward the 64.
           for (int i = 0; i < 64; ++i)
             properties["p" + std::to_string(i)] = {{"$ref", "#/$defs/d" + std::to_string(i)}};
           return one_tool("r", {{"properties", std::move(properties)}, {"required", {"p0"}}});
         },
     .refused = ""},
    {.name = "65 distinct $refs",
     .tools =
         [] {
           Json properties = Json::object();
           for (int i = 0; i < 65; ++i)
             properties["p" + std::to_string(i)] = {{"$ref", "#/$defs/d" + std::to_string(i)}};
           return one_tool("r", {{"properties", std::move(properties)}});
         },
     .refused = "Invalid 'tools[0]' (function 'r'): its parameters have more than the 64 distinct $refs this "
                "model's runtime accepts"},
    {.name = "$refs chained deeper than 512 levels",
     .tools =
         [] {
           // d0 holds d1 at 20 levels, d1 holds d2, ...: 30 targets of 21 levels
           // below a tool 23 levels deep.
           Json defs = Json::object();
           for (int i = 0; i < 30; ++i) {
             // d29 refers to d30, which is never defined, and that ends the chain. 30 targets × 21
             // levels = 630, and the tool's 23 levels bring the total to 653.
             defs["d" + std::to_string(i)] = nested_schema(10, {{"$ref", "#/$defs/d" + std::to_string(i + 1)}});
           }
           return one_tool("chain", {{"$defs", std::move(defs)}, {"$ref", "#/$defs/d0"}});
         },
     .refused = "Invalid 'tools': followed through their $refs, their parameters nest 653 levels deep, more than the "
                "512 this model's runtime accepts; tools[0] (function 'chain') adds the most: 630"},
};

class ToolBudget : public ::testing::TestWithParam<Case> {};

TEST_P(ToolBudget, AcceptsOrRefusesWithItsMessage) {
  const Case& c = GetParam();
  // The whole message must match exactly, counts and punctuation included.
  EXPECT_EQ(refusal(c.tools()), c.refused);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ToolBudget, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  // Test names allow only letters, digits and underscores, so "100,000 tools" becomes
  // "100_000_tools". The cast to unsigned char keeps isalnum defined for bytes above 0x7F.
  for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// Shaped like the Twilio MCP server's default set, the largest real one at
// hand: 197 tools, two with 205 properties of which 2 and 3 are required, the
// rest with up to 50, all with descriptions.
TEST(ToolBudgetRealSets, AcceptsATwilioShapedSet) {
  Json tools = Json::array();
  // 205² + 203² = 83,234 pairs, and the next tool adds 205² + 202² = 82,829. Another 50² + 46² =
  // 4,616 and 194 × (8² + 6²) = 19,400 bring the total to about 190,079, within 262,144. There are
  // 197 tools, within 256.
  tools.push_back(tool("CreateSiprec", object_schema(205, 2, "The value of a parameter of the stream."), "desc"));
  tools.push_back(tool("CreateStream", object_schema(205, 3, "The value of a parameter of the stream."), "desc"));
  tools.push_back(tool("CreateParticipant", object_schema(50, 4, "A participant setting."), "desc"));
  for (int i = 0; i < 194; ++i) {
    tools.push_back(tool("Tool" + std::to_string(i), object_schema(8, 2, "The SID of the resource to fetch."),
                         std::string(300, 'd')));
  }
  EXPECT_EQ(refusal(tools), "");
}

// Shaped like the Notion MCP server's: 24 tools nesting 10 levels that
// share a few $defs (its set comes to 37,729 units, this one to about as
// many).
TEST(ToolBudgetRealSets, AcceptsANotionShapedSet) {
  Json tools = Json::array();
  for (int i = 0; i < 24; ++i) {
    Json defs = Json::object();
    // The $defs are rebuilt for every tool, so each tool has its own six targets. Its six $refs
    // resolve inside its own parameters, well under 64 distinct $refs.
    for (int d = 0; d < 6; ++d) defs["block" + std::to_string(d)] = nested_schema(3, object_schema(3, 1, "text"));
    Json properties = Json::object();
    for (int d = 0; d < 6; ++d) properties["p" + std::to_string(d)] = {{"$ref", "#/$defs/block" + std::to_string(d)}};
    tools.push_back(tool("API-" + std::to_string(i),
                         {{"type", "object"}, {"properties", std::move(properties)}, {"$defs", std::move(defs)}}));
  }
  EXPECT_EQ(refusal(tools), "");
}

// Names a client chose to share one std::hash value cost what ordinary names
// of the same length cost, and get the same answer: each row is checked with
// both. The budget's tables are keyed; under the unkeyed hash 180,000 chosen
// "required" names were all compared with each other before any total was
// held against its limit (minutes of CPU).
TEST(ToolBudgetChosenNames, CostWhatOrdinaryNamesCost) {
  constexpr size_t kNames = 180'000;
  // Both lists hold 180,000 strings, and each row takes the same number from each.
  const std::vector<std::string> chosen = testing::texts_sharing_std_hash(kNames, testing::KeyBytes::kAny);
  const std::vector<std::string> ordinary = testing::ordinary_texts(kNames);
  // Properties p0, p1, ...; the names listed as required, `count` of them.
  const auto with_required = [](const std::vector<std::string>& names, size_t count) {
    // Eight optional properties. The listed names only add entries to "required".
    Json schema = object_schema(8, 0);
    Json& required = schema["required"];
    // Reserving keeps 180,000 push_backs from regrowing the array.
    required.get_ref<Json::array_t&>().reserve(count);
    // Each name costs 6 units: 4 for the string, plus 1 for the list and 1 for the schema object.
    // So 10,000 names add 60,000, and 180,000 add 1,080,000, which is where the refusal's leading
    // "1,080," comes from.
    for (size_t i = 0; i < count; ++i) required.push_back(names[i]);
    return one_tool("t", std::move(schema));
  };
  const struct {
    const char* name;
    size_t count;
    const char* refused;  // the start of the message, or "" when accepted
  } rows[] = {
      {.name = "required names within the units", .count = 10'000, .refused = ""},
      {.name = "required names far past the units",
       .count = kNames,
       .refused = "Invalid 'tools': their parameters come to 1,080,"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string by_chosen = refusal(with_required(chosen, row.count));
    // The chosen and ordinary names must give identical answers. Cost is not timed here.
    EXPECT_EQ(by_chosen, refusal(with_required(ordinary, row.count)));
    EXPECT_THAT(by_chosen, StartsWith(row.refused));
    // StartsWith("") passes for any message, so this line ties an empty expectation to acceptance
    // and a non-empty one to refusal.
    EXPECT_EQ(by_chosen.empty(), *row.refused == '\0');
  }
}

TEST(ToolBudgetShape, ACheckLeavesTheToolsAsTheyWere) {
  const Json tools = Json::array({tool("t", object_schema(300, 0))});
  // A copy taken before the check, so any change the check made would show in the comparison after
  // it.
  const Json before = tools;
  EXPECT_THAT(refusal(tools), StartsWith("Invalid 'tools[0]' (function 't')"));
  EXPECT_EQ(tools, before);
}

TEST(ToolBudgetShape, ATypeListOfAnyLengthNeverOverflowsTheCounts) {
  Json value = {{"type", "string"}};
  // After 100 levels, each multiplying by 4, the unit count would reach 4^100, far past any 64-bit
  // integer. The check must still refuse on schema units and not wrap around to a small total.
  for (int i = 0; i < 100; ++i) {
    value = {{"type", Json::array({"object", "object", "object", "object"})},
             {"properties", {{"a", std::move(value)}}}};
  }
  EXPECT_THAT(refusal(one_tool("t", std::move(value))), HasSubstr("schema units"));
}

}  // namespace
}  // namespace tavllm::gguf
