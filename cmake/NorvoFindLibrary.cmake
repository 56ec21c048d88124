# The body of a find module for a C library that has a pkg-config file but no CMake
# package: finds its header and library (pkg-config's folders as hints, so it also
# works without pkg-config) and gives one imported target.
#   norvo_find_library(<package> <pkg-config module> <header> <library name> <target>)
macro(norvo_find_library package module header library target)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(PC_${package} QUIET ${module})
  endif()
  find_path(${package}_INCLUDE_DIR ${header} HINTS ${PC_${package}_INCLUDE_DIRS})
  find_library(${package}_LIBRARY NAMES ${library} HINTS ${PC_${package}_LIBRARY_DIRS})
  set(${package}_VERSION "${PC_${package}_VERSION}")

  include(FindPackageHandleStandardArgs)
  find_package_handle_standard_args(${package}
    REQUIRED_VARS ${package}_LIBRARY ${package}_INCLUDE_DIR VERSION_VAR ${package}_VERSION)
  mark_as_advanced(${package}_INCLUDE_DIR ${package}_LIBRARY)

  if(${package}_FOUND AND NOT TARGET ${target})
    add_library(${target} UNKNOWN IMPORTED)
    set_target_properties(${target} PROPERTIES
      IMPORTED_LOCATION "${${package}_LIBRARY}"
      INTERFACE_INCLUDE_DIRECTORIES "${${package}_INCLUDE_DIR}")
  endif()
endmacro()
