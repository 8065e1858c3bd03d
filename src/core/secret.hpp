#pragma once
// Storage for passwords, keys and decrypted bytes: zeroed before it is released.
#include <cstddef>
#include <string>
#include <string_view>

namespace core {

void secure_zero(void* data, std::size_t size);
void secure_zero(std::string& text);

// A growable byte buffer that never leaves a copy of its content behind when it grows.
class SecureBuffer {
 public:
  SecureBuffer() = default;
  explicit SecureBuffer(std::string_view bytes);
  SecureBuffer(const SecureBuffer& other);
  SecureBuffer(SecureBuffer&& other) noexcept;
  SecureBuffer& operator=(const SecureBuffer& other);
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;
  ~SecureBuffer();

  void append(std::string_view bytes);
  void push_back(char c);
  void reserve(std::size_t capacity);
  void resize(std::size_t size);  // new bytes are zero
  void clear();                   // zeroes the content, keeps the storage

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_ ? data_ : "", size_}; }

 private:
  void grow(std::size_t at_least);
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// An immutable secret text (password, token, key text).
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : buffer_(text) {}
  std::string_view view() const { return buffer_.view(); }
  bool empty() const { return buffer_.empty(); }
  std::size_t size() const { return buffer_.size(); }
  friend bool operator==(const Secret& a, const Secret& b) { return a.view() == b.view(); }

 private:
  SecureBuffer buffer_;
};

}  // namespace core
