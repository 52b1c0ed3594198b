/*
 * Builds CoreError's display text by visiting the held alternative with an overload set that has
 * one operator per alternative, each joining a fixed phrase with the alternative's fields.
 * std::visit needs a callable for every alternative, so an alternative added to CoreError without
 * an overload here stops the build.
 */
#include "keelstone/error/core_error.hpp"

namespace keelstone::error {

namespace {

struct MessageOf {
  std::string operator()(const CoreError::InvalidIdentifier& e) const {
    return "invalid " + std::string(e.kind) + " identifier: " + e.reason;
  }
  // For example, requested "2", min "1" and max "1" give "unsupported contract version: 2
  // (supported 1..=1)".
  std::string operator()(const CoreError::UnsupportedVersion& e) const {
    return "unsupported contract version: " + e.requested + " (supported " + e.min + "..=" + e.max +
           ")";
  }
  std::string operator()(const CoreError::CanonicalSerialization& e) const {
    return "canonical serialization failed: " + e.text;
  }
  std::string operator()(const CoreError::SignatureInvalid&) const {
    return "signature verification failed";
  }
  std::string operator()(const CoreError::UnknownAlgorithm& e) const {
    return "unknown or rejected algorithm: " + e.text;
  }
  std::string operator()(const CoreError::Expired& e) const {
    return "envelope expired at " + e.expired_at;
  }
  std::string operator()(const CoreError::NotYetValid& e) const {
    return "envelope is not yet valid until " + e.not_before;
  }
  std::string operator()(const CoreError::EncryptionFailed&) const { return "encryption failed"; }
  std::string operator()(const CoreError::DecryptionFailed&) const { return "decryption failed"; }
  std::string operator()(const CoreError::Validation& e) const {
    return "validation failed: " + e.text;
  }
  std::string operator()(const CoreError::UnknownProduct& e) const {
    return "unknown product: " + e.text;
  }
};

}  // namespace

// The visitor is stateless, so a fresh one is made for each call.
std::string CoreError::message() const { return std::visit(MessageOf{}, value()); }

}  // namespace keelstone::error
