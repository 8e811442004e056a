# The C exports (libchatcore.so through dlopen) against the engine-level API
# of the same build, both sending to a live peer through imserver.
if(TARGET chatcore_api AND TARGET imserver_testing)
  lumora_add_bench(NAME bench_api
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/api_bench.cpp
    LIBS chatcore_engine imserver_testing ${CMAKE_DL_LIBS})
  if(TARGET bench_api)
    target_compile_definitions(bench_api PRIVATE
      CHATCORE_LIBRARY_PATH="$<TARGET_FILE:chatcore>"
      CHATCORE_PEER_PATH="$<TARGET_FILE:exports_net_peer>")
    add_dependencies(bench_api chatcore exports_net_peer)
  endif()
endif()
