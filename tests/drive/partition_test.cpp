// The logical-unit builder: the layout arithmetic and its guards, the
// commands and CIS fields per controller family, passwords and keys.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "settings/byte_order.h"
#include "drive/partition.h"
#include "drive/password.h"
#include "drive/vd_drive.h"
#include "fat/memory_host.h"
#include "secure_fixture.h"

namespace {

namespace fs = std::filesystem;
using qeltest::SecureRig;
using qeltest::SecureRigOptions;

// The boot configuration updater is process-wide state, so a test that installs one must not leave
// it behind. Clearing it after each test lets the next one start with no updater, which
// FamilyB0BootConfiguration relies on for its first half.
class PartitionTest : public qeltest::SecureTest {
 protected:
  void TearDown() override {
    SetBootConfigUpdater(nullptr);
    qeltest::SecureTest::TearDown();
  }
};

// PlanPartition is pure arithmetic on sector counts, so this test needs no rig. The fifth argument
// is the reserve, 128 throughout; a total of 200128 therefore leaves 200000 usable sectors to
// share out.
TEST(PartitionPlanTest, AreasPlacementAndGuards) {
  // The inputs stand first, then the error, then the plan. A row with an error has only lun0 and
  // lun1 compared, so its remaining columns just complete the initializer.
  struct Case {
    const char* name;
    uint8_t chip;
    uint32_t total, cdrom, secure;
    int32_t error;
    uint32_t lun0, lun1, publicSize, secureSize, publicLba, secureLba, cdromLba;
    bool secureOnLun1, adjusted;
  };
  // In "adjust", 4000000 usable less 3999000 secure leaves 1000 for the public area. That is below
  // 3016, so public becomes 3016 and secure shrinks to 4000000 - 3016 = 3996984. In "secure below
  // 2016" the same step would need 3000 - 3016, which would wrap an unsigned value. With a CD-ROM
  // on 0x90 the order is CD-ROM, public, secure: 2048 + 147952 = 150000. Family B0 starts with the
  // public area, leaves 128 sectors, and puts the CD-ROM last: 147952 + 128 = 148080, then + 50000
  // = 198080.
  const Case cases[] = {
      // The public area is raised to one cylinder from the secure area.
      {"adjust", 0x90, 4000128, 0, 3999000, 0, 4000000, 0, 3016, 3996984, 0, 3016, 0, false, true},
      {"no public", 0x90, 1128, 0, 1000, 0, 1000, 0, 0, 1000, 0, 0, 0, false, false},
      {"secure above disk", 0x61, 10128, 0, 50000, 0, 10000, 0, 0, 10000, 0, 0, 0, false, false},
      // Secure too small to give a cylinder: refused instead of wrapping.
      {"secure below 2016", 0x90, 3128, 0, 1500, 33, 3000, 0, 1500, 1500, 0, 0, 0, false, false},
      {"CD-ROM then disk", 0x90, 200128, 2048, 50000, 0, 2048, 197952, 147952, 50000, 2048, 150000, 0, true, false},
      {"family B0 with CD-ROM", 0xB3, 200128, 2048, 50000, 0, 197952, 2048, 147952, 50000, 0, 148080, 198080, false,
       false},
      {"CD-ROM takes all", 0x61, 10128, 20000, 0, 0, 10000, 0, 0, 0, 0, 0, 0, false, false},
      // Family B0 would be left with an empty LUN 0.
      {"B0 CD-ROM takes all", 0xB3, 10128, 10000, 0, 33, 0, 10000, 0, 0, 0, 0, 128, false, false},
      {"reserve above total", 0x90, 100, 0, 0, 33, 0, 0, 0, 0, 0, 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionPlan p = PlanPartition(c.chip, c.total, c.cdrom, c.secure, 128);
    // The unit sizes are compared even for a refused plan, because the split is reported with the
    // error: "secure below 2016" still gives lun0 as 3000.
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.lun0, c.lun0);
    EXPECT_EQ(p.lun1, c.lun1);
    if (c.error) continue;
    EXPECT_EQ(p.publicSize, c.publicSize);
    EXPECT_EQ(p.secure, c.secureSize);
    EXPECT_EQ(p.publicLba, c.publicLba);
    EXPECT_EQ(p.secureLba, c.secureLba);
    EXPECT_EQ(p.cdromLba, c.cdromLba);
    EXPECT_EQ(p.secureOnLun1, c.secureOnLun1);
    EXPECT_EQ(p.adjusted, c.adjusted);
    // Nothing ends past the drive.
    EXPECT_LE(uint64_t(p.secureLba) + p.secure, c.total);
    // The sum is widened to 64 bits first. In 32 bits a huge start or size could wrap to a small
    // number and pass the check.
    EXPECT_LE(uint64_t(p.publicLba) + p.publicSize, c.total);
  }
}

// The two-disk plan takes no reserve, so both disks together fill the total. Disk-2 is the
// requested size and Disk-1 gets the remainder.
TEST(PartitionPlanTest, TwoDisks) {
  struct Case {
    uint32_t total, disk2;
    int32_t error;
    uint32_t disk1, disk2Out;
    bool adjusted;
  };
  // A request of 99000 leaves 1000, which is raised to 3016, and Disk-2 drops to 96984. A
  // remainder of exactly 0 is accepted and not raised. With a total of 2500 the remainder is also
  // 1000, but 3016 is more than the whole drive, so the plan is refused.
  const Case cases[] = {
      {100000, 0, 0, 100000, 0, false},
      {100000, 60000, 0, 40000, 60000, false},
      {100000, 99000, 0, 3016, 96984, true},
      {100000, 100000, 0, 0, 100000, false},
      {100000, 200000, 33, 0, 0, false},  // Disk-2 larger than the drive
      {2500, 1500, 33, 0, 0, false},      // Disk-1 cannot be raised
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk2);
    TwoDiskPlan p = PlanTwoDisks(c.total, c.disk2);
    EXPECT_EQ(p.error, c.error);
    if (c.error) continue;
    EXPECT_EQ(p.disk1, c.disk1);
    EXPECT_EQ(p.disk2, c.disk2Out);
    EXPECT_EQ(p.adjusted, c.adjusted);
  }
}

