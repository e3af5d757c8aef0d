# Builds the Debian package of BUILD_DIR into WORK_DIR and checks that it
# holds the same files as an installation, under /usr, and nothing of the tests.
include(${CMAKE_CURRENT_LIST_DIR}/installed_files.cmake)

find_program(DPKG_DEB dpkg-deb)
if(NOT DPKG_DEB)
  message(STATUS "dpkg-deb not installed: the package is not checked")
  return()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${BUILD_DIR}/CPackConfig.cmake -G DEB -B ${WORK_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack -G DEB failed (${rc}):\n${out}${err}")
endif()
file(GLOB packages ${WORK_DIR}/brindlecast_${VERSION}_*.deb)
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one brindlecast_${VERSION}_*.deb in ${WORK_DIR}, found: ${packages}")
endif()
execute_process(COMMAND ${DPKG_DEB} -c ${packages} RESULT_VARIABLE rc OUTPUT_VARIABLE listing)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -c failed on ${packages}")
endif()
foreach(f ${INSTALLED_FILES})
  string(FIND "${listing}" " ./${f}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks /${f}:\n${listing}")
  endif()
endforeach()
string(REGEX MATCHALL " \\./[^\n]+[^/]\n" entries "${listing}")
list(LENGTH entries file_count)
list(LENGTH INSTALLED_FILES expected_count)
if(NOT file_count EQUAL expected_count)
  message(FATAL_ERROR "the package holds ${file_count} files, expected ${expected_count}:\n${listing}")
endif()
# Every library the program links, as dpkg-shlibdeps found them.
execute_process(COMMAND ${DPKG_DEB} -f ${packages} Package Depends OUTPUT_VARIABLE fields)
foreach(library libusb-1.0-0 libpipewire-0.3-0 libzita-resampler libdbus-1- libstdc\\+\\+6 libc6)
  if(NOT fields MATCHES "Depends:.*[ ,]${library}[0-9]* \\(>= ")
    message(FATAL_ERROR "the package's Depends lacks ${library} with its version:\n${fields}")
  endif()
endforeach()
# The unit in the package starts /usr/bin/brindlecast.
execute_process(COMMAND ${DPKG_DEB} --fsys-tarfile ${packages} COMMAND tar -xOf - ./usr/lib/systemd/user/brindlecast.service
                OUTPUT_VARIABLE unit)
if(NOT unit MATCHES "\nExecStart=/usr/bin/brindlecast ")
  message(FATAL_ERROR "the package's user unit does not start /usr/bin/brindlecast:\n${unit}")
endif()

# Without dpkg-shlibdeps the package is refused, not built with a Depends
# that lacks the program's libraries.
file(REMOVE_RECURSE ${WORK_DIR}-noshlibdeps)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PATH=/nonexistent
                        ${CMAKE_CPACK_COMMAND} --config ${BUILD_DIR}/CPackConfig.cmake -G DEB -B ${WORK_DIR}-noshlibdeps
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(GLOB built ${WORK_DIR}-noshlibdeps/*.deb)
file(REMOVE_RECURSE ${WORK_DIR}-noshlibdeps)
if(rc EQUAL 0 OR built OR NOT "${out}${err}" MATCHES "dpkg-shlibdeps is not installed")
  message(FATAL_ERROR "cpack without dpkg-shlibdeps: status ${rc}, packages \"${built}\":\n${out}${err}")
endif()

# Files a Debian package must hold in their Debian form.
foreach(f usr/share/doc/brindlecast/copyright usr/share/doc/brindlecast/changelog.gz usr/share/man/man1/brindlecast.1.gz)
  string(FIND "${listing}" " ./${f}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks /${f}:\n${listing}")
  endif()
endforeach()
execute_process(COMMAND ${DPKG_DEB} -f ${packages} Description OUTPUT_VARIABLE description)
string(FIND "${description}" "\n " at)
if(at EQUAL -1)
  message(FATAL_ERROR "the package has no extended description:\n${description}")
endif()
message(STATUS "${packages}:\n${listing}${fields}")

# lintian: no error and no warning (its notes are shown, not failed on).
find_program(LINTIAN lintian)
if(NOT LINTIAN)
  message(STATUS "SKIP: lintian is not installed (apt-get install lintian); the package is not checked by it")
  return()
endif()
# Its scratch files go where the package is, not into /tmp.
file(MAKE_DIRECTORY ${WORK_DIR}/lintian-tmp)
execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${WORK_DIR}/lintian-tmp ${LINTIAN} --tag-display-limit 0 ${packages}
                RESULT_VARIABLE rc OUTPUT_VARIABLE report ERROR_VARIABLE lintian_err)
message(STATUS "lintian (status ${rc}):\n${report}${lintian_err}")
string(REGEX MATCHALL "(^|\n)[EW]: [^\n]*" errors "${report}")
if(errors OR NOT rc MATCHES "^[0-9]+$")
  message(FATAL_ERROR "lintian finds errors or warnings in ${packages}:\n${report}${lintian_err}")
endif()
