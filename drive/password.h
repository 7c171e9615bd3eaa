#pragma once
// Passwords as the secure controllers take them: the two scramblers, a
// one-block SHA-1, the 512-byte password block and the password-hint block.
// The host never stores a password in clear on a drive.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t PASSWORD_FIELD_SIZE = 20;  // text followed by zero bytes
constexpr size_t PASSWORD_BLOCK_SIZE = 512;
constexpr size_t SHA1_DIGEST_SIZE = 20;

#pragma pack(push, 1)
struct PasswordBlock {
  char signature[4];          // 0: "USBC"
  uint8_t lun0Mode;           // 4: 2 with an ISO image, else CisPage byte 1028
  uint8_t lun1Mode;           // 5: CisPage byte 1029
  uint8_t securePosition[4];  // 6: CisPage value at 304 (LE)
  uint8_t publicAes;          // 10: 0x50 when enabled
  uint8_t publicKeyCode;      // 11: 2 = 256 bits, 1 = 192, 0 = 128
  uint8_t publicWp;           // 12: 0x50 when set
  uint8_t secureAes;          // 13
  uint8_t secureKeyCode;      // 14
  uint8_t secureWp;           // 15
  uint8_t body[496];          // 16: password entries over random bytes
};

struct PasswordTipBlock {
  uint8_t marker[4];  // 0: 0x55AA1234 (LE) when a hint is set, else 0
  uint8_t hints[508]; // 4: the hint fields
};
#pragma pack(pop)
static_assert(sizeof(PasswordBlock) == PASSWORD_BLOCK_SIZE);
static_assert(offsetof(PasswordBlock, lun0Mode) == 4);
static_assert(offsetof(PasswordBlock, securePosition) == 6);
static_assert(offsetof(PasswordBlock, publicAes) == 10);
static_assert(offsetof(PasswordBlock, secureWp) == 15);
static_assert(offsetof(PasswordBlock, body) == 16);
static_assert(sizeof(PasswordTipBlock) == 512);

constexpr uint32_t PASSWORD_TIP_MARKER = 0x55AA1234;
constexpr uint8_t PASSWORD_ENTRY_SET = 0x50;

// Offsets of the 0x92 layout: hashes, wrapped keys and hints of the secure
// password and of User1.
enum : size_t {
  PB92_SECURE_HASH = 48,
  PB92_SECURE_KEY = 80,
  PB92_USER1_HASH = 112,
  PB92_USER1_KEY = 144,
  PB92_SECURE_HINT = 256,
  PB92_USER1_HINT = 384,
};

// SHA-1 of an input that fits one 64-byte block (at most 55 bytes); false
// for a longer input.
bool Sha1SingleBlock(uint8_t out[SHA1_DIGEST_SIZE], const uint8_t* input, size_t length);

// The password scrambler of chip code `chip` (from 0x90 the text is taken
// blank-padded, below it the 20 bytes as they are), in place.
void ScramblePasswordFor(uint8_t chip, uint8_t field[PASSWORD_FIELD_SIZE]);
// The scrambler that wraps an AES key, in place.
void ScramblePasswordForKey(uint8_t field[PASSWORD_FIELD_SIZE]);
// The 20-byte field of a password text (cut at 20 characters).
std::array<uint8_t, PASSWORD_FIELD_SIZE> PasswordField(const char* text);

// 256 bits give 2, 192 give 1, anything else 0.
uint8_t AesKeyLengthCode(int32_t bits);

struct PasswordBlockInputs {
  uint8_t chipCode = 0;
  uint8_t lun0Mode = 0, lun1Mode = 0;
  uint32_t securePosition = 0;
  bool publicAes = false, secureAes = false;
  uint8_t publicKeyCode = 0, secureKeyCode = 0;
  bool publicWp = false, secureWp = false;
  // Secure password, then User1 to User3.
  std::array<std::string, 4> passwords;
  std::string secureHint, user1Hint;
  const uint8_t* aesKey = nullptr;  // 32 bytes; chip 0x92 only
};

// Fills the block: header, `filler` (480 bytes) from offset 32, then the
// entries of the chip's layout. Returns a mask of the passwords installed
// (bit k-1 for password k).
uint32_t BuildPasswordBlock(const PasswordBlockInputs& in, const uint8_t* filler480, PasswordBlock* out);

// One hint in a 128-byte field, or four in fields of 128, 128, 128 and 124.
void BuildPasswordTipBlock(const std::string* hints, size_t count, PasswordTipBlock* out);