// Byte j of the field is encoded by adding (j x 100 + 128) mod 256: the
// length byte by 128, the first character by 228, the last (j = 31) by 156.
TEST(PartitionPlanTest, HintFieldHoldsTheLengthAndAtMost31Characters) {
  // The expected bytes are written with an explicit - 256 where the sum overflows, because a
  // constant that does not fit a uint8_t is not allowed in a braced initializer. For example '0'
  // is 48, and 48 + 228 - 256 = 20.
  struct Case {
    std::string hint;
    uint8_t lengthByte, firstByte, lastByte;
  };
  // The digits repeat every ten characters, so index 30, the last one that fits, is '0' again.
  const std::string forty = "0123456789012345678901234567890123456789";
  const Case cases[] = {
      {forty, 40 + 128, '0' + 228 - 256, '0' + 156},                 // text[30] = '0' in byte 31
      {forty.substr(0, 32), 32 + 128, '0' + 228 - 256, '0' + 156},  // the setting's longest hint
      {"abc", 3 + 128, 'a' + 228 - 256, 156},                         // byte 31 empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hint);
    uint8_t field[32];
    EncodeCisHint(c.hint, field);
    // The length byte holds the full length of the hint, 40 in the first row, although only 31
    // characters follow it. A decoder must therefore cap the length itself, as the DecodeCisHint
    // check below requires.
    EXPECT_EQ(field[0], c.lengthByte);
    EXPECT_EQ(field[1], c.firstByte);
    EXPECT_EQ(field[31], c.lastByte);
    EXPECT_EQ(DecodeCisHint(field), c.hint.substr(0, 31));
  }
}

TEST_F(PartitionTest, ChipBelow61IsRefusedWithoutACommand) {
  SecureRigOptions o;
  o.chip = 0x60;
  SecureRig r(o);
  CVDDrive d(r.handle);
  // The trace is counted after the drive object exists, so commands sent while the rig is set up
  // do not count against CreatePartition.
  const size_t before = r.dut->Trace().size();
  EXPECT_EQ(d.CreatePartition(200000, 0, "", "", "", 0, 128, "", "", ""), 0);
  EXPECT_EQ(d.partitionError, PARTITION_ERR_CHIP);
  EXPECT_EQ(r.dut->Trace().size(), before);
}

