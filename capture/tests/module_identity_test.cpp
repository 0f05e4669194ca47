// The module a capture names: SHA-256, the version resource as the
// resource compiler writes it, the header keys and the replay's verdict.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/module_identity.h"

namespace korvid::capture {
namespace {

// The span borrows the string's storage. A temporary argument lives until the end of the full
// expression, so h.add has to be done with the bytes when it returns; a span kept beyond that
// statement would dangle.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Hashes the message with a single add. The file test below uses it again to compute the digest it
// expects, so it rests on the fixed digests checked first.
std::string digest(const std::string& s) {
    sha256 h;
    h.add(bytes_of(s));
    return h.hex();
}

TEST(module_identity, sha256_of_the_standard_messages_whole_and_in_pieces) {
    struct sha_case {
        std::string message;
        const char* digest;
    };
    // Padding takes one marker byte and an eight-byte length. 3 + 9 bytes fit one block of 64; 56
    // + 9 = 65 do not, so a second block follows. 1000000 bytes are exactly 15625 blocks, so there
    // the padding fills a block of its own.
    std::vector<sha_case> const cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        // 56 bytes: the length no longer fits the last block.
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const sha_case& c : cases) {
        EXPECT_EQ(digest(c.message), c.digest) << c.message.size() << " bytes";
        // In pieces of 1, 63 and 65 bytes: across and along the block edges.
        for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{65}}) {
            // A million one-byte adds would only cost time. The long message still runs in pieces
            // of 63 (15874 of them) and 65 (15385).
            if (c.message.size() > 100000 && piece == 1) continue;
            // Adds accumulate, so each piece size needs a fresh hash.
            sha256 h;
            // The empty message never enters this loop, so hex() is also tested with no add before
            // it, while digest() adds an empty span. substr stops at the end of the message, which
            // makes the last piece shorter where the size does not divide evenly.
            for (std::size_t at = 0; at < c.message.size(); at += piece)
                h.add(bytes_of(c.message.substr(at, piece)));
            EXPECT_EQ(h.hex(), c.digest) << c.message.size() << " bytes in pieces of " << piece;
        }
    }
}

TEST(module_identity, a_file_is_named_sized_and_hashed_and_a_missing_one_is_unknown) {
    auto const dir = std::filesystem::path(KORVID_CAPTURE_TEST_DIR);
    // A directory left by an earlier run is no error here.
    std::filesystem::create_directories(dir);
    std::string const path = (dir / "module.bin").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement;
    // identify_file would otherwise risk reading a file still partly in the buffer. 70000 bytes
    // are 1093 blocks of 64 and 48 bytes over, so the last block is a partial one.
    std::ofstream(path, std::ios::binary) << std::string(70000, 'x');
    module_identity id;
    ASSERT_TRUE(identify_file(path, id));
    EXPECT_EQ(id.file, "module.bin");
    EXPECT_EQ(id.size, "70000");
    EXPECT_EQ(id.sha256, digest(std::string(70000, 'x')));
    // A file without a version resource is still identified: the call succeeds and only the
    // version stays unknown.
    EXPECT_EQ(id.version, UNKNOWN);

    // On failure the name is still filled in, taken from the path alone, so a report can say which
    // module was looked for.
    module_identity missing;
    EXPECT_FALSE(identify_file((dir / "no-such-module.dll").string(), missing));
    EXPECT_EQ(missing.file, "no-such-module.dll");
    EXPECT_EQ(missing.size, UNKNOWN);
    EXPECT_EQ(missing.sha256, UNKNOWN);
}

