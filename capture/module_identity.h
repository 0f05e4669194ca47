// Which build of the driver a capture was made with, and whether a replay
// runs the same one: the module's file version and commit (from its version
// resource), its size and its SHA-256. The recorder writes them as header
// keys; the replay compares them with the module it runs.
//
//     module_file: KORVID.dll
//     module_version: 0.1.0.0
//     module_commit: 5b5078ddd40c6b5631ebec83cec0adacdcd5ae49
//     module_size: 29696
//     module_sha256: 3d0f...  (64 hex digits)
//
// A value that could not be read is "unknown". Natively, where the driver is
// linked into korvid-host, the module is korvid-host's own executable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "capture/format.h"

namespace korvid::capture {

// SHA-256, fed in pieces.
class sha256 {
public:
    sha256();
    void add(std::span<const std::uint8_t> bytes);
    // The digest as 64 lower-case hex digits; the object is spent after it.
    std::string hex();

private:
    void block(const std::uint8_t* p);
    std::array<std::uint32_t, 8> h_;
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t length_ = 0;
};

inline constexpr std::string_view UNKNOWN = "unknown";

struct module_identity {
    std::string file = std::string(UNKNOWN);     // the file's name, without its folder
    std::string version = std::string(UNKNOWN);  // the file version, "0.1.0.0"
    std::string commit = std::string(UNKNOWN);   // the commit it was built from
    std::string size = std::string(UNKNOWN);     // bytes, decimal
    std::string sha256 = std::string(UNKNOWN);   // 64 hex digits
};

// The file at path: its name, size and SHA-256. Version and commit stay
// unknown; false when the file can't be read (size and SHA-256 unknown).
bool identify_file(const std::string& path, module_identity& id);

// What a version resource (VS_VERSIONINFO, as a PE file's resource section
// holds it) says: the fixed file version as "a.b.c.d", and the "Commit"
// string of its first string table. Nothing is changed that the bytes don't
// hold; a damaged resource is read as far as it is whole.
void read_version_resource(std::span<const std::uint8_t> resource, module_identity& id);

// The header keys, added after the capture's other keys.
void add_identity_keys(capture_info& info, const module_identity& id);
// The identity a capture's header names; nullopt when it names none.
std::optional<module_identity> identity_in(const capture_info& info);

// "KORVID.dll 0.1.0.0 (commit 5b5078d...), 29696 bytes, sha256 3d0f..."
std::string describe(const module_identity& id);

// The replay's first lines (one text, lines split by line feeds): whether
// the module it runs is the capture's file, a different build of the same
// version, or another version, with both modules' identities when they differ.
std::string compare_with_capture(const capture_info& capture, const module_identity& replaying);

}  // namespace korvid::capture
