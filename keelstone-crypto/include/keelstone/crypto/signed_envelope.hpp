#pragma once

// A payload record carried in clear with an Ed25519 signature over the canonical JSON of
// everything else in the envelope: readable, but tamper-evident.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/canonical.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/crypto/sign.hpp"
#include "keelstone/error/core_error.hpp"
#include "keelstone/error/try.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::crypto {

// The signed part of a SignedEnvelope<P>, never stored. Every field is always written (no
// expiry and no previous hash as null, no associated data as []), and its canonical bytes are
// the signed message, so adding, removing or changing any of them breaks the signature.
template <class P>
struct SignedEnvelopeBody {
  std::uint16_t format_version;
  contracts::EnvelopeId envelope_id;
  contracts::KeyId key_id;
  contracts::Timestamp created_at;
  std::optional<contracts::Timestamp> expires_at;
  std::vector<std::string> associated_data;
  P payload;
  std::optional<ContentHash> previous_hash;

  static constexpr std::string_view kJsonName = "SignedEnvelopeBody";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("format_version", &SignedEnvelopeBody::format_version),
        json::required("envelope_id", &SignedEnvelopeBody::envelope_id),
        json::required("key_id", &SignedEnvelopeBody::key_id),
        json::required("created_at", &SignedEnvelopeBody::created_at),
        json::nullable("expires_at", &SignedEnvelopeBody::expires_at),
        json::defaulted_written("associated_data", &SignedEnvelopeBody::associated_data),
        json::required("payload", &SignedEnvelopeBody::payload),
        json::nullable("previous_hash", &SignedEnvelopeBody::previous_hash)};
  }
};

// P is any record with a JSON writer and reader. The envelope is a plain value: reading it from
// JSON checks only its shape; verify() decides whether the payload may be trusted.
template <class P>
struct SignedEnvelope {
  std::uint16_t format_version;
  contracts::EnvelopeId envelope_id;
  contracts::KeyId key_id;
  contracts::Timestamp created_at;
  std::optional<contracts::Timestamp> expires_at;
  std::vector<std::string> associated_data;
  P payload;
  std::optional<ContentHash> previous_hash;
  Signature signature;

  // Signs `payload` under `signing_key` with a fresh envelope identifier, no expiry and no
  // previous hash. `key_id` names the key for readers; `associated_data` names the context and
  // must be given again, identically, to verify(). Fails only with CanonicalSerialization (a
  // payload holding a floating-point number or two keys equal after composition).
  [[nodiscard]] static CoreResult<SignedEnvelope> sign(P payload, contracts::KeyId key_id,
                                                       const SigningKey& signing_key,
                                                       contracts::Timestamp created_at,
                                                       std::vector<std::string> associated_data) {
    SignedEnvelopeBody<P> body{
        kEnvelopeFormatVersion,
        contracts::EnvelopeId::new_id(),
        key_id,
        created_at,
        std::nullopt,
        std::move(associated_data),
        std::move(payload),
        std::nullopt,
    };
    KEELSTONE_TRY_ASSIGN(Signature signature, sign_canonical(signing_key, body));
    return SignedEnvelope{
        body.format_version,     body.envelope_id,   body.key_id,
        body.created_at,         body.expires_at,    std::move(body.associated_data),
        std::move(body.payload), body.previous_hash, signature,
    };
  }

  // Succeeds when the envelope may be trusted; the first failing check decides:
  //   format version other than 1      -> UnsupportedVersion
  //   associated data not exactly `expected_associated_data` (count, order, bytes) -> Validation
  //   body without a canonical form    -> CanonicalSerialization
  //   signature not valid for the body under `verifying_key` -> SignatureInvalid
  //   `now` strictly after expires_at  -> Expired (checked only once the signature holds, so a
  //                                       forged expiry is reported as a bad signature)
  // The creation time is not compared with `now`; previous_hash is authenticated, never followed.
  [[nodiscard]] CoreResult<void> verify(
      const VerifyingKey& verifying_key, const contracts::Timestamp& now,
      std::span<const std::string> expected_associated_data) const {
    KEELSTONE_TRY(detail::check_format_version(format_version));
    KEELSTONE_TRY(detail::check_associated_data(associated_data, expected_associated_data));
    KEELSTONE_TRY_ASSIGN(const Bytes message, to_canonical_bytes(body()));
    KEELSTONE_TRY(verifying_key.verify_bytes(message, signature));
    KEELSTONE_TRY(detail::check_not_expired(expires_at, now));
    return {};
  }

  // A copy of everything but the signature, as stored (format version as stored, too).
  [[nodiscard]] SignedEnvelopeBody<P> body() const {
    return SignedEnvelopeBody<P>{format_version, envelope_id,     key_id,  created_at,
                                 expires_at,     associated_data, payload, previous_hash};
  }

  static constexpr std::string_view kJsonName = "SignedEnvelope";
  static constexpr auto json_fields() {
    return std::tuple{json::required("format_version", &SignedEnvelope::format_version),
                      json::required("envelope_id", &SignedEnvelope::envelope_id),
                      json::required("key_id", &SignedEnvelope::key_id),
                      json::required("created_at", &SignedEnvelope::created_at),
                      json::optional("expires_at", &SignedEnvelope::expires_at),
                      json::defaulted("associated_data", &SignedEnvelope::associated_data),
                      json::required("payload", &SignedEnvelope::payload),
                      json::optional("previous_hash", &SignedEnvelope::previous_hash),
                      json::required("signature", &SignedEnvelope::signature)};
  }
};

}  // namespace keelstone::crypto
