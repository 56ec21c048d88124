# Run at install time for a -dbgsym package's component, and only when the install strips
# (cpack, `cmake --install --strip`): writes the debug sections of the build's unstripped
# BINARY where the debugger finds them by build id,
# <prefix>/lib/debug/.build-id/<first two digits>/<the rest>.debug, and links the
# package's documentation folder DEBUG_PACKAGE to that of PACKAGE, as Debian does.
# Given: BINARY, PACKAGE, DEBUG_PACKAGE, OBJCOPY, READELF, DATADIR (relative or absolute).
if(NOT CMAKE_INSTALL_DO_STRIP)
  return()
endif()
execute_process(COMMAND ${READELF} --notes ${BINARY} OUTPUT_VARIABLE notes COMMAND_ERROR_IS_FATAL ANY)
if(NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
  message(FATAL_ERROR "${BINARY} has no build id: its debug symbols could not be found by it")
endif()
set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${CMAKE_MATCH_1}")
set(file "${folder}/${CMAKE_MATCH_2}.debug")
message(STATUS "Installing: ${file}")
file(MAKE_DIRECTORY ${folder})
execute_process(COMMAND ${OBJCOPY} --only-keep-debug --compress-debug-sections ${BINARY} ${file}
  COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD ${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

if(IS_ABSOLUTE "${DATADIR}")
  set(doc "$ENV{DESTDIR}${DATADIR}/doc")
else()
  set(doc "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${DATADIR}/doc")
endif()
file(MAKE_DIRECTORY ${doc})
file(CREATE_LINK ${PACKAGE} ${doc}/${DEBUG_PACKAGE} SYMBOLIC)
