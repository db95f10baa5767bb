# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads).
# Programs built here run through Wine when CMake needs to execute them
# (configure checks, test discovery, ctest); QUILLON_WINE_PREFIX names the
# Wine prefix they use, so nothing touches the user's ~/.wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-gcc-ar-posix)
set(CMAKE_RANLIB ${triple}-gcc-ranlib-posix)
set(CMAKE_FIND_ROOT_PATH /usr/${triple})
if(DEFINED ENV{QUILLON_MINGW_PREFIX})
  list(APPEND CMAKE_FIND_ROOT_PATH $ENV{QUILLON_MINGW_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# One static .exe that needs only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
if(DEFINED ENV{QUILLON_WINE_PREFIX})
  set(wine_prefix $ENV{QUILLON_WINE_PREFIX})
else()
  set(wine_prefix ${CMAKE_BINARY_DIR}/wineprefix)
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
  env WINEPREFIX=${wine_prefix} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= wine)
