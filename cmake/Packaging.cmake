# The shipped tree, for `make package` (a Debian package) and `make dist` (a tarball):
#
#   bin/hollowmere-backend   the service
#   bin/hollowmere-extract   its document-reading helper, found beside it
#   lib/                     llama.cpp, ggml and its back-end modules, sqlite-vec
#
# Everything is found relative to bin/ at run time ($ORIGIN/../lib), so the tree
# works wherever it is unpacked. The other libraries come from Debian packages, which
# the Debian package names as its dependencies.
# `make package` builds first; installing must not rebuild every target (the tests
# make packages while other tests run).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
# The executables are copied as built and given their run-time search path here:
# installed as targets, CMake would rewrite it in place, which needs the build
# tree's RPATH to end in an empty entry, and the loader reads that as the current
# directory.
find_program(HM_PATCHELF patchelf REQUIRED)
install(PROGRAMS $<TARGET_FILE:hollowmere-backend> $<TARGET_FILE:hollowmere-extract> DESTINATION bin)
install(CODE "set(HM_PATCHELF \"${HM_PATCHELF}\")\nset(HM_STRIP \"${CMAKE_STRIP}\")")
install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/InstallRunPath.cmake")
install(DIRECTORY "${HM_LLAMA_PREFIX}/lib/" DESTINATION lib
        FILES_MATCHING PATTERN "lib*.so*"
        PATTERN "cmake" EXCLUDE PATTERN "pkgconfig" EXCLUDE)
install(FILES "${HM_SQLITE_VEC}" DESTINATION lib)

file(STRINGS "${PROJECT_SOURCE_DIR}/src/version.hpp" HM_VERSION_LINE REGEX "kVersion = \"[0-9.]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" HM_VERSION "${HM_VERSION_LINE}")

set(CPACK_PACKAGE_NAME hollowmere-backend)
set(CPACK_PACKAGE_VERSION ${HM_VERSION})
set(CPACK_PACKAGE_VENDOR "Hollowmere-AI")
set(CPACK_PACKAGE_CONTACT "Hollowmere-AI developers <dev@hollowmere.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Offline assistant back-end: local language models, cited answers, reference search")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build.*/" "/\\\\.git/")

set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Text recognition reads the languages of Debian's tesseract-ocr-* packages; it is
# off until one is named, and English is the one most installs want.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "tesseract-ocr-eng")
# The libraries we ship ourselves satisfy their own dependencies.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${HM_LLAMA_PREFIX}/lib")

# The Debian package installs under /opt; the tarball holds the tree at its top.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/PackagingPerGenerator.cmake")
set(CPACK_GENERATOR "DEB;TGZ")
include(CPack)
