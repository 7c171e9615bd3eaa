// Directory writer and folder import over an in-memory host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "settings/byte_order.h"
#include "drive/fat/fat_image.h"
#include "fat/fat_reader.h"
#include "memory_host.h"

namespace {

using fattest::MemoryHost;
using qel::GetLE16;
using qel::GetLE32;

FatBuildOptions Options() {
  FatBuildOptions o;
  o.randomSeed = 7;
  o.now = FatTimestamp{2024, 2, 29, 12, 34, 56};
  return o;
}

CFatImage Image(uint32_t sectors, uint32_t type, const std::string& label = "LABEL") {
  FatImageArgs a;
  a.totalSectors = sectors;
  a.fatType = type;
  a.label = label;
  return CFatImage(a, Options());
}

struct Entry {
  std::vector<uint8_t> raw;
  std::string Name() const { return std::string(raw.begin(), raw.begin() + 11); }
  uint8_t Attr() const { return raw[11]; }
  uint32_t Cluster(bool fat32) const { return GetLE16(&raw[26]) | (fat32 ? uint32_t(GetLE16(&raw[20])) << 16 : 0); }
  uint32_t Size() const { return GetLE32(&raw[28]); }
};

// Every entry of a directory (first cluster; 0 = root), following its chain.
std::vector<Entry> Entries(CFatImage& img, uint32_t dir) {
  CFatVolume* v = img.Volume();
  const bool fat32 = v->FatTypeCode() == FAT_TYPE_32;
  std::vector<Entry> out;
  uint32_t cluster = dir == 0 && fat32 ? 2 : dir;
  for (int guard = 0; guard < 10000; ++guard) {
    const bool fixedRoot = cluster == 0;
    const uint32_t n = fixedRoot ? 32 : v->SectorsPerCluster();
    std::vector<uint8_t> buf(size_t(n) * 512);
    img.ReadImageSectors(fixedRoot ? v->RootStart() : v->ClusterToSector(cluster), n, buf.data());
    for (size_t e = 0; e < buf.size(); e += 32) {
      if (buf[e] == 0) return out;
      out.push_back(Entry{std::vector<uint8_t>(buf.begin() + std::ptrdiff_t(e), buf.begin() + std::ptrdiff_t(e + 32))});
    }
    if (fixedRoot) return out;
    const uint32_t next = v->GetFatEntry(cluster);
    if (v->IsEndOfChain(next)) return out;
    cluster = next;
  }
  return out;
}

const Entry* Short(std::vector<Entry>&& es, const std::string& name11) = delete;
const Entry* Short(const std::vector<Entry>& es, const std::string& name11) {
  for (const Entry& e : es)
    if (e.Attr() != FAT_ATTR_LONG_NAME && e.Name() == name11) return &e;
  return nullptr;
}

std::vector<uint8_t> All(CFatImage& img) {
  std::vector<uint8_t> b(size_t(img.GetImageSize()));
  img.ReadImageSectors(0, uint32_t(b.size() / 512), b.data());
  return b;
}

std::u16string LongNameBefore(const std::vector<Entry>& es, const std::string& name11) {
  for (size_t i = 0; i < es.size(); ++i) {
    if (es[i].Attr() == FAT_ATTR_LONG_NAME || es[i].Name() != name11) continue;
    std::u16string name;
    static const int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    for (size_t k = i; k-- > 0 && es[k].Attr() == FAT_ATTR_LONG_NAME;) {
      for (int off : kOffsets) {
        const char16_t c = char16_t(GetLE16(&es[k].raw[size_t(off)]));
        if (c == 0) return name;
        name += c;
      }
      if (es[k].raw[0] & 0x40) break;
    }
    return name;
  }
  return u"<none>";
}

TEST(FolderImportTest, EmptyFolderMissingPathAndFile) {
  MemoryHost host;
  host.Folder("/src");
  host.File("/file", "x");
  CFatImage img = Image(40000, FAT_TYPE_16);
  const std::vector<uint8_t> before = All(img);
  EXPECT_TRUE(img.ImportFolder("/src", host));
  EXPECT_EQ(All(img), before);
  EXPECT_FALSE(img.ImportFolder("/missing", host));
  EXPECT_FALSE(img.ImportFolder("/file", host));
  EXPECT_EQ(All(img), before);
}

TEST(FolderImportTest, LongNamesSlotsAndShortEntries) {
  MemoryHost host;
  host.Folder("/src");
  host.File("/src/README.TXT", "readme");
  host.File("/src/abcdefghi.txt", "13");   // 13 characters
  host.File("/src/abcdefghij.txt", "14");  // 14 characters
  host.File("/src/empty", "");
  host.entries["/src/README.TXT"].time = FatTimestamp{2001, 9, 8, 7, 6, 5};
  CFatImage img = Image(40000, FAT_TYPE_16);
  ASSERT_TRUE(img.ImportFolder("/src", host));
  const auto root = Entries(img, 0);
  // label, README (2), abcdefghi (2), abcdefghij (3), empty (2)
  ASSERT_EQ(root.size(), 10u);
  EXPECT_EQ(root[0].Attr(), FAT_ATTR_VOLUME);
  EXPECT_EQ(root[1].Attr(), FAT_ATTR_LONG_NAME) << "an 8.3 name keeps its long name";
  EXPECT_EQ(root[2].Name(), "README  TXT");
  EXPECT_EQ(GetLE16(&root[2].raw[22]), 7 * 2048 + 6 * 32 + 2);
  EXPECT_EQ(GetLE16(&root[2].raw[24]), 21 * 512 + 9 * 32 + 8);
  EXPECT_EQ(LongNameBefore(root, "README  TXT"), u"README.TXT");
  // 13 characters: one long entry, no terminator.
  EXPECT_EQ(root[3].raw[0], 0x41);
  EXPECT_EQ(GetLE16(&root[3].raw[30]), 't');
  EXPECT_EQ(LongNameBefore(root, root[4].Name()), u"abcdefghi.txt");
  // 14 characters: two long entries, the last ends 0x0000 then 0xFFFF.
  EXPECT_EQ(root[5].raw[0], 0x42);
  EXPECT_EQ(GetLE16(&root[5].raw[1]), 't');
  EXPECT_EQ(GetLE16(&root[5].raw[3]), 0x0000);
  EXPECT_EQ(GetLE16(&root[5].raw[5]), 0xFFFF);
  EXPECT_EQ(root[6].raw[0], 0x01);
  EXPECT_EQ(LongNameBefore(root, root[7].Name()), u"abcdefghij.txt");
  // The long entries carry the short name's checksum.
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + root[7].raw[size_t(i)]);
  EXPECT_EQ(root[5].raw[13], sum);
  EXPECT_EQ(root[6].raw[13], sum);
  // An empty file takes no cluster.
  EXPECT_EQ(root[9].Cluster(false), 0u);
  EXPECT_EQ(root[9].Size(), 0u);
}

