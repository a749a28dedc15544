#include "promptcraft/chat_template.h"

#include <filesystem>
#include <initializer_list>
#include <system_error>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "promptcraft/jinja/template.h"

namespace tavllm::promptcraft {
namespace {

// Step 2 of parse_tokenizer_config: the object in the file named by `path`.
std::optional<Json> read_config_file(std::string_view path) {
  // A path with a NUL byte names no file (the OS would see a shorter name).
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  try {
    std::error_code ec;
    const std::filesystem::path p{std::string(path)};
    if (!std::filesystem::is_regular_file(p, ec) || ec) return std::nullopt;
    std::string data = fs::read_file(p);
    if (!text::is_valid_utf8(data)) return std::nullopt;
    std::optional<Json> j = try_parse_json(data);
    if (j && j->is_object()) return j;
  } catch (const std::exception&) {
    // Any failure to check or read the path only ends this step.
  }
  return std::nullopt;
}

// The bytes of the texts (values and keys) in `values`: what a render's
// byte limit grows with. Walked without recursion, so values of any depth
// are measured; the texts among a map's members (most of a message's) are
// counted where they are met.
uint64_t text_bytes(std::initializer_list<const Json*> values) {
  uint64_t total = 0;
  std::vector<const Json*> pending;
  pending.reserve(64);
  pending.assign(values);
  while (!pending.empty()) {
    const Json& v = *pending.back();
    pending.pop_back();
    switch (v.type()) {
      case Json::value_t::string:
        total += v.get_ref<const std::string&>().size();
        break;
      case Json::value_t::object:
        for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
          total += key.size();
          if (const auto* text = member.get_ptr<const std::string*>()) {
            total += text->size();
          } else if (member.is_structured()) {
            pending.push_back(&member);
          }
        }
        break;
      case Json::value_t::array:
        for (const Json& item : v.get_ref<const Json::array_t&>()) pending.push_back(&item);
        break;
      default:
        break;
    }
  }
  return total;
}

// A copy of the member `key` of `object`, or `absent` when it has none.
Json copied_member_or(const Json& object, const char* key, Json absent) {
  const auto it = object.find(key);
  return it == object.end() ? absent : copy_json(*it);
}

}  // namespace

Json parse_tokenizer_config(std::string_view chat_format) {
  if (chat_format.empty()) return Json::object();
  if (auto j = read_config_file(chat_format)) return std::move(*j);
  if (std::optional<Json> j = try_parse_json(chat_format); j && j->is_object()) return std::move(*j);
  if (chat_format.find("{%") != std::string_view::npos ||
      chat_format.find("{{") != std::string_view::npos) {
    Json out = Json::object();
    out["chat_template"] = std::string(chat_format);
    return out;
  }
  return Json::object();
}

Json build_render_tools(const std::optional<Json>& tools) {
  Json out = Json::array();
  if (!tools || tools->is_null()) return out;
  if (!tools->is_array()) throw argument_type_error("tools", "list", kind_name(*tools));
  for (const Json& tool : *tools) {
    if (!tool.is_object() || !tool.contains("function")) continue;
    const Json& fn = tool["function"];
    if (!fn.is_object()) {
      throw TypeError("a tool's \"function\" entry must be a map, not " + std::string(kind_name(fn)));
    }
    // Room for every member first: an object that outgrows its storage
    // copies the members it holds (their type's move may throw), and a copy
    // of a deep one recurses.
    Json function = Json::object();
    function.get_ref<Json::object_t&>().reserve(3);
    function["name"] = copied_member_or(fn, "name", "");
    function["description"] = copied_member_or(fn, "description", "");
    function["parameters"] = copied_member_or(fn, "parameters", Json::object());
    Json entry = Json::object();
    entry.get_ref<Json::object_t&>().reserve(2);
    entry["type"] = copied_member_or(tool, "type", nullptr);
    entry["function"] = std::move(function);
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// The argument checks of render_chat_template, before any work.
void check_render_arguments(const Json& messages, const RenderChatTemplateOptions& options) {
  if (!messages.is_array()) throw argument_type_error("messages", "list", kind_name(messages));
  if (options.tools && !options.tools->is_null() && !options.tools->is_array()) {
    throw argument_type_error("tools", "list", kind_name(*options.tools));
  }
  if (!options.bos_token.is_string()) {
    throw argument_type_error("bos_token", "str", kind_name(options.bos_token));
  }
  if (!options.eos_token.is_string()) {
    throw argument_type_error("eos_token", "str", kind_name(options.eos_token));
  }
  if (!options.extra.is_object()) throw argument_type_error("extra", "dict", kind_name(options.extra));
  for (const char* fixed : {"template_str", "messages", "tools", "add_generation_prompt",
                            "bos_token", "eos_token"}) {
    if (options.extra.contains(fixed)) {
      throw TypeError(std::string("render_chat_template() got multiple values for argument '") +
                      fixed + "'");
    }
  }
}

std::string render_checked(const jinja::Template& compiled, const Json& messages,
                           const RenderChatTemplateOptions& options) {
  // The variables are views of the caller's values: messages and the extra
  // options are not copied before the engine converts them.
  const Json tools = build_render_tools(options.tools);
  const Json add_generation_prompt = options.add_generation_prompt;
  const Json image_pad(std::string{kDefaultImagePad});
  const Json vision_start(std::string{kDefaultVisionStart});
  const Json vision_end(std::string{kDefaultVisionEnd});
  jinja::Template::VariableViews vars = {
      {"messages", &messages},
      {"tools", &tools},
      {"add_generation_prompt", &add_generation_prompt},
      {"bos_token", &options.bos_token},
      {"eos_token", &options.eos_token},
      {"image_pad", &image_pad},
      {"vision_start", &vision_start},
      {"vision_end", &vision_end},
  };
  // Extra options, the image markers among them, replace the defaults above.
  for (auto it = options.extra.begin(); it != options.extra.end(); ++it) {
    vars.emplace_back(it.key(), &it.value());
  }
  // Templates may look back over the earlier messages at every message: the
  // render's limits grow with the conversation (see jinja/render_limits.h).
  const jinja::RenderLimits limits =
      jinja::conversation_limits(messages.size(), text_bytes({&messages, &tools, &options.extra}));
  return compiled.render(vars, limits);
}

}  // namespace

std::string render_chat_template(std::string_view template_str, const Json& messages,
                                 const RenderChatTemplateOptions& options) {
  check_render_arguments(messages, options);
  return render_checked(*jinja::Template::compile_cached(template_str), messages, options);
}

std::string render_compiled_chat_template(const jinja::Template& compiled, const Json& messages,
                                          const RenderChatTemplateOptions& options) {
  check_render_arguments(messages, options);
  return render_checked(compiled, messages, options);
}

}  // namespace tavllm::promptcraft
