# The Debian packages that `cpack -G DEB` makes from the install rules, laid out as
# Debian lays out its own (lintian checks them, see scripts/check-install):
#  - libnorvocore-dev (component "dev"): the headers, the CMake and pkg-config packages,
#    and the static library, or the shared library's unversioned link;
#  - libnorvocore<soversion> (component "runtime", shared builds only): the shared library;
#  - kestunorvo-fan-helper (component "helper"): the helper, its units, the key table;
#  - <package>-dbgsym ("helper_dbgsym", "runtime_dbgsym"): the debug symbols of a
#    package's binaries, which the packages install stripped.
# The version, its Debian revision and the maintainer come from packaging/debian/changelog,
# whose latest entry must be for the project's version.

set(NORVO_DEV_PACKAGE libnorvocore-dev)
set(NORVO_RUNTIME_PACKAGE libnorvocore${PROJECT_VERSION_MAJOR})
set(NORVO_HELPER_PACKAGE kestunorvo-fan-helper)

set(changelog ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/changelog)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${changelog})
file(READ ${changelog} changelog_text)
if(NOT changelog_text MATCHES "^kestunorvo \\(([^)]+)-([A-Za-z0-9.+~]+)\\)")
  message(FATAL_ERROR "${changelog}: the first line names no version with a Debian revision")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "${changelog}: its latest entry is for ${CMAKE_MATCH_1}, the project is ${PROJECT_VERSION}: add an entry")
endif()
set(NORVO_DEBIAN_REVISION ${CMAKE_MATCH_2})
if(NOT changelog_text MATCHES "\n -- ([^\n]+ <[^\n]+@[^\n]+>)  ")
  message(FATAL_ERROR "${changelog}: the latest entry's trailer names no maintainer with an address")
endif()
set(NORVO_MAINTAINER ${CMAKE_MATCH_1})
# Debian ships a package's changelog compressed as far as gzip goes, without a time stamp.
execute_process(COMMAND gzip -9nc ${changelog} OUTPUT_FILE ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
  COMMAND_ERROR_IS_FATAL ANY)

# Each package's copyright and changelog in its own documentation folder.
function(norvo_package_documents component package)
  install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endfunction()

# The debug symbols of `target` in the -dbgsym package of `package`, when the install
# strips (see cmake/DebugSymbols.cmake).
function(norvo_debug_symbols target component package)
  set(code "")
  foreach(pair "BINARY;$<TARGET_FILE:${target}>" "PACKAGE;${package}" "DEBUG_PACKAGE;${package}-dbgsym"
               "OBJCOPY;${CMAKE_OBJCOPY}" "READELF;${CMAKE_READELF}" "DATADIR;${CMAKE_INSTALL_DATADIR}")
    list(GET pair 0 name)
    list(GET pair 1 value)
    string(APPEND code "set(${name} [[${value}]])\n")
  endforeach()
  string(APPEND code "include([[${CMAKE_CURRENT_SOURCE_DIR}/cmake/DebugSymbols.cmake]])\n")
  install(CODE "${code}" COMPONENT ${component})
endfunction()

norvo_package_documents(dev ${NORVO_DEV_PACKAGE})
norvo_package_documents(helper ${NORVO_HELPER_PACKAGE})
norvo_debug_symbols(KestuNorvoFanHelper helper_dbgsym ${NORVO_HELPER_PACKAGE})
if(BUILD_SHARED_LIBS)
  norvo_package_documents(runtime ${NORVO_RUNTIME_PACKAGE})
  norvo_debug_symbols(NorvoCore runtime_dbgsym ${NORVO_RUNTIME_PACKAGE})
  set(CPACK_COMPONENTS_ALL runtime runtime_dbgsym dev helper helper_dbgsym)
else()
  # A static library keeps its symbol table (linkers need it) and loses its debug sections,
  # as Debian strips its own; the programs linked with it have their debug symbols.
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(archive "\$ENV{DESTDIR}${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:NorvoCore>")
  else()
    set(archive "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:NorvoCore>")
  endif()
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND [[${CMAKE_OBJCOPY}]] --strip-debug --enable-deterministic-archives \"${archive}\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()" COMPONENT dev)
  set(CPACK_COMPONENTS_ALL dev helper helper_dbgsym)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestunorvo)
