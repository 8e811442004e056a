# "sendMessage" round trips through the real lumora against the same sends
# straight through chatbridge's exports. Needs a display and the local IM
# service.
if(TARGET host_harness AND TARGET imserver_testing AND TARGET chatbridge)
  lumora_add_bench(NAME bench_host_chat
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_chat_bench.cpp
    LIBS host_harness imserver_testing chatbridge chatbridge_api)
  if(TARGET bench_host_chat)
    target_compile_definitions(bench_host_chat PRIVATE LUMORA_DIST_DIR="${LUMORA_DIST_DIR}")
    add_dependencies(bench_host_chat lumora chat_peer)
  endif()
endif()
