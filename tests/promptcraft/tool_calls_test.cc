/*
 * Specifies fallback_tool_calls_from_text, which recovers tool calls from model text. It takes
 * <tool_call> blocks, decodes their JSON and repairs it when needed, checks them against a schema
 * built from the tools list, and falls back to tool_code turns when no block yields a call. Each
 * call found becomes a ToolCall with a fresh call_ id and its arguments as JSON text. In lenient
 * mode a failing block is logged and dropped; with ToolCallOptions::exception set the call as a
 * whole throws instead. The tests also fix the log lines on the promptcraft logger, the schema
 * handling of extract_tool_call_blocks, make_tool_call's argument check and behaviour on large
 * inputs.
 */
#include "promptcraft/tool_calls.h"

#include <gtest/gtest.h>

#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "core/json_schema.h"
#include "core/log.h"
#include "core/random.h"
#include "core/regex.h"
#include "promptcraft/tool_schema.h"

namespace tavllm::promptcraft {
namespace {

// read_file requires a string path and list_dir takes an optional one; the list is parsed once and
// shared by reference.
const Json& tools() {
  static const Json kTools = parse_json(R"([
    {"type": "function", "function": {"name": "read_file", "parameters": {"type": "object",
      "properties": {"path": {"type": "string"}}, "required": ["path"]}}},
    {"type": "function", "function": {"name": "list_dir", "parameters": {"type": "object",
      "properties": {"path": {"type": "string"}}}}}
  ])");
  return kTools;
}

// Tools with only a name and no parameters, so the tool_code cases' {"code": ...} arguments pass
// validation for them.
Json tools_named(std::initializer_list<const char*> names) {
  Json out = Json::array();
  for (const char* name : names) out.push_back(Json{{"type", "function"}, {"function", {{"name", name}}}});
  return out;
}

std::string block(const std::string& payload) { return "<tool_call>" + payload + "</tool_call>"; }

const std::string kReadA = R"({"name": "read_file", "arguments": {"path": "a.txt"}})";

using Call = std::pair<std::string, std::string>;  // name, arguments text

// Keeps only name and arguments text, so comparisons ignore the random ids.
std::vector<Call> calls_of(const std::vector<ToolCall>& records) {
  std::vector<Call> out;
  for (const ToolCall& r : records) out.emplace_back(r.function.name, r.function.arguments);
  return out;
}

std::vector<std::string> promptcraft_lines(const log::Capture& capture) {
  return capture.messages("promptcraft");
}

bool is_call_id(const std::string& id) {
  // "call_" followed by 32 lowercase hex digits; fullmatch rejects anything longer or with other
  // characters.
  static const re::StaticRegex kId("call_[0-9a-f]{32}");
  return kId->fullmatch(id).has_value();
}

TEST(FallbackToolCalls, EmptyTextGivesNoCallsAndNoLogLines) {
  log::Capture capture;
  EXPECT_TRUE(fallback_tool_calls_from_text("", tools()).empty());
  // Empty text returns at once, so even null tools are accepted and nothing is logged.
  EXPECT_TRUE(fallback_tool_calls_from_text("", Json()).empty());
  EXPECT_TRUE(capture.messages().empty());
}

TEST(FallbackToolCalls, ToolsMustBeAList) {
  // The list check comes before the empty-text return: a string throws even for empty text, while
  // null tools with empty text just give nothing.
  EXPECT_THROW(fallback_tool_calls_from_text("", Json("read_file")), TypeError);
  EXPECT_THROW(fallback_tool_calls_from_text("x", Json::object()), TypeError);
  // Null passes the entry check, but no schema can be built from it.
  EXPECT_THROW(fallback_tool_calls_from_text("no blocks", Json()), TypeError);
  // extract_tool_call_blocks has no such early return, so null tools fail even on empty text.
  EXPECT_THROW(extract_tool_call_blocks("", Json()), TypeError);
}

TEST(FallbackToolCalls, PlainTextLogsTheRequestAndAnEmptyResult) {
  log::Capture capture(spdlog::level::debug);
  EXPECT_TRUE(fallback_tool_calls_from_text("Just prose.", tools()).empty());
  // The request line puts ". Requested" straight after the text, hence the double period; names
  // and results are written in Python repr style.
  EXPECT_EQ(promptcraft_lines(capture),
            (std::vector<std::string>{
                "Extracting tool calls from text: Just prose.. Requested tool names: ['read_file', 'list_dir']",
                "Extracted tool calls: []"}));
}

TEST(FallbackToolCalls, OneBlockGivesOneRecordWithAFreshId) {
  const std::string text = "Sure.\n<tool_call>\n" + kReadA + "\n</tool_call>";
  log::Capture capture(spdlog::level::debug);
  const std::vector<ToolCall> first = fallback_tool_calls_from_text(text, tools());
  ASSERT_EQ(first.size(), 1u);
  // A fresh id has the call_ form checked by is_call_id.
  EXPECT_TRUE(is_call_id(first[0].id)) << first[0].id;
  EXPECT_EQ(first[0].type, "function");
  EXPECT_EQ(calls_of(first), (std::vector<Call>{{"read_file", R"({"path": "a.txt"})"}}));
  const std::vector<std::string> lines = promptcraft_lines(capture);
  // Three lines: the request, one per parsed call, and the result; the arguments are logged as a
  // dict but stored as JSON text.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "Parsed tool call - name: read_file, arguments: {'path': 'a.txt'}");
  EXPECT_EQ(lines[2], "Extracted tool calls: [{'id': '" + first[0].id +
                          "', 'type': 'function', 'function': {'name': 'read_file', 'arguments': '{\"path\": "
                          "\"a.txt\"}'}}]");

  const std::vector<ToolCall> second = fallback_tool_calls_from_text(text, tools());
  ASSERT_EQ(second.size(), 1u);
  // Every call draws a new id, so the same text twice gives different ids.
  EXPECT_NE(second[0].id, first[0].id);
}

TEST(FallbackToolCalls, BlocksInLenientMode) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Call> expected;
  };
  const Call read_a{"read_file", R"({"path": "a.txt"})"};
  // Blocks are not merged; an unclosed last block runs to the end and a new opening tag ends the
  // one before it; empty blocks and stray closing tags give nothing; repair handles raw line
  // breaks in strings, single quotes and trailing commas; an unrequested tool or a missing
  // required argument drops only that block; arguments keep member order and non-ASCII text, 1.0
  // stays 1.0 and 1e16 is written 1e+16.
  const std::vector<Case> cases = {
      {.name = "identical blocks are not merged", .text = block(kReadA) + block(kReadA), .expected = {read_a, read_a}},
      {.name = "unclosed last block", .text = "x " + block(kReadA) + " <tool_call> " + kReadA + "\n",
       .expected = {read_a, read_a}},
      {.name = "an opening tag ends the block before it",
       .text = "<tool_call>" + kReadA + "<tool_call>" + R"({"name": "list_dir", "arguments": {}})" + "</tool_call>",
       .expected = {read_a, {"list_dir", "{}"}}},
      {.name = "empty block", .text = "<tool_call></tool_call>", .expected = {}},
      {.name = "stray closing tag", .text = "done</tool_call>", .expected = {}},
      {.name = "raw line break in a string",
       .text = block(R"({"name": "read_file", "arguments": {"path": "a
b.txt"}})"),
       .expected = {{"read_file", R"({"path": "a\nb.txt"})"}}},
      {.name = "single quotes and a trailing comma",
       .text = block(R"({'name': 'read_file', 'arguments': {'path': 'a.txt',},})"),
       .expected = {read_a}},
      {.name = "unrequested tool", .text = block(R"({"name": "X", "arguments": {}})"), .expected = {}},
      {.name = "missing required argument", .text = block(R"({"name": "read_file", "arguments": {}})"),
       .expected = {}},
      {.name = "valid then hopeless", .text = block(kReadA) + block("not json at all"), .expected = {read_a}},
      {.name = "member order and non-ASCII kept",
       .text = block(R"({"name": "read_file", "arguments": {"zeta": "ü", "path": "ä.txt", "n": 1.0, "m": 1e16, "k": 3}})"),
       .expected = {{"read_file", R"({"zeta": "ü", "path": "ä.txt", "n": 1.0, "m": 1e+16, "k": 3})"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calls_of(fallback_tool_calls_from_text(c.text, tools())), c.expected);
  }
}

// The nested cause of a thrown error, or nullptr.
std::exception_ptr nested_cause(const std::exception& e) {
  // Errors that carry a cause derive from std::nested_exception; any other error gives nullptr.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) return nested->nested_ptr();
  return nullptr;
}

TEST(FallbackToolCalls, StrictModeFailsTheWholeCall) {
  const ToolCallOptions strict{.exception = true};
  struct NameCase {
    std::string payload;
    std::string message;
  };
  // A missing name is reported as 'None' and a number by its text; each ValueError carries the
  // schema failure as its nested cause.
  const std::vector<NameCase> unavailable = {
      {.payload = R"({"name": "X", "arguments": {}})", .message = "Extracted tool name 'X' not in available tools"},
      {.payload = R"({"arguments": {}})", .message = "Extracted tool name 'None' not in available tools"},
      {.payload = R"({"name": 5, "arguments": {}})", .message = "Extracted tool name '5' not in available tools"},
  };
  for (const NameCase& c : unavailable) {
    SCOPED_TRACE(c.payload);
    try {
      // The valid first block does not help: one failing block makes the whole call throw.
      fallback_tool_calls_from_text(block(kReadA) + block(c.payload), tools(), strict);
      ADD_FAILURE() << "no failure";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), c.message);
      const std::exception_ptr cause = nested_cause(e);
      ASSERT_TRUE(cause);
      EXPECT_THROW(std::rethrow_exception(cause), SchemaValidationError);
    }
  }
  // A known tool with a missing required argument throws the schema error itself rather than a
  // ValueError.
  EXPECT_THROW(fallback_tool_calls_from_text(block(kReadA) + block(R"({"name": "read_file", "arguments": {}})"),
                                             tools(), strict),
               SchemaValidationError);
  // A block that even repair cannot decode throws the decode error.
  EXPECT_THROW(fallback_tool_calls_from_text(block(kReadA) + block("not json at all"), tools(), strict),
               JsonDecodeError);
  // A block that repair can mend (single quotes, a missing final brace) does not fail in strict
  // mode, and both calls come back.
  EXPECT_EQ(fallback_tool_calls_from_text(block(kReadA) + block("{'name': 'read_file', 'arguments': {'path': 'a.txt'}"),
                                          tools(), strict)
                .size(),
            2u);
}

