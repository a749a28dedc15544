// The generation entry with skill routing, over the fake SDK with one
// scripted reply per generation.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/log.h"
#include "npu_engine/runtime.h"
#include "runtime_fixture.h"
#include "support/fake_sdk/fake_sdk.h"

namespace tavllm::npu_engine {
namespace {

namespace fs = std::filesystem;
using tavllm::testing::FakeCall;
using tavllm::testing::FakePiece;
using tavllm::testing::FakeSdk;

// Wraps a role and plain text into a ChatMessage whose content holds the string alternative, which
// later checks read back with std::get<std::string>.
ChatMessage msg(std::string role, std::string text) { return ChatMessage{.role = role, .content = text}; }

// One scripted generation: the given text as a single piece, then an empty piece carrying
// TAV_LLM_RUN_FINISH so the generation ends right after that text.
std::vector<FakePiece> reply(std::string text) { return {{std::move(text), 1}, {"", -1, TAV_LLM_RUN_FINISH}}; }

// Keeps only records from the "llm.orvo" logger, in the order they were logged, so tests can look
// for exact routing lines.
std::vector<std::string> orvo_lines(const log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& rec : capture.records("llm.orvo")) out.push_back(rec.message);
  return out;
}

// Needs a whole-line match; a line that only contains the text does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Members are built in declaration order, so the fake SDK exists before the runtime and outlives
// it. The config is shared with the runtime, so changing a field inside a test changes how the
// next run behaves.
class NpuRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep each test's skills directory apart; TearDown deletes
    // it again.
    dir = fs::temp_directory_path() /
          ("tavllm_skills_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir / "pdf");
    // The skill body uses the {{SKILL_DIR}} placeholder, which the skill case expects replaced by
    // this directory's pdf folder.
    std::ofstream(dir / "pdf" / "SKILL.md") << "---\nname: pdf\n---\n\nRead PDFs with {{SKILL_DIR}}/read.py\n";
    config->model_type = "qwen";
    config->skill_workaround = true;
    config->retain_history = true;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Routing needs both parts: the Workspace line gives the pattern for locating a skill's SKILL.md
  // under dir, and the <skills> block lists the names a routing reply may pick.
  std::string system_text(const std::string& skill = "pdf") const {
    return "You are an agent.\n\n## Workspace\n- Skills: " + dir.string() +
           "/{skill-name}/SKILL.md\n\n# Skills\n<skills>\n<skill><name>" + skill +
           "</name><description>Read PDFs</description></skill>\n</skills>\n";
  }
  std::vector<ChatMessage> request(const std::string& question = "Summarise a.pdf") const {
    return {msg("system", system_text()), msg("user", question)};
  }
  // Each "run" call is one generation, so a routed request shows two (routing pass and answer) and
  // a direct one shows one.
  std::vector<FakeCall> runs() const {
    std::vector<FakeCall> out;
    for (const auto& c : fake.calls()) {
      if (c.function == "run") out.push_back(c);
    }
    return out;
  }
  // The system text the SDK got for the last built-in generation.
  std::string final_system() const {
    std::string last;
    for (const auto& c : fake.calls()) {
      // Empty templates are skipped, so a later call with no template does not hide the last real
      // one.
      if (c.function == "set_chat_template" && c.texts[0] && !c.texts[0]->empty()) last = *c.texts[0];
    }
    return last;
  }

  fs::path dir;
  FakeSdk fake;
  std::shared_ptr<ModelConfig> config = testing::model_config();
  TavLlmModelRuntime rt{config};
};

TEST_F(NpuRun, WithoutRoutingOneGeneration) {
  // The same runtime is reused across both passes; only the call log and the scripted reply are
  // reset.
  for (const bool routing_on : {false, true}) {
    SCOPED_TRACE(routing_on);
    config->skill_workaround = routing_on;
    fake.clear_calls();
    fake.pieces = reply("Plain answer.");
    // A capital S is no system role: no routing either way.
    std::vector<ChatMessage> messages = {msg(routing_on ? "System" : "system", system_text()), msg("user", "hi")};
    const auto r = rt.run(messages, std::nullopt);
    EXPECT_EQ(r.text, "Plain answer.");
    // A single generation shows that no routing pass ran, whether the switch is off or the role is
    // not exactly "system".
    EXPECT_EQ(runs().size(), 1u);
  }
}

TEST_F(NpuRun, RoutingOutcomes) {
  struct Case {
    const char* name;
    std::string routing_reply;
    bool route_only;
    std::string outcome;  // "cloud", "plain" (the caller's list) or "skill"
    bool injected = false;  // the cloud request carries the pdf skill
  };
  // Cloud cases expect run to throw engine::RoutedResponse after the routing pass; "plain" and
  // "skill" cases expect a second, local generation.
  const std::vector<Case> cases = {
      {"the cloud", R"({"local": false, "intent": "x", "use_skill": null})", false, "cloud"},
      {"the cloud with a skill", R"({"local": false, "use_skill": "pdf"})", false, "cloud", true},
      {"route_only overrides a local reply", R"({"local": true, "use_skill": "pdf"})", true, "cloud", true},
      {"no JSON object", "I think this can be done here.", false, "cloud"},
      {"only white space and reasoning", "  <think>maybe</think>\n ", false, "cloud"},
      {"local without a skill", R"({"local": true, "intent": "chat", "use_skill": null})", false, "plain"},
      {"local with the listed skill", R"({"local": true, "intent": "pdf", "use_skill": "pdf"})", false, "skill"},
      {"an unlisted skill", R"({"local": true, "use_skill": "docx"})", false, "plain"},
      {"an empty skill name", R"({"local": true, "use_skill": ""})", false, "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With route_only set, even a reply saying local is sent to the cloud.
    config->route_only = c.route_only;
    fake.clear_calls();
    // The first reply is consumed by the routing pass, the second by the answer generation.
    fake.run_scripts = {reply(c.routing_reply), reply("Final answer.")};
    // Clearing the stored history makes every case start fresh; a stored prefix matching the new
    // request would skip routing altogether.
    rt._previous_messages.clear();
    std::vector<ChatMessage> messages = request();
    const auto before = messages;
    if (c.outcome == "cloud") {
      try {
        rt.run(messages, std::nullopt);
        ADD_FAILURE() << "no hand-over";
      } catch (const engine::RoutedResponse& routed) {
        EXPECT_EQ(routed.dest, "cloud");
        // The hand-over carries two lists: the caller's messages unchanged, and the forwarded ones
        // whose first message has the skills list removed and, when a skill was chosen, the pdf
        // skill section added.
        EXPECT_EQ(routed.original_messages, messages);
        const std::string forwarded = std::get<std::string>(routed.messages.front().content);
        EXPECT_EQ(forwarded.find("<skills>"), std::string::npos);
        EXPECT_EQ(forwarded.find("# Actived Skill: pdf") != std::string::npos, c.injected) << forwarded;
      }
      // Only the routing pass ran, and a hand-over leaves no stored history.
      EXPECT_EQ(runs().size(), 1u);
      EXPECT_EQ(rt._previous_messages.load(), nullptr);
      // Drops the answer reply that the cloud case never consumed.
      fake.run_scripts.clear();
      continue;
    }
    const auto r = rt.run(messages, std::nullopt);
    EXPECT_EQ(r.text, "Final answer.");
    ASSERT_EQ(runs().size(), 2u);
    // The local generation may use a different system message, but the caller's list stays as it
    // was.
    EXPECT_EQ(messages, before);  // the caller's list keeps its own system message
    const std::string system = final_system();
    const auto stored = rt._previous_messages.load();
    ASSERT_TRUE(stored);
    const std::string skill_text = "Read PDFs with " + (dir / "pdf").string() + "/read.py";
    // For dir /tmp/tavllm_skills_42_RoutingOutcomes the body becomes "Read PDFs with
    // /tmp/tavllm_skills_42_RoutingOutcomes/pdf/read.py". That body, without front matter or
    // surrounding blank lines, replaces the whole system message, both in the SDK template and in
    // the stored history.
    if (c.outcome == "skill") {
      EXPECT_NE(system.find(skill_text), std::string::npos) << system;
      EXPECT_EQ(system.find("<skills>"), std::string::npos);
      EXPECT_EQ(std::get<std::string>(stored->front().content), skill_text);
    } else {
      EXPECT_NE(system.find("<skills>"), std::string::npos) << system;
      EXPECT_EQ(stored->front(), messages.front());
    }
  }
}

TEST_F(NpuRun, RoutingPassMessagesAndOptions) {
  // With max_tokens 2, only the first two pieces are read; they join into {"local": true,
  // "use_skill": null}, and the third piece is never reached.
  fake.run_scripts = {{{"{\"local\": true", 1}, {", \"use_skill\": null}", 2}, {" tail", 3}}, reply("Final.")};
  StreamQueue queue;
  std::vector<ChatMessage> messages = request();
  log::Capture capture(spdlog::level::debug);
  // The options belong to the answer generation; the routing pass is cut at the token limit and
  // streams nothing.
  rt.run(messages, std::nullopt, {.stream_queue = &queue, .max_tokens = 2, .stop = std::string("STOP")});
  const auto r = runs();
  ASSERT_EQ(r.size(), 2u);
  // The routing pass gets just the user's question as its text, not the system prompt.
  EXPECT_EQ(r[0].texts[0], "Summarise a.pdf");  // the routing pass's own user part
  // The pass was cut at the limit (a break), and nothing of it was streamed.
  const auto names = fake.call_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "break"), names.end());
  const auto items = testing::drain(queue);
  // Only the first queued item is checked; it is the answer's token, so the routing reply never
  // reached the queue.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (StreamItem{"token", "Final."}));
  const auto lines = orvo_lines(capture);
  // The log wording keeps True/None spellings for booleans and missing values.
  EXPECT_TRUE(has_line(lines, "Routing response: True, use_skill: None, intent: None"));
  EXPECT_TRUE(has_line(lines, "No valid skill route found in routing response, proceeding with normal processing"));
  bool config_line = false;
  // Only the prefix is checked, since the config's printed fields follow it.
  for (const auto& l : lines) config_line |= l.starts_with("Skill workaround enabled, routing config: RoutingConfig(");
  EXPECT_TRUE(config_line);
}

