# The protocol engine's connection against the local IM service binary.
if(TARGET chatcore_protocol AND TARGET imserver_testing)
  lumora_add_test(NAME protocol_imserver_test
                  SOURCES ${CMAKE_CURRENT_LIST_DIR}/protocol_imserver_test.cpp
                  LIBS chatcore_protocol imserver_testing LABELS net TIMEOUT 120)
endif()
