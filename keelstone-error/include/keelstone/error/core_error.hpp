#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "keelstone/error/variant_error.hpp"

namespace keelstone::error {

// The one error type of the core libraries. Each variant has a fixed display message; the
// outer layers show it unchanged, so these texts are what a user finally reads.
class CoreError : public VariantError<CoreError> {
 public:
  struct InvalidIdentifier {
    std::string_view kind;  // static text naming the identifier type
    std::string reason;
  };
  struct UnsupportedVersion {
    std::string requested;
    std::string min;
    std::string max;
  };
  struct CanonicalSerialization {
    std::string text;
  };
  struct SignatureInvalid {};
  struct UnknownAlgorithm {
    std::string text;
  };
  struct Expired {
    std::string expired_at;
  };
  struct NotYetValid {
    std::string not_before;
  };
  struct EncryptionFailed {};
  struct DecryptionFailed {};
  struct Validation {
    std::string text;
  };
  struct UnknownProduct {
    std::string text;
  };

  using Variant = std::variant<InvalidIdentifier, UnsupportedVersion, CanonicalSerialization,
                               SignatureInvalid, UnknownAlgorithm, Expired, NotYetValid,
                               EncryptionFailed, DecryptionFailed, Validation, UnknownProduct>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> CoreError(V&& v)
      : value_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  static CoreError invalid_identifier(std::string_view kind, std::string reason) {
    return InvalidIdentifier{kind, std::move(reason)};
  }
  static CoreError unsupported_version(std::uint64_t requested) {
    return UnsupportedVersion{std::to_string(requested), "1", "1"};
  }
  static CoreError canonical_serialization(std::string text) {
    return CanonicalSerialization{std::move(text)};
  }
  static CoreError signature_invalid() { return SignatureInvalid{}; }
  static CoreError unknown_algorithm(std::string text) { return UnknownAlgorithm{std::move(text)}; }
  static CoreError expired(std::string expired_at) { return Expired{std::move(expired_at)}; }
  static CoreError encryption_failed() { return EncryptionFailed{}; }
  static CoreError decryption_failed() { return DecryptionFailed{}; }
  static CoreError validation(std::string text) { return Validation{std::move(text)}; }

  [[nodiscard]] const Variant& value() const { return value_; }

  // The display message of the variant.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const CoreError& a, const CoreError& b) {
    return a.message() == b.message() && a.value_.index() == b.value_.index();
  }

 private:
  Variant value_;
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

}  // namespace keelstone::error
