# Run by CPack in each package's staging folder before it packs (the
# package preset): man pages and changelogs are compressed with gzip -9n,
# as Debian has them.
file(GLOB_RECURSE _files
  ${CPACK_TEMPORARY_DIRECTORY}/*/share/man/*
  ${CPACK_TEMPORARY_DIRECTORY}/*/share/doc/*/changelog)
foreach(_file IN LISTS _files)
  if(NOT _file MATCHES "\\.gz$" AND NOT IS_SYMLINK ${_file})
    execute_process(COMMAND gzip -9nf ${_file} RESULT_VARIABLE _result)
    if(NOT _result EQUAL 0)
      message(FATAL_ERROR "gzip -9n ${_file} failed")
    endif()
  endif()
endforeach()
