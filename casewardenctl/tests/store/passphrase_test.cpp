/*
 * Tests read_passphrase, which returns the value of CASEWARDEN_PASSPHRASE verbatim and gives one
 * message for an unset or non-UTF-8 value. It also tests derive_passphrase_key against Argon2id
 * known-answer vectors read from argon2id.json, and checks each detail backend on its own. Further
 * cases cover sensitivity to one-bit changes and the salt-length limits. Passphrase is checked to
 * hold its text exactly, embedded NUL included.
 */
#include "casewardenctl/store/passphrase.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "casewarden/test_support.hpp"
#include "keelstone/json/json.hpp"
#include "store_test_support.hpp"

namespace casewardenctl::store {
namespace {

using testing::bytes_of;
using testing::from_hex;
using testing::kShortSaltMessage;

// ---- read_passphrase ------------------------------------------------------------------------

class ReadPassphraseTest : public ::testing::Test {
 protected:
  // Saves any value set before the test so TearDown can restore it; saved_ stays empty when the
  // variable was unset.
  void SetUp() override {
    if (const char* v = std::getenv(kVariable)) saved_ = std::string(v);
  }
  // Restores or unsets the variable, so values set by these tests never leak into later ones.
  void TearDown() override {
    if (saved_) {
      setenv(kVariable, saved_->c_str(), 1);
    } else {
      unsetenv(kVariable);
    }
  }

  static constexpr const char* kVariable = "CASEWARDEN_PASSPHRASE";

 private:
  std::optional<std::string> saved_;
};

TEST_F(ReadPassphraseTest, ReturnsTheValueExactlyAsSet) {
  const char* const values[] = {
      "",                        // empty is a passphrase like any other
      "correct horse",           //
      "  padded  ",              // never trimmed
      "trailing newline\n",      //
      "p\xC3\xA4ssw\xC3\xB6rd",  // two-byte characters
      "\xF0\x9F\x94\x91 key",    // four-byte character
      "\xEF\xBF\xBF",            // U+FFFF, a noncharacter but valid UTF-8
  };
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // The last argument 1 overwrites the value left by the previous iteration.
    ASSERT_EQ(setenv(kVariable, value, 1), 0);
    const auto passphrase = read_passphrase();
    ASSERT_TRUE(passphrase) << passphrase.error();
    EXPECT_EQ(passphrase->text(), value);
  }
}

TEST_F(ReadPassphraseTest, RefusesUnsetAndNonUtf8ValuesWithOneMessage) {
  const std::string expected =
      "set CASEWARDEN_PASSPHRASE to the workspace passphrase (never passed as a CLI argument, to "
      "keep it out of shell history and process listings)";

  unsetenv(kVariable);
  const auto unset = read_passphrase();
  ASSERT_FALSE(unset);
  EXPECT_TRUE(unset.error().is<CliError::Message>()) << unset.error();
  EXPECT_EQ(unset.error().message(), expected);

  const char* const invalid[] = {
      "\xFF",              // never valid
      "abc\xC3",           // sequence cut short at the end
      "\xC3(",             // continuation byte missing
      "\xC0\xAF",          // overlong "/"
      "\xED\xA0\x80",      // surrogate U+D800
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "ok\x80ok",          // lone continuation byte
  };
  for (const char* value : invalid) {
    // PrintToString escapes the bytes, so an invalid value shows readably in the trace.
    SCOPED_TRACE(::testing::PrintToString(std::string(value)));
    ASSERT_EQ(setenv(kVariable, value, 1), 0);
    const auto passphrase = read_passphrase();
    ASSERT_FALSE(passphrase);
    EXPECT_EQ(passphrase.error().message(), expected);
  }
}

// ---- derive_passphrase_key -------------------------------------------------------------------

struct Argon2Vector {
  std::string password_utf8;
  std::string salt_hex;
  std::string root_key_hex;

  static constexpr std::string_view kJsonName = "Argon2Vector";
  // json_fields maps each JSON key to a member; all three keys are required.
  static constexpr auto json_fields() {
    namespace json = keelstone::json;
    return std::tuple{json::required("password_utf8", &Argon2Vector::password_utf8),
                      json::required("salt_hex", &Argon2Vector::salt_hex),
                      json::required("root_key_hex", &Argon2Vector::root_key_hex)};
  }
};

// The Argon2 parameters are given once for the file and apply to every vector in it.
struct Argon2VectorFile {
  std::uint32_t memory_kib;
  std::uint32_t passes;
  std::uint32_t lanes;
  std::uint32_t output_bytes;
  std::vector<Argon2Vector> vectors;

  static constexpr std::string_view kJsonName = "Argon2VectorFile";
  static constexpr auto json_fields() {
    namespace json = keelstone::json;
    return std::tuple{json::required("memory_kib", &Argon2VectorFile::memory_kib),
                      json::required("passes", &Argon2VectorFile::passes),
                      json::required("lanes", &Argon2VectorFile::lanes),
                      json::required("output_bytes", &Argon2VectorFile::output_bytes),
                      json::required("vectors", &Argon2VectorFile::vectors)};
  }
};

const Argon2VectorFile& vector_file() {
  // The static local makes the file load once, on first use, and be shared by every test.
  static const Argon2VectorFile file =
      casewarden::test_support::read_vectors<Argon2VectorFile>("argon2id.json");
  return file;
}

// Copies the key bytes into a vector so they compare directly with from_hex output.
std::vector<std::uint8_t> key_bytes(const RootKey& key) {
  return {key.span().begin(), key.span().end()};
}

TEST(DerivePassphraseKeyTest, VectorsUseOurParameters) {
  const auto& file = vector_file();
  // If these differed from the constants in use, the known answers would describe other
  // parameters.
  EXPECT_EQ(file.memory_kib, kArgon2MemoryKib);
  EXPECT_EQ(file.passes, kArgon2Passes);
  EXPECT_EQ(file.lanes, kArgon2Lanes);
  EXPECT_EQ(file.output_bytes, kRootKeySize);
  EXPECT_GE(file.vectors.size(), 6U);
}

TEST(DerivePassphraseKeyTest, MatchesKnownAnswers) {
  for (const Argon2Vector& v : vector_file().vectors) {
    SCOPED_TRACE(v.salt_hex);
    const auto key = derive_passphrase_key(v.password_utf8, from_hex(v.salt_hex));
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key_bytes(*key), from_hex(v.root_key_hex));
  }
}

