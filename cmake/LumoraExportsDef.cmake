# lumora_exports_def(<map> <def> <library>): writes a module-definition file
# listing the "global:" names of a linker version script, so a Windows DLL
# exports exactly what the ELF library exports and the list lives in one
# file. Runs at configure time; editing the map reconfigures.
function(lumora_exports_def map def library)
  file(READ ${map} text)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${map})
  string(REGEX MATCH "global:(.*)local:" section "${text}")
  if(NOT section)
    message(FATAL_ERROR "${map} has no 'global: ... local:' section")
  endif()
  string(REGEX REPLACE "^global:|local:$" "" names "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "[ \t\r\n]+" "" names "${names}")
  string(REGEX REPLACE ";$" "" names "${names}")
  list(REMOVE_DUPLICATES names)
  list(LENGTH names count)
  string(REPLACE ";" "\n  " lines "${names}")
  file(CONFIGURE OUTPUT ${def} CONTENT "LIBRARY ${library}\nEXPORTS\n  ${lines}\n")
  set(LUMORA_EXPORTS_COUNT ${count} PARENT_SCOPE)
endfunction()
