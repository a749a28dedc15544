// `tavllm serve`, `chat` and `bench run` as processes started from a shell
// whose stack limit (`ulimit -s`) is small or unlimited, on a model whose
// chat template is the deepest the engine accepts. The main thread's stack
// is that limit and a default thread's is the limit or 2 MiB when it is
// unlimited: less than that template takes, the more so in a sanitizer
// build. The threads that render it have the work threads' stack, so every
// request is answered and the server lives on.
#include <gtest/gtest.h>

#ifdef TAVLLM_PROGRAM

#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_cli.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "core/work_thread.h"
#include "promptcraft/jinja/errors.h"
#include "promptcraft/jinja/template.h"
#include "support/child_process.h"
#include "support/fake_hub.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tavllm {
namespace {

constexpr const char* kMockAnswer = "Hello,  world! This is a mock LLM response.";
// What the shell exits with when it cannot set the limit (an unlimited
// stack needs an unlimited hard limit).
constexpr int kNoLimit = 97;

std::string repeat_text(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Of the templates the engine compiles, the one that takes the most stack:
// a chain of calls of a bound method that returns itself (the "calls" rule
// of tests/data/jinja/nesting.json), as long as the nesting limit lets it
// be. It renders "True". Of every rule of the grammar at its limit, this
// one took the most stack in the plain and the sanitizer builds
// (core/work_thread.h).
std::string deepest_template() {
  const auto source = [](int links) {
    return "{% set d = {} %}{% set _ = d.update({'g': d.get}) %}{{ d.get('g')" + repeat_text("('g')", links) +
           " is defined }}";
  };
  const auto compiles = [&](int links) {
    try {
      jinja::Template::compile(source(links));
      return true;
    } catch (const jinja::TemplateSyntaxError& e) {
      if (std::string(e.what()).find("template nested too deeply") == std::string::npos) throw;
      return false;
    }
  };
  // The limit lies between: compiling near it takes the stack this test is
  // about, hence the work thread.
  const int links = run_on_work_thread([&] {
    int lo = 1;
    int hi = 10000;
    EXPECT_TRUE(compiles(lo));
    EXPECT_FALSE(compiles(hi));
    while (lo + 1 < hi) {
      const int mid = (lo + hi) / 2;
      (compiles(mid) ? lo : hi) = mid;
    }
    return lo;
  });
  EXPECT_GT(links, 900) << "the nesting limit is 1,000 levels";
  return source(links);
}

// A model directory of the mock NPU model whose chat template is `chat_template`.
class DeepTemplateModel {
 public:
  explicit DeepTemplateModel(const std::string& chat_template) {
    const std::filesystem::path example =
        std::filesystem::path(TAVLLM_TEST_DATA_DIR) / ".." / ".." / "examples" / "mock-npu";
    Json config = parse_json(fs::read_file(example / "model.json"));
    config["id"] = "deep";
    config["chat_format"] = chat_template;
    fs::write_file_atomic(dir_ / "model.json", dump_json(config));
  }
  std::string path() const { return dir_.path().string(); }

 private:
  testing::TempDir dir_{"deep_template"};
};

// The program started through `sh -c 'ulimit -s LIMIT; exec ...'`, its
// standard output and error on one pipe.
class LimitedProgram : public testing::ChildProcess {
 public:
  LimitedProgram(const std::string& limit, const std::vector<std::string>& args)
      : ChildProcess(command(limit, args)) {}

 private:
  static std::vector<std::string> command(const std::string& limit, const std::vector<std::string>& args) {
    const std::string script = "ulimit -s \"$1\" || exit " + std::to_string(kNoLimit) + "; shift; exec \"$@\"";
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh", limit, TAVLLM_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// The limits: 640 KiB, less than the template takes in the plain build, and
// unlimited, where a default thread has 2 MiB, less than it takes under
// AddressSanitizer.
const char* const kLimits[] = {"640", "unlimited"};

class StackLimit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { model_ = std::make_unique<DeepTemplateModel>(deepest_template()); }
  static void TearDownTestSuite() { model_.reset(); }
  static inline std::unique_ptr<DeepTemplateModel> model_;
};

// A chat answer: the mock's text, or (should the engine come to refuse the
// template when it renders) an OpenAI error object naming a template error;
// never a dropped connection.
void expect_answered(const http::Response& response, bool streamed) {
  if (response.status == 200) {
    if (streamed) {
      std::string text;
      for (size_t at = 0; (at = response.body.find("data: {", at)) != std::string::npos; ++at) {
        const Json chunk = parse_json(response.body.substr(at + 6, response.body.find("\n\n", at) - at - 6));
        const Json& choices = chunk.at("choices");
        if (choices.empty()) continue;
        if (const Json& delta = choices[0].at("delta"); delta.contains("content")) {
          text += delta["content"].get<std::string>();
        }
      }
      EXPECT_EQ(text, std::string(kMockAnswer) + "\n");
      EXPECT_NE(response.body.find("data: [DONE]"), std::string::npos);
    } else {
      EXPECT_EQ(parse_json(response.body)["choices"][0]["message"]["content"], kMockAnswer);
    }
    return;
  }
  EXPECT_GE(response.status, 400);
  EXPECT_NE(response.body.find("Template"), std::string::npos) << response.status << " " << response.body;
}

TEST_F(StackLimit, TheServerAnswersAndLivesOn) {
  for (const char* limit : kLimits) {
    SCOPED_TRACE(std::string("ulimit -s ") + limit);
    LimitedProgram serve(limit, {"serve", "--model", model_->path(), "--port", "0"});
    if (!serve.read_until("\ntry:")) {
      if (serve.wait() == kNoLimit) {
        std::cerr << "skipped: cannot set ulimit -s " << limit << "\n";
        continue;
      }
      FAIL() << "no server: " << serve.output();
    }
    const size_t at = serve.output().find("127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << serve.output();
    const std::string base = "http://127.0.0.1:" + std::to_string(std::stoi(serve.output().substr(at + 10)));
    // Whole (rendered on a request thread) and streamed (on the stream's
    // worker); a timeout only keeps a server that never answers from
    // hanging the test.
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(streamed ? "streamed" : "whole");
      http::Request request;
      request.method = "POST";
      request.url = base + "/v1/chat/completions";
      request.headers = {{"Content-Type", "application/json"}};
      request.body = std::string(R"({"messages": [{"role": "user", "content": "Hello"}], "stream": )") +
                     (streamed ? "true" : "false") + "}";
      request.timeout = std::chrono::minutes(5);
      try {
        expect_answered(http::fetch(request), streamed);
      } catch (const Error& e) {
        ADD_FAILURE() << e.describe();
      }
    }
    try {
      EXPECT_EQ(http::get(base + "/health", std::chrono::minutes(5)).status, 200);
    } catch (const Error& e) {
      ADD_FAILURE() << "the server is gone: " << e.describe();
    }
    serve.signal(SIGTERM);
    EXPECT_EQ(serve.wait(), 0) << serve.output();
  }
}

TEST_F(StackLimit, ChatAnswersOnTheCommandLine) {
  for (const char* limit : kLimits) {
    for (const bool streamed : {false, true}) {
      SCOPED_TRACE(std::string("ulimit -s ") + limit + (streamed ? ", streamed" : ""));
      std::vector<std::string> args = {"chat", "--model", model_->path(), "Hello"};
      if (streamed) args.insert(args.begin() + 1, "--stream");
      LimitedProgram chat(limit, args);
      const int status = chat.wait();
      if (status == kNoLimit) continue;
      EXPECT_EQ(status, 0) << chat.output();
      EXPECT_NE(chat.output().find(kMockAnswer), std::string::npos) << chat.output();
    }
  }
}

// The benchmark's local runner renders on the thread of the command. The
// sample is drawn here first, from the stand-in of the Hub in this process
// (a child's requests to it would not be ordered, for ThreadSanitizer, after
// its handlers were set up); the run takes the stored sample.
TEST_F(StackLimit, BenchRunRecordsEveryAnswer) {
  const testing::TempDir dir("deep_template_bench");
  const std::string cache = (dir / "dataset").string();
  {
    testing::FakeHub hub;
    hub.add_directory(std::string(TAVLLM_TEST_DATA_DIR) + "/hub");
    const testing::ScopedEnv rows_url("TAVLLM_HUB_ROWS_URL", hub.base_url());
    const testing::CliResult sampled =
        testing::run_tavllm({"bench", "sample", "--dataset", "quiz", "--size", "2", "--cache", cache});
    ASSERT_EQ(sampled.code, 0) << sampled.err;
  }
  const std::string records = (dir / "runs.jsonl").string();
  LimitedProgram run("640", {"bench", "run", "--dataset", "quiz", "--size", "2", "--cache", cache, "--model",
                             model_->path(), "--out", records});
  const int status = run.wait();
  if (status == kNoLimit) GTEST_SKIP() << "cannot set ulimit -s 640";
  EXPECT_EQ(status, 0) << run.output();
  const std::string content = fs::read_file(records);
  const std::vector<std::string_view> lines = text::split_lines(content);
  ASSERT_EQ(lines.size(), 2u) << content;
  for (const std::string_view line : lines) {
    const Json record = parse_json(line);
    EXPECT_EQ(record["error"], nullptr) << line;
    EXPECT_EQ(record["response_text"], kMockAnswer) << line;
  }
}

}  // namespace
}  // namespace tavllm

#endif  // TAVLLM_PROGRAM
