/*
 * Keystore files are written into a temporary directory, opened again, and judged by the phrase
 * that comes back or by the exact error text. They come from two sources: CreateKeystore, whose
 * output form is pinned down to the byte layout, and ForeignKeystore, which runs scrypt and
 * AES-GCM itself so that the reader is tested on something its own writer did not make. Error
 * tests start from a foreign document that opens and change one thing in it. Error strings are
 * compared in full in most places, so rewording a message in the wallet code means changing it
 * here too.
 */
#include "core/wallet/keystore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/common/hex.hpp"
#include "core/crypto/aead.hpp"
#include "core/crypto/digest.hpp"
#include "core/crypto/kdf.hpp"
#include "core/wallet/files.hpp"
#include "testutil/testutil.hpp"

namespace orvane::wallet {
namespace {

namespace fs = std::filesystem;

// An array and not a pointer, so that sizeof gives its length: 75 characters plus the terminating
// zero. The file form test computes the ciphertext length from it.
const char kPhrase[] =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before the caller opens it. Earlier content is replaced.
void WriteAll(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600. If stat
// fails, the zeroed struct makes the result 0.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A keystore made the way another tool might: cheap scrypt cost, keys in another order,
// upper-case hex, members the wallet does not know.
nlohmann::json ForeignKeystore(const std::string& secret, const std::string& password) {
  // Half the length of the 32-byte salt that CreateKeystore writes, so opening this file also
  // shows that the salt length is not fixed. Its hex form is "5a5a...", which has letters for
  // upper() to change.
  std::vector<uint8_t> salt(16, 0x5a);
  std::vector<uint8_t> nonce(12, 0xa5);
  auto key = crypto::Scrypt(crypto::AsBytes(password), salt, 1024, 8, 1, 32);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_TRUE(key);
  auto sealed = crypto::AesGcmSeal(*key, nonce, crypto::AsBytes(secret));
  EXPECT_TRUE(sealed);
  auto upper = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // nlohmann::json keeps object members sorted by name, so the dumped text begins with "comment"
  // and ends with "version" whatever the order here.
  return {{"scrypt_p", 1},          {"scrypt_r", 8},
          {"scrypt_n", 1024},       {"nonce", HexEncode(nonce)},
          {"salt", upper(HexEncode(salt))}, {"encrypted_seed", HexEncode(*sealed)},
          {"version", 1},           {"comment", "made elsewhere"}};
}

TEST(KeystoreTest, RoundTripAndFileForm) {
  testutil::TempDir dir;
  // Neither "a" nor "b" exists yet, so CreateKeystore has to make two levels of folders, and the
  // mode of each is checked below.
  fs::path folder = dir.path() / "a" / "b";
  std::string path = (folder / "keystore.json").string();
  ASSERT_OK(CreateKeystore(path, kPhrase, "correct horse"));

  auto opened = OpenKeystore(path, "correct horse");
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, kPhrase);

  std::string text = ReadAll(path);
  // regex_match needs the whole file to fit, so member order, indentation and the missing final
  // newline are all fixed. The ciphertext is the phrase plus a 16-byte tag: 75 + 16 = 91 bytes, or
  // 182 hex digits. The salt is 32 bytes and the nonce 12.
  std::regex form(
      "\\{\n"
      "  \"version\": 1,\n"
      "  \"encrypted_seed\": \"[0-9a-f]{" + std::to_string(2 * (sizeof kPhrase - 1 + 16)) + "}\",\n"
      "  \"salt\": \"[0-9a-f]{64}\",\n"
      "  \"nonce\": \"[0-9a-f]{24}\",\n"
      "  \"scrypt_n\": 32768,\n"
      "  \"scrypt_r\": 8,\n"
      "  \"scrypt_p\": 1\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(text, form)) << text;
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(folder.parent_path()), 0700u);

  // A second write over the first: fresh salt, nonce and ciphertext; an existing file that
  // others could read is made private.
  chmod(path.c_str(), 0644);
  ASSERT_OK(CreateKeystore(path, kPhrase, "correct horse"));
  // `text` was read before the second write, so it still holds the first file.
  auto first = nlohmann::json::parse(text);
  auto second = nlohmann::json::parse(ReadAll(path));
  // The password is the same both times. Repeating salt and nonce would encrypt twice under one
  // key and nonce, which AES-GCM must not do.
  for (const char* key : {"salt", "nonce", "encrypted_seed"}) EXPECT_NE(first[key], second[key]) << key;
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(*OpenKeystore(path, "correct horse"), kPhrase);
}

TEST(KeystoreTest, WrongPasswordOrChangedBytes) {
  testutil::TempDir dir;
  fs::path path = dir.path() / "keystore.json";
  auto doc = ForeignKeystore(kPhrase, "password1");
  WriteAll(path, doc.dump());
  // Shows that the untouched document opens, so the refusals below come from the change made in
  // each.
  ASSERT_OK(OpenKeystore(path.string(), "password1"));

  // A wrong key and altered ciphertext both surface as a failed tag check, so one message covers
  // the two. The ASSERT inside leaves only the lambda, not the test.
  auto expect_refused = [&](const nlohmann::json& d, const std::string& password) {
    WriteAll(path, d.dump());
    auto r = OpenKeystore(path.string(), password);
    ASSERT_FALSE(r) << d.dump();
    EXPECT_EQ(r.error().message(), "wrong password or corrupted keystore");
  };
  expect_refused(doc, "password2");
  expect_refused(doc, "");
  auto changed = doc;
  std::string ct = changed["encrypted_seed"];
  // Flips to a digit that is sure to differ. The text stays valid hex of the same length, so the
  // failure comes from decryption and not from decoding.
  ct[5] = ct[5] == '0' ? '1' : '0';
  changed["encrypted_seed"] = ct;
  expect_refused(changed, "password1");
  auto short_ct = doc;
  // 30 digits are 15 bytes, one less than the 16-byte tag.
  short_ct["encrypted_seed"] = std::string(ct.substr(0, 30));  // shorter than the tag
  expect_refused(short_ct, "password1");
}

TEST(KeystoreTest, OpenErrors) {
  testutil::TempDir dir;
  fs::path path = dir.path() / "keystore.json";
  const auto base = ForeignKeystore(kPhrase, "password1");
  // Copies the good document and replaces or removes a single member, so the error can be traced
  // to that member.
  auto with = [&](const char* key, nlohmann::json value) {
    auto d = base;
    if (value.is_discarded()) {
      d.erase(key);
    } else {
      d[key] = value;
    }
    return d.dump();
  };
  // The discarded value serves as the mark for "remove this member", since null would itself be a
  // legal JSON value to store.
  const auto absent = nlohmann::json(nlohmann::json::value_t::discarded);
  auto costly = base;
  // N·r·p is 524288 · 8 · 4 = 16777216, twice the work bound, while the memory, 128 · 8 · (524288
  // + 4) bytes, is only about half of its own bound.
  costly["scrypt_n"] = int64_t{1} << 19;
  costly["scrypt_p"] = 4;
  // A missing number reads as 0, which is why "{}" reports version 0 and a missing scrypt_n
  // reports N as 0. Numbers are held in 64 bits: 2^40 for p is printed whole and not cut down to
  // 0. With r=8192 the memory is 128 · 8192 · (1024 + 1) = 1074790400 bytes, over the limit only
  // because p is counted, and the work is exactly at its bound.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"not json", "parse keystore: parse error at line 1, column 2: syntax error while parsing "
                   "value - invalid literal; last read: 'no'"},
      {"[1]", "parse keystore: not a JSON object"},
      {with("version", "1"), "parse keystore: \"version\" must be an integer"},
      {with("scrypt_n", 1.5), "parse keystore: \"scrypt_n\" must be an integer"},
      {with("version", 2), "unsupported keystore version: 2"},
      {with("version", absent), "unsupported keystore version: 0"},
      {"{}", "unsupported keystore version: 0"},
      {with("salt", "zz"), "invalid salt: invalid byte: U+007A 'z'"},
      {with("salt", "abc"), "invalid salt: odd length hex string"},
      {with("scrypt_n", 1000), "scrypt: N must be a power of two from 2 to 1048576, got 1000"},
      {with("scrypt_n", 1), "scrypt: N must be a power of two from 2 to 1048576, got 1"},
      {with("scrypt_n", absent), "scrypt: N must be a power of two from 2 to 1048576, got 0"},
      {with("scrypt_n", int64_t{1} << 21),
       "scrypt: N must be a power of two from 2 to 1048576, got 2097152"},
      {with("scrypt_r", 0), "scrypt: r and p must be positive, got r=0 p=1"},
      {with("scrypt_p", -1), "scrypt: r and p must be positive, got r=8 p=-1"},
      {with("scrypt_p", int64_t{1} << 40), "scrypt: p must be at most 16, got 1099511627776"},
      {with("scrypt_p", 120), "scrypt: p must be at most 16, got 120"},
      // Within the memory bound, past the work bound.
      {costly.dump(),
       "scrypt: parameters need more work than N·r·p = 8388608 (N=524288, r=8, p=4)"},
      // The largest p passes the checks; the key it gives is not the file's.
      {with("scrypt_p", 16), "wrong password or corrupted keystore"},
      {with("scrypt_r", 1 << 13),
       "scrypt: parameters need more than 1073741824 bytes of memory (N=1024, r=8192, p=1)"},
      {with("nonce", "xyz"), "invalid nonce: invalid byte: U+0078 'x'"},
      {with("nonce", "00"), "invalid nonce: got 1 bytes, want 12"},
      {with("nonce", std::string(26, '0')), "invalid nonce: got 13 bytes, want 12"},
      {with("encrypted_seed", "q"), "invalid ciphertext: invalid byte: U+0071 'q'"},
  };
  // The password is the right one for the base document, so what is refused is the text.
  for (const auto& c : cases) {
    WriteAll(path, c.text);
    auto r = OpenKeystore(path.string(), "password1");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }

