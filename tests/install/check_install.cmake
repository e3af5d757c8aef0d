# Installs BUILD_DIR under /usr into WORK_DIR (as DESTDIR) and checks what
# arrived: every file, the udev rule's match, a manual page that renders
# without warnings, and the installed program on the installed simulation.
include(${CMAKE_CURRENT_LIST_DIR}/installed_files.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()

foreach(f ${INSTALLED_FILES})
  if(NOT EXISTS ${WORK_DIR}/${f})
    message(FATAL_ERROR "not installed: /${f}")
  endif()
endforeach()

# The user unit starts the program where this installation put it.
file(STRINGS ${WORK_DIR}/usr/lib/systemd/user/brindlecast.service exec_start REGEX "^ExecStart=")
if(NOT exec_start MATCHES "^ExecStart=/usr/bin/brindlecast ")
  message(FATAL_ERROR "the user unit under /usr starts \"${exec_start}\", not /usr/bin/brindlecast")
endif()

file(READ ${WORK_DIR}/usr/lib/udev/rules.d/70-brindlecast.rules rule)
foreach(part [[SUBSYSTEM=="usb"]] [[ATTR{idVendor}=="0644"]] [[ATTR{idProduct}=="8020"]] [[TAG+="uaccess"]]
             [[GROUP="audio"]] [[MODE="0660"]])
  string(FIND "${rule}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the udev rule lacks ${part}:\n${rule}")
  endif()
endforeach()

# The licence as the Debian copyright file: machine-readable header, the
# licence named, and its whole text.
file(READ ${WORK_DIR}/usr/share/doc/brindlecast/copyright copyright)
foreach(part "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n" "\nFiles: *\n"
             "\nCopyright: 2026 Brindlecast developers\n" "\nLicense: Expat\n")
  string(FIND "${copyright}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the copyright file lacks \"${part}\":\n${copyright}")
  endif()
endforeach()
file(READ ${SOURCE_DIR}/LICENSE license)
string(REGEX MATCHALL "[^\n]+" license_lines "${license}")
foreach(line ${license_lines})
  if(line MATCHES "^(MIT License|Copyright)")
    continue()
  endif()
  string(FIND "${copyright}" "\n ${line}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the copyright file lacks the licence's line \"${line}\":\n${copyright}")
  endif()
endforeach()

# The manual page, compressed as Debian ships it.
set(page_gz ${WORK_DIR}/usr/share/man/man1/brindlecast.1.gz)
set(page ${WORK_DIR}/brindlecast.1)
execute_process(COMMAND gzip -dc ${page_gz} OUTPUT_FILE ${page} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the manual page is not gzip data: ${page_gz}")
endif()
file(READ ${page} page_text)
foreach(section "NAME" "SYNOPSIS" "OPTIONS" "THE HEALTH DISPLAY" "PIPE FORMAT" "EXAMPLES" "EXIT STATUS" "SIGNALS"
                "ENVIRONMENT" "BRINDLECAST_SIM" "Run summary:" "brindlecast ${VERSION}")
  string(FIND "${page_text}" "${section}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the manual page lacks \"${section}\"")
  endif()
endforeach()
find_program(GROFF groff)
if(GROFF)
  execute_process(COMMAND ${GROFF} -man -ww -z -t ${page} RESULT_VARIABLE rc ERROR_VARIABLE warnings)
  if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff finds fault with the manual page (${rc}):\n${warnings}")
  endif()
else()
  message(STATUS "groff not installed: the manual page's rendering is not checked")
endif()
find_program(MAN man)
if(MAN)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env MANPAGER=cat MANWIDTH=80 ${MAN} --warnings -l ${page_gz}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE rendered ERROR_VARIABLE warnings)
  if(NOT rc EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "man -l finds fault with the manual page (${rc}):\n${warnings}")
  endif()
  string(FIND "${rendered}" "--pipe" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the rendered manual page does not show --pipe:\n${rendered}")
  endif()
endif()

set(program ${WORK_DIR}/usr/bin/brindlecast)
execute_process(COMMAND ${program} --version RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "brindlecast ${VERSION}\n")
  message(FATAL_ERROR "installed --version: status ${rc}, output \"${out}\"")
endif()

# The installed program on the installed simulated device, with no device attached.
set(preload ${WORK_DIR}/usr/lib/brindlecast/libbrindlecast_sim.so)
if(PRELOAD_FIRST)
  set(preload "${PRELOAD_FIRST}:${preload}")
endif()
# An empty file as the input (a device such as /dev/null is refused before the USB library starts).
file(WRITE ${WORK_DIR}/empty.raw "")
execute_process(COMMAND ${CMAKE_COMMAND} -E env LD_PRELOAD=${preload} BRINDLECAST_SIM=present=0,summary=0
                        ASAN_OPTIONS=verify_asan_link_order=0
                        ${program} -r 48000 -p 2 --pipe ${WORK_DIR}/empty.raw --minimal-log
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${err}" "Device not found: no TASCAM US-144MKII (USB ID 0644:8020) is attached.\n" at)
string(FIND "${out}" "Cleanup complete.\n" cleaned)
# The hint names the simulated device this installation holds.
file(REAL_PATH ${WORK_DIR}/usr/lib/brindlecast/libbrindlecast_sim.so installed_sim)
string(FIND "${err}" "--wait" wait_hint)
string(FIND "${err}" "LD_PRELOAD=${installed_sim} brindlecast" sim_hint)
if(NOT rc EQUAL 1 OR at EQUAL -1 OR cleaned EQUAL -1 OR wait_hint EQUAL -1 OR sim_hint EQUAL -1)
  message(FATAL_ERROR "installed program on the installed simulation: status ${rc}\n--- stdout:\n${out}\n--- stderr:\n${err}")
endif()
message(STATUS "installed under ${WORK_DIR}: ${INSTALLED_FILES}")

# The uninstall target takes away every file the install put in place.
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR} ${CMAKE_COMMAND} --build ${BUILD_DIR} --target uninstall
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the uninstall target failed (${rc}):\n${out}${err}")
endif()
foreach(f ${INSTALLED_FILES})
  if(EXISTS ${WORK_DIR}/${f})
    message(FATAL_ERROR "left after uninstall: /${f}\n${out}")
  endif()
endforeach()
foreach(dir usr/lib/brindlecast usr/share/doc/brindlecast)
  if(EXISTS ${WORK_DIR}/${dir})
    message(FATAL_ERROR "left after uninstall: the directory /${dir}\n${out}")
  endif()
endforeach()
message(STATUS "uninstalled from ${WORK_DIR}")

# Under another prefix the unit follows it.
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /opt/brindlecast
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install --prefix /opt/brindlecast failed (${rc}):\n${out}${err}")
endif()
file(STRINGS ${WORK_DIR}/opt/brindlecast/lib/systemd/user/brindlecast.service exec_start REGEX "^ExecStart=")
if(NOT exec_start MATCHES "^ExecStart=/opt/brindlecast/bin/brindlecast ")
  message(FATAL_ERROR "the user unit under /opt/brindlecast starts \"${exec_start}\"")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "the user unit follows the prefix: ${exec_start}")
