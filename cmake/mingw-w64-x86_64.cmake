# Cross-builds the Windows x64 programs on Debian with MinGW-w64 (g++-mingw-w64-x86-64-posix: the POSIX
# thread model, which std::thread and std::mutex need). Programs are linked statically, so kivo-server.exe
# needs no DLL beyond Windows' own. The cross-built dependencies live under KIVO_WINDOWS_DEPS
# (scripts/build-windows.sh makes them); tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KIVO_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KIVO_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIVO_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KIVO_MINGW}-windres)
set(CMAKE_AR ${KIVO_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KIVO_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

set(KIVO_WINDOWS_DEPS "$ENV{HOME}/.cache/kivo-windows" CACHE PATH "Where the cross-built dependencies are")
set(CMAKE_FIND_ROOT_PATH /usr/${KIVO_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
find_program(KIVO_WINE NAMES wine)
if(KIVO_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KIVO_WINE})
endif()

# Each cross-built dependency is a prefix of its own (include/, lib/), searched like the MinGW root.
set(KIVO_WINDOWS_ROOTS "" CACHE STRING "The cross-built dependencies' prefixes")
list(APPEND CMAKE_FIND_ROOT_PATH ${KIVO_WINDOWS_ROOTS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
