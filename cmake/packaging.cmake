# What the packages hold. Two layouts from one build:
# - portable (the TGZ and the ZIP): one folder with the programs, the samples and the guide; the
#   programs keep their settings and log beside themselves when that folder is the user's;
# - system (the DEB, with `cpack -G DEB`): /usr/bin, the menu entry, man pages, completion and
#   /usr/share/doc/picupload; the programs then keep their files in the user's XDG folders.
# The system layout is left out of a plain `cmake --install`, which stays the portable folder.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                                GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(PICUPLOAD_PROGRAMS picupload-cli)
foreach(program picupload picboot-sim)
  if(TARGET ${program})
    list(APPEND PICUPLOAD_PROGRAMS ${program})
  endif()
endforeach()
set(PICUPLOAD_PACKAGING ${CMAKE_BINARY_DIR}/packaging)

# The shipped guide: the README's parts that a user of the package can follow, with the package's
# own words on installing; `samples` is where that package puts the sample images.
function(picupload_guide kind samples)
  add_custom_command(
    OUTPUT ${PICUPLOAD_PACKAGING}/README-${kind}.md
    COMMAND ${CMAKE_COMMAND} -DREADME=${PROJECT_SOURCE_DIR}/README.md
            -DINSTALLING=${PROJECT_SOURCE_DIR}/packaging/guide-${kind}.md -DSAMPLES=${samples}
            -DKIND=${kind}
            -DOUTPUT=${PICUPLOAD_PACKAGING}/README-${kind}.md -P
            ${PROJECT_SOURCE_DIR}/cmake/make_guide.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/guide-${kind}.md
            ${PROJECT_SOURCE_DIR}/cmake/make_guide.cmake
    VERBATIM)
  add_custom_target(picupload_guide_${kind} ALL DEPENDS ${PICUPLOAD_PACKAGING}/README-${kind}.md)
endfunction()

if(WIN32)
  picupload_guide(windows samples/)
  set(PICUPLOAD_PORTABLE_GUIDE ${PICUPLOAD_PACKAGING}/README-windows.md)
else()
  picupload_guide(portable samples/)
  set(PICUPLOAD_PORTABLE_GUIDE ${PICUPLOAD_PACKAGING}/README-portable.md)
endif()

install(TARGETS ${PICUPLOAD_PROGRAMS} RUNTIME DESTINATION . COMPONENT portable)
install(FILES ${PICUPLOAD_PORTABLE_GUIDE} DESTINATION . RENAME README.md COMPONENT portable)
if(WIN32)
  # Notepad opens a .txt with a double click.
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT portable)
  install(FILES packaging/THIRD-PARTY-NOTICES.txt DESTINATION . COMPONENT portable)
else()
  install(FILES LICENSE packaging/THIRD-PARTY-NOTICES.txt packaging/picupload.svg DESTINATION .
          COMPONENT portable)
endif()
install(DIRECTORY tests/fixtures/ DESTINATION samples COMPONENT portable FILES_MATCHING
        PATTERN "*.hex")
if(NOT WIN32)
  install(FILES packaging/picupload.desktop.in DESTINATION . COMPONENT portable)
  install(PROGRAMS packaging/install-desktop-entry DESTINATION . COMPONENT portable)

  picupload_guide(deb /usr/share/doc/picupload/samples/)
  # Man pages and the changelog compressed as Debian wants them: gzip -9n, no time stamp.
  find_program(GZIP_PROGRAM gzip REQUIRED)
  set(PICUPLOAD_MAN_PAGES)
  foreach(page picupload picupload-cli picboot-sim)
    configure_file(packaging/man/${page}.1 ${PICUPLOAD_PACKAGING}/${page}.1 @ONLY)
    list(APPEND PICUPLOAD_MAN_PAGES ${PICUPLOAD_PACKAGING}/${page}.1.gz)
  endforeach()
  configure_file(packaging/changelog.in ${PICUPLOAD_PACKAGING}/changelog @ONLY)
  add_custom_command(
    OUTPUT ${PICUPLOAD_MAN_PAGES} ${PICUPLOAD_PACKAGING}/changelog.gz
    COMMAND ${GZIP_PROGRAM} -9nkf picupload.1 picupload-cli.1 picboot-sim.1 changelog
    WORKING_DIRECTORY ${PICUPLOAD_PACKAGING}
    DEPENDS ${PICUPLOAD_PACKAGING}/picupload.1 ${PICUPLOAD_PACKAGING}/picupload-cli.1
            ${PICUPLOAD_PACKAGING}/picboot-sim.1 ${PICUPLOAD_PACKAGING}/changelog
    VERBATIM)
  add_custom_target(picupload_man_pages ALL DEPENDS ${PICUPLOAD_MAN_PAGES}
                                                    ${PICUPLOAD_PACKAGING}/changelog.gz)

  set(doc share/doc/picupload)
  install(TARGETS ${PICUPLOAD_PROGRAMS} RUNTIME DESTINATION bin COMPONENT system EXCLUDE_FROM_ALL)
  install(FILES packaging/picupload.desktop DESTINATION share/applications COMPONENT system
          EXCLUDE_FROM_ALL)
  install(FILES packaging/picupload.svg DESTINATION share/icons/hicolor/scalable/apps
          COMPONENT system EXCLUDE_FROM_ALL)
  install(FILES ${PICUPLOAD_MAN_PAGES} DESTINATION share/man/man1 COMPONENT system
          EXCLUDE_FROM_ALL)
  install(FILES packaging/picupload-cli.bash-completion DESTINATION share/bash-completion/completions
          RENAME picupload-cli COMPONENT system EXCLUDE_FROM_ALL)
  install(FILES ${PICUPLOAD_PACKAGING}/README-deb.md DESTINATION ${doc} RENAME README.md
          COMPONENT system EXCLUDE_FROM_ALL)
  install(FILES packaging/copyright ${PICUPLOAD_PACKAGING}/changelog.gz DESTINATION ${doc}
          COMPONENT system EXCLUDE_FROM_ALL)
  install(DIRECTORY tests/fixtures/ DESTINATION ${doc}/samples COMPONENT system EXCLUDE_FROM_ALL
          FILES_MATCHING PATTERN "*.hex")
