/*
 * Takes one address file through its life in a temporary folder: absent, written, read back,
 * edited by hand, and replaced by a symbolic link. The steps build on each other, since they all
 * use the same path.
 */
#include "core/wallet/address_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/wallet/files.hpp"
#include "testutil/testutil.hpp"

namespace orvane::wallet {
namespace {

TEST(AddressFileTest, WrittenBesideTheKeystoreAndReadBack) {
  testutil::TempDir dir;
  const std::string path = AddressFilePath((dir.path() / "keystore.json").string());
  EXPECT_EQ(path, (dir.path() / "address").string());

  // A missing file is not an error: the call succeeds with an empty optional, hence the two levels
  // of dereference further down.
  auto none = ReadAddressFile(path);
  ASSERT_OK(none);
  EXPECT_FALSE(*none);

  auto address = types::HexToAddress("0x00000000000000000000000000000000000000ab");
  ASSERT_OK(address);
  ASSERT_OK(WriteAddressFile(path, *address));
  EXPECT_EQ(*ReadWholeFile(path), "0x00000000000000000000000000000000000000ab\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto read = ReadAddressFile(path);
  ASSERT_OK(read);
  ASSERT_TRUE(*read);
  EXPECT_EQ(**read, *address);

  // Edited by hand: surrounding blanks and capitals are fine; anything else is refused.
  std::ofstream(path) << "  0x00000000000000000000000000000000000000AB \r\n";
  EXPECT_EQ(**ReadAddressFile(path), *address);
  std::ofstream(path) << "0x1234";
  EXPECT_EQ(ReadAddressFile(path).error().message(),
            path + ": invalid address: invalid address length: got 2, want 20");
  // The name must be free before symlink can take it. /dev/zero never ends, so a reader that
  // followed the link would not stop.
  unlink(path.c_str());
  ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0);
  EXPECT_EQ(ReadAddressFile(path).error().message(), "open " + path + ": is a symbolic link");
}

}  // namespace
}  // namespace orvane::wallet
