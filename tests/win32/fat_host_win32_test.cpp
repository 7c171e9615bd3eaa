// The folder import through the Windows host: real listings, the file
// system's 8.3 aliases, ANSI names and shared reads, read back as a tree.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "settings/byte_order.h"
#include "drive/fat/fat_image.h"
#include "drive/win32/fat_host_win32.h"
#include "fat/fat_reader.h"
#include "link_tree.h"

namespace fs = std::filesystem;

namespace {

void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Win32FatHostTest, ImportsATreeWithLongNamesAndAliases) {
  const fs::path root = fs::temp_directory_path() / ("qel_fathost_" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(root);
  Put(root / "README.TXT", "short");
  Put(root / "A long file name.document", std::string(9000, 'x'));
  Put(root / "two.dots.name.txt", "dots");
  Put(root / "Nested Folder" / "deeper" / "leaf.c", "leaf");
  Put(root / "Nested Folder" / "empty", "");
  fs::create_directories(root / "EMPTYDIR");

  Win32FatHost host;
  uint32_t attributes = 0;
  ASSERT_TRUE(host.GetAttributes(root.string(), &attributes));
  EXPECT_TRUE(attributes & HOST_ATTR_DIRECTORY);
  std::string alias;
  ASSERT_TRUE(host.GetShortName((root / "A long file name.document").string(), &alias));
  EXPECT_LE(alias.size(), 12u) << alias;

  // The image reads the copied files when its sectors are read: it is gone,
  // and so are its open files, before the folder is removed.
  {
    FatImageArgs a;
    a.totalSectors = 100000;
    a.withMbr = true;
    a.label = "WIN32";
    FatBuildOptions o;
    CFatImage img(a, o);
    ASSERT_TRUE(img.ImportFolder(root.string(), host)) << img.Status();
    std::map<std::string, std::string> tree = fattest::TreeReader(img).Read();
    const std::map<std::string, std::string> want = {
        {"README.TXT", "short"},
        {"A long file name.document", std::string(9000, 'x')},
        {"two.dots.name.txt", "dots"},
        {"EMPTYDIR/", ""},
        {"Nested Folder/", ""},
        {"Nested Folder/deeper/", ""},
        {"Nested Folder/deeper/leaf.c", "leaf"},
        {"Nested Folder/empty", ""},
    };
    EXPECT_EQ(tree, want);
    EXPECT_FALSE(img.ImportFolder((root / "README.TXT").string(), host)) << "a file is no folder";
  }
  fs::remove_all(root);
}

// The walk knows a folder by what it is, not by how its path is spelled: a
// link back into the walk is caught by this identity.
TEST(Win32FatHostTest, FolderIdentityFollowsTheFolderNotItsPath) {
  const fs::path root = fs::temp_directory_path() / ("qel_fathost_id_" + std::to_string(GetCurrentProcessId()));
  fs::remove_all(root);
  Put(root / "A long folder name" / "f.txt", "f");
  Put(root / "other" / "g.txt", "g");
  Win32FatHost host;
  HostFolderId a, again, viaShort, other;
  const std::string longPath = (root / "A long folder name").string();
  ASSERT_TRUE(host.GetFolderId(longPath, &a));
  ASSERT_TRUE(host.GetFolderId((root / "other" / ".." / "A long folder name").string(), &again));
  EXPECT_TRUE(a == again);
  char shortPath[MAX_PATH];
  const DWORD n = GetShortPathNameA(longPath.c_str(), shortPath, MAX_PATH);
  ASSERT_GT(n, 0u);
  ASSERT_TRUE(host.GetFolderId(std::string(shortPath, n), &viaShort));
  EXPECT_TRUE(a == viaShort) << shortPath;
  ASSERT_TRUE(host.GetFolderId((root / "other").string(), &other));
  EXPECT_FALSE(a == other);
  EXPECT_FALSE(host.GetFolderId((root / "missing").string(), &other));
  fs::remove_all(root);
}

// The build machine's tree with a link to another folder and one back to
// the copied folder: the import walks the first as the folder it leads to
// and refuses the second, which would hold the copied folder without end.
TEST(Win32FatHostTest, ImportWalksLinkedFoldersButNotOneBackIntoTheWalk) {
  std::string why;
  const std::string tree = LinkTreeRoot(&why);
  if (tree.empty()) GTEST_SKIP() << why;
  const std::string source = tree + "\\source";
  Win32FatHost host;
  uint32_t attributes = 0;
  ASSERT_TRUE(host.GetAttributes(source + "\\linked", &attributes));
  EXPECT_TRUE(attributes & HOST_ATTR_REPARSE_POINT);
  EXPECT_TRUE(attributes & HOST_ATTR_DIRECTORY);
  FatImageArgs a;
  a.totalSectors = 100000;
  a.label = "LINKS";
  CFatImage img(a, FatBuildOptions());
  EXPECT_FALSE(img.ImportFolder(source, host));
  EXPECT_EQ(img.Status(), FAT_IMPORT_NOT_ADDED);
  const std::map<std::string, std::string> want = {
      {"a.txt", "a"}, {"linked/", ""}, {"linked/b.txt", "b"}, {"sub/", ""}, {"sub/c.txt", "c"},
  };
  EXPECT_EQ(fattest::TreeReader(img).Read(), want);
}

TEST(Win32FatHostTest, TimesAndMissingEntries) {
  const fs::path file = fs::temp_directory_path() / "qel_fathost_time.txt";
  Put(file, "t");
  Win32FatHost host;
  FatTimestamp t;
  ASSERT_TRUE(host.GetLastWriteTime(file.string(), &t));
  EXPECT_GE(t.year, 2020);
  Put(file, "text of the file");
  {
    std::unique_ptr<IHostFile> f = host.OpenFile(file.string());
    ASSERT_NE(f, nullptr);
    HostFileStamp stamp;
    ASSERT_TRUE(f->Stamp(&stamp));
    EXPECT_EQ(stamp.size, 16u);
    EXPECT_NE(stamp.writeTime, 0u);
    uint8_t bytes[4] = {};
    ASSERT_TRUE(f->ReadAt(8, 4, bytes));
    EXPECT_EQ(std::string(bytes, bytes + 4), "the ");
    ASSERT_TRUE(f->ReadAt(0, 4, bytes));
    EXPECT_EQ(std::string(bytes, bytes + 4), "text");
    EXPECT_FALSE(f->ReadAt(14, 4, bytes)) << "a read past the end is short";
  }
  uint32_t attributes;
  EXPECT_FALSE(host.GetAttributes((file.string() + ".missing"), &attributes));
  EXPECT_EQ(host.OpenFile(file.string() + ".missing"), nullptr);
  std::u16string wide;
  ASSERT_TRUE(host.ToUtf16("abc", &wide));
  EXPECT_EQ(wide, u"abc");
  fs::remove(file);
}

}  // namespace
