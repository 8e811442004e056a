# The message store against raw SQLite on the same schema and rows.
if(TARGET chatcore_store)
  lumora_add_bench(NAME bench_store
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/store_bench.cpp
    LIBS chatcore_store)
endif()
