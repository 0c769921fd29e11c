# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads).
# The libraries Debian does not package for MinGW (libcurl with Schannel,
# GoogleTest) come from scripts/setup_windows.sh, which builds them into
# $VELMORIN_MINGW_ROOT/current (default /opt/velmorin-mingw/current).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELMORIN_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELMORIN_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELMORIN_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${VELMORIN_MINGW_HOST}-windres)

if(DEFINED ENV{VELMORIN_MINGW_ROOT})
  set(VELMORIN_MINGW_PREFIX "$ENV{VELMORIN_MINGW_ROOT}/current")
else()
  set(VELMORIN_MINGW_PREFIX "/opt/velmorin-mingw/current")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${VELMORIN_MINGW_HOST} ${VELMORIN_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs run with Wine on the build machine (test discovery and CTest),
# through a wrapper that insists on a WINEPREFIX of their own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)

# One self-contained .exe: no libstdc++/libgcc/winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
