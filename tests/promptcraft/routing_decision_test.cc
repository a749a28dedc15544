/*
 * Checks try_decode_routing_response, which reads a model's routing reply into a RoutingDecision
 * of local, intent and skill name, and checks routing_schema, the JSON schema for such replies.
 * The first brace-delimited span is read strictly. Replies with extra keys, an out-of-range
 * confidence or wrongly typed values go to a repair of the whole text instead, and a reply with no
 * usable span or repair gives the default decision. run_cases runs a table of replies through the
 * decoder and compares each field.
 */
#include "promptcraft/routing_decision.h"

#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "core/json_repair.h"

namespace tavllm::promptcraft {
namespace {

struct Case {
  const char* name;
  std::string reply;
  RoutingDecision expected;
};

void run_cases(const std::vector<Case>& cases) {
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const RoutingDecision got = try_decode_routing_response(test.reply);
    // local is compared by JSON value and again by whether it is a boolean, so the case expecting
    // a numeric 1 cannot pass with true or the other way round.
    EXPECT_TRUE(json_equal(got.local, test.expected.local)) << dump_json(got.local);
    EXPECT_EQ(got.local.is_boolean(), test.expected.local.is_boolean()) << dump_json(got.local);
    EXPECT_TRUE(json_equal(got.intent, test.expected.intent)) << dump_json(got.intent);
    EXPECT_EQ(got.skill_name, test.expected.skill_name);
  }
}

// A reply of just {"local": false} decodes to this, so the default has local false.
const RoutingDecision kDefault{};

// A strict span may sit inside prose or a code fence, and an integer confidence of 1 passes.
// "None" and "NULL" mean no skill, while other names keep their letter case.
TEST(RoutingDecision, StrictReading) {
  run_cases({
      {"whole reply", R"({"local": true, "intent": "general", "confidence": 0.9, "use_skill": null})",
       {.local = true, .intent = "general"}},
      {"without use_skill", R"({"local": true, "intent": "general", "confidence": 0.9})",
       {.local = true, .intent = "general"}},
      {"only local", R"({"local": false})", kDefault},
      {"a skill name", R"({"local": false, "use_skill": "pdf"})", {.skill_name = "pdf"}},
      {"None is no skill", R"({"local": true, "use_skill": "None"})", {.local = true}},
      {"NULL is no skill", R"({"local": true, "use_skill": "NULL"})", {.local = true}},
      {"letter case kept", R"({"local": true, "use_skill": "Pdf"})", {.local = true, .skill_name = "Pdf"}},
      {"integer bounds", R"({"local": true, "confidence": 1})", {.local = true}},
      {"inside prose", "Sure! Here it is: {\"local\": true, \"intent\": \"coding\"} Hope that helps.",
       {.local = true, .intent = "coding"}},
      {"inside a fenced block", "```json\n{\n  \"local\": true,\n  \"use_skill\": \"web\"\n}\n```",
       {.local = true, .skill_name = "web"}},
  });
}

// Without a complete {...} span, each of these replies gives the default decision.
TEST(RoutingDecision, NoSpanGivesTheDefault) {
  run_cases({
      {"no brace", "local: true, use_skill: pdf", kDefault},
      {"no closing brace", "{\"local\": true, \"use_skill\": \"pdf\"", kDefault},
      {"empty", "", kDefault},
  });
}

// Repair keeps what it can. The text "true" becomes a boolean, "false" leaves local at its
// default, a lowercase "null" skill stays a name, and a non-text use_skill means no skill; a
// missing local keeps its default, and local 1 is kept as given.
TEST(RoutingDecision, RepairReading) {
  run_cases({
      {"extra key", R"({"local": true, "intent": "general", "reason": "simple", "use_skill": "pdf"})",
       {.local = true, .intent = "general", .skill_name = "pdf"}},
      {"confidence out of range", R"({"local": true, "confidence": 1.5, "use_skill": "pdf"})",
       {.local = true, .skill_name = "pdf"}},
      {"true as text becomes a boolean", R"({"local": "true", "intent": "general"})",
       {.local = true, .intent = "general"}},
      {"false as text is not local", R"({"local": "false", "use_skill": "pdf"})", {.skill_name = "pdf"}},
      {"null intent", R"({"local": true, "intent": null})", {.local = true}},
      {"a null text stays a name", R"({"local": true, "reason": "x", "use_skill": "null"})",
       {.local = true, .skill_name = "null"}},
      {"numeric use_skill is no skill", R"({"local": true, "use_skill": 5})", {.local = true}},
      {"nested use_skill cuts the span and is no skill",
       R"({"local": true, "intent": "general", "use_skill": {"name": "pdf"}})", {.local = true, .intent = "general"}},
      {"missing local", R"({"intent": "general", "use_skill": "pdf"})", {.intent = "general", .skill_name = "pdf"}},
      {"single quotes and a trailing comma", "{'local': True, 'use_skill': 'pdf',}",
       {.local = true, .skill_name = "pdf"}},
      {"local kept unvalidated", R"({"local": 1, "reason": "x"})", {.local = 1}},
  });
}

// In the second case the value 0.5 is what comes back, not the true of the later well-formed
// object.
TEST(RoutingDecision, FirstSpanDecides) {
  // The first span is read strictly; when it does not fit, the repair of the
  // whole text reads from the first "{" as well.
  run_cases({
      {"valid first span wins", R"(<think>{"local": false}</think> {"local": true, "use_skill": "pdf"})", kDefault},
      {"invalid first span goes to the repair of the whole text",
       R"(<think>weigh {"local": 0.5} first</think> {"local": true, "use_skill": "pdf"})", {.local = 0.5}},
  });
}

TEST(RoutingDecision, UnusableRepairGivesTheDefault) {
  // Larger than the repairer accepts.
  const std::string huge = "{\"local\": true, \"x\": \"" + std::string(kRepairMaxInputBytes, 'a') + "\"}";
  run_cases({{"repairer refuses", huge, kDefault}});
}

TEST(RoutingDecision, NeverThrowsOnBrokenText) {
  const std::string invalid_utf8 = "{\"local\": true, \"use_skill\": \"p\xff\"}";
  RoutingDecision got;
  // Invalid UTF-8 raises no error: the stray byte becomes U+FFFD in the skill name.
  EXPECT_NO_THROW(got = try_decode_routing_response(invalid_utf8));
  EXPECT_EQ(got.local, Json(true));
  EXPECT_EQ(got.skill_name, "p\uFFFD");
}

TEST(RoutingDecision, SchemaIsBuiltAsWritten) {
  // The dump keeps keys in the order the schema builds them, so this text pins that order along
  // with the types and bounds.
  EXPECT_EQ(dump_json(routing_schema()),
            R"({"type": "object", "properties": {"local": {"type": "boolean"}, "intent": {"type": "string"}, )"
            R"("confidence": {"type": "number", "minimum": 0, "maximum": 1}, )"
            R"("use_skill": {"type": ["string", "null"]}}, "required": ["local"], "additionalProperties": false})");
}

}  // namespace
}  // namespace tavllm::promptcraft