// This test follows one build through all the places that record it: the layout commands, the area
// selections, the CIS page, the password block and the log. The 60000 secure sectors leave 200000
// - 60000 = 140000 public ones, the figure that must agree in CIS and block.
TEST_F(PartitionTest, SecureControllerRecordsLayoutAndPasswords) {
  // The retry count ends up in both halves of CIS byte 336: 3 gives 0x33 here, and 5 gives 85,
  // which is 0x55, in the plain controller test.
  g_mpSettings.SetMaxRetryCount = 3;
  g_mpSettings.STRING_DESC_ENABLE = 1;
  g_mpSettings.PublicAESEnable = 1;
  g_mpSettings.SecureAESEnable = 1;
  // A key size of 256 bits is what the secure selection reports as key code 2 further down.
  g_mpSettings.SecureAESKey = 256;
  std::strcpy(g_mpSettings.UserPasswords[1].Password, "second");
  SecureRig r;
  CVDDrive d(r.handle);
  std::string log;
  d.logText = &log;
  ASSERT_EQ(d.CreatePartition(200128, 0, "Secret", "Secret", "a hint", 60000, 128, "", "", ""), 1) << log;

  // The partition total sent to the controller includes the reserve, while CIS offset 355 holds
  // the usable 200000 without it.
  EXPECT_EQ(r.fw->PartitionTotal(), 200128u);
  EXPECT_EQ(r.fw->PartitionStart(), 0u);
  const auto sel = r.fw->Selections();
  // The count must stop the test if it is wrong, because the entries are indexed next. The public
  // area comes first, then the secure one.
  ASSERT_EQ(sel.size(), 2u);
  EXPECT_EQ(sel[0].area, 0);
  EXPECT_EQ(sel[0].aes, 1);
  EXPECT_EQ(sel[1].area, 1);
  EXPECT_EQ(sel[1].keyCode, 2);
  EXPECT_TRUE(sel[1].key.empty()) << "chip 0x90 sends no key";

  const std::vector<uint8_t> cis = r.fw->Cis();
  EXPECT_EQ(std::string(cis.begin() + 300, cis.begin() + 304), "USBC");
  EXPECT_EQ(qel::GetLE32(&cis[304]), 140000u);
  EXPECT_EQ(cis[316], 0x55);
  EXPECT_EQ(qel::GetLE32(&cis[318]), 0u);
  EXPECT_EQ(qel::GetLE32(&cis[322]), 0u);
  EXPECT_EQ(cis[327], 1);
  EXPECT_EQ(cis[336], 0x33);
  EXPECT_EQ(qel::GetLE32(&cis[355]), 200000u);
  EXPECT_EQ(cis[408], 0);
  EXPECT_EQ(cis[516], 0);
  EXPECT_EQ(cis[517], 0x80);
  EXPECT_EQ(std::string(cis.begin() + 1024, cis.begin() + 1028), "USBC");
  EXPECT_EQ(cis[1028], CIS_SECURITY_PASSWORD);
  EXPECT_EQ(cis[1029], 0);
  // The secure controllers keep hint and password in the password block.
  EXPECT_EQ(cis[680], 0xFF);
  // Offsets 680 and 1044 are where the plain controller test finds the hint and the scrambled
  // password, so both must stay unwritten here.
  EXPECT_EQ(cis[1044], 0xFF);

  const auto blocks = r.fw->SecureBlocks();
  // The map has to hold an entry before begin() is dereferenced. The block number is 0 on this
  // chip, unlike 0x92 and 0x93, where it is 0x0123.
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks.begin()->first, 0);
  const std::vector<uint8_t>& b = blocks.begin()->second;
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "USBC");
  EXPECT_EQ(b[4], CIS_SECURITY_PASSWORD);
  EXPECT_EQ(qel::GetLE32(&b[6]), 140000u);
  EXPECT_EQ(b[10], 0x50);
  EXPECT_EQ(b[13], 0x50);
  EXPECT_EQ(b[14], 2);
  EXPECT_EQ(b[16], 0x50);
  // The expected bytes come from the shared password functions, so this checks that the right
  // field, scrambled for the right chip, lands at offset 17. It does not check the scrambling
  // itself.
  auto f = PasswordField("Secret");
  ScramblePasswordFor(0x90, f.data());
  EXPECT_TRUE(std::equal(f.begin(), f.end(), b.begin() + 17));
  EXPECT_EQ(b[48], 0x50) << "User1 is password 2";
  EXPECT_NE(log.find("\tPassword-1 installed\r\n"), std::string::npos);
  EXPECT_NE(log.find("\tPassword-2 installed\r\n"), std::string::npos);
  EXPECT_NE(log.find("\t### Public Area AES enable ###\r\n"), std::string::npos);
  // The log shows whole megabytes, rounded down at 2048 sectors each: 140000 / 2048 is 68.4 and
  // 60000 / 2048 is 29.3.
  EXPECT_NE(log.find("\tCreate SECURE(CDROM=0,Public=68 MB,Secure=29 MB)\r\n"), std::string::npos);
}

// A controller of this kind has no password block and no area selection, so the CIS page is the
// one place for hint and password. Both lists on the simulated firmware must therefore stay empty.
TEST_F(PartitionTest, PlainControllerKeepsHintAndPasswordInTheCis) {
  g_mpSettings.SetMaxRetryCount = 5;
  SecureRigOptions o;
  o.chip = 0x61;
  SecureRig r(o);
  CVDDrive d(r.handle);
  // Forty characters exceed the 31 the field can store, which makes the recorded length differ
  // from the text that comes back.
  const std::string hint(40, 'h');
  ASSERT_EQ(d.CreatePartition(200128, 0, "pw", "pw", hint.c_str(), 60000, 128, "", "", ""), 1);
  const std::vector<uint8_t> cis = r.fw->Cis();
  EXPECT_EQ(cis[336], 85);
  EXPECT_EQ(std::string(cis.begin() + 680, cis.begin() + 684), "HINT");
  EXPECT_EQ(cis[684], 40 + 128) << "the length 40, encoded";
  EXPECT_EQ(DecodeCisHint(&cis[684]), hint.substr(0, 31));
  auto f = PasswordField("pw");
  ScramblePasswordFor(0x61, f.data());
  EXPECT_TRUE(std::equal(f.begin(), f.end(), cis.begin() + 1044));
  EXPECT_TRUE(r.fw->SecureBlocks().empty());
  EXPECT_TRUE(r.fw->Selections().empty());
  EXPECT_EQ(r.fw->CisWrites(), 2) << "chip 0x61 takes the page twice";
}

