/*
 * Wipes secret bytes through libsodium's sodium_memzero, a clearing call the optimiser does not
 * drop, and builds a malloc-backed byte buffer on it. Construction and copying go through append,
 * which calls grow when room runs out. Storage is zeroed over its full capacity before it is
 * freed, on growth, move assignment and destruction alike.
 */
#include "core/secret.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace core {

void secure_zero(void* data, std::size_t size) {
  if (data && size) sodium_memzero(data, size);
}

void secure_zero(std::string& text) {
  // Zero the whole allocation, not only the used part.
  text.resize(text.capacity());
  // The resize above stays within the capacity, so it cannot reallocate and leave the old block
  // behind unzeroed.
  secure_zero(text.data(), text.size());
  text.clear();
}

SecureBuffer::SecureBuffer(std::string_view bytes) { append(bytes); }

SecureBuffer::SecureBuffer(const SecureBuffer& other) { append(other.view()); }

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecureBuffer& SecureBuffer::operator=(const SecureBuffer& other) {
  if (this != &other) {
    // The old content is zeroed but the storage is kept, so append allocates only when the copy
    // needs more room.
    clear();
    append(other.view());
  }
  return *this;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  if (this != &other) {
    secure_zero(data_, capacity_);
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecureBuffer::~SecureBuffer() {
  secure_zero(data_, capacity_);
  std::free(data_);
}

// Capacity doubles from 64, so a first request for 100 bytes allocates 128. A fresh block is used
// because realloc could move the data and free the old block unzeroed. A failed allocation throws
// before any member changes.
void SecureBuffer::grow(std::size_t at_least) {
  std::size_t capacity = capacity_ ? capacity_ : 64;
  while (capacity < at_least) capacity *= 2;
  char* fresh = static_cast<char*>(std::malloc(capacity));
  if (!fresh) throw std::bad_alloc();
  if (size_) std::memcpy(fresh, data_, size_);
  secure_zero(data_, capacity_);
  std::free(data_);
  data_ = fresh;
  capacity_ = capacity;
}

void SecureBuffer::reserve(std::size_t capacity) {
  if (capacity > capacity_) grow(capacity);
}

void SecureBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (size_ + bytes.size() > capacity_) grow(size_ + bytes.size());
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecureBuffer::push_back(char c) { append(std::string_view(&c, 1)); }

void SecureBuffer::resize(std::size_t size) {
  if (size > capacity_) grow(size);
  if (size > size_) std::memset(data_ + size_, 0, size - size_);
  else secure_zero(data_ + size, size_ - size);
  size_ = size;
}

void SecureBuffer::clear() {
  secure_zero(data_, size_);
  size_ = 0;
}

}  // namespace core
