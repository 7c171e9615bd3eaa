/*
 * Builds in memory the two 512-byte blocks that carry a drive's passwords and hints. A password
 * text becomes a zero-padded 20-byte field, which is then scrambled in place by a rule chosen from
 * the chip code. For chip 0x92 the block takes a SHA-1 of that field plus the AES key masked with
 * a second digest; 0x93 gets no entries, and other chips get the scrambled field itself. No state
 * survives a call, as the static tables are constant.
 */
#include "drive/password.h"

#include <algorithm>
#include <cstring>

#include "settings/byte_order.h"

namespace {

// n must lie in 1 to 31: zero would shift a 32-bit value by 32, which is undefined.
uint32_t Rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// The permute-add-spread core both scramblers share.
void Scramble(uint8_t* p, uint8_t* w, const uint8_t order[20], const int64_t delta[5]) {
  uint8_t permuted[PASSWORD_FIELD_SIZE];
  // p must still hold the original field here, because the result is added onto it; w is only the
  // source of the permuted bytes.
  for (size_t i = 0; i < PASSWORD_FIELD_SIZE; ++i) permuted[i] = w[order[i]];
  for (size_t k = 0; k < 5; ++k) {
    const uint32_t word = qel::GetLE32(permuted + 4 * k);
    // The sum wraps modulo 2^32, also for negative deltas: word 0 with -0x1C6E93A4 gives
    // 0xE3916C5C.
    qel::PutLE32(permuted + 4 * k, uint32_t(int64_t(word) + delta[k]));
  }
  uint32_t total = 0;
  for (uint8_t v : permuted) total += v;
  // Each byte gains the sum of the other 19 permuted bytes, modulo 256, so one changed character
  // affects nearly the whole field.
  for (size_t i = 0; i < PASSWORD_FIELD_SIZE; ++i) p[i] = uint8_t(p[i] + (total - permuted[i]));
}

// A text of 20 characters fills the field and has no terminator, hence the bound.
size_t TextLength(const uint8_t* p) {
  size_t n = 0;
  while (n < PASSWORD_FIELD_SIZE && p[n] != 0) ++n;
  return n;
}

// The key scrambler's fixed working pattern (one rule for even positions,
// one for odd). The firmware that unwraps the key holds the same 20 bytes.
void KeyPattern(uint8_t w[PASSWORD_FIELD_SIZE]) {
  for (size_t i = 0; i < PASSWORD_FIELD_SIZE; ++i)
    w[i] = (i % 2 == 0) ? uint8_t(i * 37 + 0x5C) : uint8_t((i * 23) ^ 0xC3);
}

void PutHash(uint8_t* at, const uint8_t* field) {
  uint8_t digest[SHA1_DIGEST_SIZE];
  Sha1SingleBlock(digest, field, PASSWORD_FIELD_SIZE);
  std::memcpy(at, digest, SHA1_DIGEST_SIZE);
}

// Starts again from the password text, since the key scrambler needs the plain field and not the
// one already scrambled for the hash. The mask therefore differs from the stored hash. XOR undoes
// itself, so the same digest unwraps the key.
void PutWrappedKey(uint8_t* at, const uint8_t* key32, const char* password) {
  auto field = PasswordField(password);
  ScramblePasswordForKey(field.data());
  uint8_t digest[SHA1_DIGEST_SIZE];
  Sha1SingleBlock(digest, field.data(), PASSWORD_FIELD_SIZE);
  // The digest is shorter than the key and repeats: key bytes 20 to 31 reuse digest bytes 0 to 11.
  for (size_t j = 0; j < 32; ++j) at[j] = uint8_t(key32[j] ^ digest[j % SHA1_DIGEST_SIZE]);
}

// A text as long as the field or longer is cut and leaves no terminating zero.
void PutText(uint8_t* at, size_t width, const std::string& text) {
  std::memset(at, 0, width);
  std::memcpy(at, text.data(), std::min(width, text.size()));
}

}  // namespace

bool Sha1SingleBlock(uint8_t out[SHA1_DIGEST_SIZE], const uint8_t* input, size_t length) {
  // 55 bytes, the 0x80 end mark and the 8-byte bit length make exactly 64. On false, out is left
  // untouched.
  if (length > 55 || (length && !input)) return false;
  uint8_t block[64] = {};
  if (length) std::memcpy(block, input, length);
  block[length] = 0x80;
  // The upper half of the 64-bit length stays zero, as at most 440 bits occur; a 20-byte field
  // stores 160.
  qel::PutBE32(block + 60, uint32_t(length * 8));
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) w[i] = qel::GetBE32(block + 4 * i);
  for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t t = Rotl(a, 5) + f + e + k + w[i];
    // Assigned from e down to a, so that each variable takes its neighbour's value from before
    // this round.
    e = d;
    d = c;
    c = Rotl(b, 30);
    b = a;
    a = t;
  }
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  for (int i = 0; i < 5; ++i) qel::PutBE32(out + 4 * i, h[i]);
  return true;
}

void ScramblePasswordFor(uint8_t chip, uint8_t p[PASSWORD_FIELD_SIZE]) {
  static const uint8_t kOrder[20] = {10, 12, 14, 17, 11, 13, 16, 18, 15, 19, 0, 4, 1, 5, 2, 8, 6, 3, 7, 9};
  static const int64_t kDelta[5] = {0x0B37A519, 0x06E2C84D, 0x0F19B6A2, 0x03C85E71, 0x0D4A7F96};
  uint8_t w[PASSWORD_FIELD_SIZE];
  if (chip >= 0x90) {
    // Only the working copy is blank-padded; p keeps its zero bytes, and the spread is added to
    // those.
    std::memset(w, ' ', sizeof w);
    std::memcpy(w, p, TextLength(p));
  } else {
    std::memcpy(w, p, sizeof w);
  }
  Scramble(p, w, kOrder, kDelta);
}