// derive_passphrase_key picks one of two libraries by the salt's length; each must give the
// same answers on its own.
TEST(DerivePassphraseKeyTest, EachBackendMatchesKnownAnswers) {
  int sodium_vectors = 0;
  for (const Argon2Vector& v : vector_file().vectors) {
    SCOPED_TRACE(v.salt_hex);
    const auto salt = from_hex(v.salt_hex);
    const auto expected = from_hex(v.root_key_hex);
    const auto reference = detail::derive_passphrase_key_with(detail::Argon2Backend::kReference,
                                                              v.password_utf8, salt);
    ASSERT_TRUE(reference) << reference.error();
    EXPECT_EQ(key_bytes(*reference), expected);
    // Only 16-byte salts go to the sodium backend, which refuses any other length.
    if (salt.size() == 16) {
      ++sodium_vectors;
      const auto sodium =
          detail::derive_passphrase_key_with(detail::Argon2Backend::kSodium, v.password_utf8, salt);
      ASSERT_TRUE(sodium) << sodium.error();
      EXPECT_EQ(key_bytes(*sodium), expected);
    }
  }
  EXPECT_GE(sodium_vectors, 2);  // among them the empty password
}

TEST(DerivePassphraseKeyTest, BackendsAgreeOnANewWorkspaceSalt) {
  // Sixteen ASCII characters give a sixteen-byte salt, which both backends accept.
  const auto salt = bytes_of("NaCl-16-bytes-ok");
  ASSERT_EQ(salt.size(), 16U);
  // Leading and trailing spaces, non-ASCII bytes and a newline, all fed unchanged to both
  // backends.
  const std::string passphrase = "  \xE2\x80\x83 unicode & spaces \n";
  const auto sodium =
      detail::derive_passphrase_key_with(detail::Argon2Backend::kSodium, passphrase, salt);
  const auto reference =
      detail::derive_passphrase_key_with(detail::Argon2Backend::kReference, passphrase, salt);
  ASSERT_TRUE(sodium) << sodium.error();
  ASSERT_TRUE(reference) << reference.error();
  EXPECT_TRUE(*sodium == *reference);
}

TEST(DerivePassphraseKeyTest, AOneBitChangeOfEitherInputGivesAnotherKey) {
  // Uses the second vector, whose password must be non-empty for the flip below.
  const Argon2Vector& v = vector_file().vectors.at(1);
  const auto salt = from_hex(v.salt_hex);
  const auto expected = from_hex(v.root_key_hex);

  std::string password = v.password_utf8;
  // Flips the lowest bit of the first password byte.
  password[0] = static_cast<char>(password[0] ^ 0x01);
  const auto other_password = derive_passphrase_key(password, salt);
  ASSERT_TRUE(other_password) << other_password.error();
  EXPECT_NE(key_bytes(*other_password), expected);

  auto other_salt_bytes = salt;
  // Flips the top bit of the last salt byte; the length, and so the backend choice, stays the
  // same.
  other_salt_bytes.back() ^= 0x80;
  const auto other_salt = derive_passphrase_key(v.password_utf8, other_salt_bytes);
  ASSERT_TRUE(other_salt) << other_salt.error();
  EXPECT_NE(key_bytes(*other_salt), expected);
  EXPECT_NE(key_bytes(*other_salt), key_bytes(*other_password));
}

TEST(DerivePassphraseKeyTest, RefusesSaltsShorterThanEightBytes) {
  // Sizes 0 through 7 all fail with the same message; 8 bytes is the shortest salt accepted.
  for (std::size_t size = 0; size < 8; ++size) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> salt(size, 0x5a);
    const auto key = derive_passphrase_key("passphrase", salt);
    ASSERT_FALSE(key);
    EXPECT_TRUE(key.error().is<CliError::Message>()) << key.error();
    EXPECT_EQ(key.error().message(), kShortSaltMessage);
  }
}

TEST(DerivePassphraseKeyTest, SodiumBackendTakesOnlySixteenByteSalts) {
  // A nine-byte salt passes the eight-byte minimum of derive_passphrase_key, but the sodium
  // backend refuses it.
  const auto key = detail::derive_passphrase_key_with(detail::Argon2Backend::kSodium, "x",
                                                      bytes_of("nine-byte"));
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message(),
            "passphrase key derivation failed: libsodium takes only a 16-byte salt");
}

TEST(PassphraseTest, HoldsItsTextExactly) {
  // The explicit length 15 keeps the embedded NUL and the bytes after it: 4 + 1 + 8 + 2. The const
  // char* constructor alone would stop at "with".
  const std::string text("with\0nul and \xC3\xA9", 15);
  const Passphrase passphrase = Passphrase::from_text(text);
  EXPECT_EQ(passphrase.text(), text);
  Passphrase moved = Passphrase::from_text("moved");
  // The moved-to Passphrase holds the source's text.
  const Passphrase target = std::move(moved);
  EXPECT_EQ(target.text(), "moved");
  EXPECT_TRUE(Passphrase::from_text("").text().empty());
}

}  // namespace
}  // namespace casewardenctl::store