// The same settings are used for two drives, and only the key may differ between them. Each pass
// checks that one key reaches the area selections and, wrapped, the password block.
TEST_F(PartitionTest, Chip92GetsAFreshKeyEachDriveAndItsWrappedForm) {
  std::vector<std::vector<uint8_t>> keys;
  for (int drive = 0; drive < 2; ++drive) {
    SecureRigOptions o;
    o.chip = 0x92;
    SecureRig r(o);
    CVDDrive d(r.handle);
    ASSERT_EQ(d.CreatePartition(200128, 0, "Secret", "Secret", "", 60000, 128, "", "", ""), 1);
    // The key is copied out because the drive object ends with each pass, and the two keys are
    // compared after the loop.
    std::vector<uint8_t> key(d.aesKey, d.aesKey + 32);
    EXPECT_FALSE(std::all_of(key.begin(), key.end(), [](uint8_t v) { return v == 0; }));
    for (const sim::AreaSelection& s : r.fw->Selections()) EXPECT_EQ(s.key, key);
    const auto blocks = r.fw->SecureBlocks();
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks.begin()->first, 0x0123) << "block number from CIS offset 420";
    const std::vector<uint8_t>& b = blocks.begin()->second;
    EXPECT_EQ(b[31], 0x33);
    auto f = PasswordField("Secret");
    // The wrapping key is the SHA-1 digest of 20 bytes of the scrambled password field, so the
    // scrambling must come before the hash.
    ScramblePasswordForKey(f.data());
    uint8_t kek[20];
    Sha1SingleBlock(kek, f.data(), 20);
    // XOR with the same digest undoes the wrapping. The digest has 20 bytes and the key 32, so it
    // repeats: key byte 20 uses digest byte 0, and byte 31 uses byte 11.
    for (int j = 0; j < 32; ++j) EXPECT_EQ(uint8_t(b[PB92_SECURE_KEY + j] ^ kek[j % 20]), key[size_t(j)]);
    keys.push_back(key);
  }
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(PartitionTest, PasswordBlockFailureFailsTheBuild) {
  // The two chips store the block by different routes, which the log tells apart: 0x92 reports a
  // failed create, 0x91 a failed update. Either must make the whole build return 0.
  for (uint8_t chip : {uint8_t(0x92), uint8_t(0x91)}) {
    SecureRigOptions o;
    o.chip = chip;
    o.faults = {sim::FaultRule{0xFF, 0x31, -1, sim::FaultKind::CheckCondition, true, 0}};
    SecureRig r(o);
    CVDDrive d(r.handle);
    std::string log;
    d.logText = &log;
    EXPECT_EQ(d.CreatePartition(200128, 0, "x", "x", "", 60000, 128, "", "", ""), 0);
    EXPECT_NE(log.find(chip == 0x92 ? "### Error: Password block create failed.\r\n"
                                    : "### Error: Password block update failed.\r\n"),
              std::string::npos);
  }
}

TEST_F(PartitionTest, Chip93TakesKeyAndPasswordByParameterPackets) {
  // The baud rate must be set before the build, because this chip refuses 0, as the second half
  // shows.
  g_mpSettings.Uart_BaudRate = 9600;
  SecureRigOptions o;
  o.chip = 0x93;
  SecureRig r(o);
  CVDDrive d(r.handle);
  ASSERT_EQ(d.CreatePartition(200128, 0, "Secret", "Secret", "", 60000, 128, "", "", ""), 1);
  EXPECT_EQ(r.fw->RejectedPackets(), 0);
  const auto packets = r.fw->ParamPackets();
  // Packet 9 carries the key and packet 5 the scrambled password. The count is asserted first
  // because at() throws for a packet that was not sent.
  ASSERT_EQ(packets.count(9), 1u);
  EXPECT_EQ(packets.at(9), std::vector<uint8_t>(d.aesKey, d.aesKey + 32));
  EXPECT_FALSE(std::all_of(d.aesKey, d.aesKey + 32, [](uint8_t v) { return v == 0; })) << "0x93 gets a key too";
  auto f = PasswordField("Secret");
  ScramblePasswordFor(0x93, f.data());
  EXPECT_EQ(packets.at(5), std::vector<uint8_t>(f.begin(), f.end()));
  EXPECT_EQ(r.fw->TimingByte(), CVDDrive::TimingByte(9600));
  const auto blocks = r.fw->SecureBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks.begin()->first, 0x0123);

  // A baud rate of 0 is refused before anything goes to the controller.
  g_mpSettings.Uart_BaudRate = 0;
  // A second rig gives an empty trace and packet list, so anything found there came from the
  // refused build.
  SecureRig r2(o);
  CVDDrive d2(r2.handle);
  EXPECT_EQ(d2.CreatePartition(200128, 0, "Secret", "Secret", "", 60000, 128, "", "", ""), 0);
  EXPECT_TRUE(r2.fw->ParamPackets().empty());
  EXPECT_TRUE(r2.Commands(SCSI_WRITE10).empty());
}

