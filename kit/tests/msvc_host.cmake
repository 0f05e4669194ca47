# A host as a Visual Studio user builds one, from the kit alone: compiled
# with clang-cl in MSVC mode for i686 and linked with lld-link against the
# kit's MSVC import libraries (lib/korvid-sim.lib, lib/korvid-capture.lib),
# its services library linked with the kit's host/hostsvc.def, neither with a
# C runtime (this machine has no MSVC runtime or Windows SDK: kernel32.lib is
# made here from msvc/kernel32.def). Run under Wine beside the kit's DLLs, the
# host attaches the board and the recorder, boots through KORVID.dll, writes
# and reads back through a channel and exits with 0, leaving its capture.
#   cmake -DKIT=... -DSOURCES=kit/tests/msvc -DWORK=... -DCLANG_CL=... -DLLD_LINK=...
#         -DLLVM_DLLTOOL=... -DWINE_RUN=... -DWINEPREFIX=... -P msvc_host.cmake
cmake_minimum_required(VERSION 3.25)
function(run what)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/run)
file(COPY ${KIT}/KORVID.dll ${KIT}/korvid-sim.dll ${KIT}/korvid-capture.dll ${KIT}/firmware
     DESTINATION ${WORK}/run)

run("llvm-dlltool for kernel32.lib" ${LLVM_DLLTOOL} -m i386 -k -d ${SOURCES}/kernel32.def
    -l ${WORK}/kernel32.lib)
set(compile ${CLANG_CL} --target=i686-pc-windows-msvc /nologo /W4 /WX /O2 /GS- /Zl
            -I${KIT}/include -I${SOURCES} /c)
foreach(source IN ITEMS msvc_host msvc_hostsvc)
  run("clang-cl ${source}.c" ${compile} /Fo${WORK}/${source}.obj -- ${SOURCES}/${source}.c)
endforeach()
set(link ${LLD_LINK} /nologo /machine:x86 /nodefaultlib)
run("lld-link host.exe" ${link} /subsystem:console /entry:host_entry /out:${WORK}/run/host.exe
    ${WORK}/msvc_host.obj ${KIT}/lib/korvid-sim.lib ${KIT}/lib/korvid-capture.lib
    ${WORK}/kernel32.lib)
run("lld-link hostsvc.dll" ${link} /dll /noentry /def:${KIT}/host/hostsvc.def
    /out:${WORK}/run/hostsvc.dll ${WORK}/msvc_hostsvc.obj ${WORK}/kernel32.lib)

execute_process(COMMAND ${WINE_RUN} ${WINEPREFIX} ${WORK}/run/host.exe
                WORKING_DIRECTORY ${WORK}/run RESULT_VARIABLE status
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
string(REPLACE "\r" "" out "${out}")
set(expected "msvc host: simulated board attached\nmsvc host: booted, six units\n"
             "msvc host: write and read done\n")
string(CONCAT expected ${expected})
if(NOT status EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "the clang-cl host exited with ${status} (msvc_host.c names each "
                      "code), not 0 with the three lines:\n${out}")
endif()
file(SIZE ${WORK}/run/msvc_host.kcap size)
if(size EQUAL 0)
  message(FATAL_ERROR "the clang-cl host's capture is empty")
endif()
message(STATUS "${out}capture: ${size} bytes")
