# Run by CPack after it wrote the archive, before it copies it to
# CPACK_PACKAGE_DIRECTORY: SHA256SUMS there, beside the archive, one line per
# archive in the format of sha256sum, so that `sha256sum -c SHA256SUMS`
# checks a download.
set(sums "")
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  file(SHA256 ${package} sum)
  get_filename_component(name ${package} NAME)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
