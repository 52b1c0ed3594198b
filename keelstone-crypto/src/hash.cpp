/*
 * Parses, prints and compares content hashes written as an algorithm name, a colon and the digest
 * in hex, and computes BLAKE3 digests either in one call or streamed through a hasher. Parsing
 * reads the name against the JSON words of the hash algorithms and the digest through the shared
 * pair decoder, and printing writes the same two parts back. The JSON reader and writer go through
 * that same text form.
 */
#include "keelstone/crypto/hash.hpp"

#include <blake3.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <utility>

#include "hex_pairs.hpp"
#include "keelstone/contracts/debug_quote.hpp"
#include "keelstone/crypto/hex.hpp"
#include "keelstone/crypto/secret.hpp"

namespace keelstone::crypto {

using error::CoreError;
using error::CoreResult;

CoreResult<ContentHash> ContentHash::from_str(std::string_view text) {
  // The first colon splits the text, so any later colon falls in the hex part and fails the length
  // or hex check.
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    return std::unexpected(CoreError::validation("content hash must be 'algorithm:hex', got " +
                                                 contracts::debug_quote(text)));
  }
  const std::string_view name = text.substr(0, colon);
  const auto algorithms = json::enum_values<HashAlgorithm>();
  // Each algorithm is matched by its JSON word, so the accepted names are exactly the ones
  // json_write prints.
  const auto algorithm = std::ranges::find(algorithms, name, json::json_word<HashAlgorithm>);
  if (algorithm == algorithms.end()) {
    return std::unexpected(CoreError::unknown_algorithm(std::string(name)));
  }
  const std::string_view hex = text.substr(colon + 1);
  // The decoder reads pairs without checking bounds, so the length must be exactly twice the
  // digest size first.
  if (hex.size() != 2 * kDigestSize) {
    return std::unexpected(CoreError::validation(
        "content hash digest must be 64 hex characters, got " + std::to_string(hex.size())));
  }
  Digest digest{};
  if (auto r = detail::hex_decode_pairs(hex, digest, "content hash digest is not ASCII",
                                        "invalid hex in content hash: ");
      !r) {
    // Copied, not moved: GCC 12 reports a false maybe-uninitialized on the move when optimising.
    return std::unexpected(r.error());
  }
  return ContentHash(*algorithm, digest);
}

std::string ContentHash::to_hex() const { return hex_encode(digest_); }

std::string ContentHash::to_string() const {
  std::string out(json::json_word(algorithm_));
  out += ':';
  out += to_hex();
  return out;
}

// A differing algorithm returns at once. Only the digest comparison takes the same time wherever
// the bytes differ.
bool ContentHash::ct_eq(const ContentHash& other) const noexcept {
  if (algorithm_ != other.algorithm_) return false;
  return detail::secure_equal(digest_.data(), other.digest_.data(), kDigestSize);
}

std::ostream& operator<<(std::ostream& os, const ContentHash& hash) {
  return os << hash.to_string();
}

ContentHash blake3_hash(std::span<const std::uint8_t> bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  ContentHash::Digest digest;
  blake3_hasher_finalize(&hasher, digest.data(), digest.size());
  return ContentHash::from_parts(HashAlgorithm::kBlake3, digest);
}

// The C state has no name of its own to declare in the header.
struct Blake3Hasher::State {
  blake3_hasher hasher;
};

// The C state lives on the heap behind a pointer, so a move hands it over without copying the
// hasher.
Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) {
  blake3_hasher_init(&state_->hasher);
}

Blake3Hasher::Blake3Hasher(Blake3Hasher&& other) noexcept = default;
Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&& other) noexcept = default;
Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size());
}

// BLAKE3's finalize reads the state without changing it, so update may still be called afterwards
// and a later finalize covers all the bytes so far.
ContentHash Blake3Hasher::finalize() const {
  ContentHash::Digest digest;
  blake3_hasher_finalize(&state_->hasher, digest.data(), digest.size());
  return ContentHash::from_parts(HashAlgorithm::kBlake3, digest);
}

json::Result<ContentHash> json_read(json::Input& in, json::As<ContentHash>) {
  auto text = in.get_string();
  if (!text) return std::unexpected(std::move(text).error());
  auto hash = ContentHash::from_str(*text);
  // The parse message is reported through the input's own error rather than as a core error.
  if (!hash) return std::unexpected(in.error(hash.error().message()));
  return *hash;
}

void json_write(json::Sink& out, const ContentHash& hash) { out.string(hash.to_string()); }

}  // namespace keelstone::crypto
