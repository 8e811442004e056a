# The fault soak: two soak_peer processes on the real libchatcore chat through
# imserver while faults fire. Linux build only (the Windows build has no
# imserver of its own to restart); scripts/soak runs long ones.
if(NOT WIN32 AND TARGET chatcore AND TARGET imserver_testing)
  add_executable(soak_peer ${CMAKE_CURRENT_LIST_DIR}/soak_peer.cpp)
  target_include_directories(soak_peer PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(soak_peer PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  lumora_add_test(NAME soak_test
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_test.cpp
                  LIBS imserver_testing
                  LABELS slow TIMEOUT 300)
  target_compile_definitions(soak_test PRIVATE
    CHATCORE_LIBRARY_PATH="$<TARGET_FILE:chatcore>"
    SOAK_PEER_PATH="$<TARGET_FILE:soak_peer>")
  add_dependencies(soak_test chatcore soak_peer imserver)
endif()
