/*
 * Turns the bytes of a compound file into a sorted list of stream paths, then cuts streams out of
 * those bytes on demand. Both constructors load data_ and run parse(), which sets the sector
 * sizes, the allocation tables, the mini stream and the entry list in an order where later steps
 * read what earlier ones set. After that, read() finds an entry and hands it to read_regular() or
 * read_mini(), which ask chain() for the sector numbers and join the pieces.
 */
#include "common/ole2_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/errors.hpp"
#include "common/text.hpp"
#include "common/whole_file.hpp"

namespace common::ole2 {

namespace {

constexpr uint32_t kEndOfChain = 0xFFFFFFFEu;
constexpr uint32_t kFreeSector = 0xFFFFFFFFu;
constexpr uint32_t kMaxRegularSector = 0xFFFFFFFAu;
constexpr uint32_t kNoStream = 0xFFFFFFFFu;
constexpr size_t kHeaderBytes = 512;
constexpr size_t kEntryBytes = 128;
constexpr size_t kHeaderDifatSlots = 109;
constexpr unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

uint16_t u16(std::string_view b, size_t at) {
    // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended over the
    // upper bits. Bytes 34 12 give 0x1234. The range is not checked here, so callers must have at
    // + 1 inside the view.
    return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t u32(std::string_view b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }
uint64_t u64(std::string_view b, size_t at) { return u32(b, at) | static_cast<uint64_t>(u32(b, at + 4)) << 32; }

[[noreturn]] void damaged(const std::string &what) { throw ValueError("damaged compound file: " + what); }

using common::text::append_utf8;

// Entry names are UTF-16LE; an unpaired surrogate becomes U+FFFD.
std::string entry_name(std::string_view raw, size_t bytes) {
    std::string out;
    // The name field is 64 bytes long, so the cap keeps a false length out of the rest of the
    // entry. A stored length of 10 gives 5 units, 4 without the zero.
    size_t units = std::min<size_t>(bytes, 64) / 2;
    if (units > 0) --units;  // the stored length counts the terminating zero
    for (size_t i = 0; i < units; ++i) {
        uint32_t c = u16(raw, i * 2);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
            uint32_t lo = u16(raw, (i + 1) * 2);
            if (lo >= 0xDC00 && lo < 0xE000) {
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra ++i skips
                // the low half just used.
                append_utf8(out, 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00));
                ++i;
                continue;
            }
        }
        append_utf8(out, c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
    }
    return out;
}

}  // namespace

Reader::Reader(const std::string &path, Limits limits) : limits_(limits) {
    int err = 0;
    auto bytes = whole_file::try_read(path, &err, {limits_.max_file_bytes});
    if (!bytes && err == EFBIG) throw ValueError("compound file is larger than the limit");
    // The open is what fails in practice; a read that fails after it is rare enough to share the words.
    if (!bytes) throw OSError("cannot open " + path);
    data_ = std::move(*bytes);
    parse();
}

// The unused int keeps this constructor apart from the public one, whose string is a path.
Reader::Reader(std::string bytes, Limits limits, int) : data_(std::move(bytes)), limits_(limits) {
    if (data_.size() > limits_.max_file_bytes) throw ValueError("compound file is larger than the limit");
    parse();
}

Reader Reader::from_bytes(std::string bytes, Limits limits) { return Reader(std::move(bytes), limits, 0); }

// Follows a sector chain through `table`. A chain is cut at `limit` sectors and
// may visit each sector once, so a loop or an overlong chain is an error.
std::vector<uint32_t> Reader::chain(const std::vector<uint32_t> &table, uint32_t start, size_t limit) const {
    std::vector<uint32_t> out;
    std::vector<bool> seen(table.size(), false);
    for (uint32_t s = start; s != kEndOfChain;) {
        // Tested before seen[s] and table[s] are indexed; it also catches a start that is a
        // reserved marker.
        if (s >= table.size()) damaged("sector chain leaves the allocation table");
        if (seen[s]) damaged("sector chain loops");
        // Reached only when one more sector follows, so a chain of exactly limit sectors passes.
        if (out.size() >= limit) damaged("sector chain is longer than its stream");
        seen[s] = true;
        out.push_back(s);
        s = table[s];
        if (s > kMaxRegularSector && s != kEndOfChain) damaged("sector chain ends on a reserved marker");
    }
    return out;
}

void Reader::parse() {
    std::string_view b(data_);
    if (b.size() < kHeaderBytes || std::memcmp(b.data(), kSignature, sizeof kSignature) != 0)
        throw ValueError("not a compound file");
    uint16_t shift = u16(b, 0x1E);
    uint16_t mini_shift = u16(b, 0x20);
    if ((shift != 9 && shift != 12) || mini_shift != 6) damaged("unsupported sector size");
    sector_size_ = 1u << shift;
    mini_sector_size_ = 1u << mini_shift;
    mini_cutoff_ = u32(b, 0x38);
    if (b.size() < sector_size_) damaged("truncated header");
    // The header takes the place of one whole sector, so sector 0 starts at sector_size_. A file
    // of 2560 bytes with 512-byte sectors holds (2560 - 512) / 512 = 4; a partial last sector is
    // not counted. The check above keeps the subtraction from wrapping.
    sector_count_ = (b.size() - sector_size_) / sector_size_;
    const uint32_t fat_sectors = u32(b, 0x2C);
    const uint32_t dir_start = u32(b, 0x30);
    const uint32_t mini_fat_start = u32(b, 0x3C);
    const uint32_t mini_fat_sectors = u32(b, 0x40);
    uint32_t difat_next = u32(b, 0x44);
    const uint32_t difat_sectors = u32(b, 0x48);
    if (fat_sectors > sector_count_ || difat_sectors > sector_count_ || mini_fat_sectors > sector_count_)
        damaged("sector counts exceed the file");

    auto sector = [&](uint32_t s) -> std::string_view {
        if (s >= sector_count_) damaged("sector beyond the end of the file");
        return b.substr((size_t{s} + 1) * sector_size_, sector_size_);
    };

    // The allocation table's own sectors: 109 in the header, the rest in a chain
    // of DIFAT sectors whose last slot points to the next.
    std::vector<uint32_t> fat_locations;
    for (size_t i = 0; i < kHeaderDifatSlots && fat_locations.size() < fat_sectors; ++i)
        fat_locations.push_back(u32(b, 0x4C + i * 4));
    const size_t per_difat = sector_size_ / 4 - 1;
    for (uint32_t n = 0; fat_locations.size() < fat_sectors; ++n) {
        // n counts the DIFAT sectors used, so a list that links back to itself still stops at the
        // declared count.
        if (n >= difat_sectors || difat_next > kMaxRegularSector) damaged("allocation table list ends early");
        auto d = sector(difat_next);
        for (size_t i = 0; i < per_difat && fat_locations.size() < fat_sectors; ++i)
            fat_locations.push_back(u32(d, i * 4));
        difat_next = u32(d, per_difat * 4);
    }
    fat_.reserve(fat_locations.size() * sector_size_ / 4);
    for (uint32_t loc : fat_locations) {
        auto s = sector(loc);
        for (size_t i = 0; i < sector_size_ / 4; ++i) fat_.push_back(u32(s, i * 4));
    }
    // Entries past the file's end can never be read; clamping keeps chains honest.
    if (fat_.size() > sector_count_) fat_.resize(sector_count_);

    // Directory.
    std::string dir;
    for (uint32_t s : chain(fat_, dir_start, sector_count_)) {
        auto sv = sector(s);
        dir.append(sv.data(), sv.size());
        if (dir.size() / kEntryBytes > limits_.max_entries) damaged("too many directory entries");
    }
    const size_t entry_count = dir.size() / kEntryBytes;
    if (entry_count == 0) damaged("empty directory");
    std::string_view dv(dir);
    auto entry = [&](uint32_t i) { return dv.substr(size_t{i} * kEntryBytes, kEntryBytes); };

    std::string_view root = entry(0);
    if (static_cast<unsigned char>(root[0x42]) != 5) damaged("first directory entry is not the root");

    // Mini stream and its allocation table.
    for (uint32_t s : chain(fat_, mini_fat_start, mini_fat_sectors)) {
        auto sv = sector(s);
        for (size_t i = 0; i < sector_size_ / 4; ++i) mini_fat_.push_back(u32(sv, i * 4));
    }
    // Files with 512-byte sectors may leave junk in the upper half of the size field, so only the
    // lower 32 bits count there; the stream sizes below follow the same rule.
    uint64_t mini_size = shift == 9 ? u32(root, 0x78) : u64(root, 0x78);
    if (mini_size > limits_.max_stream_bytes || mini_size > b.size()) damaged("mini stream is larger than the file");
    if (mini_size > 0) mini_stream_ = read_regular(u32(root, 0x74), mini_size);

    // Walk the storage tree without recursion; each entry is visited once, so a
    // sibling or child link that points back is caught.
    std::vector<bool> visited(entry_count, false);
    // The root counts as visited, so a link back to entry 0 is reported as a loop.
    visited[0] = true;
    std::vector<std::pair<uint32_t, std::string>> todo;
    if (uint32_t c = u32(root, 0x4C); c != kNoStream) todo.emplace_back(c, "");
    while (!todo.empty()) {
        auto [i, prefix] = std::move(todo.back());
        todo.pop_back();
        if (i >= entry_count) damaged("directory link out of range");
        if (visited[i]) damaged("directory links loop");
        visited[i] = true;
        std::string_view e = entry(i);
        // Siblings keep the prefix of this entry and are followed whatever its type. A storage
        // adds its own name for its child: "BodyText" pushes "BodyText/", which makes the stream
        // below it "BodyText/Section0".
        for (uint32_t link : {u32(e, 0x44), u32(e, 0x48)})
            if (link != kNoStream) todo.emplace_back(link, prefix);
        std::string name = prefix + entry_name(e, u16(e, 0x40));
        switch (static_cast<unsigned char>(e[0x42])) {
            case 1:
                if (uint32_t c = u32(e, 0x4C); c != kNoStream) todo.emplace_back(c, name + "/");
                break;
            case 2:
                entries_.push_back({name, u32(e, 0x74), shift == 9 ? u32(e, 0x78) : u64(e, 0x78)});
                break;
            default:
                break;
        }
    }
    // has() does a binary search over names_, which takes its order from this sort.
    std::sort(entries_.begin(), entries_.end(), [](const Entry &a, const Entry &b) { return a.path < b.path; });
    for (const auto &e : entries_) names_.push_back(e.path);
}

std::string Reader::read_regular(uint32_t start, uint64_t size) const {
    // 1000 bytes in 512-byte sectors need (1000 + 511) / 512 = 2 sectors, giving 512 and 488
    // bytes. Callers check size against the file first, so the rounding cannot wrap and reserve()
    // asks for no more than the file's size.
    const size_t sectors = (size + sector_size_ - 1) / sector_size_;
    std::string out;
    out.reserve(size);
    // The start of an empty stream is ignored, as it need not name a real sector. No range check
    // is needed here, because fat_ was cut to sector_count_ and chain() stays inside it.
    for (uint32_t s : chain(fat_, size == 0 ? kEndOfChain : start, sectors)) {
        size_t n = std::min<uint64_t>(sector_size_, size - out.size());
        out.append(data_, (size_t{s} + 1) * sector_size_, n);
    }
    if (out.size() != size) damaged("stream is shorter than its declared size");
    return out;
}

std::string Reader::read_mini(uint32_t start, uint64_t size) const {
    const size_t sectors = (size + mini_sector_size_ - 1) / mini_sector_size_;
    std::string out;
    out.reserve(size);
    for (uint32_t s : chain(mini_fat_, size == 0 ? kEndOfChain : start, sectors)) {
        // Mini sectors count from the start of the mini stream with no header to skip, so number 3
        // starts at 192.
        size_t at = size_t{s} * mini_sector_size_;
        size_t n = std::min<uint64_t>(mini_sector_size_, size - out.size());
        // mini_fat_ may cover more than mini_stream_ holds, so each piece is checked.
        if (at + n > mini_stream_.size()) damaged("mini sector beyond the mini stream");
        out.append(mini_stream_, at, n);
    }
    if (out.size() != size) damaged("stream is shorter than its declared size");
    return out;
}

bool Reader::has(std::string_view name) const { return std::binary_search(names_.begin(), names_.end(), name); }

std::string Reader::read(std::string_view name) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry &e) { return e.path == name; });
    if (it == entries_.end()) throw KeyError(std::string(name));
    if (it->size > limits_.max_stream_bytes) throw ValueError("stream " + it->path + " is larger than the limit");
    if (it->size > data_.size()) damaged("stream " + it->path + " is larger than the file");
    // A size equal to the cutoff is regular: with 4096, a stream of 4095 bytes comes from the mini
    // stream and one of 4096 from the file's own sectors.
    return it->size < mini_cutoff_ ? read_mini(it->start, it->size) : read_regular(it->start, it->size);
}

}  // namespace common::ole2
