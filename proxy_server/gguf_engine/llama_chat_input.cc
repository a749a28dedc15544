/*
 * Turns a completion request map into llama.cpp's chat-template inputs in two passes. First each
 * message is copied without its null members, its content parts are cut down to text parts, and
 * its tool calls are given a type and text arguments. Image and unknown parts are only counted,
 * and each kind is logged once per request. Then the cleaned messages, tools and tool choice go
 * through JSON text into llama.cpp's OpenAI-style parsers, and any refusal from them surfaces as a
 * ValueError.
 */
#include "gguf_engine/llama_chat_input.h"

#include <exception>
#include <string>

#include "core/errors.h"
#include "core/json_members.h"
#include "core/log.h"
#include "gguf_engine/log_names.h"

namespace tavllm::gguf {

namespace {

// `map` without its null members, in its order. Its keys are distinct (a
// Json object's always are), so each member is appended without the look-up
// that assigning by key makes: linear in the members, however many.
Json without_nulls(const Json& map) {
  Json out = Json::object();
  // Reserving room for every member, nulls included, keeps the appends from reallocating; at most
  // the null slots go unused.
  out.get_ref<Json::object_t&>().reserve(map.size());
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it.value().is_null()) json_detail::append_member(out, std::string(it.key()), Json(it.value()));
  }
  return out;
}

Json clean_tool_call(const Json& call) {
  if (!call.is_object()) return call;  // llama.cpp names the fault
  Json out = without_nulls(call);
  // A call with no type becomes a function call: {"function": {...}} gains "type": "function".
  if (!out.contains("type")) out["type"] = "function";
  if (out.contains("function") && out["function"].is_object()) {
    Json function = without_nulls(out["function"]);
    // A function without arguments gets "{}", and non-text arguments such as {"a": 1} are dumped
    // to JSON text, so arguments are always text here.
    if (!function.contains("arguments")) {
      function["arguments"] = "{}";
    } else if (!function["arguments"].is_string()) {
      function["arguments"] = dump_json(function["arguments"]);
    }
    out["function"] = std::move(function);
  }
  return out;
}

// Keeps the text parts; counts the parts it drops.
Json clean_parts(const Json& parts, int& dropped_images, int& dropped_other) {
  Json out = Json::array();
  for (const Json& part : parts) {
    // A part that is not a map, or whose type is missing or not text, gets an empty type and
    // counts as unknown.
    const std::string type = part.is_object() && part.contains("type") && part["type"].is_string()
                                 ? part["type"].get<std::string>()
                                 : std::string();
    if (type == "text") {
      const auto text = part.find("text");
      // A text part keeps only its type and text; a missing or non-text "text" becomes "".
      out.push_back({{"type", "text"}, {"text", text != part.end() && text->is_string() ? *text : Json("")}});
    } else if (type == "image_url") {
      ++dropped_images;
    } else {
      ++dropped_other;
    }
  }
  return out;
}

// dump_json, not Json::dump: it repairs invalid UTF-8 instead of throwing.
common_json to_common(const Json& value) { return common_json::parse(dump_json(value)); }

template <typename F>
auto refused_as_value_error(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw ValueError(e.what());
  }
}

}  // namespace

common_chat_templates_inputs chat_inputs(const Json& request, bool use_jinja) {
  Json messages = Json::array();
  int dropped_images = 0;
  int dropped_other = 0;
  const Json& given = request.contains("messages") ? request["messages"] : Json::array();
  for (const Json& message : given) {
    if (!message.is_object()) {
      messages.push_back(message);  // refused below with llama.cpp's reason
      continue;
    }
    Json m = without_nulls(message);
    if (m.contains("content") && m["content"].is_array()) {
      m["content"] = clean_parts(m["content"], dropped_images, dropped_other);
      // A list that lost every part, say one holding only images, becomes the empty text rather
      // than an empty list.
      if (m["content"].empty()) m["content"] = "";
    }
    if (m.contains("tool_calls")) {
      if (m["tool_calls"].is_array()) {
        Json calls = Json::array();
        for (const Json& call : m["tool_calls"]) calls.push_back(clean_tool_call(call));
        m["tool_calls"] = std::move(calls);
      } else {
        // A tool_calls member that is not a list is dropped, so the message may then fall to the
        // empty content below.
        m.erase("tool_calls");
      }
    }
    if (!m.contains("content") && !m.contains("tool_calls")) m["content"] = "";
    messages.push_back(std::move(m));
  }
  if (dropped_images > 0) {
    log::get(kLoggerName).warn("{} image part(s) dropped: the llama.cpp runtime takes no images", dropped_images);
  }
  if (dropped_other > 0) {
    log::get(kLoggerName).warn("{} content part(s) of unknown type dropped", dropped_other);
  }

  common_chat_templates_inputs inputs;
  inputs.use_jinja = use_jinja;
  inputs.add_generation_prompt = true;
  inputs.reasoning_format = COMMON_REASONING_FORMAT_NONE;
  refused_as_value_error([&] {
    inputs.messages = common_chat_msgs_parse_oaicompat(to_common(messages));
    const Json tools = request.contains("tools") ? request["tools"] : Json();
    inputs.tools = common_chat_tools_parse_oaicompat(to_common(tools));
    const Json choice = request.contains("tool_choice") ? request["tool_choice"] : Json();
    // Only a text choice is parsed; a null or a map falls back to auto.
    inputs.tool_choice = choice.is_string() ? common_chat_tool_choice_parse_oaicompat(choice.get<std::string>())
                                            : COMMON_CHAT_TOOL_CHOICE_AUTO;
    return 0;
  });
  return inputs;
}

}  // namespace tavllm::gguf
