# The packages the library builds on, in one list: the build finds them with find_package
# and the installed CMake package with find_dependency (cmake/Install.cmake writes those
# calls into NorvoCoreConfig.cmake). FindPCRE2, FindUUID and FindSystemd are ours, in this
# folder.
set(NORVO_CORE_DEPENDENCIES
  "Threads"
  "nlohmann_json"
  "ICU COMPONENTS uc i18n"
  "PCRE2"
  "LibXml2"
  "CURL"
  "OpenSSL"
  "UUID"
  "Systemd")
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR})
# A build folder configured when libxml2 was found through pkg-config keeps its internal
# LIBXML2_LIBRARIES ("xml2"), which FindLibXml2 takes for a library path left by older CMake.
get_property(cached_type CACHE LIBXML2_LIBRARIES PROPERTY TYPE)
if(cached_type STREQUAL "INTERNAL")
  unset(LIBXML2_LIBRARIES CACHE)
endif()
foreach(dependency ${NORVO_CORE_DEPENDENCIES})
  separate_arguments(arguments UNIX_COMMAND "${dependency}")
  find_package(${arguments} REQUIRED)
endforeach()
