// The chat engine on llama.cpp (linked in statically; its symbols stay inside
// this library).
//
// Loading: the process-wide llama.cpp backend is initialised once. The
// weights come from one version of the file (gguf_engine/llama_model_load.h):
// mapped, as llama.cpp maps them, where the program installed the mapping
// guard (mapping_guard.h; the tavllm program does), else read into memory
// the model owns. A mapped model's file is checked before each request and
// each token: a request during which it changed fails with
// ModelFileChangedError, and model_changed() tells the runtime to load the
// model again (also for a file renamed, replaced or removed). A read model
// never reads its file again once loaded. An empty
// `chat_format` renders prompts with the GGUF's own chat template through
// llama.cpp's Jinja engine (llama.cpp's ChatML default when the file has
// none); a name of one of llama.cpp's built-in chat formats ("chatml",
// "gemma", "llama3", ...) selects that format, checked at load by a trial
// rendering. Everything runs on the CPU: `n_gpu_layers` is handed to
// llama.cpp, which has no GPU back end in this build.
//
// Logging: llama.cpp logs process-wide. Its output is dropped unless some
// loaded engine was loaded with `verbose`; then all of it goes to standard
// error.
//
// Generation (both modes): the context's memory is cleared per request; a
// prompt longer than the context fails; sampling uses llama.cpp's defaults
// with the request's temperature and top-p (temperature <= 0: greedy);
// an end-of-generation token finishes with "stop", the token limit or the
// end of the context with "length", a stop text (cut off the output) with
// "stop". Streamed pieces never split a UTF-8 character and never show a
// prefix of a stop text that the next tokens might complete. A stop request
// (ChatEngine::request_stop) is checked before each prompt batch and each
// sampled token.
//
// Native tool calls: when the request has tools, the output is parsed with
// the chat template's own tool-call parser; the calls are kept only when
// every one names a requested tool and has JSON-object arguments. They get
// ids "call_" + 32 hex digits and the finish reason "tool_calls"; the message
// content is then the text outside the calls (null when none).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "gguf_engine/chat_engine.h"

namespace tavllm::gguf {

// Loads the model. Throws ValueError when the file cannot be loaded (missing,
// not a GGUF, unsupported, changed during each of the reads tried: see
// llama_model_load.h), when the context cannot be created, and for an
// unknown chat format name; ChatTemplateError (a ValueError) for a chat
// template the check refuses (template_check.h) or that fails to render
// (but for memory running out meanwhile: a plain ValueError).
// Nothing is kept from a failed load.
std::unique_ptr<ChatEngine> load_llama_engine(const LoadOptions& options);

// What a test may do while a model loads.
struct LoadProbe {
  // Called on the loading thread as llama.cpp reads the weights, before
  // each tensor and once all are read, with the read's number (0 for the
  // first read of the file; a file changed meanwhile is read again) and
  // the fraction of the weights read so far.
  std::function<void(int read, float progress)> on_progress{};
  // Mapped (true) or read (false) whatever the process chose; unset: as it
  // chose (llama_model_load.h). Mapped without the mapping guard installed
  // is refused (Error).
  std::optional<bool> mapped{};
};

// The same, with `probe` called during the load.
std::unique_ptr<ChatEngine> load_llama_engine_probed(const LoadOptions& options, const LoadProbe& probe);

}  // namespace tavllm::gguf
