// Conversion of BFCL records into function-calling items.
#include <string>

#include "benchmark/datasets/fncall.h"
#include "core/errors.h"
#include "core/json_truth.h"
#include "core/text.h"

namespace tavllm::datasets {
namespace {

// The value of the first of `keys` the record has, whatever it is.
const Json* first_present(const Json& record, std::initializer_list<const char*> keys) {
  // Keys are tried in the order given, so "ground_truth" wins over "expected_tool_calls" and
  // "function" over "functions" and "tools". A key whose value is null still counts as present.
  for (const char* key : keys) {
    if (const auto it = record.find(key); it != record.end()) return &*it;
  }
  return nullptr;
}

// Keeps only "role" and "content". A missing content becomes "", and a non-string content, such as
// a list of parts, is stored as its text form, so every message record carries string content.
Json message_record(const Json& message) {
  Json out = Json::object();
  out["role"] = message["role"];
  const auto content = message.find("content");
  if (content == message.end()) {
    out["content"] = "";
  } else {
    out["content"] = content->is_string() ? *content : Json(text_form(*content));
  }
  return out;
}

bool has_role(const Json& value) { return value.is_object() && value.contains("role"); }

// Only non-negative values shorter than `width` are padded. At width 5, 42 gives "00042", 123456
// stays "123456", and -7 stays "-7".
std::string zero_padded(int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (value >= 0 && digits.size() < static_cast<size_t>(width)) {
    digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  }
  return digits;
}

// True when the possible-answer form is recognised: the first element's
// first member holds a map whose members are all lists.
bool is_possible_answer_form(const Json& source) {
  // expected_calls_of only calls this for a non-empty list whose front is a map, so front() and
  // begin() always have an element to read. For example, [{"add": {"a": [1], "b": [2, 3]}}] is
  // recognised, and a member holding a string is not.
  const Json& first = source.front();
  if (first.empty()) return false;
  const Json& test = first.begin().value();
  if (!test.is_object()) return false;
  for (const auto& [name, value] : test.items()) {
    if (!value.is_array()) return false;
  }
  return true;
}

// A record without either key, or with a value that is not a list, is empty, or does not start
// with a map, expects no calls. A list already in call form is returned unchanged.
Json expected_calls_of(const FncallDataset& loader, const Json& record) {
  const Json* source = first_present(record, {"ground_truth", "expected_tool_calls"});
  if (source == nullptr || !source->is_array() || source->empty() || !source->front().is_object()) {
    return Json::array();
  }
  return is_possible_answer_form(*source) ? loader._fncall_ground_truth_to_expected(*source) : *source;
}

// "javascript" is tested before "java" because "java" is a substring of it. In the other order
// every JavaScript record would be labelled java. For example, id "simple_javascript_3" gives
// "javascript".
std::string language_of(const std::string& category, const std::string& lowered_id) {
  const auto mentions = [&](std::string_view word) {
    return category.find(word) != std::string::npos || lowered_id.find(word) != std::string::npos;
  };
  if (mentions("javascript")) return "javascript";
  if (mentions("java")) return "java";
  return "python";
}

}  // namespace

// A question is either a list of turns, each a list of messages, or a flat list of messages. One
// level of nesting is flattened, and elements without a "role" are dropped. Anything that is not a
// list yields no messages.
Json FncallDataset::_flatten_fncall_question(const Json& question) const {
  Json messages = Json::array();
  if (!question.is_array()) return messages;
  for (const Json& element : question) {
    if (element.is_array()) {
      for (const Json& message : element) {
        if (has_role(message)) messages.push_back(message_record(message));
      }
    } else if (has_role(element)) {
      messages.push_back(message_record(element));
    }
  }
  return messages;
}

// A map may name several functions, and each becomes its own call. Non-map elements are skipped,
// and parameters that are not a map give empty arguments. For example, {"f": {"x": [5], "y": [1,
// 2]}} becomes {"name": "f", "arguments": {"x": 5, "y": [1, 2]}}.
Json FncallDataset::_fncall_ground_truth_to_expected(const Json& gt_list) const {
  if (!gt_list.is_array()) throw argument_type_error("gt_list", "list", kind_name(gt_list));
  Json calls = Json::array();
  for (const Json& element : gt_list) {
    if (!element.is_object()) continue;
    for (const auto& [name, parameters] : element.items()) {
      Json arguments = Json::object();
      if (parameters.is_object()) {
        for (const auto& [parameter, accepted] : parameters.items()) {
          // One acceptable value stands alone, unless it is itself a list:
          // unwrapping [[1, 2]] would turn one list value into alternatives.
          const bool single = accepted.is_array() && accepted.size() == 1 && !accepted.front().is_array();
          arguments[parameter] = single ? accepted.front() : accepted;
        }
      }
      calls.push_back({{"name", name}, {"arguments", std::move(arguments)}});
    }
  }
  return calls;
}

// Item numbers continue from `start_index`, so the files of one category can share a numbering.
// `k` restarts at 0 and only feeds error messages and fallback ids.
Json FncallDataset::_convert(const Json& ds, const std::string& category, int64_t start_index) const {
  if (!ds.is_array()) throw argument_type_error("ds", "list", kind_name(ds));
  Json items = Json::array();
  items.get_ref<Json::array_t&>().reserve(ds.size());
  for (size_t k = 0; k < ds.size(); ++k) {
    items.push_back(convert_record(ds[k], category, start_index + static_cast<int64_t>(k), k));
  }
  return items;
}

Json FncallDataset::convert_record(const Json& record, const std::string& category, int64_t number, size_t k) const {
  const std::string where = category + " record " + std::to_string(k);
  if (!record.is_object()) throw TypeError("FNCALL " + where + " is a " + kind_name(record) + ", not a dict");

  const auto id = record.find("id");
  // The fallback id, such as "simple_3", is used only to guess the language.
  const std::string id_text = id != record.end() ? text_form(*id) : category + "_" + std::to_string(k);

  const auto question = record.find("question");
  Json messages = _flatten_fncall_question(question != record.end() ? *question : Json::array());

  Json tools = Json::array();
  const auto add_tool = [&](const Json& function) {
    if (!function.is_object()) {
      throw TypeError("FNCALL " + where + ": a function is a " + kind_name(function) + ", not a dict");
    }
    tools.push_back(_fncall_function_to_openai_tool(function));
  };
  // A list offers each of its functions. Any other value is taken as a single function unless
  // json_truthy rejects it, in which case the record gets no tools.
  if (const Json* offered = first_present(record, {"function", "functions", "tools"})) {
    if (offered->is_array()) {
      for (const Json& function : *offered) add_tool(function);
    } else if (json_truthy(*offered)) {
      add_tool(*offered);  // a single function stands for a list of one
    }
  }

  // A system message already in the question is kept and no prompt is added. Otherwise one goes
  // first, with the irrelevance prompt only for the category "irrelevance".
  bool has_system = false;
  for (const Json& message : messages) has_system = has_system || message["role"] == "system";
  if (!has_system) {
    const std::string_view prompt = category == "irrelevance" ? _IRRELEVANCE_SYSTEM_PROMPT : _DEFAULT_SYSTEM_PROMPT;
    messages.insert(messages.begin(), Json{{"role", "system"}, {"content", std::string(prompt)}});
  }

  Json item = Json::object();
  // Category "simple" with number 7 gives "fncall_simple_00007".
  item["item_id"] = "fncall_" + category + "_" + zero_padded(number, 5);
  item["category"] = category;
  item["language"] = language_of(category, text::to_lower(id_text));
  item["messages"] = std::move(messages);
  item["tools"] = std::move(tools);
  item["expected_tool_calls"] = expected_calls_of(*this, record);
  return item;
}

}  // namespace tavllm::datasets
