# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/opt/hollowmere-ai")
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX "/")
endif()
