# Run by cpack once it has made the packages (CPACK_POST_BUILD_SCRIPTS). CPack calls ldconfig
# from the maintainer scripts of a package that has a shared library in the loader's
# folders, which only these calls would need; the runtime package's ldconfig trigger does
# that already, once per dpkg run, so its package is made again without those scripts.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "/${CPACK_NORVO_RUNTIME_PACKAGE}_[^/]*\\.deb$")
    continue()
  endif()
  set(tree ${deb}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND dpkg-deb --raw-extract ${deb} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE ${tree}/DEBIAN/postinst ${tree}/DEBIAN/postrm)
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${tree} ${deb} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
