# Closing the real lumora program while voice events and a chat burst are
# still arriving, many times over.
if(TARGET lumora AND TARGET host_harness AND TARGET imserver_testing AND TARGET chat_peer
   AND TARGET voicebridge AND TARGET agora_rtc_sdk)
  lumora_add_test(NAME host_close_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_close_test.cpp ${CMAKE_CURRENT_LIST_DIR}/display_hold.cpp
    LIBS host_harness imserver_testing X11::X11
    LABELS "gui;net"
    TIMEOUT 600)
  target_compile_definitions(host_close_test PRIVATE
    LUMORA_DIST_DIR="${LUMORA_DIST_DIR}"
    CHAT_PEER_BINARY="$<TARGET_FILE:chat_peer>")
  add_dependencies(host_close_test chat_peer chatbridge voicebridge agora_rtc_sdk lumora)
endif()
