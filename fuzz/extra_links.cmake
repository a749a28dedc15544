# Libraries of the fuzz targets beyond the common ones (fuzz/CMakeLists.txt).
set(_fuzz_links_run_records benchmark_schema)
set(_fuzz_links_scorer scorer)
set(_fuzz_links_quiz_answer scorer)
set(_fuzz_links_compare_args scorer)
set(_fuzz_links_hub_rows datasets_base tavllm_test_support)
set(_fuzz_links_fncall_rows fncall)
set(_fuzz_links_dialog_rows policy_dialogs)
set(_fuzz_links_dialog_tasks policy_dialogs)
set(_fuzz_links_tool_source policy_dialogs)
set(_fuzz_links_cloud_reply runners)
set(_fuzz_links_cloud_config core yaml-cpp)
set(_fuzz_links_npu_callback npu_engine tavllm_fake_sdk)

# The server's request reader on its own: the server library links every
# engine.
set(_request_sources ${PROJECT_SOURCE_DIR}/apps/server/chat_request.cc ${PROJECT_SOURCE_DIR}/apps/server/api_error.cc)
if(TARGET engine_base AND EXISTS ${PROJECT_SOURCE_DIR}/apps/server/chat_request.cc)
  add_library(tavllm_fuzz_request_reader STATIC ${_request_sources})
  target_include_directories(tavllm_fuzz_request_reader PUBLIC ${PROJECT_SOURCE_DIR}/apps)
  target_link_libraries(tavllm_fuzz_request_reader PUBLIC engine_base core)
  # Assertions on, in these replays and fuzz runs as in the reader's.
  target_compile_options(tavllm_fuzz_request_reader PRIVATE -UNDEBUG)
  tavllm_warnings(tavllm_fuzz_request_reader)
endif()
set(_fuzz_links_chat_request tavllm_fuzz_request_reader)

# The server's stream filter on its own, for the same reason.
if(EXISTS ${PROJECT_SOURCE_DIR}/apps/server/stream_filter.cc)
  add_library(tavllm_fuzz_stream_filter STATIC ${PROJECT_SOURCE_DIR}/apps/server/stream_filter.cc)
  target_include_directories(tavllm_fuzz_stream_filter PUBLIC ${PROJECT_SOURCE_DIR}/apps)
  target_link_libraries(tavllm_fuzz_stream_filter PUBLIC core)
  tavllm_warnings(tavllm_fuzz_stream_filter)
endif()
set(_fuzz_links_stream_filter tavllm_fuzz_stream_filter)

# The server's reader of requests on its own, with assertions on
# (apps/CMakeLists.txt).
set(_fuzz_links_http_head tavllm_request_reader_checked)

# The server's decoder of compressed bodies on its own.
if(EXISTS ${PROJECT_SOURCE_DIR}/apps/server/content_coding.cc)
  add_library(tavllm_fuzz_content_coding STATIC ${PROJECT_SOURCE_DIR}/apps/server/content_coding.cc
    ${PROJECT_SOURCE_DIR}/apps/server/api_error.cc)
  target_include_directories(tavllm_fuzz_content_coding PUBLIC ${PROJECT_SOURCE_DIR}/apps)
  target_link_libraries(tavllm_fuzz_content_coding PUBLIC core ZLIB::ZLIB PkgConfig::BROTLIDEC)
  target_compile_options(tavllm_fuzz_content_coding PRIVATE -UNDEBUG)
  tavllm_warnings(tavllm_fuzz_content_coding)
endif()
set(_fuzz_links_content_coding tavllm_fuzz_content_coding)

# llama.cpp's chat template engine, behind gguf_engine's template check, with
# the heap counted per thread for its memory backstop.
set(_fuzz_links_llama_template gguf_engine llama_cpp_static tavllm_counted_new)

# gguf_engine's prompt tokenizer on its own, against the llama.cpp it links
# (the library keeps its copy hidden), with the vocabularies of llama.cpp's
# tree.
if(TARGET gguf_engine AND EXISTS ${PROJECT_SOURCE_DIR}/proxy_server/gguf_engine/prompt_tokens.cc)
  add_library(tavllm_fuzz_prompt_tokens STATIC ${PROJECT_SOURCE_DIR}/proxy_server/gguf_engine/prompt_tokens.cc)
  target_link_libraries(tavllm_fuzz_prompt_tokens PUBLIC llama_cpp_static core)
  target_compile_definitions(tavllm_fuzz_prompt_tokens PUBLIC TAVLLM_LLAMA_CPP_DIR="${LLAMA_CPP_SOURCE_DIR}")
  tavllm_warnings(tavllm_fuzz_prompt_tokens)
endif()
set(_fuzz_links_prompt_pieces tavllm_fuzz_prompt_tokens tavllm_counted_new)