TEST(FallbackToolCalls, FailedBlocksLogWhyAndRepairsAreLogged) {
  // The expected schema line embeds the full schema built from the tools list.
  const std::string schema_line = "Json Schema: " + dump_json(tools_to_json_schema(tools()));
  {
    log::Capture capture(spdlog::level::debug);
    // An unrequested tool name writes five lines at debug: the request, the repair attempt with
    // its error, the schema, a warning and the result; the three middle ones are checked.
    fallback_tool_calls_from_text(block(R"({"name": "X",  "arguments": {"é": [1]}})"), tools());
    const std::vector<log::Record> records = capture.records("promptcraft");
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[1].level, spdlog::level::debug);
    EXPECT_TRUE(records[1].message.starts_with(
        R"(Tool call block failed validation, attempting repair - block: {"name": "X",  "arguments": {"é": [1]}}, error: )"))
        << records[1].message;
    EXPECT_EQ(records[2].message, schema_line);
    EXPECT_EQ(records[3].level, spdlog::level::warn);
    // The warning shows the decoded payload re-dumped with a two-space indent, so the doubled
    // space in the block is gone and "é" stays unescaped.
    EXPECT_EQ(records[3].message, "Failed payload: {\n  \"name\": \"X\",\n  \"arguments\": {\n    \"é\": [\n      1\n    ]\n  }\n}");
  }
  {
    log::Capture capture(spdlog::level::debug);
    fallback_tool_calls_from_text(block("{'name': 'read_file', 'arguments': {'path': 'a.txt'}}"), tools());
    const std::vector<std::string> lines = promptcraft_lines(capture);
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_TRUE(lines[1].starts_with("Tool call block failed validation, attempting repair - block: {'name': "
                                     "'read_file', 'arguments': {'path': 'a.txt'}}, error: "));
    // Single quotes first fail as they are; after repair the block is logged in standard JSON with
    // double quotes.
    EXPECT_EQ(lines[2], "Successfully repaired tool call block: " + kReadA);
  }
  {
    // With debug off only the warning is written.
    log::Capture capture(spdlog::level::info);
    fallback_tool_calls_from_text(block(R"({"name": "X", "arguments": {}})"), tools());
    // At info level only the warning remains, since the request, repair and result lines are all
    // debug.
    EXPECT_EQ(promptcraft_lines(capture),
              std::vector<std::string>{"Failed payload: {\n  \"name\": \"X\",\n  \"arguments\": {}\n}"});
  }
}

