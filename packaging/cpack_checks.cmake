# Read by cpack before it builds a package. A Debian package's dependencies
# are computed by dpkg-shlibdeps; without it cpack would build one whose
# Depends lacks the libraries the program needs, so it is refused instead.
# Looked for on PATH only, as dpkg-shlibdeps itself finds dpkg there.
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(BRINDLECAST_DPKG_SHLIBDEPS_NOW dpkg-shlibdeps NO_CACHE NO_CMAKE_SYSTEM_PATH)
  if(NOT BRINDLECAST_DPKG_SHLIBDEPS_NOW)
    message(FATAL_ERROR "dpkg-shlibdeps is not installed (Debian: apt-get install dpkg-dev): "
                        "without it the package's dependencies cannot be computed, so it is not built.")
  endif()
endif()
