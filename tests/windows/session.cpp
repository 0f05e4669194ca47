/*
 * Gives a test session its recorders, its quick boot and its file helpers. The two completion
 * callbacks append to function-local logs, which every session in the process shares and which a
 * new session's constructor clears, so only one session at a time can use them meaningfully. A
 * test boots through boot_quickly, calls the module through the table, then compares the logs and
 * texts() with what it expects.
 */
#include "tests/windows/session.h"

#include <gtest/gtest.h>

#include <fstream>

// After the project's headers: windows.h defines the priority names that
// platform/native/machine.h declares as constants.
#include <windows.h>

namespace korvid::wintest {

std::vector<read_completion>& reads_completed() {
    static std::vector<read_completion> log;
    return log;
}

std::vector<write_completion>& writes_completed() {
    static std::vector<write_completion> log;
    return log;
}

void KORVID_CALL record_read_done(std::uint32_t user, std::uint16_t count,
                                  const std::uint8_t* bytes) {
    // The bytes are copied into the log, so a later comparison doesn't depend on the caller's
    // buffer.
    reads_completed().push_back({user, count, std::vector<std::uint8_t>(bytes, bytes + count)});
}

void KORVID_CALL record_write_done(std::uint32_t user, std::int32_t zero,
                                   std::int32_t five_hundred) {
    writes_completed().push_back({user, zero, five_hundred});
}

void session::boot_quickly() {
    board.set_boot_script(sim::boot_script::quick());
    ASSERT_EQ(init(), 1);
    ASSERT_NE(table, nullptr);
    // The default accept_mask 0x3F has bits 0 to 5 set, so six records are expected; a test that
    // narrows the mask would fail here.
    for (int k = 0; k < 6; ++k) ASSERT_NE(record(k), nullptr) << "channel " << k;
    board.clear_records();
    module.host().messages.clear();
    module.bus().sleeps.clear();
}

std::vector<std::string> session::texts() {
    std::vector<std::string> t;
    for (const host_message_line& m : module.host().messages) t.push_back(m.text);
    return t;
}

std::string file_folder(const std::string& name) {
    std::string const folder = program_directory() + "files-" + name + "\\";
    CreateDirectoryA(folder.c_str(), nullptr);
    WIN32_FIND_DATAA found;
    HANDLE const search = FindFirstFileA((folder + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            // Subfolders, with "." and "..", carry the directory attribute and are left alone.
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileA((folder + found.cFileName).c_str());
        } while (FindNextFileA(search, &found));
        FindClose(search);
    }
    return folder;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return out.good();
}

}  // namespace korvid::wintest