TEST(FolderImportTest, FullRootFailsTheNextEntry) {
  MemoryHost host;
  host.Folder("/src");
  char name[16];
  for (int i = 0; i < 255; ++i) {
    std::snprintf(name, sizeof name, "/src/F%03d.TXT", i);
    host.File(name, "x");
  }
  CFatImage img = Image(40000, FAT_TYPE_16);
  ASSERT_TRUE(img.ImportFolder("/src", host)) << "label + 255 x 2 = 511 slots";
  host.File("/src/G000.TXT", "y");
  CFatImage img2 = Image(40000, FAT_TYPE_16);
  EXPECT_FALSE(img2.ImportFolder("/src", host));
  EXPECT_EQ(img2.Status(), FAT_IMPORT_NOT_ADDED);
  const auto root2 = Entries(img2, 0);
  EXPECT_NE(Short(root2, "F254    TXT"), nullptr);
}

TEST(FolderImportTest, SubfolderGrowsByAZeroedCluster) {
  MemoryHost host;
  host.Folder("/src");
  host.Folder("/src/sub");
  char name[24];
  // ".", ".." and 31 files of two slots fill a 4-sector cluster (64 slots).
  for (int i = 0; i < 32; ++i) {
    std::snprintf(name, sizeof name, "/src/sub/F%03d.TXT", i);
    host.File(name, "content");
  }
  CFatImage img = Image(40000, FAT_TYPE_16);
  ASSERT_EQ(img.Volume()->SectorsPerCluster(), 4u);
  ASSERT_TRUE(img.ImportFolder("/src", host));
  const auto root = Entries(img, 0);
  const Entry* sub = Short(root, "SUB        ");
  ASSERT_NE(sub, nullptr);
  const uint32_t first = sub->Cluster(false);
  CFatVolume* v = img.Volume();
  const uint32_t second = v->GetFatEntry(first);
  ASSERT_FALSE(v->IsEndOfChain(second));
  EXPECT_EQ(v->GetFatEntry(second), 0xFFFFu) << "the new cluster ends the chain";
  const auto entries = Entries(img, first);
  EXPECT_EQ(entries.size(), 2u + 32 * 2);
  EXPECT_EQ(entries[0].Name(), ".          ");
  EXPECT_EQ(entries[1].Name(), "..         ");
  EXPECT_EQ(entries[1].Cluster(false), 0u);
  // The new cluster's every sector is part of the image and zero past its
  // two entries: the drive keeps whatever an earlier image left there.
  const uint64_t end = (v->ClusterToSector(second) + v->SectorsPerCluster()) * 512;
  EXPECT_GE(img.GetImageSize(), end);
  std::vector<uint8_t> c(4 * 512);
  img.ReadImageSectors(v->ClusterToSector(second), 4, c.data());
  EXPECT_TRUE(std::all_of(c.begin() + 64, c.end(), [](uint8_t b) { return b == 0; }));
  // Its slot 0 took an entry: an extent of its own.
  bool found = false;
  for (const DirectoryExtent& e : v->Extents()) found = found || e.firstSector == v->ClusterToSector(second);
  EXPECT_TRUE(found);
}