// Each row must end with its own error code and without a password block, whether the plan itself
// refuses the sizes or a later step refuses a file, a folder or a volume.
TEST_F(PartitionTest, AreaGuardsFailCleanly) {
  const fs::path isoFile = fs::temp_directory_path() / "qel_part_guard.iso";
  // The table keeps raw pointers, so the strings they point into are held in named variables for
  // the whole test.
  const std::string isoText = isoFile.string();
  const char* iso = isoText.c_str();
  const std::string folderText = fs::temp_directory_path().string();
  const char* folder = folderText.c_str();
  {
    std::ofstream out(isoFile, std::ios::binary);
    // The area holds 2048 x 512 = 1048576 bytes and the file has 1048577, so a size check that
    // rounds down to whole sectors would let it through.
    out << std::string(2048 * 512 + 1, 'i');  // one byte more than a 2048-sector area
  }
  struct Case {
    const char* name;
    uint8_t chip;
    uint32_t total, cdrom, secure;
    const char* iso;
    const char* publicFolder;
    int32_t error;
  };
  // Code 32 stands for a source that cannot be opened, 33 for sizes that do not work. In the last
  // row the public area would get 199000 sectors, far above one cylinder, so the refusal comes
  // from the 1000-sector secure area being too small for its volume.
  const Case cases[] = {
      {"ISO one byte too large", 0x90, 200128, 2048, 0, iso, "", 33},
      {"ISO missing", 0x90, 200128, 2048, 0, "/no/such.iso", "", 32},
      {"ISO path names a folder", 0x90, 200128, 2048, 0, folder, "", 32},
      {"public folder missing", 0x61, 200128, 0, 0, "", "/no/such/folder", 32},
      {"secure below a cylinder", 0x90, 3128, 0, 1500, "", "", 33},
      {"B0 CD-ROM over the usable space", 0xB3, 10128, 10000, 0, iso, "", 33},
      // A secure area that fits no volume with a partition table.
      {"secure area too small for a volume", 0x90, 200128, 0, 1000, "", "", 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecureRigOptions o;
    o.chip = c.chip;
    SecureRig r(o);
    CVDDrive d(r.handle);
    EXPECT_EQ(d.CreatePartition(c.total, c.cdrom, "", "", "", c.secure, 128, c.publicFolder, "", c.iso), 0);
    EXPECT_EQ(d.partitionError, c.error);
    EXPECT_TRUE(r.fw->SecureBlocks().empty());
    // The order check covers just the rows where an ISO path was given and could not be opened.
    // The row with a missing public folder has an empty ISO string and is left out; the first
    // character is read directly, so the table must not hold a null pointer there.
    if (c.error == PARTITION_ERR_OPEN && c.iso[0]) {
      EXPECT_TRUE(r.Commands(0xFF, 0x0C).empty()) << "refused before the layout is sent";
    }
  }
  fs::remove(isoFile);
}

#ifdef _WIN32
// An ISO file another program holds open without sharing is there and has a
// size, but it does not open: refused with 32 before the layout is sent, as
// a missing one is, not after the other areas went out.
TEST_F(PartitionTest, AnIsoFileThatDoesNotOpenIsRefusedBeforeTheLayout) {
  const fs::path isoFile = fs::temp_directory_path() / "qel_part_locked.iso";
  {
    // The inner scope closes the stream before the file is opened again, since an open writer
    // would clash with the exclusive open below.
    std::ofstream out(isoFile, std::ios::binary);
    // The file is 1000 sectors long and the area 2048, so the size guard cannot be what refuses
    // it.
    out << std::string(1000 * 512, 'i');
  }
  const int held = _sopen(isoFile.string().c_str(), _O_RDONLY | _O_BINARY, _SH_DENYRW);
  ASSERT_GE(held, 0);
  SecureRigOptions o;
  o.chip = 0x90;
  SecureRig r(o);
  CVDDrive d(r.handle);
  EXPECT_EQ(d.CreatePartition(200128, 2048, "", "", "", 0, 128, "", "", isoFile.string().c_str()), 0);
  EXPECT_EQ(d.partitionError, PARTITION_ERR_OPEN);
  EXPECT_TRUE(r.Commands(0xFF, 0x0C).empty()) << "refused before the layout is sent";
  EXPECT_TRUE(r.Commands(SCSI_WRITE10).empty());
  // The handle must be closed before the removal, because Windows does not delete a file that is
  // held open this way.
  _close(held);
  fs::remove(isoFile);
}
#endif

// These are the two edges of a large secure area. Of 100000 usable sectors, a request for 99000
// leaves too little public space and is adjusted, while one for all 100000 leaves exactly 0 and is
// taken as a drive without a public area.
TEST_F(PartitionTest, AdjustedPublicAreaAndNoPublicArea) {
  {
    SecureRig r;
    CVDDrive d(r.handle);
    std::string log;
    d.logText = &log;
    ASSERT_EQ(d.CreatePartition(100128, 0, "", "", "", 99000, 128, "", "", ""), 1);
    EXPECT_NE(log.find("\tSecure Area Adjust(Public=3016, Secure=96984)\r\n"), std::string::npos);
    // The CIS must carry the adjusted public size, not the 1000 sectors that the request left
    // over.
    EXPECT_EQ(qel::GetLE32(&r.fw->Cis()[304]), 3016u);
  }
  {
    // Public 0: the secure area holds the whole disk; no password set.
    SecureRig r;
    CVDDrive d(r.handle);
    ASSERT_EQ(d.CreatePartition(100128, 0, "", "", "", 100000, 128, "", "", ""), 1);
    EXPECT_EQ(r.fw->Cis()[1028], CIS_SECURITY_NO_PUBLIC);
    EXPECT_EQ(r.fw->Selections().size(), 1u) << "only the secure area is selected";
  }
}

// This checks on the medium itself the order that the plan test computes for this family: public
// at 0, secure at 148080, CD-ROM at 198080. The drive must also receive no CIS page and no
// partition total.
TEST_F(PartitionTest, FamilyB0PlacesTheCdromBehindTheDiskAndKeepsItsCis) {
  const fs::path iso = fs::temp_directory_path() / "qel_part_b0.iso";
  std::vector<char> bytes(300000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 13);
  // The temporary stream closes at the end of this statement, so the image is complete on disk
  // before CreatePartition opens it.
  std::ofstream(iso, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
  SecureRigOptions o;
  o.chip = 0xB3;
  o.cis = false;
  SecureRig r(o);
  CVDDrive d(r.handle);
  ASSERT_EQ(d.CreatePartition(200128, 2048, "", "", "", 50000, 128, "", "", iso.string().c_str()), 1);
  EXPECT_TRUE(r.Commands(0xFF, VC_WRITE_CIS).empty());
  EXPECT_TRUE(r.Commands(0xFF, VC_PARTITION_TOTAL).empty());
  // Byte 510 of a boot sector is the first half of its 0x55 0xAA signature, so finding it shows
  // that an image starts at this sector.
  EXPECT_EQ(r.Sectors(0, 1)[510], 0x55) << "public image at 0";
  EXPECT_EQ(r.Sectors(148080, 1)[510], 0x55) << "secure image at public + 128";
  // The 300000 bytes need 586 sectors, the last one partly filled: 586 x 512 = 300032. The
  // comparison below stops at the end of the file and ignores the 32 bytes after it.
  std::vector<uint8_t> cd = r.Sectors(198080, 586);
  // The sectors are viewed as char to match the source. Compared as uint8_t, bytes of 0x80 and up
  // would differ wherever char is signed.
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const char*>(cd.data())));
  fs::remove(iso);
}

