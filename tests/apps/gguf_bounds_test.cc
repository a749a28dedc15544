// The server on GGUF models whose chat templates llama.cpp handles by
// recursion without bounds of its own: requests nested or wide far past
// what the server admits, each sent whole and streamed to models on four
// real templates, are answered (refused where they must be) and the server
// keeps serving.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "server/chat_service.h"
#include "server/http_server.h"
#include "server/model_host.h"
#include "support/deep_templates.h"
#include "support/std_hash_keys.h"
#include "support/temp_dir.h"
#include "support/test_gguf.h"

namespace tavllm::app {
namespace {

using namespace std::chrono_literals;

// Models named for their templates, each answering with a fixed text.
const struct {
  const char* name;
  const char* chat_template;
} kModels[] = {
    {"qwen", "models/templates/Qwen-Qwen2.5-7B-Instruct.jinja"},
    {"gemma", "models/templates/google-gemma-4-31B-it.jinja"},
    {"command-r-plus", "models/templates/CohereForAI-c4ai-command-r-plus-tool_use.jinja"},
    {"minimax", "models/templates/MiniMax-M3.jinja"},
};
constexpr int64_t kContext = 262'144;
// Served beside them for the requests of a million tokens: the largest
// context a model is given.
constexpr const char* kLongModel = "qwen-long";
constexpr int64_t kLongContext = 1'048'576;
constexpr int kDeep = 100'000;
constexpr int kWide = 100'000;

// A request sent to the models, the status it gets and, for a refusal, the
// field its error names ("" for none) and a part of its message.
struct Row {
  const char* name;
  std::function<std::string(const std::string& model)> body;
  long status;
  const char* param;
  const char* message;
};

std::vector<std::string> all_models() {
  std::vector<std::string> names;
  for (const auto& m : kModels) names.push_back(m.name);
  return names;
}

// GGUF models made from their specs and served on a port of their own until
// the object goes.
class ServedGgufs {
 public:
  struct Model {
    std::string name;
    Json spec;  // what make_test_gguf reads
    int64_t context_size;
  };

  explicit ServedGgufs(const std::vector<Model>& models) {
    std::vector<std::filesystem::path> dirs;
    for (const Model& m : models) {
      const std::filesystem::path model_dir = dir_ / m.name;
      std::filesystem::create_directory(model_dir);
      Json settings = Json::object();
      settings["id"] = m.name;
      settings["backend"] = "llama.cpp";
      settings["weights"] = testing::make_test_gguf(m.spec, model_dir).string();
      settings["context_size"] = m.context_size;
      settings["threads"] = 1;
      settings["temperature"] = 0.0;
      std::ofstream(model_dir / "model.json") << dump_json(settings);
      dirs.push_back(model_dir);
      weights_[m.name] = settings["weights"].get<std::string>();
    }
    host_ = std::make_unique<ModelHost>(dirs, default_runtime_factory());
    service_ = std::make_unique<ChatService>(*host_, nullptr);
    server_ = std::make_unique<HttpServer>(*service_, ServerOptions{.port = 0});
    port_ = server_->bind();
    serving_ = std::thread([this] { server_->serve(); });
    while (!server_->running()) std::this_thread::sleep_for(1ms);
  }
  ~ServedGgufs() {
    server_->stop();
    serving_.join();
  }

  http::Response post(const std::string& body) const {
    http::Request request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = body;
    // A hostile render may take many seconds under the sanitizers on a busy
    // machine; the test's own time limit is what ends a hang.
    request.timeout = std::chrono::minutes(5);
    return http::fetch(request);
  }
  long health() const { return http::get("http://127.0.0.1:" + std::to_string(port_) + "/health").status; }
  http::Response plain_question(const std::string& model) const {
    return post(R"({"model": ")" + model + R"(", "messages": [{"role": "user", "content": "Hi"}], "max_tokens": 2})");
  }
  // The model file of `name`.
  const std::string& weights(const std::string& name) { return weights_[name]; }

 private:
  testing::TempDir dir_{"served_ggufs"};
  std::map<std::string, std::string> weights_;
  std::unique_ptr<ModelHost> host_;
  std::unique_ptr<ChatService> service_;
  std::unique_ptr<HttpServer> server_;
  std::thread serving_;
  int port_ = 0;
};

class GgufBounds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::vector<ServedGgufs::Model> models;
    for (const auto& m : kModels) {
      models.push_back({m.name, {{"script", {{{"text", "Scripted answer"}}}}, {"chat_template", m.chat_template}},
                        kContext});
    }
    models.push_back({kLongModel,
                      {{"script", {{{"text", "Scripted answer"}}}}, {"chat_template", kModels[0].chat_template}},
                      kLongContext});
    served_ = new ServedGgufs(models);
  }
  static void TearDownTestSuite() { delete served_; }

