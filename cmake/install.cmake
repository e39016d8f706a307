# Installation: the filter and kernel libraries, the public headers (host/*.h
# as include/wpgflt/), wpgtool, a pkg-config file and a CMake package, so that
# a host program can find_package(wpgflt) and link wpgflt::wpgflt.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(WPGFLT_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/wpgflt)

if(NOT WIN32)
  # The installed filter finds the kernel installed beside it.
  set_target_properties(wpgflt PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

# Components: runtime (the libraries), development (headers, import
# libraries, pkg-config and CMake files), tool (wpgtool); debug and
# tool-debug hold the debug information of the stripped binaries, beside them.
install(TARGETS wpgflt morvik
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
if(WIN32)
  set(WPGFLT_LIBRARY_DESTINATION ${CMAKE_INSTALL_BINDIR})
else()
  set(WPGFLT_LIBRARY_DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
wpgflt_install_split(wpgflt ${WPGFLT_LIBRARY_DESTINATION} runtime debug)
wpgflt_install_split(morvik ${WPGFLT_LIBRARY_DESTINATION} runtime debug)
if(TARGET wpgtool)
  install(TARGETS wpgtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
  wpgflt_install_split(wpgtool ${CMAKE_INSTALL_BINDIR} tool tool-debug)
endif()
file(GLOB WPGFLT_PUBLIC_HEADERS ${PROJECT_SOURCE_DIR}/host/*.h)
install(FILES ${WPGFLT_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wpgflt
  COMPONENT development)

# The package file names the libraries by their built file names.
if(WIN32)
  set(WPGFLT_MORVIK_SONAME "")
  set(WPGFLT_FILTER_SONAME "")
else()
  set(WPGFLT_MORVIK_SONAME "$<TARGET_SONAME_FILE_NAME:morvik>")
  set(WPGFLT_FILTER_SONAME "$<TARGET_SONAME_FILE_NAME:wpgflt>")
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

# The host guide and the example hosts go with the development files.
install(FILES ${PROJECT_SOURCE_DIR}/docs/host-guide.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT development)

# The host layer: libwpghost.so (runtime) on Linux, libwpghost.a on Windows,
# its header beside the filter's and its own pkg-config file (development).
if(TARGET wpghost)
  if(NOT WIN32)
    # The installed layer finds the filter, which it loads, installed beside it.
    set_target_properties(wpghost PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
  install(TARGETS wpghost
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  if(NOT WIN32)
    wpgflt_install_split(wpghost ${CMAKE_INSTALL_LIBDIR} runtime debug)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/hostkit/wpghost.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/wpgflt COMPONENT development)
  if(WIN32)
    # A static library of C++ code: a C program links the C++ runtime with it.
    set(WPGHOST_PC_LIBS "-L\${libdir} -lwpghost -lstdc++")
  else()
    set(WPGHOST_PC_LIBS "-L\${libdir} -Wl,-rpath,\${libdir} -lwpghost")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/wpghost.pc.in ${PROJECT_BINARY_DIR}/wpghost.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/wpghost.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
