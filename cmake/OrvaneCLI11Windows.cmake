# CLI11 for the Windows build of the orvane tool. CLI11 is headers only, but
# Debian installs it for the build machine, under /usr/include, where the
# cross-compiler must not look (glibc's headers live there too). The CLI/
# folder alone is copied into the build tree and offered as CLI11::CLI11.
# Adds to `list` what is missing when it cannot be found.
macro(orvane_cli11_for_windows list)
  find_path(ORVANE_HOST_CLI11_DIR CLI/CLI.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(ORVANE_HOST_CLI11_DIR)
    file(COPY ${ORVANE_HOST_CLI11_DIR}/CLI DESTINATION ${CMAKE_BINARY_DIR}/cli11)
    add_library(CLI11::CLI11 INTERFACE IMPORTED)
    target_include_directories(CLI11::CLI11 INTERFACE ${CMAKE_BINARY_DIR}/cli11)
  else()
    list(APPEND ${list} "CLI11 (Debian: libcli11-dev)")
  endif()
endmacro()
