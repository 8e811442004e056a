# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix threads).
# Libraries come from the prefixes that scripts/windows-deps builds from
# Debian's source packages; it writes deps.cmake beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LUMORA_MINGW x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${LUMORA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LUMORA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${LUMORA_MINGW}-windres)

# Static runtime: the DLLs and programs need only the system's own DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

if(DEFINED ENV{LUMORA_WINDOWS_DEPS})
  set(LUMORA_WINDOWS_DEPS $ENV{LUMORA_WINDOWS_DEPS})
else()
  set(LUMORA_WINDOWS_DEPS $ENV{HOME}/.cache/lumora/windows-deps)
endif()
if(EXISTS ${LUMORA_WINDOWS_DEPS}/deps.cmake)
  include(${LUMORA_WINDOWS_DEPS}/deps.cmake)  # sets LUMORA_WINDOWS_PREFIXES
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${LUMORA_MINGW} ${LUMORA_WINDOWS_PREFIXES})
set(CMAKE_PREFIX_PATH ${LUMORA_WINDOWS_PREFIXES})
# pkg-config must see only the Windows libraries.
set(pc_dirs "")
foreach(prefix IN LISTS LUMORA_WINDOWS_PREFIXES)
  list(APPEND pc_dirs ${prefix}/lib/pkgconfig ${prefix}/share/pkgconfig)
endforeach()
string(REPLACE ";" ":" pc_dirs "${pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine; scripts/test keeps one wineserver alive.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