// A version resource as the MinGW-w64 resource compiler writes it for
// FILEVERSION 1,2,3,4 with the strings FileVersion "1.2.3" and Commit
// "abc123", and a translation table.
const std::vector<std::uint8_t> WINDRES_RESOURCE = {
    0x2c, 0x01, 0x34, 0x00, 0x00, 0x00, 0x56, 0x00, 0x53, 0x00, 0x5f, 0x00, 0x56, 0x00, 0x45, 0x00,
    0x52, 0x00, 0x53, 0x00, 0x49, 0x00, 0x4f, 0x00, 0x4e, 0x00, 0x5f, 0x00, 0x49, 0x00, 0x4e, 0x00,
    0x46, 0x00, 0x4f, 0x00, 0x00, 0x00, 0x00, 0x00, 0xbd, 0x04, 0xef, 0xfe, 0x00, 0x00, 0x01, 0x00,
    0x02, 0x00, 0x01, 0x00, 0x04, 0x00, 0x03, 0x00, 0x02, 0x00, 0x01, 0x00, 0x04, 0x00, 0x03, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x04, 0x00, 0x02, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x8a, 0x00, 0x00, 0x00,
    0x01, 0x00, 0x53, 0x00, 0x74, 0x00, 0x72, 0x00, 0x69, 0x00, 0x6e, 0x00, 0x67, 0x00, 0x46, 0x00,
    0x69, 0x00, 0x6c, 0x00, 0x65, 0x00, 0x49, 0x00, 0x6e, 0x00, 0x66, 0x00, 0x6f, 0x00, 0x00, 0x00,
    0x66, 0x00, 0x00, 0x00, 0x01, 0x00, 0x30, 0x00, 0x34, 0x00, 0x30, 0x00, 0x39, 0x00, 0x30, 0x00,
    0x34, 0x00, 0x42, 0x00, 0x30, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x06, 0x00, 0x01, 0x00, 0x46, 0x00,
    0x69, 0x00, 0x6c, 0x00, 0x65, 0x00, 0x56, 0x00, 0x65, 0x00, 0x72, 0x00, 0x73, 0x00, 0x69, 0x00,
    0x6f, 0x00, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x31, 0x00, 0x2e, 0x00, 0x32, 0x00, 0x2e, 0x00,
    0x33, 0x00, 0x00, 0x00, 0x22, 0x00, 0x07, 0x00, 0x01, 0x00, 0x43, 0x00, 0x6f, 0x00, 0x6d, 0x00,
    0x6d, 0x00, 0x69, 0x00, 0x74, 0x00, 0x00, 0x00, 0x61, 0x00, 0x62, 0x00, 0x63, 0x00, 0x31, 0x00,
    0x32, 0x00, 0x33, 0x00, 0x00, 0x00, 0x00, 0x00, 0x44, 0x00, 0x00, 0x00, 0x01, 0x00, 0x56, 0x00,
    0x61, 0x00, 0x72, 0x00, 0x46, 0x00, 0x69, 0x00, 0x6c, 0x00, 0x65, 0x00, 0x49, 0x00, 0x6e, 0x00,
    0x66, 0x00, 0x6f, 0x00, 0x00, 0x00, 0x00, 0x00, 0x24, 0x00, 0x04, 0x00, 0x00, 0x00, 0x54, 0x00,
    0x72, 0x00, 0x61, 0x00, 0x6e, 0x00, 0x73, 0x00, 0x6c, 0x00, 0x61, 0x00, 0x74, 0x00, 0x69, 0x00,
    0x6f, 0x00, 0x6e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x09, 0x04, 0xb0, 0x04,
};

// The expected version has four parts, as FILEVERSION has, while the FileVersion string has three.
// That shows which of the two is read; the commit can only come from the strings.
TEST(module_identity, the_version_resource_gives_the_file_version_and_the_commit) {
    module_identity id;
    read_version_resource(WINDRES_RESOURCE, id);
    EXPECT_EQ(id.version, "1.2.3.4");
    EXPECT_EQ(id.commit, "abc123");
}

TEST(module_identity, a_damaged_version_resource_is_read_as_far_as_it_is_whole) {
    // Cut short anywhere: the root no longer fits, nothing is read.
    for (std::size_t n = 0; n < WINDRES_RESOURCE.size(); ++n) {
        // A new identity for every length, so a value read in one round can't hide in the next.
        module_identity id;
        read_version_resource({WINDRES_RESOURCE.data(), n}, id);
        EXPECT_EQ(id.version, UNKNOWN) << n << " bytes";
        EXPECT_EQ(id.commit, UNKNOWN) << n << " bytes";
    }
    // The Commit entry claims more than its table holds: the version stays.
    std::vector<std::uint8_t> damaged = WINDRES_RESOURCE;
    std::size_t const commit_at = 0xc4;  // the entry's length
    // Guards the fixed offset: an entry's key starts after three 16-bit fields, 6 bytes in. If the
    // table above is replaced and the entry moves, the test stops here instead of damaging some
    // other byte.
    ASSERT_EQ(damaged[commit_at + 6], 'C');
    // Raises the low byte of the entry's length to 255. The root and the fixed version block are
    // untouched, which is why the version is still expected.
    damaged[commit_at] = 0xff;
    module_identity id;
    read_version_resource(damaged, id);
    EXPECT_EQ(id.version, "1.2.3.4");
    EXPECT_EQ(id.commit, UNKNOWN);
    // Not a version resource at all.
    damaged = WINDRES_RESOURCE;
    // Spoils the first letter of the root's key and nothing else, starting again from the whole
    // table. The fixed version block is still intact, but must not be read under another key.
    damaged[6] = 'X';
    module_identity other;
    read_version_resource(damaged, other);
    EXPECT_EQ(other.version, UNKNOWN);
}

