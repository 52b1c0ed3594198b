/*
 * Checks CoreError's display text for every alternative, its equality by alternative and fields,
 * and KEELSTONE_TRY_ASSIGN through two small functions that halve a number and fail on odd input.
 */
#include "keelstone/error/core_error.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>

#include "keelstone/error/try.hpp"

namespace keelstone::error {
namespace {

TEST(CoreErrorTest, DisplaysEveryVariantWithItsFixedMessage) {
  struct Case {
    CoreError error;
    std::string message;
  };
  // One entry for each of the eleven alternatives; NotYetValid and UnknownProduct have no factory,
  // so they are built with braces.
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
      {CoreError::validation("signature is not ASCII"),
       "validation failed: signature is not ASCII"},
      {CoreError::UnknownProduct{"nope"}, "unknown product: nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

// Equality is by alternative and fields, not by display text: each error equals a copy of itself
// and nothing else in the table, including an error of another alternative or with other fields.
TEST(CoreErrorTest, ComparesByAlternativeAndFields) {
  // Neighbouring entries differ in just one field (kind, reason, requested, max or text). For
  // example, the brace-built UnsupportedVersion differs from unsupported_version(2) only in its
  // max.
  const CoreError errors[] = {
      CoreError::invalid_identifier("Slug", "must not be empty"),
      CoreError::invalid_identifier("KeyId", "must not be empty"),
      CoreError::invalid_identifier("Slug", "too long"),
      CoreError::unsupported_version(2),
      CoreError::unsupported_version(3),
      CoreError::UnsupportedVersion{"2", "1", "2"},
      CoreError::canonical_serialization("x"),
      CoreError::signature_invalid(),
      CoreError::unknown_algorithm("x"),
      CoreError::expired("2024-05-01T09:30:00Z"),
      CoreError::NotYetValid{"2024-05-01T09:30:00Z"},
      CoreError::encryption_failed(),
      CoreError::decryption_failed(),
      CoreError::validation("x"),
      CoreError::validation("y"),
      CoreError::UnknownProduct{"x"},
  };
  for (std::size_t i = 0; i < std::size(errors); ++i) {
    // The copy must equal its source; every other entry must differ from it.
    const CoreError copy = errors[i];
    EXPECT_EQ(copy, errors[i]);
    for (std::size_t j = 0; j < std::size(errors); ++j) {
      if (i == j) continue;
      EXPECT_NE(errors[i], errors[j]) << i << " vs " << j;
    }
  }
}

// Fails with a Validation error on any odd value, negative ones included, since -3 % 2 is -1; zero
// halves to zero.
CoreResult<int> half(int v) {
  if (v % 2 != 0) return std::unexpected(CoreError::validation("odd"));
  return v / 2;
}

// 8 gives 4 and then 2. 6 gives 3, and then the second half() fails, so its error returns
// unchanged and the final return is never reached.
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