  // After each case the server answers and the model answers a plain
  // question.
  static void expect_serving(const std::string& model) {
    EXPECT_EQ(served_->health(), 200);
    const http::Response plain = served_->plain_question(model);
    EXPECT_EQ(plain.status, 200) << model << ": " << plain.body;
  }

  // Sends each row whole and streamed to each of `models`.
  static void run_rows(const std::vector<struct Row>& rows, const std::vector<std::string>& models);

  static ServedGgufs* served_;
};

ServedGgufs* GgufBounds::served_ = nullptr;

// Cases whose requests reach the model, one test per model: each renders and
// answers a long prompt.
class GgufBoundsPerModel : public GgufBounds, public ::testing::WithParamInterface<std::string> {};

// A request that failed with a server error naming `expected`: a 500 when
// whole; a streamed answer has begun before the failure (a model's load, its
// template's render), so it ends with an error event.
void expect_server_error(const http::Response& res, bool stream, const std::string& expected) {
  if (stream) {
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(res.body.find("\"server_error\""), std::string::npos) << res.body.substr(0, 300);
  } else {
    EXPECT_EQ(res.status, 500);
  }
  EXPECT_NE(res.body.find(expected), std::string::npos) << res.body.substr(0, 300);
}

std::string brackets(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A conversation in which the assistant called a tool with `arguments` (JSON
// text of the argument value, given as written), the tool answered `result`
// (a JSON string value) and the user asks on; with `tools`.
std::string conversation(const std::string& model, const std::string& arguments, const std::string& result,
                         const std::string& tools, const std::string& extra = "") {
  return R"({"model": ")" + model + R"(", "max_tokens": 2, "messages": [)" +
         R"({"role": "user", "content": "Weather in Paris?"}, )" +
         R"({"role": "assistant", "content": null, "tool_calls": [{"id": "call_1", "type": "function", )" +
         R"("function": {"name": "get_weather", "arguments": )" + arguments + "}}]}, " +
         R"({"role": "tool", "tool_call_id": "call_1", "content": )" + result + "}, " +
         R"({"role": "user", "content": "Thanks"}], "tools": )" + tools + extra + "}";
}

const std::string kWeather =
    R"([{"type": "function", "function": {"name": "get_weather", "description": "Weather of a city", )"
    R"("parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}])";

std::string tool_with_parameters(const std::string& parameters) {
  return R"([{"type": "function", "function": {"name": "get_weather", "parameters": )" + parameters + "}}]";
}

// `count` copies of `text`, separated by ", ".
std::string repeated(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i > 0 ? ", " : "") + text;
  return out;
}

// before + 0 + after, before + 1 + after, ... (`count` of them), separated by ", ".
std::string numbered(const std::string& before, const std::string& after, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i > 0 ? ", " : "") + before + std::to_string(i) + after;
  return out;
}

// An object schema of `count` text properties p0, p1, ..., all required or none.
std::string properties(int count, bool required) {
  return R"({"type": "object", "properties": {)" + numbered("\"p", R"(": {"type": "string"})", count) + "}" +
         (required ? R"(, "required": [)" + numbered("\"p", "\"", count) + "]" : "") + "}";
}

void GgufBounds::run_rows(const std::vector<Row>& rows, const std::vector<std::string>& models) {
  for (const Row& row : rows) {
    for (const std::string& model : models) {
      for (const bool stream : {false, true}) {
        SCOPED_TRACE(std::string(row.name) + " to " + model + (stream ? ", streamed" : ", whole"));
        std::string body = row.body(model);
        if (stream) body.insert(body.size() - 1, R"(, "stream": true)");
        const http::Response res = served_->post(body);
        ASSERT_EQ(res.status, row.status) << res.body.substr(0, 500);
        if (row.status == 200) {
          if (stream) {
            EXPECT_NE(res.body.find("data: [DONE]"), std::string::npos) << res.body.substr(0, 500);
            EXPECT_EQ(res.body.find("\"error\""), std::string::npos) << res.body.substr(0, 500);
          } else {
            EXPECT_EQ(parse_json(res.body)["choices"][0]["message"]["content"], "Scripted answer");
          }
        } else {
          const Json error = parse_json(res.body)["error"];
          EXPECT_EQ(error["param"], *row.param ? Json(row.param) : Json(nullptr));
          EXPECT_NE(error["message"].get<std::string>().find(row.message), std::string::npos) << error["message"];
        }
      }
      expect_serving(model);
    }
  }
}

const std::string kCallOk = R"("{\"city\": \"Paris\"}")";
const std::string kResultOk = R"("{\"temperature\": 21}")";

