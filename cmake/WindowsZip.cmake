# Orvane-<version>-win32.zip / -win64.zip, made by the build (in ALL):
# Orvane.dll, orvane.exe, README.txt, include/ (orvane.h, orvane.hpp) and
# lib/liborvane.dll.a (the import library for mingw-w64). The two programs
# are stripped copies; the build's own files keep their symbols for the
# tests. Included from the top-level CMakeLists.txt when the target is
# Windows and the tool is built.
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ORVANE_ZIP_ARCH win32)
  set(ORVANE_ZIP_BITS "32-bit")
else()
  set(ORVANE_ZIP_ARCH win64)
  set(ORVANE_ZIP_BITS "64-bit")
endif()
set(_zip_name Orvane-${PROJECT_VERSION}-${ORVANE_ZIP_ARCH})
set(ORVANE_ZIP ${PROJECT_BINARY_DIR}/${_zip_name}.zip)
set(_stage ${PROJECT_BINARY_DIR}/zip/${_zip_name})
# CRLF line ends, for Notepad.
configure_file(${PROJECT_SOURCE_DIR}/src/windows/README.txt.in ${PROJECT_BINARY_DIR}/zip/README.txt
               @ONLY NEWLINE_STYLE CRLF)

add_custom_command(OUTPUT ${ORVANE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_stage} ${ORVANE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_stage}/include ${_stage}/lib
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:orvane> $<TARGET_FILE:orvane_tool>
          ${PROJECT_BINARY_DIR}/zip/README.txt ${_stage}
  COMMAND ${CMAKE_STRIP} --strip-unneeded ${_stage}/$<TARGET_FILE_NAME:orvane>
          ${_stage}/$<TARGET_FILE_NAME:orvane_tool>
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/include/orvane.h ${PROJECT_SOURCE_DIR}/include/orvane.hpp
          ${_stage}/include
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_LINKER_FILE:orvane> ${_stage}/lib
  COMMAND ${CMAKE_COMMAND} -E chdir ${PROJECT_BINARY_DIR}/zip
          ${CMAKE_COMMAND} -E tar cf ${ORVANE_ZIP} --format=zip ${_zip_name}
  DEPENDS orvane orvane_tool ${PROJECT_BINARY_DIR}/zip/README.txt
          ${PROJECT_SOURCE_DIR}/include/orvane.h ${PROJECT_SOURCE_DIR}/include/orvane.hpp
  COMMENT "Packing ${_zip_name}.zip"
  VERBATIM)
add_custom_target(orvane_zip ALL DEPENDS ${ORVANE_ZIP})
