// Honest requests of the largest shapes seen in real use, for measuring how
// far chat templates' renders stay below their bounds: the largest real tool
// set (197 tools shaped like Twilio's MCP server's) and coding agents'
// conversations whose tool results are source files (3-9 KB up to 101
// messages, 2-6 KB up to 403, 16 results of 256 KB; and 1,003 messages of
// 0.5-1.5 KB, long to render on the templates that look back over the
// earlier messages at every message).
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace tavllm::testing {

// A tool entry of type "function" that wraps the name, the description and the parameter schema.
inline Json honest_tool(const std::string& name, Json params, const std::string& desc) {
  return {{"type", "function"}, {"function", {{"name", name}, {"description", desc}, {"parameters", params}}}};
}
// Builds string properties p0 to p(count-1), the first `required` of which are listed as required;
// for example, count 8 and required 2 give p0 to p7 with p0 and p1 required.
inline Json honest_object_schema(int count, int required, const std::string& desc) {
  Json props = Json::object(), req = Json::array();
  for (int i = 0; i < count; ++i) {
    props["p" + std::to_string(i)] = {{"type", "string"}, {"description", desc}};
    if (i < required) req.push_back("p" + std::to_string(i));
  }
  return {{"type", "object"}, {"properties", props}, {"required", req}};
}
// Three large tools plus 194 tools of eight parameters with 300-character descriptions make 197
// tools.
inline Json twilio_tools() {
  Json t = Json::array();
  t.push_back(
      honest_tool("CreateSiprec", honest_object_schema(205, 2, "The value of a parameter of the stream."), "desc"));
  t.push_back(
      honest_tool("CreateStream", honest_object_schema(205, 3, "The value of a parameter of the stream."), "desc"));
  t.push_back(honest_tool("CreateParticipant", honest_object_schema(50, 4, "A participant setting."), "desc"));
  for (int i = 0; i < 194; ++i)
    t.push_back(honest_tool("Tool" + std::to_string(i), honest_object_schema(8, 2, "The SID of the resource to fetch."),
                            std::string(300, 'd')));
  return t;
}
// Two small tools, of which read_file is the one the generated assistant turns call.
inline Json agent_tools() {
  Json t = Json::array();
  t.push_back(honest_tool("read_file",
                          {{"type", "object"},
                           {"properties", {{"path", {{"type", "string"}, {"description", "Path"}}}}},
                           {"required", {"path"}}},
                          "Read a file of the project."));
  t.push_back(honest_tool("write_file",
                          {{"type", "object"},
                           {"properties", {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
                           {"required", {"path", "content"}}},
                          "Write a file."));
  return t;
}
// A source file of about `bytes` bytes.
inline std::string agent_source_file(int n, size_t bytes) {
  // Functions are appended until the size reaches `bytes`, so the result overshoots by up to one
  // function plus the closing line. Every body contains backslashes and double quotes, which need
  // escaping inside a JSON string.
  std::string s = "// module " + std::to_string(n) + "\n#include \"core/json.h\"\n\nnamespace app {\n";
  int i = 0;
  while (s.size() < bytes) {
    s += "int f" + std::to_string(i) +
         "(const char* s) {\n  if (s[0] == '\\\\') return \"x\\ty\";\n  "
         "return " +
         std::to_string(i * n) + ";\n}\n";
    ++i;
  }
  return s + "}  // namespace app\n";
}
// Produces 2 * turns + 3 messages: a system message and a user message, an assistant call and a
// tool result for each turn, and a closing user message. This gives 101 for 49 turns, 403 for 200,
// 1003 for 500 and 35 for 16.
inline Json agent_messages(int turns, size_t lo, size_t hi) {
  Json m = Json::array();
  m.push_back({{"role", "system"},
               {"content",
                "You are a coding agent. Read files with the tools "
                "before you answer."}});
  m.push_back({{"role", "user"}, {"content", "Find where the render budget is set."}});
  for (int i = 0; i < turns; ++i) {
    const std::string n = std::to_string(i);
    // The call arguments are stored as a serialised JSON string rather than an object.
    m.push_back({{"role", "assistant"},
                 {"content", ""},
                 {"tool_calls",
                  {{{"id", "call_" + n},
                    {"type", "function"},
                    {"function",
                     {{"name", "read_file"}, {"arguments", Json({{"path", "src/module_" + n + ".cc"}}).dump()}}}}}}});
    m.push_back({{"role", "tool"},
                 {"tool_call_id", "call_" + n},
                 {"content", agent_source_file(i, lo + (hi - lo) * ((i * 7919) % 101) / 100)}});
  }
  m.push_back({{"role", "user"}, {"content", "Summarise what you found."}});
  return m;
}

struct HonestConversation {
  const char* name;
  Json messages;
  Json tools;
};

inline const std::vector<HonestConversation>& honest_conversations() {
  // Built once on first use; the large conversations are costly to generate.
  static const std::vector<HonestConversation> value = [] {
    const Json two = Json::array({{{"role", "system"}, {"content", "You are helpful."}},
                                  {{"role", "user"}, {"content", "Send an SMS to Bob."}}});
    // The names give message count and tool result size; the fifth entry pairs the 101-message
    // conversation with the 197-tool set.
    return std::vector<HonestConversation>{
        {"twilio197", two, twilio_tools()},
        {"a101x3-9KB", agent_messages(49, 3000, 9000), agent_tools()},
        {"a403x2-6KB", agent_messages(200, 2000, 6000), agent_tools()},
        {"a35x256KB", agent_messages(16, 256000, 256000), agent_tools()},
        {"twilio197_a101x3-9KB", agent_messages(49, 3000, 9000), twilio_tools()},
        {"a1003x0.5-1.5KB", agent_messages(500, 500, 1500), agent_tools()},
    };
  }();
  return value;
}

}  // namespace tavllm::testing
