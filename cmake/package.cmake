# Packages (the "package" target, or cpack in the build folder):
#   Windows: one zip for hosts with the components declared WINDOWS and the
#            development and debug files (DLLs, import libraries, headers,
#            pkg-config and CMake files, the DLLs' debug information).
#   Linux:   one Debian package per component declared with wpgflt_package
#            (cmake/packages.cmake), for apt-get install ./FILE.deb.
# The packages are made from this build's own install rules, so no second
# build is needed.
set(WPGFLT_DEBIAN_VERSION ${PROJECT_VERSION})
set(WPGFLT_SONAME_VERSION ${PROJECT_VERSION_MAJOR})

wpgflt_package(COMPONENT libmorvik NAME libmorvik${WPGFLT_SONAME_VERSION} SECTION libs
  LIBRARY morvik WINDOWS
  SUMMARY "stand-in host kernel library of the WPG filter"
  DESCRIPTION "The kernel library that the WPG version 1 raster filter calls for every file
access and every memory block: file I/O on the operating system, memory blocks
and the image record's operations. A host with a kernel of its own puts its
library in this one's place.")
wpgflt_package(COMPONENT libwpgflt NAME libwpgflt${WPGFLT_SONAME_VERSION} SECTION libs
  LIBRARY wpgflt WINDOWS PACKAGES libmorvik
  SUMMARY "WPG version 1 raster image filter library"
  DESCRIPTION "A filter that reads and writes the raster images of WordPerfect Graphics
version 1 files for host programs through three entry points: the first
bitmap's info, a row-by-row load and a save at 1, 4 or 8 bits per pixel.")
wpgflt_package(COMPONENT libwpghost NAME libwpghost${WPGFLT_SONAME_VERSION} SECTION libs
  LIBRARY wpghost PACKAGES libwpgflt
  SUMMARY "host layer of the WPG version 1 raster filter"
  DESCRIPTION "The C interface that the programs of the WPG filter sit on: it loads the
filter as a plug-in, loads and saves images from files, memory and
descriptors, maps colours onto a palette and words every failure.")
wpgflt_package(COMPONENT development NAME libwpgflt-dev SECTION libdevel WINDOWS
  PACKAGES libmorvik libwpgflt libwpghost
  SUMMARY "development files of the WPG version 1 raster filter"
  DESCRIPTION "Headers, pkg-config files, the CMake package and the static host layer for
programs that host the WPG filter, with the host guide and example hosts
in C.")
if(TARGET wpgtool)
  wpgflt_package(COMPONENT tool NAME wpgtool SECTION graphics PACKAGES libwpghost
    SUMMARY "convert between WPG raster files and PNG or netpbm"
    DESCRIPTION "A command-line host of the WPG version 1 raster filter: converts WPG files
to PNG or netpbm images and back, shows their first bitmap and checks them
for damage.")
endif()
wpgflt_package(COMPONENT debug NAME wpgflt-dbg SECTION debug WINDOWS
  PACKAGES libmorvik libwpgflt libwpghost
  SUMMARY "debug information of the WPG filter's binaries"
  DESCRIPTION "The debug information of the stripped libraries and programs of the WPG
version 1 raster filter, found by debuggers through the binaries' build IDs.")

get_property(WPGFLT_PACKAGE_COMPONENTS GLOBAL PROPERTY WPGFLT_PACKAGE_COMPONENTS)

set(CPACK_PACKAGE_NAME wpgflt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "wpgflt project")
set(CPACK_PACKAGE_CONTACT "wpgflt maintainers <maintainers@wpgflt.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WPG version 1 raster image filter")
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_STRIP_FILES OFF)  # the install rules strip, keeping the debug links

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_COMPONENTS_ALL "")
  foreach(c ${WPGFLT_PACKAGE_COMPONENTS})
    get_property(windows GLOBAL PROPERTY WPGFLT_PACKAGE_${c}_WINDOWS)
    if(windows)
      list(APPEND CPACK_COMPONENTS_ALL ${c})
    endif()
  endforeach()
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
  set(CPACK_PACKAGE_FILE_NAME wpgflt-${PROJECT_VERSION}-win32)
  set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_FILE_NAME})
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_COMPONENTS_ALL ${WPGFLT_PACKAGE_COMPONENTS})
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # Installed with DESTDIR, so that the install rules see the prefix /usr
  # (no run path there, debug files by build ID).
  set(CPACK_SET_DESTDIR ON)
  set(CPACK_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_VERSION ${WPGFLT_DEBIAN_VERSION})
  set(CPACK_DEBIAN_PACKAGE_SOURCE wpgflt)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
  # Dependencies on the system's libraries from the binaries themselves; the
  # packages among themselves from the declarations' PACKAGES.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_LIBRARY_OUTPUT_DIRECTORY})
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(packaging ${PROJECT_BINARY_DIR}/packaging)
  foreach(c ${WPGFLT_PACKAGE_COMPONENTS})
    string(TOUPPER ${c} C)
    foreach(field NAME SECTION SUMMARY DESCRIPTION LIBRARY DEPENDS RECOMMENDS)
      get_property(${field} GLOBAL PROPERTY WPGFLT_PACKAGE_${c}_${field})
    endforeach()
    set(CPACK_DEBIAN_${C}_PACKAGE_NAME ${NAME})
    set(CPACK_DEBIAN_${C}_PACKAGE_SECTION ${SECTION})
    set(CPACK_DEBIAN_${C}_DESCRIPTION "${SUMMARY}\n${DESCRIPTION}")
    if(DEPENDS)
      list(JOIN DEPENDS ", " CPACK_DEBIAN_${C}_PACKAGE_DEPENDS)
    endif()
    if(RECOMMENDS)
      list(JOIN RECOMMENDS ", " CPACK_DEBIAN_${C}_PACKAGE_RECOMMENDS)
    endif()
    if(LIBRARY)
      # What a Debian library package carries: the shlibs line that makes
      # dpkg-shlibdeps name it, and the trigger that runs ldconfig (CPack adds
      # a postinst and postrm that run it too, which lintian warns of).
      file(MAKE_DIRECTORY ${packaging}/${c})
      file(WRITE ${packaging}/${c}/shlibs
        "lib${LIBRARY} ${WPGFLT_SONAME_VERSION} ${NAME} (>= ${WPGFLT_DEBIAN_VERSION})\n")
      file(WRITE ${packaging}/${c}/triggers "activate-noawait ldconfig\n")
      set(CPACK_DEBIAN_${C}_PACKAGE_CONTROL_EXTRA ${packaging}/${c}/shlibs
        ${packaging}/${c}/triggers)
      set(CPACK_DEBIAN_${C}_PACKAGE_CONTROL_STRICT_PERMISSION ON)
    endif()
  endforeach()
endif()

include(CPack)
foreach(c ${WPGFLT_PACKAGE_COMPONENTS})
  get_property(summary GLOBAL PROPERTY WPGFLT_PACKAGE_${c}_SUMMARY)
  get_property(packages GLOBAL PROPERTY WPGFLT_PACKAGE_${c}_PACKAGES)
  if(packages)
    cpack_add_component(${c} DESCRIPTION "${summary}" DEPENDS ${packages})
  else()
    cpack_add_component(${c} DESCRIPTION "${summary}")
  endif()
endforeach()
