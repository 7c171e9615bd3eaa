// The password operations of CVDDrive: the scramblers bound to the drive's
// chip code and the password-hint commands.
#include <cstring>
#include <string>

#include "drive/password.h"
#include "drive/vd_drive.h"

namespace {

int SendTipBlock(CVDDrive& d, const PasswordTipBlock& block) {
  // Chip codes 0x25 and 0x26 take the hints under another sub-command.
  CommandBlock c = CommandBlock::Vendor(d.asicCode == 0x25 || d.asicCode == 0x26 ? 0x25 : VC_WRITE_PASSWORD_TIP);
  c[8] = 1;
  return d.SendCommand(c, const_cast<PasswordTipBlock*>(&block), sizeof block, DATA_OUT);
}

std::string Hint(const char* text) { return text ? std::string(text, strnlen(text, 128)) : std::string(); }

}  // namespace

void CVDDrive::ScramblePassword(uint8_t* field20) {
  if (field20) ScramblePasswordFor(asicCode, field20);
}

void CVDDrive::ScramblePasswordForKey(uint8_t* field20) {
  if (field20) ::ScramblePasswordForKey(field20);
}

int CVDDrive::SetPasswordTip(const char* hint) {
  const std::string h = Hint(hint);
  PasswordTipBlock block;
  BuildPasswordTipBlock(&h, 1, &block);
  return SendTipBlock(*this, block);
}

int CVDDrive::SetPasswordTip2(const char* const hints[4]) {
  std::string h[4];
  for (int i = 0; i < 4; ++i) h[i] = hints ? Hint(hints[i]) : std::string();
  PasswordTipBlock block;
  BuildPasswordTipBlock(h, 4, &block);
  return SendTipBlock(*this, block);
}
