/*
 * Converts the shared request records to and from JSON, and loads a cloud endpoint's settings from
 * a YAML file. Each from_json requires an object, resets the record to its defaults, then reads
 * each known member through member(). An absent or null member therefore keeps its default, and a
 * member of the wrong kind throws argument_type_error naming it. Content items and image_url
 * values that lack a record's shape are kept as raw Json instead of being refused.
 * CloudApiConfig::from_yaml reads and parses the file, picks the top level or its "cloud_api" map,
 * and pulls each key out through yaml_text.
 */
#include "core/types.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>

#include "core/errors.h"

namespace tavllm {
namespace {

// Kind names as the rest of the system prints them in type errors.
const char* kind_of(const Json& v) {
  // Any kind not listed, such as binary, is reported as "int" when is_big_integer accepts it and
  // as "bytes" otherwise.
  switch (v.type()) {
    case Json::value_t::null:
      return "NoneType";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int";
    case Json::value_t::number_float:
      return "float";
    case Json::value_t::string:
      return "str";
    case Json::value_t::array:
      return "list";
    case Json::value_t::object:
      return "dict";
    default:
      return is_big_integer(v) ? "int" : "bytes";
  }
}

// Each from_json calls this first, so a non-object fails with the record's name (e.g.
// "ChatMessage") and the kind found, before any field is touched.
void require_object(const Json& j, std::string_view record) {
  if (!j.is_object()) throw argument_type_error(record, "dict", kind_of(j));
}

// Reading rules shared by every record: a member that is absent or JSON null
// keeps the field's default; a member of another kind is a TypeError that
// names it.
const Json* member(const Json& j, const char* key) {
  // Absent and null both give nullptr, so callers cannot tell them apart; MessagePart's
  // "image_url" avoids this by calling find itself.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// The field keeps its value when the member is absent. Every from_json resets the record first, so
// that value is the default, e.g. role stays "".
void read_text(const Json& j, const char* key, std::string& out) {
  if (const Json* v = member(j, key)) {
    if (!v->is_string()) throw argument_type_error(key, "str", kind_of(*v));
    out = v->get<std::string>();
  }
}

void read_text(const Json& j, const char* key, std::optional<std::string>& out) {
  // Resetting first makes an absent or null member end as nullopt, even in a record that held a
  // value before.
  out.reset();
  if (const Json* v = member(j, key)) {
    if (!v->is_string()) throw argument_type_error(key, "str", kind_of(*v));
    out = v->get<std::string>();
  }
}

template <typename Record>
void read_record(const Json& j, const char* key, Record& out) {
  if (const Json* v = member(j, key)) {
    // The record's own from_json rejects a non-object too, but checking here lets the message name
    // the member key (e.g. "function") instead of the record.
    if (!v->is_object()) throw argument_type_error(key, "dict", kind_of(*v));
    from_json(*v, out);
  }
}

void put_text(Json& j, const char* key, const std::optional<std::string>& v) {
  // Only set optionals are written, so an absent field produces no key rather than a null.
  if (v) j[key] = *v;
}

// An "image_url" member becomes a record when it has the record's shape (a
// map with a text or null "url"); anything else is kept as sent, so nothing a
// client wrote is lost or reinterpreted.
std::variant<ImageUrl, Json> read_image_url(const Json& v) {
  // For example, {"url": "x"} and {"url": null} become ImageUrl records, while {"url": 5}, {} and
  // "x" are returned unchanged as Json.
  if (v.is_object()) {
    auto it = v.find("url");
    if (it != v.end() && (it->is_string() || it->is_null())) {
      ImageUrl record;
      from_json(v, record);
      return record;
    }
  }
  return v;
}

ContentItem read_content_item(const Json& item) {
  // Only an object whose "type" is the text "text" or "image_url" is parsed as a part; {"type":
  // "audio"} or a bare string stays raw. A matching object with a wrongly typed member, e.g.
  // {"type": "text", "text": 5}, throws rather than staying raw.
  if (item.is_object()) {
    auto it = item.find("type");
    if (it != item.end() && it->is_string()) {
      const auto& type = it->get_ref<const std::string&>();
      if (type == "text" || type == "image_url") {
        MessagePart part;
        from_json(item, part);
        return part;
      }
    }
  }
  return item;
}

}  // namespace

const char* to_string(RunStatus status) {
  switch (status) {
    case RunStatus::NORMAL:
      return "NORMAL";
    case RunStatus::FINISH:
      return "FINISH";
    case RunStatus::ERROR:
      return "ERROR";
  }
  // Reached only for a value outside the listed enumerators, such as static_cast<RunStatus>(7).
  return "UNKNOWN";
}

const char* to_string(RetStatus status) {
  switch (status) {
    case RetStatus::SUCCESS:
      return "SUCCESS";
    case RetStatus::FAILED:
      return "FAILED";
  }
  return "UNKNOWN";
}

const char* to_string(SamplingMode mode) {
  switch (mode) {
    case SamplingMode::ARG_MAX:
      return "ARG_MAX";
    case SamplingMode::TOP_P:
      return "TOP_P";
    case SamplingMode::TOP_K:
      return "TOP_K";
  }
  return "UNKNOWN";
}

void to_json(Json& j, const ImageUrl& v) {
  // Starting from an empty object makes an ImageUrl without a url serialise as {} rather than
  // null.
  j = Json::object();
  put_text(j, "url", v.url);
}

void from_json(const Json& j, ImageUrl& v) {
  require_object(j, "image_url");
  read_text(j, "url", v.url);
}

void to_json(Json& j, const MessagePart& v) {
  j = Json::object();
  j["type"] = v.type;
  put_text(j, "text", v.text);
  if (v.image_url) {
    // Either alternative is written back under "image_url", so a raw value, a kept null included,
    // comes out as it was read.
    std::visit([&](const auto& u) { j["image_url"] = Json(u); }, *v.image_url);
  }
}

void from_json(const Json& j, MessagePart& v) {
  require_object(j, "MessagePart");
  // Resetting first means members absent from j end as defaults, not as leftovers from a reused
  // record.
  v = MessagePart{};
  read_text(j, "type", v.type);
  read_text(j, "text", v.text);
  // Unlike the other members, a null "image_url" is kept: it is a value the
  // client sent, distinct from leaving the member out.
  if (auto it = j.find("image_url"); it != j.end()) v.image_url = read_image_url(*it);
}

void to_json(Json& j, const ChatMessage& v) {
  j = Json::object();
  j["role"] = v.role;
  // Monostate content matches neither branch, so no "content" key is written.
  if (const auto* text = std::get_if<std::string>(&v.content)) {
    j["content"] = *text;
  } else if (const auto* items = std::get_if<std::vector<ContentItem>>(&v.content)) {
    Json list = Json::array();
    for (const auto& item : *items) {
      // Each item is written by its own alternative, a MessagePart through its to_json and a raw
      // map as it was kept, preserving list order.
      std::visit([&](const auto& x) { list.push_back(Json(x)); }, item);
    }
    j["content"] = std::move(list);
  }
  put_text(j, "name", v.name);
  put_text(j, "tool_call_id", v.tool_call_id);
  if (v.tool_calls) j["tool_calls"] = *v.tool_calls;
  put_text(j, "reasoning_content", v.reasoning_content);
}

void from_json(const Json& j, ChatMessage& v) {
  require_object(j, "ChatMessage");
  v = ChatMessage{};
  read_text(j, "role", v.role);
  // Absent or null content leaves monostate; a number or a map throws a TypeError listing the
  // accepted kinds.
  if (const Json* c = member(j, "content")) {
    if (c->is_string()) {
      v.content = c->get<std::string>();
    } else if (c->is_array()) {
      std::vector<ContentItem> items;
      items.reserve(c->size());
      for (const auto& item : *c) items.push_back(read_content_item(item));
      v.content = std::move(items);
    } else {
      throw argument_type_error("content", "str, list or None", kind_of(*c));
    }
  }
  read_text(j, "name", v.name);
  read_text(j, "tool_call_id", v.tool_call_id);
  if (const Json* calls = member(j, "tool_calls")) {
    // Only the array itself is checked; its elements are stored as sent and are not parsed into
    // ToolCall records.
    if (!calls->is_array()) throw argument_type_error("tool_calls", "list", kind_of(*calls));
    v.tool_calls = *calls;
  }
  read_text(j, "reasoning_content", v.reasoning_content);
}

void to_json(Json& j, const ToolCallFunction& v) {
  j = Json::object();
  j["name"] = v.name;
  j["arguments"] = v.arguments;
}

void from_json(const Json& j, ToolCallFunction& v) {
  require_object(j, "function");
  v = ToolCallFunction{};
  read_text(j, "name", v.name);
  read_text(j, "arguments", v.arguments);
}

void to_json(Json& j, const ToolCall& v) {
  j = Json::object();
  j["id"] = v.id;
  j["type"] = v.type;
  // operator[] creates the "function" member, and the nested record is serialised straight into
  // it.
  to_json(j["function"], v.function);
}

void from_json(const Json& j, ToolCall& v) {
  require_object(j, "ToolCall");
  v = ToolCall{};
  read_text(j, "id", v.id);
  read_text(j, "type", v.type);
  read_record(j, "function", v.function);
}

void to_json(Json& j, const FunctionDefinition& v) {
  j = Json::object();
  j["name"] = v.name;
  put_text(j, "description", v.description);
  if (v.parameters) j["parameters"] = *v.parameters;
}

void from_json(const Json& j, FunctionDefinition& v) {
  require_object(j, "FunctionDefinition");
  v = FunctionDefinition{};
  read_text(j, "name", v.name);
  read_text(j, "description", v.description);
  if (const Json* p = member(j, "parameters")) {
    // The schema must be an object, but its contents are stored without any validation.
    if (!p->is_object()) throw argument_type_error("parameters", "dict", kind_of(*p));
    v.parameters = *p;
  }
}

void to_json(Json& j, const ChatCompletionTool& v) {
  j = Json::object();
  j["type"] = v.type;
  j["function"] = Json(v.function);
}

void from_json(const Json& j, ChatCompletionTool& v) {
  require_object(j, "ChatCompletionTool");
  v = ChatCompletionTool{};
  read_text(j, "type", v.type);
  read_record(j, "function", v.function);
}

void to_json(Json& j, const RoutingConfig& v) {
  j = Json::object();
  j["original_prompt"] = v.original_prompt;
  j["fixed_prompt"] = v.fixed_prompt;
  j["routing_prompt"] = v.routing_prompt;
  j["path_template"] = v.path_template;
}

void from_json(const Json& j, RoutingConfig& v) {
  require_object(j, "RoutingConfig");
  v = RoutingConfig{};
  read_text(j, "original_prompt", v.original_prompt);
  read_text(j, "fixed_prompt", v.fixed_prompt);
  read_text(j, "routing_prompt", v.routing_prompt);
  read_text(j, "path_template", v.path_template);
}

// Cloud settings file. Messages name the file and the key, never a value:
// the file holds the API key.
namespace {

// Absent and null keys are treated alike: a required one throws and an optional one gives "". A
// map or list throws, while any scalar returns its text, e.g. "model: 7" gives "7".
std::string yaml_text(const YAML::Node& settings, const char* key, const std::string& path, bool required) {
  const YAML::Node node = settings[key];
  if (!node.IsDefined() || node.IsNull()) {
    if (required) throw ValueError("Cloud API config " + path + " lacks '" + key + "'");
    return {};
  }
  if (!node.IsScalar()) throw ValueError("Cloud API config " + path + ": '" + key + "' must be text");
  return node.Scalar();
}

}  // namespace

CloudApiConfig CloudApiConfig::from_yaml(const std::string& path) {
  std::error_code ec;
  // The error_code overload makes a missing path or a failed status check report as not found,
  // rather than throwing filesystem_error.
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw NotFoundError("Cloud API config not found: " + path);
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  // An ifstream that failed to open is already in a failed state, so that failure is caught here.
  if (!in) throw IoError("Cannot read cloud API config: " + path);

  YAML::Node root;
  try {
    // yaml-cpp marks are zero-based, hence the +1 on line and column in the message.
    root = YAML::Load(buffer.str());
  } catch (const YAML::Exception& e) {
    // The parser's message is a fixed grammar text (e.g. "illegal map value");
    // it never quotes the document, so it is safe to pass on.
    throw ValueError("Malformed cloud API config " + path + " (line " + std::to_string(e.mark.line + 1) +
                     ", column " + std::to_string(e.mark.column + 1) + "): " + e.msg);
  }
  // An empty file parses to a null node, so it is refused here as not a mapping.
  if (!root.IsMap()) throw ValueError("Cloud API config " + path + " must be a mapping");
  // Node assignment copies content into the target node, so the section is
  // chosen once instead of re-assigning a Node variable.
  const YAML::Node nested = root["cloud_api"];
  // A "cloud_api" key with no value counts as absent, and the settings are read from the top level
  // instead.
  const bool use_nested = nested.IsDefined() && !nested.IsNull();
  if (use_nested && !nested.IsMap()) {
    throw ValueError("Cloud API config " + path + ": 'cloud_api' must be a mapping");
  }
  const YAML::Node settings = use_nested ? nested : root;

  CloudApiConfig config;
  config.model = yaml_text(settings, "model", path, true);
  config.base_url = yaml_text(settings, "base_url", path, true);
  config.api_key = yaml_text(settings, "api_key", path, false);
  // Absent or null keeps false. A map, a list, or a scalar that yaml-cpp's bool conversion cannot
  // read throws.
  if (const YAML::Node thinking = settings["thinking"]; thinking.IsDefined() && !thinking.IsNull()) {
    bool value = false;
    if (!thinking.IsScalar() || !YAML::convert<bool>::decode(thinking, value)) {
      throw ValueError("Cloud API config " + path + ": 'thinking' must be true or false");
    }
    config.thinking = value;
  }
  return config;
}

}  // namespace tavllm
