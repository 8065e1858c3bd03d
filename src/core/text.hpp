#pragma once
// Small text helpers shared by every subsystem. Texts are UTF-8.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace core {

// True for the code points with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes White_Space code points at both ends.
std::string_view trim_white_space(std::string_view text);

// True when the text contains a White_Space code point anywhere.
bool contains_white_space(std::string_view text);

// Decodes one UTF-8 scalar value at `pos`, advancing it; absent on malformed input.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

bool is_valid_utf8(std::string_view text);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t c);

// Number of Unicode scalar values; malformed bytes count one each.
std::size_t count_code_points(std::string_view text);

// Length in UTF-16 code units; a malformed byte counts as one unit (as U+FFFD would).
std::size_t utf16_units(std::string_view text);

// Lower-cases A-Z only; every other byte stays.
std::string ascii_lower(std::string_view text);

bool ascii_iequals(std::string_view a, std::string_view b);

std::string to_hex(std::string_view bytes);

// True when the text holds a C0 control, DEL or a C1 control (U+0080..U+009F).
bool has_control_character(std::string_view text);

// The pieces between runs of White_Space code points; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// Full Unicode lower-casing without language tailoring (the default mappings of SpecialCasing,
// final sigma included); malformed bytes are kept as they are. In text_case.cpp, which needs
// GLib's character tables.
std::string lower_case(std::string_view text);

// An unsigned 32-bit decimal as the standard parsers read it: one optional "+", then digits.
std::optional<std::uint32_t> parse_u32(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace core