set(CPACK_PACKAGE_VENDOR "KestuNorvo")
set(CPACK_PACKAGE_CONTACT ${NORVO_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${NORVO_DEBIAN_REVISION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The install strips what it installs (and writes the debug symbols beside it).
set(CPACK_STRIP_FILES ON)
# A component's dependencies on other components become exact-version package dependencies.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# The outside programs the library runs: ps and lsof (du is in coreutils, which every
# Debian system has).
set(runtime_programs "procps, lsof")
# Users of the library compile against the JSON library's headers and link its dependencies.
set(development_packages "nlohmann-json3-dev, libicu-dev, libpcre2-dev, libxml2-dev, libcurl4-openssl-dev | libcurl-dev, libssl-dev, uuid-dev, libsystemd-dev")

# A package's description: its synopsis, then its text in lines of at most 79 characters
# (each gets a leading space).
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${NORVO_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
if(BUILD_SHARED_LIBS)
  set(library "the link to the shared library")
else()
  set(library "the static library")
endif()
set(CPACK_DEBIAN_DEV_DESCRIPTION "Core library of the KestuNorvo system monitor (development files)
NorvoCore measures the machine and its processes, tells AI coding agents how
much work the machine can take, and keeps its state in one store folder. This
package holds the library's headers, its CMake and pkg-config packages, and
${library}.")

set(CPACK_DEBIAN_HELPER_PACKAGE_NAME ${NORVO_HELPER_PACKAGE})
set(CPACK_DEBIAN_HELPER_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_HELPER_DESCRIPTION "Privileged fan helper of the KestuNorvo system monitor
A systemd socket-activated service that drives the fans of an emulated fan
controller and sets memory ceilings on processes, for the monitor's own
programs. Its socket is enabled on install, not started.")
set(CPACK_DEBIAN_HELPER_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)

if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${NORVO_RUNTIME_PACKAGE})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "Core library of the KestuNorvo system monitor
NorvoCore measures the machine and its processes, tells AI coding agents how
much work the machine can take, and keeps its state in one store folder. This
package holds the shared library.")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS ${runtime_programs})
  # The shlibs file tells dpkg-shlibdeps of programs linked with it which package to depend on.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  # The loader's cache is refreshed by dpkg's trigger once per run, not by each package's
  # maintainer scripts, which CPack would add (and cmake/DropLdconfigCalls.cmake removes).
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/runtime/triggers "activate-noawait ldconfig\n")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/packaging/runtime/triggers)
  set(CPACK_NORVO_RUNTIME_PACKAGE ${NORVO_RUNTIME_PACKAGE})
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/DropLdconfigCalls.cmake)
  set(CPACK_COMPONENT_DEV_DEPENDS runtime)
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS ${development_packages})

  set(CPACK_DEBIAN_RUNTIME_DBGSYM_PACKAGE_NAME ${NORVO_RUNTIME_PACKAGE}-dbgsym)
  set(CPACK_DEBIAN_RUNTIME_DBGSYM_DESCRIPTION "debug symbols for ${NORVO_RUNTIME_PACKAGE}")
  set(CPACK_DEBIAN_RUNTIME_DBGSYM_PACKAGE_SECTION debug)
  set(CPACK_DEBIAN_RUNTIME_DBGSYM_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_COMPONENT_RUNTIME_DBGSYM_DEPENDS runtime)
else()
  set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${development_packages}, ${runtime_programs}")
endif()
# adduser makes the socket's group. The helper holds the part of the library it uses, in
# either kind of build, and runs no outside program.
set(CPACK_DEBIAN_HELPER_PACKAGE_DEPENDS "adduser")

set(CPACK_DEBIAN_HELPER_DBGSYM_PACKAGE_NAME ${NORVO_HELPER_PACKAGE}-dbgsym)
set(CPACK_DEBIAN_HELPER_DBGSYM_DESCRIPTION "debug symbols for ${NORVO_HELPER_PACKAGE}")
set(CPACK_DEBIAN_HELPER_DBGSYM_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_HELPER_DBGSYM_PACKAGE_SHLIBDEPS OFF)
set(CPACK_COMPONENT_HELPER_DBGSYM_DEPENDS helper)
include(CPack)
