// The module's identity: SHA-256, the version resource's reader, the header
// keys and the replay's comparison.
#include "capture/module_identity.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

namespace korvid::capture {

// ---- SHA-256 ------------------------------------------------------------------------------
namespace {

// Works out which module a capture was made with and words the comparison a replay prints.
// identify_file feeds a file through sha256 in chunks, and read_version_resource walks the
// resource's nodes for the version and commit; both fill the same module_identity and leave a
// field as it was when they can't read it. IDENTITY_KEYS ties each field to its header key for
// both directions: add_identity_keys writes them and identity_in reads them back.
// compare_with_capture judges by hash and size first, and by version after that.
constexpr std::array<std::uint32_t, 64> ROUND_CONSTANTS = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must be 1 to 31: with 0 the second shift would be by 32, which is undefined for a 32-bit
// value. The calls here use 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

}  // namespace

sha256::sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

// Plain arrays and locals: a module of tens of megabytes is hashed at every
// capture's start and replay, also in the unoptimised test builds.
void sha256::block(const std::uint8_t* p) {
    std::uint32_t w[64];
    const std::uint32_t* const k = ROUND_CONSTANTS.data();
    // Words are big-endian whatever the machine's own byte order. Each high byte is widened before
    // its shift, since 0x80 or more shifted by 24 does not fit an int.
    for (std::size_t i = 0; i < 16; ++i)
        w[i] = static_cast<std::uint32_t>(p[4 * i]) << 24 |
               static_cast<std::uint32_t>(p[4 * i + 1]) << 16 |
               static_cast<std::uint32_t>(p[4 * i + 2]) << 8 | p[4 * i + 3];
    // Each word draws on the one two places before it, so they must be filled in rising order.
    for (int i = 16; i < 64; ++i) {
        std::uint32_t const s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        std::uint32_t const s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t* const h = h_.data();
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t const t1 =
            hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
        std::uint32_t const t2 =
            (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // Both sums are taken before the moves, and the moves run from the last variable to the
        // first so that each gets its neighbour's old value. Begun at b = a, they would carry a's
        // value all the way down.
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The rounds work on copies because the state from before the block is still needed for this
    // sum.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

void sha256::add(std::span<const std::uint8_t> bytes) {
    // The padding that hex() adds is counted here too, so hex() has to take the length before it
    // pads.
    length_ += bytes.size();
    // Whole blocks straight from the input.
    while (buffered_ == 0 && bytes.size() >= buffer_.size()) {
        block(bytes.data());
        bytes = bytes.subspan(buffer_.size());
    }
    // Completes a part-filled buffer or keeps the tail. Given 150 bytes, an empty object hashes
    // two blocks directly and keeps 22; 100 more bytes then give 42 to fill the buffer, which is
    // hashed and emptied, and 58 stay.
    while (!bytes.empty()) {
        std::size_t const n = std::min(bytes.size(), buffer_.size() - buffered_);
        std::copy_n(bytes.begin(), n, buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_));
        buffered_ += n;
        bytes = bytes.subspan(n);
        if (buffered_ == buffer_.size()) {
            block(buffer_.data());
            buffered_ = 0;
        }
    }
}

std::string sha256::hex() {
    // Taken first: the add() calls below raise length_.
    std::uint64_t const bits = length_ * 8;
    std::uint8_t const one = 0x80;
    // Padding: a 0x80 byte, zeros up to byte 56 of a block, and the length in the last 8. Three
    // bytes of input need 52 zeros in the same block; 60 bytes fill that block with 3 zeros and
    // need 56 more in the next.
    add({&one, 1});
    std::uint8_t const zero = 0;
    while (buffered_ != 56) add({&zero, 1});
    std::array<std::uint8_t, 8> length{};
    // Highest byte first. Adding these 8 bytes at 56 fills the buffer exactly, so add() hashes the
    // last block before h_ is read.
    for (std::size_t i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    add(length);
    std::string out;
    for (std::uint32_t word : h_) {
        // Eight digits and the terminator; %08x keeps a word's leading zeros, without which the
        // digest would come out short.
        char text[9];
        std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(word));
        out += text;
    }
    return out;
}

// ---- The file ------------------------------------------------------------------------------
namespace {

// A header value is one line.
std::string one_line(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, '?');
    // An empty value becomes "unknown", so a key is not written without a value.
    return text.empty() ? std::string(UNKNOWN) : text;
}

}  // namespace

bool identify_file(const std::string& path, module_identity& id) {
    // Without a separator find_last_of gives npos, and npos + 1 wraps to 0: the whole path is the
    // name. It is set before the file is opened, so a file that can't be read still has its name.
    id.file = one_line(path.substr(path.find_last_of("/\\") + 1));
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    sha256 digest;
    std::vector<std::uint8_t> chunk(std::size_t{64} * 1024);
    std::uint64_t size = 0;
    // The last read comes up short and sets the stream's eof and fail bits, but gcount() still
    // tells what it brought. A file of 150 KiB is read as 64, 64 and 22.
    while (in) {
        in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
        auto const n = static_cast<std::size_t>(in.gcount());
        digest.add({chunk.data(), n});
        size += n;
    }
    // The loop also stops on a read error. The digest would then cover part of the file, so
    // neither size nor hash is stored.
    if (!in.eof()) return false;
    id.size = std::to_string(size);
    id.sha256 = digest.hex();
    return true;
}

// ---- The version resource -------------------------------------------------------------------
// A tree of nodes: a 16-bit length of the whole node, the length of its
// value, its type (1: text), a zero-terminated UTF-16 key, the value and the
// children, each part starting on 4 bytes from the resource's start.
namespace {

constexpr std::uint32_t FIXED_INFO_SIGNATURE = 0xFEEF04BD;
constexpr std::size_t FIXED_INFO_SIZE = 52;

// Positions are offsets from the resource's start, which is also what the 4-byte alignment counts
// from. read_node clamps them so that none lies past end.
struct version_node {
    std::size_t end = 0;  // one past the node
    std::string key;      // non-ASCII characters as '?'
    std::size_t value_at = 0;
    std::size_t value_end = 0;
    std::size_t children_at = 0;
};

// 5 to 8 give 8, and 9 gives 12.
std::size_t align4(std::size_t at) { return (at + 3) & ~std::size_t{3}; }

// The caller must have checked that both bytes lie inside b.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(u16(b, at)) | static_cast<std::uint32_t>(u16(b, at + 2))
                                                        << 16;
}

// The node at at, which must lie inside limit; nullopt when it does not.
std::optional<version_node> read_node(std::span<const std::uint8_t> b, std::size_t at,
                                      std::size_t limit) {
    // 6 is the size of the three 16-bit fields. at > limit is tested before the subtraction, which
    // would otherwise wrap round.
    if (limit > b.size() || at > limit || limit - at < 6) return std::nullopt;
    std::size_t const length = u16(b, at);
    // A length below 6 is refused, so each node read moves for_children forward; a zero length
    // would keep it in place.
    if (length < 6 || length > limit - at) return std::nullopt;
    version_node n;
    n.end = at + length;
    std::size_t const value_length = u16(b, at + 2);
    // The length of a text value counts 16-bit characters, that of a binary one bytes, hence the
    // doubling below.
    bool const text = u16(b, at + 4) == 1;
    std::size_t p = at + 6;
    while (true) {
        // p starts no later than the end and moves by 2 only when 2 bytes are left, so this
        // difference can't wrap.
        if (n.end - p < 2) return std::nullopt;
        std::uint16_t const c = u16(b, p);
        p += 2;
        if (c == 0) break;
        n.key += c < 0x80 ? static_cast<char>(c) : '?';
    }
    // A "Commit" node at 0 has its key in bytes 6 to 19 and its value at 20. With 40 digits and a
    // terminator the value ends at 102. If the node ends there too, children_at is cut from 104 to
    // 102, and it has no children.
    n.value_at = std::min(n.end, align4(p));
    n.value_end = std::min(n.end, n.value_at + (text ? 2 * value_length : value_length));
    n.children_at = std::min(n.end, align4(n.value_end));
    return n;
}

// A text value: UTF-16 up to its terminator.
std::string text_of(std::span<const std::uint8_t> b, const version_node& n) {
    std::string text;
    // Stops at the terminator or the node's end; the value length the node declares plays no part.
    for (std::size_t p = n.value_at; n.end - p >= 2; p += 2) {
        std::uint16_t const c = u16(b, p);
        if (c == 0) break;
        text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return text;
}

// Calls each(child) for the children of parent, in order.
template <typename Each>
void for_children(std::span<const std::uint8_t> b, const version_node& parent, Each each) {
    for (std::size_t at = parent.children_at; at < parent.end;) {
        std::optional<version_node> const child = read_node(b, at, parent.end);
        // A damaged child ends the walk, since the next one's place depends on its length. What
        // was found before it is kept.
        if (!child) return;
        if (!each(*child)) return;
        // Rounding up may pass the parent's end, which the loop's condition takes as the end of
        // the children.
        at = align4(child->end);
    }
}

}  // namespace

void read_version_resource(std::span<const std::uint8_t> resource, module_identity& id) {
    std::optional<version_node> const root = read_node(resource, 0, resource.size());
    if (!root || root->key != "VS_VERSION_INFO") return;
    // The size is checked first, as the reads at 0, 8 and 12 are made without further checks.
    if (root->value_end - root->value_at >= FIXED_INFO_SIZE &&
        u32(resource, root->value_at) == FIXED_INFO_SIGNATURE) {
        std::uint32_t const high = u32(resource, root->value_at + 8);
        std::uint32_t const low = u32(resource, root->value_at + 12);
        id.version = std::to_string(high >> 16) + "." + std::to_string(high & 0xFFFF) + "." +
                     std::to_string(low >> 16) + "." + std::to_string(low & 0xFFFF);
    }
    // In these callbacks true goes on to the next sibling and false ends that level's walk.
    for_children(resource, *root, [&](const version_node& info) {
        if (info.key != "StringFileInfo") return true;
        // The first string table, whatever its language.
        for_children(resource, info, [&](const version_node& table) {
            for_children(resource, table, [&](const version_node& entry) {
                if (entry.key != "Commit") return true;
                id.commit = one_line(text_of(resource, entry));
                return false;
            });
            return false;
        });
        return false;
    });
}

// ---- The header keys ---------------------------------------------------------------------------
namespace {

// A member pointer lets one table serve both writing and reading, so a new field needs one entry
// in it.
struct identity_key {
    const char* key;
    std::string module_identity::*field;
};

constexpr identity_key IDENTITY_KEYS[] = {
    {"module_file", &module_identity::file},     {"module_version", &module_identity::version},
    {"module_commit", &module_identity::commit}, {"module_size", &module_identity::size},
    {"module_sha256", &module_identity::sha256},
};

bool known(const std::string& value) { return value != UNKNOWN; }

}  // namespace

void add_identity_keys(capture_info& info, const module_identity& id) {
    // Unknown values are written as well, so a header gets all the keys, in the table's order.
    for (const identity_key& k : IDENTITY_KEYS)
        info.extra.emplace_back(k.key, one_line(id.*k.field));
}

std::optional<module_identity> identity_in(const capture_info& info) {
    module_identity id;
    bool any = false;
    for (const auto& [key, value] : info.extra)
        for (const identity_key& k : IDENTITY_KEYS)
            if (key == k.key) {
                // If a key comes twice, the later value wins; a key that is absent leaves its
                // field "unknown".
                id.*k.field = value;
                any = true;
            }
    if (!any) return std::nullopt;
    return id;
}

std::string describe(const module_identity& id) {
    return id.file + " " + (known(id.version) ? id.version : "of an unknown version") +
           ", commit " + id.commit + ", " + (known(id.size) ? id.size + " bytes" : "size unknown") +
           ", sha256 " + id.sha256;
}

std::string compare_with_capture(const capture_info& capture, const module_identity& replaying) {
    std::optional<module_identity> const recorded = identity_in(capture);
    if (!recorded)
        return "module: the capture does not name its module; the replay runs " +
               describe(replaying);
    std::string const both =
        "\n  the capture's: " + describe(*recorded) + "\n  this one:      " + describe(replaying);
    // Two unknown hashes would compare equal, so the recorded one must be known before equality
    // means the same file.
    if (known(recorded->sha256) && recorded->sha256 == replaying.sha256 &&
        recorded->size == replaying.size)
        return "module: the same file as the capture's, " + describe(replaying);
    // Needed before the next test for the same reason: "unknown" on both sides would pass for the
    // same version.
    if (!known(recorded->version) || !known(replaying.version))
        return "module: a different file from the capture's, of a version that can't be compared" +
               both;
    if (recorded->version == replaying.version)
        return "module: a different build of the same version, " + replaying.version + both;
    return "module: another version: the capture's " + recorded->version + ", this one " +
           replaying.version + both;
}

}  // namespace korvid::capture