// A row's request: the conversation with one tool of these parameters.
std::function<std::string(const std::string&)> with_parameters(std::string parameters) {
  return [parameters = std::move(parameters)](const std::string& m) {
    return conversation(m, kCallOk, kResultOk, tool_with_parameters(parameters));
  };
}

// The texts llama.cpp reads as JSON: past the reader's depth the runtime
// refuses them; at it every template renders them.
TEST_P(GgufBoundsPerModel, TextsReadAsJson) {
  run_rows(
      {
          {"arguments text nested 100,000 deep",
           [](const std::string& m) { return conversation(m, "\"" + brackets(kDeep) + "\"", kResultOk, kWeather); },
           400, "messages[1].tool_calls[0].function.arguments", "its JSON nests 100000 levels deep"},
          {"arguments text at the reader's depth",
           [](const std::string& m) {
             return conversation(m, "\"{\\\"a\\\": " + brackets(255) + "}\"", kResultOk, kWeather);
           },
           200, "", ""},
          {"tool result text nested 100,000 deep",
           [](const std::string& m) { return conversation(m, kCallOk, "\"" + brackets(kDeep) + "\"", kWeather); },
           400, "messages[2].content", "its JSON nests 100000 levels deep"},
          {"tool result text at the reader's depth",
           [](const std::string& m) { return conversation(m, kCallOk, "\"" + brackets(256) + "\"", kWeather); },
           200, "", ""},
      },
      {GetParam()});
}

// Values nested 100,000 deep inside the request: the reader refuses the
// body before any model sees it.
TEST_F(GgufBounds, DeepValues) {
  run_rows(
      {
          {"arguments value nested 100,000 deep",
           [](const std::string& m) { return conversation(m, brackets(kDeep), kResultOk, kWeather); }, 400, "",
           "Nesting deeper than 256 levels"},
          {"content parts nested 100,000 deep",
           [](const std::string& m) {
             return R"({"model": ")" + m + R"(", "messages": [{"role": "user", "content": [)" + brackets(kDeep) +
                    "]}]}";
           },
           400, "", "Nesting deeper than 256 levels"},
          {"tool parameters nested 100,000 deep", with_parameters("{\"a\": " + brackets(kDeep) + "}"), 400, "",
           "Nesting deeper than 256 levels"},
          {"tool choice nested 100,000 deep",
           [](const std::string& m) {
             return conversation(m, kCallOk, kResultOk, kWeather,
                                 R"(, "tool_choice": {"type": )" + brackets(kDeep) + "}");
           },
           400, "", "Nesting deeper than 256 levels"},
      },
      all_models());
}

// Tools 100,000 wide are longer than any context: refused before any
// runtime converts them. Models differ only after that, so one serves.
const char* const kTooLong = "your messages and tools resulted in about";

TEST_F(GgufBounds, WideObjects) {
  run_rows(
      {
          {"100,000 optional properties", with_parameters(properties(kWide, false)), 400, "tools", kTooLong},
          {"100,000 required properties", with_parameters(properties(kWide, true)), 400, "tools", kTooLong},
      },
      {"qwen"});
}

TEST_F(GgufBounds, ManyToolsAndAlternatives) {
  run_rows(
      {
          {"100,000 tools",
           [tools = "[" + numbered(R"({"type": "function", "function": {"name": "f)", R"("}})", kWide) + "]"](
               const std::string& m) { return conversation(m, kCallOk, kResultOk, tools); },
           400, "tools", kTooLong},
          {"100,000 alternatives",
           with_parameters(R"({"type": "object", "properties": {"a": {"anyOf": [)" +
                           repeated(R"({"type": "string"})", kWide) + "]}}}"),
           400, "tools", kTooLong},
      },
      {"qwen"});
  for (const auto& m : kModels) EXPECT_EQ(served_->plain_question(m.name).status, 200) << m.name;
}

