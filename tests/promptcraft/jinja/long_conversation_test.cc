// Limits that grow with the conversation: a template that looks back over
// the earlier messages at every message renders an agent conversation past
// the base step limit as Jinja2 does, and every refusal names the limit of
// the render it ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/files.h"
#include "core/json.h"
#include "promptcraft/chat_template.h"
#include "promptcraft/jinja/budget.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/render_limits.h"
#include "support/agent_conversation.h"
#include "support/sha256.h"

namespace tavllm::jinja {
namespace {

namespace stdfs = std::filesystem;

const Json& read_file_tool() {
  static const Json* const kTool = new Json(parse_json(R"([{"type": "function", "function": {
    "name": "read_file", "description": "Read a file of the repository.",
    "parameters": {"type": "object",
      "properties": {"path": {"type": "string", "description": "Path from the repository root"}},
      "required": ["path"]}}}])"));
  return *kTool;
}

using tavllm::testing::agent_conversation;

// The bytes of the texts and keys in `value`.
uint64_t text_bytes(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().size();
  uint64_t total = 0;
  for (auto it = value.begin(); value.is_structured() && it != value.end(); ++it) {
    if (value.is_object()) total += it.key().size();
    total += text_bytes(it.value());
  }
  return total;
}

// The message of the TemplateRuntimeError rendering `source` over
// `messages` raises, or "" when it renders.
std::string refusal(const std::string& source, const Json& messages) {
  try {
    promptcraft::render_chat_template(source, messages);
  } catch (const TemplateRuntimeError& e) {
    return e.what();
  }
  return "";
}

// gemma-4-31B-it looks back over the earlier messages at every message (for
// the previous role that is not a tool's) and forward over the tool results
// of every tool call: 5,003 messages take about 114,000,000 steps, past the
// base limit. The expected text is Jinja2's (its length and SHA-256).
TEST(JinjaLongConversation, AgentConversationPastTheBaseLimitRendersAsJinja2) {
  const Json expected = parse_json(fs::read_file(stdfs::path(TAVLLM_TEST_DATA_DIR) / "jinja" / "agent_conversation.json"));
  const stdfs::path path = stdfs::path(TAVLLM_LLAMA_CPP_DIR) / "models" / "templates" /
                           (expected["template"].get<std::string>() + ".jinja");
  if (!stdfs::exists(path)) GTEST_SKIP() << "llama.cpp templates not available";
  const Json messages = agent_conversation(expected["turns"].get<int>());
  ASSERT_EQ(messages.size(), expected["messages"].get<size_t>());
  promptcraft::RenderChatTemplateOptions options;
  options.tools = read_file_tool();
  options.bos_token = "<s>";
  options.eos_token = "</s>";
  const std::string text = promptcraft::render_chat_template(fs::read_file(path), messages, options);
  EXPECT_GT(RenderBudget::last_usage().steps, RenderLimits::kBaseSteps);
  EXPECT_EQ(text.size(), expected["length"].get<size_t>());
  EXPECT_EQ(testing::sha256_hex(text), expected["sha256"].get<std::string>());
}

TEST(JinjaLongConversation, LimitsGrowWithTheConversationUpToTheCaps) {
  constexpr int64_t kSteps = RenderLimits::kBaseSteps;
  constexpr uint64_t kBytes = RenderLimits::kBaseBytes;
  struct Case {
    const char* name;
    uint64_t messages;
    uint64_t input_bytes;
    RenderLimits expected;
  };
  const Case cases[] = {
      {"nothing", 0, 0, {kSteps, kBytes}},
      {"a short chat", 4, 200, {kSteps + 20 * 16, kBytes + 16 * 16 + 20 * 200}},
      {"a thousand messages", 1000, 0, {kSteps + 20'000'000, kBytes + 16'000'000}},
      {"bytes at their cap", 4200, 0, {kSteps + 20 * 4200 * 4200, RenderLimits::kMaxBytes}},
      {"an agent conversation of 5,003 messages", 5003, 400'000, {RenderLimits::kMaxSteps, RenderLimits::kMaxBytes}},
      {"a large input", 1, 10'000'000, {kSteps + 20, kBytes + 16 + 200'000'000}},
      {"past every cap", uint64_t{1} << 40, UINT64_MAX, {RenderLimits::kMaxSteps, RenderLimits::kMaxBytes}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderLimits got = conversation_limits(c.messages, c.input_bytes);
    EXPECT_EQ(got.steps, c.expected.steps);
    EXPECT_EQ(got.bytes, c.expected.bytes);
  }
}

// Refusals name the limit of the render they end: the conversation's own,
// or the thread's lower cap, which wins over any conversation.
TEST(JinjaLongConversation, RefusalsNameTheLimitOfTheirRender) {
  const std::string hungry = "{{ 'a' * 3000000000 }}";
  for (int turns : {0, 10, 2500}) {
    SCOPED_TRACE(turns);
    const Json messages = agent_conversation(turns);
    const RenderLimits limits = conversation_limits(messages.size(), text_bytes(messages));
    EXPECT_EQ(refusal(hungry, messages), "template rendering exceeded its limit of " + std::to_string(limits.bytes) +
                                             " bytes of output and intermediate values (line 1)");
  }
  RenderBudget::limit_thread(5'000'000, 0);
  const std::string spinning = "{% for m in messages %}{% for n in messages %}{% endfor %}{% endfor %}";
  const std::string message = refusal(spinning, agent_conversation(2500));
  RenderBudget::limit_thread(0, 0);
  EXPECT_NE(message.find("limit of 5000000 evaluation steps"), std::string::npos) << message;
}

// A look-back costs the items it walks, whether it loops over the earlier
// messages or slices them: 5,003 slices messages[:i] copy 12.5 million
// items, past a cap of 5,000,000 steps, as the loop over them is.
TEST(JinjaLongConversation, LookBacksAreChargedByTheItemsTheyWalk) {
  const Json messages = agent_conversation(2500);
  RenderBudget::limit_thread(5'000'000, 0);
  const std::string sliced = refusal("{% for m in messages %}{% set earlier = messages[:loop.index0] %}{% endfor %}",
                                     messages);
  const std::string looped = refusal("{% for m in messages %}{% for e in messages %}{% endfor %}{% endfor %}",
                                     messages);
  const std::string sliced_once = refusal("{% set earlier = messages[1:] %}{{ earlier|length }}", messages);
  RenderBudget::limit_thread(0, 0);
  EXPECT_NE(sliced.find("limit of 5000000 evaluation steps"), std::string::npos) << sliced;
  EXPECT_NE(looped.find("limit of 5000000 evaluation steps"), std::string::npos) << looped;
  EXPECT_EQ(sliced_once, "");
}

}  // namespace
}  // namespace tavllm::jinja
