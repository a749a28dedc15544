/*
 * Tests how the tool-result hook registry picks a hook and how registration works. get_tool_hook
 * chooses a record by user-agent prefix, exact tool name and optional model. tool_hook returns a
 * registrar that files a callable under those keys and hands the callable back. Helpers recover
 * the plain function pointer a hook holds, so parsers can be compared by address; a hook holding
 * none counts as pass-through. Registrations stay in one process-wide registry, so each test
 * registers under its own tool names to keep clear of the other tests.
 */
#include "result_hooks/registry.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "result_hooks/file_results.h"
#include "result_hooks/web_results.h"

namespace tavllm::result_hooks {
namespace {

using TextParser = std::string (*)(std::string_view);
using FetchParser = std::optional<std::string> (*)(std::string_view);

// The parser a hook holds, by address; nullptr for any other callable.
const void* held_parser(const ToolHook& hook) {
  // target<T>() yields a pointer only when the hook stores exactly that function-pointer type, so
  // both parser signatures are tried; a lambda or any other callable falls through to nullptr.
  if (auto* f = hook.target<TextParser>()) return reinterpret_cast<const void*>(*f);
  if (auto* f = hook.target<FetchParser>()) return reinterpret_cast<const void*>(*f);
  return nullptr;
}

// Each overload turns a parser's address into the same untyped form held_parser returns, so
// EXPECT_EQ can compare the two directly.
const void* address_of(TextParser f) { return reinterpret_cast<const void*>(f); }
const void* address_of(FetchParser f) { return reinterpret_cast<const void*>(f); }

// The hook ignores its input and always answers with the captured string, so the output names
// which registration a lookup chose.
ToolHook returning(std::string answer) {
  return [answer](std::string_view) -> std::optional<std::string> { return answer; };
}

// Pass-through means three things: the hook is non-empty, it holds no known parser, and it returns
// its input unchanged, including surrounding spaces and the empty string.
void expect_pass_through(const ToolHook& hook) {
  ASSERT_TRUE(hook);
  EXPECT_EQ(held_parser(hook), nullptr);
  EXPECT_EQ(hook(" [a: b]\nFILE: x \n"), " [a: b]\nFILE: x \n");
  EXPECT_EQ(hook(""), "");
}

TEST(ToolHookRegistry, BuiltInHooksForTheAgentClient) {
  struct Case {
    const char* user_agent;
    const char* tool;
    std::optional<std::string_view> model;
    const void* expected;  // nullptr: pass-through
  };
  // The agent prefix and the model match whatever their case: the all-capitals agent and model
  // still select the JSON file parser. list_dir maps to parse_read_file rather than its JSON form.
  const Case cases[] = {
      {.user_agent = "Tinkerjay/1.4 (linux)", .tool = "read_file", .model = std::nullopt,
       .expected = address_of(&parse_read_file_to_json)},
      {.user_agent = "TINKERJAY", .tool = "read_file", .model = "QWEN",
       .expected = address_of(&parse_read_file_to_json)},
      {.user_agent = "tinkerjay-cli", .tool = "list_dir", .model = "qwen",
       .expected = address_of(&parse_read_file)},
      {.user_agent = "Tinkerjay", .tool = "web_search", .model = "Qwen",
       .expected = address_of(&parse_search_results_to_json)},
      {.user_agent = "Tinkerjay", .tool = "web_fetch", .model = std::nullopt,
       .expected = address_of(&parse_web_fetch_results)},
      // The model must equal "qwen": no prefix match, no other family.
      {.user_agent = "Tinkerjay", .tool = "read_file", .model = "qwen2", .expected = nullptr},
      {.user_agent = "Tinkerjay", .tool = "read_file", .model = "llama", .expected = nullptr},
      {.user_agent = "Tinkerjay", .tool = "read_file", .model = "", .expected = nullptr},
      // Tool names compare exactly.
      {.user_agent = "Tinkerjay", .tool = "Read_File", .model = std::nullopt, .expected = nullptr},
      {.user_agent = "Tinkerjay", .tool = "read_file ", .model = std::nullopt, .expected = nullptr},
      // The prefix must stand at the start of the user agent.
      {.user_agent = "my Tinkerjay", .tool = "read_file", .model = std::nullopt,
       .expected = nullptr},
      {.user_agent = "Tinkerja", .tool = "read_file", .model = std::nullopt, .expected = nullptr},
      {.user_agent = "", .tool = "web_fetch", .model = std::nullopt, .expected = nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user_agent) + " / " + c.tool + " / " +
                 std::string(c.model.value_or("<none>")));
    // A lookup with no matching record still returns a callable, which is checked as pass-through
    // rather than as empty.
    const ToolHook hook = get_tool_hook(c.user_agent, c.tool, c.model);
    if (c.expected == nullptr) {
      expect_pass_through(hook);
    } else {
      EXPECT_EQ(held_parser(hook), c.expected);
    }
  }
}

TEST(ToolHookRegistry, BuiltInHookRewritesText) {
  // The user agent only needs to start with the built-in prefix, so a trailing version such as
  // "/2" still matches.
  const ToolHook hook = get_tool_hook("Tinkerjay/2", "list_dir", "qwen");
  // The list_dir parser turns each "FILE: name" or "DIR: name" line into an object with a name and
  // a type, in input order.
  EXPECT_EQ(hook("FILE: a.txt\nDIR: src"),
            R"([{"name": "a.txt", "type": "file"}, {"name": "src", "type": "dir"}])");
}

TEST(ToolHookRegistry, LongestPrefixWinsThenLaterRegistration) {
  // Unique tool names keep these records apart from other tests' records.
  tool_hook("", "prefix_tool")(returning("empty"));
  // The prefixes are lower-cased when stored, so "AGENT" and "agent" become equal keys and their
  // order decides ties.
  tool_hook("Agent/2", "prefix_tool")(returning("agent/2"));
  tool_hook("AGENT", "prefix_tool")(returning("agent"));
  tool_hook("agent", "prefix_tool")(returning("agent again"));

  struct Case {
    const char* user_agent;
    const char* expected;
  };
  // Trace for "agent/2.1": its lower-case form starts with "", "agent" and "agent/2", and the
  // 7-character "agent/2" beats the 5-character "agent".
  const Case cases[] = {
      {"agent/2.1", "agent/2"},   // longer prefix, although registered earlier
      {"Agent/3", "agent again"},  // equal prefixes: the later registration
      {"AGENT", "agent again"},
      {"browser", "empty"},       // the empty prefix matches every user agent
      {"", "empty"},              // ...the empty one included
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_agent);
    EXPECT_EQ(get_tool_hook(c.user_agent, "prefix_tool")("x"), c.expected);
  }
}