// Tools that fit the context but would cost llama.cpp's conversion too
// much are refused naming them.
TEST_F(GgufBounds, CostlyObjects) {
  run_rows(
      {
          {"20,000 optional properties", with_parameters(properties(20'000, false)), 400, "tools[0]",
           "20,000 properties in one object, more than the 512"},
          {"257 optional properties", with_parameters(properties(257, false)), 400, "tools[0]",
           "257 optional properties in one object, more than the 256"},
      },
      all_models());
}

TEST_F(GgufBounds, CostlyEnum) {
  run_rows(
      {
          {"an enum of 50,000 values",
           with_parameters(R"({"type": "object", "properties": {"a": {"enum": [)" + numbered("\"v", "\"", 50'000) +
                           "]}}}"),
           400, "tools", "schema units"},
      },
      all_models());
}

// Members by the hundred thousand, and names a client chose to share one
// std::hash value, reach llama.cpp in linear time (before, each row took a
// minute or more): a tool call carrying 180,000 members more than llama.cpp
// reads, in its record and in its function, is answered; a tool listing
// 100,000 "required" names is refused for its size, chosen names as
// ordinary ones. Then every model answers.
TEST_F(GgufBounds, ManyMembersAndChosenNames) {
  constexpr size_t kMembers = 180'000;
  constexpr size_t kNames = 100'000;
  const std::vector<std::string> ordinary = testing::ordinary_texts(kMembers);
  const std::vector<std::string> chosen = testing::texts_sharing_std_hash(kNames, testing::KeyBytes::kAscii);
  const std::vector<std::string> ordinary_names(ordinary.begin(), ordinary.begin() + kNames);
  // `keys` as members "key": 1, each followed by ", ".
  const auto members = [](const std::vector<std::string>& keys) {
    std::string out;
    for (const std::string& key : keys) out += dump_json(Json(key)) + ": 1, ";
    return out;
  };
  const auto with_call = [](std::string call) {
    return [call = std::move(call)](const std::string& m) {
      return R"({"model": ")" + m + R"(", "max_tokens": 2, "messages": [)" +
             R"({"role": "user", "content": "Weather in Paris?"}, )" +
             R"({"role": "assistant", "content": null, "tool_calls": [)" + call + "]}, " +
             R"({"role": "tool", "tool_call_id": "call_1", "content": "21"}, )" +
             R"({"role": "user", "content": "Thanks"}], "tools": )" + kWeather + "}";
    };
  };
  const auto required = [](const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + dump_json(Json(name));
    return R"({"type": "object", "properties": {"city": {"type": "string"}}, "required": [)" + list + "]}";
  };
  // The first or the second half of `keys`.
  const auto half = [](const std::vector<std::string>& keys, size_t which) {
    const auto middle = keys.begin() + static_cast<std::ptrdiff_t>(keys.size() / 2);
    return which == 0 ? std::vector<std::string>(keys.begin(), middle) : std::vector<std::string>(middle, keys.end());
  };
  run_rows(
      {
          {"180,000 extra members, half in a tool call's record and half in its function",
           with_call(R"({"id": "call_1", "type": "function", )" + members(half(ordinary, 0)) +
                     R"("function": {)" + members(half(ordinary, 1)) +
                     R"("name": "get_weather", "arguments": "{\"city\": \"Paris\"}"}})"),
           200, "", ""},
          {"100,000 required names sharing one hash", with_parameters(required(chosen)), 400, "tools",
           "schema units"},
          {"100,000 ordinary required names", with_parameters(required(ordinary_names)), 400, "tools",
           "schema units"},
      },
      {kLongModel});
  for (const auto& m : kModels) EXPECT_EQ(served_->plain_question(m.name).status, 200) << m.name;
}

// At the limits every template converts the tools and answers.
TEST_P(GgufBoundsPerModel, ToolsAtTheLimits) {
  run_rows(
      {
          {"256 optional properties", with_parameters(properties(256, false)), 200, "", ""},
          {"512 required properties", with_parameters(properties(512, true)), 200, "", ""},
      },
      {GetParam()});
}

INSTANTIATE_TEST_SUITE_P(EachTemplate, GgufBoundsPerModel, ::testing::ValuesIn(all_models()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& c : name) c = c == '-' ? '_' : c;
                           return name;
                         });

// A model whose GGUF holds a chat template with one rule of the grammar
// nested or chained 100,000 deep, or a macro that calls itself without end,
// served beside a sound one: each request to it, whole or streamed, fails
// naming the model and the reason, and the server and the sound model keep
// answering.
struct DeepTemplate {
  std::string name;
  std::string text;
  std::string reason;
};

void PrintTo(const DeepTemplate& deep, std::ostream* out) { *out << deep.name; }

std::vector<DeepTemplate> deep_templates() {
  std::vector<DeepTemplate> out;
  for (const testing::TemplateRule& rule : testing::kTemplateRules) {
    out.push_back({rule.name, rule.text(kDeep), "template nested too deeply: more than 1000 levels (line 1)"});
  }
  out.push_back({"endless_macro",
                 std::string("{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}{{ f(0) }}") + testing::kTemplateMessages,
                 "it recurses too deeply: maximum recursion depth exceeded"});
  return out;
}

class GgufDeepTemplate : public ::testing::TestWithParam<DeepTemplate> {
 protected:
  void SetUp() override {
    const Json answer = {{{"text", "Scripted answer"}}};
    served_ = std::make_unique<ServedGgufs>(std::vector<ServedGgufs::Model>{
        {"sound", {{"script", answer}, {"chat_template", "models/templates/Qwen-Qwen2.5-7B-Instruct.jinja"}}, 4096},
        {"deep", {{"script", answer}, {"chat_template_text", GetParam().text}}, 4096}});
  }

  std::unique_ptr<ServedGgufs> served_;
};

TEST_P(GgufDeepTemplate, EveryRequestFailsAndTheServerServesOn) {
  const std::string expected =
      "The chat template of " + served_->weights("deep") + " cannot be used: " + GetParam().reason;
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const http::Response res = served_->post(
        std::string(R"({"model": "deep", "messages": [{"role": "user", "content": "Hi"}], "stream": )") +
        (stream ? "true" : "false") + "}");
    expect_server_error(res, stream, expected);
    EXPECT_EQ(served_->health(), 200);
    const http::Response sound = served_->plain_question("sound");
    EXPECT_EQ(sound.status, 200) << sound.body;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryRule, GgufDeepTemplate, ::testing::ValuesIn(deep_templates()),
                         [](const ::testing::TestParamInfo<DeepTemplate>& info) { return info.param.name; });

// A GGUF whose template passes the load check but takes a hostile path on
// some other conversation (past five messages, on a message's content, on a
// tool's name, without tools as llama.cpp's load-time probes render it, or
// after a name where the check's trial render stops), served beside a sound
// model. The request that triggers it, whole and streamed, fails naming the
// model and the bound (or the load does, when llama.cpp's probes trigger
// it), or with the error of an integer operation C++ would trap on or leave
// undefined; an ordinary chat to it still answers where the load succeeded, and
// the server and the model beside it keep serving.
struct HostileTemplate {
  std::string name;
  std::string text;
  std::string tool_use_text;
  std::string request;  // the messages and tools of the request that triggers it
  // "failed: <bound>" or "cannot be used: <bound>" after "The chat template of
  // <weights> ", else a part of the message of a render that failed
  std::string failure;
  bool load_fails = false;  // for a failure of the second kind
};

void PrintTo(const HostileTemplate& h, std::ostream* out) { *out << h.name; }

std::string six_messages(const std::string& last) {
  std::string out = R"("messages": [)";
  for (int i = 0; i < 5; ++i) {
    out += std::string(R"({"role": ")") + (i % 2 == 0 ? "user" : "assistant") + R"(", "content": "m)" +
           std::to_string(i) + R"("}, )";
  }
  return out + R"({"role": "user", "content": ")" + last + R"("}])";
}

