/*
 * Checks the file helpers of the wallet against a real temporary folder. Writes go to a new file
 * that is then renamed over the target, which gives mode 0600, replaces links and leaves no
 * remains. Reads accept only regular files up to a size limit and do not follow a link. KeepCopies
 * sets files aside under a suffix that is still free.
 */
#include "core/wallet/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>

#include "testutil/testutil.hpp"

namespace orvane::wallet {
namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits. stat follows links, so for a link this is the mode of its
// target.
mode_t Mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string Read(const fs::path& path) {
  auto text = ReadWholeFile(path.string());
  EXPECT_TRUE(text) << text.error().message();
  return text.value_or("");
}

TEST(FilesTest, KeepCopiesNeverOverwritesAnEarlierCopy) {
  testutil::TempDir dir;
  std::string a = (dir.path() / "a").string();
  std::string b = (dir.path() / "b").string();
  std::string absent = (dir.path() / "absent").string();

  // The number is the time used in the suffix, passed in so that the names are predictable. With
  // no file to copy the suffix comes back empty.
  auto none = KeepCopies({a, b}, 100);
  ASSERT_OK(none);
  EXPECT_EQ(*none, "");

  ASSERT_OK(WritePrivateFile(a, "first a"));
  ASSERT_OK(WritePrivateFile(b, "first b"));
  // A path that does not exist is skipped and does not make the whole call fail.
  auto first = KeepCopies({a, b, absent}, 100);
  ASSERT_OK(first);
  EXPECT_EQ(*first, ".bak-100");
  EXPECT_EQ(Read(a + ".bak-100"), "first a");
  EXPECT_EQ(Read(b + ".bak-100"), "first b");
  EXPECT_EQ(Mode(a + ".bak-100"), 0600u);
  EXPECT_FALSE(fs::exists(absent + ".bak-100"));

  // Same second, new contents: the earlier copies stay as they were.
  ASSERT_OK(WritePrivateFile(b, "second b"));
  // One suffix serves the whole set, so a is copied again under -2 although its text has not
  // changed.
  auto second = KeepCopies({a, b}, 100);
  ASSERT_OK(second);
  EXPECT_EQ(*second, ".bak-100-2");
  EXPECT_EQ(Read(b + ".bak-100"), "first b");
  EXPECT_EQ(Read(b + ".bak-100-2"), "second b");
  EXPECT_EQ(Read(a + ".bak-100-2"), "first a");
}

TEST(FilesTest, PrivateFoldersAndFiles) {
  testutil::TempDir dir;
  fs::path deep = dir.path() / "x" / "y" / "z";
  ASSERT_OK(MakePrivateFolders(deep.string()));
  EXPECT_EQ(Mode(deep), 0700u);
  // Folders created on the way down are private as well, not just the last one.
  EXPECT_EQ(Mode(deep.parent_path()), 0700u);
  ASSERT_OK(MakePrivateFolders(deep.string()));  // already there

  std::string file = (deep / "f").string();
  ASSERT_OK(WritePrivateFile(file, "long old text"));
  // Opens the mode up first, to show that the next write does not keep the mode of the file it
  // replaces.
  chmod(file.c_str(), 0644);
  ASSERT_OK(WritePrivateFile(file, "new"));
  EXPECT_EQ(Read(file), "new");
  EXPECT_EQ(Mode(file), 0600u);
  // The new text went to a file of its own, renamed over the old: nothing else is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(deep), fs::directory_iterator()), 1);

  // A file stands where a folder is needed. The error names that file, not the full path asked
  // for.
  Error err = MakePrivateFolders((fs::path(file) / "sub").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(ReadWholeFile((deep / "none").string()).error().message(),
            "open " + (deep / "none").string() + ": No such file or directory");
}

TEST(FilesTest, ReadsOnlyBoundedRegularFiles) {
  testutil::TempDir dir;
  const std::string regular = (dir.path() / "regular").string();
  ASSERT_OK(WritePrivateFile(regular, "text"));
  const std::string link = (dir.path() / "link").string();
  ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);
  const std::string zero = (dir.path() / "zero").string();
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);  // no writer: a plain open would wait forever
  const std::string big = (dir.path() / "big").string();
  // One byte over the limit is refused; the next file, exactly at the limit, must be read whole.
  ASSERT_OK(WritePrivateFile(big, std::string(kMaxWalletFileBytes + 1, 'x')));
  const std::string just = (dir.path() / "just").string();
  ASSERT_OK(WritePrivateFile(just, std::string(kMaxWalletFileBytes, 'x')));

  // Links are refused when opened, the other kinds after opening, which is why the messages start
  // with "open" or "read".
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {link, "open " + link + ": is a symbolic link"},
      {zero, "open " + zero + ": is a symbolic link"},
      {fifo, "read " + fifo + ": not a regular file"},
      {dir.str(), "read " + dir.str() + ": not a regular file"},
      {big, "read " + big + ": larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto text = ReadWholeFile(c.path);
    ASSERT_FALSE(text) << c.path;
    EXPECT_EQ(text.error().message(), c.error);
  }
  EXPECT_EQ(Read(just).size(), kMaxWalletFileBytes);
  // The optional second argument replaces the default limit.
  EXPECT_EQ(ReadWholeFile(regular, 3).error().message(), "read " + regular + ": larger than 3 bytes");
}

TEST(FilesTest, WritingReplacesASymbolicLinkInsteadOfFollowingIt) {
  testutil::TempDir dir;
  const std::string target = (dir.path() / "target").string();
  ASSERT_OK(WritePrivateFile(target, "not yours"));
  const std::string link = (dir.path() / "keystore.json").string();
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_OK(WritePrivateFile(link, "new"));
  EXPECT_EQ(Read(target), "not yours");
  struct stat st {};
  // lstat looks at the name itself; stat would follow a link and report a regular file even if the
  // link were still there.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(Read(link), "new");

  // A keystore path that is a folder is not replaced, and no temporary file stays behind.
  const std::string folder = (dir.path() / "folder").string();
  ASSERT_OK(MakePrivateFolders(folder));
  Error err = WritePrivateFile(folder, "x");
  ASSERT_TRUE(err);
  // rfind from position 0 tests for a prefix, leaving the system's own error text open.
  EXPECT_EQ(err.message().rfind("rename " + folder + ": ", 0), 0u) << err.message();
  // The three entries are target, keystore.json and folder; a leftover temporary file would make a
  // fourth.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3);

  ASSERT_OK(RemoveFile(link));
  ASSERT_OK(RemoveFile(link));  // already gone
  // symlink_status does not follow links, so even a dangling link would count as present.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

}  // namespace
}  // namespace orvane::wallet
