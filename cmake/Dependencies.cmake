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
pkg_check_modules(TESSERACT REQUIRED IMPORTED_TARGET tesseract)
pkg_check_modules(LEPTONICA REQUIRED IMPORTED_TARGET lept)
pkg_check_modules(EXPAT REQUIRED IMPORTED_TARGET expat)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)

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

# llama.cpp as scripts/setup-llama.sh installs each form: include/ and lib/, the
# libraries named either plainly (libllama.so) or by release (libllama.vulkan.v0.4.0.so).
# One imported target, `llama`, carries the headers and the three libraries the code
# calls into (llama, ggml's back-end registry, ggml's base with gguf).
function(hm_llama_library var pattern)
  file(GLOB found "${HM_LLAMA_PREFIX}/lib/${pattern}")
  if(NOT found)
    message(FATAL_ERROR "no ${pattern} in ${HM_LLAMA_PREFIX}/lib: run scripts/setup-llama.sh")
  endif()
  list(GET found 0 first)
  set(${var} "${first}" PARENT_SCOPE)
endfunction()
hm_llama_library(HM_LIBLLAMA "libllama[.]*so")
hm_llama_library(HM_LIBGGML "libggml[.]*so")
hm_llama_library(HM_LIBGGML_BASE "libggml-base.so")
if(NOT TARGET llama)
  add_library(ggml-base SHARED IMPORTED)
  set_target_properties(ggml-base PROPERTIES IMPORTED_LOCATION "${HM_LIBGGML_BASE}"
                        INTERFACE_INCLUDE_DIRECTORIES "${HM_LLAMA_PREFIX}/include")
  add_library(ggml SHARED IMPORTED)
  set_target_properties(ggml PROPERTIES IMPORTED_LOCATION "${HM_LIBGGML}"
                        INTERFACE_LINK_LIBRARIES ggml-base)
  add_library(llama SHARED IMPORTED)
  set_target_properties(llama PROPERTIES IMPORTED_LOCATION "${HM_LIBLLAMA}"
                        INTERFACE_LINK_LIBRARIES "ggml;ggml-base")
endif()
