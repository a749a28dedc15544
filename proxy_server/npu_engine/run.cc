// The generation entry and skill routing.
#include "core/errors.h"
#include "core/json_truth.h"
#include "core/log.h"
#include "npu_engine/messages.h"
#include "npu_engine/runtime.h"
#include "promptcraft/messages.h"
#include "promptcraft/routing_decision.h"
#include "promptcraft/skill_files.h"
#include "promptcraft/skill_forwarding.h"
#include "promptcraft/skill_routing_prompt.h"
#include "promptcraft/skills_section.h"
#include "promptcraft/tool_hooks.h"

namespace tavllm::npu_engine {
namespace {

// This looks up the shared "llm.orvo" logger on each call.
spdlog::logger& orvo() { return log::get("llm.orvo"); }

// The listed skills are kept beside the config so that a skill name from the routing reply can be
// checked against them.
struct SkillRouting {
  RoutingConfig config;
  std::vector<promptcraft::SkillEntry> skills;  // as listed, for the local route
};

// Routing applies only with skill_workaround on and a system message first. In that case
// `messages` is non-empty for every later step of run.
std::optional<SkillRouting> prepare_skill_routing(const ModelConfig& config, const std::vector<ChatMessage>& messages) {
  if (!config.skill_workaround || messages.empty() || messages.front().role != "system") return std::nullopt;
  const std::string text = promptcraft::message_text(messages.front().content);
  promptcraft::PreprocessedSkills pre = promptcraft::preprocess_system_skills(text);
  SkillRouting routing;
  routing.config.original_prompt = text;
  routing.config.fixed_prompt = std::move(pre.processed_text);
  routing.config.routing_prompt = promptcraft::build_skill_routing_prompt(pre.skills);
  routing.config.path_template = std::move(pre.path_template);
  routing.skills = std::move(pre.skills);
  return routing;
}

// This is used only for the debug line. Each field is quoted through repr_form.
std::string routing_config_text(const RoutingConfig& c) {
  return "RoutingConfig(original_prompt=" + repr_form(Json(c.original_prompt)) +
         ", fixed_prompt=" + repr_form(Json(c.fixed_prompt)) + ", routing_prompt=" + repr_form(Json(c.routing_prompt)) +
         ", path_template=" + repr_form(Json(c.path_template)) + ")";
}

// Everything before the path's last "/", trailing "/" removed unless only
// slashes remain; "" without a "/". Not normalised.
std::string plain_directory(const std::string& path) {
  // Examples: "a/b/c.md" gives "a/b", "a//c.md" gives "a", "/c.md" gives "/", and "c.md" gives "".
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  std::string dir = path.substr(0, slash);
  const size_t last = dir.find_last_not_of('/');
  // An empty remainder means the path's only slash was its first character. A remainder made only
  // of slashes is returned as it is.
  if (last == std::string::npos) return dir.empty() ? std::string("/") : dir;
  dir.resize(last + 1);
  return dir;
}

// This is an exact, case-sensitive comparison.
bool is_listed(const std::vector<promptcraft::SkillEntry>& skills, const std::string& name) {
  for (const auto& s : skills) {
    if (s.skill_name == name) return true;
  }
  return false;
}

ChatMessage system_message(std::string text) { return ChatMessage{.role = "system", .content = std::move(text)}; }

}  // namespace

// Only the config is returned; the skill list is dropped.
std::optional<RoutingConfig> TavLlmModelRuntime::_process_skill_workaround(
    const std::vector<ChatMessage>& messages) const {
  auto routing = prepare_skill_routing(*config, messages);
  if (!routing) return std::nullopt;
  return std::move(routing->config);
}

engine::RuntimeResult TavLlmModelRuntime::run(std::vector<ChatMessage>& messages,
                                              const std::optional<std::string>& user_data,
                                              const engine::RunOptions& options) {
  // 1-2. No routing: one generation, hooks left to it.
  const std::optional<SkillRouting> routing = prepare_skill_routing(*config, messages);
  if (!routing) return direct_run(messages, user_data, DirectRunOptions::from(options));

  // 3. Tool results are rewritten once, before any comparison.
  promptcraft::apply_tool_hooks(messages, options.user_agent.value_or(""), config->model_type);
  DirectRunOptions final_options = DirectRunOptions::from(options);
  final_options.tool_hooks_enabled = false;

  // 4. A continued skill conversation skips the routing pass.
  auto& logger = orvo();
  // One snapshot serves both the comparison and the copied first message, so a concurrent store
  // cannot mix two lists.
  const std::shared_ptr<const MessageSnapshot::List> snapshot = _previous_messages.load();
  if (detect_continuation_in(snapshot, messages, 1)) {
    logger.debug(messages::kSkillContinuation);
    // The continued generation gets the first message stored last time, which on a local route is
    // the skill text rather than the request's system prompt.
    messages.front() = snapshot->front();  // the stored first message, from the same snapshot
    return direct_run(messages, user_data, final_options);
  }
  if (logger.should_log(spdlog::level::debug)) {  // 5
    logger.debug("{}{}", messages::kRoutingConfig, routing_config_text(routing->config));
  }

  // 6. The routing pass: single-turn, nothing streamed, no tools, thinking off.
  std::vector<ChatMessage> routing_messages = {system_message(routing->config.routing_prompt), messages.back()};
  DirectRunOptions pass;
  pass.temperature = options.temperature;
  pass.top_p = options.top_p;
  pass.max_tokens = options.max_tokens;
  pass.stop = options.stop;
  pass.user_agent = options.user_agent;
  pass.stop_token = options.stop_token;
  pass.single_turn = true;
  pass.tool_hooks_enabled = false;
  pass.template_kwargs = Json::object({{"enable_thinking", false}});
  // The pass is single-turn, so its reply is never stored as a conversation.
  const engine::RuntimeResult reply = direct_run(routing_messages, user_data, pass);

  // 7-8. The decision.
  const promptcraft::RoutingDecision decision = promptcraft::try_decode_routing_response(reply.text.value_or(""));
  if (logger.should_log(spdlog::level::debug)) {
    const Json skill = decision.skill_name ? Json(*decision.skill_name) : Json(nullptr);
    logger.debug("{}{}{}{}{}{}", messages::kRoutingResponse, text_form(decision.local), messages::kRoutingUseSkill,
                 text_form(skill), messages::kRoutingIntent, text_form(decision.intent));
  }

  // 9. Hand-over to the cloud.
  if (!json_truthy(decision.local) || config->route_only) {
    throw engine::RoutedResponse(promptcraft::inject_skills_for_forwarding(messages, decision.skill_name), messages,
                                 "cloud");
  }
  // A skill name from the reply is used only when the prompt listed it and it
  // is a single ordinary path component.
  std::optional<std::string> skill = decision.skill_name;
  // A name that fails either check falls back to the plain generation below, not to the cloud.
  if (skill && (!is_listed(routing->skills, *skill) || !promptcraft::is_usable_skill_name(*skill))) {
    logger.warn("Skill {} is not a listed skill with a usable name; ignoring it", repr_form(Json(*skill)));
    skill.reset();
  }
  if (!skill) {  // 10
    logger.debug(messages::kNoSkillRoute);
    return direct_run(messages, user_data, final_options);
  }

  // 11. The local skill route.
  const std::string path = promptcraft::format_skill_path(routing->config.path_template, *skill);
  logger.debug("{}{}{}{}'", messages::kRoutingToSkill, *skill, messages::kRoutingWithPath, path);
  const std::string file_text = promptcraft::read_skill_file(path);
  // The skill file's directory is handed to get_skill_content beside its text.
  const std::string skill_text = promptcraft::get_skill_content(file_text, plain_directory(path));
  std::vector<ChatMessage> skill_messages;
  skill_messages.reserve(messages.size());
  skill_messages.push_back(system_message(skill_text));
  // Skipping begin() drops the original system message, which the skill text replaces. The list
  // keeps the same size as `messages`, matching the reserve above.
  skill_messages.insert(skill_messages.end(), messages.begin() + 1, messages.end());
  return direct_run(skill_messages, user_data, final_options);
}

}  // namespace tavllm::npu_engine
