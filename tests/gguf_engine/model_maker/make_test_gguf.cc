// Writes small GGUF models for tests and benchmarks, at build time.
//
//   make_test_gguf <llama.cpp source dir> <spec.json> <out.gguf>
//
// The vocabulary (and every tokenizer.* setting) comes from the tokenizer-only
// GGUF models/ggml-vocab-llama-spm.gguf of the llama.cpp tree; the description JSON
// chooses the model:
//
//   {"script": [item, ...], "end": "eos" | "cycle",
//    "chat_template": "models/templates/<name>.jinja"}     (optional)
//
// or, instead of "chat_template", the template text itself in
// "chat_template_text", and a tool-use variant (tokenizer.chat_template.tool_use)
// in "tool_use_template_text" (both optional).
//   {"random": {"n_embd": 64, "n_layer": 2, "n_head": 4, "n_ff": 128, "seed": 1}}
//
// A scripted model is a one-block llama whose every weight is zero except
// one-hot token embeddings, unit norms and an output matrix that maps each
// script token to the next: with zero attention and feed-forward weights the
// residual stream is the current token's embedding, so the next token depends
// on the current one only. Every token outside the script shares state 0,
// whose successor is the first script item; the last item is followed by
// EOS ("eos") or by the first item again ("cycle"). A script item is
// {"text": "..."}, which becomes a user-defined token over the last entries of
// the vocabulary (so it is one token, emitted verbatim), or {"byte": n}, the
// vocabulary's own byte token <0xNN> (so one character can span two tokens).
// Script tokens must be distinct: a token has one successor.
//
// A random model has the same layout with random weights, for speed runs.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <ggml.h>
#include <gguf.h>
#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

constexpr int kUserDefinedTokenType = 4;  // LLAMA_TOKEN_TYPE_USER_DEFINED
// Logit of a scripted successor: rms_norm(one-hot) has the value sqrt(n_embd)
// at its position, times this weight.
constexpr float kScriptWeight = 10.0f;

struct Shape {
  int n_embd = 16;
  int n_layer = 1;
  int n_head = 1;
  int n_ff = 16;
};

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

struct Vocab {
  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<int32_t> types;
  int32_t eos = -1;
};

Vocab read_vocab(const gguf_context* src) {
  Vocab v;
  const int64_t tok = gguf_find_key(src, "tokenizer.ggml.tokens");
  const int64_t sco = gguf_find_key(src, "tokenizer.ggml.scores");
  const int64_t typ = gguf_find_key(src, "tokenizer.ggml.token_type");
  const int64_t eos = gguf_find_key(src, "tokenizer.ggml.eos_token_id");
  if (tok < 0 || sco < 0 || typ < 0 || eos < 0) throw std::runtime_error("vocabulary GGUF lacks tokenizer keys");
  const size_t n = gguf_get_arr_n(src, tok);
  for (size_t i = 0; i < n; ++i) v.tokens.emplace_back(gguf_get_arr_str(src, tok, i));
  const auto* s = static_cast<const float*>(gguf_get_arr_data(src, sco));
  v.scores.assign(s, s + n);
  const auto* t = static_cast<const int32_t*>(gguf_get_arr_data(src, typ));
  v.types.assign(t, t + n);
  v.eos = static_cast<int32_t>(gguf_get_val_u32(src, eos));
  return v;
}

int32_t byte_token(const Vocab& v, int byte) {
  char name[8];
  std::snprintf(name, sizeof name, "<0x%02X>", byte);
  for (size_t i = 0; i < v.tokens.size(); ++i) {
    if (v.tokens[i] == name) return static_cast<int32_t>(i);
  }
  throw std::runtime_error(std::string("vocabulary has no byte token ") + name);
}

class TensorWriter {
 public:
  TensorWriter(gguf_context* out, size_t bytes) : out_(out) {
    ggml_init_params params{bytes, nullptr, false};
    ctx_ = ggml_init(params);
    if (!ctx_) throw std::runtime_error("ggml_init failed");
  }
  ~TensorWriter() { ggml_free(ctx_); }

  // A zero F32 tensor of shape {ne0, ne1}; the data stays writable until the
  // file is written.
  float* add(const std::string& name, int64_t ne0, int64_t ne1 = 1) {
    ggml_tensor* t = ne1 == 1 ? ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, ne0)
                              : ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(t, name.c_str());
    auto* data = static_cast<float*>(t->data);
    std::fill(data, data + ne0 * ne1, 0.0f);
    gguf_add_tensor(out_, t);
    return data;
  }

 private:
  gguf_context* out_;
  ggml_context* ctx_ = nullptr;
};

