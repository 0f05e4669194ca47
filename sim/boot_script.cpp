// The steps of a boot script, each built with the frame it offers.
#include "sim/boot_script.h"

#include <algorithm>

namespace korvid::sim {
namespace {

// Builds a boot script as a list of steps. Each builder method appends a finished step and returns
// the script itself, so calls chain and the order of the calls is the order in which the board
// runs them. Steps that show a frame carry it complete; the others carry just their kind and,
// where they need one, a value or a duration. The runner reads the list through steps().
boot_step step_of(boot_step::kind what) {
    boot_step s;
    s.what = what;
    return s;
}

boot_step file_step(std::uint8_t code, std::string name, bool wait) {
    // The code, the name and its terminating 0, sized once (see frame.cpp).
    std::vector<std::uint8_t> data(name.size() + 2);
    data[0] = code;
    // The vector starts zeroed, so the byte after the name is already the terminator: "k.bin"
    // gives 7 bytes, with index 6 left at 0. The copy must come before name is moved into the
    // step.
    std::copy(name.begin(), name.end(), data.begin() + 1);
    boot_step s = step_of(boot_step::kind::file_request);
    s.frame = make_frame(0, std::move(data));
    s.name = std::move(name);
    s.wait_for_file = wait;
    return s;
}

}  // namespace

boot_script& boot_script::hello() {
    steps_.push_back(step_of(boot_step::kind::hello));
    return *this;
}

boot_script& boot_script::drain() {
    steps_.push_back(step_of(boot_step::kind::drain));
    return *this;
}

boot_script& boot_script::file_a(std::string name, bool wait) {
    steps_.push_back(file_step(MSG_FILE_REQ_A, std::move(name), wait));
    return *this;
}

boot_script& boot_script::file_b(std::string name, bool wait) {
    steps_.push_back(file_step(MSG_FILE_REQ_B, std::move(name), wait));
    return *this;
}

boot_script& boot_script::note() { return code(MSG_BOOT_NOTE); }

boot_script& boot_script::query(std::uint8_t mnum) {
    boot_step s = step_of(boot_step::kind::query);
    s.frame = make_frame(mnum, {MSG_QUERY});
    steps_.push_back(std::move(s));
    return *this;
}

boot_script& boot_script::done() {
    boot_step s = step_of(boot_step::kind::message);
    s.frame = make_frame(0, {MSG_BOOT_DONE});
    // This flag, not the code byte, switches the board to running mode: code(MSG_BOOT_DONE) would
    // send the same frame and leave the board in its boot.
    s.enters_running = true;
    steps_.push_back(std::move(s));
    return *this;
}

boot_script& boot_script::message(board_frame frame) {
    boot_step s = step_of(boot_step::kind::message);
    s.frame = std::move(frame);
    steps_.push_back(std::move(s));
    return *this;
}

boot_script& boot_script::code(std::uint8_t c) { return message(make_frame(0, {c})); }

boot_script& boot_script::status(std::uint8_t value) {
    boot_step s = step_of(boot_step::kind::status);
    s.value = value;
    steps_.push_back(std::move(s));
    return *this;
}

boot_script& boot_script::silence_ms(std::uint32_t ms) {
    return silence_us(static_cast<std::uint64_t>(ms) * 1000);
}

boot_script& boot_script::silence_us(std::uint64_t us) {
    boot_step s = step_of(boot_step::kind::silence);
    s.duration_us = us;
    steps_.push_back(std::move(s));
    return *this;
}

boot_script& boot_script::silence_forever() {
    steps_.push_back(step_of(boot_step::kind::silence_forever));
    return *this;
}

boot_script boot_script::standard(const std::vector<std::string>& files) {
    boot_script s;
    s.hello().drain();
    for (const std::string& f : files) s.file_a(f);
    s.query(0x05).done();
    return s;
}

boot_script boot_script::quick() { return boot_script{}.done(); }

}  // namespace korvid::sim