// A chosen skill logs the intent and the SKILL.md path resolved from the workspace pattern.
TEST_F(NpuRun, SkillRouteLines) {
  fake.run_scripts = {reply(R"({"local": true, "intent": "read", "use_skill": "pdf"})"), reply("Done.")};
  std::vector<ChatMessage> messages = request();
  log::Capture capture(spdlog::level::debug);
  rt.run(messages, std::nullopt);
  const auto lines = orvo_lines(capture);
  EXPECT_TRUE(has_line(lines, "Routing response: True, use_skill: pdf, intent: read"));
  EXPECT_TRUE(has_line(lines, "Routing to skill 'pdf' with path '" + (dir / "pdf" / "SKILL.md").string() + "'"));
}

TEST_F(NpuRun, ContinuedSkillConversationSkipsRouting) {
  fake.run_scripts = {reply(R"({"local": true, "use_skill": "pdf"})"), reply("Done.")};
  std::vector<ChatMessage> messages = request();
  rt.run(messages, std::nullopt);
  // After the skill route, the stored first message is the skill body, not the caller's system
  // prompt.
  const ChatMessage stored_first = rt._previous_messages.load()->front();

  // The client repeats its history (with its own system prompt) and adds a message.
  fake.clear_calls();
  fake.run_scripts = {reply("Again.")};
  // The stored history has three messages (skill body, question, "Done."); the client now sends
  // four, and the first three match.
  messages.push_back(msg("assistant", "Done."));
  messages.push_back(msg("user", "And page 2?"));
  log::Capture capture(spdlog::level::debug);
  const auto r = rt.run(messages, std::nullopt);
  EXPECT_EQ(r.text, "Again.");
  ASSERT_EQ(runs().size(), 1u);
  // When history matches, only the new user message is sent, into the SDK's ongoing chat.
  EXPECT_EQ(runs()[0].texts[0], "And page 2?");  // the delta only
  EXPECT_EQ(fake.call_names(), (std::vector<std::string>{"run"}));  // no reset, no template
  // The caller's system message is replaced by the stored skill message, so the list matches what
  // the model actually saw.
  EXPECT_EQ(messages.front(), stored_first);  // put back into the caller's list
  const auto lines = orvo_lines(capture);
  EXPECT_EQ(lines.front(), "Checking for continuation..., current messages: 4,\n previous messages: 3");
  EXPECT_TRUE(has_line(lines,
                       "Continuation detected at skill workaround check, skipping skill workaround and proceeding "
                       "with normal processing"));

  // A changed history is routed again.
  fake.clear_calls();
  // The second message differs from the stored history, so no continuation is found and routing
  // plus answer run again.
  fake.run_scripts = {reply(R"({"local": true, "use_skill": null})"), reply("Fresh.")};
  std::vector<ChatMessage> changed = {msg("system", system_text()), msg("user", "Other question"),
                                      msg("assistant", "Again."), msg("user", "And page 2?"), msg("user", "More")};
  rt.run(changed, std::nullopt);
  EXPECT_EQ(runs().size(), 2u);
}

