# Run by CPack after it wrote the archive, before it copies it to
# CPACK_PACKAGE_DIRECTORY: the debug archive there, korvid-V-win32-debug.zip,
# with the debug file of each binary in the kit's own folder (unpacked over
# the kit, each lands beside its binary), and SHA256SUMS, one line per
# archive in the format of sha256sum, so that `sha256sum -c SHA256SUMS`
# checks a download.
set(debug_zip ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}-debug.zip)
foreach(file IN LISTS CPACK_KORVID_DEBUG_FILES)
  if(NOT EXISTS ${CPACK_KORVID_DEBUG_DIR}/${file})
    message(FATAL_ERROR "the debug file ${file} was not made by the install")
  endif()
endforeach()
# Made by CPack too, from the folder of debug files (CPackDebugConfig.cmake,
# which cmake/package.cmake wrote), so that its times are the commit's as
# the kit's are: one commit, the same bytes.
get_filename_component(cmake_bin ${CMAKE_COMMAND} DIRECTORY)
file(REMOVE ${debug_zip})
execute_process(COMMAND ${cmake_bin}/cpack --config ${CPACK_KORVID_DEBUG_CONFIG}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0 OR NOT EXISTS ${debug_zip})
  message(FATAL_ERROR "writing ${debug_zip} failed:\n${out}")
endif()

set(sums "")
foreach(package IN LISTS CPACK_PACKAGE_FILES debug_zip)
  file(SHA256 ${package} sum)
  get_filename_component(name ${package} NAME)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
