# Engine-event forwarding latency through the real lumora program (voice
# room plugin, voicebridge, RTC stand-in). Needs a display, like bench_host.
if(TARGET host_harness AND TARGET voicebridge AND TARGET agora_rtc_sdk)
  lumora_add_bench(NAME bench_voice
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/voice_bench.cpp
    LIBS host_harness)
  if(TARGET bench_voice)
    target_compile_definitions(bench_voice PRIVATE LUMORA_DIST_DIR="${LUMORA_DIST_DIR}")
    add_dependencies(bench_voice lumora voicebridge agora_rtc_sdk)
  endif()
endif()
