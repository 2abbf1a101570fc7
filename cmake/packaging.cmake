# Debian packages, one per CPack component:
#   httpclient-uwb-plugin  libhttpclient_uwb.so for the gateway (armhf) or a
#                          development machine (amd64)
#   httpclient-uwb-tools   zebhost, uwb-sim, the stand-in platform libraries
#                          and the examples; amd64 only
# The gateway brings its own libzebsys.so and libzebmdi.so: the plug-in
# package neither holds nor depends on them.
set(UWB_PACKAGE_DIR "${PROJECT_SOURCE_DIR}/build/packages" CACHE PATH "Where the .deb files go")

# Nothing goes into the distribution's library directories: the stand-ins
# get a platform directory of their own, the plug-in a protocols directory
# beneath it, where a gateway image can point its platform's loader.
set(UWB_PLATFORM_LIBDIR lib/zeb)
set(UWB_PROTOCOL_DIR ${UWB_PLATFORM_LIBDIR}/protocols)

install(TARGETS httpclient_uwb LIBRARY DESTINATION ${UWB_PROTOCOL_DIR} COMPONENT plugin)
set(uwb_components plugin)

if(NOT CMAKE_CROSSCOMPILING)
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
  list(APPEND uwb_components tools)
endif()

# Everything the packages hold, built by `cmake --build DIR --target uwb_packaged`
# without the unit tests.
add_custom_target(uwb_packaged)
add_dependencies(uwb_packaged httpclient_uwb)
if(NOT CMAKE_CROSSCOMPILING)
  add_dependencies(uwb_packaged zebsys zebmdi)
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
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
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
  "libhttpclient_uwb.so polls a UWB positioning server over HTTP and writes the cards' x and y\n"
  "into the gateway's telemetry points. The gateway provides libzebsys.so and libzebmdi.so.")
# dpkg-shlibdeps would look for the gateway's libraries in some package and
# fail; the dependencies are few and stated here instead.
set(CPACK_DEBIAN_PLUGIN_PACKAGE_DEPENDS "libc6 (>= ${uwb_plugin_libc}), libcjson1 (>= 1.7.15)")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME httpclient-uwb-tools)
string(CONCAT CPACK_DEBIAN_TOOLS_DESCRIPTION
  "Runner, positioning-server simulator and stand-in platform for the UWB plug-in\n"
  "zebhost loads the plug-in as the gateway does, against uwb-sim or a real server, on the\n"
  "stand-in libzebsys.so and libzebmdi.so.")
set(CPACK_DEBIAN_TOOLS_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOLS_PACKAGE_RECOMMENDS httpclient-uwb-plugin)

include(CPack)