// Without an updater this chip cannot complete a build, and with one the build succeeds and hands
// over its layout. The failing half has to run first, before the updater is installed.
TEST_F(PartitionTest, FamilyB0BootConfiguration) {
  SecureRigOptions o;
  o.chip = 0xB4;
  o.cis = false;
  {
    SecureRig r(o);
    CVDDrive d(r.handle);
    EXPECT_EQ(d.CreatePartition(200128, 0, "", "", "", 50000, 128, "", "", ""), 0)
        << "no MP code runs on it: its configuration page cannot be rewritten";
    EXPECT_EQ(d.partitionError, PARTITION_ERR_WRITE);
  }
  // The updater is a lambda without captures, so it can reach only an object with static storage,
  // and the figures are kept in one.
  static BootConfigFigures seen;
  SetBootConfigUpdater([](int32_t, const BootConfigFigures& f) {
    seen = f;
    return 1;
  });
  SecureRig r(o);
  CVDDrive d(r.handle);
  ASSERT_EQ(d.CreatePartition(200128, 0, "", "", "", 50000, 128, "", "", ""), 1);
  EXPECT_EQ(seen.lun0PlusReserve, 200128u);
  EXPECT_EQ(seen.lun1, 0u);
  // The reserve is counted into the public figure: 200000 - 50000 + 128 = 150128. Together with
  // the 50000 secure sectors it makes up the 200128 of LUN 0 plus reserve.
  EXPECT_EQ(seen.publicSize, 150128u);
  EXPECT_EQ(seen.secure, 50000u);
  EXPECT_FALSE(seen.cdrom);
}

// On a unit that reports itself as a CD-ROM, one sector covers four of 512 bytes, so areas have to
// start on a multiple of four. 2049 leaves a remainder of 1, and the build must fail as a write
// error instead of writing to a shifted place.
TEST_F(PartitionTest, CdromUnitWithAnAreaOffItsSectorsFails) {
  SecureRigOptions o;
  o.deviceType = 5;
  SecureRig r(o);
  CVDDrive d(r.handle);
  // A CD-ROM area of 2049 sectors puts LUN 1 inside a 2048-byte sector.
  EXPECT_EQ(d.CreatePartition(200128, 2049, "", "", "", 0, 128, "", "", ""), 0);
  EXPECT_EQ(d.partitionError, PARTITION_ERR_WRITE);
}

