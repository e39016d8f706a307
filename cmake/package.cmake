# Packages (the "package" target, or cpack in the build folder):
#   Windows: one zip for hosts with the runtime, development and debug
#            components (DLLs, import libraries, headers, pkg-config and CMake
#            files, the DLLs' debug information).
#   Linux:   Debian packages libwpgflt (runtime), libwpgflt-dev (development)
#            and wpgtool (tool), for apt-get install ./FILE.deb.
# Whatever a later install rule puts into the runtime or development
# component (the host layer, the guide, the example hosts) is packaged with
# it; nothing here needs to change for that.
set(CPACK_PACKAGE_NAME wpgflt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "wpgflt project")
set(CPACK_PACKAGE_CONTACT "wpgflt maintainers <wpgflt@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WPG version 1 raster image filter")
set(CPACK_PACKAGE_DESCRIPTION
  "A filter library that loads and saves WordPerfect Graphics version 1 raster images\n for host programs, with a stand-in host kernel library.")
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES OFF)  # the install rules strip, keeping the debug links

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_COMPONENTS_ALL runtime development debug)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_PACKAGE_FILE_NAME wpgflt-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_COMPONENTS_ALL runtime development tool)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Dependencies on the system's libraries from the binaries themselves; the
  # packages among themselves from the components' DEPENDS below.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libwpgflt)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libwpgflt-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME wpgtool)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION graphics)
  # CPack gives the runtime package the postinst and postrm that run ldconfig.
endif()

include(CPack)
cpack_add_component(runtime DISPLAY_NAME "Libraries"
  DESCRIPTION "The filter library and the stand-in kernel library")
cpack_add_component(development DISPLAY_NAME "Development files" DEPENDS runtime
  DESCRIPTION "Headers, import libraries, pkg-config and CMake package files")
cpack_add_component(tool DISPLAY_NAME "wpgtool" DEPENDS runtime
  DESCRIPTION "The command-line host: converts between WPG, PNG and netpbm")
cpack_add_component(debug DISPLAY_NAME "Debug information" DEPENDS runtime
  DESCRIPTION "Debug information of the stripped libraries, beside them")
cpack_add_component(tool-debug DISPLAY_NAME "wpgtool debug information" DEPENDS tool
  DESCRIPTION "Debug information of the stripped wpgtool, beside it")
