// tavllm: serve models over an OpenAI-compatible HTTP API, or ask one
// question from the command line through the same path.
#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "core/files.h"
#include "core/json.h"
#include "server/api_error.h"
#include "server/chat_request.h"
#include "server/chat_service.h"
#include "server/cloud_relay.h"
#include "server/http_server.h"
#include "server/model_host.h"

namespace tavllm::app {
namespace {

struct ServeArgs {
  std::vector<std::string> models;
  std::string host = "127.0.0.1";
  int port = 8080;
  std::string cloud;
};

struct ChatArgs {
  std::string model;
  bool stream = false;
  std::string tools;
  std::string image;
  std::string text;
};

std::vector<std::filesystem::path> as_paths(const std::vector<std::string>& dirs) {
  return {dirs.begin(), dirs.end()};
}

int serve(const ServeArgs& args) {
  // Signals are taken by one waiting thread, so no handler runs inside the
  // request threads or the libraries; every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  ModelHost host(as_paths(args.models), default_runtime_factory());
  std::shared_ptr<CloudRelay> cloud;
  if (!args.cloud.empty()) cloud = make_cloud_relay(args.cloud);
  ChatService service(host, cloud);
  HttpServer server(service, ServerOptions{.host = args.host, .port = args.port});
  const int port = server.bind();

  std::thread waiter([&] {
    int signal = 0;
    sigwait(&signals, &signal);
    std::fprintf(stderr, "tavllm: %s received, shutting down\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
    while (!server.running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    server.stop();
  });
  const std::string base = "http://" + args.host + ":" + std::to_string(port);
  std::printf("tavllm: serving");
  for (const HostedModel& model : host.models()) std::printf(" '%s' (%s)", model.name.c_str(), model.config->backend.c_str());
  std::printf(" on %s\n", base.c_str());
  std::printf("try:  curl -s %s/v1/chat/completions -H 'Content-Type: application/json' "
              "-d '{\"messages\": [{\"role\": \"user\", \"content\": \"Hello\"}]}'\n",
              base.c_str());
  std::fflush(stdout);
  const bool served = server.serve();
  // serve() also returns when the socket fails: release the waiter.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  return served ? 0 : 1;
}

Json chat_body(const ChatArgs& args) {
  Json content = args.text;
  if (!args.image.empty()) {
    std::string url = args.image;
    const bool is_url = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0 ||
                        url.rfind("data:", 0) == 0 || url.rfind("file://", 0) == 0;
    if (!is_url) url = "file://" + std::filesystem::absolute(url).lexically_normal().string();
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
}  // namespace tavllm::app

int main(int argc, char** argv) {
  using namespace tavllm::app;
  CLI::App app{"tavllm: an OpenAI-compatible server for NPU and GGUF models"};
  app.require_subcommand(1);

  ServeArgs serve_args;
  CLI::App* serve_cmd = app.add_subcommand("serve", "Serve model directories over HTTP");
  serve_cmd->add_option("--model", serve_args.models, "Model directory (repeat for several)")->required();
  serve_cmd->add_option("--host", serve_args.host, "Address to listen on")->capture_default_str();
  serve_cmd->add_option("--port", serve_args.port, "Port to listen on")->capture_default_str()->check(CLI::Range(0, 65535));
  serve_cmd->add_option("--cloud", serve_args.cloud, "YAML file describing the cloud API for routed requests")
      ->check(CLI::ExistingFile);

  ChatArgs chat_args;
  CLI::App* chat_cmd = app.add_subcommand("chat", "Ask a model directory one question");
  chat_cmd->add_option("--model", chat_args.model, "Model directory")->required();
  chat_cmd->add_flag("--stream", chat_args.stream, "Print the answer as it is generated");
  chat_cmd->add_option("--tools", chat_args.tools, "JSON file with a list of OpenAI tools")->check(CLI::ExistingFile);
  chat_cmd->add_option("--image", chat_args.image, "Image file path or URL");
  chat_cmd->add_option("text", chat_args.text, "The question")->required();

  CLI11_PARSE(app, argc, argv);
  try {
    if (serve_cmd->parsed()) return serve(serve_args);
    return chat(chat_args);
  } catch (const tavllm::HttpError& e) {
    std::fprintf(stderr, "tavllm: %s\n", e.detail().c_str());
  } catch (const tavllm::Error& e) {
    std::fprintf(stderr, "tavllm: %s\n", e.describe().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavllm: %s\n", e.what());
  } catch (const tavllm::UserInterrupt&) {
    std::fprintf(stderr, "tavllm: interrupted\n");
  }
  return 1;
}
