# Keyboard input of the real lumora program on the stand-in engine: text
# editing states and raw key events.
if(TARGET host_harness)
  lumora_add_test(NAME host_textinput_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/host_textinput_test.cpp
    LIBS host_harness
    LABELS gui
    TIMEOUT 180)
endif()
