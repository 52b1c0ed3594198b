#pragma once

// Holders for key material. Their bytes are overwritten with zeros when the holder is destroyed
// or moved from, they never turn into text (no conversion, no stream output), and they compare
// in constant time. Copies are made only on request, through clone().

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>

namespace keelstone::crypto {

namespace detail {
// Overwrites `size` bytes with zeros in a way the optimiser may not remove.
void secure_wipe(void* data, std::size_t size) noexcept;
// Compares `size` bytes in time that depends only on `size`.
[[nodiscard]] bool secure_equal(const void* a, const void* b, std::size_t size) noexcept;
}  // namespace detail

// A variable-size secret on the heap (plaintext opened from an envelope, derived material).
// Move-only; a moved-from holder is empty.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  // `size` zero bytes, to be filled through span().
  explicit SecretBytes(std::size_t size);
  // A holder owning a copy of `bytes`; the caller remains responsible for wiping its own copy.
  [[nodiscard]] static SecretBytes copy_of(std::span<const std::uint8_t> bytes);

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes();

  // An explicit copy of the secret.
  [[nodiscard]] SecretBytes clone() const;

  [[nodiscard]] std::span<std::uint8_t> span() noexcept { return {bytes_.get(), size_}; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept {
    return {bytes_.get(), size_};
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  // Wipes the bytes and releases them; the holder is then empty.
  void clear() noexcept;

  // Holders of different sizes are unequal; equal sizes are compared in constant time.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) noexcept;
  friend std::ostream& operator<<(std::ostream&, const SecretBytes&) = delete;

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_ = 0;
};

// A fixed-size secret held inline (keys, seeds). Starts as N zero bytes.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() noexcept = default;
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = bytes[i];
  }

  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  SecretArray(const SecretArray&) = delete;
  SecretArray& operator=(const SecretArray&) = delete;
  ~SecretArray() { wipe(); }

  // An explicit copy of the secret.
  [[nodiscard]] SecretArray clone() const {
    return SecretArray(std::span<const std::uint8_t, N>(bytes_));
  }

  [[nodiscard]] std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  [[nodiscard]] std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
  [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }

  friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept {
    return detail::secure_equal(a.bytes_.data(), b.bytes_.data(), N);
  }
  friend std::ostream& operator<<(std::ostream&, const SecretArray&) = delete;

 private:
  void wipe() noexcept { detail::secure_wipe(bytes_.data(), N); }

  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace keelstone::crypto
