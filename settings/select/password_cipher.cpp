#include "settings/select/password_cipher.h"

namespace qel::select {

const char kKeyString[kKeyLength + 1] = "Dduzh wardgt lppjg bnqjo zhsezzfu nhfu dc nya tfab mzwevb gcud";
static_assert(sizeof(kKeyString) == 63, "the key is 62 characters");

namespace {
int K(size_t i) { return static_cast<signed char>(kKeyString[i % kKeyLength]); }
}  // namespace

bool PasswordIsStorable(std::string_view password) {
  if (password.size() > kMaxPasswordLength) return false;
  for (char c : password) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u > 121) return false;
  }
  return true;
}

std::string EncipherPassword(std::string_view p) {
  std::string out(kKeyLength, ' ');
  size_t k = 0;
  for (size_t j = 0; j < kKeyLength; ++j) {
    int v;
    if (k < p.size()) {
      v = static_cast<signed char>(p[k]) + static_cast<int>(j) + K(j) - 31;
      ++k;
    } else {
      v = static_cast<int>(j) + K(j);  // a terminator slot: the password starts again after it
      k = 0;
    }
    v %= 91;
    if (v < 0) v += 91;
    out[j] = static_cast<char>(v + 32);
  }
  return out;
}

std::string DecipherPassword(std::string_view stored) {
  if (stored == kDefaultPassword) return std::string(stored);
  std::string out;
  // All 62 slots are deciphered; slots past the end of a shorter text read as
  // the code 0 of a cleared buffer, never as whatever follows the text. So an
  // empty or cut value does not decipher to an empty password: only the
  // cipher of an empty password opens the protected controls without asking.
  for (size_t i = 0; i < kKeyLength; ++i) {
    const int c = i < stored.size() ? static_cast<signed char>(stored[i]) : 0;
    const unsigned sum = static_cast<unsigned>(c - K(i) - static_cast<int>(i) + 9068);
    const unsigned p = sum % 91;
    if (p == 0) break;
    out += static_cast<char>(p + 31);
  }
  return out;
}

std::string QuoteProfileValue(std::string_view value) { return "\"" + std::string(value) + "\""; }

void ScrambleDbEntry(uint32_t checksum, std::string& t) {
  const unsigned salt = checksum & 0xFF;
  for (size_t i = 0; i < t.size(); ++i) {
    const unsigned c = static_cast<unsigned char>(t[i]);
    const unsigned x = (c + static_cast<unsigned>(i) + static_cast<unsigned>(K(i) - 31 + 91)) % 91 + 32;
    // K(i) - 31 may be negative for a blank in the key; + 91 keeps the sum
    // positive without changing it modulo 91.
    t[i] = static_cast<char>((x + salt - 32) % 91 + 32);
  }
}

}  // namespace qel::select
