# Header-only libraries for the Windows build of the orvane tool (CLI11 and
# nlohmann-json). Debian installs them for the build machine, under
# /usr/include, where the cross-compiler must not look (glibc's headers live
# there too). Each one's folder alone is copied into the build tree and
# offered under its usual target name. Adds to `list` what is missing.
function(_orvane_host_headers list target header description)
  string(MAKE_C_IDENTIFIER "ORVANE_HOST_${header}" var)
  find_path(${var} ${header} PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(${var})
    get_filename_component(folder ${header} DIRECTORY)
    file(COPY ${${var}}/${folder} DESTINATION ${CMAKE_BINARY_DIR}/host_headers)
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    target_include_directories(${target} INTERFACE ${CMAKE_BINARY_DIR}/host_headers)
  else()
    set(${list} ${${list}} "${description}" PARENT_SCOPE)
  endif()
endfunction()

macro(orvane_host_headers_for_windows list)
  _orvane_host_headers(${list} CLI11::CLI11 CLI/CLI.hpp "CLI11 (Debian: libcli11-dev)")
  _orvane_host_headers(${list} nlohmann_json::nlohmann_json nlohmann/json.hpp
    "nlohmann-json (Debian: nlohmann-json3-dev)")
endmacro()
