# What `cmake --install` puts where (GNU install folders), by component: "runtime" (a
# shared library), "dev" (a static library or the shared one's unversioned link, the
# headers, the CMake and pkg-config packages) and "helper" (the helper, its units, the key
# table, its manual page); and the library's CMake and pkg-config packages.

set(NORVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/NorvoCore)

# Writes a template's installed copy when it is installed: only then is the prefix known
# (cpack -G DEB installs below /usr; cmake --install below the configured prefix, or the
# one given with --prefix). The template sees CMAKE_INSTALL_PREFIX, CMAKE_INSTALL_FULL_<DIR>
# below it, and the variables named after the component, with their values here. GZIP
# before the variables installs it compressed as Debian ships manual pages: as far as gzip
# goes, without a name or time stamp.
function(norvo_install_configured template destination component)
  set(compressed OFF)
  if(ARGC GREATER 3 AND ARGV3 STREQUAL "GZIP")
    set(compressed ON)
    list(POP_FRONT ARGN)
  endif()
  cmake_path(GET template STEM LAST_ONLY name)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/installed/${component}/${name})
  set(code "")
  foreach(dir BINDIR SBINDIR LIBDIR INCLUDEDIR DATADIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
      string(APPEND code "set(CMAKE_INSTALL_FULL_${dir} [[${CMAKE_INSTALL_${dir}}]])\n")
    else()
      string(APPEND code "set(CMAKE_INSTALL_FULL_${dir} \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}\")\n")
    endif()
  endforeach()
  foreach(variable ${ARGN})
    string(APPEND code "set(${variable} [[${${variable}}]])\n")
  endforeach()
  string(APPEND code "configure_file([[${template}]] [[${output}]] @ONLY)\n")
  if(compressed)
    string(APPEND code "execute_process(COMMAND gzip -9nf [[${output}]] COMMAND_ERROR_IS_FATAL ANY)\n")
    string(APPEND output .gz)
  endif()
  install(CODE "${code}" COMPONENT ${component})
  install(FILES ${output} DESTINATION ${destination} COMPONENT ${component})
endfunction()

# --- The library and its headers ------------------------------------------------------

install(TARGETS NorvoCore EXPORT NorvoCoreTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
# Every header a user may include, by folder, so that headers moving between the library's
# folders need no change here. The Linux implementation's headers are the sources' own,
# and the precompiled header is the build's.
install(DIRECTORY NorvoCore/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/NorvoCore COMPONENT dev
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN "Precompiled.hpp" EXCLUDE
  PATTERN "Linux" EXCLUDE)

# The CMake package: find_package(NorvoCore CONFIG) gives NorvoCore::NorvoCore.
install(EXPORT NorvoCoreTargets NAMESPACE NorvoCore:: DESTINATION ${NORVO_INSTALL_CMAKEDIR}
  COMPONENT dev)
set(NORVO_FIND_DEPENDENCIES "")
foreach(dependency ${NORVO_CORE_DEPENDENCIES})
  string(APPEND NORVO_FIND_DEPENDENCIES "find_dependency(${dependency})\n")
endforeach()
include(CMakePackageConfigHelpers)
configure_package_config_file(cmake/NorvoCoreConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/NorvoCoreConfig.cmake INSTALL_DESTINATION ${NORVO_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/NorvoCoreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/NorvoCoreConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/NorvoCoreConfigVersion.cmake
  cmake/NorvoFindLibrary.cmake cmake/FindPCRE2.cmake cmake/FindUUID.cmake cmake/FindSystemd.cmake
  DESTINATION ${NORVO_INSTALL_CMAKEDIR} COMPONENT dev)

# The pkg-config package. A static library's users link its dependencies themselves, so
# they go where `pkg-config --libs` lists them; a shared library's need them only for a
# static link (`--static`).
set(dependencies "icu-uc icu-i18n libpcre2-8 libxml-2.0 libcurl libcrypto uuid libsystemd")
if(BUILD_SHARED_LIBS)
  set(NORVO_PC_REQUIRES "")
  set(NORVO_PC_REQUIRES_PRIVATE "${dependencies}")
  set(NORVO_PC_LIBS "")
  set(NORVO_PC_LIBS_PRIVATE "-pthread")
else()
  set(NORVO_PC_REQUIRES "${dependencies}")
  set(NORVO_PC_REQUIRES_PRIVATE "")
  set(NORVO_PC_LIBS "-pthread")
  set(NORVO_PC_LIBS_PRIVATE "")
endif()
norvo_install_configured(${CMAKE_CURRENT_SOURCE_DIR}/cmake/norvocore.pc.in
  ${CMAKE_INSTALL_LIBDIR}/pkgconfig dev PROJECT_VERSION NORVO_PC_REQUIRES
  NORVO_PC_REQUIRES_PRIVATE NORVO_PC_LIBS NORVO_PC_LIBS_PRIVATE)

# --- The fan helper -------------------------------------------------------------------

# It holds the part of the library it uses, static in both kinds of build.
install(TARGETS KestuNorvoFanHelper RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT helper)
norvo_install_configured(${CMAKE_CURRENT_SOURCE_DIR}/packaging/com.plend.KestuNorvo.FanHelper.service.in
  lib/systemd/system helper)
install(FILES packaging/com.plend.KestuNorvo.FanHelper.socket DESTINATION lib/systemd/system
  COMPONENT helper)
install(FILES packaging/emulated-smc.json DESTINATION ${CMAKE_INSTALL_DATADIR}/kestunorvo
  COMPONENT helper)
# Its manual page, naming the installed paths: a system daemon's, in section 8.
norvo_install_configured(${CMAKE_CURRENT_SOURCE_DIR}/packaging/KestuNorvoFanHelper.8.in
  ${CMAKE_INSTALL_MANDIR}/man8 helper GZIP PROJECT_VERSION)

# The Debian packages (cpack -G DEB) from the same rules.
include(cmake/Packaging.cmake)
