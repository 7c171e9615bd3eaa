// libFuzzer target: a setting-database file ("*.VDT") as the selection
// dialog unwraps it, its database entry, and the operator-password cipher.
// A file that unwraps must hold text; a text INI wrapped by the writer must
// come back unchanged; a storable password must decipher to itself.
// options: -max_len=80000
// seed: tests/win32/ui_data/*.VDT
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "settings/select/password_cipher.h"
#include "settings/select/vdt_file.h"
#include "fuzz_support.h"

using namespace qel::select;
using qel::fuzz::Require;

namespace {

bool IsText(const std::vector<uint8_t>& t) {
  for (uint8_t c : t)
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != 0x1A) || c == 0x7F) return false;
  return true;
}

void Cipher(std::string_view s) {
  const std::string stored(s.substr(0, kKeyLength));
  const std::string password = DecipherPassword(stored);
  Require(password.size() <= kKeyLength);
  const std::string p(s.substr(0, s.size() % (kKeyLength + 2)));
  const std::string enciphered = EncipherPassword(p);
  Require(enciphered.size() == kKeyLength);
  for (char c : enciphered) Require(c >= 32 && c <= 122);
  if (PasswordIsStorable(p)) Require(DecipherPassword(enciphered) == p);
  std::string entry(s);
  ScrambleDbEntry(uint32_t(s.size()) * 2654435761u, entry);
  Require(entry.size() == s.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> file(data, data + size);
  const VdtParsed p = ParseVdtFile(file);
  if (p.error == VdtReadError::None) {
    Require(IsText(p.ini) && p.ini.size() + kVdtMinFileSize <= size);
    (void)VdtDatabaseMatches(VdtDatabaseValue(p.checksum, p.sourceName, p.sourceDate), p.checksum, p.sourceName,
                             p.sourceDate);
  } else {
    Require(p.ini.empty() || p.error != VdtReadError::NotText);
  }
  Cipher(std::string_view(reinterpret_cast<const char*>(data), size));

  // The writer's file of the input taken as an INI reads back as it was.
  if (size <= 20000 && IsText(file)) {
    const VdtBuilt built = BuildVdtFile(file, "C:\\QEL\\A.INI", "2026-01-02 03:04:05");
    Require(built.error == VdtBuildError::None);
    const VdtParsed back = ParseVdtFile(built.bytes);
    Require(back.error == VdtReadError::None && back.ini == file && back.checksum == built.checksum);
    Require(VdtDatabaseMatches(VdtDatabaseValue(built.checksum, "C:\\QEL\\A.INI", "2026-01-02 03:04:05"),
                               back.checksum, back.sourceName, back.sourceDate));
  }
  return 0;
}
