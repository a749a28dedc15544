// The depth-limited copy of llama.cpp's output parsers: it parses as the
// parser does up to the limit, fails past it whatever the text hides in
// strings, and holds no cycle left in the parsers llama.cpp builds.
#include "gguf_engine/llama_parser_depth.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tavllm::gguf {
namespace {

std::string nested_lists(int depth, const std::string& leaf) {
  return std::string(depth, '[') + leaf + std::string(depth, ']');
}

bool parses(const common_peg_arena& parser, const std::string& text) {
  common_peg_parse_context ctx(text);
  return parser.parse(ctx).success();
}

// A JSON value and nothing after it: the rule "json-value" holds values.
common_peg_arena json_parser() {
  return build_peg_parser([](common_peg_parser_builder& p) { return p.json() + p.end(); });
}

TEST(DepthLimitedParser, CountsNestedValuesAsTheParserReadsThem) {
  const common_peg_arena json = json_parser();
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += "[1], ";
  wide += "[1]]";
  const struct {
    const char* name;
    std::string text;
    std::size_t fits;  // the least depth at which the copy parses the text
  } cases[] = {
      {.name = "number", .text = "1", .fits = 1},
      {.name = "empty list", .text = "[]", .fits = 1},
      {.name = "list of a number", .text = "[1]", .fits = 2},
      {.name = "three lists", .text = nested_lists(3, ""), .fits = 3},
      {.name = "object, list, number", .text = R"({"a": [1]})", .fits = 3},
      {.name = "siblings count once", .text = wide, .fits = 3},
      // The brackets of a string are text: a scan of the brackets would
      // close three levels there and miss the depth that follows.
      {.name = "brackets in strings", .text = R"([["]]]]", [[1]]]])", .fits = 5},
      {.name = "200 levels", .text = nested_lists(200, "\"x\""), .fits = 201},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(parses(json, c.text));
    EXPECT_TRUE(parses(depth_limited_parser(json, c.fits), c.text));
    EXPECT_TRUE(parses(depth_limited_parser(json, c.fits + 1), c.text));
    if (c.fits > 1) {
      EXPECT_FALSE(parses(depth_limited_parser(json, c.fits - 1), c.text));
    }
  }
  // Depth 0 counts as 1.
  EXPECT_TRUE(parses(depth_limited_parser(json, 0), "1"));
  EXPECT_FALSE(parses(depth_limited_parser(json, 0), "[1]"));
}

