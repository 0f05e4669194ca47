# The MSVC-format import library of one of the kit's DLLs, and its .def:
# the names the DLL exports, read from its export table, written as a
# module-definition file, and made into DLL.lib with llvm-dlltool, which
# writes the short import members that link.exe and lld-link read. The
# exports are C functions of the C calling convention (KORVID_CALL), which
# the 32-bit MSVC toolchain names with a leading underscore: the import
# library maps _name to the DLL's name.
#   cmake -DDLL=... -DDEF=... -DLIB=... -DOBJDUMP=... -DDLLTOOL=... -P msvc_import_lib.cmake
cmake_minimum_required(VERSION 3.25)
get_filename_component(dll_name ${DLL} NAME)
execute_process(COMMAND ${OBJDUMP} -p ${DLL} RESULT_VARIABLE status OUTPUT_VARIABLE table)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the export table of ${DLL} can't be read")
endif()
string(REGEX MATCH "\n\\[Ordinal/Name Pointer\\] Table\n(\t\\[ *[0-9]+\\] [^\n]+\n)+" names "${table}")
string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [A-Za-z_][A-Za-z0-9_]*\n" names "${names}")
if(NOT names)
  message(FATAL_ERROR "${DLL} exports nothing by name")
endif()
string(CONCAT def "; ${dll_name} for the MSVC toolchain: the functions it exports, each a C\n"
       "; function with the C calling convention (KORVID_CALL).\n"
       "LIBRARY \"${dll_name}\"\nEXPORTS\n")
foreach(name IN LISTS names)
  string(REGEX REPLACE "^\t\\[ *[0-9]+\\] (.*)\n$" "\\1" name "${name}")
  string(APPEND def "    ${name}\n")
endforeach()
file(WRITE ${DEF} "${def}")
execute_process(COMMAND ${DLLTOOL} -m i386 -d ${DEF} -D ${dll_name} -l ${LIB}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${DLLTOOL} failed for ${dll_name}:\n${out}")
endif()
