#include "keelstone/error/core_error.hpp"

#include <gtest/gtest.h>

#include "keelstone/error/try.hpp"

namespace keelstone::error {
namespace {

TEST(CoreErrorTest, DisplaysEveryVariantWithItsFixedMessage) {
  struct Case {
    CoreError error;
    std::string message;
  };
  const Case cases[] = {
      {CoreError::invalid_identifier("Slug", "must not be empty"),
       "invalid Slug identifier: must not be empty"},
      {CoreError::unsupported_version(2), "unsupported contract version: 2 (supported 1..=1)"},
      {CoreError::canonical_serialization("x"), "canonical serialization failed: x"},
      {CoreError::signature_invalid(), "signature verification failed"},
      {CoreError::unknown_algorithm("md5"), "unknown or rejected algorithm: md5"},
      {CoreError::expired("2024-05-01T09:30:00Z"), "envelope expired at 2024-05-01T09:30:00Z"},
      {CoreError::NotYetValid{"2024-05-01T09:30:00Z"},
       "envelope is not yet valid until 2024-05-01T09:30:00Z"},
      {CoreError::encryption_failed(), "encryption failed"},
      {CoreError::decryption_failed(), "decryption failed"},
      {CoreError::validation("signature is not ASCII"), "validation failed: signature is not ASCII"},
      {CoreError::UnknownProduct{"nope"}, "unknown product: nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

CoreResult<int> half(int v) {
  if (v % 2 != 0) return std::unexpected(CoreError::validation("odd"));
  return v / 2;
}

CoreResult<int> quarter(int v) {
  KEELSTONE_TRY_ASSIGN(const int h, half(v));
  KEELSTONE_TRY_ASSIGN(const int q, half(h));
  return q;
}

TEST(CoreErrorTest, TryMacrosPassValuesOnAndReturnTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error().message(), "validation failed: odd");
}

}  // namespace
}  // namespace keelstone::error
