# Messages through the local IM service against the mosquitto broker with QoS
# 1 between two clients, and an offline backlog pulled and stored against the
# store's own batch rate.
if(TARGET chatcore_engine AND TARGET chatcore AND TARGET imserver_testing)
  find_library(MOSQUITTO_LIBRARY mosquitto)
  find_path(MOSQUITTO_INCLUDE_DIR mosquitto.h)
  if(MOSQUITTO_LIBRARY AND MOSQUITTO_INCLUDE_DIR)
    lumora_add_bench(NAME bench_chat
                     SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_bench.cpp
                     LIBS chatcore_engine imserver_testing ${MOSQUITTO_LIBRARY})
    if(TARGET bench_chat)
      target_include_directories(bench_chat PRIVATE ${MOSQUITTO_INCLUDE_DIR})
      target_compile_definitions(bench_chat PRIVATE MOSQUITTO_BROKER="/usr/sbin/mosquitto")
      # The private-message clients: one process each, through the exports.
      # Not named bench_* so that scripts/bench does not run it as a suite.
      add_executable(chat_bench_client ${CMAKE_CURRENT_LIST_DIR}/chat_bench_client.cpp)
      target_include_directories(chat_bench_client PRIVATE ${CMAKE_SOURCE_DIR})
      target_link_libraries(chat_bench_client PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
      set_target_properties(chat_bench_client PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
      target_compile_definitions(bench_chat PRIVATE
        CHATCORE_LIBRARY_PATH="$<TARGET_FILE:chatcore>"
        CHAT_BENCH_CLIENT="$<TARGET_FILE:chat_bench_client>")
      add_dependencies(bench_chat chatcore chat_bench_client)
    endif()
  else()
    message(WARNING "libmosquitto not found: bench_chat is not built (scripts/install-deps)")
  endif()
endif()
