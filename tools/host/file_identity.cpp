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

std::optional<file_identity> of_handle(HANDLE h) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(h, &info) == 0) return std::nullopt;
    file_identity id;
    id.device = info.dwVolumeSerialNumber;
    id.number = static_cast<std::uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    return id;
}

std::optional<file_identity> existing(const std::string& name) {
    // No access asked for: the file is looked at, not opened for reading.
    HANDLE const h =
        CreateFileA(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<file_identity> id = of_handle(h);
    CloseHandle(h);
    return id;
}

std::optional<file_identity> stream_identity(standard_stream stream) {
    HANDLE const h =
        GetStdHandle(stream == standard_stream::input ? STD_INPUT_HANDLE : STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::nullopt;
    // A console or a pipe has no file index: only files on a disk compare.
    if (GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;
    return of_handle(h);
}

std::string dangling_target(const std::string&) { return {}; }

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

file_identity of_stat(const struct stat& st) {
    file_identity id;
    id.device = static_cast<std::uint64_t>(st.st_dev);
    id.number = static_cast<std::uint64_t>(st.st_ino);
    id.character_device = S_ISCHR(st.st_mode);
    return id;
}

std::optional<file_identity> existing(const std::string& name) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0) return std::nullopt;
    return of_stat(st);
}

std::optional<file_identity> stream_identity(standard_stream stream) {
    struct stat st {};
    if (::fstat(stream == standard_stream::input ? 0 : 1, &st) != 0) return std::nullopt;
    return of_stat(st);
}

// Where a symbolic link that leads to nothing yet would make its file: the
// end of its chain of links, as many as the system follows. "" when name is
// no such link.
std::string dangling_target(const std::string& name) {
    constexpr int LINKS_FOLLOWED = 40;
    std::error_code ec;
    fs::path p(name);
    for (int i = 0; i < LINKS_FOLLOWED; ++i) {
        if (!fs::is_symlink(fs::symlink_status(p, ec))) return i == 0 ? std::string() : p.string();
        fs::path const target = fs::read_symlink(p, ec);
        if (ec) return {};
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return {};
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
    std::string const target = dangling_target(name);
    fs::path const p(target.empty() ? name : target);
    fs::path const folder = p.has_parent_path() ? p.parent_path() : fs::path(".");
    std::optional<file_identity> id = existing(folder.string());
    if (!id || name_key(p).empty()) return std::nullopt;
    id->new_name = name_key(p);
    return id;
}

std::optional<file_identity> identify(standard_stream stream) { return stream_identity(stream); }

}  // namespace korvid::host
