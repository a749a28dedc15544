# libFuzzer builds (clang only), chosen with -DTAVLLM_FUZZ=ON, normally by
# scripts/fuzz together with TAVLLM_SANITIZE=address. Every target of the tree
# gets libFuzzer's coverage instrumentation, so the fuzzer also sees the
# branches taken inside our shared libraries; the programs in fuzz/ then link
# libFuzzer's driver instead of the replay main.
option(TAVLLM_FUZZ "Build fuzz/ as libFuzzer programs (clang)" OFF)

if(TAVLLM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAVLLM_FUZZ needs clang (libFuzzer); configure with CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
