/*
 * Checks convert_item, which picks a converter by dataset name, and the three converters it
 * chooses between. The tests cover which spellings of a name reach which output shape, the key
 * order and defaults of each shape, and the errors for malformed items. The goldens compare
 * dump_json text, so member order matters as well as content. Items must be maps, and a missing
 * required key raises NotFoundError with the key in quotes.
 */
#include "benchmark/converters.h"

#include <gtest/gtest.h>

#include <string>

#include "core/errors.h"
#include "core/text.h"

namespace tavllm::benchmark {
namespace {

// Satisfies every shape's required keys, so the shape shows which converter ran.
Json any_item() { return {{"item_id", "x"}, {"messages", Json::array()}, {"ground_truth", "A"}}; }

// In the goldens below, each shape's output holds one of these keys and none of the others; "?"
// means none matched.
std::string shape_of(const Json& converted) {
  if (converted.contains("ground_truth")) return "multiple-choice";
  if (converted.contains("turns")) return "dialog";
  if (converted.contains("expected_tool_calls")) return "fncall";
  return "?";
}

// Runs f and returns the message of an E it throws, or "(no error)", so a test can require the
// error type and check its text together; any other exception propagates.
template <typename E, typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "(no error)";
}

// From the cases: a name is trimmed of white space (tab, newline, CR, no-break space) and matched
// without regard to case. "-" and "_" pass only where a listed spelling has them, so "Ten_Fold"
// passes but "ocr_bench" is refused, and an inner space is refused.
TEST(ConvertItem, KeySpellings) {
  const struct {
    const char* name;
    const char* shape;  // nullptr: refused
  } cases[] = {
      {"quiz", "multiple-choice"},
      {" QUIZ ", "multiple-choice"},
      {"\tTenFold", "multiple-choice"},
      {"ten-fold", "multiple-choice"},
      {"Ten_Fold\n", "multiple-choice"},
      {"mmstar", "multiple-choice"},
      {"OCRBench", "multiple-choice"},
      {"Policy-Dialogs", "dialog"},
      {"policy_dialogs", "dialog"},
      {"POLICYDIALOGS", "dialog"},
      {"fncall\n", "fncall"},
      {"\u00a0FnCall\r", "fncall"},  // no-break space is white space
      {"ocr_bench", nullptr},
      {"ten fold", nullptr},
      {"  nope ", nullptr},
      {"", nullptr},
      {"fn call", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.shape) {
      EXPECT_EQ(shape_of(convert_item(c.name, any_item())), c.shape);
    } else {
      // The message repeats the name untrimmed, e.g. "Unknown dataset:   nope ".
      EXPECT_EQ(error_of<ValueError>([&] { convert_item(c.name, any_item()); }),
                std::string("Unknown dataset: ") + c.name);
    }
  }
}

// A null, array or string item raises TypeError from convert_item and from each converter called
// directly.
TEST(ConvertItem, ItemMustBeAMapForEveryConverter) {
  for (const Json& item : {Json(nullptr), Json::array(), Json("item")}) {
    SCOPED_TRACE(dump_json(item));
    EXPECT_THROW(convert_item("quiz", item), TypeError);
    EXPECT_THROW(convert_item("nope", item), TypeError);  // checked before the name
    EXPECT_THROW(tenfold_to_messages(item), TypeError);
    EXPECT_THROW(policy_dialogs_to_turns(item), TypeError);
    EXPECT_THROW(fncall_to_messages(item), TypeError);
  }
  EXPECT_NE(error_of<TypeError>([] { fncall_to_messages(nullptr); }).find("item"), std::string::npos);
}

// Multiple-choice golden: the keys come out in the order item_id, messages, tools, ground_truth,
// subject, options, whatever the input order. difficulty is dropped, tools comes out null although
// the input held [1], and missing subject and options become "unknown" and {}.
TEST(MultipleChoiceShape, GoldenWithDefaultsAndNullsKept) {
  const Json item = {{"ground_truth", "B"},     {"difficulty", "hard"},
                     {"tools", Json::array({1})}, {"messages", Json::array({{{"role", "user"}, {"content", "q"}}})},
                     {"item_id", "quiz_x_0001"}};
  EXPECT_EQ(dump_json(tenfold_to_messages(item)),
            R"({"item_id": "quiz_x_0001", "messages": [{"role": "user", "content": "q"}], "tools": null, )"
            R"("ground_truth": "B", "subject": "unknown", "options": {}})");

  // A subject present as null stays null instead of being defaulted, and a given options map
  // passes through.
  Json with_null_subject = item;
  with_null_subject["subject"] = nullptr;
  with_null_subject["options"] = {{"A", "a"}};
  const Json converted = convert_item("quiz", with_null_subject);
  EXPECT_TRUE(converted["subject"].is_null());
  EXPECT_EQ(converted["options"], Json({{"A", "a"}}));
}

// Required keys are checked in the order item_id, messages, ground_truth, so an empty map reports
// item_id.
TEST(MultipleChoiceShape, FirstMissingRequiredKeyIsNamed) {
  const struct {
    Json item;
    const char* key;
  } cases[] = {
      {{{"messages", Json::array()}, {"ground_truth", "A"}}, "item_id"},
      {{{"item_id", "x"}, {"ground_truth", "A"}}, "messages"},
      {{{"item_id", "x"}, {"messages", Json::array()}}, "ground_truth"},
      {Json::object(), "item_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string message = error_of<NotFoundError>([&] { tenfold_to_messages(c.item); });
    EXPECT_NE(message.find(std::string("'") + c.key + "'"), std::string::npos) << message;
  }
}

// Dialog golden: the item gets the defaults domain "unknown", user_task "" and reward_basis [].
// Each turn is rebuilt with turn_index first and null, "" or [] for each missing field, and
// unknown keys such as extra and note are dropped.
TEST(DialogShape, GoldenTurnDefaultsAndDroppedKeys) {
  const Json item = {{"item_id", "tau2_airline_1"},
                     {"extra", 1},
                     {"turns", Json::array({{{"messages", Json::array()}, {"turn_index", 0}, {"note", "x"}}})}};
  EXPECT_EQ(dump_json(policy_dialogs_to_turns(item)),
            R"({"item_id": "tau2_airline_1", "domain": "unknown", "user_task": "", "reward_basis": [], )"
            R"("turns": [{"turn_index": 0, "messages": [], "tools": null, "expected_tool_name": "", )"
            R"("expected_tool_arguments": null, "all_expected_actions": [], "tool_response": null, )"
            R"("_mock_responses": []}]})");

  // Without a turns key the item gets an empty turns list, and a null domain stays null.
  const Json no_turns = policy_dialogs_to_turns({{"item_id", "t"}, {"domain", nullptr}});
  EXPECT_EQ(no_turns["turns"], Json::array());
  EXPECT_TRUE(no_turns["domain"].is_null());
}

// Every value present in a turn, the null all_expected_actions included, is copied instead of
// defaulted.
TEST(DialogShape, PresentTurnValuesAreKeptAsTheyAre) {
  const Json turn = {{"turn_index", 2},
                     {"messages", Json::array({{{"role", "user"}, {"content", "hi"}}})},
                     {"tools", Json::array({{{"type", "function"}}})},
                     {"expected_tool_name", "book"},
                     {"expected_tool_arguments", {{"id", 1}}},
                     {"all_expected_actions", nullptr},
                     {"tool_response", {{"role", "tool"}}},
                     {"_mock_responses", Json::array({1})}};
  const Json converted = policy_dialogs_to_turns({{"item_id", "t"}, {"turns", Json::array({turn})}});
  EXPECT_EQ(converted["turns"][0], turn);  // same members, same order
}

// turns must be an array of maps, otherwise TypeError; a map turn without turn_index gives
// NotFoundError; one bad turn fails the whole item.
TEST(DialogShape, MalformedTurnsFailTheWholeItem) {
  const Json good = {{"turn_index", 0}, {"messages", Json::array()}};
  const struct {
    const char* name;
    Json turns;
    bool type_error;  // else a not-found error for turn_index
  } cases[] = {
      {"turns null", nullptr, true},
      {"turns a text", "abc", true},
      {"turns a map", Json::object(), true},
      {"a turn that is not a map", Json::array({good, 3}), true},
      {"a turn without turn_index", Json::array({good, {{"messages", Json::array()}}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json item = {{"item_id", "t"}, {"turns", c.turns}};
    if (c.type_error) {
      EXPECT_THROW(policy_dialogs_to_turns(item), TypeError);
    } else {
      EXPECT_NE(error_of<NotFoundError>([&] { policy_dialogs_to_turns(item); }).find("'turn_index'"),
                std::string::npos);
    }
  }
  // item_id is read before the turns.
  EXPECT_THROW(policy_dialogs_to_turns({{"turns", nullptr}}), NotFoundError);
}

// The content names the role, so the expected lists can tell messages apart.
Json message(const char* role) { return {{"role", role}, {"content", std::string("from ") + role}}; }

// With non-empty tools, the default system message goes first unless the first message is a map
// whose role is exactly "system". Case and trailing blanks count, and a missing role counts as not
// system. Later messages are not inspected. With empty or null tools, messages pass through
// unchecked, and tools is copied as given.
TEST(FncallShape, DefaultSystemMessageRules) {
  const Json system_default = {{"role", "system"}, {"content", std::string(kDefaultToolSystem)}};
  const Json tools = Json::array({{{"type", "function"}, {"function", {{"name", "f"}}}}});
  const Json no_role = {{"content", "x"}};
  const struct {
    const char* name;
    Json tools;
    Json messages;
    Json expected;
  } cases[] = {
      {"tools, user only", tools, {message("user")}, {system_default, message("user")}},
      {"system second", tools, {message("user"), message("system")}, {message("user"), message("system")}},
      {"role System", tools, {message("System")}, {system_default, message("System")}},
      {"role with a blank", tools, {message("system ")}, {system_default, message("system ")}},
      {"no role key", tools, {no_role}, {system_default, no_role}},
      {"no messages", tools, Json::array(), {system_default}},
      {"empty tools", Json::array(), {message("user")}, {message("user")}},
      {"null tools", nullptr, {message("user")}, {message("user")}},
      {"non-map after the system message", tools, {message("system"), 5}, {message("system"), 5}},
      {"no tools, messages not looked at", Json::array(), {5}, {5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json item = {{"item_id", "fncall_simple_00000"}, {"messages", c.messages}, {"tools", c.tools}};
    const Json converted = fncall_to_messages(item);
    EXPECT_EQ(converted["messages"], c.expected);
    EXPECT_EQ(converted["tools"], c.tools);
  }
  // Pins the default text by length and opening; its full text appears in the golden below.
  EXPECT_EQ(kDefaultToolSystem.size(), 108u);
  EXPECT_EQ(kDefaultToolSystem.substr(0, 35), "You are a helpful assistant with ac");
}

// fncall golden: the keys are item_id, messages, tools, expected_tool_calls, category, in that
// order, with defaults [] and "unknown". language is dropped, and the input item is left
// unmodified.
TEST(FncallShape, GoldenWithDefaultsAndInputUnchanged) {
  const Json item = {{"language", "python"},
                     {"item_id", "fncall_simple_00003"},
                     {"tools", Json::array({{{"type", "function"}}})},
                     {"messages", Json::array({message("user")})}};
  const Json before = item;
  EXPECT_EQ(dump_json(convert_item("fncall", item)),
            R"({"item_id": "fncall_simple_00003", "messages": [{"role": "system", "content": "You are a )"
            R"(helpful assistant with access to functions. Use the provided functions to answer the user's )"
            R"(query."}, {"role": "user", "content": "from user"}], "tools": [{"type": "function"}], )"
            R"("expected_tool_calls": [], "category": "unknown"})");
  EXPECT_EQ(item, before);
  // A missing messages key becomes an empty list, and without tools no system message is added.
  EXPECT_EQ(fncall_to_messages({{"item_id", "x"}})["messages"], Json::array());
}

// Null or string messages, or a non-map message when tools are given, raise TypeError. messages is
// checked before item_id, since the last case lacks item_id yet still gets TypeError.
TEST(FncallShape, MalformedMessages) {
  const Json tools = Json::array({{{"type", "function"}}});
  const struct {
    const char* name;
    Json item;
  } cases[] = {
      {"messages null", {{"item_id", "x"}, {"messages", nullptr}}},
      {"messages a text", {{"item_id", "x"}, {"messages", "hello"}}},
      {"a message that is not a map", {{"item_id", "x"}, {"tools", tools}, {"messages", {message("user"), "hi"}}}},
      {"messages error before the missing item_id", {{"messages", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(fncall_to_messages(c.item), TypeError);
  }
  // With valid messages, a missing item_id gives NotFoundError.
  EXPECT_THROW(fncall_to_messages({{"messages", Json::array()}}), NotFoundError);
}

}  // namespace
}  // namespace tavllm::benchmark