void ScramblePasswordForKey(uint8_t p[PASSWORD_FIELD_SIZE]) {
  static const uint8_t kOrder[20] = {19, 17, 15, 13, 11, 10, 12, 14, 16, 18, 5, 4, 6, 3, 7, 2, 8, 1, 9, 0};
  static const int64_t kDelta[5] = {-0x1C6E93A4, 0x5B27D1F8, -0x2E8C4B17, -0x07A3F65D, -0x14D9E2C3};
  uint8_t w[PASSWORD_FIELD_SIZE];
  KeyPattern(w);
  // The password overlays the start of the pattern, so an empty one leaves all 20 pattern bytes in
  // use.
  std::memcpy(w, p, TextLength(p));
  Scramble(p, w, kOrder, kDelta);
}

std::array<uint8_t, PASSWORD_FIELD_SIZE> PasswordField(const char* text) {
  std::array<uint8_t, PASSWORD_FIELD_SIZE> f{};
  // strnlen keeps the read within 20 bytes for longer texts; a null text gives an all-zero field.
  if (text) std::memcpy(f.data(), text, strnlen(text, PASSWORD_FIELD_SIZE));
  return f;
}

uint8_t AesKeyLengthCode(int32_t bits) { return bits == 256 ? 2 : bits == 192 ? 1 : 0; }

uint32_t BuildPasswordBlock(const PasswordBlockInputs& in, const uint8_t* filler480, PasswordBlock* out) {
  uint8_t* b = reinterpret_cast<uint8_t*>(out);
  std::memset(b, 0, PASSWORD_BLOCK_SIZE);
  std::memcpy(out->signature, "USBC", 4);
  out->lun0Mode = in.lun0Mode;
  out->lun1Mode = in.lun1Mode;
  qel::PutLE32(out->securePosition, in.securePosition);
  out->publicAes = in.publicAes ? PASSWORD_ENTRY_SET : 0;
  out->publicKeyCode = in.publicKeyCode;
  out->publicWp = in.publicWp ? PASSWORD_ENTRY_SET : 0;
  out->secureAes = in.secureAes ? PASSWORD_ENTRY_SET : 0;
  out->secureKeyCode = in.secureKeyCode;
  out->secureWp = in.secureWp ? PASSWORD_ENTRY_SET : 0;
  // Must come before the entries, which overwrite parts of it. Bytes 16 to 31 are outside the
  // filler and stay zero unless an entry sets them.
  std::memcpy(b + 32, filler480, PASSWORD_BLOCK_SIZE - 32);

  uint32_t installed = 0;
  if (in.chipCode == 0x93) return installed;  // its key and password went by parameter packets
  if (in.chipCode == 0x92) {
    b[30] = 0;
    b[31] = 0x33;
    // The key must be recoverable with the secure password, so its entry is
    // always written (an empty password opens the area without one). User1
    // gets an entry only when it has a password: an entry for an empty one
    // would open the area to anyone; without it the slot keeps random bytes,
    // which no password hashes to.
    auto secure = PasswordField(in.passwords[0].c_str());
    ScramblePasswordFor(in.chipCode, secure.data());
    PutHash(b + PB92_SECURE_HASH, secure.data());
    // Without a key the slot keeps its filler bytes.
    if (in.aesKey) PutWrappedKey(b + PB92_SECURE_KEY, in.aesKey, in.passwords[0].c_str());
    // Set even when the secure password is empty, because its entry is written regardless.
    installed |= 1;
    if (!in.passwords[1].empty()) {
      auto user = PasswordField(in.passwords[1].c_str());
      ScramblePasswordFor(in.chipCode, user.data());
      PutHash(b + PB92_USER1_HASH, user.data());
      if (in.aesKey) PutWrappedKey(b + PB92_USER1_KEY, in.aesKey, in.passwords[1].c_str());
      installed |= 2;
    }
    PutText(b + PB92_SECURE_HINT, 32, in.secureHint);
    PutText(b + PB92_USER1_HINT, 32, in.user1Hint);
    return installed;
  }
  for (size_t k = 0; k < in.passwords.size(); ++k) {
    if (in.passwords[k].empty()) continue;
    // Entries start at 16, 48, 80 and 112 and use 21 of their 32 bytes. A skipped password leaves
    // its slot as it was, without moving later ones.
    uint8_t* entry = b + 16 + 32 * k;
    auto field = PasswordField(in.passwords[k].c_str());
    ScramblePasswordFor(in.chipCode, field.data());
    entry[0] = PASSWORD_ENTRY_SET;
    std::memcpy(entry + 1, field.data(), PASSWORD_FIELD_SIZE);
    installed |= 1u << k;
  }
  return installed;
}

void BuildPasswordTipBlock(const std::string* hints, size_t count, PasswordTipBlock* out) {
  // The fourth field is 4 bytes shorter to make room for the marker: 4 + 3 * 128 + 124 = 512.
  static const size_t kFour[4] = {128, 128, 128, 124};
  std::memset(out, 0, sizeof *out);
  bool any = false;
  size_t at = 0;
  for (size_t i = 0; i < count && i < 4; ++i) {
    const size_t width = count == 1 ? 128 : kFour[i];
    PutText(out->hints + at, width, hints[i]);
    any = any || !hints[i].empty();
    at += width;
  }
  qel::PutLE32(out->marker, any ? PASSWORD_TIP_MARKER : 0);
}