TEST(FolderImportTest, Fat32SubfolderAfterManyRootFiles) {
  MemoryHost host;
  host.Folder("/src");
  char name[24];
  for (int i = 0; i < 200; ++i) {
    std::snprintf(name, sizeof name, "/src/F%03d.TXT", i);
    host.File(name, "x");
  }
  host.Folder("/src/zsub");
  host.File("/src/zsub/inner.txt", "inner");
  CFatImage img = Image(4194304, FAT_TYPE_32);
  ASSERT_GT(201u * 2, img.Volume()->SectorsPerCluster() * 16);
  ASSERT_TRUE(img.ImportFolder("/src", host));
  const auto root = Entries(img, 0);
  const Entry* sub = Short(root, "ZSUB       ");
  ASSERT_NE(sub, nullptr);
  const auto inner = Entries(img, sub->Cluster(true));
  EXPECT_NE(Short(inner, "INNER   TXT"), nullptr);
  EXPECT_EQ(inner[1].Cluster(true), 0u) << "'..' of a root child names cluster 0";
}

// Long names without an alias of the host's get "~n" aliases: the lowest
// number no entry of the same folder holds, whatever took the numbers below
// (an alias of the host's, an earlier file), with the base cut to fit "~10".
// Each folder counts on its own, and a parent goes on where it left off
// after a child folder was filled.
TEST(FolderImportTest, NumberedAliasesTakeTheLowestFreeNumberOfTheirFolder) {
  MemoryHost host;
  host.Folder("/src");
  for (int i = 1; i <= 12; ++i) host.File("/src/data file " + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".bin", "d");
  host.entries["/src/data file 02.bin"].shortName = "DATAFI~3.BIN";
  host.File("/src/data filer.txt", "t");
  host.Folder("/src/data file A.bin");
  host.File("/src/data file A.bin/data file inner.bin", "i");
  host.Folder("/src/data file B.bin");
  CFatImage img = Image(40000, FAT_TYPE_16);
  ASSERT_TRUE(img.ImportFolder("/src", host));
  const auto root = Entries(img, 0);
  const Entry* a = Short(root, "DATAF~13BIN");
  ASSERT_NE(a, nullptr) << "the first folder follows the twelve files";
  const auto inner = Entries(img, a->Cluster(false));
  struct Case {
    const std::vector<Entry>* dir;
    const char* shortName;
    std::u16string longName;
  };
  const Case cases[] = {
      {&root, "DATAFI~1BIN", u"data file 01.bin"}, {&root, "DATAFI~3BIN", u"data file 02.bin"},
      {&root, "DATAFI~2BIN", u"data file 03.bin"}, {&root, "DATAFI~4BIN", u"data file 04.bin"},
      {&root, "DATAFI~9BIN", u"data file 09.bin"}, {&root, "DATAF~10BIN", u"data file 10.bin"},
      {&root, "DATAF~12BIN", u"data file 12.bin"}, {&root, "DATAFI~1TXT", u"data filer.txt"},
      {&root, "DATAF~13BIN", u"data file A.bin"},  {&root, "DATAF~14BIN", u"data file B.bin"},
      {&inner, "DATAFI~1BIN", u"data file inner.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shortName);
    EXPECT_TRUE(LongNameBefore(*c.dir, c.shortName) == c.longName);
  }
}

TEST(FolderImportTest, FailedEntriesAreReportedAndTheRestCopied) {
  MemoryHost host;
  host.Folder("/src");
  host.File("/src/Long file one.txt", "1").shortName = "LONGFI~1.TXT";
  host.File("/src/Long file two.txt", "2").shortName = "LONGFI~1.TXT";  // the host's alias collides
  host.File("/src/" + std::string(256, 'n'), "too long a name");
  host.File("/src/huge.bin", "h").claimedSize = 0x100000000ull;  // 4 GB
  host.File("/src/locked.bin", "l").unreadable = true;
  host.File("/src/ok.txt", "fine");
  host.File("/src/label", "named as the volume").shortName = "LABEL";  // the volume label's 11 bytes
  CFatImage img = Image(40000, FAT_TYPE_16);
  EXPECT_FALSE(img.ImportFolder("/src", host));
  EXPECT_EQ(img.Status(), FAT_IMPORT_NOT_ADDED);
  const auto root = Entries(img, 0);
  EXPECT_NE(Short(root, "LONGFI~1TXT"), nullptr);
  EXPECT_NE(Short(root, "OK      TXT"), nullptr);
  for (const Entry& e : root) {
    if (e.Attr() == FAT_ATTR_LONG_NAME || e.Attr() == FAT_ATTR_VOLUME) continue;
    EXPECT_NE(e.Name(), "LABEL      ");
    EXPECT_NE(e.Name().substr(0, 4), "HUGE");
    EXPECT_NE(e.Name().substr(0, 6), "NNNNNN");
  }
}

// Reparse points are copied as what they lead to: a tagged file (a cloud
// placeholder) as a file, a junction or a link to a folder as that folder,
// as often as links lead there. Only a link back to a folder the walk is
// inside is not copied: it would hold itself without end.
TEST(FolderImportTest, LinksAreWalkedAndOneBackIntoTheWalkIsNotCopied) {
  MemoryHost host;
  host.Folder("/other");
  host.File("/other/inside.txt", "beyond the link");
  host.Folder("/src");
  host.File("/src/placeholder.txt", "tagged").link = true;
  host.Folder("/src/junction").linkTo = "/other";
  host.Folder("/src/again").linkTo = "/other";
  host.Folder("/src/kept").link = true;
  host.File("/src/kept/here.txt", "kept");
  host.Folder("/src/sub");
  host.File("/src/sub/leaf.txt", "leaf");
  host.Folder("/src/sub/up").linkTo = "/src";
  host.Folder("/src/sub/self").linkTo = "/src/sub";
  CFatImage img = Image(40000, FAT_TYPE_16, "");
  EXPECT_FALSE(img.ImportFolder("/src", host));
  EXPECT_EQ(img.Status(), FAT_IMPORT_NOT_ADDED);
  const std::map<std::string, std::string> want = {
      {"placeholder.txt", "tagged"}, {"junction/", ""},       {"junction/inside.txt", "beyond the link"},
      {"again/", ""},                {"again/inside.txt", "beyond the link"},
      {"kept/", ""},                 {"kept/here.txt", "kept"},
      {"sub/", ""},                  {"sub/leaf.txt", "leaf"},
  };
  EXPECT_EQ(fattest::TreeReader(img).Read(), want);
  // The host's reparse bit lies above the low 8 bits the entry stores.
  const auto root = Entries(img, 0);
  const Entry* placeholder = Short(root, "PLACEH~1TXT");
  ASSERT_NE(placeholder, nullptr);
  EXPECT_EQ(placeholder->Attr(), HOST_ATTR_ARCHIVE);
}

// On a host that cannot tell its folders apart, a link back into the walk
// is not seen: the walk follows it down to the depth bound and no further,
// and the import fails. Every level down to the bound holds the folder's
// file; the level at the bound holds no folder.
TEST(FolderImportTest, ALinkLoopTheHostCannotSeeEndsAtTheDepthBound) {
  MemoryHost host;
  host.folderIds = false;
  host.Folder("/src");
  host.File("/src/a.txt", "a");
  host.Folder("/src/loop").linkTo = "/src";
  CFatImage img = Image(1000, FAT_TYPE_12, "");
  EXPECT_FALSE(img.ImportFolder("/src", host));
  EXPECT_EQ(img.Status(), FAT_IMPORT_NOT_ADDED);
  uint32_t dir = 0;
  int depth = 0;
  for (;; ++depth) {
    const std::vector<Entry> es = Entries(img, dir);
    ASSERT_NE(Short(es, "A       TXT"), nullptr) << "level " << depth;
    const Entry* next = Short(es, "LOOP       ");
    if (!next) break;
    dir = next->Cluster(false);
  }
  EXPECT_EQ(depth, HOST_FOLDER_DEPTH_MAX);
}

TEST(FolderImportTest, VanishedEntryIsAFailure) {
  MemoryHost host;
  host.Folder("/src");
  host.File("/src/gone.txt", "x");
  host.File("/src/kept.txt", "y");
  host.vanishOnAttributes = {"/src/gone.txt"};
  CFatImage img = Image(40000, FAT_TYPE_16);
  EXPECT_FALSE(img.ImportFolder("/src", host));
  const auto root = Entries(img, 0);
  EXPECT_NE(Short(root, "KEPT    TXT"), nullptr);
}

TEST(FolderImportTest, NamesAttributesAndDatesAsFatHoldsThem) {
  MemoryHost host;
  host.Folder("/src");
  host.File("/src/lead", "e5").shortName = "\xE5KANJI.TXT";  // a Shift-JIS lead byte
  fattest::MemEntry& attrs = host.File("/src/attrs.txt", "a");
  attrs.attributes = 0x100 | 0x80 | 0x07;  // temporary, normal, read-only|hidden|system
  host.Folder("/src/plain").attributes = 0x80;
  host.File("/src/old.txt", "o").time = FatTimestamp{1970, 1, 1, 0, 0, 0};
  host.File("/src/future.txt", "f").time = FatTimestamp{2200, 6, 1, 1, 2, 3};
  CFatImage img = Image(40000, FAT_TYPE_16);
  ASSERT_TRUE(img.ImportFolder("/src", host));
  const auto root = Entries(img, 0);
  const Entry* lead = Short(root, "\x05KANJI  TXT");
  ASSERT_NE(lead, nullptr) << "0xE5 would mark a deleted entry";
  const Entry* a = Short(root, "ATTRS   TXT");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Attr(), 0xA7) << "the low 8 bits of 0x1A7 (archive added by the host)";
  // A folder's attribute byte goes into its own entry and its "." and "..".
  const Entry* plain = Short(root, "PLAIN      ");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->Attr(), 0x90);
  const auto inside = Entries(img, plain->Cluster(false));
  ASSERT_GE(inside.size(), 2u);
  EXPECT_EQ(inside[0].Attr(), 0x90);
  EXPECT_EQ(inside[1].Attr(), 0x90);
  const Entry* old = Short(root, "OLD     TXT");
  ASSERT_NE(old, nullptr);
  EXPECT_EQ(GetLE16(&old->raw[24]), 1 * 32 + 1);
  const Entry* future = Short(root, "FUTURE  TXT");
  ASSERT_NE(future, nullptr);
  EXPECT_EQ(GetLE16(&future->raw[24]), 127 * 512 + 12 * 32 + 31);
  EXPECT_EQ(GetLE16(&future->raw[22]), 23 * 2048 + 59 * 32 + 29);
}

