# The kit as a release: the files at its top (README.txt, LICENSE,
# THIRD-PARTY-NOTICES.txt), and the archive that `cmake --build --preset
# win32 --target package` writes with CPack: korvid-VERSION-win32.zip,
# holding exactly what `cmake --install` lays out, and SHA256SUMS beside it.

# ---- The shipped binaries and the libraries inside them ---------------------------
# Each target that goes into the kit, with its file there.
set(KORVID_SHIPPED
    "KORVID|KORVID.dll"
    "korvid_sim_dll|korvid-sim.dll"
    "korvid_capture_dll|korvid-capture.dll"
    "korvid-host|tools/korvid-host/korvid-host.exe"
    "korvid_hostsvc|tools/korvid-host/${KORVID_HOST_SERVICES_DLL}")
set(KORVID_NOTICES ${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt)
korvid_third_party_notices(${KORVID_NOTICES} ${PROJECT_VERSION} ${KORVID_SHIPPED})

configure_file(${PROJECT_SOURCE_DIR}/kit/README.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_SOURCE_DIR}/LICENSE ${KORVID_NOTICES}
        DESTINATION .)

# ---- The archive ----------------------------------------------------------------------
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME korvid)
set(CPACK_PACKAGE_VENDOR "the KORVID authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME korvid-${PROJECT_VERSION}-win32)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR})
# README.txt at the archive's top, not inside a folder of the same name.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
# No source archive: the repository is the source.
set(CPACK_SOURCE_GENERATOR "")
# Every time in the archive is the commit's, so that one commit gives the
# same archive; and SHA256SUMS beside it.
set(CPACK_KORVID_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_KORVID_GIT "${GIT_EXECUTABLE}")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_times.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/package_sums.cmake)
include(CPack)
