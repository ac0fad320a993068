# Cross-compiling for Windows x86-64 with Debian's mingw-w64 (the POSIX thread model,
# which std::thread and std::mutex need). Used by the Windows build of the service
# and by scripts/windows/build-deps.sh for the libraries it cross-builds.
#   HM_WINDOWS_PREFIXES  the install prefixes of those libraries (a list), searched
#                        before the mingw sysroot.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(HM_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${HM_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${HM_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${HM_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${HM_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${HM_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HM_WINDOWS_PREFIXES)
set(CMAKE_FIND_ROOT_PATH ${HM_WINDOWS_PREFIXES} /usr/${HM_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static archives first: the service ships as one executable plus the few DLLs
# that only come as DLLs (llama.cpp, sqlite-vec).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a .dll.a .lib)

find_program(HM_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(HM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${HM_WINE})
endif()