TEST(FallbackToolCalls, ToolCodeTurnsWhenNoBlockYieldsACall) {
  // The code is the turn's text between "tool_code" and the closing marker, with its ends trimmed.
  const std::string turn = "<start_of_turn>tool_code\nprint(1)\n</start_of_turn>";
  struct Case {
    const char* name;
    std::string text;
    Json tools;
    std::vector<Call> expected;
  };
  const Call python{"python_exec", R"~({"code": "print(1)"})~"};
  // Turns are used only when no block yields a call; the code goes to python_exec if it is
  // requested, otherwise to the only tool, otherwise nowhere; codes are kept once per exact
  // trimmed text, empty ones are skipped, and a turn needs its closing marker.
  const std::vector<Case> cases = {
      {.name = "a block wins", .text = block(kReadA) + turn, .tools = tools(),
       .expected = {{"read_file", R"({"path": "a.txt"})"}}},
      {.name = "dropped blocks fall back", .text = block("broken") + turn,
       .tools = tools_named({"read_file", "python_exec"}), .expected = {python}},
      {.name = "python_exec preferred", .text = turn, .tools = tools_named({"read_file", "python_exec"}),
       .expected = {python}},
      {.name = "the only tool", .text = turn, .tools = tools_named({"read_file"}),
       .expected = {{"read_file", R"~({"code": "print(1)"})~"}}},
      {.name = "two other tools", .text = turn, .tools = tools_named({"a", "b"}), .expected = {}},
      {.name = "trimmed repeats and empty codes skipped",
       .text = turn + "<start_of_turn>tool_code  print(1)\n</start_of_turn><start_of_turn>tool_code</start_of_turn>",
       .tools = tools_named({"python_exec"}), .expected = {python}},
      {.name = "codes are compared exactly",
       .text = turn + "<start_of_turn>tool_code\nPrint(1)</start_of_turn>", .tools = tools_named({"python_exec"}),
       .expected = {python, {"python_exec", R"~({"code": "Print(1)"})~"}}},
      {.name = "unclosed turn", .text = "<start_of_turn>tool_code\nprint(1)\n", .tools = tools_named({"python_exec"}),
       .expected = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calls_of(fallback_tool_calls_from_text(c.text, c.tools)), c.expected);
  }
}

