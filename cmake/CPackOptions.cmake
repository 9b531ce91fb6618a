# Read by cpack for each package generator: the Debian package names its
# licence file `copyright` (see cmake/Install.cmake).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_CUSTOM_INSTALL_VARIABLES "VOXBEEP_TRACKCOPY_DEBIAN=ON")
endif()
