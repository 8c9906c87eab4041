# Orvane.dll: the Windows form of the library. Included from the top-level
# CMakeLists.txt when the target is Windows (the win32 and win64 presets).
enable_language(RC)

# One export table, kept in src/windows/Orvane.def with the 32-bit
# __stdcall names. x64 has one convention without decoration, so the 64-bit
# build links a copy with the "@bytes" suffixes taken off.
set(_orvane_def ${PROJECT_SOURCE_DIR}/src/windows/Orvane.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_orvane_def})
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ORVANE_ARCH_TEXT "32-bit, stdcall")
  # The .def names the decorated symbols and --kill-at exports them
  # undecorated. The linker's import library would then offer only
  # _OpenDevice, while C callers of orvane.h ask for _OpenDevice@4; dlltool
  # writes one that maps each decorated symbol to the plain exported name.
  target_link_options(orvane PRIVATE -Wl,--kill-at)
  add_custom_command(TARGET orvane POST_BUILD
    COMMAND ${CMAKE_DLLTOOL} --kill-at --input-def ${_orvane_def} --dllname Orvane.dll
            --output-lib $<TARGET_LINKER_FILE:orvane>
    COMMENT "Writing the stdcall import library"
    VERBATIM)
else()
  set(ORVANE_ARCH_TEXT "64-bit")
  file(READ ${_orvane_def} _def_text)
  string(REGEX REPLACE "([A-Za-z]+)@[0-9]+( +@[0-9]+)" "\\1\\2" _def_text "${_def_text}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/Orvane.def.new
       "; Written by CMake from src/windows/Orvane.def: the 64-bit names.\n${_def_text}")
  configure_file(${CMAKE_CURRENT_BINARY_DIR}/Orvane.def.new ${CMAKE_CURRENT_BINARY_DIR}/Orvane.def COPYONLY)
  set(_orvane_def ${CMAKE_CURRENT_BINARY_DIR}/Orvane.def)
endif()

configure_file(${PROJECT_SOURCE_DIR}/src/windows/version.rc.in
               ${CMAKE_CURRENT_BINARY_DIR}/version.rc @ONLY)
target_sources(orvane PRIVATE ${_orvane_def} ${CMAKE_CURRENT_BINARY_DIR}/version.rc)

set_target_properties(orvane PROPERTIES
  OUTPUT_NAME Orvane
  PREFIX ""                 # Orvane.dll, not libOrvane.dll
  ARCHIVE_OUTPUT_NAME orvane) # liborvane.dll.a: -lorvane, as on Linux and in orvane.pc
# The DLL needs only system DLLs: the compiler's runtime goes in statically,
# so no libgcc_s, libstdc++ or libwinpthread DLL has to travel with it.
# There is no DllMain of our own: loading and unloading do nothing.
target_link_options(orvane PRIVATE -static-libgcc -static-libstdc++)

# tests/windows is added by the top-level CMakeLists.txt, once orvane.exe
# and the zip are defined too.
