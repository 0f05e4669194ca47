// The host services as a quiet host provides them: the hook does nothing, the
// prefix names the firmware folder, and texts are counted, the last one kept.
#include "bench/host.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "host/host_services.h"

namespace korvid::bench {
namespace {

// This state sits at file scope because the C functions at the end receive no context pointer. The
// prefix is borrowed from the live firmware_folder and is not owned here.
const char* file_prefix = "";
std::uint64_t message_count = 0;
char last_message[256] = "";
completions counts;
channel_record* records[6] = {};

void write_pattern_file(const std::string& path, std::size_t size) {
    std::FILE* const f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) throw std::runtime_error("cannot write " + path);
    std::uint32_t state = 0x4B4F5256;  // any seed: the bytes only need to vary
    unsigned char block[4096];
    // Writes in blocks of up to 4096 bytes: a 5000-byte file takes one of 4096 and one of 904. The
    // seed is fixed, so a given size always produces the same content.
    for (std::size_t done = 0; done < size;) {
        std::size_t const n = size - done < sizeof block ? size - done : sizeof block;
        for (std::size_t i = 0; i < n; ++i) {
            state = state * 1103515245u + 12345u;
            // Takes bits 16 to 23, since the low bits of such a generator repeat after very few
            // steps.
            block[i] = static_cast<unsigned char>(state >> 16);
        }
        std::fwrite(block, 1, n, f);
        done += n;
    }
    std::fclose(f);
}

}  // namespace

std::uint64_t host_message_count() { return message_count; }
const char* last_host_message() { return last_message; }
void clear_host_messages() {
    message_count = 0;
    last_message[0] = '\0';
}

firmware_folder::firmware_folder(const char* name, std::size_t size) : size_(size) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvid-bench-XXXXXX").string();
    // mkdtemp replaces the X's in the string's own buffer, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    prefix_ = folder_ + "/";
    add_file(name, size);
    // Only one folder can serve the host at a time: a newer one takes over the prefix, and
    // destroying either one clears it.
    file_prefix = prefix_.c_str();
}

firmware_folder::~firmware_folder() {
    // Reset before prefix_ is destroyed, so the host never hands out a dangling pointer. The
    // error_code form keeps a failed removal from throwing out of the destructor.
    file_prefix = "";
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

void firmware_folder::add_file(const char* name, std::size_t size) {
    write_pattern_file(prefix_ + name, size);
}

completions& completion_counts() { return counts; }

void KORVID_CALL count_read(std::uint32_t, std::uint16_t count, const std::uint8_t*) {
    ++counts.reads;
    counts.read_bytes += count;
}

void KORVID_CALL count_write(std::uint32_t, std::int32_t, std::int32_t) { ++counts.writes; }

std::int32_t KORVID_CALL accept_unit(std::int32_t, channel_record* record, void*) {
    // A channel outside 0 to 5 is accepted too, but its record is not kept.
    if (record->channel_index >= 0 && record->channel_index < 6)
        records[record->channel_index] = record;
    return 1;
}

// Null until accept_unit has seen the channel, so boot first; the index must be 0 to 5.
channel_record* accepted_record(int channel) { return records[channel]; }

}  // namespace korvid::bench

extern "C" {

void KORVID_CALL host_entry_hook(void) {}

const char* KORVID_CALL host_file_prefix(void) { return korvid::bench::file_prefix; }

void KORVID_CALL host_message(const char*, const char* text) {
    ++korvid::bench::message_count;
    // Passing the text as an argument keeps any percent signs in it literal. Texts over 255
    // characters are cut.
    std::snprintf(korvid::bench::last_message, sizeof korvid::bench::last_message, "%s", text);
}
}
