# Installing Quillmoss like any other program: on Linux the executable with its launcher,
# icons, AppStream metadata and manual page, packed by CPack into a Debian package
# (scripts/package); on macOS an app bundle. The bundle's Info.plist is generated on every
# system, so that a broken template shows in the tests here too.

include(GNUInstallDirs)

set(QM_APP_ID "com.quillmoss.Quillmoss")
set(QM_HOMEPAGE "https://quillmoss.app")
set(QM_MAINTAINER "Quillmoss <packages@quillmoss.app>")
set(QM_PACKAGING ${CMAKE_SOURCE_DIR}/packaging)
set(QM_GEN_PACKAGE ${CMAKE_BINARY_DIR}/generated/package)

# The release's date comes from the changelog's top entry, whose version must be the
# project's: a release without its changelog entry is caught at configure time.
file(STRINGS ${QM_PACKAGING}/linux/changelog QM_CHANGELOG_HEAD LIMIT_COUNT 1)
file(STRINGS ${QM_PACKAGING}/linux/changelog QM_CHANGELOG_SIGNED REGEX "^ -- ")
list(GET QM_CHANGELOG_SIGNED 0 QM_CHANGELOG_SIGNED)
if(NOT QM_CHANGELOG_HEAD MATCHES "^quillmoss \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/linux/changelog: the top entry names no version")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/linux/changelog: the top entry is ${CMAKE_MATCH_1}, the project ${PROJECT_VERSION}")
endif()
if(NOT QM_CHANGELOG_SIGNED MATCHES ", ([0-9]?[0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "packaging/linux/changelog: the top entry's date cannot be read")
endif()
set(day ${CMAKE_MATCH_1})
set(year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${CMAKE_MATCH_2} month)
math(EXPR month "${month} + 1")
foreach(part month day)
  string(LENGTH "${${part}}" n)
  if(n EQUAL 1)
    set(${part} "0${${part}}")
  endif()
endforeach()
set(QM_RELEASE_DATE "${year}-${month}-${day}")

# ---------------------------------------------------------------------------------------
# Linux: what `cmake --install` puts below the prefix.
if(NOT APPLE)
  set(QM_PACKAGE_FILES)

  configure_file(${QM_PACKAGING}/linux/${QM_APP_ID}.desktop ${QM_GEN_PACKAGE}/${QM_APP_ID}.desktop
                 COPYONLY)
  configure_file(${QM_PACKAGING}/linux/${QM_APP_ID}.metainfo.xml.in
                 ${QM_GEN_PACKAGE}/${QM_APP_ID}.metainfo.xml @ONLY)
  configure_file(${QM_PACKAGING}/linux/quillmoss.1.in ${QM_GEN_PACKAGE}/quillmoss.1 @ONLY)

  # The fonts compiled into the pages travel with their licence.
  set(QM_FONT_COPYRIGHT "")
  if(QM_FONTS)
    file(READ ${QM_FONTS_DIR}/inter/LICENSE ofl)
    string(FIND "${ofl}" "-----" start)
    string(SUBSTRING "${ofl}" ${start} -1 ofl)
    string(STRIP "${ofl}" ofl)
    # A copyright file's long text: every line indented, an empty line written as ".".
    string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" ofl "${ofl}")
    string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" ofl "${ofl}")
    string(REPLACE "\n" "\n " ofl "${ofl}")
    string(CONCAT QM_FONT_COPYRIGHT
      "\nFiles: third_party/fonts/node_modules/@fontsource-variable/inter/*\n"
      "Copyright: 2016 The Inter Project Authors (https://github.com/rsms/inter)\n"
      "License: OFL-1.1\n\n"
      "Files: third_party/fonts/node_modules/@fontsource-variable/bricolage-grotesque/*\n"
      "Copyright: 2022 The Bricolage Grotesque Project Authors (https://github.com/ateliertriay/bricolage)\n"
      "License: OFL-1.1\n\n"
      "License: OFL-1.1\n ${ofl}")
  endif()
  configure_file(${QM_PACKAGING}/linux/copyright.in ${QM_GEN_PACKAGE}/copyright @ONLY)

  # Debian wants both compressed without a time stamp, so that a rebuild is byte for byte
  # the same.
  foreach(pair "${QM_GEN_PACKAGE}/quillmoss.1=quillmoss.1.gz"
               "${QM_PACKAGING}/linux/changelog=changelog.gz")
    string(REPLACE "=" ";" parts ${pair})
    list(GET parts 0 from)
    list(GET parts 1 to)
    add_custom_command(OUTPUT ${QM_GEN_PACKAGE}/${to}
      COMMAND gzip -9n -c ${from} > ${QM_GEN_PACKAGE}/${to}
      DEPENDS ${from} COMMENT "Compressing ${to}")
    list(APPEND QM_PACKAGE_FILES ${QM_GEN_PACKAGE}/${to})
  endforeach()

  # The desktop's icons, drawn from the logo like the pages' own.
  foreach(size 48 128 256 512)
    set(icon ${QM_GEN_PACKAGE}/icons/${size}x${size}/${QM_APP_ID}.png)
    add_custom_command(OUTPUT ${icon}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${QM_GEN_PACKAGE}/icons/${size}x${size}
      COMMAND ${QM_VIPSTHUMBNAIL} ${QM_LOGO} --size ${size} -o ${icon}
      DEPENDS ${QM_LOGO} COMMENT "Drawing the ${size} px icon")
    list(APPEND QM_PACKAGE_FILES ${icon})
    install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  add_custom_target(qm_package_files ALL DEPENDS ${QM_PACKAGE_FILES})

  install(TARGETS quillmoss RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${QM_LOGO} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${QM_APP_ID}.svg)
  install(FILES ${QM_GEN_PACKAGE}/${QM_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${QM_GEN_PACKAGE}/${QM_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(FILES ${QM_GEN_PACKAGE}/quillmoss.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${QM_GEN_PACKAGE}/copyright ${QM_GEN_PACKAGE}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME quillmoss)
  set(CPACK_PACKAGE_VERSION ${QM_VERSION})
  set(CPACK_PACKAGE_VENDOR Quillmoss)
  set(CPACK_PACKAGE_CONTACT ${QM_MAINTAINER})
  set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sorts the clutter in your home folder one card at a time")
  set(CPACK_PACKAGE_DESCRIPTION [[
Quillmoss tidies the clutter that gathers in a home folder: screenshots,
downloads, installers, archives, loose documents, duplicate files, large files
and forgotten code projects. It runs in the background, watches the folders
you choose and shows what it finds as decks of cards.

You sort one card at a time from the dashboard in your browser, or from your
phone after pairing it with a QR code: keep a file where it is, move it to the
Quillmoss bin, file it into a folder, or look at it again later. Every move is
logged and can be undone.]])
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${QM_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QM_HOMEPAGE})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Tools the agent starts rather than links: xdg-open opens the dashboard, notify-send
  # shows the reminder (without it the reminder is only on the phone).
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "xdg-utils")
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libnotify-bin")
  set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
  include(CPack)
endif()

# ---------------------------------------------------------------------------------------
# macOS: Quillmoss.app, an agent without a Dock icon.
set(QM_BUNDLE_EXECUTABLE Quillmoss)
set(QM_INFO_PLIST ${CMAKE_BINARY_DIR}/generated/macos/Info.plist)
configure_file(${QM_PACKAGING}/macos/Info.plist.in ${QM_INFO_PLIST} @ONLY)

if(APPLE)
  option(QM_MACOS_APP "Build Quillmoss.app" ON)
endif()
if(APPLE AND QM_MACOS_APP)
  find_program(QM_ICONUTIL iconutil REQUIRED)
  set(iconset ${CMAKE_BINARY_DIR}/generated/macos/Quillmoss.iconset)
  set(icns ${CMAKE_BINARY_DIR}/generated/macos/Quillmoss.icns)
  set(draw)
  foreach(size 16 32 128 256 512)
    math(EXPR double "${size} * 2")
    list(APPEND draw
      COMMAND ${QM_VIPSTHUMBNAIL} ${QM_LOGO} --size ${size} -o ${iconset}/icon_${size}x${size}.png
      COMMAND ${QM_VIPSTHUMBNAIL} ${QM_LOGO} --size ${double} -o ${iconset}/icon_${size}x${size}@2x.png)
  endforeach()
  add_custom_command(OUTPUT ${icns}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${iconset}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${iconset}
    ${draw}
    COMMAND ${QM_ICONUTIL} -c icns ${iconset} -o ${icns}
    DEPENDS ${QM_LOGO} COMMENT "Drawing Quillmoss.icns")
  set_source_files_properties(${icns} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)

  add_executable(quillmoss_app MACOSX_BUNDLE src/main.cpp ${icns})
  target_link_libraries(quillmoss_app PRIVATE qm_agent)
  set_target_properties(quillmoss_app PROPERTIES
    OUTPUT_NAME ${QM_BUNDLE_EXECUTABLE}
    MACOSX_BUNDLE_INFO_PLIST ${QM_INFO_PLIST})
  install(TARGETS quillmoss_app BUNDLE DESTINATION .)
endif()