  // One byte past the limit. The error is a read error, not a parse error, so the size is checked
  // before the content is looked at.
  WriteAll(path, std::string(kMaxWalletFileBytes + 1, ' '));
  EXPECT_EQ(OpenKeystore(path.string(), "password1").error().message(),
            "read keystore: read " + path.string() + ": larger than 65536 bytes");
  // symlink fails if the name is taken, so the old file goes first. /dev/zero has no end; the
  // expected message shows the link is refused on opening, before the size limit comes into play.
  fs::remove(path);
  ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
  EXPECT_EQ(OpenKeystore(path.string(), "password1").error().message(),
            "read keystore: open " + path.string() + ": is a symbolic link");

  auto missing = OpenKeystore((dir.path() / "none.json").string(), "password1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read keystore: open " + (dir.path() / "none.json").string() + ": No such file or directory");
}

TEST(KeystoreTest, ParametersAreTakenFromTheFile) {
  testutil::TempDir dir;
  fs::path path = dir.path() / "keystore.json";
  // The spaces around and inside the password are part of the key; trimming them on either side
  // would make the file unreadable.
  auto doc = ForeignKeystore(kPhrase, "  pass word  ");
  WriteAll(path, doc.dump(2));
  auto r = OpenKeystore(path.string(), "  pass word  ");
  ASSERT_OK(r);
  EXPECT_EQ(*r, kPhrase);
  EXPECT_EQ(ReadAll(path), doc.dump(2));  // opening leaves the file alone
}

