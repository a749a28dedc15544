# Helpers shared by every deliverable's CMakeLists.

# Warnings for our own code only; third-party headers come in as SYSTEM.
function(tavllm_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# tavllm_library(NAME SOURCES... [LINK libs...] [PRIVATE_LINK libs...]
#                [SYSTEM_INCLUDE dirs...])
# One shared library per deliverable, include paths rooted at proxy_server/.
function(tavllm_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;PRIVATE_LINK;SYSTEM_INCLUDE" ${ARGN})
  if(NOT ARG_SOURCES)
    message(STATUS "${name}: no sources yet, target skipped")
    return()
  endif()
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/proxy_server)
  target_link_libraries(${name} PUBLIC ${ARG_LINK} PRIVATE ${ARG_PRIVATE_LINK})
  if(ARG_SYSTEM_INCLUDE)
    target_include_directories(${name} SYSTEM PRIVATE ${ARG_SYSTEM_INCLUDE})
  endif()
  tavllm_warnings(${name})
endfunction()

# Binaries with the CTest label `tsan` (threaded tests); build-tsan/ builds
# only these, with TAVLLM_SANITIZE=thread, and runs `ctest -L tsan`.
add_custom_target(tsan_tests)

# tavllm_test(NAME SOURCES... LINK libs... [LABELS label])
# One GoogleTest binary per test folder, its cases registered with CTest.
function(tavllm_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINK;LABELS" ${ARGN})
  if(NOT ARG_SOURCES)
    message(STATUS "${name}: no tests yet, target skipped")
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    TAVLLM_LLAMA_CPP_DIR="${LLAMA_CPP_SOURCE_DIR}"
    TAVLLM_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  tavllm_warnings(${name})
  # One label per binary's cases: the label asked for (`tsan`), else the
  # binary's name (the sanitizer run picks suites by it). Test discovery
  # passes properties on as a flat list, so a list value would not survive.
  list(LENGTH ARG_LABELS _label_count)
  if(_label_count GREATER 1)
    message(FATAL_ERROR "tavllm_test(${name}): one label at most, not '${ARG_LABELS}'")
  endif()
  if(ARG_LABELS)
    set(_properties TIMEOUT 120 LABELS ${ARG_LABELS})
  else()
    set(_properties TIMEOUT 120 LABELS ${name})
  endif()
  if(TAVLLM_SANITIZE STREQUAL "thread")
    list(APPEND _properties ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${_properties})
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
endfunction()

# tavllm_no_unity(files...)
# Sources of this folder compiled on their own, outside the unity batches
# (see TAVLLM_UNITY in the top CMakeLists): files whose file-local names
# clash with those of another file of the same target.
function(tavllm_no_unity)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