// On a host with a double-byte code page (Shift-JIS here) the second byte
// of a character may be an ASCII letter or the separator: it is neither
// upper-cased nor taken for one.
TEST(FolderImportTest, DoubleByteNamesKeepTheirSecondBytes) {
  MemoryHost sjis;
  sjis.leadBytes = [](uint8_t c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); };
  struct Case {
    const char* path;
    char sep;
    const IFatHost* codePage;
    const char* name11;  // null: no 8.3 name
  };
  const Case cases[] = {
      {"/s/\x83\x61\x83\x62.txt", '/', &sjis, "\x83\x61\x83\x62    TXT"},
      {"/s/ab\x83\x61.c", '/', &sjis, "AB\x83\x61    C  "},
      {"/s/ab\x83\x61.c", '/', nullptr, "AB\x83\x41    C  "},
      {"C:\\s\\\x95\x5C.txt", '\\', &sjis, "\x95\x5C      TXT"},
      {"C:\\s\\\x95\x5C.txt", '\\', nullptr, nullptr},  // single-byte: the title is ".txt"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint8_t name[11];
    const bool made = MakeShortName(c.path, c.sep, name, c.codePage);
    ASSERT_EQ(made, c.name11 != nullptr);
    if (made) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(name), 11), c.name11);
    }
  }
  EXPECT_EQ(GetPathTitle("C:\\s\\\x95\x5C.txt", '\\', &sjis), "\x95\x5C.txt");
  // A name whose last character ends in that byte (a folder called "list
  // table" in three double-byte characters) keeps it: only a separator of
  // its own is a trailing one.
  struct Title {
    const char* path;
    const char* title;
  };
  const Title titles[] = {
      {"C:\\s\\\x88\xEA\x97\x97\x95\x5C", "\x88\xEA\x97\x97\x95\x5C"},
      {"C:\\s\\\x95\x5C\\", "\x95\x5C"},
      {"C:\\s\\ab\\\\", "ab"},
      {"\\", ""},
  };
  for (const Title& t : titles) EXPECT_EQ(GetPathTitle(t.path, '\\', &sjis), t.title) << t.path;
  uint8_t folder[11];
  ASSERT_TRUE(MakeShortName("C:\\s\\\x95\x5C", '\\', folder, &sjis));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(folder), 11), "\x95\x5C         ");
  EXPECT_TRUE(IsValidShortTitle("\x95\x5C.txt", &sjis));
  EXPECT_FALSE(IsValidShortTitle("\x95\x5C.txt", nullptr));
  uint8_t alias[11];
  MakeNumberedAlias("\x83\x61 long name.txt", 1, alias, &sjis);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(alias), 11), "_LONGN~1TXT");

  // Through the import: the host's own alias is stored as it is.
  sjis.Folder("/src");
  sjis.File("/src/kana a.txt", "a").shortName = "\x83\x61.txt";
  CFatImage img = Image(40000, FAT_TYPE_16);
  ASSERT_TRUE(img.ImportFolder("/src", sjis));
  const auto root = Entries(img, 0);
  EXPECT_NE(Short(root, "\x83\x61      TXT"), nullptr);
}