TEST(KeystoreTest, DecryptKeystoreHoldsScryptToTheGivenMemory) {
  // 128 · r · (N + p) = 128 · 8 · 1025 bytes, just over 1 MiB.
  const std::string text = ForeignKeystore(kPhrase, "pw").dump();
  // The need is 1049600 bytes: 2097152 is enough, and the 1048576 tried next falls 1024 bytes
  // short. Without p in the sum the need would equal that smaller limit and pass.
  auto opened = DecryptKeystore(text, "pw", int64_t{2} << 20);
  ASSERT_OK(opened);
  EXPECT_EQ(*opened, kPhrase);
  auto refused = DecryptKeystore(text, "pw", int64_t{1} << 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "scrypt: parameters need more than 1048576 bytes of memory (N=1024, r=8, p=1)");
}

TEST(KeystoreTest, CreateReportsAFolderThatCannotBeMade) {
  testutil::TempDir dir;
  // A regular file stands where a folder is needed, so making "sub" beneath it fails whatever
  // rights the test runs with.
  WriteAll(dir.path() / "file", "x");
  Error err = CreateKeystore((dir.path() / "file" / "sub" / "keystore.json").string(), kPhrase, "p");
  ASSERT_TRUE(err);
  // rfind with position 0 tests for a prefix. The rest of the message is left open.
  EXPECT_EQ(err.message().rfind("create keystore dir: ", 0), 0u) << err.message();
}

}  // namespace
}  // namespace orvane::wallet
