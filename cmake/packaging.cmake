# Debian packages, one per CPack component:
#   httpclient-uwb-plugin  libhttpclient_uwb.so for the gateway (armhf) or a
#                          development machine (amd64)
#   httpclient-uwb-tools   zebhost, uwb-sim, the stand-in platform libraries
#                          and the examples, for the gateway (armhf), to run
#                          from its own place in the network, or a laptop (amd64)
# The gateway brings its own libzebsys.so and libzebmdi.so: the plug-in
# package neither holds nor depends on them.
set(UWB_PACKAGE_DIR "${PROJECT_SOURCE_DIR}/build/packages" CACHE PATH "Where the .deb files go")

# Nothing goes into the distribution's library directories: the stand-ins
# get a platform directory of their own, the plug-in a protocols directory
# beneath it, where a gateway image can point its platform's loader.
set(UWB_PLATFORM_LIBDIR lib/zeb)
set(UWB_PROTOCOL_DIR ${UWB_PLATFORM_LIBDIR}/protocols)

# The changelog names the release the packages carry and, as for any Debian
# package, its date is the packages' timestamp (SOURCE_DATE_EPOCH).
set(uwb_package_src ${PROJECT_SOURCE_DIR}/cmake/package)
set(uwb_package_gen ${CMAKE_BINARY_DIR}/package)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${uwb_package_src}/changelog)
file(STRINGS ${uwb_package_src}/changelog uwb_changelog_head LIMIT_COUNT 1)
file(STRINGS ${uwb_package_src}/changelog uwb_changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT uwb_changelog_head MATCHES "^[a-z0-9.+-]+ \\(([^)]+)\\)" OR NOT CMAKE_MATCH_1 STREQUAL UWB_VERSION)
  message(FATAL_ERROR "cmake/package/changelog starts with '${uwb_changelog_head}' but the release is "
    "${UWB_VERSION}: add an entry for ${UWB_VERSION} on top")
endif()
string(REGEX REPLACE "^ -- .*>  " "" uwb_changelog_date "${uwb_changelog_trailer}")
execute_process(COMMAND date -u -d "${uwb_changelog_date}" +%s
  OUTPUT_VARIABLE UWB_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE uwb_date_rc)
if(NOT uwb_date_rc EQUAL 0)
  message(FATAL_ERROR "cmake/package/changelog: cannot read the date '${uwb_changelog_date}'")
endif()

# /usr/share/doc/PACKAGE of each package: copyright (with the licences of
# what a package's binaries are built with) and the changelog. With a version
# without a Debian revision the packages are native, so the changelog is
# changelog.gz, not changelog.Debian.gz.
function(uwb_package_doc component package)
  set(text "")
  foreach(part IN LISTS ARGN)
    file(READ ${uwb_package_src}/${part} chunk)
    string(APPEND text "${chunk}")
  endforeach()
  file(CONFIGURE OUTPUT ${uwb_package_gen}/${package}/copyright CONTENT "${text}" @ONLY)
  set(changelog ${uwb_package_gen}/${package}/changelog.gz)
  add_custom_command(OUTPUT ${changelog}
    COMMAND sh -c "gzip -9n -c '${uwb_package_src}/changelog' > '${changelog}'"
    DEPENDS ${uwb_package_src}/changelog VERBATIM)
  add_custom_target(${component}_package_doc ALL DEPENDS ${changelog})
  install(FILES ${uwb_package_gen}/${package}/copyright ${changelog}
    DESTINATION share/doc/${package} COMPONENT ${component})
endfunction()

uwb_package_doc(plugin httpclient-uwb-plugin copyright license-expat)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/httpclient-uwb-plugin COMPONENT plugin)

