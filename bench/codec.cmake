# Codec throughput against memcpy of the same bytes, and allocations per call.
if(TARGET deskhost_plugin)
  lumora_add_bench(NAME bench_codec SOURCES ${CMAKE_CURRENT_LIST_DIR}/codec_bench.cpp LIBS deskhost_plugin)
endif()
