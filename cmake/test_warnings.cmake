# wpgflt_test_warnings(DIRECTORY EXCLUDED...): the project's warning flags
# (WPGFLT_WARNINGS, with -Werror under WPGFLT_WERROR) on every target that
# compiles code in DIRECTORY and the folders below it, so that no test program
# is built with fewer warnings than the code it tests.  Targets of the EXCLUDED
# source folders (GoogleTest's own) keep their flags.
function(wpgflt_test_warnings directory)
  set(excluded "")
  foreach(path IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH path NORMALIZE OUTPUT_VARIABLE path)
    string(REGEX REPLACE "(.)/$" "\\1" path "${path}")
    list(APPEND excluded "${path}")
  endforeach()
  set(pending ${directory})
  while(pending)
    list(POP_FRONT pending dir)
    if(dir IN_LIST excluded)
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        target_compile_options(${target} PRIVATE ${WPGFLT_WARNINGS})
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND pending ${subdirs})
  endwhile()
endfunction()
