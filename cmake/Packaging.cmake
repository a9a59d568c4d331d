# What `cmake --install` puts where, and the Debian packages CPack makes of it: `mirevan` (the
# window, mirevan-cli, their man pages, completion, desktop entry and metadata) and
# `mirevan-demo-shop`.
include(GNUInstallDirs)

find_program(SCDOC scdoc REQUIRED)
find_program(GZIP gzip REQUIRED)
set(packaging "${PROJECT_SOURCE_DIR}/packaging")

# mirevan_gzip(<output> <command> <input>): the command's output for <input>, compressed as
# Debian wants it (best, without name or time, so the same sources give the same bytes).
function(mirevan_gzip output command input)
    add_custom_command(OUTPUT "${output}"
        COMMAND sh -c "${command} < \"$1\" | \"${GZIP}\" -9n > \"$2\"" sh "${input}" "${output}"
        DEPENDS "${input}" VERBATIM)
endfunction()

set(man_pages mirevan-cli mirevan-demo-shop)
if(MIREVAN_GUI)
    list(APPEND man_pages mirevan)
endif()
set(generated_docs "")
foreach(page IN LISTS man_pages)
    mirevan_gzip("${PROJECT_BINARY_DIR}/man/${page}.1.gz" "\"${SCDOC}\"" "${packaging}/man/${page}.1.scd")
    list(APPEND generated_docs "${PROJECT_BINARY_DIR}/man/${page}.1.gz")
endforeach()
mirevan_gzip("${PROJECT_BINARY_DIR}/doc/changelog.gz" cat "${packaging}/doc/changelog")
file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/man" "${PROJECT_BINARY_DIR}/doc")
add_custom_target(documentation ALL DEPENDS ${generated_docs} "${PROJECT_BINARY_DIR}/doc/changelog.gz")

install(TARGETS mirevan-cli RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT mirevan)
install(FILES "${PROJECT_BINARY_DIR}/man/mirevan-cli.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
    COMPONENT mirevan)
install(FILES "${packaging}/completion/mirevan-cli.bash" DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    RENAME mirevan-cli COMPONENT mirevan)
if(MIREVAN_GUI)
    install(TARGETS mirevan RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT mirevan)
    install(FILES "${PROJECT_BINARY_DIR}/man/mirevan.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
        COMPONENT mirevan)
    # Written at install time: the entry names the executable under the prefix given then.
    install(CODE "
        set(MIREVAN_INSTALLED_EXECUTABLE \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/mirevan\")
        configure_file(\"${packaging}/mirevan.desktop.in\" \"${PROJECT_BINARY_DIR}/mirevan.desktop\" @ONLY)"
        COMPONENT mirevan)
    install(FILES "${PROJECT_BINARY_DIR}/mirevan.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications"
        COMPONENT mirevan)
    install(FILES src/app/resources/icon.png DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps"
        RENAME mirevan.png COMPONENT mirevan)
    install(FILES "${packaging}/io.github.mirevan.Mirevan.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo"
        COMPONENT mirevan)
endif()

install(TARGETS mirevan-demo-shop RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT demo)
install(FILES "${PROJECT_BINARY_DIR}/man/mirevan-demo-shop.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1"
    COMPONENT demo)

# Each package its own copyright and changelog, as Debian wants them.
foreach(component_package IN ITEMS "mirevan;mirevan" "demo;mirevan-demo-shop")
    list(GET component_package 0 component)
    list(GET component_package 1 package)
    install(FILES "${packaging}/doc/copyright" "${PROJECT_BINARY_DIR}/doc/changelog.gz"
        DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${package}" COMPONENT ${component})
endforeach()
install(FILES README.md DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/mirevan" COMPONENT mirevan)
install(FILES "${packaging}/lintian/mirevan" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" COMPONENT mirevan)

# scripts/package: cpack -G DEB in a build configured with the prefix /usr.
set(CPACK_PACKAGE_NAME mirevan)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Mirevan developers")
set(CPACK_PACKAGE_CONTACT "The Mirevan developers <mirevan@users.noreply.github.com>")
set(CPACK_GENERATOR DEB)
set(CPACK_SET_DESTDIR ON) # the prefix stays /usr while staging: the desktop entry names /usr/bin/mirevan
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL mirevan demo)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/mirevan/mirevan")
set(CPACK_DEBIAN_MIREVAN_PACKAGE_NAME mirevan)
# The transcoder the demo shop serves is Debian's ffmpeg program, which needs ffmpeg's libraries.
set(CPACK_DEBIAN_MIREVAN_PACKAGE_RECOMMENDS ffmpeg)
set(CPACK_COMPONENT_MIREVAN_DESCRIPTION "turn a grade's online video lessons into video files
Mirevan logs in to the course shop with a WeChat QR code, lists the video
lessons of a school grade's course package, and converts every lesson's HLS
playlist into a local video file, fetching many segments at a time and
showing each lesson's progress live.
.
This package holds the window (in Chinese) and mirevan-cli, the same in a
terminal.")
set(CPACK_DEBIAN_DEMO_PACKAGE_NAME mirevan-demo-shop)
set(CPACK_DEBIAN_DEMO_PACKAGE_SECTION misc)
# It makes its lesson streams with ffmpeg and serves it as the transcoder's download.
set(CPACK_DEBIAN_DEMO_PACKAGE_DEPENDS ffmpeg)
set(CPACK_COMPONENT_DEMO_DESCRIPTION "course shop on 127.0.0.1 for trying Mirevan out
mirevan-demo-shop answers as the course shop Mirevan talks to does: QR-code
login, the lessons of each grade, their HLS playlists and segments, and the
transcoder's download. Mirevan built with its default shop profile uses it.")
include(CPack)