TEST_F(PartitionTest, DirectoryExtentsAreReadBackWithId49) {
  g_mpSettings.ID49 = 1;
  const fs::path folder = fs::temp_directory_path() / "qel_part_id49";
  // A folder left by an interrupted run could add entries and change the number of extents, so it
  // is removed first.
  fs::remove_all(folder);
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "a.txt") << "alpha";
  std::ofstream(folder / "sub" / "b.txt") << "beta";
  SecureRigOptions o;
  o.chip = 0x61;
  SecureRig r(o);
  CVDDrive d(r.handle);
  std::string log;
  d.logText = &log;
  ASSERT_EQ(d.CreatePartition(200128, 0, "", "", "", 0, 128, folder.string().c_str(), "", ""), 1) << log;
  // Without a label the first entry lands in slot 0 of the root; the folder
  // adds its own first cluster.
  EXPECT_EQ(d.dirExtents.size(), 2u);
  // The search text has to match the log letter for letter, spelling included.
  EXPECT_NE(log.find("\t--- Check 2 culsters of directory.\r\n"), std::string::npos);
  fs::remove_all(folder);
}

// A copied file is read from the host as the unit is written and verified:
// one that changed since the import (size or time), or went, fails the
// drive as a failed copy, whichever pass meets it, and never goes out as
// other bytes. One that is still as imported but cannot be read fails it
// as a read failure.
TEST_F(PartitionTest, ACopiedFileChangedBeforeItIsWrittenFailsTheCopy) {
  const char* const kChanged = "\t### Err: /copy/data.bin changed since it was copied.\r\n";
  const char* const kUnreadable = "\t### Err: /copy/data.bin cannot be read.\r\n";
  // Each change is applied just before one particular open of the file, which decides the pass
  // that meets it.
  struct Case {
    const char* name;
    int atOpen;  // the file's opens: 1 the import, 2 the write, 3 the verification
    void (*change)(fattest::MemoryHost&);
    const char* line;
  };
  // Growing the file alters the size alone, and the minute and second edits alter the time alone,
  // so each part of the comparison is tried by itself. A file that cannot be opened and one whose
  // reads fail both give the "cannot be read" line, since size and time still match.
  const Case cases[] = {
      {"unchanged", 0, nullptr, nullptr},
      {"grown before the write", 2, [](fattest::MemoryHost& h) { h.entries["/copy/data.bin"].content.push_back('!'); },
       kChanged},
      {"rewritten before the write", 2, [](fattest::MemoryHost& h) { h.entries["/copy/data.bin"].time.minute += 1; },
       kChanged},
      {"gone before the write", 2, [](fattest::MemoryHost& h) { h.entries.erase("/copy/data.bin"); }, kChanged},
      {"locked before the write", 2, [](fattest::MemoryHost& h) { h.entries["/copy/data.bin"].unreadable = true; },
       kUnreadable},
      {"read error at the write", 2, [](fattest::MemoryHost& h) { h.entries["/copy/data.bin"].readFails = true; },
       kUnreadable},
      {"rewritten before the verification", 3,
       [](fattest::MemoryHost& h) { h.entries["/copy/data.bin"].time.second += 2; }, kChanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fattest::MemoryHost host;
    host.Folder("/copy");
    host.File("/copy/data.bin", std::string(70000, 'd'));
    int opens = 0;
    // The counter rises with each open of this file and fires once, at the chosen number. In the
    // "unchanged" row that number is 0, which the counter cannot equal after its increment, so the
    // null function pointer is not called.
    host.beforeOpen = [&](const std::string& path) {
      if (path == "/copy/data.bin" && ++opens == c.atOpen) c.change(host);
    };
    SecureRigOptions o;
    o.chip = 0x61;
    SecureRig r(o);
    CVDDrive d(r.handle);
    d.fatHost = &host;
    std::string log;
    d.logText = &log;
    const int built = d.CreatePartition(200128, 0, "", "", "", 0, 128, "/copy", "", "");
    // This row proves the numbering the others depend on: exactly three opens in a clean build.
    if (!c.change) {
      EXPECT_EQ(built, 1) << log;
      EXPECT_EQ(opens, 3) << "opened by the import, the write and the verification";
      continue;
    }
    EXPECT_EQ(built, 0);
    EXPECT_EQ(d.partitionError, PARTITION_ERR_OPEN);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // The pointers are compared, not the text, which works because the rows hold the same two
    // constants. The other message must be absent, so a failure is reported under one cause.
    EXPECT_EQ(log.find(c.line == kChanged ? kUnreadable : kChanged), std::string::npos) << log;
  }
}

TEST_F(PartitionTest, TwoPlainUnits) {
  std::strcpy(g_mpSettings.DOS_Volume, "DISK1");
  std::strcpy(g_mpSettings.SecureDosVolume, "DISK2");
  {
    SecureRigOptions o;
    o.chip = 0x61;
    SecureRig r(o);
    CVDDrive d(r.handle);
    // A leftover error from an earlier call must not survive a successful build, so a value is
    // planted here and has to be 0 afterwards.
    d.partitionError = 77;
    ASSERT_EQ(d.SecureConfig(200000, 80000), 1);
    EXPECT_EQ(d.partitionError, 0);
    const std::vector<uint8_t> cis = r.fw->Cis();
    EXPECT_EQ(qel::GetLE32(&cis[300]), 0u);
    EXPECT_EQ(std::string(cis.begin() + 318, cis.begin() + 322), "USBC");
    // The second unit starts where the first ends, at 200000 - 80000 = 120000, with no reserve
    // between them or after them.
    EXPECT_EQ(qel::GetLE32(&cis[322]), 120000u);
    EXPECT_EQ(cis[336], 0x99);
    EXPECT_EQ(qel::GetLE32(&cis[355]), 200000u);
    EXPECT_EQ(std::string(cis.begin() + 1024, cis.begin() + 1028), "USBC");
    // The volume begins 63 sectors into the unit. Its label sits at bytes 43 to 53 of the boot
    // sector, padded with spaces to 11 characters.
    const auto boot2 = r.Sectors(120000 + 63, 1);
    EXPECT_EQ(std::string(boot2.begin() + 43, boot2.begin() + 54), "DISK2      ");
  }
  SecureRigOptions o;
  o.chip = 0x61;
  SecureRig r(o);
  CVDDrive d(r.handle);
  // Disk-2 is larger than the drive, so the plan refuses it and nothing may be written.
  EXPECT_EQ(d.SecureConfig(100000, 200000), 0);
  EXPECT_EQ(d.partitionError, PARTITION_ERR_SIZE);
  EXPECT_TRUE(r.Commands(SCSI_WRITE10).empty());
}

// The two plain units are read back whole, ID49 or not: no directory
// clusters are checked, and the drive's extent list is not theirs.
TEST_F(PartitionTest, TwoPlainUnitsAreVerifiedWholeEvenWithId49) {
  g_mpSettings.ID49 = 1;
  SecureRigOptions o;
  o.chip = 0x61;
  SecureRig r(o);
  CVDDrive d(r.handle);
  // The planted extent stands for a list left by another build. SecureConfig must neither check it
  // nor change it.
  d.dirExtents = {DirectoryExtent{7, 1}};
  std::string log;
  d.logText = &log;
  ASSERT_EQ(d.SecureConfig(200000, 80000), 1) << log;
  EXPECT_EQ(log.find("culsters of directory"), std::string::npos) << log;
  ASSERT_EQ(d.dirExtents.size(), 1u);
  EXPECT_EQ(d.dirExtents[0].firstSector, 7u);
  // Each unit's whole image is read back: the reads reach its last sector.
  uint64_t read = 0;
  // Bytes 7 and 8 of a READ(10) or WRITE(10) command hold the number of sectors, high byte first.
  // Adding them up gives totals that do not depend on how the transfers are split.
  for (const auto& c : r.Commands(SCSI_READ10)) read += qel::GetBE16(&c.cdb.b[7]);
  uint64_t written = 0;
  for (const auto& c : r.Commands(SCSI_WRITE10)) written += qel::GetBE16(&c.cdb.b[7]);
  EXPECT_EQ(read, written);
}

TEST_F(PartitionTest, PasswordHintCommands) {
  struct Case {
    uint8_t chip, sub;
  };
  // The sub-command depends on the chip: 0x1A on 0x90 and 0x25 on 0x25. The rest of the exchange
  // must be the same for both.
  for (const Case& c : {Case{0x90, 0x1A}, Case{0x25, 0x25}}) {
    SecureRigOptions o;
    o.chip = c.chip;
    SecureRig r(o);
    CVDDrive d(r.handle);
    const char* four[4] = {"one", "", "three", "four"};
    ASSERT_EQ(d.SetPasswordTip2(four), 1);
    const auto sent = r.Commands(0xFF, c.sub);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cdb[8], 1);
    EXPECT_EQ(sent[0].length, 512u);
    const std::vector<uint8_t> tip = r.fw->PasswordTip();
    EXPECT_EQ(qel::GetLE32(tip.data()), PASSWORD_TIP_MARKER);
    // The second hint is empty, yet the third still starts at its own fixed offset, so an empty
    // hint keeps its place and does not move the later ones up. Reading it this way also needs a
    // terminating zero in the block.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&tip[260])), "three");
    // An empty hint clears the block: all 512 bytes become zero, the marker included, so nothing
    // from the four hints remains.
    ASSERT_EQ(d.SetPasswordTip(""), 1);
    const std::vector<uint8_t> cleared = r.fw->PasswordTip();
    EXPECT_EQ(cleared.size(), 512u);
    EXPECT_TRUE(std::all_of(cleared.begin(), cleared.end(), [](uint8_t v) { return v == 0; }));
  }
}

}  // namespace
