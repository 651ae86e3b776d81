# Run by cpack for the .deb only (see CPackOptions.cmake.in): links on the
# system's own paths into the tree under CPACK_PACKAGING_INSTALL_PREFIX, so the
# store tool and the doctor are on PATH, man finds the manual page and bash
# the completion. Each keeps its path below the tree (bin/X -> /usr/bin/X).
foreach(entry IN ITEMS bin/cloudmgr-store bin/pycloudmgr-doctor
                       share/man/man1/cloudmgr-store.1
                       share/bash-completion/completions/cloudmgr-store)
  set(link "$ENV{DESTDIR}/usr/${entry}")
  get_filename_component(dir "${link}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  file(CREATE_LINK "${CPACK_PACKAGING_INSTALL_PREFIX}/${entry}" "${link}" SYMBOLIC)
endforeach()
