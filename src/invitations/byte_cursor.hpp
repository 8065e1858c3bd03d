#pragma once
// A bounds-checked reader over bytes from outside: every length is checked against the bytes
// left before anything is taken, and nothing is allocated from a length the input gives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace outlook_calendar {

class ByteCursor {
 public:
  explicit ByteCursor(std::string_view bytes) : bytes_(bytes) {}

  std::size_t left() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  std::size_t position() const { return pos_; }

  std::optional<std::uint8_t> u8() {
    if (left() < 1) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }
  std::optional<std::uint16_t> u16() {
    if (left() < 2) return std::nullopt;
    const auto v = static_cast<std::uint16_t>(byte(0) | (byte(1) << 8));
    pos_ += 2;
    return v;
  }
  std::optional<std::uint32_t> u32() {
    if (left() < 4) return std::nullopt;
    const std::uint32_t v = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (static_cast<std::uint32_t>(byte(3)) << 24);
    pos_ += 4;
    return v;
  }
  // `n` bytes as a view into the input; absent (and nothing taken) when fewer are left.
  std::optional<std::string_view> take(std::size_t n) {
    if (left() < n) return std::nullopt;
    const std::string_view out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  bool skip(std::size_t n) { return take(n).has_value(); }

 private:
  std::uint32_t byte(std::size_t at) const { return static_cast<unsigned char>(bytes_[pos_ + at]); }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Little-endian numbers at the start of a view (the caller has checked the length).
inline std::uint16_t le16(std::string_view b) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[0]) | (static_cast<unsigned char>(b[1]) << 8));
}
inline std::uint32_t le32(std::string_view b) {
  return static_cast<std::uint32_t>(le16(b)) | (static_cast<std::uint32_t>(le16(b.substr(2))) << 16);
}
inline std::uint64_t le64(std::string_view b) {
  return static_cast<std::uint64_t>(le32(b)) | (static_cast<std::uint64_t>(le32(b.substr(4))) << 32);
}

}  // namespace outlook_calendar
