# Run at install time after the pkg-config files are installed: installed
# into /usr they give no run path, which the system's library search makes
# needless and which would override it in every host built with them.
# _wpgflt_pc_dir: the pkg-config folder, relative to the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  foreach(pc wpgflt.pc wpghost.pc)
    set(file "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${_wpgflt_pc_dir}/${pc}")
    if(EXISTS "${file}")
      file(READ "${file}" text)
      string(REPLACE " -Wl,-rpath,\${libdir}" "" text "${text}")
      file(WRITE "${file}" "${text}")
    endif()
  endforeach()
endif()
