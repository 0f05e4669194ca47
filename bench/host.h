// The host side of the benchmark program: the three host services, a folder
// with the firmware file the boards ask for, and the completion callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvid.h"

namespace korvid::bench {

// Texts the driver reported since the last clear; a run that keeps to the
// protocol reports none.
std::uint64_t host_message_count();
const char* last_host_message();
void clear_host_messages();

// A temporary folder holding one firmware file of the given size, named as
// the boards ask for it; host_file_prefix points into it while it exists.
class firmware_folder {
public:
    firmware_folder(const char* name, std::size_t size);
    ~firmware_folder();
    firmware_folder(const firmware_folder&) = delete;
    firmware_folder& operator=(const firmware_folder&) = delete;

    // Writes another file beside the first.
    void add_file(const char* name, std::size_t size);
    std::size_t size() const { return size_; }

private:
    std::string folder_;
    std::string prefix_;
    std::size_t size_;
};

// Completion callbacks that count what they were given.
struct completions {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::uint64_t read_bytes = 0;
};
completions& completion_counts();
void KORVID_CALL count_read(std::uint32_t user, std::uint16_t count, const std::uint8_t* bytes);
void KORVID_CALL count_write(std::uint32_t user, std::int32_t zero, std::int32_t five_hundred);

// register_unit that accepts every unit and keeps the six records.
std::int32_t KORVID_CALL accept_unit(std::int32_t unit, channel_record* record, void* context);
channel_record* accepted_record(int channel);

}  // namespace korvid::bench
