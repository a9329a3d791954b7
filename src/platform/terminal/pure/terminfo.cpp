// A compiled entry is a header of six 16-bit counts, the names, the booleans,
// the numbers (16 or 32 bits, by the header's magic), the strings' offsets
// and their table; then, optionally, the same again for the extended
// capabilities, whose names follow their string values in a second table.
#include "platform/terminal/pure/terminfo.hpp"

#include <algorithm>
#include <array>

namespace platform {
namespace {

constexpr int legacy_magic = 0432;
constexpr int wide_number_magic = 01036;
// Counted from 0, so this is the fourteenth number; an entry with fewer numbers leaves `colors` at
// 0.
constexpr std::size_t colors_index = 13;  // `colors` in the standard numbers' order

// Reads the entry front to back; any read past its end fails the whole parse.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    [[nodiscard]] bool failed() const { return failed_; }
    [[nodiscard]] std::size_t position() const { return position_; }
    [[nodiscard]] bool at_end() const { return position_ >= bytes_.size(); }

    // Signed, as the format keeps -1 for absent and -2 for cancelled.
    std::int64_t number(std::size_t width)
    {
        // A failed read gives -1, which count_of turns into 0. Parsing can thus run on without
        // reading out of range, and the caller checks failed() once at the end of a section.
        if (!fits(width)) {
            return -1;
        }
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            // Low byte first: the bytes 0x00 0x01 make 256. At width 2, 0xFF 0xFF makes 65535,
            // which the 16-bit cast below turns into -1.
            value |= static_cast<std::uint32_t>(bytes_[position_ + i]) << (8 * i);
        }
        position_ += width;
        if (width == 2) {
            return static_cast<std::int16_t>(value);
        }
        return static_cast<std::int32_t>(value);
    }
    std::span<const std::uint8_t> take(std::size_t count)
    {
        // On failure the span is empty whatever count was asked for, so failed() has to be checked
        // before the result is indexed.
        if (!fits(count)) {
            return {};
        }
        const auto taken = bytes_.subspan(position_, count);
        position_ += count;
        return taken;
    }
    void align_to_even()
    {
        // Evenness is counted from the start of the entry. At its end there is no padding to skip,
        // and that is not a failure.
        if (position_ % 2 != 0 && position_ < bytes_.size()) {
            ++position_;
        }
    }

private:
    bool fits(std::size_t count)
    {
        // position_ never passes the size, so the subtraction cannot wrap, whereas adding a huge
        // count to position_ could. Once set, failed_ stays set and every later read fails too.
        if (failed_ || count > bytes_.size() - position_) {
            failed_ = true;
            return false;
        }
        return true;
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

std::size_t count_of(std::int64_t value)
{
    return value < 0 ? 0 : static_cast<std::size_t>(value);
}

// The NUL-terminated string at `offset` of a string table; nothing when it
// runs off the table.
std::optional<std::string_view> string_at(std::span<const std::uint8_t> table, std::int64_t offset)
{
    if (offset < 0 || static_cast<std::size_t>(offset) >= table.size()) {
        return std::nullopt;
    }
    const auto from = table.subspan(static_cast<std::size_t>(offset));
    for (std::size_t i = 0; i < from.size(); ++i) {
        if (from[i] == 0) {
            // The view points into the entry's own bytes and is valid only as long as they are.
            return std::string_view(reinterpret_cast<const char*>(from.data()), i);
        }
    }
    return std::nullopt;
}

bool names_direct_colour(std::string_view name)
{
    return name == "RGB" || name == "Tc";
}

// The extended part: only the capabilities' names matter here, and a
// boolean that is present is set (a cancelled one is absent).
std::optional<bool> extended_direct_colour(Reader& reader, std::size_t number_width)
{
    const std::size_t booleans = count_of(reader.number(2));
    const std::size_t numbers = count_of(reader.number(2));
    const std::size_t strings = count_of(reader.number(2));
    reader.number(2);  // offsets in the table: strings and names together
    const std::size_t table_size = count_of(reader.number(2));
    // Kept for the presence test below; an odd position after the booleans is followed by a
    // padding byte before the numbers.
    const auto boolean_values = reader.take(booleans);
    reader.align_to_even();
    std::vector<std::int64_t> number_values;
    for (std::size_t i = 0; i < numbers; ++i) {
        number_values.push_back(reader.number(number_width));
    }
    std::vector<std::int64_t> string_offsets;
    for (std::size_t i = 0; i < strings; ++i) {
        string_offsets.push_back(reader.number(2));
    }
    std::vector<std::int64_t> name_offsets;
    // One name for each capability, in the order booleans, numbers, strings, which the last loop
    // relies on to pair names with values.
    for (std::size_t i = 0; i < booleans + numbers + strings; ++i) {
        name_offsets.push_back(reader.number(2));
    }
    const auto table = reader.take(table_size);
    // Checked before any value is indexed, as a failed take leaves boolean_values shorter than its
    // count.
    if (reader.failed()) {
        return std::nullopt;
    }
    // The names start where the last string value ends.
    std::size_t names_start = 0;
    // Name offsets count from the first name, not from the start of the table. A last value "abc"
    // at offset 10 ends with its NUL at 13, so the names start at 14. The maximum is taken because
    // the offsets need not ascend, and negative ones have no value to measure.
    for (const std::int64_t offset : string_offsets) {
        if (offset < 0) {
            continue;
        }
        const auto value = string_at(table, offset);
        if (!value) {
            return std::nullopt;
        }
        names_start = std::max(names_start, static_cast<std::size_t>(offset) + value->size() + 1);
    }
    if (names_start > table.size()) {
        return std::nullopt;
    }
    const auto names = table.subspan(names_start);
    bool direct = false;
    // With 1 boolean, 2 numbers and 1 string, index 0 is the boolean, 1 and 2 are numbers 0 and 1,
    // and 3 is string 0. The loop goes on after a match, so a bad name offset later in the list
    // still fails the parse.
    for (std::size_t i = 0; i < name_offsets.size(); ++i) {
        const auto name = string_at(names, name_offsets[i]);
        if (!name) {
            return std::nullopt;
        }
        bool present = false;
        if (i < booleans) {
            present = boolean_values[i] == 1;
        } else if (i < booleans + numbers) {
            present = number_values[i - booleans] >= 0;
        } else {
            present = string_offsets[i - booleans - numbers] >= 0;
        }
        direct = direct || (present && names_direct_colour(*name));
    }
    return direct;
}

}  // namespace

std::optional<TerminfoColours> parse_terminfo(std::span<const std::uint8_t> entry)
{
    Reader reader(entry);
    const std::int64_t magic = reader.number(2);
    if (magic != legacy_magic && magic != wide_number_magic) {
        return std::nullopt;
    }
    // Only the numbers widen with the second magic; counts and string offsets stay at 16 bits.
    const std::size_t number_width = magic == legacy_magic ? 2 : 4;
    const std::size_t names_size = count_of(reader.number(2));
    const std::size_t booleans = count_of(reader.number(2));
    const std::size_t numbers = count_of(reader.number(2));
    const std::size_t strings = count_of(reader.number(2));
    const std::size_t table_size = count_of(reader.number(2));
    reader.take(names_size);
    reader.take(booleans);
    // The header takes 12 bytes, so the parity comes from the names and booleans: 25 and 38 end at
    // 75, and the numbers start at 76.
    reader.align_to_even();
    TerminfoColours colours;
    // Every number is read, though one is kept, to bring the reader to the string offsets. An
    // absent or cancelled `colors` is negative and becomes 0.
    for (std::size_t i = 0; i < numbers; ++i) {
        const std::int64_t value = reader.number(number_width);
        if (i == colors_index) {
            colours.colors = std::max<std::int64_t>(value, 0);
        }
    }
    reader.take(strings * 2);
    reader.take(table_size);
    if (reader.failed()) {
        return std::nullopt;
    }
    // An odd-sized string table is padded before the extended part. Skipping that byte first keeps
    // a lone padding byte at the end from being taken for an extended header.
    reader.align_to_even();
    if (!reader.at_end()) {
        const auto direct = extended_direct_colour(reader, number_width);
        // A malformed extended part rejects the whole entry, even though its `colors` was read.
        if (!direct) {
            return std::nullopt;
        }
        colours.direct_colour = *direct;
    }
    return colours;
}

std::vector<std::string> terminfo_candidates(std::string_view term, const TerminfoPlaces& places)
{
    std::vector<std::string> files;
    if (term.empty() || term.find('/') != std::string_view::npos) {
        return files;
    }
    constexpr std::string_view hex_digits = "0123456789abcdef";
    // Unsigned, so that a byte above 0x7F cannot give a negative index. For xterm the letter x is
    // 0x78, giving /etc/terminfo/x/xterm and then /etc/terminfo/78/xterm.
    const auto first = static_cast<unsigned char>(term.front());
    const std::string hex{hex_digits[first >> 4U], hex_digits[first & 0x0FU]};
    // Only builds paths; nothing here looks at the disk. An empty directory is dropped, as it
    // would otherwise yield a path from the root.
    const auto add = [&](const std::string& directory) {
        if (directory.empty()) {
            return;
        }
        files.push_back(directory + '/' + term.front() + '/' + std::string(term));
        files.push_back(directory + '/' + hex + '/' + std::string(term));
    };
    const std::array<std::string, 3> system_directories = {"/etc/terminfo", "/lib/terminfo",
                                                           "/usr/share/terminfo"};
    if (places.terminfo) {
        add(*places.terminfo);
    }
    if (places.home && !places.home->empty()) {
        add(*places.home + "/.terminfo");
    }
    if (places.terminfo_dirs) {
        std::string_view list = *places.terminfo_dirs;
        // "/a::/b" gives /a, the three system directories, then /b. A list that is empty or ends
        // in a colon also yields an empty item, so the loop stops only after handling the piece
        // with no colon behind it.
        for (;;) {
            const std::size_t colon = list.find(':');
            const std::string_view directory = list.substr(0, colon);
            if (directory.empty()) {
                for (const auto& system : system_directories) {
                    add(system);
                }
            } else {
                add(std::string(directory));
            }
            if (colon == std::string_view::npos) {
                break;
            }
            list.remove_prefix(colon + 1);
        }
    }
    // Added even when an empty list item already brought them in, so the same path can appear
    // twice.
    for (const auto& system : system_directories) {
        add(system);
    }
    return files;
}

}  // namespace platform
