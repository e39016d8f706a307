# 64-bit Windows, cross-compiled with mingw-w64 (x86_64); programs run under
# wine in a 64-bit prefix.  The records take their natural 64-bit layouts.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model, as in the 32-bit build; -static keeps its thread
# library out of the DLLs' imports.
find_program(WPGFLT_MINGW_C NAMES x86_64-w64-mingw32-gcc-posix x86_64-w64-mingw32-gcc REQUIRED)
find_program(WPGFLT_MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++ REQUIRED)
set(CMAKE_C_COMPILER ${WPGFLT_MINGW_C})
set(CMAKE_CXX_COMPILER ${WPGFLT_MINGW_CXX})
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
find_program(WPGFLT_DLLTOOL x86_64-w64-mingw32-dlltool REQUIRED)
find_program(WPGFLT_OBJDUMP x86_64-w64-mingw32-objdump REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No C++, gcc or thread runtime DLL: link those runtimes into every binary.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine_emulator.sh --win64
  ${CMAKE_BINARY_DIR}/wine)
