// The identity of a named file.
#include "tools/host/file_identity.h"

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace korvid::host {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32

// The volume's serial number and the file index together name a file, whatever path led to it.
// FILE_FLAG_BACKUP_SEMANTICS is needed because identify() also passes folders, which CreateFileA
// won't open without it.
std::optional<file_identity> existing(const std::string& name) {
    // No access asked for: the file is looked at, not opened for reading.
    HANDLE const h =
        CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    bool const ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    if (!ok) return std::nullopt;
    file_identity id;
    id.device = info.dwVolumeSerialNumber;
    // Widened before the shift, as shifting a 32-bit value by 32 is undefined. High 1 and low 2
    // give 0x100000002.
    id.number = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return id;
}

bool is_null_device(const std::string& name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return lower == "nul" || lower == "\\\\.\\nul" || lower == "/dev/null";
}

// File names on Windows do not tell case apart.
std::string name_key(const fs::path& p) {
    std::string s = p.filename().string();
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return s;
}

#else

// stat follows symbolic links, so a link and its target get the same identity.
std::optional<file_identity> existing(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return std::nullopt;
    file_identity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.number = static_cast<std::uint64_t>(st.st_ino);
    return id;
}

// Compares identities, not names, so a link to /dev/null counts too. The device is looked up once
// per process.
bool is_null_device(const std::string& name) {
    static const std::optional<file_identity> null = existing("/dev/null");
    std::optional<file_identity> const id = existing(name);
    return null && id && *id == *null;
}

std::string name_key(const fs::path& p) { return p.filename().string(); }

#endif

}  // namespace

std::optional<file_identity> identify(const std::string& name) {
    if (is_null_device(name)) {
        file_identity id;
        id.null_device = true;
        return id;
    }
    if (std::optional<file_identity> id = existing(name)) return id;
    // Not there yet: the folder it would be made in, and its name there.
    fs::path const p(name);
    // A bare "out.txt" has no parent path, so its folder is the current one.
    fs::path const folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
    std::optional<file_identity> id = existing(folder.string());
    // No identity when the folder is missing too, or when the name ends in a separator, as in
    // "logs/", and so has no last part.
    if (!id || name_key(p).empty()) return std::nullopt;
    // The folder's identity plus the name: "a/out.txt" and "./a/out.txt" come out equal before
    // either exists.
    id->new_name = name_key(p);
    return id;
}

}  // namespace korvid::host