TEST(ExtractToolCallBlocks, EmptyToolListAdmitsOnlyTheEmptyObject) {
  // With no tools the schema admits only {}, so that block is returned and the read_file block is
  // not; fallback then makes no call from {}, which names no tool.
  EXPECT_EQ(extract_tool_call_blocks(block("{}") + block(kReadA), Json::array()), std::vector<Json>{Json::object()});
  EXPECT_TRUE(fallback_tool_calls_from_text(block("{}"), Json::array()).empty());
}

TEST(ExtractToolCallBlocks, SchemaFailuresDependOnTheStage) {
  // The parameters carry a type the schema builder cannot accept.
  const Json faulty = parse_json(R"([{"function": {"name": "f", "parameters": {"type": "nonsense"}}}])");
  const std::string decodable = block(R"({"name": "f", "arguments": {}})");
  const std::string undecodable = block(R"({"name": "f", "arguments": {})");
  // Without blocks no schema is needed, so the faulty tools cause no error.
  EXPECT_TRUE(extract_tool_call_blocks("no blocks", faulty).empty());
  // A decodable block is validated at once, so the schema error surfaces in both modes.
  EXPECT_THROW(extract_tool_call_blocks(decodable, faulty), SchemaError);
  EXPECT_THROW(extract_tool_call_blocks(decodable, faulty, true), SchemaError);
  // After a decoding failure the schema's failure is one of the repair stage.
  EXPECT_TRUE(extract_tool_call_blocks(undecodable, faulty).empty());
  // In strict mode the repair stage's schema error is thrown.
  EXPECT_THROW(extract_tool_call_blocks(undecodable, faulty, true), SchemaError);

  const Json backtracking = parse_json(R"([{"function": {"name": "f", "parameters": {"type": "object",
      "properties": {"s": {"type": "string", "pattern": "^(a|a)+$"}}}}}])");
  // (a|a)+ has two ways to match each "a", so 60 a's before a "b" make backtracking explode until
  // the regex engine gives up, which surfaces as RegexError even in lenient mode.
  EXPECT_THROW(extract_tool_call_blocks(block(R"({"name": "f", "arguments": {"s": ")" + std::string(60, 'a') +
                                              R"(b"}})"),
                                        backtracking),
               RegexError);
}