// Commit and size are the same in every identity made here, so the verdict cases differ only in
// version, hash and file name.
module_identity identity(const char* version, const char* sha, const char* file = "KORVID.dll") {
    module_identity id;
    id.file = file;
    id.version = version;
    id.commit = "c0ffee";
    id.size = "29696";
    id.sha256 = sha;
    return id;
}

TEST(module_identity, the_header_keys_come_back_from_the_header_text) {
    capture_info info;
    info.port_base = 0x2A0;
    // A key that has nothing to do with the module goes in as well; it must not disturb what
    // identity_in finds.
    info.extra.emplace_back("later", "kept");
    module_identity id = identity("0.1.0.0", "ab12");
    // A line break left in the value would end its header line early and make the rest a line of
    // its own; it is expected back as a question mark.
    id.file = "two\nlines.dll";  // a value is one line
    add_identity_keys(info, id);
    capture_info read;
    // The parser returns its error as text, and empty text means success.
    ASSERT_EQ(parse_header_text(header_text(info), read), "");
    std::optional<module_identity> const back = identity_in(read);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->file, "two?lines.dll");
    EXPECT_EQ(back->version, "0.1.0.0");
    EXPECT_EQ(back->commit, "c0ffee");
    EXPECT_EQ(back->size, "29696");
    EXPECT_EQ(back->sha256, "ab12");
    // A header without the keys gives no identity at all, not one filled with unknowns.
    EXPECT_FALSE(identity_in(capture_info{}));
}

TEST(module_identity, the_replay_says_same_file_same_version_or_another_version) {
    struct verdict_case {
        const char* what;
        // Empty means that no keys are added to the header, which is not the same as a recorded
        // version of "unknown".
        std::optional<module_identity> recorded;
        module_identity replaying;
        const char* first_line;
    };
    // Equal hashes decide first; after them the versions are compared. The second case also
    // changes the file name, which must not affect the verdict.
    std::vector<verdict_case> const cases = {
        {"the same bytes", identity("0.1.0.0", "ab12"), identity("0.1.0.0", "ab12"),
         "module: the same file as the capture's, KORVID.dll 0.1.0.0, commit c0ffee, 29696 "
         "bytes, sha256 ab12"},
        {"the same version, other bytes", identity("0.1.0.0", "ab12"),
         identity("0.1.0.0", "cd34", "korvid-host"),
         "module: a different build of the same version, 0.1.0.0"},
        {"another version", identity("0.2.0.0", "ab12"), identity("0.1.0.0", "cd34"),
         "module: another version: the capture's 0.2.0.0, this one 0.1.0.0"},
        {"a module without a version resource", identity("unknown", "ab12"),
         identity("0.1.0.0", "cd34"),
         "module: a different file from the capture's, of a version that can't be compared"},
        {"a capture that names no module", std::nullopt, identity("0.1.0.0", "cd34"),
         "module: the capture does not name its module; the replay runs KORVID.dll 0.1.0.0, "
         "commit c0ffee, 29696 bytes, sha256 cd34"},
    };
    for (const verdict_case& c : cases) {
        capture_info info;
        if (c.recorded) add_identity_keys(info, *c.recorded);
        std::string const text = compare_with_capture(info, c.replaying);
        // If the text is a single line, find gives npos and substr keeps all of it.
        EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line) << c.what;
        // The second of these verdicts belongs to the case with no recorded module, so it also
        // keeps the checks below from dereferencing an empty optional.
        bool const same = text.starts_with("module: the same file") ||
                          text.starts_with("module: the capture does not");
        // Where they differ, both modules are named in full.
        if (!same) {
            EXPECT_NE(text.find("\n  the capture's: " + describe(*c.recorded)), std::string::npos)
                << text;
            EXPECT_NE(text.find("\n  this one:      " + describe(c.replaying)), std::string::npos)
                << text;
        }
    }
}

}  // namespace
}  // namespace korvid::capture
