# Checks that a Windows DLL exports exactly the "global:" names of a linker
# version script: nothing missing, nothing extra.
#   cmake -DOBJDUMP=<objdump> -DDLL=<dll> -DMAP=<exports.map> -P check_dll_exports.cmake
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed (${rc})")
endif()
# The name table runs from its heading to the next blank line. Brackets are
# blanked first: CMake lists do not split inside them.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
if(at LESS 0)
  message(FATAL_ERROR "${DLL} has no export name table")
endif()
string(SUBSTRING "${dump}" ${at} -1 table)
string(FIND "${table}" "\n\n" end)
string(SUBSTRING "${table}" 0 ${end} table)
string(REPLACE "[" " " table "${table}")
string(REPLACE "]" " " table "${table}")
string(REGEX MATCHALL "[0-9]+ +[A-Za-z_][A-Za-z0-9_]*" entries "${table}")
set(exported "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^[0-9]+ +" "" name "${entry}")
  list(APPEND exported ${name})
endforeach()

file(READ ${MAP} text)
string(REGEX MATCH "global:(.*)local:" section "${text}")
string(REGEX REPLACE "[ \t\r\n]+" "" wanted "${CMAKE_MATCH_1}")
string(REGEX REPLACE ";$" "" wanted "${wanted}")

set(missing ${wanted})
list(REMOVE_ITEM missing ${exported})
set(extra ${exported})
list(REMOVE_ITEM extra ${wanted})
list(LENGTH exported count)
if(missing OR extra)
  message(FATAL_ERROR "${DLL}: ${count} exports; missing: ${missing}; not in ${MAP}: ${extra}")
endif()
message(STATUS "${DLL}: ${count} exports, exactly those of ${MAP}")