TEST(ToolHookRegistry, ModelRuleIsNotSymmetric) {
  tool_hook("ua", "model_tool")(returning("no model"));
  // Both records share prefix and tool and differ only in their model, so the lookup's model
  // decides between them.
  tool_hook("ua", "model_tool", "Gemma")(returning("gemma"));
  tool_hook("ua", "unmodelled_tool")(returning("no model"));

  struct Case {
    const char* tool;
    std::optional<std::string_view> model;
    std::optional<std::string> expected;  // nullopt: pass-through
  };
  // The model comparison ignores case ("GEMMA" matches) but needs the whole name, so "gemma2" and
  // "gem" fall to pass-through.
  const Case cases[] = {
      // Without a model every record counts; the later one wins the tie.
      {.tool = "model_tool", .model = std::nullopt, .expected = "gemma"},
      {.tool = "model_tool", .model = "GEMMA", .expected = "gemma"},
      {.tool = "model_tool", .model = "gemma2", .expected = std::nullopt},
      {.tool = "model_tool", .model = "gem", .expected = std::nullopt},
      // A record without a model is no wildcard for a lookup with one.
      {.tool = "unmodelled_tool", .model = std::nullopt, .expected = "no model"},
      {.tool = "unmodelled_tool", .model = "qwen", .expected = std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " / " + std::string(c.model.value_or("<none>")));
    // "UA 1.0" lower-cases to a string starting with the registered prefix "ua".
    const ToolHook hook = get_tool_hook("UA 1.0", c.tool, c.model);
    if (c.expected) {
      EXPECT_EQ(hook("input"), *c.expected);
    } else {
      expect_pass_through(hook);
    }
  }
}

TEST(ToolHookRegistry, RegistrarLowerCasesKeysAndReturnsTheFunction) {
  // Lower-casing reaches non-ASCII letters too (Ä to ä, Σ to σ), while the tool name keeps its
  // case.
  const ToolHookRegistrar registrar = tool_hook("ÄGENT X", "Case_Tool", "ΣQwen");
  EXPECT_EQ(registrar.prefix_lower(), "ägent x");
  EXPECT_EQ(registrar.tool(), "Case_Tool");
  EXPECT_EQ(registrar.model_lower(), "σqwen");
  EXPECT_EQ(tool_hook("a", "b").model_lower(), std::nullopt);

  // Registering one function twice hands it back unchanged both times.
  for (int i = 0; i < 2; ++i) {
    // The registrar's result holds the very function pointer passed in, on both calls.
    const ToolHook back = registrar(&parse_read_file);
    EXPECT_EQ(held_parser(back), address_of(&parse_read_file));
  }
  // The lookup's user agent and model differ in case from the registration and still reach the
  // registered parser.
  EXPECT_EQ(held_parser(get_tool_hook("ägent x/1", "Case_Tool", "σQWEN")),
            address_of(&parse_read_file));
}

TEST(ToolHookRegistry, ConcurrentRegistrationAndLookup) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kRounds; ++i) {
        // Each thread and round uses its own tool name, so a lookup can only find the record that
        // same iteration made.
        const std::string tool = "concurrent_" + std::to_string(t) + "_" + std::to_string(i);
        tool_hook("conc", tool)(returning(tool));
        if (get_tool_hook("conc/1", tool)("") != tool) ++wrong;
        // Lookups of the built-ins stay stable while others register.
        if (held_parser(get_tool_hook("Tinkerjay", "read_file")) !=
            address_of(&parse_read_file_to_json)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tavllm::result_hooks
