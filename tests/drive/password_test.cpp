// Password scramblers, the one-block SHA-1, the password block layouts and
// the hint block. Expected bytes come from a separate model of the rules.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "settings/byte_order.h"
#include "drive/password.h"

namespace {

// Writes two lower-case digits per byte, high half first, so 0x0F gives "0f"; the expected
// literals below use the same form.
std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// A refused input is recorded as a failure here, so callers only have to compare the returned
// text.
std::string Sha1Hex(const uint8_t* in, size_t n) {
  uint8_t out[SHA1_DIGEST_SIZE];
  EXPECT_TRUE(Sha1SingleBlock(out, in, n));
  return Hex(out, sizeof out);
}

TEST(PasswordTest, Sha1MatchesTheStandardDigest) {
  // A null pointer is accepted as long as the length is 0.
  EXPECT_EQ(Sha1Hex(nullptr, 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Sha1Hex(reinterpret_cast<const uint8_t*>("abc"), 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  uint8_t twenty[20];
  for (int i = 0; i < 20; ++i) twenty[i] = uint8_t(i);
  EXPECT_EQ(Sha1Hex(twenty, 20), "602c63d2f3d13ca3206cdf204cde24e7d8f4266c");
  uint8_t big[56] = {}, out[20];
  // SHA-1 padding needs one marker byte and an 8-byte length, which leaves 55 bytes of a 64-byte
  // block for input. 56 is therefore the first length that must be refused.
  EXPECT_FALSE(Sha1SingleBlock(out, big, 56)) << "does not fit one block";
}

TEST(PasswordTest, ScramblersByChipAndText) {
  struct Case {
    const char* name;
    uint8_t chip;  // 0: the key scrambler
    const char* text;
    const char* expect;
  };
  const Case cases[] = {
      // From 0x90 an empty password is 20 blanks: each byte is 0 plus the
      // sum of the 19 other transformed bytes.
      {"empty 0x90", 0x90, "", "cb3fadd9971c02dd422ecbd573861ce14e659ad7"},
      {"abc 0x90", 0x90, "abc", "f368d7a05ee3c9a409f5519cf84da0a7152c619e"},
      // Below 0x90 the zero bytes after the text are taken as they are.
      {"abc 0x8F", 0x8F, "abc", "f267d69f5de2c8a408f4309bd74c7fa6142b609d"},
      {"26 characters cut to 20", 0x91, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "36a9164005896c47b0994951f3039d5ccde81a56"},
      {"key, empty", 0, "", "93b53a992fc525a8d0ba41a388d6a7c7a474331e"},
      {"key, Secret", 0, "Secret", "4f26158694f8558ab0e8dea900970d87305f56cc"},
  };
  for (const Case& c : cases) {
    // Both scramblers change the 20-byte field in place, so each case starts from a fresh one.
    auto f = PasswordField(c.text);
    if (c.chip) ScramblePasswordFor(c.chip, f.data());
    else ScramblePasswordForKey(f.data());
    EXPECT_EQ(Hex(f.data(), f.size()), c.expect) << c.name;
  }
}

// The filler stands for block offsets 32 to 511, the part after the 32-byte header. A builder must
// leave these bytes alone wherever it has nothing to store, which KeepsFiller checks.
struct BlockCase : ::testing::Test {
  std::array<uint8_t, 480> filler{};
  uint8_t key[32];
  void SetUp() override {
    // The pattern repeats only after 256 bytes, so filler copied to a slightly wrong offset does
    // not match.
    for (size_t i = 0; i < filler.size(); ++i) filler[i] = uint8_t(0xA0 ^ i);
    for (int i = 0; i < 32; ++i) key[i] = uint8_t(0x10 + i);
  }
  const uint8_t* Bytes(const PasswordBlock& b) { return reinterpret_cast<const uint8_t*>(&b); }
  // from is an offset in the block, not in the filler, and must be at least 32: block byte 48 is
  // compared with filler[16], which is 0xB0.
  bool KeepsFiller(const PasswordBlock& b, size_t from, size_t n) {
    return std::memcmp(Bytes(b) + from, filler.data() + (from - 32), n) == 0;
  }
};

TEST_F(BlockCase, HeaderFields) {
  PasswordBlockInputs in;
  in.chipCode = 0x90;
  in.lun0Mode = 2;
  in.lun1Mode = 0x11;
  in.securePosition = 0x80001234;
  in.publicAes = true;
  in.publicKeyCode = 2;
  in.secureWp = true;
  in.secureKeyCode = 1;
  PasswordBlock b;
  EXPECT_EQ(BuildPasswordBlock(in, filler.data(), &b), 0u);
  // The position is little-endian at bytes 6 to 9, so 0x80001234 reads 34 12 00 80. The two
  // switches that are on appear as 0x50 rather than 1, while the key codes 2 and 1 are stored as
  // given at bytes 11 and 14.
  const uint8_t head[16] = {'U', 'S', 'B', 'C', 2, 0x11, 0x34, 0x12, 0x00, 0x80, 0x50, 2, 0, 0, 1, 0x50};
  EXPECT_EQ(std::memcmp(Bytes(b), head, 16), 0);
  EXPECT_TRUE(std::all_of(Bytes(b) + 16, Bytes(b) + 32, [](uint8_t v) { return v == 0; }));
  EXPECT_TRUE(KeepsFiller(b, 32, 480));
}

TEST_F(BlockCase, EntriesOfTheFlaggedLayoutOnlyForPasswordsThatAreSet) {
  PasswordBlockInputs in;
  in.chipCode = 0x91;
  in.passwords = {"", "", "User2pw", ""};
  PasswordBlock b;
  // The result is a bit mask of the passwords stored: index 2 alone gives 1 << 2 = 4.
  EXPECT_EQ(BuildPasswordBlock(in, filler.data(), &b), 4u);
  // Entry k starts at 16 + 32 * k with a flag byte, followed by the 20 scrambled bytes. Entry 0
  // lies in the zeroed header, so its unset flag reads 0; unset entries 1 and 3, at 48 and 112,
  // keep their filler, flag byte included.
  const uint8_t* p = Bytes(b);
  EXPECT_EQ(p[16], 0);
  EXPECT_EQ(p[80], PASSWORD_ENTRY_SET);
  auto f = PasswordField("User2pw");
  ScramblePasswordFor(0x91, f.data());
  EXPECT_EQ(std::memcmp(p + 81, f.data(), 20), 0);
  EXPECT_TRUE(KeepsFiller(b, 48, 21));
  EXPECT_TRUE(KeepsFiller(b, 112, 21));

  in.passwords = {"a", "b", "c", "d"};
  // All four bits are set: 1 + 2 + 4 + 8 = 15.
  EXPECT_EQ(BuildPasswordBlock(in, filler.data(), &b), 15u);
  for (size_t k = 0; k < 4; ++k) EXPECT_EQ(Bytes(b)[16 + 32 * k], PASSWORD_ENTRY_SET);
}

TEST_F(BlockCase, Chip92HashesWrapsTheKeyAndSkipsAnEmptyUser1) {
  PasswordBlockInputs in;
  in.chipCode = 0x92;
  in.passwords = {"Secret", "", "ignored", ""};
  in.secureHint = "my hint";
  in.user1Hint = "user hint";
  in.aesKey = key;
  PasswordBlock b;
  // Only bit 0 is reported: index 1 is empty, and index 2 does not count for this chip although it
  // has text.
  EXPECT_EQ(BuildPasswordBlock(in, filler.data(), &b), 1u);
  const uint8_t* p = Bytes(b);
  EXPECT_EQ(p[30], 0);
  EXPECT_EQ(p[31], 0x33);
  EXPECT_EQ(Hex(p + PB92_SECURE_HASH, 20), "2fe69f0c38a70367a8183e2fd6f348e6158745da");
  // The firmware recovers the key with the scrambled password's hash.
  uint8_t kek[20];
  auto f = PasswordField("Secret");
  ScramblePasswordForKey(f.data());
  Sha1SingleBlock(kek, f.data(), 20);
  // This hash differs from the one stored at PB92_SECURE_HASH because the key scrambler is used
  // here. Exchanging the two scramblers in the builder would break both literals.
  EXPECT_EQ(Hex(kek, 20), "1e3a60da6046dc24e50c38a70ac3d8a4b8860c9b");
  // XOR undoes itself, so the same step wraps and unwraps. The 20-byte hash is reused from its
  // start for the rest of the 32-byte key: byte 20 takes kek[0] and byte 31 takes kek[11].
  for (int j = 0; j < 32; ++j) EXPECT_EQ(uint8_t(p[PB92_SECURE_KEY + j] ^ kek[j % 20]), key[j]) << j;
  // No User1 password: its hash and key slots keep their random bytes.
  EXPECT_TRUE(KeepsFiller(b, PB92_USER1_HASH, 20));
  EXPECT_TRUE(KeepsFiller(b, PB92_USER1_KEY, 32));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + PB92_SECURE_HINT)), "my hint");
  // The User1 hint is stored even though there is no User1 password.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + PB92_USER1_HINT)), "user hint");
  // The hint has 7 characters; the rest of its 32-byte field must be zeros and not leftover
  // filler.
  EXPECT_TRUE(std::all_of(p + PB92_SECURE_HINT + 7, p + PB92_SECURE_HINT + 32, [](uint8_t v) { return v == 0; }));

  in.passwords[1] = "Other";
  // The block is rebuilt in place, so p still points at it. Bits 0 and 1 give 3.
  EXPECT_EQ(BuildPasswordBlock(in, filler.data(), &b), 3u);
  auto u = PasswordField("Other");
  ScramblePasswordFor(0x92, u.data());
  uint8_t digest[20];
  Sha1SingleBlock(digest, u.data(), 20);
  EXPECT_EQ(std::memcmp(p + PB92_USER1_HASH, digest, 20), 0);
}

TEST_F(BlockCase, Chip93CarriesHeaderAndRandomOnly) {
  PasswordBlockInputs in;
  in.chipCode = 0x93;
  in.passwords = {"Secret", "x", "y", "z"};
  in.aesKey = key;
  PasswordBlock b;
  // Passwords and a key are supplied, yet none is stored and the mask stays 0.
  EXPECT_EQ(BuildPasswordBlock(in, filler.data(), &b), 0u);
  EXPECT_TRUE(KeepsFiller(b, 32, 480));
}

TEST(PasswordTipTest, FieldsAndMarker) {
  PasswordTipBlock b;
  const std::string none[4];
  BuildPasswordTipBlock(none, 4, &b);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&b);
  EXPECT_TRUE(std::all_of(p, p + 512, [](uint8_t v) { return v == 0; })) << "four empty hints: 512 zeros";

  // Hint k starts at 4 + 128 * k, giving 4, 132, 260 and 388. An empty hint keeps its place, so
  // "third" stays at 260. The 40 letters end at 427, and zeros follow from 428.
  const std::string four[4] = {"first", "", "third", std::string(40, 'z')};
  BuildPasswordTipBlock(four, 4, &b);
  EXPECT_EQ(qel::GetLE32(p), PASSWORD_TIP_MARKER);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 4)), "first");
  EXPECT_EQ(p[132], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 260)), "third");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 388), 40), std::string(40, 'z'));
  EXPECT_TRUE(std::all_of(p + 428, p + 512, [](uint8_t v) { return v == 0; }));

  const std::string one = "only";
  // The block still holds the four hints from before, so this also proves that the builder clears
  // what it does not fill.
  BuildPasswordTipBlock(&one, 1, &b);
  EXPECT_EQ(qel::GetLE32(p), PASSWORD_TIP_MARKER);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 4)), "only");
  EXPECT_TRUE(std::all_of(p + 8, p + 512, [](uint8_t v) { return v == 0; }));
}

}  // namespace
