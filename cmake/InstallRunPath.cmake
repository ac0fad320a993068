# Run at install time, after the executables are copied (see Packaging.cmake): gives
# each its run-time search path relative to itself, and strips it when asked to.
foreach(exe hollowmere-backend hollowmere-extract)
  set(installed "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/${exe}")
  execute_process(COMMAND "${HM_PATCHELF}" --force-rpath --set-rpath "\$ORIGIN/../lib" "${installed}"
                  COMMAND_ERROR_IS_FATAL ANY)
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND "${HM_STRIP}" "${installed}" COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
