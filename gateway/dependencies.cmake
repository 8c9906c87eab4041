# What orvaned needs besides a compiler and CMake; each library that cannot
# be found adds itself (with its Debian package) to _gateway_missing.
orvane_find_or_note(_gateway_missing Boost "Boost.Asio and Beast (Debian: libboost-dev)" 1.74)
orvane_find_or_note(_gateway_missing nlohmann_json "nlohmann-json (Debian: nlohmann-json3-dev)" 3)
orvane_find_or_note(_gateway_missing tomlplusplus "toml++ (Debian: libtomlplusplus-dev)" 3)
orvane_find_or_note(_gateway_missing SQLite3 "SQLite (Debian: libsqlite3-dev)")
orvane_find_or_note(_gateway_missing CLI11 "CLI11 (Debian: libcli11-dev)")
orvane_pkg_or_note(_gateway_missing SYSTEMD libsystemd "libsystemd (Debian: libsystemd-dev)")
orvane_pkg_or_note(_gateway_missing MOSQUITTO libmosquitto "libmosquitto, the MQTT client (Debian: libmosquitto-dev)")
orvane_pkg_or_note(_gateway_missing URIPARSER liburiparser
                   "uriparser, for request targets and Host (Debian: liburiparser-dev)")
orvane_find_or_note(_gateway_missing date "Howard Hinnant's date/tz, for time zones (Debian: libhowardhinnant-date-dev)")
# libnova ships no CMake or pkg-config file: its header and library.
find_path(LIBNOVA_INCLUDE_DIR libnova/libnova.h)
find_library(LIBNOVA_LIBRARY nova)
if(LIBNOVA_INCLUDE_DIR AND LIBNOVA_LIBRARY)
  add_library(libnova::libnova UNKNOWN IMPORTED)
  set_target_properties(libnova::libnova PROPERTIES IMPORTED_LOCATION "${LIBNOVA_LIBRARY}"
                                                    INTERFACE_INCLUDE_DIRECTORIES "${LIBNOVA_INCLUDE_DIR}")
else()
  list(APPEND _gateway_missing "libnova, for sunrise and sunset (Debian: libnova-dev)")
endif()