// With retain_history off nothing is stored, so even a follow-up is routed: two requests cost four
// generations.
TEST_F(NpuRun, EveryRequestIsRoutedWithoutHistory) {
  config->retain_history = false;
  // A reply of only {"local": true} has no use_skill, so each request takes the plain local path.
  fake.run_scripts = {reply(R"({"local": true})"), reply("One."), reply(R"({"local": true})"), reply("Two.")};
  std::vector<ChatMessage> messages = request();
  rt.run(messages, std::nullopt);
  messages.push_back(msg("assistant", "One."));
  messages.push_back(msg("user", "more"));
  EXPECT_EQ(rt.run(messages, std::nullopt).text, "Two.");
  EXPECT_EQ(runs().size(), 4u);
}

TEST_F(NpuRun, SkillFileFailures) {
  // A listed skill whose file is missing fails the request.
  fs::remove(dir / "pdf" / "SKILL.md");
  // Only the routing reply is scripted; the missing file fails the request before any answer
  // generation.
  fake.run_scripts = {reply(R"({"local": true, "use_skill": "pdf"})")};
  std::vector<ChatMessage> messages = request();
  EXPECT_THROW(rt.run(messages, std::nullopt), NotFoundError);
  // A listed name that is not a single path component is refused.
  fake.run_scripts = {reply(R"({"local": true, "use_skill": "../pdf"})"), reply("Plain.")};
  // "../pdf" is in the skills list, so it passes the listing check but is refused as a path; the
  // request falls back to a plain answer and logs a warning.
  std::vector<ChatMessage> sneaky = {msg("system", system_text("../pdf")), msg("user", "q")};
  log::Capture capture(spdlog::level::debug);
  EXPECT_EQ(rt.run(sneaky, std::nullopt).text, "Plain.");
  bool warned = false;
  // Any warning-level record from the routing logger counts.
  for (const auto& rec : capture.records("llm.orvo")) warned |= rec.level == spdlog::level::warn;
  EXPECT_TRUE(warned);
}

