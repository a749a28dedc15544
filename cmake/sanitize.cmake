# Sanitizer builds of the whole tree, chosen with -DTAVLLM_SANITIZE=<value>:
#   address  AddressSanitizer with UndefinedBehaviorSanitizer; any undefined
#            behaviour ends the program (-fno-sanitize-recover), so a test
#            that meets one fails;
#   thread   ThreadSanitizer.
# Our own code is instrumented, and llama.cpp's chat template engine with it
# (cmake/llama_instrumented.cmake). The rest of llama.cpp comes from its plain
# static build in the cache folder and Debian's libraries are used as they
# are: AddressSanitizer still sees every allocation (it replaces malloc) and
# checks our accesses, it only misses faults inside those libraries.
set(TAVLLM_SANITIZE "" CACHE STRING "Sanitizer build: empty, address (ASan+UBSan) or thread (TSan)")
set_property(CACHE TAVLLM_SANITIZE PROPERTY STRINGS "" address thread)

if(TAVLLM_SANITIZE STREQUAL "address")
  set(_tavllm_sanitize_flags
    -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(TAVLLM_SANITIZE STREQUAL "thread")
  set(_tavllm_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(TAVLLM_SANITIZE)
  message(FATAL_ERROR "TAVLLM_SANITIZE must be empty, address or thread, not '${TAVLLM_SANITIZE}'")
endif()

if(_tavllm_sanitize_flags)
  message(STATUS "Sanitizer build: ${TAVLLM_SANITIZE}")
  # -O1 with line tables only: reports keep their file:line stacks, and the
  # build takes less than half the compile time of -O2 -g (the sanitizers'
  # instrumentation makes optimisation and debug information the costly part).
  foreach(lang C CXX)
    set(CMAKE_${lang}_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  endforeach()
  add_compile_options(${_tavllm_sanitize_flags})
  add_link_options(${_tavllm_sanitize_flags})
endif()
