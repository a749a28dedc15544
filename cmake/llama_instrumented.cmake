# llama.cpp's chat template engine, instrumented like the rest of the tree in
# sanitizer and fuzz builds (included by dependencies.cmake, which links it).
#
# llama.cpp itself comes from its plain static build in the cache folder, so
# faults inside it are not seen by the sanitizers and its branches are not
# seen by libFuzzer. The code that renders a GGUF's chat template on every
# request and every load (common/jinja/, the chat code that drives it,
# common/chat*.cpp, and what those call on outside input: the PEG parsers, the
# tool schemas' grammars, the JSON wrapper and the Unicode tables) is compiled
# again here from the cache's source with this build's flags, into
# llama_cpp_instrumented. That archive is linked whole (--whole-archive)
# ahead of llama.cpp's archives: every symbol of these files is then defined
# before those archives are searched, so their own copies of the same files
# are never taken (no duplicate definitions), and --exclude-libs keeps the
# symbols hidden inside gguf_engine as before. The rest of llama.cpp (the
# model runtime, ggml) stays plain.
#
# Cold, with ccache off, these files take 220 CPU-seconds under
# AddressSanitizer with UndefinedBehaviorSanitizer (the jinja engine 56, the
# chat code 74, the parsers, grammars, JSON wrapper and Unicode tables 68,
# measured one by one; the rest is the machine's load), 90 under
# ThreadSanitizer and 170 in the fuzz build (clang); each program that links
# them whole takes a second more to link. TAVLLM_SANITIZE_LLAMA_CPP=OFF
# links llama.cpp plain.
option(TAVLLM_SANITIZE_LLAMA_CPP
  "In sanitizer and fuzz builds, instrument llama.cpp's chat template engine too" ON)

set(LLAMA_CPP_INSTRUMENTED OFF)
if(TAVLLM_SANITIZE_LLAMA_CPP AND (TAVLLM_SANITIZE OR TAVLLM_FUZZ))
  set(LLAMA_CPP_INSTRUMENTED ON)
  file(GLOB _llama_instrumented_sources CONFIGURE_DEPENDS
    ${LLAMA_CPP_SOURCE_DIR}/common/jinja/*.cpp
    ${LLAMA_CPP_SOURCE_DIR}/common/chat*.cpp)
  list(APPEND _llama_instrumented_sources
    ${LLAMA_CPP_SOURCE_DIR}/common/peg-parser.cpp
    ${LLAMA_CPP_SOURCE_DIR}/common/json-schema-to-grammar.cpp
    ${LLAMA_CPP_SOURCE_DIR}/common/json.cpp
    ${LLAMA_CPP_SOURCE_DIR}/common/unicode.cpp)
  add_library(llama_cpp_instrumented STATIC ${_llama_instrumented_sources})
  # As llama.cpp builds them: C++17 with GNU extensions (the compiler's
  # default there), its own headers and its vendored nlohmann json (the
  # archives' other members were built with that one: its ABI namespace
  # differs from the system's). No unity batches and no precompiled header:
  # these files are not written for either.
  set_target_properties(llama_cpp_instrumented PROPERTIES
    CXX_STANDARD 17 CXX_EXTENSIONS ON UNITY_BUILD OFF)
  target_include_directories(llama_cpp_instrumented SYSTEM PRIVATE
    ${LLAMA_CPP_SOURCE_DIR}/common ${LLAMA_CPP_SOURCE_DIR}/vendor
    ${LLAMA_CPP_SOURCE_DIR}/include ${LLAMA_CPP_SOURCE_DIR}/ggml/include)
  # Their warnings are llama.cpp's to mend.
  target_compile_options(llama_cpp_instrumented PRIVATE -w)
endif()
