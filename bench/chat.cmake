# Messages through the local IM service against the mosquitto broker with QoS
# 1 between two clients, and an offline backlog pulled and stored against the
# store's own batch rate.
if(TARGET chatcore_engine AND TARGET imserver_testing)
  find_library(MOSQUITTO_LIBRARY mosquitto)
  find_path(MOSQUITTO_INCLUDE_DIR mosquitto.h)
  if(MOSQUITTO_LIBRARY AND MOSQUITTO_INCLUDE_DIR)
    lumora_add_bench(NAME bench_chat
                     SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_bench.cpp
                     LIBS chatcore_engine imserver_testing ${MOSQUITTO_LIBRARY})
    if(TARGET bench_chat)
      target_include_directories(bench_chat PRIVATE ${MOSQUITTO_INCLUDE_DIR})
      target_compile_definitions(bench_chat PRIVATE MOSQUITTO_BROKER="/usr/sbin/mosquitto")
    endif()
  else()
    message(WARNING "libmosquitto not found: bench_chat is not built (scripts/install-deps)")
  endif()
endif()
