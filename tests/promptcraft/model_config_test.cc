/*
 * Checks how load_model turns a model directory's model.json into a ModelConfig. It covers
 * defaults, how each field's JSON value is coerced, how paths resolve against the directory, and
 * the typed errors it raises. The ModelDir fixture gives every test its own temporary directory
 * with a "qwen" subfolder as the model directory; write_settings stores the raw settings bytes,
 * and load writes them and then loads them. Table-driven cases pass each settings text through
 * load and inspect the result with a lambda, and SCOPED_TRACE prints the text of any failing case.
 * Error cases are told apart by the error's kind string and, where a message is given, by that
 * exact message.
 */
#include "promptcraft/model_config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "promptcraft/chat_template.h"

namespace tavllm::promptcraft {
namespace {

namespace stdfs = std::filesystem;

class ModelDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep concurrent runs and separate tests apart, and
    // remove_all first clears anything an earlier crashed run left under the same name.
    dir_ = stdfs::temp_directory_path() / ("tavllm_model_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ / "qwen");
    // canonical resolves any link in the temporary path, so expected paths built from model_ match
    // the resolved paths load_model returns, as the symlink test shows for weights.
    model_ = stdfs::canonical(dir_) / "qwen";
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Binary mode writes the bytes unchanged, which the byte-order-mark and \xFF error cases rely
  // on; the temporary stream closes at the end of the statement, before any load reads the file.
  void write_settings(const std::string& text) { std::ofstream(model_ / "model.json", std::ios::binary) << text; }
  ModelConfig load(const std::string& text) {
    write_settings(text);
    return load_model(model_);
  }

  stdfs::path dir_;
  stdfs::path model_;
};

TEST_F(ModelDir, EmptyObjectGivesDefaults) {
  const ModelConfig c = load("{}");
  ModelConfig expected;
  // With no name or id in the settings, the name falls back to the model directory's last
  // component.
  expected.name = "qwen";
  expected.model_path = (model_ / "weights.bin").string();
  // Whole-struct equality means every field other than name and model_path must equal its value in
  // a default-constructed ModelConfig.
  EXPECT_EQ(c, expected);
  EXPECT_EQ(c.backend, "orvo");
  EXPECT_EQ(c.loglevel, "ERROR");
  EXPECT_EQ(c.vision_start, "<|vision_start|>");
  EXPECT_EQ(c.vision_end, "<|vision_end|>");
  EXPECT_EQ(c.image_pad, "<|image_pad|>");
  EXPECT_FALSE(c.token_pair.has_value());
  // The settings and the chat templates share one set of marker defaults
  // (this file includes both headers).
  EXPECT_EQ(c.image_pad, kDefaultImagePad);
  EXPECT_EQ(c.vision_start, kDefaultVisionStart);
  EXPECT_EQ(c.vision_end, kDefaultVisionEnd);
}

TEST_F(ModelDir, ReadingRules) {
  struct Case {
    const char* settings;
    std::function<void(const ModelConfig&)> check;
  };
  // Name rule: a truthy id wins and is turned into text (17 gives "17"), then a non-empty name,
  // then the directory name; id 0, a null id and an empty name all count as absent. Stop rule: a
  // string gives a one-element list, an empty string gives no entries, and a list drops empty
  // strings, turns numbers into text and keeps order and duplicates.
  const Case cases[] = {
      {R"({"id": "a", "name": "b"})", [](const ModelConfig& c) { EXPECT_EQ(c.name, "a"); }},
      {R"({"id": 0, "name": "b"})", [](const ModelConfig& c) { EXPECT_EQ(c.name, "b"); }},
      {R"({"id": null, "name": ""})", [](const ModelConfig& c) { EXPECT_EQ(c.name, "qwen"); }},
      {R"({"id": 17})", [](const ModelConfig& c) { EXPECT_EQ(c.name, "17"); }},
      {R"({"backend": "LLaMA.CPP", "loglevel": "debug", "model_type": "Qwen"})",
       [](const ModelConfig& c) {
         // backend is lower-cased and loglevel upper-cased, while model_type keeps its letter
         // case.
         EXPECT_EQ(c.backend, "llama.cpp");
         EXPECT_EQ(c.loglevel, "DEBUG");
         EXPECT_EQ(c.model_type, "Qwen");
       }},
      {R"({"system_prompt": 1.5, "prompt_prefix": true, "chat_format": [1, "a"]})",
       [](const ModelConfig& c) {
         // Non-text values are turned into Python-style text: 1.5 stays "1.5", true becomes
         // "True", and [1, "a"] becomes "[1, 'a']".
         EXPECT_EQ(c.system_prompt, "1.5");
         EXPECT_EQ(c.prompt_prefix, "True");
         EXPECT_EQ(c.chat_format, "[1, 'a']");
       }},
      // A null text setting counts as absent: its default, never "None".
      {R"({"backend": null, "system_prompt": null, "image_pad": null, "weights": null})",
       [this](const ModelConfig& c) {
         EXPECT_EQ(c.backend, "orvo");
         EXPECT_EQ(c.system_prompt, "");
         EXPECT_EQ(c.image_pad, "<|image_pad|>");
         // A null weights falls back to weights.bin, just as a missing key does.
         EXPECT_EQ(c.model_path, (model_ / "weights.bin").string());
       }},
      {R"({"stop": "</s>"})", [](const ModelConfig& c) { EXPECT_EQ(c.stop, std::vector<std::string>{"</s>"}); }},
      {R"({"stop": ""})", [](const ModelConfig& c) { EXPECT_TRUE(c.stop.empty()); }},
      {R"({"stop": ["", 7, "x", "x"]})",
       [](const ModelConfig& c) { EXPECT_EQ(c.stop, (std::vector<std::string>{"7", "x", "x"})); }},
      {R"({"retain_history": "false", "verbose": 0, "route_only": "", "skill_workaround": [1]})",
       [](const ModelConfig& c) {
         // Flags follow truthiness, not the words: the non-empty string "false" and the non-empty
         // list [1] are true, while 0 and "" are false.
         EXPECT_TRUE(c.retain_history);
         EXPECT_FALSE(c.verbose);
         EXPECT_FALSE(c.route_only);
         EXPECT_TRUE(c.skill_workaround);
       }},
      {R"({"top_k": " 12 ", "context_size": 4096.9, "threads": -1.5, "n_gpu_layers": true})",
       [](const ModelConfig& c) {
         // Integer fields accept text with surrounding spaces (" 12 " gives 12), cut numbers
         // toward zero (4096.9 gives 4096, -1.5 gives -1) and read true as 1.
         EXPECT_EQ(c.top_k, 12);
         EXPECT_EQ(c.context_size, 4096);
         EXPECT_EQ(c.threads, -1);
         EXPECT_EQ(c.n_gpu_layers, 1);
       }},
      {R"({"top_p": "0.5", "temperature": 1, "repeat_penalty": "-1e-1", "presence_penalty": false})",
       [](const ModelConfig& c) {
         // Float fields parse text, exponents included ("-1e-1" gives -0.1), and widen integers
         // and booleans (false gives 0.0).
         EXPECT_DOUBLE_EQ(c.top_p, 0.5);
         EXPECT_DOUBLE_EQ(c.temperature, 1.0);
         EXPECT_DOUBLE_EQ(c.repeat_penalty, -0.1);
         EXPECT_DOUBLE_EQ(c.presence_penalty, 0.0);
       }},
      {R"({"metadata": {"projector_type": "qwen2vl", "nested": {"a": 1}}, "template_kwargs": [["enable_thinking", false]]})",
       [](const ModelConfig& c) {
         // metadata keeps nested objects as they are, and template_kwargs given as a list of
         // key-value pairs becomes an object.
         EXPECT_EQ(c.metadata["projector_type"], "qwen2vl");
         EXPECT_EQ(c.metadata["nested"]["a"], 1);
         EXPECT_EQ(c.template_kwargs["enable_thinking"], false);
       }},
      {R"({"metadata": "", "template_kwargs": []})",
       [](const ModelConfig& c) {
         // An empty string or an empty list for either field yields an empty object, not an error.
         EXPECT_TRUE(c.metadata.is_object() && c.metadata.empty());
         EXPECT_TRUE(c.template_kwargs.is_object() && c.template_kwargs.empty());
       }},
      {R"({"token_pair": {}})", [](const ModelConfig& c) { EXPECT_FALSE(c.token_pair.has_value()); }},
      // File order is kept: it decides which pair a later step sees first.
      {R"({"token_pair": {"151667": 151668, "7": "8", "07": 9}})",
       [](const ModelConfig& c) {
         // Keys and values are read as integers from text or numbers, so "7" and "07" both give
         // key 7. The later value 9 replaces 8, while the pair keeps the place where key 7 first
         // appeared; an empty object leaves token_pair unset.
         ASSERT_TRUE(c.token_pair.has_value());
         const std::vector<std::pair<int64_t, int64_t>> expected{{151667, 151668}, {7, 9}};
         EXPECT_EQ(*c.token_pair, expected);
       }},
      {R"({"tokenizer": null, "mmproj": ""})",
       [](const ModelConfig& c) {
         // A null or empty tokenizer or mmproj stays empty rather than being resolved against the
         // model directory.
         EXPECT_EQ(c.tokenizer_path, "");
         EXPECT_EQ(c.mmproj_path, "");
       }},
      {R"({"weights": "", "mmproj": "sub/../proj.gguf", "tokenizer": "~/tok.json"})",
       [this](const ModelConfig& c) {
         // An empty weights resolves to the model directory itself, and relative paths are joined
         // to it with ".." folded away. "~" is kept as a plain directory name, not expanded; the
         // next two cases show that ".." may leave the model directory and that an absolute path
         // is only folded.
         EXPECT_EQ(c.model_path, model_.string());
         EXPECT_EQ(c.mmproj_path, (model_ / "proj.gguf").string());
         EXPECT_EQ(c.tokenizer_path, (model_ / "~" / "tok.json").string());
       }},
      {R"({"weights": "../outside.gguf"})",
       [this](const ModelConfig& c) { EXPECT_EQ(c.model_path, (model_.parent_path() / "outside.gguf").string()); }},
      {R"({"weights": "/abs/./dir/../w.gguf"})", [](const ModelConfig& c) { EXPECT_EQ(c.model_path, "/abs/w.gguf"); }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.settings);
    test.check(load(test.settings));
  }
}

// A link inside the model directory resolves to its target file, so the expected path is built
// from the canonical temporary directory.
TEST_F(ModelDir, WeightsThroughSymlinkResolveToTarget) {
  stdfs::create_directories(dir_ / "store");
  std::ofstream(dir_ / "store" / "real.gguf") << "x";
  stdfs::create_symlink(dir_ / "store" / "real.gguf", model_ / "link.gguf");
  EXPECT_EQ(load(R"({"weights": "link.gguf"})").model_path, (stdfs::canonical(dir_) / "store" / "real.gguf").string());
}

TEST_F(ModelDir, Errors) {
  struct Case {
    const char* settings;
    std::string kind;
    std::string message;  // exact when not empty
  };
  // An invalid stop is a ValueError with one fixed message and is checked before any other field.
  // Text that is no integer ("1.5") is a ValueError even though the number 4096.9 is accepted;
  // null or a list where a number belongs is a TypeError, and values outside the integer range are
  // ValueErrors. A top-level array or null is a TypeError, a leading byte-order mark fails JSON
  // decoding, and invalid UTF-8 inside a string is a ValueError.
  const Case cases[] = {
      {R"({"stop": null})", "ValueError", "'stop' in model.json must be a string or list of strings"},
      {R"({"stop": 5})", "ValueError", "'stop' in model.json must be a string or list of strings"},
      {R"({"stop": {"a": 1}})", "ValueError", "'stop' in model.json must be a string or list of strings"},
      // The stop check comes first, then fields in order.
      {R"({"context_size": "x", "top_k": "y", "stop": 1})", "ValueError",
       "'stop' in model.json must be a string or list of strings"},
      {R"({"context_size": "x", "top_k": "1.5"})", "ValueError", ""},
      {R"({"top_k": null})", "TypeError", ""},
      {R"({"top_p": [1]})", "TypeError", ""},
      {R"({"top_p": "fast"})", "ValueError", ""},
      {R"({"context_size": 1e300})", "ValueError", ""},
      {R"({"top_k": "99999999999999999999"})", "ValueError", ""},
      {R"({"metadata": 3})", "TypeError", ""},
      {R"({"metadata": "abc"})", "ValueError", ""},
      {R"({"token_pair": [1, 2]})", "TypeError", ""},
      {R"({"token_pair": {"open": 2}})", "ValueError", ""},
      {"[1, 2]", "TypeError", ""},
      {"null", "TypeError", ""},
      {"\xEF\xBB\xBF{}", "JsonDecodeError", ""},
      {"{\"name\": \"\xFF\"}", "ValueError", ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.settings);
    write_settings(test.settings);
    // Catching the base Error covers every kind; any other exception escapes and fails the test.
    try {
      load_model(model_);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), test.kind) << e.what();
      if (!test.message.empty()) {
        EXPECT_EQ(e.what(), test.message);
      }
    }
  }
  // The first unconvertible field in order is the one reported.
  write_settings(R"({"context_size": "x", "top_k": "y"})");
  try {
    load_model(model_);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    // top_k is reported although context_size comes first in the file, so fields are checked in
    // the loader's own order, not in file order.
    EXPECT_NE(std::string(e.what()).find("top_k"), std::string::npos) << e.what();
  }
}

// The message shows the path exactly as passed in, joined with model.json, and is neither resolved
// nor made absolute.
TEST_F(ModelDir, MissingSettingsNamesThePathAsGiven) {
  try {
    load_model(dir_ / "nowhere");
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "Missing model.json: " + (dir_ / "nowhere" / "model.json").string());
  }
  try {
    load_model("relative/dir");
    FAIL();
  } catch (const NotFoundError& e) {
    EXPECT_STREQ(e.what(), "Missing model.json: relative/dir/model.json");
  }
  // A dangling link counts as missing.
  stdfs::create_symlink(dir_ / "gone.json", dir_ / "qwen" / "model.json");
  EXPECT_THROW(load_model(model_), NotFoundError);
}

// A trailing "/" or "/./" does not change the directory component the name is taken from.
TEST_F(ModelDir, NameFromDirectoryWithTrailingSeparators) {
  write_settings("{}");
  EXPECT_EQ(load_model(model_.string() + "/").name, "qwen");
  EXPECT_EQ(load_model(model_.string() + "/./").name, "qwen");
}

}  // namespace
}  // namespace tavllm::promptcraft
