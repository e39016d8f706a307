# 32-bit Windows, cross-compiled with mingw-w64 (i686); programs run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

# The posix thread model, because the tests use the standard mutexes; -static
# below keeps its thread library out of the DLLs' imports.
foreach(lang C CXX)
  if(lang STREQUAL C)
    set(tool gcc)
  else()
    set(tool g++)
  endif()
  find_program(WPGFLT_MINGW_${lang} NAMES i686-w64-mingw32-${tool}-posix i686-w64-mingw32-${tool}
    REQUIRED)
  set(CMAKE_${lang}_COMPILER ${WPGFLT_MINGW_${lang}})
endforeach()
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
find_program(WPGFLT_DLLTOOL i686-w64-mingw32-dlltool REQUIRED)
find_program(WPGFLT_OBJDUMP i686-w64-mingw32-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No C++, gcc or thread runtime DLL: link those runtimes into every binary.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Tests and discovery run under wine, in a prefix of the build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine_emulator.sh
  ${CMAKE_BINARY_DIR}/wine)
