# Read by CPack before it writes the archive. Every time the archive holds is
# the time of the commit the build was made from (SOURCE_DATE_EPOCH, which
# CPack's archive writer uses), so that one commit gives the same archive
# byte for byte. A SOURCE_DATE_EPOCH set by whoever packages wins.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch 315532800)  # 1980-01-01: the earliest time a zip file can hold
  if(CPACK_KORVID_GIT)
    execute_process(COMMAND ${CPACK_KORVID_GIT} -C ${CPACK_KORVID_SOURCE_DIR} log -1 --format=%ct
                    RESULT_VARIABLE status OUTPUT_VARIABLE commit_time ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0 AND commit_time MATCHES "^[0-9]+$" AND commit_time GREATER epoch)
      set(epoch ${commit_time})
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${epoch})
endif()