void set_hparams(gguf_context* out, const Shape& s) {
  gguf_set_val_str(out, "general.architecture", "llama");
  gguf_set_val_str(out, "general.name", "tavllm test model");
  gguf_set_val_u32(out, "llama.context_length", 2048);
  gguf_set_val_u32(out, "llama.embedding_length", s.n_embd);
  gguf_set_val_u32(out, "llama.block_count", s.n_layer);
  gguf_set_val_u32(out, "llama.feed_forward_length", s.n_ff);
  gguf_set_val_u32(out, "llama.attention.head_count", s.n_head);
  gguf_set_val_u32(out, "llama.attention.head_count_kv", s.n_head);
  gguf_set_val_u32(out, "llama.rope.dimension_count", s.n_embd / s.n_head);
  gguf_set_val_f32(out, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_u32(out, "general.file_type", 0);  // all F32
}

// Adds every tensor of the llama layout; `fill` may set their values.
template <typename Fill>
void add_tensors(TensorWriter& w, const Shape& s, int64_t n_vocab, Fill fill) {
  fill("token_embd.weight", w.add("token_embd.weight", s.n_embd, n_vocab), s.n_embd * n_vocab);
  fill("output_norm.weight", w.add("output_norm.weight", s.n_embd), s.n_embd);
  fill("output.weight", w.add("output.weight", s.n_embd, n_vocab), s.n_embd * n_vocab);
  for (int l = 0; l < s.n_layer; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    const struct {
      const char* name;
      int64_t ne0, ne1;
    } layer[] = {{"attn_norm.weight", s.n_embd, 1},   {"attn_q.weight", s.n_embd, s.n_embd},
                 {"attn_k.weight", s.n_embd, s.n_embd}, {"attn_v.weight", s.n_embd, s.n_embd},
                 {"attn_output.weight", s.n_embd, s.n_embd}, {"ffn_norm.weight", s.n_embd, 1},
                 {"ffn_gate.weight", s.n_embd, s.n_ff}, {"ffn_up.weight", s.n_embd, s.n_ff},
                 {"ffn_down.weight", s.n_ff, s.n_embd}};
    for (const auto& t : layer) fill(t.name, w.add(b + t.name, t.ne0, t.ne1), t.ne0 * t.ne1);
  }
}

size_t tensor_bytes(const Shape& s, int64_t n_vocab) {
  const int64_t per_layer = 2 * s.n_embd + 4 * s.n_embd * s.n_embd + 3 * s.n_embd * s.n_ff;
  const int64_t floats = 2 * s.n_embd * n_vocab + s.n_embd + s.n_layer * per_layer;
  return static_cast<size_t>(floats) * sizeof(float) + (16 + 9 * s.n_layer) * 1024;
}

void write_vocab(gguf_context* out, const Vocab& v) {
  std::vector<const char*> names;
  for (const auto& t : v.tokens) names.push_back(t.c_str());
  gguf_set_arr_str(out, "tokenizer.ggml.tokens", names.data(), names.size());
  gguf_set_arr_data(out, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, v.scores.data(), v.scores.size());
  gguf_set_arr_data(out, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, v.types.data(), v.types.size());
}

void make_scripted(gguf_context* out, Vocab v, const json& spec, const std::string& llama_dir,
                   const std::string& out_path) {
  const Shape shape;
  const json& script = spec.at("script");
  const std::string end = spec.value("end", "eos");
  if (end != "eos" && end != "cycle") throw std::runtime_error("\"end\" must be \"eos\" or \"cycle\"");
  if (script.empty() || script.size() >= static_cast<size_t>(shape.n_embd)) {
    throw std::runtime_error("a script holds 1 to " + std::to_string(shape.n_embd - 1) + " items");
  }
  std::set<std::string> known(v.tokens.begin(), v.tokens.end());
  std::vector<int32_t> ids;
  int32_t next_user = static_cast<int32_t>(v.tokens.size());
  for (const json& item : script) {
    if (item.contains("byte")) {
      ids.push_back(byte_token(v, item.at("byte").get<int>()));
      continue;
    }
    const std::string text = item.at("text").get<std::string>();
    if (!known.insert(text).second) throw std::runtime_error("script text is already a token: " + text);
    const int32_t id = --next_user;
    v.tokens[id] = text;
    v.types[id] = kUserDefinedTokenType;
    v.scores[id] = 0.0f;
    ids.push_back(id);
  }
  if (std::set<int32_t>(ids.begin(), ids.end()).size() != ids.size()) {
    throw std::runtime_error("script tokens must be distinct");
  }
  write_vocab(out, v);
  if (spec.contains("chat_template") && spec.contains("chat_template_text")) {
    throw std::runtime_error("give \"chat_template\" or \"chat_template_text\", not both");
  }
  if (spec.contains("chat_template")) {
    gguf_set_val_str(out, "tokenizer.chat_template", read_text(llama_dir + "/" + spec.at("chat_template").get<std::string>()).c_str());
  } else if (spec.contains("chat_template_text")) {
    gguf_set_val_str(out, "tokenizer.chat_template", spec.at("chat_template_text").get<std::string>().c_str());
  } else {
    gguf_remove_key(out, "tokenizer.chat_template");
  }
  if (spec.contains("tool_use_template_text")) {
    gguf_set_val_str(out, "tokenizer.chat_template.tool_use", spec.at("tool_use_template_text").get<std::string>().c_str());
  }
  set_hparams(out, shape);

  const int64_t n_vocab = static_cast<int64_t>(v.tokens.size());
  std::map<int32_t, int> state;  // script token -> its embedding position (1-based)
  for (size_t i = 0; i < ids.size(); ++i) state[ids[i]] = static_cast<int>(i) + 1;
  const int32_t after_last = end == "eos" ? v.eos : ids.front();

  TensorWriter w(out, tensor_bytes(shape, n_vocab));
  add_tensors(w, shape, n_vocab, [&](const std::string& name, float* data, int64_t n) {
    if (name == "token_embd.weight") {
      for (int64_t tok = 0; tok < n_vocab; ++tok) {
        const auto it = state.find(static_cast<int32_t>(tok));
        data[tok * shape.n_embd + (it == state.end() ? 0 : it->second)] = 1.0f;
      }
    } else if (name == "output.weight") {
      // Row of token t holds its logit weights over the embedding positions.
      data[static_cast<int64_t>(ids.front()) * shape.n_embd + 0] = kScriptWeight;
      for (size_t i = 0; i < ids.size(); ++i) {
        const int32_t next = i + 1 < ids.size() ? ids[i + 1] : after_last;
        data[static_cast<int64_t>(next) * shape.n_embd + static_cast<int64_t>(i) + 1] = kScriptWeight;
      }
    } else if (name.ends_with("norm.weight")) {
      std::fill(data, data + n, 1.0f);
    }
  });
  if (!gguf_write_to_file(out, out_path.c_str(), false)) {
    throw std::runtime_error("cannot write the model file");
  }
}

void make_random(gguf_context* out, const Vocab& v, const json& spec, const std::string& out_path) {
  const json& r = spec.at("random");
  Shape shape;
  shape.n_embd = r.value("n_embd", 64);
  shape.n_layer = r.value("n_layer", 2);
  shape.n_head = r.value("n_head", 4);
  shape.n_ff = r.value("n_ff", 128);
  write_vocab(out, v);
  gguf_remove_key(out, "tokenizer.chat_template");
  set_hparams(out, shape);
  std::mt19937 gen(r.value("seed", 1u));
  const int64_t n_vocab = static_cast<int64_t>(v.tokens.size());
  TensorWriter w(out, tensor_bytes(shape, n_vocab));
  add_tensors(w, shape, n_vocab, [&](const std::string& name, float* data, int64_t n) {
    if (name.ends_with("norm.weight")) {
      std::fill(data, data + n, 1.0f);
      return;
    }
    std::normal_distribution<float> dist(0.0f, 1.0f / std::sqrt(static_cast<float>(shape.n_embd)));
    for (int64_t i = 0; i < n; ++i) data[i] = dist(gen);
  });
  if (!gguf_write_to_file(out, out_path.c_str(), false)) {
    throw std::runtime_error("cannot write the model file");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <llama.cpp source dir> <spec.json> <out.gguf>\n", argv[0]);
    return 2;
  }
  try {
    gguf_init_params params{true, nullptr};
    const std::string vocab_path = std::string(argv[1]) + "/models/ggml-vocab-llama-spm.gguf";
    gguf_context* src = gguf_init_from_file(vocab_path.c_str(), params);
    if (!src) throw std::runtime_error("cannot read " + vocab_path);
    const json spec = json::parse(read_text(argv[2]));
    gguf_context* out = gguf_init_empty();
    gguf_set_kv(out, src);
    const Vocab vocab = read_vocab(src);
    if (spec.contains("random")) {
      make_random(out, vocab, spec, argv[3]);
    } else {
      make_scripted(out, vocab, spec, argv[1], argv[3]);
    }
    gguf_free(out);
    gguf_free(src);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_test_gguf: %s: %s\n", argv[2], e.what());
    return 1;
  }
  return 0;
}