TEST(FolderImportTest, FullVolumeKeepsWhatWasWritten) {
  MemoryHost host;
  host.Folder("/src");
  host.File("/src/big.bin", std::string(2 * 1024 * 1024, 'b'));
  host.File("/src/later.txt", "no cluster left");
  CFatImage img = Image(2016, FAT_TYPE_12);
  CFatVolume* v = img.Volume();
  EXPECT_FALSE(img.ImportFolder("/src", host));
  const auto root = Entries(img, 0);
  // The next file's long-name entry is written before its cluster is
  // sought; with none left it stays without a short entry.
  ASSERT_GE(root.size(), 2u);
  const Entry& orphan = root.back();
  EXPECT_EQ(orphan.Attr(), FAT_ATTR_LONG_NAME);
  EXPECT_EQ(orphan.raw[0], 0x41);
  EXPECT_EQ(GetLE16(&orphan.raw[1]), 'l');
  EXPECT_EQ(Short(root, "LATER   TXT"), nullptr);
  const Entry* big = Short(root, "BIG     BIN");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->Size(), 2u * 1024 * 1024) << "the entry records the full size";
  uint32_t c = big->Cluster(false), length = 1;
  while (!v->IsEndOfChain(v->GetFatEntry(c)) && length < 10000) {
    c = v->GetFatEntry(c);
    ++length;
  }
  EXPECT_EQ(v->GetFatEntry(c), 0xFFFu) << "the chain is ended";
  EXPECT_EQ(length, v->ClusterCount() - 4) << "every cluster the scan hands out";
}

