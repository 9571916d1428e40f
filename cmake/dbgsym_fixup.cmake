# Run by cpack after it made the packages (CPACK_POST_BUILD_SCRIPTS). The debug symbol
# package cpack 3.25 writes lists its file in DEBIAN/md5sums under the absolute path of
# cpack's staging directory, so dpkg --verify and lintian miss it; and it has no
# documentation directory. This repacks it with package-relative md5sums and
# /usr/share/doc/<package>-dbgsym linked to the main package's, as Debian's own debug
# packages have it (they depend on exactly that version of the main package). A later cpack
# that writes them right already passes through unchanged.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "-dbgsym_[^/]*\\.ddeb$")
    continue()
  endif()
  set(root "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-fixup")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb --raw-extract "${package}" "${root}"
                  COMMAND_ERROR_IS_FATAL ANY)

  file(STRINGS "${root}/DEBIAN/md5sums" lines)
  set(md5sums "")
  foreach(line IN LISTS lines)
    # "<md5>  /.../<staging>/usr/lib/debug/..." -> "<md5>  usr/lib/debug/..."
    string(REGEX REPLACE "^([0-9a-f]+)  .*/(usr/lib/debug/.*)$" "\\1  \\2" line "${line}")
    string(APPEND md5sums "${line}\n")
  endforeach()
  file(WRITE "${root}/DEBIAN/md5sums" "${md5sums}")

  execute_process(COMMAND dpkg-deb --field "${package}" Package Depends
                  OUTPUT_VARIABLE fields COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCH "Package: ([^\n]+)" _ "${fields}")
  set(name "${CMAKE_MATCH_1}")
  string(REGEX MATCH "Depends: ([^ \n]+) \\(=" _ "${fields}")
  set(main "${CMAKE_MATCH_1}")
  if(name STREQUAL "" OR main STREQUAL "")
    message(FATAL_ERROR "dbgsym_fixup: no package name or exact dependency in ${package}")
  endif()
  if(NOT EXISTS "${root}/usr/share/doc/${name}")
    file(MAKE_DIRECTORY "${root}/usr/share/doc")
    file(CREATE_LINK "${main}" "${root}/usr/share/doc/${name}" SYMBOLIC)
  endif()

  file(REMOVE "${package}")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz --build "${root}" "${package}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${root}")
endforeach()
