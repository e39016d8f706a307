# What installers and packagers expect of a shipped binary: a Windows version
# resource, and (outside Debug builds) an installed copy without debug
# information whose .gnu_debuglink names the debug file installed beside it.

# wpgflt_version_resource(TARGET DESCRIPTION): VERSIONINFO of a DLL or a
# program, with the project's version as file and product version and the
# target's file name.
function(wpgflt_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(WPGFLT_RC_FILE_TYPE VFT_APP)
    set(WPGFLT_RC_FILE_NAME "${name}${CMAKE_EXECUTABLE_SUFFIX}")
  else()
    set(WPGFLT_RC_FILE_TYPE VFT_DLL)
    set(WPGFLT_RC_FILE_NAME "${name}${CMAKE_SHARED_LIBRARY_SUFFIX}")
  endif()
  set(WPGFLT_RC_DESCRIPTION "${description}")
  set(WPGFLT_RC_INTERNAL_NAME "${name}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

if(CMAKE_BUILD_TYPE STREQUAL "Debug" OR WPGFLT_SANITIZE OR NOT CMAKE_OBJCOPY)
  set(WPGFLT_SPLIT_DEBUG_DEFAULT OFF)
else()
  set(WPGFLT_SPLIT_DEBUG_DEFAULT ON)
endif()
option(WPGFLT_SPLIT_DEBUG "Install binaries stripped, their debug information in FILE.debug beside them"
  ${WPGFLT_SPLIT_DEBUG_DEFAULT})

# wpgflt_install_split(TARGET DESTINATION COMPONENT DEBUG_COMPONENT): after
# the target's own install rule (in COMPONENT), fixes up the installed copy:
#  - installed into /usr, it loses its run path: the system's library folder
#    needs none, and a run path there overrides the system's search;
#  - with WPGFLT_SPLIT_DEBUG, it is stripped and linked to FILE.debug, which
#    the build extracts from the target's file and which DEBUG_COMPONENT
#    installs beside it, or under /usr/lib/debug/.build-id/ when installed
#    into /usr, where debuggers look for it by the binary's build ID.
function(wpgflt_install_split target destination component debug_component)
  # The installed name, which the link records: TARGET_FILE_NAME cannot name
  # a custom command's output.
  get_target_property(type ${target} TYPE)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  if(type STREQUAL "EXECUTABLE")
    set(file ${name}${CMAKE_EXECUTABLE_SUFFIX})
    set(strip --strip-all)
  else()
    get_target_property(prefix ${target} PREFIX)
    if(prefix STREQUAL "prefix-NOTFOUND")
      set(prefix ${CMAKE_SHARED_LIBRARY_PREFIX})
    endif()
    set(suffix ${CMAKE_SHARED_LIBRARY_SUFFIX})
    if(type STREQUAL "MODULE_LIBRARY")
      set(suffix ${CMAKE_SHARED_MODULE_SUFFIX})
    endif()
    get_target_property(own_suffix ${target} SUFFIX)
    if(own_suffix)
      set(suffix ${own_suffix})
    endif()
    set(file ${prefix}${name}${suffix})
    get_target_property(version ${target} VERSION)
    if(version AND NOT WIN32 AND type STREQUAL "SHARED_LIBRARY")
      set(file ${file}.${version})  # the real file, not a link to it
    endif()
    set(strip --strip-unneeded)
  endif()
  set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/${file}")
  if(NOT WIN32)
    install(CODE "
      if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
        file(RPATH_REMOVE FILE \"${installed}\")
      endif()"
      COMPONENT ${component})
  endif()
  if(NOT WPGFLT_SPLIT_DEBUG)
    return()
  endif()
  # A folder a target: binaries of one name (the Qt 5 and Qt 6 plugins) keep
  # their own debug files, each named as its binary, which the link records.
  set(debug ${PROJECT_BINARY_DIR}/debug/${target}/${file}.debug)
  add_custom_command(OUTPUT ${debug}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/debug/${target}
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
    DEPENDS ${target}
    COMMENT "Extracting the debug information of ${file}"
    VERBATIM)
  add_custom_target(${target}_debug_info ALL DEPENDS ${debug})
  # An earlier link is removed first, so that installing again works.
  install(CODE "
    execute_process(COMMAND \"${CMAKE_OBJCOPY}\" ${strip} --remove-section=.gnu_debuglink
      \"--add-gnu-debuglink=${debug}\" \"${installed}\" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR \"cannot strip ${installed}\")
    endif()"
    COMPONENT ${component})
  if(WIN32)
    install(FILES ${debug} DESTINATION ${destination} COMPONENT ${debug_component})
    return()
  endif()
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      execute_process(COMMAND \"${CMAKE_READELF}\" -n \"${debug}\" OUTPUT_VARIABLE notes
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0 OR NOT notes MATCHES \"Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)\")
        message(FATAL_ERROR \"${debug} has no build ID\")
      endif()
      file(INSTALL \"${debug}\"
        DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/\${CMAKE_MATCH_1}\"
        RENAME \"\${CMAKE_MATCH_2}.debug\" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    else()
      file(INSTALL \"${debug}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\")
    endif()"
    COMPONENT ${debug_component})
endfunction()
