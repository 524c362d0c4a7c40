# The Debian package (cpack -G DEB in a build folder configured with the prefix /usr): the
# programs, their manual pages, the web folder and the systemd units from the ordinary install
# rules, plus the installer step that the package's post-install script runs to create the
# database where there is none and to give the web service its user. The programs are packed
# stripped; their debugging symbols go into the package kavrin-os-dbgsym.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/create-db ${PROJECT_SOURCE_DIR}/scripts/service-user
        DESTINATION ${KAVRIN_SHARE_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/scripts/schema.sql DESTINATION ${KAVRIN_SHARE_DIR})

# A manual page per program, made from the text it prints for -h, or for the programs that take
# no options from their page text in packaging/man.
set(KAVRIN_PACKAGE_MAINTAINER "Kavrin OS packaging <packaging@kavrin-os.example>"
    CACHE STRING "Maintainer named in the Debian package and its changelog")
set(man_out ${CMAKE_BINARY_DIR}/man)
file(MAKE_DIRECTORY ${man_out})
set(man_pages)
foreach(entry
        "KavrinCapture|counts the traffic of every adapter per packet filter|text"
        "KavrinCaptureService|the traffic capture as a systemd service|text"
        "KavrinWeb|the web server of the traffic history|text"
        "KavrinWebService|the web server as a systemd service|text"
        "krclient|dumps, summaries, a live monitor and range totals of the traffic history|run"
        "krsync|pulls other computers' samples into the local database|run"
        "krdb|administers the Kavrin OS database|run")
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 prog)
  list(GET fields 1 summary)
  list(GET fields 2 source)
  if(source STREQUAL "run")
    set(from --run $<TARGET_FILE:${prog}> ${PROJECT_SOURCE_DIR}/scripts/create-db)
    set(depends ${prog} ${PROJECT_SOURCE_DIR}/scripts/schema.sql)
  else()
    set(from --text ${CMAKE_CURRENT_LIST_DIR}/man/${prog}.txt)
    set(depends ${CMAKE_CURRENT_LIST_DIR}/man/${prog}.txt)
  endif()
  add_custom_command(OUTPUT ${man_out}/${prog}.1.gz
                     COMMAND ${CMAKE_COMMAND} -E env KAVRIN_DATA_DIR=${KAVRIN_DATA_DIR}
                             ${CMAKE_CURRENT_LIST_DIR}/manPage ${man_out}/${prog}.1.gz ${prog}
                             ${summary} ${PROJECT_VERSION} ${from}
                     DEPENDS ${depends} ${CMAKE_CURRENT_LIST_DIR}/manPage
                     COMMENT "Manual page of ${prog}" VERBATIM)
  list(APPEND man_pages ${man_out}/${prog}.1.gz)
endforeach()
add_custom_target(kavrin_man_pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# The copyright file names the licence of the charting library the web folder bundles, read
# from its npm package; the changelog is compressed as Debian keeps it.
set(doc_out ${CMAKE_BINARY_DIR}/debian/doc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${doc_out}/copyright.in @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog ${doc_out}/changelog @ONLY)
set(uplot_licence ${PROJECT_SOURCE_DIR}/web/node_modules/uplot/LICENSE)
add_custom_command(OUTPUT ${doc_out}/copyright
                   COMMAND ${CMAKE_COMMAND} -DTEMPLATE=${doc_out}/copyright.in
                           -DLICENSE=${uplot_licence} -DOUTPUT=${doc_out}/copyright
                           -P ${CMAKE_CURRENT_LIST_DIR}/copyright.cmake
                   DEPENDS ${doc_out}/copyright.in ${CMAKE_CURRENT_LIST_DIR}/copyright.cmake
                           kavrin_web_content
                   COMMENT "The package's copyright file" VERBATIM)
add_custom_command(OUTPUT ${doc_out}/changelog.gz
                   COMMAND gzip -9nkf ${doc_out}/changelog
                   DEPENDS ${doc_out}/changelog
                   COMMENT "The package's changelog" VERBATIM)
add_custom_target(kavrin_package_docs ALL DEPENDS ${doc_out}/copyright ${doc_out}/changelog.gz)
install(FILES ${doc_out}/copyright ${doc_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kavrin-os)

set(CPACK_PACKAGE_NAME "kavrin-os")
set(CPACK_PACKAGE_VENDOR "Kavrin OS developers")
set(CPACK_PACKAGE_CONTACT "${KAVRIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "network traffic meter with a web interface")
# CPack puts the summary first and indents each line of this text by one space.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Kavrin OS counts the bytes this computer sends and receives, per packet
filter and per second, and keeps the history in one SQLite file, merging
seconds into minutes and minutes into hours as they age.
.
The history is shown in a browser (live graph, summary, history, alerts), in
an RSS feed, on the console with krclient, and to Prometheus on /metrics.
krsync pulls the history of other computers into the local database.
.
The capture and the web server run as sandboxed systemd services.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The unit files name the programs by the prefix the build was configured with.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# The installer step runs the sqlite3 command.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "sqlite3")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/postinst.in ${CMAKE_BINARY_DIR}/debian/postinst
               @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The ordinary install creates the database when the target has none; in the package's staging
# folder that file must not be packed, or dpkg would put an empty database over the user's.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/dropStagedDb.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/mendDebugPackage.cmake)
include(CPack)