// `count` names `prefix`0, `prefix`1, ... each followed by `suffix`, joined by
// ", " (with no prefix: `suffix` alone, `count` times).
std::string names(const std::string& prefix, int count, const std::string& suffix) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += (i ? ", " : "") + (prefix.empty() ? std::string() : prefix + std::to_string(i)) + suffix;
  }
  return out;
}

std::vector<HostileTemplate> hostile_templates() {
  const std::string endless = "{% macro f(n) %}{{ f(n + 1) }}{% endmacro %}";
  const std::string past_five = "{% if messages|length > 5 %}";
  const std::string six = six_messages("Hi");
  const std::string tools = R"(, "tools": )" + kWeather;
  std::string ifs;
  for (int i = 0; i < 200; ++i) ifs += "{% if v is mapping %}";
  ifs += "{% for k in v %}{{ walk(v[k]) }}{% endfor %}";
  for (int i = 0; i < 200; ++i) ifs += "{% endif %}";
  std::string arguments = "1";
  for (int i = 0; i < 120; ++i) arguments = R"({\"a\": )" + arguments + "}";
  const std::string too_deep = "maximum recursion depth exceeded";
  const std::string kilobyte(1024, 'x');  // a text of one part
  std::string args80;
  for (int i = 0; i < 80; ++i) args80 += i ? ", ns.s" : "ns.s";
  return {
      {"endless_macro_past_five_messages", endless + past_five + "{{ f(0) }}{% endif %}" + testing::kTemplateMessages,
       "", six, "failed: " + too_deep},
      {"endless_macro_on_content",
       endless + "{% for m in messages %}{% if m.content == 'boom' %}{{ f(0) }}{% endif %}{% endfor %}" +
           testing::kTemplateMessages,
       "", R"("messages": [{"role": "user", "content": "boom"}])", "failed: " + too_deep},
      {"endless_call_block_on_tool_name",
       endless + "{% macro w() %}{{ caller() }}{% endmacro %}{% for t in tools %}"
                 "{% if t.function.name == 'boom' %}{% call w() %}{{ f(0) }}{% endcall %}{% endif %}{% endfor %}" +
           testing::kTemplateMessages,
       "",
       R"("messages": [{"role": "user", "content": "Hi"}], "tools": [{"type": "function", "function": )"
       R"({"name": "boom", "parameters": {"type": "object", "properties": {}}}}])",
       "failed: " + too_deep},
      {"self_holding_list_printed",
       "{% set l = [] %}" + past_five + "{% set _ = l.append(l) %}{{ l }}{% endif %}" + testing::kTemplateMessages, "",
       six, "failed: " + too_deep},
      {"range_of_a_billion", past_five + "{% for i in range(1000000000) %}{% endfor %}{% endif %}" +
                                 testing::kTemplateMessages,
       "", six, "failed: template rendering exceeded its limit of"},
      {"recursive_walk_of_deep_arguments",
       "{% macro walk(v) %}" + ifs + "{% endmacro %}{% for m in messages %}{% if m.tool_calls %}"
                                      "{{ walk(m.tool_calls[0].function.arguments) }}{% endif %}{% endfor %}" +
           testing::kTemplateMessages,
       "",
       R"("messages": [{"role": "user", "content": "Hi"}, {"role": "assistant", "content": "", "tool_calls": [)"
       R"({"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": ")" +
           arguments + R"("}}]}, {"role": "tool", "tool_call_id": "call_1", "content": "20"}])" + tools,
       "failed: " + too_deep},
      {"tool_use_template_past_five_messages", testing::kTemplateMessages,
       endless + past_five + "{{ f(0) }}{% endif %}" + testing::kTemplateMessages, six + tools,
       "failed: " + too_deep},
      // llama.cpp's capability probes have no tools: the load fails.
      {"endless_macro_without_tools",
       endless + "{% if not tools %}{{ f(0) }}{% endif %}" + testing::kTemplateMessages, "", six,
       "cannot be used: " + too_deep},
      // The check's trial render stops at strftime_now (Jinja2 lacks it);
      // llama.cpp's probes go on.
      {"endless_macro_after_strftime_now",
       endless + "{{ strftime_now('%Y') }}{{ f(0) }}" + testing::kTemplateMessages, "", six,
       "cannot be used: " + too_deep},
      // Integer operations that trap, overflow or are undefined in C++.
      {"divisible_by_zero", past_five + "{{ 5 is divisibleby(0) }}{% endif %}" + testing::kTemplateMessages, "",
       six, "integer division or modulo by zero"},
      {"divisible_by_zero_at_load", "{{ 5 is divisibleby(0) }}" + std::string(testing::kTemplateMessages), "", six,
       "integer division or modulo by zero", true},
      {"minimum_divided_by_minus_one",
       past_five +
           "{% if (-9223372036854775807 - 1) is divisibleby(-1) and (-9223372036854775807 - 1) % -1 == 0 %}"
           "{{ raise_exception('evaluated') }}{% endif %}{% endif %}" + testing::kTemplateMessages,
       "", six, "Jinja Exception: evaluated"},
      {"integer_overflow", past_five + "{{ 9223372036854775807 + 1 }}{% endif %}" + testing::kTemplateMessages, "",
       six, "integer overflow in addition"},
      // Work that is charged for what it costs: a key of a million parts
      // hashed, case-tested or searched for without end, and a text of a
      // million parts formatted 80 times.
      {"key_of_a_million_parts_looked_up",
       "{% set ns = namespace(s='x') %}" + past_five +
           "{% for i in range(20) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}{% set d = {ns.s: 1} %}"
           "{% for i in range(1000000) %}{% if ns.s in d %}{% endif %}{% endfor %}{% endif %}" +
           testing::kTemplateMessages,
       "", six, "failed: template rendering exceeded its limit of"},
      {"case_test_of_a_million_parts",
       "{% set ns = namespace(s='x') %}" + past_five +
           "{% for i in range(20) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}"
           "{% for i in range(1000000) %}{% if ns.s is lower %}{% endif %}{% endfor %}{% endif %}" +
           testing::kTemplateMessages,
       "", six, "failed: template rendering exceeded its limit of"},
      {"search_of_a_needle_of_a_million_parts",
       "{% set ns = namespace(s='x') %}" + past_five +
           "{% for i in range(20) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}{% set n = ns.s ~ 'y' %}"
           "{% for i in range(1000000) %}{% if n in ns.s %}{% endif %}{% endfor %}{% endif %}" +
           testing::kTemplateMessages,
       "", six, "failed: template rendering exceeded its limit of"},
      {"text_of_a_million_parts_formatted",
       "{% set ns = namespace(s='x') %}" + past_five +
           "{% for i in range(20) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}{{ ('{}' * 80).format(" + args80 +
           ") }}{% endif %}" + testing::kTemplateMessages,
       "", six, "failed: template rendering exceeded its limit of"},
      // Bytes written are charged as steps: a width or a replacement of a
      // megabyte per line or per byte, without end.
      {"lines_indented_by_a_million",
       past_five + "{% for i in range(1000000) %}{% set x = ('a\n' * 50)|indent(1000000) %}{% endfor %}{% endif %}" +
           testing::kTemplateMessages,
       "", six, "failed: template rendering exceeded its limit of"},
      {"nothing_replaced_by_a_megabyte",
       "{% set ns = namespace(s='" + kilobyte + "') %}" + past_five +
           "{% for i in range(10) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}"
           "{% for i in range(1000000) %}{% set x = ('a' * 50).replace('', ns.s) %}{% endfor %}{% endif %}" +
           testing::kTemplateMessages,
       "", six, "failed: template rendering exceeded its limit of"},
      // Linear work inside one call: the front of a long list popped, a
      // call binding each of 2,000 parameters, a float of 309 digits
      // printed; and a key of a namespace of 4,000 set (a lookup, no scan).
      {"front_of_400000_items_popped",
       past_five + "{% set l = range(400000)|list %}{% for i in range(400000) %}{% set x = l.pop(0) %}{% endfor %}"
                   "{% endif %}" + testing::kTemplateMessages,
       "", six, "failed: template rendering exceeded its limit of"},
      {"macro_of_2000_parameters", "{% macro f(" + names("p", 2000, "") + ") %}{% endmacro %}" + past_five +
                                       "{% for i in range(1000000) %}{% set x = f(" + names("", 2000, "1") +
                                       ") %}{% endfor %}{% endif %}" + testing::kTemplateMessages,
       "", six, "failed: template rendering exceeded its limit of"},
      {"key_of_a_namespace_of_4000_set",
       "{% set ns = namespace(" + names("k", 4000, "=0") + ") %}" + past_five +
           "{% for i in range(1000000) %}{% set ns.k3999 = i %}{% endfor %}{% endif %}" + testing::kTemplateMessages,
       "", six, "failed: template rendering exceeded its limit of"},
      {"float_of_309_digits_printed",
       "{% set ns = namespace(f=1.0) %}" + past_five +
           "{% for i in range(307) %}{% set ns.f = ns.f * 10.0 %}{% endfor %}"
           "{% for i in range(10000000) %}{% set x = ns.f|string %}{% endfor %}{% endif %}" +
           testing::kTemplateMessages,
       "", six, "failed: template rendering exceeded its limit of"},
      // A failure named by a text of 32 MB: cut where it is made.
      {"test_named_by_32_MB",
       "{% set ns = namespace(s='" + kilobyte + "') %}" + past_five +
           "{% for i in range(15) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}"
           "{% set x = [1]|selectattr(ns.s|upper, 2) %}{% endif %}" + testing::kTemplateMessages,
       "", six, "selectattr: unknown test 'XXXXXXXX"},
      // What a value keeps is charged: an undefined value keeps the name it
      // was looked up by, here 100 KB, appended without end; a missing key
      // of 32 MB is named in its error only as far as the error keeps.
      {"undefined_name_of_100_KB_kept",
       past_five + "{% set l = [] %}{% for i in range(1000000) %}{% set _ = l.append(" + std::string(100000, 'u') +
           ") %}{% endfor %}{% endif %}" + testing::kTemplateMessages,
       "", six, "failed: template rendering exceeded its limit of"},
      {"missing_key_named_by_32_MB",
       "{% set ns = namespace(s='" + kilobyte + "') %}" + past_five +
           "{% for i in range(15) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}"
           "{% set x = [{'a': 1}]|join(attribute=ns.s|upper) %}{% endif %}" + testing::kTemplateMessages,
       "", six, "Key 'XXXXXXXX"},
      // llama.cpp's probes spin: the load fails within its budget.
      {"spin_at_load",
       "{% if not tools %}{% for i in range(100000) %}{% for j in range(100000) %}{% endfor %}{% endfor %}"
       "{% endif %}" + std::string(testing::kTemplateMessages),
       "", six, "cannot be used: template rendering exceeded its limit of"},
  };
}

