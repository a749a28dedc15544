// How a template text is compiled (Template::compile, parse_template).
#pragma once

namespace tavllm::jinja {

struct CompileOptions {
  // Compile the text as the check before llama.cpp's own Jinja engine takes
  // it (gguf_engine/template_check.h). That engine parses, evaluates and
  // frees its syntax tree by recursion without any bound, so the nesting
  // bound (RenderDepth::kMaxLevels, see parser.cc) then counts the levels
  // that engine nests, where this one's tree is flat:
  //   - `~` binds as + and - do there, and every link of a chain of + - ~
  //     nests a level ((a + b) ~ c, left to right, as llama.cpp builds it);
  //   - every link of a comparison chain nests a level (a < b < c is
  //     (a < b) < c there);
  //   - each `elif` nests its condition and body a level deeper than the
  //     branch before it (llama.cpp makes it an if in the else branch), and
  //     the else body as deep as the last elif;
  //   - a call block counts three levels: its body runs inside the call
  //     statement, the macro it calls and caller(), each frames of their own
  //     (the render holds its calls' levels as they run, as before);
  //   - llama.cpp's tags beside Jinja2's: {% break %} and {% continue %}
  //     inside a loop (as Jinja2's loop controls run them) and
  //     {% generation %} / {% endgeneration %} (rendering nothing), so that
  //     templates written for them are counted whole;
  //   - a filter or test that does not exist fails only when it is reached
  //     (llama.cpp's sets of both differ from Jinja2's).
  // The tree so built renders as llama.cpp would evaluate those operators
  // (a ~ chain mixed with + and -, a comparison chain), so a render of it
  // follows llama.cpp's recursion too. Normal compiles leave this off.
  bool llama_cpp = false;
};

}  // namespace tavllm::jinja
