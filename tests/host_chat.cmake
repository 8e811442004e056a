# Chat end to end: the real lumora with the chat bridge and library beside
# it, the local IM service and a second client process.
if(TARGET lumora AND TARGET host_harness AND TARGET imserver_testing AND TARGET chat_peer)
  lumora_add_test(NAME host_chat_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_chat_test.cpp
    LIBS host_harness imserver_testing
    LABELS "gui;net"
    TIMEOUT 180)
  target_compile_definitions(host_chat_test PRIVATE
    LUMORA_DIST_DIR="${LUMORA_DIST_DIR}"
    CHAT_PEER_BINARY="$<TARGET_FILE:chat_peer>")
  add_dependencies(host_chat_test chat_peer chatbridge lumora)
endif()
