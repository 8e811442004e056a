# The real lumora serving the audio player and default channel plugins.
# (Included after host.cmake, which defines the harness.)
if(TARGET host_harness AND TARGET audio_player_plugin AND TARGET default_channel_plugin)
  lumora_add_test(NAME desk_services_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/desk_services_test.cpp
    LIBS host_harness
    LABELS gui
    TIMEOUT 180)
  target_include_directories(desk_services_test PRIVATE ${PROJECT_SOURCE_DIR})
endif()