// A copied file's bytes are read from the host when the image is read, not
// at the import: the image holds what the file is (size, time), and a file
// that is no longer that fails the read instead of giving other bytes.
TEST(FolderImportTest, CopiedFilesAreReadWhenTheImageIsAndMustNotChange) {
  using Fault = CFatImage::FileFault;
  struct Case {
    const char* name;
    void (*change)(MemoryHost&, fattest::MemEntry&);
    Fault fault;
  };
  const Case cases[] = {
      {"unchanged", [](MemoryHost&, fattest::MemEntry&) {}, Fault::None},
      {"grown", [](MemoryHost&, fattest::MemEntry& e) { e.content.push_back('+'); }, Fault::Changed},
      {"shrunk", [](MemoryHost&, fattest::MemEntry& e) { e.content.pop_back(); }, Fault::Changed},
      {"same size, rewritten later", [](MemoryHost&, fattest::MemEntry& e) {
         e.content[0] = 'X';
         e.time.second += 2;
       }, Fault::Changed},
      {"gone", [](MemoryHost& h, fattest::MemEntry&) { h.entries.erase("/src/a.txt"); }, Fault::Changed},
      // Still the file imported, but it cannot be read: not a change.
      {"locked", [](MemoryHost&, fattest::MemEntry& e) { e.unreadable = true; }, Fault::Unreadable},
      {"read error", [](MemoryHost&, fattest::MemEntry& e) { e.readFails = true; }, Fault::Unreadable},
  };
  const std::string text(3000, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryHost host;
    host.Folder("/src");
    host.File("/src/a.txt", text);
    host.File("/src/b.txt", "bee");
    CFatImage img = Image(40000, FAT_TYPE_16);
    ASSERT_TRUE(img.ImportFolder("/src", host));
    c.change(host, host.entries["/src/a.txt"]);
    std::vector<uint8_t> b(size_t(img.GetImageSize()));
    const bool read = img.ReadImageSectors(0, uint32_t(b.size() / 512), b.data());
    EXPECT_EQ(img.FailedFileFault(), c.fault);
    if (c.fault == Fault::None) {
      ASSERT_TRUE(read);
      EXPECT_TRUE(img.EndHostReads());
      EXPECT_TRUE(img.FailedFile().empty());
      const auto root = Entries(img, 0);
      const Entry* a = Short(root, "A       TXT");
      ASSERT_NE(a, nullptr);
      const uint64_t at = img.Volume()->ClusterToSector(a->Cluster(false)) * 512;
      EXPECT_EQ(std::string(b.begin() + std::ptrdiff_t(at), b.begin() + std::ptrdiff_t(at + text.size())), text);
    } else {
      EXPECT_FALSE(read);
      EXPECT_EQ(img.FailedFile(), "/src/a.txt");
    }
  }
}