TEST_F(NpuRun, HooksAreAppliedOnceBeforeRouting) {
  ChatMessage call{.role = "assistant"};
  call.tool_calls =
      parse_json(R"([{"id": "c1", "type": "function", "function": {"name": "read_file", "arguments": "{}"}}])");
  // The tool result is the message the hooks are expected to rewrite.
  std::vector<ChatMessage> messages = {msg("system", system_text()), msg("user", "read"), call,
                                       ChatMessage{.role = "tool", .content = std::string("hello"), .tool_call_id = "c1"}};
  // A cloud reply makes run throw, so the hooks' effect is seen on the hand-over.
  fake.run_scripts = {reply(R"({"local": false})")};
  try {
    rt.run(messages, std::nullopt, {.user_agent = "Tinkerjay/2"});
    ADD_FAILURE() << "no hand-over";
  } catch (const engine::RoutedResponse& routed) {
    // The hooks rewrite the caller's list in place, and original_messages already holds the
    // rewritten text, so they ran before routing.
    const std::string rewritten = std::get<std::string>(messages[3].content);
    EXPECT_NE(rewritten, "hello");
    EXPECT_EQ(std::get<std::string>(routed.original_messages[3].content), rewritten);
  }
}

// No FakeSdk is created here, so the runtime uses the mock binding.
TEST(NpuRunOnMock, RoutedWithoutSkillOrAnsweredDirectly) {
  auto config = testing::model_config();
  config->model_type = "qwen";
  config->skill_workaround = true;
  TavLlmModelRuntime rt(config);
  std::vector<ChatMessage> messages = {msg("system", "You are an agent."), msg("user", "hi")};
  try {
    rt.run(messages, std::nullopt);
    ADD_FAILURE() << "no hand-over";
  } catch (const engine::RoutedResponse& routed) {
    // With no skills section in the system prompt, the hand-over forwards the messages exactly as
    // given.
    EXPECT_EQ(routed.messages, messages);  // no skills section: passed on unchanged
  }
  // The config is shared with the runtime, so turning routing off here changes the very next run.
  config->skill_workaround = false;
  EXPECT_EQ(rt.run(messages, std::nullopt).text, "Hello,  world! This is a mock LLM response.");
}

}  // namespace
}  // namespace tavllm::npu_engine
