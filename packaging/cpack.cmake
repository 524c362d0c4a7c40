# The Debian package (cpack -G DEB in a build folder): the programs, the web folder and the
# systemd units from the ordinary install rules, plus the installer step that the package's
# post-install script runs to create the database where there is none and to give the web service
# its user.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/create-db ${PROJECT_SOURCE_DIR}/scripts/service-user
        DESTINATION ${CMAKE_INSTALL_DATADIR}/kavrin)
install(FILES ${PROJECT_SOURCE_DIR}/scripts/schema.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/kavrin)

set(CPACK_PACKAGE_NAME "kavrin-os")
set(CPACK_PACKAGE_VENDOR "Kavrin OS developers")
set(CPACK_PACKAGE_CONTACT "Kavrin OS developers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Network traffic meter with a web interface")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# The unit files name the programs by the prefix the build was configured with.
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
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
include(CPack)
