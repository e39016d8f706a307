# wpgflt_package(COMPONENT NAME SECTION SUMMARY DESCRIPTION
#                [PACKAGES component...] [DEPENDS debian-relation...]
#                [RECOMMENDS debian-relation...] [LIBRARY name] [WINDOWS])
# declares the Debian package NAME made of the install component COMPONENT
# (cmake/package.cmake turns every declaration into CPack settings):
#   PACKAGES    components whose packages this one depends on, at this version;
#   DEPENDS     further Debian relations (those on the system's libraries come
#               from the binaries themselves, through dpkg-shlibdeps);
#   LIBRARY     the package holds lib<name>.so.<major>: it gets the shlibs
#               file and the ldconfig trigger of a Debian library package;
#   WINDOWS     the component also goes into the Windows zip.
# Every package gets /usr/share/doc/NAME/copyright and changelog.gz.
# A piece of the project becomes a package with its install rules in
# COMPONENT and one call of this function, anywhere before cmake/package.cmake.
function(wpgflt_package)
  cmake_parse_arguments(PARSE_ARGV 0 arg "WINDOWS"
    "COMPONENT;NAME;SECTION;SUMMARY;DESCRIPTION;LIBRARY" "PACKAGES;DEPENDS;RECOMMENDS")
  foreach(required COMPONENT NAME SECTION SUMMARY DESCRIPTION)
    if(NOT arg_${required})
      message(FATAL_ERROR "wpgflt_package: no ${required}")
    endif()
  endforeach()
  set(c ${arg_COMPONENT})
  set_property(GLOBAL APPEND PROPERTY WPGFLT_PACKAGE_COMPONENTS ${c})
  foreach(field NAME SECTION SUMMARY DESCRIPTION LIBRARY PACKAGES DEPENDS RECOMMENDS WINDOWS)
    set_property(GLOBAL PROPERTY WPGFLT_PACKAGE_${c}_${field} "${arg_${field}}")
  endforeach()
  if(NOT WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${WPGFLT_PACKAGE_CHANGELOG}
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${arg_NAME} COMPONENT ${c} EXCLUDE_FROM_ALL)
  endif()
endfunction()

# The changelog, compressed as Debian's packages carry it.
if(NOT WIN32)
  set(WPGFLT_PACKAGE_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
  add_custom_command(OUTPUT ${WPGFLT_PACKAGE_CHANGELOG}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/packaging/changelog > ${WPGFLT_PACKAGE_CHANGELOG}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
    COMMENT "Compressing the packages' changelog")
  add_custom_target(wpgflt_package_changelog ALL DEPENDS ${WPGFLT_PACKAGE_CHANGELOG})
endif()