class GgufHostileTemplate : public ::testing::TestWithParam<HostileTemplate> {
 protected:
  void SetUp() override {
    const Json answer = {{{"text", "Scripted answer"}}};
    Json spec = {{"script", answer}, {"chat_template_text", GetParam().text}};
    if (!GetParam().tool_use_text.empty()) spec["tool_use_template_text"] = GetParam().tool_use_text;
    served_ = std::make_unique<ServedGgufs>(std::vector<ServedGgufs::Model>{
        {"sound", {{"script", answer}, {"chat_template", "models/templates/Qwen-Qwen2.5-7B-Instruct.jinja"}}, 4096},
        {"hostile", spec, 4096}});
  }

  std::unique_ptr<ServedGgufs> served_;
};

TEST_P(GgufHostileTemplate, FailsNamedAndTheServerServesOn) {
  const HostileTemplate& h = GetParam();
  const bool named = h.failure.starts_with("failed: ") || h.failure.starts_with("cannot be used: ");
  const std::string expected = named ? "The chat template of " + served_->weights("hostile") + " " + h.failure
                                     : h.failure;
  const bool load_fails = h.load_fails || h.failure.starts_with("cannot be used");
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const http::Response res = served_->post(R"({"model": "hostile", "max_tokens": 2, )" + h.request +
                                             R"(, "stream": )" + (stream ? "true" : "false") + "}");
    expect_server_error(res, stream, expected);
    EXPECT_EQ(served_->health(), 200);
    EXPECT_EQ(served_->plain_question("hostile").status, load_fails ? 500 : 200);
    const http::Response sound = served_->plain_question("sound");
    EXPECT_EQ(sound.status, 200) << sound.body;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryForm, GgufHostileTemplate, ::testing::ValuesIn(hostile_templates()),
                         [](const ::testing::TestParamInfo<HostileTemplate>& info) { return info.param.name; });

