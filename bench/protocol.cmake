# Protocol engine: packet build/parse against raw OpenSSL AES, and the
# receive path's per-packet cost.
if(TARGET chatcore_protocol)
  find_package(OpenSSL REQUIRED)
  lumora_add_bench(NAME bench_protocol
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_bench.cpp
                   LIBS chatcore_protocol OpenSSL::Crypto)
endif()