# Manual pages: the options from the tools' --help, so that they say the
# same, and the rest (configuration, signals, files, exit status, see also)
# from docs/man/TOOL.h2m; zebhost's log lines with cause and fix come from
# the tables of tools/zebhost/README.md.
function(uwb_man_pages)
  find_program(UWB_HELP2MAN help2man)
  set(pages "")
  set(man_src ${PROJECT_SOURCE_DIR}/docs/man)
  foreach(tool zebhost uwb-sim)
    if(NOT TARGET ${tool})
      continue()
    endif()
    set(page ${uwb_package_gen}/man/${tool}.1.gz)
    set(includes --include ${man_src}/${tool}.h2m)
    set(depends ${tool} ${man_src}/${tool}.h2m)
    if(tool STREQUAL zebhost)
      set(summary "run the UWB position plug-in against a positioning server")
      set(diagnostics ${uwb_package_gen}/man/zebhost-diagnostics.h2m)
      add_custom_command(OUTPUT ${diagnostics}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${uwb_package_gen}/man
        COMMAND sh -c "awk -f '${man_src}/log_tables.awk' '${PROJECT_SOURCE_DIR}/tools/zebhost/README.md' > '${diagnostics}'"
        DEPENDS ${man_src}/log_tables.awk ${PROJECT_SOURCE_DIR}/tools/zebhost/README.md VERBATIM)
      list(APPEND includes --include ${diagnostics})
      list(APPEND depends ${diagnostics})
    else()
      set(summary "simulated UWB positioning server")
    endif()
    # Found through PATH, the tool prints its bare name in its usage line;
    # the log lines hold UTF-8 (--locale, or help2man writes them as "?").
    # The exit statuses that --help lists last become a section of their own.
    # A cross-built tool runs through the emulator, from a script of its
    # name that hands the tool the same bare name.
    set(tool_dir $<TARGET_FILE_DIR:${tool}>)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      set(tool_dir ${uwb_package_gen}/emulated)
      list(JOIN CMAKE_CROSSCOMPILING_EMULATOR "' '" emulator)
      file(GENERATE OUTPUT ${tool_dir}/${tool}
        CONTENT "#!/bin/sh\nexec '${emulator}' -0 ${tool} '$<TARGET_FILE:${tool}>' \"$@\"\n"
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    endif()
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${uwb_package_gen}/man
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${UWB_SOURCE_DATE_EPOCH}
        "PATH=${tool_dir}:$ENV{PATH}"
        ${UWB_HELP2MAN} --no-info --locale C.UTF-8 --section 1 --version-string ${UWB_VERSION}
        --name ${summary} ${includes} --output ${uwb_package_gen}/man/${tool}.1 ${tool}
      COMMAND sed -i "s/^\\.SS \"Exit status:\"$/.SH \"EXIT STATUS\"/" ${uwb_package_gen}/man/${tool}.1
      COMMAND gzip -9nf ${uwb_package_gen}/man/${tool}.1
      DEPENDS ${depends} VERBATIM)
    list(APPEND pages ${page})
  endforeach()
  if(UWB_HELP2MAN)
    add_custom_target(uwb_man_pages ALL DEPENDS ${pages})
    install(FILES ${pages} DESTINATION share/man/man1 COMPONENT tools)
  else()
    add_custom_target(uwb_man_pages
      COMMAND ${CMAKE_COMMAND} -E echo "help2man is needed for the manual pages: run scripts/install-deps.sh"
      COMMAND false)
    install(CODE "message(FATAL_ERROR \"help2man is needed for the manual pages: run scripts/install-deps.sh\")"
      COMPONENT tools)
  endif()
endfunction()

install(TARGETS httpclient_uwb LIBRARY DESTINATION ${UWB_PROTOCOL_DIR} COMPONENT plugin)
set(uwb_components plugin)

# The tools package: on the build machine always (the stand-in platform at
# least), for the gateway when its build has the tools.
if(NOT CMAKE_CROSSCOMPILING OR UWB_BUILD_TOOLS)
  set(uwb_tools_package ON)
else()
  set(uwb_tools_package OFF)
endif()
if(uwb_tools_package)
  install(TARGETS zebsys zebmdi LIBRARY DESTINATION ${UWB_PLATFORM_LIBDIR} COMPONENT tools)
  # libzebmdi.so needs libzebsys.so beside it.
  set_target_properties(zebsys zebmdi PROPERTIES INSTALL_RPATH "$ORIGIN")
  foreach(tool zebhost uwb-sim)
    if(TARGET ${tool})
      install(TARGETS ${tool} RUNTIME DESTINATION bin COMPONENT tools)
      set_target_properties(${tool} PROPERTIES INSTALL_RPATH "$ORIGIN/../${UWB_PLATFORM_LIBDIR}")
    endif()
  endforeach()
  # git keeps no empty folder: examples/ exists once it holds a file.
  if(EXISTS ${PROJECT_SOURCE_DIR}/examples)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
      DESTINATION share/doc/httpclient-uwb-tools/examples COMPONENT tools)
  endif()
  uwb_package_doc(tools httpclient-uwb-tools copyright copyright-tools license-expat license-bsd-3-clause)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/zebhost/README.md DESTINATION share/doc/httpclient-uwb-tools
    COMPONENT tools)
  install(FILES ${PROJECT_SOURCE_DIR}/tools/uwb-sim/README.md DESTINATION share/doc/httpclient-uwb-tools
    RENAME README.uwb-sim.md COMPONENT tools)
  # Shipped, not enabled: a service needs the site's configuration first.
  if(TARGET zebhost)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/zebhost/systemd/zebhost.service
      DESTINATION lib/systemd/system COMPONENT tools)
  endif()
  uwb_man_pages()
  list(APPEND uwb_components tools)