TEST(FolderImportTest, AFileChangedAfterItsBytesWereReadIsCaughtWhenTheReadsEnd) {
  MemoryHost host;
  host.Folder("/src");
  host.File("/src/only.txt", "contents");
  CFatImage img = Image(40000, FAT_TYPE_16);
  ASSERT_TRUE(img.ImportFolder("/src", host));
  All(img);
  EXPECT_TRUE(img.FailedFile().empty());
  host.entries["/src/only.txt"].time.minute += 1;
  EXPECT_FALSE(img.EndHostReads());
  EXPECT_EQ(img.FailedFile(), "/src/only.txt");
  EXPECT_EQ(img.FailedFileFault(), CFatImage::FileFault::Changed);
}

// What the image holds in memory for a copied folder is its metadata: the
// files' bytes stay in the files, whatever their size.
TEST(FolderImportTest, TheImageHoldsNoFileContent) {
  MemoryHost host;
  host.Folder("/src");
  std::string big(8u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 >> 9);
  host.File("/src/big.bin", big);
  for (int i = 0; i < 50; ++i) host.File("/src/f" + std::to_string(i) + ".txt", std::string(5000, char('a' + i % 26)));
  CFatImage img = Image(4194304, FAT_TYPE_32);
  ASSERT_TRUE(img.ImportFolder("/src", host));
  EXPECT_LT(img.Volume()->Store().AllocatedBytes(), 1u << 20);
  const std::map<std::string, std::string> tree = fattest::TreeReader(img).Read();
  ASSERT_EQ(tree.size(), 51u);
  EXPECT_TRUE(tree.at("big.bin") == big);
  EXPECT_EQ(tree.at("f49.txt"), std::string(5000, char('a' + 49 % 26)));
}

TEST(FolderImportTest, TheImportHoldsTheProcessLock) {
  struct Watching : MemoryHost {
    std::atomic<bool> listed{false};
    bool ListFolder(const std::string& p, std::vector<std::string>* n) override {
      listed = true;
      return MemoryHost::ListFolder(p, n);
    }
  } host;
  host.Folder("/src");
  host.File("/src/a.txt", "a");
  CFatImage img = Image(40000, FAT_TYPE_16);
  std::unique_lock<std::mutex> held(g_fatImageLock);
  std::thread t([&] { img.ImportFolder("/src", host); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(host.listed) << "the walk waits for the lock";
  held.unlock();
  t.join();
  EXPECT_TRUE(host.listed);
}

}  // namespace
