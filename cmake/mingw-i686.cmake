# Cross-build for 32-bit Windows with Debian's mingw-w64 (i686), the posix
# thread model so that the C++ library has std::thread and std::mutex.
# Programs built here run under Wine (scripts/wine-run.sh).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(XDB_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${XDB_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${XDB_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${XDB_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${XDB_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Every program carries its runtime: no libgcc, libstdc++ or winpthread DLLs
# need to be found beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, in a prefix of the build's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
