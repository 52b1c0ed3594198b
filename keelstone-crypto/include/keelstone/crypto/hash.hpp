#pragma once

// Content hashes: a digest tagged with its algorithm, with one text form, "algorithm:hex".
// BLAKE3 is the only algorithm computed; "sha256" is accepted when reading so that such a value
// can be represented.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "keelstone/error/core_error.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::crypto {

enum class HashAlgorithm : std::uint8_t { kBlake3, kSha256 };

// The algorithm's name in the text form of a hash, "blake3" or "sha256" (json::json_word).
constexpr std::array<std::string_view, 2> json_words(HashAlgorithm) { return {"blake3", "sha256"}; }
using json::PrintTo;

// An algorithm and a 32-byte digest. A plain value, copied freely; every instance is valid.
class ContentHash {
 public:
  static constexpr std::size_t kDigestSize = 32;
  using Digest = std::array<std::uint8_t, kDigestSize>;

  // A hash from its parts, for digests computed or stored elsewhere.
  [[nodiscard]] static ContentHash from_parts(HashAlgorithm algorithm, const Digest& digest) {
    return ContentHash(algorithm, digest);
  }

  // Parses "algorithm:hex" (algorithm "blake3" or "sha256", exactly; 64 hex digits in either
  // case). Errors: Validation when there is no ":", when the digest is not 64 bytes long, when a
  // two-byte pair of it is not valid UTF-8 on its own or not two hex digits; UnknownAlgorithm
  // (holding the name as written) for any other name. The first failing check decides.
  [[nodiscard]] static error::CoreResult<ContentHash> from_str(std::string_view text);

  [[nodiscard]] HashAlgorithm algorithm() const noexcept { return algorithm_; }
  [[nodiscard]] const Digest& digest() const noexcept { return digest_; }

  // The digest as 64 lower-case hex digits.
  [[nodiscard]] std::string to_hex() const;
  // The text form: the algorithm's name, ":", to_hex().
  [[nodiscard]] std::string to_string() const;

  // True when algorithm and digest are the same. Unequal algorithms return at once; digests are
  // compared in full, in time independent of where they differ.
  [[nodiscard]] bool ct_eq(const ContentHash& other) const noexcept;

  // The same comparison as ct_eq.
  friend bool operator==(const ContentHash& a, const ContentHash& b) noexcept { return a.ct_eq(b); }

 private:
  ContentHash(HashAlgorithm algorithm, const Digest& digest)
      : algorithm_(algorithm), digest_(digest) {}

  HashAlgorithm algorithm_;
  Digest digest_;
};

// The text form of the hash.
std::ostream& operator<<(std::ostream& os, const ContentHash& hash);

// BLAKE3 (unkeyed, 32-byte output) of `bytes`.
[[nodiscard]] ContentHash blake3_hash(std::span<const std::uint8_t> bytes);

// BLAKE3 of a byte string handed over in pieces, for content too large to hold at once: the
// pieces, concatenated in the order given, hash exactly as blake3_hash of the whole, however
// they are cut. Movable, not copyable; a moved-from hasher may only be destroyed or assigned to.
class Blake3Hasher {
 public:
  Blake3Hasher();
  Blake3Hasher(Blake3Hasher&& other) noexcept;
  Blake3Hasher& operator=(Blake3Hasher&& other) noexcept;
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;
  ~Blake3Hasher();

  // Appends `bytes` to the content hashed so far.
  void update(std::span<const std::uint8_t> bytes);
  // The hash of everything appended so far. The hasher is unchanged: more may be appended after.
  [[nodiscard]] ContentHash finalize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// JSON: a string holding the text form; reading refuses what ContentHash::from_str refuses, with
// the error's display message.
[[nodiscard]] json::Result<ContentHash> json_read(json::Input& in, json::As<ContentHash>);
void json_write(json::Sink& out, const ContentHash& hash);

}  // namespace keelstone::crypto
