# Voice rooms through the real lumora program: the voice room plugin,
# voicebridge and the RTC stand-in, driven by the engine stand-in.
if(TARGET host_harness AND TARGET voicebridge AND TARGET agora_rtc_sdk)
  lumora_add_test(NAME voice_room_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_room_test.cpp
    LIBS host_harness rtc_sdk_testing
    LABELS gui
    TIMEOUT 180)
  target_compile_definitions(voice_room_test PRIVATE LUMORA_DIST_DIR="${LUMORA_DIST_DIR}")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/voice_room_test.cpp
    PROPERTIES COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=pointer-overflow>")
  add_dependencies(voice_room_test voicebridge agora_rtc_sdk)
endif()
