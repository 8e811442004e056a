# The message store against raw SQLite on the same schema and rows.
if(TARGET chatcore_store)
  lumora_add_bench(NAME bench_store
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp
    LIBS chatcore_store)
endif()

# 10,000 conversations and 1,000,000 messages, generated once and cached.
if(TARGET chatcore_store_testing)
  lumora_add_bench(NAME bench_store_scale
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_scale_bench.cpp
    LIBS chatcore_store chatcore_store_testing)
endif()
