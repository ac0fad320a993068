# The libraries of the Windows build (cmake/mingw-w64-x86_64.cmake): the static
# archives that scripts/windows/build-deps.sh cross-built into the dependency cache,
# Debian's mingw zlib, Boost as Debian ships its headers (JSON and URL compiled
# into the program from their header-only sources), and llama.cpp and sqlite-vec
# as the DLLs of their npm packages. The targets carry the names the Linux build's
# targets have, so the component libraries link the same way on both.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(spdlog CONFIG REQUIRED)

if(NOT HM_WINDOWS_PREFIXES)
  message(FATAL_ERROR "HM_WINDOWS_PREFIXES is not set: configure through `make windows`")
endif()
set(_pc_dirs "/usr/x86_64-w64-mingw32/lib/pkgconfig")
foreach(p ${HM_WINDOWS_PREFIXES})
  list(APPEND _pc_dirs "${p}/lib/pkgconfig")
endforeach()
string(REPLACE ";" ":" _pc_dirs "${_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_pc_dirs}")
set(ENV{PKG_CONFIG_PATH} "")

# hm_windows_pkg(NAME MODULE): PkgConfig::NAME with the module's static flags
# (Libs.private included), since every archive is linked statically.
function(hm_windows_pkg name module)
  pkg_check_modules(${name} REQUIRED ${module})
  add_library(PkgConfig::${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(PkgConfig::${name} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${name}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${name}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${${name}_STATIC_LDFLAGS}")
endfunction()
hm_windows_pkg(SQLITE3 sqlite3)
hm_windows_pkg(CURL libcurl)
hm_windows_pkg(ZSTD libzstd)
hm_windows_pkg(LIBZIP libzip)
hm_windows_pkg(EXPAT expat)
hm_windows_pkg(GUMBO gumbo)
hm_windows_pkg(UTF8PROC libutf8proc)
hm_windows_pkg(LIBZIM libzim)

# Boost: Debian's headers, through a prefix that holds nothing else.
set(_boost ${HM_WINDOWS_PREFIXES})
list(FILTER _boost INCLUDE REGEX "/boost$")
add_library(hm_boost_compiled STATIC ${CMAKE_CURRENT_LIST_DIR}/windows/boost_compiled.cpp)
target_include_directories(hm_boost_compiled SYSTEM PUBLIC "${_boost}/include")
target_compile_definitions(hm_boost_compiled PUBLIC _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(hm_boost_compiled PUBLIC ws2_32 mswsock)
add_library(Boost::json ALIAS hm_boost_compiled)
add_library(Boost::url ALIAS hm_boost_compiled)

# llama.cpp: import libraries for its DLLs, which ship beside the executable.
file(GLOB HM_LLAMA_DLLS "${HM_LLAMA_PREFIX}/bin/*.dll")
add_library(llama INTERFACE IMPORTED GLOBAL)
set_target_properties(llama PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${HM_LLAMA_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES
    "${HM_LLAMA_PREFIX}/lib/libllama.dll.a;${HM_LLAMA_PREFIX}/lib/libggml.dll.a;${HM_LLAMA_PREFIX}/lib/libggml-base.dll.a")