// Far past the limit the copy fails within its bounded recursion, where the
// parser itself would recurse 60,000 deep (about 115 MB of stack).
TEST(DepthLimitedParser, FailsFarPastTheLimitWithoutRecursing) {
  const common_peg_arena limited = depth_limited_parser(json_parser(), 257);
  EXPECT_FALSE(parses(limited, nested_lists(60'000, "1")));
  // 60,000 levels, a string of closers after every 200.
  const std::string step = std::string(200, '[') + '"' + std::string(200, ']') + "\", ";
  std::string hidden;
  for (int i = 0; i < 300; ++i) hidden += step;
  hidden += "1" + std::string(60'000, ']');
  EXPECT_FALSE(parses(limited, hidden));
}

// The parse tree the copy keeps names its rules and tags as the parser's.
TEST(DepthLimitedParser, KeepsTheRulesAndTagsOfTheParseTree) {
  const common_peg_arena json = json_parser();
  const std::string text = R"({"a": [1, "b"]})";
  auto tree = [&](const common_peg_arena& parser) {
    common_peg_parse_context ctx(text);
    const common_peg_parse_result result = parser.parse(ctx);
    std::string out;
    ctx.ast.visit(result,
                  [&](const common_peg_ast_node& node) { out += node.rule + ":" + std::string(node.text) + "\n"; });
    return out;
  };
  EXPECT_EQ(tree(depth_limited_parser(json, 3)), tree(json));
  EXPECT_NE(tree(json), "");
}

// True when the parser's graph of ids holds a cycle (depth-first search on
// an explicit stack).
bool has_cycle(const common_peg_arena& parser) {
  const std::size_t n = parser.size();
  std::vector<std::vector<common_peg_parser_id>> edges(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::visit(
        [&](const auto& p) {
          if constexpr (requires { p.children; }) edges[i] = p.children;
          if constexpr (requires { p.child; }) edges[i].push_back(p.child);
        },
        parser.get(i));
  }
  enum class Mark { kNew, kOpen, kDone };
  std::vector<Mark> mark(n, Mark::kNew);
  for (std::size_t root = 0; root < n; ++root) {
    if (mark[root] != Mark::kNew) continue;
    std::vector<std::pair<std::size_t, std::size_t>> stack = {{root, 0}};
    mark[root] = Mark::kOpen;
    while (!stack.empty()) {
      auto& [u, next] = stack.back();
      if (next == edges[u].size()) {
        mark[u] = Mark::kDone;
        stack.pop_back();
        continue;
      }
      const std::size_t v = edges[u][next++];
      if (mark[v] == Mark::kOpen) return true;
      if (mark[v] == Mark::kNew) {
        mark[v] = Mark::kOpen;
        stack.emplace_back(v, 0);
      }
    }
  }
  return false;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The tool-call parser of a template of each of llama.cpp's builders, for a
// request with a tool whose argument is free JSON: wherever the parser
// recurses, the copy does not (a graph without cycles), and it stays a few
// thousand parsers.
TEST(DepthLimitedParser, LeavesNoCycleInTheParserOfAnyFormat) {
  common_log_set_verbosity_thold(-1);  // llama.cpp's notes on the templates
  const char* const templates[] = {
      "Qwen-Qwen2.5-7B-Instruct",                  // JSON in tags, found by the template's analysis
      "CohereForAI-c4ai-command-r-plus-tool_use",  // a JSON list of calls, likewise
      "meta-llama-Llama-3.1-8B-Instruct",          // bare JSON, likewise
      "google-gemma-4-31B-it",                     // gemma-4's own values
      "LFM2-8B-A1B",                               // Python values
      "MiniMax-M3",                                // XML arguments unrolled from the schema, JSON values
      "Qwen3-Coder",                               // XML arguments, JSON values
      "deepseek-ai-DeepSeek-V3.2",                 // DeepSeek's markup
      "moonshotai-Kimi-K2",                        // Kimi's markup
      "Kimi-K3",                                   // Kimi's later markup
      "openai-gpt-oss-120b",                       // channels
      "meetkai-functionary-medium-v3.2",           // one rule per function
      "mistralai-Ministral-3-14B-Reasoning-2512",  // Mistral's markup
      "Cohere2MoE",                                // Cohere's later markup
      "openbmb-MiniCPM5-1B",                       // MiniCPM's markup
      "GigaChat3-10B-A1.8B",                       // GigaChat's markup
      "muse-glimmer",                              // muse's channels
  };
  const std::filesystem::path dir = std::filesystem::path(TAVLLM_LLAMA_CPP_DIR) / "models" / "templates";
  int recursive = 0;
  for (const char* name : templates) {
    SCOPED_TRACE(name);
    common_chat_templates_ptr chat_templates =
        common_chat_templates_init(nullptr, read_text(dir / (std::string(name) + ".jinja")));
    common_chat_templates_inputs inputs;
    common_chat_msg user;
    user.role = "user";
    user.content = "Hi";
    inputs.messages = {user};
    inputs.tools = {common_chat_tool{"deep", "Takes data",
                                     R"({"type": "object", "properties": {"data": {"type": "object"}}})"}};
    const common_chat_params params = common_chat_templates_apply(chat_templates.get(), inputs);
    ASSERT_FALSE(params.parser.empty());
    common_peg_arena parser;
    parser.load(params.parser);
    if (!has_cycle(parser)) continue;
    ++recursive;
    const common_peg_arena limited = depth_limited_parser(parser, 257);
    EXPECT_FALSE(has_cycle(limited));
    EXPECT_LT(limited.size(), parser.size() + 256 * 40);
  }
  EXPECT_GE(recursive, 15);
}

}  // namespace
}  // namespace tavllm::gguf
