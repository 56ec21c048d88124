# What `cmake --install` puts where (GNU install folders), the library's CMake and
# pkg-config packages, and the Debian packages that `cpack -G DEB` makes from the same
# rules: libnorvocore-dev (component "dev": library, headers, packages) and
# kestunorvo-fan-helper (component "helper": the helper, its units, the key table).

set(NORVO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/NorvoCore)
set(NORVO_DEV_PACKAGE libnorvocore-dev)
set(NORVO_HELPER_PACKAGE kestunorvo-fan-helper)

# Writes a template's installed copy when it is installed: only then is the prefix known
# (cpack -G DEB installs below /usr; cmake --install below the configured prefix, or the
# one given with --prefix). The template sees CMAKE_INSTALL_PREFIX, CMAKE_INSTALL_FULL_<DIR>
# below it, and the variables named after the component, with their values here.
function(norvo_install_configured template destination component)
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
  install(CODE "${code}" COMPONENT ${component})
  install(FILES ${output} DESTINATION ${destination} COMPONENT ${component})
endfunction()

# --- The library and its headers ------------------------------------------------------

install(TARGETS NorvoCore EXPORT NorvoCoreTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev NAMELINK_COMPONENT dev)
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
  cmake/NorvoFindLibrary.cmake cmake/FindPCRE2.cmake cmake/FindUUID.cmake
  DESTINATION ${NORVO_INSTALL_CMAKEDIR} COMPONENT dev)

# The pkg-config package. A static library's users link its dependencies themselves, so
# they go where `pkg-config --libs` lists them; a shared library's need them only for a
# static link (`--static`).
set(dependencies "icu-uc icu-i18n libpcre2-8 libxml-2.0 libcurl libcrypto uuid")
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

# Debian wants each package's copyright in its own documentation folder.
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${NORVO_DEV_PACKAGE}
  COMPONENT dev)
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${NORVO_HELPER_PACKAGE}
  COMPONENT helper)

# --- Debian packages (cpack -G DEB) ---------------------------------------------------

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestunorvo)
set(CPACK_PACKAGE_VENDOR "KestuNorvo")
set(CPACK_PACKAGE_CONTACT "KestuNorvo developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL dev helper)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The outside programs the library runs: ps, lsof, and du.
set(runtime_programs "procps, lsof, coreutils")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${NORVO_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# A package's description: its synopsis, then its text (cpack wraps it).
set(CPACK_DEBIAN_DEV_DESCRIPTION "Core library of the KestuNorvo system monitor (development files)
NorvoCore measures the machine and its processes, tells AI coding agents how much work \
the machine can take, and keeps its state in one store folder. This package holds the \
library, its headers, and its CMake and pkg-config packages.")
# Users of the library compile against the JSON library's headers and link its dependencies.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "nlohmann-json3-dev, libicu-dev, libpcre2-dev, libxml2-dev, libcurl4-openssl-dev | libcurl-dev, libssl-dev, uuid-dev, ${runtime_programs}")

set(CPACK_DEBIAN_HELPER_PACKAGE_NAME ${NORVO_HELPER_PACKAGE})
set(CPACK_DEBIAN_HELPER_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_HELPER_DESCRIPTION "Privileged fan helper of the KestuNorvo system monitor
A systemd socket-activated service that drives the fans of an emulated fan controller \
and sets memory ceilings on processes, for the monitor's own programs. Its socket is \
enabled on install, not started.")
# adduser makes the socket's group.
set(CPACK_DEBIAN_HELPER_PACKAGE_DEPENDS "adduser, ${runtime_programs}")
if(BUILD_SHARED_LIBS)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
endif()
set(CPACK_DEBIAN_HELPER_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm ${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm)
include(CPack)