// A template that raises a text of a megabyte on its hostile path (past five
// messages, or without tools as llama.cpp's load-time probes render it; at
// 50 MB a bound of llama.cpp's engine ends the render before the raise). Each
// request, whole and streamed, fails with the raised text cut (by llama.cpp's
// engine or by gguf_engine, both with the same mark) in an answer of a few
// KB; the server and both models serve on as above.
class GgufHugeRaise : public GgufHostileTemplate {};

std::vector<HostileTemplate> huge_raises() {
  // A text of a thousand parts of a kilobyte: the size is what is cut.
  const std::string raise = "{{ raise_exception('" + std::string(1000, 'x') + "' * 1000) }}";
  return {
      {"past_five_messages", "{% if messages|length > 5 %}" + raise + "{% endif %}" + testing::kTemplateMessages, "",
       six_messages("Hi"), "failed: "},
      {"without_tools", "{% if not tools %}" + raise + "{% endif %}" + testing::kTemplateMessages, "",
       six_messages("Hi"), "cannot be used: "},
  };
}

TEST_P(GgufHugeRaise, FailsWithTheTextCutAndTheServerServesOn) {
  const HostileTemplate& h = GetParam();
  const bool load_fails = h.failure.starts_with("cannot be used");
  // Past the load, llama.cpp's engine ends the render with the raise as it
  // ends one at a bound (naming the model) or as any other failure.
  std::vector<std::string> prefixes = {"ValueError: The chat template of " + served_->weights("hostile") + " " +
                                       h.failure};
  if (!load_fails) prefixes.push_back("ValueError: llama.cpp could not render the chat template: ");
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "whole");
    const http::Response res = served_->post(R"({"model": "hostile", "max_tokens": 2, )" + h.request +
                                             R"(, "stream": )" + (stream ? "true" : "false") + "}");
    EXPECT_EQ(res.status, stream ? 200 : 500);
    EXPECT_LT(res.body.size(), 16u * 1024) << res.body.substr(0, 300);
    // The whole answer is the error; a streamed one ends with its event.
    const size_t event = stream ? res.body.find("data: {\"error\"") : 0;
    ASSERT_NE(event, std::string::npos) << res.body.substr(0, 300);
    const size_t start = stream ? event + 6 : 0;  // after "data: "
    const std::string message =
        parse_json(res.body.substr(start, res.body.find('\n', start) - start))["error"]["message"];
    EXPECT_TRUE(std::any_of(prefixes.begin(), prefixes.end(),
                            [&](const std::string& prefix) { return message.starts_with(prefix); }))
        << message.substr(0, 300);
    EXPECT_TRUE(message.ends_with(" more bytes cut]")) << message.substr(0, 300);
    EXPECT_EQ(served_->health(), 200);
    EXPECT_EQ(served_->plain_question("hostile").status, load_fails ? 500 : 200);
    const http::Response sound = served_->plain_question("sound");
    EXPECT_EQ(sound.status, 200) << sound.body;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, GgufHugeRaise, ::testing::ValuesIn(huge_raises()),
                         [](const ::testing::TestParamInfo<HostileTemplate>& info) { return info.param.name; });

}  // namespace
}  // namespace tavllm::app