TEST(MakeToolCall, ArgumentsMustBeAMap) {
  const ToolCall call = make_tool_call("f", parse_json(R"({"b": "ü", "a": [1, 2.5]})"));
  EXPECT_TRUE(is_call_id(call.id));
  EXPECT_EQ(call.function.arguments, R"({"b": "ü", "a": [1, 2.5]})");
  EXPECT_TRUE(dump_json(Json(call)).starts_with(R"({"id": ")" + call.id + R"(", "type": "function", "function": {"name": "f", )"));
  for (const Json& bad : {Json(), Json::array(), Json("{}")}) {
    SCOPED_TRACE(dump_json(bad));
    EXPECT_THROW(make_tool_call("f", bad), TypeError);
  }
}

// A model's integer arguments are written as integers with every digit,
// whatever their size.
TEST(FallbackToolCalls, IntegerArgumentsKeepEveryDigit) {
  const Json put_tools = parse_json(R"([{"type": "function", "function": {"name": "put", "parameters": {
      "type": "object", "properties": {"n": {"type": "integer", "minimum": 0},
      "ids": {"type": "array", "items": {"type": "integer"}}}, "required": ["n"]}}}])");
  // 2^64, -(2^64 + 1) and a 30-digit number exceed 64-bit integers, yet they must pass the integer
  // checks and be written back with every digit, so the arguments text equals the input.
  const std::string args =
      R"({"n": 123456789012345678901234567890, "ids": [18446744073709551616, -18446744073709551617, 7]})";
  EXPECT_EQ(calls_of(fallback_tool_calls_from_text(block(R"({"name": "put", "arguments": )" + args + "}"), put_tools)),
            (std::vector<Call>{{"put", args}}));
}

