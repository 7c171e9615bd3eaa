#pragma once
// The operator password ([OPERATOR] User of KLN2.INI) and the setting-
// database entries share one 62-character key string. Both texts are kept
// from casual reading and editing, not from a determined attacker.
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::select {

constexpr size_t kKeyLength = 62;
extern const char kKeyString[kKeyLength + 1];
constexpr const char* kDefaultPassword = "3904172";

// A password can be enciphered so that it deciphers to itself only when
// every character is in 32..121 and there are at most 62 of them: 'z' and
// above come back as other characters or as the end of the text, and a
// longer text is cut to 62. Such a password would lock the operator out.
constexpr size_t kMaxPasswordLength = kKeyLength;
bool PasswordIsStorable(std::string_view password);

// 62 characters, codes 32 to 122.
std::string EncipherPassword(std::string_view password);
// The stored text of [OPERATOR] User; the default password as stored is
// taken as it stands. A text shorter than 62 characters (empty, or cut by
// hand) is deciphered as if the missing characters were 0: never read beyond
// its end, and never taken for an empty password.
std::string DecipherPassword(std::string_view stored);

// The profile functions drop blanks at both ends of a value, and an
// enciphered text may begin or end with one: values of this kind are
// written inside double quotes, which the profile functions take off again.
std::string QuoteProfileValue(std::string_view value);

// Scrambles a database entry's text in place with the low byte of the
// setting-database file's checksum.
void ScrambleDbEntry(uint32_t checksum, std::string& text);

}  // namespace qel::select