endif()

if(WIN32)
  # The installer (target windows-installer) holds the portable folder's files, each listed for
  # the uninstaller, which removes those and nothing else.
  find_program(MAKENSIS_PROGRAM makensis)
  set(installed picupload-cli.exe README.md LICENSE.txt THIRD-PARTY-NOTICES.txt)
  if(TARGET picupload)
    list(APPEND installed picupload.exe)
  endif()
  file(GLOB samples RELATIVE ${PROJECT_SOURCE_DIR}/tests/fixtures
       ${PROJECT_SOURCE_DIR}/tests/fixtures/*.hex)
  set(PICUPLOAD_NSIS_INSTALL "")
  set(PICUPLOAD_NSIS_UNINSTALL "")
  foreach(file ${installed})
    string(APPEND PICUPLOAD_NSIS_INSTALL "  File \"\${STAGE}/${file}\"\n")
    string(APPEND PICUPLOAD_NSIS_UNINSTALL "  Delete \"$INSTDIR\\${file}\"\n")
  endforeach()
  string(APPEND PICUPLOAD_NSIS_INSTALL "  SetOutPath \"$INSTDIR\\samples\"\n")
  foreach(file ${samples})
    string(APPEND PICUPLOAD_NSIS_INSTALL "  File \"\${STAGE}/samples/${file}\"\n")
    string(APPEND PICUPLOAD_NSIS_UNINSTALL "  Delete \"$INSTDIR\\samples\\${file}\"\n")
  endforeach()
  configure_file(packaging/picupload.nsi.in ${PICUPLOAD_PACKAGING}/picupload.nsi @ONLY)
  if(MAKENSIS_PROGRAM)
    set(stage ${PICUPLOAD_PACKAGING}/stage)
    add_custom_target(
      windows-installer
      COMMAND ${CMAKE_COMMAND} -E rm -rf ${stage}
      COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --component portable --prefix ${stage}
              --strip
      COMMAND ${MAKENSIS_PROGRAM} -V2 ${PICUPLOAD_PACKAGING}/picupload.nsi
      DEPENDS ${PICUPLOAD_PROGRAMS} picupload_guide_windows
      VERBATIM)
  else()
    # Asked for without NSIS, the target says what is missing rather than not being there.
    add_custom_target(
      windows-installer
      COMMAND ${CMAKE_COMMAND} -E echo
              "makensis was not found when this tree was configured: install nsis, then configure again (cmake --preset windows)"
      COMMAND ${CMAKE_COMMAND} -E false
      VERBATIM)
  endif()
endif()

set(CPACK_PACKAGE_NAME picupload)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The picupload developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PIC16F876A serial bootloader upload tool")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The build keeps its debug information for the tests; the packaged programs do not need it.
set(CPACK_STRIP_FILES ON)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The archives hold the portable layout; the DEB (and the Windows installer) pick their own
# component in packaging/cpack-options.cmake.
set(CPACK_COMPONENTS_ALL portable)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME})
if(WIN32)
  set(CPACK_ARCHIVE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-win64)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()

# DEB
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The picupload developers <picupload@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The completion in /usr/share/bash-completion is loaded by bash-completion's own scripts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS bash-completion)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Below CPACK_PACKAGE_DESCRIPTION_SUMMARY, which cpack puts first.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "picupload uploads firmware from an Intel HEX file to a PIC16F876A
microcontroller through the serial bootloader in the chip's top 96 words,
over a wired or Bluetooth serial port at 115200 8N1. It comes as a window
(picupload), a command-line twin for scripts (picupload-cli) and a chip
simulator for trying it without hardware (picboot-sim).")

set(CPACK_PROJECT_CONFIG_FILE ${PICUPLOAD_PACKAGING}/cpack-options.cmake)
configure_file(packaging/cpack-options.cmake.in ${PICUPLOAD_PACKAGING}/cpack-options.cmake @ONLY)
include(CPack)
