# orvane_front_end_option(NAME DOC MISSING...): an option for a part of the
# build that needs more than a compiler and CMake. MISSING lists what this
# machine lacks for it (nothing when all was found). Left unset, the option
# is ON when nothing is missing and OFF otherwise, decided afresh at every
# configure so that a dependency installed later is picked up. Set to ON by
# the user while something is missing, it stops the configure and says what.
function(orvane_front_end_option name doc)
  set(missing ${ARGN})
  if(NOT DEFINED CACHE{${name}} AND missing)
    list(JOIN missing ", " what)
    message(STATUS "${name} is OFF: it needs ${what}, not found")
    set(${name} OFF PARENT_SCOPE)
    return()
  endif()
  option(${name} "${doc}" ON)
  if(${name} AND missing)
    list(JOIN missing ", " what)
    message(FATAL_ERROR "${name} is ON, but it needs ${what}, which cannot be found. "
                        "Install what is missing, or configure with -D${name}=OFF.")
  endif()
endfunction()

# orvane_find_or_note(LIST PACKAGE WHAT [find_package arguments...]): looks
# for PACKAGE quietly and adds WHAT (the library and its Debian package) to
# LIST when it is not found. A macro, so that what find_package sets stays
# visible to the caller.
macro(orvane_find_or_note list package what)
  find_package(${package} ${ARGN} QUIET)
  if(NOT ${package}_FOUND)
    list(APPEND ${list} "${what}")
  endif()
endmacro()

# orvane_pkg_or_note(LIST PREFIX MODULE WHAT): the same for a library found
# through pkg-config: PkgConfig::PREFIX when MODULE is there, else WHAT
# added to LIST.
macro(orvane_pkg_or_note list prefix module what)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(${prefix} QUIET IMPORTED_TARGET ${module})
  endif()
  if(NOT ${prefix}_FOUND)
    list(APPEND ${list} "${what}")
  endif()
endmacro()
