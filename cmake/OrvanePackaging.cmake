# The Debian packages, made by CPack from this build's install components:
#
#   liborvaneN    component library      the shared library (N: its SONAME)
#   liborvane-dev component development  headers, liborvane.so, CMake package, orvane.pc
#   orvane        components tool, orvane_docs   the tool, its man page, completions
#   orvaned       component gateway      the gateway, its unit, user, man page,
#                                        /etc/orvane/orvaned.toml, examples
#
# Depends come from dpkg-shlibdeps (the system's libraries) and from the
# components' dependencies (each package on the library package of the same
# version); liborvaneN carries a shlibs file so that other packages built
# against it get their Depends from dpkg-shlibdeps too.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "Debian packages install under /usr: configure with -DCMAKE_INSTALL_PREFIX=/usr "
                      "(the package preset does)")
endif()
if(NOT ORVANE_BUILD_TOOLS OR NOT ORVANE_BUILD_GATEWAY)
  message(FATAL_ERROR "the Debian packages hold the tool and the gateway: ORVANE_BUILD_TOOLS and "
                      "ORVANE_BUILD_GATEWAY must be ON")
endif()

set(ORVANE_PACKAGE_MAINTAINER "Orvane developers <developers@orvane.example>"
  CACHE STRING "The Maintainer field of the Debian packages")
set(_deb ${PROJECT_SOURCE_DIR}/packaging/deb)
set(_deb_out ${PROJECT_BINARY_DIR}/packaging)

# Each package is a group of install components, named here.
set(_packages library development tool gateway)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME liborvane${ORVANE_INTERFACE_VERSION})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME liborvane-dev)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME orvane)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME orvaned)

# Every package carries the copyright file and the changelog in its own
# documentation folder, as Debian wants (the changelog's entry is this
# release, dated from SOURCE_DATE_EPOCH when set, so a rebuild can match),
# and lintian's overrides where it has any: each says why, in a comment.
string(TIMESTAMP ORVANE_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${_deb}/changelog.in ${_deb_out}/changelog @ONLY)
configure_file(${_deb}/copyright ${_deb_out}/copyright @ONLY)
foreach(_group IN LISTS _packages)
  string(TOUPPER ${_group} _upper)
  set(_name ${CPACK_DEBIAN_${_upper}_PACKAGE_NAME})
  install(FILES ${_deb_out}/copyright ${_deb_out}/changelog
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${_name} COMPONENT ${_group})
  if(EXISTS ${_deb}/${_group}.lintian-overrides)
    install(FILES ${_deb}/${_group}.lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${_name} COMPONENT ${_group})
  endif()
endforeach()

# The library cache is updated by dpkg's trigger. (CPack also writes an
# ldconfig call into the library's postinst and postrm, which it offers no
# way to leave out: see library.lintian-overrides.)
configure_file(${_deb}/library.triggers ${_deb_out}/library/triggers COPYONLY)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${_deb_out}/library/triggers)

# The gateway's configuration: the example, as a conffile. Only in the
# package: a plain install must never overwrite an edited configuration.
install(FILES ${PROJECT_SOURCE_DIR}/gateway/orvaned.example.toml
  DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/orvane RENAME orvaned.toml COMPONENT gateway)
# Its maintainer scripts and conffiles list, named as CPack wants them.
foreach(_control postinst prerm postrm conffiles)
  configure_file(${_deb}/gateway.${_control} ${_deb_out}/gateway/${_control} COPYONLY)
  list(APPEND CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA ${_deb_out}/gateway/${_control})
endforeach()

# Stripping and compressing as Debian does, in CPack's staging folder.
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/OrvaneDebStage.cmake)

# Every install component belongs to a package: one added without a
# COMPONENT, or with a new one, stops the configure here rather than being
# left out of the packages unnoticed.
set(_mapped ${_packages} orvane_docs)
get_cmake_property(_components COMPONENTS)
foreach(_component IN LISTS _components)
  if(NOT _component IN_LIST _mapped)
    message(FATAL_ERROR "install component \"${_component}\" belongs to no Debian package: "
                        "give its install() a COMPONENT, and map new ones in ${CMAKE_CURRENT_LIST_FILE}")
  endif()
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VENDOR "Orvane")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description is its component's; no common first line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/debs)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The configuration goes to /etc, outside the prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE orvane)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORVANE_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# dpkg-shlibdeps finds liborvane.so.N for the programs among the library
# package's files, in CPack's staging folder (CPACK_PACKAGE_FILE_NAME names
# it; the .deb files are named by CPACK_DEBIAN_FILE_NAME).
set(CPACK_PACKAGE_FILE_NAME orvane-${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/${CMAKE_SYSTEM_NAME}/DEB/${CPACK_PACKAGE_FILE_NAME}/library${CMAKE_INSTALL_FULL_LIBDIR})

set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION electronics)
# systemd-sysusers makes the gateway's user at install; schedules read the
# system's time zone database (date/tz built with USE_OS_TZDB), which
# dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "systemd | systemd-sysusers, tzdata")

include(CPack)

cpack_add_component_group(library)
cpack_add_component_group(development)
cpack_add_component_group(tool)
cpack_add_component_group(gateway)
cpack_add_component(library GROUP library
  DESCRIPTION "library to drive Orvane serial relay cards
The Orvane library sends commands to Orvane relay cards (eight relays a
card, cards told apart by an address byte) over a serial port: thirteen
plain C functions. It keeps no state and allocates nothing.")
cpack_add_component(development GROUP development DEPENDS library
  DESCRIPTION "library to drive Orvane serial relay cards - development files
The Orvane library sends commands to Orvane relay cards over a serial port.
This package holds the C header orvane.h, the C++17 header orvane.hpp, the
CMake package (find_package(Orvane)) and the pkg-config file (orvane).")
cpack_add_component(tool GROUP tool DEPENDS library
  DESCRIPTION "command-line tool for Orvane serial relay cards
The orvane tool switches the relays of Orvane relay cards from a shell or a
script (set, clear, toggle, ranges and lists of relays, batches), and its
monitor plays a card's end of the line, or a virtual card, to see what a
program sends. With its man page and bash and zsh completion.")
cpack_add_component(orvane_docs GROUP tool)
cpack_add_component(gateway GROUP gateway DEPENDS library
  DESCRIPTION "gateway serving Orvane serial relay cards over HTTP and MQTT
orvaned owns the serial ports of Orvane relay cards and lets many clients
share them: it queues their commands at the line's pace, keeps state and an
audit log in SQLite, and serves an HTTP API, a WebSocket, a control page for
a browser or a phone, and MQTT with Home Assistant discovery.
.
The package holds a systemd unit, which it neither enables nor starts, a
system user (orvane, in the dialout group), an example configuration in
/etc/orvane and an example udev rule.")
