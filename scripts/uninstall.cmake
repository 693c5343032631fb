# Removes every file that the last `cmake --install` of a build tree put in place, as
# listed in the tree's install manifest, under $DESTDIR when that is set.
#   cmake -D MANIFEST=<build tree>/install_manifest.txt -P scripts/uninstall.cmake
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} not found: nothing was installed from that build tree")
endif()
file(STRINGS "${MANIFEST}" installed)
foreach(file IN LISTS installed)
  set(path "$ENV{DESTDIR}${file}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    file(REMOVE "${path}")
    message(STATUS "Removed: ${path}")
  endif()
endforeach()