// Long white-space runs make the reference patterns backtrack quadratically;
// the results are still the ones they define.
TEST(FallbackToolCalls, LongWhiteSpaceInsideBlocksAndTurns) {
  // 100 KiB of spaces around the payload and before the closing tag; the payload is trimmed before
  // it is decoded.
  const std::string ws(100 * 1024, ' ');
  EXPECT_EQ(calls_of(fallback_tool_calls_from_text("<tool_call>" + ws + kReadA + ws + "\n" + ws + "</tool_call>", tools())),
            (std::vector<Call>{{"read_file", R"({"path": "a.txt"})"}}));
  // An unclosed block whose JSON has long space runs between members and a trailing "x" still
  // yields the call.
  EXPECT_EQ(calls_of(fallback_tool_calls_from_text(
                "<tool_call>" + ws + R"({"name": "read_file",)" + ws + R"("arguments": {"path": "a.txt"})" + ws + "x",
                tools())),
            (std::vector<Call>{{"read_file", R"({"path": "a.txt"})"}}));
  // Inner white space of a tool_code turn is kept and only its ends are trimmed; "run" is the only
  // tool, so it takes the code.
  EXPECT_EQ(calls_of(fallback_tool_calls_from_text(
                "<start_of_turn>tool_code" + ws + "print(1)" + ws + "2" + ws + "</start_of_turn>", tools_named({"run"}))),
            (std::vector<Call>{{"run", dump_json(Json{{"code", "print(1)" + ws + "2"}})}}));
}

// Random soups of tags and JSON pieces: lenient mode never fails, strict mode
// only with the documented kinds.
TEST(FallbackToolCalls, BlockSoupFuzz) {
  const std::vector<std::string> fragments = {
      "<tool_call>", "</tool_call>", "<start_of_turn>tool_code", "</start_of_turn>", "{", "}", "[", "]", ",", ":",
      "\"name\"", "\"arguments\"", "\"read_file\"", "\"list_dir\"", "\"path\"", "\"a.txt\"", "'", "\"", "name",
      "null", "true", "1.5e3", "-", "\\", "\\u12", " ", "\n", "\t", "\u00a0", "é", "\xff", "\xe2\x82", "//", "#",
      "/*", "<tool_call>", R"({"name": "read_file", "arguments": {"path": "a.txt"}})",
      R"({"name": "list_dir", "arguments": {)", R"({'name': 'read_file', 'arguments': {'path': )"};
  // The only error kinds strict mode may throw, compared by kind() name.
  const std::set<std::string> strict_kinds = {"ValueError", "SchemaValidationError", "JsonDecodeError"};
  // Thousands of "Failed payload" warnings are expected here.
  log::set_level("promptcraft", spdlog::level::err);
  size_t texts_with_calls = 0;
  size_t strict_failures = 0;
  SeededRandom random(11);
  for (int i = 0; i < 1500; ++i) {
    std::string text;
    // Each text has 1 to 24 fragments.
    const uint32_t n = 1 + random.below(24);
    for (uint32_t k = 0; k < n; ++k) text += fragments[random.below(fragments.size())];
    SCOPED_TRACE(text);
    std::vector<ToolCall> lenient;
    // Lenient mode must never throw, whatever the text.
    ASSERT_NO_THROW(lenient = fallback_tool_calls_from_text(text, tools()));
    texts_with_calls += lenient.empty() ? 0 : 1;
    for (const ToolCall& call : lenient) {
      EXPECT_TRUE(call.function.name == "read_file" || call.function.name == "list_dir");
      // Every returned arguments text decodes to a JSON object.
      EXPECT_TRUE(parse_json(call.function.arguments).is_object());
    }
    try {
      const std::vector<ToolCall> strict = fallback_tool_calls_from_text(text, tools(), {.exception = true});
      // When strict mode succeeds it must find the same calls as lenient mode, ids aside.
      EXPECT_EQ(calls_of(strict), calls_of(lenient));
    } catch (const Error& e) {
      EXPECT_TRUE(strict_kinds.contains(e.kind())) << e.describe();
      ++strict_failures;
    }
  }
  // Puts the logger back to info for the tests that follow.
  log::set_level("promptcraft", spdlog::level::info);
  // Both thresholds make sure the random texts reach calls and strict failures alike, so the
  // checks above are not passed vacuously.
  EXPECT_GT(texts_with_calls, 100u);
  EXPECT_GT(strict_failures, 100u);
}

}  // namespace
}  // namespace tavllm::promptcraft
