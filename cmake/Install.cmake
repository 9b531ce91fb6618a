# Installation and the Debian package.
#
#   cmake --install build --prefix P    programs in P/bin, the DOS programs and
#                                       the sample in P/share/voxbeep-trackcopy,
#                                       manual pages, README and licence
#   cd build && cpack                   voxbeep-trackcopy_<version>_<arch>.deb
#
# Nothing installed looks for a file of the source or build tree: the programs
# take their files from the command line and the PC_* settings alone.
include(GNUInstallDirs)

set(VOXBEEP_TRACKCOPY_PACKAGE voxbeep-trackcopy)
set(VOXBEEP_TRACKCOPY_VERSION ${PROJECT_VERSION})
set(VOXBEEP_TRACKCOPY_DATADIR ${CMAKE_INSTALL_DATADIR}/${VOXBEEP_TRACKCOPY_PACKAGE})
set(VOXBEEP_TRACKCOPY_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VOXBEEP_TRACKCOPY_PACKAGE})

# The programs on the simulated PC and the tools.
foreach(program voxbeep trackcopy voxmake voxinfo)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The DOS programs, where their build put them.
foreach(program voxbeep trackcopy)
  install(FILES "$<TARGET_PROPERTY:${program}_com,COM_FILE>" DESTINATION ${VOXBEEP_TRACKCOPY_DATADIR})
endforeach()
# The samples, one for each place the programs are played.
install(FILES ${CMAKE_SOURCE_DIR}/samples/hello-8088.vxb ${CMAKE_SOURCE_DIR}/samples/hello-dosbox3000.vxb
              ${CMAKE_SOURCE_DIR}/samples/hello-staging3000.vxb
        DESTINATION ${VOXBEEP_TRACKCOPY_DATADIR})

# Manual pages, compressed as Debian's policy wants them (man reads
# compressed pages on any system); -n leaves the name and time out, so the
# same page always gives the same bytes.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(manual_pages voxbeep.1 trackcopy.1 voxmake.1 voxinfo.1 voxbeep.5)
set(compressed_pages)
foreach(page ${manual_pages})
  set(source ${CMAKE_SOURCE_DIR}/man/${page})
  set(copy ${CMAKE_BINARY_DIR}/man/${page})
  add_custom_command(OUTPUT ${copy}.gz
                     COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
                     COMMAND ${GZIP_PROGRAM} -9nf ${copy}
                     DEPENDS ${source} VERBATIM)
  list(APPEND compressed_pages ${copy}.gz)
  string(REGEX MATCH "[0-9]$" section ${page})
  install(FILES ${copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(manual_pages ALL DEPENDS ${compressed_pages})

# The changelog, in Debian's format and compressed as Debian's policy wants
# it: the package's history, whose first entry names the package's version.
set(changelog ${CMAKE_BINARY_DIR}/changelog)
add_custom_command(OUTPUT ${changelog}.gz
                   COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/cmake/debian-changelog ${changelog}
                   COMMAND ${GZIP_PROGRAM} -9nf ${changelog}
                   DEPENDS ${CMAKE_SOURCE_DIR}/cmake/debian-changelog VERBATIM)
add_custom_target(changelog ALL DEPENDS ${changelog}.gz)
install(FILES ${changelog}.gz DESTINATION ${VOXBEEP_TRACKCOPY_DOCDIR})

# The README and the licence. Debian keeps a package's licence in the file
# `copyright`; the package build asks for that name through
# VOXBEEP_TRACKCOPY_DEBIAN (cmake/CPackOptions.cmake).
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${VOXBEEP_TRACKCOPY_DOCDIR})
# The README links to the pages of docs/: they go beside it, at the same
# relative path, with the picture a page shows (not the script that draws it).
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${VOXBEEP_TRACKCOPY_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md" PATTERN "*.png")
install(CODE "
  set(licence_name LICENSE)
  if(VOXBEEP_TRACKCOPY_DEBIAN)
    set(licence_name copyright)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${VOXBEEP_TRACKCOPY_DOCDIR}\" TYPE FILE
       RENAME \${licence_name} FILES \"${CMAKE_SOURCE_DIR}/LICENSE\")
")

# The Debian package. Its dependencies are the libraries the binaries link,
# as dpkg-shlibdeps finds them (libsndfile, libsoxr), and SDL2, which voxbeep
# loads when it opens the sound device.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VOXBEEP_TRACKCOPY_PACKAGE})
set(CPACK_PACKAGE_VERSION ${VOXBEEP_TRACKCOPY_VERSION})
set(CPACK_PACKAGE_VENDOR "The voxbeep and trackcopy developers")
set(CPACK_PACKAGE_CONTACT "The voxbeep and trackcopy developers <maintainers@users.noreply.c-seed-ae891975.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PC speaker voice player and 1.2 MB diskette copier, for a simulated PC and DOS")
# Debian wants the long description in lines of under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "Two small utilities of the DOS era, built for a simulated IBM PC on Linux
and as .COM programs for real DOS. voxbeep plays 8-bit voice files through
the PC speaker alone, with generated real-mode code that writes port 61h; the
simulated PC renders the speaker to the sound device or to a WAV file.
trackcopy copies a 1.2 MB diskette in drive A: through a temporary image file
on C:, on Linux from disk images or a real floppy drive. voxmake turns
recordings into voice files; voxinfo describes them.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsdl2-2.0-0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "dosbox, mtools")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/CPackOptions.cmake)
include(CPack)

add_subdirectory(${CMAKE_SOURCE_DIR}/tests/install ${CMAKE_BINARY_DIR}/tests/install)
