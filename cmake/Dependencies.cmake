# Every third-party library of the service. All come from Debian packages except
# llama.cpp and sqlite-vec, which scripts/setup-deps.sh builds or unpacks into the
# dependency cache.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS json url)
find_package(spdlog REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(LIBZIM REQUIRED IMPORTED_TARGET libzim)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

# Where scripts/setup-deps.sh put llama.cpp and sqlite-vec: the set-up scripts,
# which name the cache entries by version and build form, say so.
get_filename_component(HM_SCRIPTS_DIR "${CMAKE_CURRENT_LIST_DIR}/../scripts" ABSOLUTE)
function(hm_cache_path_from_script var type doc)
  if(NOT DEFINED CACHE{${var}})
    execute_process(COMMAND env HOLLOWMERE_DEPS=${HM_DEPS_DIR} ${ARGN}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(${var} "${found}" CACHE ${type} "${doc}")
  endif()
endfunction()
hm_cache_path_from_script(HM_LLAMA_PREFIX PATH "llama.cpp install prefix" ${HM_SCRIPTS_DIR}/setup-llama.sh --prefix)
hm_cache_path_from_script(HM_SQLITE_VEC FILEPATH "sqlite-vec extension" ${HM_SCRIPTS_DIR}/setup-sqlite-vec.sh --path)

# A build directory once configured against another llama.cpp cache forgets what
# it found there.
if(NOT "${HM_LLAMA_PREFIX_FOUND}" STREQUAL "${HM_LLAMA_PREFIX}")
  get_cmake_property(cached CACHE_VARIABLES)
  foreach(var ${cached})
    if(var MATCHES "^(llama_DIR|ggml_DIR|llama_LIBRARY|GGML_[A-Z0-9_-]*_LIBRARY)$")
      unset(${var} CACHE)
    endif()
  endforeach()
endif()
set(HM_LLAMA_PREFIX_FOUND "${HM_LLAMA_PREFIX}" CACHE INTERNAL "llama.cpp prefix of the cached find results")
list(APPEND CMAKE_PREFIX_PATH "${HM_LLAMA_PREFIX}")
find_package(llama CONFIG REQUIRED)
