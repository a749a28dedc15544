// `tavllm chat`: one question to a model directory, through the same path as
// an HTTP request.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "commands.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "server/chat_request.h"
#include "server/chat_service.h"
#include "server/model_host.h"

namespace tavllm::app {
namespace {

struct ChatArgs {
  std::string model;
  bool stream = false;
  std::string tools;
  std::string image;
  std::string text;
  bool verbose = false;
};

bool is_image_url(const std::string& value) {
  return value.rfind("http://", 0) == 0 || value.rfind("https://", 0) == 0 || value.rfind("data:", 0) == 0 ||
         value.rfind("file://", 0) == 0;
}

Json chat_body(const ChatArgs& args) {
  Json content = args.text;
  if (!args.image.empty()) {
    std::string url = args.image;
    if (!is_image_url(url)) url = "file://" + std::filesystem::absolute(url).lexically_normal().string();
    content = Json::array({Json{{"type", "text"}, {"text", args.text}},
                           Json{{"type", "image_url"}, {"image_url", Json{{"url", url}}}}});
  }
  Json body = Json::object();
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", std::move(content)}}});
  if (!args.tools.empty()) body["tools"] = parse_json(fs::read_file(args.tools));
  if (args.stream) body["stream"] = true;
  return body;
}

int chat(const ChatArgs& args) {
  // The answer is the output: the runtimes' progress lines only on request.
  if (!args.verbose) {
    log::set_default_level(spdlog::level::warn);
    setenv("LLMSDK_LOG_LEVEL", "WARN", /*overwrite=*/0);  // the SDK's own lines; an explicit setting wins
  }
  ModelHost host({args.model}, default_runtime_factory());
  ChatService service(host, nullptr);
  ChatRequest request = parse_chat_request(dump_json(chat_body(args)), std::nullopt);
  if (!request.stream) {
    Json answer = service.complete(request);
    const Json& message = answer["choices"][0]["message"];
    if (message["content"].is_string()) std::cout << message["content"].get<std::string>() << "\n";
    if (message.contains("tool_calls")) std::cout << dump_json(message["tool_calls"], {.indent = 2}) << "\n";
    return 0;
  }
  HostedModel& model = service.admit(request);
  service.stream(request, model, [](const Json& chunk) {
    const Json& choices = chunk["choices"];
    if (choices.empty()) return true;
    const Json& delta = choices[0]["delta"];
    if (auto it = delta.find("content"); it != delta.end() && it->is_string()) {
      std::cout << it->get<std::string>() << std::flush;
    }
    if (auto it = delta.find("tool_calls"); it != delta.end()) {
      std::cout << "\n" << dump_json(*it, {.indent = 2});
    }
    return true;
  });
  std::cout << "\n";
  return 0;
}

}  // namespace

void add_chat_command(CLI::App& app, int& exit_code) {
  auto args = std::make_shared<ChatArgs>();
  CLI::App* cmd = app.add_subcommand("chat", "Ask a model directory one question");
  cmd->add_option("--model", args->model, "Model directory")->required();
  cmd->add_flag("--stream", args->stream, "Print the answer as it is generated");
  cmd->add_option("--tools", args->tools, "JSON file with a list of OpenAI tools")->check(CLI::ExistingFile);
  cmd->add_option("--image", args->image, "Image file path or URL")
      ->check(CLI::Validator(
          [](const std::string& value) {
            return is_image_url(value) || std::filesystem::is_regular_file(value)
                       ? std::string()
                       : "No image file at " + value;
          },
          "PATH or URL"));
  cmd->add_option("text", args->text, "The question")->required();
  cmd->add_flag("--verbose", args->verbose, "Also print the runtime's log lines");
  cmd->callback([args, &exit_code] { exit_code = chat(*args); });
}

}  // namespace tavllm::app
