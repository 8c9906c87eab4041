# Run by CPack in its staging folder before it packs (the package preset),
# doing what Debian's packaging tools would: programs and libraries
# stripped of their symbols and of the sections that only say how they were
# built (.comment, .note), man pages, changelogs and READMEs compressed
# (gzip -9n).
file(GLOB_RECURSE _files LIST_DIRECTORIES false ${CPACK_TEMPORARY_DIRECTORY}/*)
foreach(_file IN LISTS _files)
  if(IS_SYMLINK ${_file})
    continue()
  endif()
  file(READ ${_file} _magic LIMIT 4 HEX)
  if(_magic STREQUAL "7f454c46")
    set(_strip strip --remove-section=.comment --remove-section=.note)
    if(_file MATCHES "\\.so(\\.[0-9]+)*$")
      list(APPEND _strip --strip-unneeded)
    endif()
    set(_command ${_strip} ${_file})
  elseif(_file MATCHES "/share/man/man[0-9]/[^/]+\\.[0-9]$|/share/doc/[^/]+/(changelog|README\\.md)$")
    set(_command gzip -9nf ${_file})
  else()
    continue()
  endif()
  execute_process(COMMAND ${_command} RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "${_command} failed")
  endif()
endforeach()
