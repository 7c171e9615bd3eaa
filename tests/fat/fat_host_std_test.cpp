// The standard host over real files: a copied file's bytes come from the
// file when the image is read, and a file that is no longer what the import
// saw (size, last-write time, gone) fails the read or the end of the reads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "drive/fat/fat_host_std.h"
#include "drive/fat/fat_image.h"
#include "fat/fat_reader.h"

namespace {

namespace fs = std::filesystem;

class StdHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / (std::string("qel_std_host_") + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path File(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / "src" / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static CFatImage Image() {
    FatImageArgs a;
    a.totalSectors = 40000;
    a.fatType = FAT_TYPE_16;
    a.label = "HOST";
    FatBuildOptions o;
    o.randomSeed = 7;
    return CFatImage(a, o);
  }
  std::string Src() const { return (dir_ / "src").string(); }

  fs::path dir_;
};

TEST_F(StdHostTest, ACopiedFileIsReadAtTheWriteAndMustBeAsImported) {
  struct Case {
    const char* name;
    void (*change)(const fs::path&);
  };
  const Case cases[] = {
      {"unchanged", [](const fs::path&) {}},
      {"grown", [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << '+'; }},
      {"shrunk", [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) - 1); }},
      {"same size, written later", [](const fs::path& p) {
         const auto t = fs::last_write_time(p);
         std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << 'X';
         fs::last_write_time(p, t + std::chrono::seconds(2));
       }},
      {"gone", [](const fs::path& p) { fs::remove(p); }},
  };
  // Larger than one cluster and not a whole number of sectors: the reads
  // cross cluster boundaries and end inside a sector.
  std::string text(5000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i * 7 % 26);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path a = File("a.txt", text);
    File("b.txt", "bee");
    CStdFatHost host(FatTimestamp{2024, 2, 29, 12, 0, 0});
    CFatImage img = Image();
    ASSERT_TRUE(img.ImportFolder(Src(), host));
    c.change(a);
    std::vector<uint8_t> b(size_t(img.GetImageSize()));
    const bool read = img.ReadImageSectors(0, uint32_t(b.size() / 512), b.data());
    if (std::string(c.name) == "unchanged") {
      ASSERT_TRUE(read);
      EXPECT_TRUE(img.EndHostReads());
      const std::map<std::string, std::string> tree = fattest::TreeReader(img).Read();
      EXPECT_TRUE(tree.at("a.txt") == text);
      EXPECT_EQ(tree.at("b.txt"), "bee");
    } else {
      EXPECT_FALSE(read);
      EXPECT_EQ(img.FailedFile(), a.string());
      EXPECT_EQ(img.FailedFileFault(), CFatImage::FileFault::Changed);
    }
  }
}

// Symbolic links are copied as what they lead to; one that leads back up
// the walk is not copied, and the import says so.
TEST_F(StdHostTest, SymbolicLinksAreWalkedButNotBackIntoTheWalk) {
#ifdef _WIN32
  GTEST_SKIP() << "the standard host tells folders apart only on POSIX systems";
#endif
  fs::create_directories(dir_ / "other");
  std::ofstream(dir_ / "other" / "o.txt", std::ios::binary) << "other";
  File("a.txt", "a");
  fs::create_symlink(dir_ / "src" / "a.txt", dir_ / "src" / "alias.txt");
  fs::create_directory_symlink(dir_ / "other", dir_ / "src" / "there");
  fs::create_directories(dir_ / "src" / "sub");
  fs::create_directory_symlink(dir_ / "src", dir_ / "src" / "sub" / "up");
  CStdFatHost host(FatTimestamp{2024, 2, 29, 12, 0, 0});
  CFatImage img = Image();
  EXPECT_FALSE(img.ImportFolder(Src(), host));
  EXPECT_EQ(img.Status(), FAT_IMPORT_NOT_ADDED);
  const std::map<std::string, std::string> want = {
      {"a.txt", "a"}, {"alias.txt", "a"}, {"there/", ""}, {"there/o.txt", "other"}, {"sub/", ""}};
  EXPECT_EQ(fattest::TreeReader(img).Read(), want);
}

TEST_F(StdHostTest, AFileWrittenAfterItsBytesWereReadIsCaughtWhenTheReadsEnd) {
  const fs::path only = File("only.txt", "contents");
  CStdFatHost host(FatTimestamp{2024, 2, 29, 12, 0, 0});
  CFatImage img = Image();
  ASSERT_TRUE(img.ImportFolder(Src(), host));
  std::vector<uint8_t> b(size_t(img.GetImageSize()));
  ASSERT_TRUE(img.ReadImageSectors(0, uint32_t(b.size() / 512), b.data()));
  fs::last_write_time(only, fs::last_write_time(only) + std::chrono::seconds(2));
  EXPECT_FALSE(img.EndHostReads());
  EXPECT_EQ(img.FailedFile(), only.string());
}

}  // namespace
