# Third-party libraries, all from Debian packages except llama.cpp, which
# scripts/bootstrap builds statically into the cache folder.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(spdlog REQUIRED)
find_package(CURL REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(OpenSSL REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
include(GoogleTest)

# stb is header-only; Debian builds cpp-httplib as a library (tests only).
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
# RapidJSON is header-only: the fast path of the JSON reader.
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/reader.h REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# llama.cpp static libraries, linked only into the llama.cpp runtime.
set(_llama_libs
  ${LLAMA_CPP_BUILD_DIR}/src/libllama.a
  ${LLAMA_CPP_BUILD_DIR}/common/libllama-common.a
  ${LLAMA_CPP_BUILD_DIR}/common/libllama-common-base.a
  ${LLAMA_CPP_BUILD_DIR}/ggml/src/libggml.a
  ${LLAMA_CPP_BUILD_DIR}/ggml/src/libggml-cpu.a
  ${LLAMA_CPP_BUILD_DIR}/ggml/src/libggml-base.a)
foreach(lib ${_llama_libs})
  if(NOT EXISTS ${lib})
    message(FATAL_ERROR "llama.cpp is not built (${lib} missing): run scripts/bootstrap")
  endif()
endforeach()
# common/ downloads through its vendored HTTP library when that is built.
if(EXISTS ${LLAMA_CPP_BUILD_DIR}/vendor/cpp-httplib/libcpp-httplib.a)
  list(APPEND _llama_libs ${LLAMA_CPP_BUILD_DIR}/vendor/cpp-httplib/libcpp-httplib.a)
endif()
add_library(llama_cpp_static INTERFACE)
# Not vendor/: its nlohmann/json.hpp would shadow the system one that every
# other library is built with (a different ABI namespace).
target_include_directories(llama_cpp_static SYSTEM INTERFACE
  ${LLAMA_CPP_SOURCE_DIR}/include ${LLAMA_CPP_SOURCE_DIR}/common
  ${LLAMA_CPP_SOURCE_DIR}/ggml/include)
# The archives reference each other; a link group resolves the cycle.
target_link_libraries(llama_cpp_static INTERFACE
  -Wl,--start-group ${_llama_libs} -Wl,--end-group Threads::Threads gomp)
