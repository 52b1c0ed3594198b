/*
 * Holds secret bytes in one heap block that is wiped with sodium_memzero before it is released,
 * whether by clear, the destructor or move assignment. Equality and the wipe both go through
 * libsodium.
 */
#include "keelstone/crypto/secret.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

namespace keelstone::crypto {

namespace detail {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) sodium_memzero(data, size);
}

bool secure_equal(const void* a, const void* b, std::size_t size) noexcept {
  // With no bytes the pointers may both be null, which libsodium is never handed.
  if (size == 0) return true;
  return sodium_memcmp(a, b, size) == 0;
}

}  // namespace detail

// A size of zero holds no block, and a new block starts zeroed.
SecretBytes::SecretBytes(std::size_t size)
    : bytes_(size == 0 ? nullptr : std::make_unique<std::uint8_t[]>(size)), size_(size) {}

SecretBytes SecretBytes::copy_of(std::span<const std::uint8_t> bytes) {
  SecretBytes out(bytes.size());
  std::copy(bytes.begin(), bytes.end(), out.bytes_.get());
  return out;
}

// The heap block changes owner on a move, so nothing of the secret stays behind in `other`.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    // The secret this object held is wiped before the other's block takes its place.
    clear();
    bytes_ = std::move(other.bytes_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

SecretBytes SecretBytes::clone() const { return copy_of(span()); }

void SecretBytes::clear() noexcept {
  detail::secure_wipe(bytes_.get(), size_);
  bytes_.reset();
  size_ = 0;
}

bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept {
  // Sizes are compared openly. Only the contents are compared in constant time.
  if (a.size_ != b.size_) return false;
  return detail::secure_equal(a.bytes_.get(), b.bytes_.get(), a.size_);
}

}  // namespace keelstone::crypto
