#include "core/wallet/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "testutil/testutil.hpp"

namespace orvane::wallet {
namespace {

namespace fs = std::filesystem;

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

  auto none = KeepCopies({a, b}, 100);
  ASSERT_OK(none);
  EXPECT_EQ(*none, "");

  ASSERT_OK(WritePrivateFile(a, "first a"));
  ASSERT_OK(WritePrivateFile(b, "first b"));
  auto first = KeepCopies({a, b, absent}, 100);
  ASSERT_OK(first);
  EXPECT_EQ(*first, ".bak-100");
  EXPECT_EQ(Read(a + ".bak-100"), "first a");
  EXPECT_EQ(Read(b + ".bak-100"), "first b");
  EXPECT_EQ(Mode(a + ".bak-100"), 0600u);
  EXPECT_FALSE(fs::exists(absent + ".bak-100"));

  // Same second, new contents: the earlier copies stay as they were.
  ASSERT_OK(WritePrivateFile(b, "second b"));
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
  EXPECT_EQ(Mode(deep.parent_path()), 0700u);
  ASSERT_OK(MakePrivateFolders(deep.string()));  // already there

  std::string file = (deep / "f").string();
  ASSERT_OK(WritePrivateFile(file, "long old text"));
  chmod(file.c_str(), 0644);
  ASSERT_OK(WritePrivateFile(file, "new"));
  EXPECT_EQ(Read(file), "new");
  EXPECT_EQ(Mode(file), 0600u);

  Error err = MakePrivateFolders((fs::path(file) / "sub").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "mkdir " + file + ": not a directory");
  EXPECT_EQ(ReadWholeFile((deep / "none").string()).error().message(),
            "open " + (deep / "none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace orvane::wallet
