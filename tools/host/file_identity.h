// Which file a name stands for, by the system's identity of the file (its
// device and inode, on Windows its volume and file index) rather than by
// spelling: "run.kcap", "./run.kcap", a hard link and a symbolic link to it
// are one file. korvid-host compares its outputs with its inputs and with
// each other this way before it opens anything for writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace korvid::host {

struct file_identity {
    // An existing file: its device and number. A name that does not exist
    // yet: its folder's identity and the last part of the name, so that two
    // spellings of one new file still compare equal.
    std::uint64_t device = 0;
    std::uint64_t number = 0;
    std::string new_name;      // empty for an existing file
    bool null_device = false;  // /dev/null (NUL on Windows): any number of uses
    // A terminal or another character device: read and written at once
    // without harm (standard input and output on one terminal), so it is
    // never an output that is an input; two outputs to one still clash.
    bool character_device = false;

    bool operator==(const file_identity& o) const {
        return device == o.device && number == o.number && new_name == o.new_name;
    }
};

// nullopt when neither the file nor its folder can be looked at (the open
// that follows then says why). A symbolic link that leads nowhere yet is
// the file it would make: its target's name.
std::optional<file_identity> identify(const std::string& name);

// The file behind standard input or standard output ("-"); nullopt when it
// is closed or can't be looked at.
enum class standard_stream : std::uint8_t { input, output };
std::optional<file_identity> identify(standard_stream stream);

}  // namespace korvid::host
