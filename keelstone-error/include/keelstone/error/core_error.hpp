/*
 * Defines CoreError, the core libraries' error type, as a VariantError over eleven small
 * alternative structs, with CoreResult<T> as std::expected over it. Static factories build most
 * alternatives; NotYetValid and UnknownProduct have none and are built by braces through the
 * inherited implicit constructor. The alternatives' fields feed only the display text produced by
 * message(). Equality compares the held alternative and all of its fields.
 */
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "keelstone/error/variant_error.hpp"

namespace keelstone::error {

// The alternatives of CoreError, named through it (CoreError::Expired, ...).
namespace core_error {
struct InvalidIdentifier {
  std::string_view kind;  // static text naming the identifier type
  std::string reason;
  friend bool operator==(const InvalidIdentifier&, const InvalidIdentifier&) = default;
};
// Versions are kept as text and printed as given. The factory fills min and max itself, but
// building the struct directly allows any range.
struct UnsupportedVersion {
  std::string requested;
  std::string min;
  std::string max;
  friend bool operator==(const UnsupportedVersion&, const UnsupportedVersion&) = default;
};
struct CanonicalSerialization {
  std::string text;
  friend bool operator==(const CanonicalSerialization&, const CanonicalSerialization&) = default;
};
// It has no fields, so any two SignatureInvalid errors compare equal.
struct SignatureInvalid {
  friend bool operator==(const SignatureInvalid&, const SignatureInvalid&) = default;
};
struct UnknownAlgorithm {
  std::string text;
  friend bool operator==(const UnknownAlgorithm&, const UnknownAlgorithm&) = default;
};
struct Expired {
  // Text already formatted by the caller, such as a UTC timestamp, placed after "envelope expired
  // at".
  std::string expired_at;
  friend bool operator==(const Expired&, const Expired&) = default;
};
struct NotYetValid {
  std::string not_before;
  friend bool operator==(const NotYetValid&, const NotYetValid&) = default;
};
struct EncryptionFailed {
  friend bool operator==(const EncryptionFailed&, const EncryptionFailed&) = default;
};
struct DecryptionFailed {
  friend bool operator==(const DecryptionFailed&, const DecryptionFailed&) = default;
};
// Free text placed after "validation failed: "; the envelope's context mismatch uses this
// alternative.
struct Validation {
  std::string text;
  friend bool operator==(const Validation&, const Validation&) = default;
};
struct UnknownProduct {
  std::string text;
  friend bool operator==(const UnknownProduct&, const UnknownProduct&) = default;
};
}  // namespace core_error

// The one error type of the core libraries. Each variant has a fixed display message; the
// outer layers show it unchanged, so these texts are what a user finally reads.
class CoreError
    : public VariantError<CoreError, core_error::InvalidIdentifier, core_error::UnsupportedVersion,
                          core_error::CanonicalSerialization, core_error::SignatureInvalid,
                          core_error::UnknownAlgorithm, core_error::Expired,
                          core_error::NotYetValid, core_error::EncryptionFailed,
                          core_error::DecryptionFailed, core_error::Validation,
                          core_error::UnknownProduct> {
 public:
  using InvalidIdentifier = core_error::InvalidIdentifier;
  using UnsupportedVersion = core_error::UnsupportedVersion;
  using CanonicalSerialization = core_error::CanonicalSerialization;
  using SignatureInvalid = core_error::SignatureInvalid;
  using UnknownAlgorithm = core_error::UnknownAlgorithm;
  using Expired = core_error::Expired;
  using NotYetValid = core_error::NotYetValid;
  using EncryptionFailed = core_error::EncryptionFailed;
  using DecryptionFailed = core_error::DecryptionFailed;
  using Validation = core_error::Validation;
  using UnknownProduct = core_error::UnknownProduct;

  using VariantError::VariantError;

  // kind is stored as a view, so the text passed in must outlive the error; string literals do.
  static CoreError invalid_identifier(std::string_view kind, std::string reason) {
    return InvalidIdentifier{kind, std::move(reason)};
  }
  // Always reports the supported range 1..1, so unsupported_version(2) displays "unsupported
  // contract version: 2 (supported 1..=1)"; any other range needs the struct itself.
  static CoreError unsupported_version(std::uint64_t requested) {
    return UnsupportedVersion{std::to_string(requested), "1", "1"};
  }
  static CoreError canonical_serialization(std::string text) {
    return CanonicalSerialization{std::move(text)};
  }
  // Carries no detail, so callers cannot tell which part of a verification failed.
  static CoreError signature_invalid() { return SignatureInvalid{}; }
  static CoreError unknown_algorithm(std::string text) { return UnknownAlgorithm{std::move(text)}; }
  static CoreError expired(std::string expired_at) { return Expired{std::move(expired_at)}; }
  static CoreError encryption_failed() { return EncryptionFailed{}; }
  static CoreError decryption_failed() { return DecryptionFailed{}; }
  static CoreError validation(std::string text) { return Validation{std::move(text)}; }

  // The display message of the variant.
  [[nodiscard]] std::string message() const;
};

// The result type every core function returns; KEELSTONE_TRY passes its error upward.
template <class T>
using CoreResult = std::expected<T, CoreError>;

}  // namespace keelstone::error
