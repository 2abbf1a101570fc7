# Read by cpack before it builds the packages (CPACK_PROJECT_CONFIG_FILE).

# Timestamps in the .deb files: the changelog's date, unless the caller sets
# SOURCE_DATE_EPOCH, so that a rebuild anywhere gives the same bytes.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_UWB_SOURCE_DATE_EPOCH}")
endif()

# The tools' Depends. The objects' own libraries (libzebsys.so, libzebmdi.so)
# belong to no package and are held by the tools package itself.
if(CPACK_UWB_SHLIBDEPS_OBJECTS)
  file(REMOVE_RECURSE "${CPACK_UWB_SHLIBDEPS_DIR}")
  file(WRITE "${CPACK_UWB_SHLIBDEPS_DIR}/debian/control" "")
  list(GET CPACK_UWB_SHLIBDEPS_OBJECTS -1 uwb_some_lib)
  get_filename_component(uwb_lib_dir "${uwb_some_lib}" DIRECTORY)
  execute_process(
    COMMAND env DEB_HOST_ARCH=${CPACK_UWB_SHLIBDEPS_ARCH} dpkg-shlibdeps --ignore-missing-info -l${uwb_lib_dir} -O ${CPACK_UWB_SHLIBDEPS_OBJECTS}
    WORKING_DIRECTORY "${CPACK_UWB_SHLIBDEPS_DIR}"
    OUTPUT_VARIABLE uwb_shlibdeps ERROR_VARIABLE uwb_shlibdeps_error
    RESULT_VARIABLE uwb_shlibdeps_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT uwb_shlibdeps_rc EQUAL 0 OR NOT uwb_shlibdeps MATCHES "^shlibs:Depends=(.+)$")
    message(FATAL_ERROR "dpkg-shlibdeps failed on the tools: ${uwb_shlibdeps_error}")
  endif()
  set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${CMAKE_MATCH_1}, ${CPACK_UWB_TOOLS_PLUGIN_DEPENDS}")
endif()
