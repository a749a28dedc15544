// Jinja2 chat templates: reading a model's tokenizer configuration and
// rendering its chat template into a prompt.
//
// Both functions are plain and stateless apart from the engine's cache of
// compiled template texts (see jinja/template.h); they log nothing and may
// run on any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "promptcraft/vision_markers.h"

namespace tavllm::jinja {
class Template;
}  // namespace tavllm::jinja

namespace tavllm::promptcraft {

// Reads a model's `chat_format` setting into a tokenizer configuration map,
// taking the first of these that yields a map:
//   1. "" gives {};
//   2. the text as a file path (relative to the working directory): a regular
//      file holding UTF-8 JSON text of an object gives that object;
//   3. the text itself as JSON text of an object gives that object;
//   4. a text containing "{%" or "{{" gives {"chat_template": text};
//   5. otherwise {}.
// Never throws: unreadable, undecodable or malformed files and texts, and
// JSON values that are not objects, only end their step. Values are kept as
// they stand in the JSON (tokens given as maps or null are not reduced).
Json parse_tokenizer_config(std::string_view chat_format);

// Optional arguments of render_chat_template, with their defaults.
struct RenderChatTemplateOptions {
  // The request's tools: a JSON list, or nullopt (null counts as absent).
  std::optional<Json> tools;
  bool add_generation_prompt = true;
  // Texts; any other JSON kind (null, a map) is refused with a TypeError.
  Json bos_token = "";
  Json eos_token = "";
  // Further named template variables (a JSON object). "image_pad",
  // "vision_start" and "vision_end" default to the image markers below when
  // absent; the caller's object is not changed.
  Json extra = Json::object();
};

// Image-marker variables every template sees unless the caller passes its
// own: kDefaultImagePad, kDefaultVisionStart, kDefaultVisionEnd
// (vision_markers.h).

// The render tools: for each element of `tools` that is an object with a
// "function" entry, a new object {"type", "function": {"name", "description",
// "parameters"}} in that key order; a missing "type" is null, a missing
// name/description "", missing parameters {}; present entries are taken as
// they are (null included; copied without recursion, however deep they
// nest) and every other key is dropped. Elements without "function" are left
// out. Throws TypeError when `tools` is not a list or a "function" entry is
// not an object.
Json build_render_tools(const std::optional<Json>& tools);

// Renders `template_str` with the variables messages (the list as given),
// tools (the render tools, [] when absent), add_generation_prompt, bos_token,
// eos_token, image_pad, vision_start, vision_end and every other extra option,
// in Jinja2's default environment (see jinja/template.h) and returns the text.
// Throws TypeError before any work when `messages` is not a list, `tools` not
// a list or absent, a token not a text, `extra` not an object or an extra
// option repeats one of the fixed names; then the engine's compile and render
// errors (TemplateSyntaxError, UndefinedError, ...) as they are.
// The render's work limits grow with the conversation (jinja::conversation_limits
// of the number of messages and the bytes of the texts in messages, tools and
// extra options): templates that look back over the earlier messages render
// thousands of messages; past the limits, TemplateRuntimeError naming them.
std::string render_chat_template(std::string_view template_str, const Json& messages,
                                 const RenderChatTemplateOptions& options = {});

// The same render of a template the caller compiled (with its own
// jinja::CompileOptions, say): the same variables, checks and limits.
std::string render_compiled_chat_template(const jinja::Template& compiled, const Json& messages,
                                          const RenderChatTemplateOptions& options = {});

}  // namespace tavllm::promptcraft
