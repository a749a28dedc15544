// The check a GGUF's chat template passes before llama.cpp's Jinja engine
// takes it. Internal to gguf_engine.
//
// llama.cpp parses a template and frees its syntax tree by recursion without
// any bound: a template nested deep enough overflows the stack and takes the
// whole process down. (Its renders, the capability probes when the model
// loads and every request, are bounded by the patch the bootstrap applies,
// jinja/bounds.h in its source.) The check compiles the text
// with this system's engine as llama.cpp nests it (jinja::CompileOptions::
// llama_cpp: the nesting bound of RenderDepth::kMaxLevels levels counts
// every link of the chains llama.cpp nests, each elif, ...) and renders the
// compiled template once on a small conversation with a tool call, whose
// recursion the render's depth bounds (jinja/depth.h). At the bound,
// llama.cpp's deepest construct (a chain of 998 binary operators) takes
// 0.9 MiB of stack to render, its deepest parse (998 nested ifs) 0.85 MiB,
// and a recursive macro as deep as the render admits (some 110 calls)
// 0.22 MiB: a ninth of a request thread's 8 MiB. llama.cpp is the same plain
// build under the sanitizers; the check itself takes up to 0.7 MiB (4.7 MiB
// under AddressSanitizer). bench/template_stack_bench.cc measures them.
//
// A template is refused when
//   - it nests deeper than the bound (at compile);
//   - it cannot be compiled at all, even with llama.cpp's own tags: its
//     nesting cannot then be counted whole (every real template compiles);
//   - the render fails with "maximum recursion depth exceeded".
// Any other render failure (a name Jinja2's environment lacks, such as
// raise_exception or strftime_now, a type error, the work budget or the
// engine's memory backstop, jinja/template.h) does not refuse it:
// llama.cpp's engine differs from Jinja2's there, and such templates serve
// under llama.cpp.
//
// What no check before rendering can see (a recursion only a request's
// content drives) the render's own bounds stop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavllm::gguf {

// Why llama.cpp must not take `text`, or nullopt when it may. `bos_token`
// and `eos_token` are the model's texts of those tokens, as the render
// gives them to the template. Pure: logs nothing, any thread.
std::optional<std::string> chat_template_fault(std::string_view text, const std::string& bos_token,
                                               const std::string& eos_token);

// Throws ChatTemplateError (chat_engine.h) "The chat template of <model>
// cannot be used: <reason>" when chat_template_fault gives a reason.
void check_chat_template(const std::string& model, std::string_view text, const std::string& bos_token,
                         const std::string& eos_token);

}  // namespace tavllm::gguf