endif()

# Everything the packages hold, built by `cmake --build DIR --target uwb_packaged`
# without the unit tests.
add_custom_target(uwb_packaged)
add_dependencies(uwb_packaged httpclient_uwb plugin_package_doc)
if(uwb_tools_package)
  add_dependencies(uwb_packaged zebsys zebmdi tools_package_doc uwb_man_pages)
  foreach(dep zebhost uwb-sim package_test)
    if(TARGET ${dep})
      add_dependencies(uwb_packaged ${dep})
    endif()
  endforeach()
endif()

if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  set(uwb_deb_arch armhf)
  # The newest GLIBC_ symbol version the plug-in needs; package_test holds
  # the shipped .so to it.
  set(uwb_plugin_libc "2.4")
elseif(NOT CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(uwb_deb_arch amd64)
  set(uwb_plugin_libc "2.14")
else()
  message(STATUS "packaging: no Debian architecture for ${CMAKE_SYSTEM_PROCESSOR}")
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME httpclient-uwb)
set(CPACK_PACKAGE_VERSION ${UWB_VERSION})
set(CPACK_PACKAGE_VENDOR "uwb-position-plugin")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_OUTPUT_FILE_PREFIX ${UWB_PACKAGE_DIR})
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${uwb_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${uwb_deb_arch})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "uwb-position-plugin maintainers <maintainers@uwb-plugin.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION misc)

set(CPACK_DEBIAN_PLUGIN_PACKAGE_NAME httpclient-uwb-plugin)
string(CONCAT CPACK_DEBIAN_PLUGIN_DESCRIPTION
  "UWB positioning channel plug-in for the gateway\n"
  "libhttpclient_uwb.so polls a UWB positioning server over HTTP and writes\n"
  "the cards' x and y into the gateway's telemetry points. The gateway\n"
  "provides libzebsys.so and libzebmdi.so.")
# dpkg-shlibdeps would look for the gateway's libraries in some package and
# fail; the dependencies are few and stated here instead.
set(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS "libc6 (>= ${uwb_plugin_libc}), libcjson1 (>= 1.7.15)")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME httpclient-uwb-tools)
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
  "Runner, positioning-server simulator and stand-in platform for the UWB plug-in\n"
  "zebhost loads the plug-in as the gateway does, against uwb-sim or a real\n"
  "server, on the stand-in libzebsys.so and libzebmdi.so.")
# Depends comes from dpkg-shlibdeps, run by cmake/package/cpack_project.cmake
# rather than by CPack: CPack would also add ldconfig calls to the maintainer
# scripts. The stand-in libraries sit in /usr/lib/zeb, outside the loader's
# directories, and are found by run path: there is no cache to refresh, so
# neither ldconfig nor its trigger belongs in the package.
if(uwb_tools_package)
  set(CPACK_UWB_SHLIBDEPS_OBJECTS "")
  foreach(tool zebhost uwb-sim)
    if(TARGET ${tool})
      list(APPEND CPACK_UWB_SHLIBDEPS_OBJECTS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${tool})
    endif()
  endforeach()
  list(APPEND CPACK_UWB_SHLIBDEPS_OBJECTS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libzebsys.so
    ${CMAKE_LIBRARY_OUTPUT_DIRECTORY}/libzebmdi.so)
  set(CPACK_UWB_SHLIBDEPS_DIR ${uwb_package_gen}/shlibdeps)
  # dpkg-shlibdeps looks for the libraries in the package architecture's
  # multiarch directory.
  set(CPACK_UWB_SHLIBDEPS_ARCH ${uwb_deb_arch})
endif()
# zebhost loads the plug-in of its own release; dpkg-shlibdeps cannot know
# of a library that is opened by name. cpack_project.cmake adds it.
set(CPACK_UWB_TOOLS_PLUGIN_DEPENDS "httpclient-uwb-plugin (= ${UWB_VERSION})")

set(CPACK_UWB_SOURCE_DATE_EPOCH ${UWB_SOURCE_DATE_EPOCH})
set(CPACK_PROJECT_CONFIG_FILE ${uwb_package_src}/cpack_project.cmake)

include(CPack)
