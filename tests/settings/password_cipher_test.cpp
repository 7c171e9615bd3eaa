// The operator password cipher and the database-entry scrambling.
#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

#include "settings/select/password_cipher.h"
#include "settings/ini_file_io.h"

namespace qel::select {
namespace {

TEST(PasswordCipher, KeyIsSixtyTwoCharacters) {
  EXPECT_EQ(std::string(kKeyString).size(), kKeyLength);
}

TEST(PasswordCipher, StorablePasswordsComeBackUnchanged) {
  std::string every;  // every storable character, in 62-character pieces
  for (int c = 32; c <= 121; ++c) every += static_cast<char>(c);
  const std::string cases[] = {"",        "a",  "abc", "3904172", "P@ss w0rd!", std::string(61, 'y'),
                               std::string(62, '~' - 5), every.substr(0, 62), every.substr(28, 62)};
  for (const std::string& p : cases) {
    ASSERT_TRUE(PasswordIsStorable(p)) << p;
    const std::string stored = EncipherPassword(p);
    ASSERT_EQ(stored.size(), 62u);
    for (char c : stored) {
      EXPECT_GE(static_cast<unsigned char>(c), 32);
      EXPECT_LE(static_cast<unsigned char>(c), 122);
    }
    EXPECT_EQ(DecipherPassword(stored), p) << p;
  }
}

TEST(PasswordCipher, WorkedSlots) {
  // An empty password is all terminator slots: (j + K[j]) mod 91 + 32.
  const std::string empty = EncipherPassword("");
  EXPECT_EQ(empty.substr(0, 3), "d*<");  // 'D' 68, 'd' 100 + 1, 'u' 117 + 2
  EXPECT_EQ(DecipherPassword(empty), "");
  // Three characters: slots 0-2, a terminator in slot 3, again from slot 4.
  const std::string abc = EncipherPassword("abc");
  EXPECT_EQ(abc[3], empty[3]);
  EXPECT_NE(abc[4], empty[4]);
  EXPECT_EQ(abc[4], static_cast<char>((97 + 4 + kKeyString[4] - 31) % 91 + 32));
  EXPECT_EQ(abc[7], empty[7]);
  EXPECT_EQ(DecipherPassword(abc), "abc");
}

TEST(PasswordCipher, DefaultPasswordIsTakenAsStored) {
  EXPECT_EQ(DecipherPassword("3904172"), "3904172");
}

TEST(PasswordCipher, PasswordsThatCannotComeBackAreRefused) {
  EXPECT_FALSE(PasswordIsStorable("pizza"));        // 'z' deciphers as the end
  EXPECT_FALSE(PasswordIsStorable("a{b"));
  EXPECT_FALSE(PasswordIsStorable(std::string(63, 'a')));
  EXPECT_FALSE(PasswordIsStorable("tab\there"));
  EXPECT_TRUE(PasswordIsStorable(std::string(62, 'a')));
  // What would happen without the check: the operator is locked out.
  EXPECT_NE(DecipherPassword(EncipherPassword("pizza")), "pizza");
}

TEST(PasswordCipher, EmptyOrCutStoredTextIsNoEmptyPassword) {
  // Slot i of an empty value deciphers as (0 - K[i] - i + 9068) mod 91 + 31:
  // slot 0 is (9068 - 'D') mod 91 = 82, the letter 'q', and no slot gives 0.
  const std::string fromEmpty = "qP>8I58M;HD6.<76;=(@3/5/\"\"3'4yx0 t%*+vo**lxl(hn $\"cpbducv\\or_o";
  ASSERT_EQ(fromEmpty.size(), 62u);
  EXPECT_EQ(DecipherPassword(""), fromEmpty);
  // A value cut after four characters: those four, then the slots of 0.
  const std::string stored = EncipherPassword("secret");
  EXPECT_EQ(DecipherPassword(stored.substr(0, 4)), "secr" + fromEmpty.substr(4));
  // Only the cipher of an empty password is no password.
  EXPECT_EQ(DecipherPassword(EncipherPassword("")), "");
}

TEST(PasswordCipher, QuotedValueSurvivesTheProfileFunctions) {
  // A password starting with '6' enciphers to a leading blank.
  const std::string stored = EncipherPassword("6543");
  ASSERT_EQ(stored[0], ' ');
  namespace fs = std::filesystem;
  const std::string ini = (fs::temp_directory_path() / ("cipher_" + std::to_string(::getpid()) + ".ini")).string();
  settings::IniFileSettingIo io;
  ASSERT_TRUE(io.WriteProfileValue("OPERATOR", "User", QuoteProfileValue(stored).c_str(), ini));
  const std::string back = io.ProfileString("OPERATOR", "User", kDefaultPassword, ini, 256);
  EXPECT_EQ(back, stored);
  EXPECT_EQ(DecipherPassword(back), "6543");
  // Unquoted, the blank is lost and the password with it.
  ASSERT_TRUE(io.WriteProfileValue("OPERATOR", "User", stored.c_str(), ini));
  EXPECT_NE(DecipherPassword(io.ProfileString("OPERATOR", "User", "", ini, 256)), "6543");
  fs::remove(ini);
}

TEST(PasswordCipher, DatabaseEntryScrambling) {
  struct Case {
    uint32_t checksum;
    const char* in;
    const char* out;
  };
  // 'A' 65 at 0: x = (65 + 0 + 68 - 31) mod 91 + 32 = 43; then + salt.
  const Case cases[] = {{0, "A", "+"}, {0x100, "A", "+"}, {0x05, "A", "0"}, {0x12345605, "A", "0"}};
  for (const Case& c : cases) {
    std::string t = c.in;
    ScrambleDbEntry(c.checksum, t);
    EXPECT_EQ(t, c.out) << c.checksum;
  }
  std::string longer = "C:\\SET\\A.INI\n2026-01-02 03:04:05";
  ScrambleDbEntry(0xAB, longer);
  for (char ch : longer) {
    EXPECT_GE(static_cast<unsigned char>(ch), 32);
    EXPECT_LE(static_cast<unsigned char>(ch), 122);
  }
}

}  // namespace
}  // namespace qel::select
