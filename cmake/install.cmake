# Installation: the filter and kernel libraries, the public headers (host/*.h
# as include/wpgflt/), wpgtool, a pkg-config file and a CMake package, so that
# a host program can find_package(wpgflt) and link wpgflt::wpgflt.
#
# Components, one per Debian package (cmake/package.cmake): libmorvik,
# libwpgflt and libwpghost (each library under its SONAME), development
# (headers, the unversioned links, the static host layer, pkg-config and CMake
# files, the guide and the examples), tool (wpgtool with its man page and bash
# completion), pixbuf (plugins/gdk-pixbuf/), python (python/) and debug (the
# stripped binaries' debug information).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(WPGFLT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/wpgflt)

if(NOT WIN32)
  # The installed filter finds the kernel installed beside it (outside the
  # system's library folder; wpgflt_install_split drops it there).
  set_target_properties(wpgflt PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

if(WIN32)
  set(WPGFLT_LIBRARY_DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  set(WPGFLT_LIBRARY_DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
# wpgflt_install_library(TARGET COMPONENT): a shared library of the runtime in
# its own component, its unversioned link and import library for development.
function(wpgflt_install_library target component)
  install(TARGETS ${target}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${component}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT ${component}
      NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  wpgflt_install_split(${target} ${WPGFLT_LIBRARY_DESTINATION} ${component} debug)
endfunction()
wpgflt_install_library(morvik libmorvik)
wpgflt_install_library(wpgflt libwpgflt)
if(TARGET wpgtool)
  install(TARGETS wpgtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  wpgflt_install_split(wpgtool ${CMAKE_INSTALL_BINDIR} tool debug)
  if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/wpgtool
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT tool)
    # Debian's packages carry their manual pages compressed.
    set(WPGFLT_MAN_PAGE ${PROJECT_BINARY_DIR}/man/wpgtool.1.gz)
    add_custom_command(OUTPUT ${WPGFLT_MAN_PAGE}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/tools/wpgtool.1 > ${WPGFLT_MAN_PAGE}
      DEPENDS ${PROJECT_SOURCE_DIR}/tools/wpgtool.1
      COMMENT "Compressing the manual page of wpgtool")
    add_custom_target(wpgtool_man_page ALL DEPENDS ${WPGFLT_MAN_PAGE})
    install(FILES ${WPGFLT_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
  endif()
endif()
file(GLOB WPGFLT_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/host/*.h)
install(FILES ${WPGFLT_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wpgflt
  COMPONENT development)

# The package file names the libraries by their built file names.
if(WIN32)
  set(WPGFLT_MORVIK_SONAME "")
  set(WPGFLT_FILTER_SONAME "")
  set(WPGFLT_HOST_SONAME "")
else()
  set(WPGFLT_MORVIK_SONAME "$<TARGET_SONAME_FILE_NAME:morvik>")
  set(WPGFLT_FILTER_SONAME "$<TARGET_SONAME_FILE_NAME:wpgflt>")
  set(WPGFLT_HOST_SONAME "$<TARGET_SONAME_FILE_NAME:wpghost>")
endif()
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/wpgfltConfig.cmake.in
  ${PROJECT_BINARY_DIR}/wpgfltConfig.cmake.genex
  INSTALL_DESTINATION ${WPGFLT_INSTALL_CMAKEDIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/wpgfltConfig.cmake
  INPUT ${PROJECT_BINARY_DIR}/wpgfltConfig.cmake.genex)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/wpgfltConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/wpgfltConfig.cmake
  ${PROJECT_BINARY_DIR}/wpgfltConfigVersion.cmake
  DESTINATION ${WPGFLT_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config: the prefix is found from the .pc file's own place, so the tree
# can be installed under any prefix (cmake --install --prefix).
file(RELATIVE_PATH WPGFLT_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
  ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" WPGFLT_PC_TO_PREFIX "${WPGFLT_PC_TO_PREFIX}")
# -l names as the linker finds the installed files: libwpgflt.so and
# libmorvik.so here, the import libraries libwpgflt.dll.a and libMorvik.dll.a
# on Windows, where the DLLs are found beside the program and not by rpath.
# The run path lets a host find a tree installed outside the system's
# library folder; in /usr the system's search finds the libraries anyway.
get_target_property(WPGFLT_PC_FILTER_NAME wpgflt OUTPUT_NAME)
get_target_property(WPGFLT_PC_KERNEL_NAME morvik OUTPUT_NAME)
if(WIN32)
  set(WPGFLT_PC_LIBS "-L\${libdir} -l${WPGFLT_PC_FILTER_NAME} -l${WPGFLT_PC_KERNEL_NAME}")
else()
  set(WPGFLT_PC_LIBS
    "-L\${libdir} -Wl,-rpath,\${libdir} -l${WPGFLT_PC_FILTER_NAME} -l${WPGFLT_PC_KERNEL_NAME}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/wpgflt.pc.in ${PROJECT_BINARY_DIR}/wpgflt.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/wpgflt.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)

# The host guide and the example hosts go with the development files; a new
# example is one more name in this list.
set(WPGFLT_INSTALLED_EXAMPLES
  examples/load_raw.c
  examples/save_image.c)
list(TRANSFORM WPGFLT_INSTALLED_EXAMPLES PREPEND ${PROJECT_SOURCE_DIR}/)
install(FILES ${PROJECT_SOURCE_DIR}/docs/host-guide.md
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libwpgflt-dev COMPONENT development)
install(FILES ${WPGFLT_INSTALLED_EXAMPLES}
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/libwpgflt-dev/examples COMPONENT development)

# The host layer: libwpghost.so.1 (its own runtime component) and libwpghost.a
# on Linux, libwpghost.a on Windows; its header beside the filter's and its own
# pkg-config file (development).
if(TARGET wpghost)
  if(NOT WIN32)
    # The installed layer finds the filter, which it loads, installed beside it.
    set_target_properties(wpghost PROPERTIES INSTALL_RPATH "$ORIGIN")
    wpgflt_install_library(wpghost libwpghost)
    install(TARGETS wpghost_static ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT development)
  else()
    install(TARGETS wpghost ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/hostkit/wpghost.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wpgflt COMPONENT development)
  if(WIN32)
    # A static library of C++ code: the C++ runtime and the threads library
    # it needs are linked in statically too, so that a host built with these
    # flags runs without libstdc++-6.dll or libwinpthread-1.dll beside it.
    set(WPGHOST_PC_LIBS
      "-L\${libdir} -lwpghost -static-libgcc -Wl,-Bstatic -lstdc++ -lwinpthread -Wl,-Bdynamic")
    set(WPGHOST_PC_LIBS_PRIVATE "")
  else()
    set(WPGHOST_PC_LIBS "-L\${libdir} -Wl,-rpath,\${libdir} -lwpghost")
    # What libwpghost.a needs of its own, for pkg-config --static.
    set(WPGHOST_PC_LIBS_PRIVATE "-lstdc++ -lm")
    if(CMAKE_DL_LIBS)
      string(APPEND WPGHOST_PC_LIBS_PRIVATE " -l${CMAKE_DL_LIBS}")
    endif()
  endif()
  string(STRIP "${WPGHOST_PC_LIBS_PRIVATE}" WPGHOST_PC_LIBS_PRIVATE)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wpghost.pc.in ${PROJECT_BINARY_DIR}/wpghost.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/wpghost.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
