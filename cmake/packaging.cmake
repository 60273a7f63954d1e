# SPDX-License-Identifier: Apache-2.0
# Installation and Debian packages.
#
#   cmake --install BUILD [--prefix DIR]   the two programs, their manual pages and docs
#                                          (bin/, share/man/man1/, share/doc/), nothing else
#   cpack -G DEB --config BUILD/CPackConfig.cmake
#                                          tolvex-remote_VERSION_ARCH.deb and
#                                          tolvex-gateway_VERSION_ARCH.deb; these also carry
#                                          the systemd units and /etc/default/tolvex-gateway
#
# Each package is one install component ("remote", "gateway"). Files that only the packages
# carry are installed EXCLUDE_FROM_ALL: a plain `cmake --install` leaves them out, the
# per-component install that CPack runs takes them in.
include(GNUInstallDirs)

set(TOLVEX_PACKAGE_MAINTAINER "tolvex-remote developers <packages@tolvex-remote.invalid>"
    CACHE STRING "Maintainer field of the Debian packages")

# Both programs show the project's version (-version), the one the packages carry.
target_compile_definitions(tolvex_app PRIVATE TOLVEX_VERSION="${PROJECT_VERSION}")
target_compile_definitions(tolvex-gateway PRIVATE TOLVEX_VERSION="${PROJECT_VERSION}")
# Their relocation tables are read-only once the program has started.
foreach(exe tolvex-remote tolvex-gateway)
  target_link_options(${exe} PRIVATE LINKER:-z,relro LINKER:-z,now)
endforeach()

# Manual pages and the changelog are installed gzipped, without time stamps.
set(pkg_out ${PROJECT_BINARY_DIR}/packaging)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${pkg_out}/changelog @ONLY)
set(pkg_gz "")
foreach(src src/app/tolvex-remote.1 gateway/tolvex-gateway.1 ${pkg_out}/changelog)
  get_filename_component(name ${src} NAME)
  get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  add_custom_command(OUTPUT ${pkg_out}/${name}.gz
    COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" gzip ${abs} ${pkg_out}/${name}.gz
    DEPENDS ${abs} VERBATIM)
  list(APPEND pkg_gz ${pkg_out}/${name}.gz)
endforeach()
add_custom_target(tolvex_package_docs ALL DEPENDS ${pkg_gz})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

foreach(comp remote gateway)
  set(pkg tolvex-${comp})
  install(TARGETS ${pkg} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ${comp})
  install(FILES ${pkg_out}/${pkg}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${comp})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg}
          COMPONENT ${comp})
  install(FILES ${pkg_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${comp})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tolvex-remote
        COMPONENT remote)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/examples/host.env
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tolvex-remote/examples COMPONENT remote)

# Only in the packages: the services and the gateway's settings file.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/tolvex-gateway.service
        DESTINATION lib/systemd/system COMPONENT gateway EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/default/tolvex-gateway
        DESTINATION /etc/default COMPONENT gateway EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/systemd/tolvex-remote.service
        DESTINATION lib/systemd/user COMPONENT remote EXCLUDE_FROM_ALL)
# KWin trusts the executable this file names with its fake-input and screencast protocols.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/desktop/tolvex-remote.desktop
        DESTINATION share/applications COMPONENT remote EXCLUDE_FROM_ALL)

# The packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvex-remote)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TOLVEX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VENDOR "tolvex-remote developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL remote gateway)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_REMOTE_PACKAGE_NAME tolvex-remote)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME tolvex-gateway)
set(CPACK_DEBIAN_REMOTE_PACKAGE_RECOMMENDS "xdotool, xautomation, xclip | wl-clipboard")
set(CPACK_COMPONENT_REMOTE_DESCRIPTION "remote-desktop agent for Linux desktops
A person at a Linux desktop runs tolvex-remote so that a viewer elsewhere can
see one display as a JPEG stream and drive it with mouse and keyboard; files
and clipboard text travel both ways. The agent never listens: it dials out to
a tolvex-gateway relay over TCP or TLS, pinned by certificate fingerprint.
.
The package holds the host agent, the terminal test client and the console,
and a systemd user service that shares the desktop of the graphical session.")
set(CPACK_COMPONENT_GATEWAY_DESCRIPTION "relay between tolvex-remote hosts and their viewers
tolvex-gateway is the server that tolvex-remote hosts and viewers dial. It
pairs a viewer with a host after checking the host's access password and
relays their messages; plain TCP and TLS share one port.
.
The package holds the program and a sandboxed systemd service that runs it
as a user of its own, with its certificate and state in /var/lib.")
set(pkg_deb ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA
    ${pkg_deb}/gateway/conffiles ${pkg_deb}/gateway/postinst ${pkg_deb}/gateway/prerm ${pkg_deb}/gateway/postrm)
include(CPack)

# Tests (label "package"): the install tree and manual pages; and, as root, building both
# packages, installing them, running the installed programs and removing them again. The
# packages are built from what this tree built, so sanitizer builds leave them out.
if(TOLVEX_SANITIZE STREQUAL "")
  add_test(NAME package.install_tree
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/install_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
            ${PROJECT_VERSION})
  add_test(NAME package.debian
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/package/package_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_VERSION})
  set_tests_properties(package.install_tree package.debian PROPERTIES LABELS package TIMEOUT 900)
  # Not root, no dpkg, or tolvex packages already on the machine: skipped with the reason.
  set_tests_properties(package.debian PROPERTIES SKIP_RETURN_CODE 77)
endif()
