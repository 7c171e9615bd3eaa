/*
 * Builds the PLRW2 descriptors in layers, where later writes win. A row chosen by capacity
 * supplies the model and size words, fixed bytes fill in around them, non-zero IDs and non-empty
 * names overwrite their own places, and the serial number replaces its placeholder. A complete CIS
 * file comes last and replaces all of it. The caller owns the page, which must hold 2048 bytes.
 */
#include "drive/cis_plrw2.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace qel {
namespace {

struct SetRow {
  uint32_t upTo;      // cisDataValue below this
  const char* model;  // 14 characters
  uint16_t capacityWord;
  char digit;
};
// Keep the rows in rising order, because the first limit above the value wins: 262144 sectors
// takes the first row, 264192 already the second.
constexpr SetRow kSets[] = {
    {264192, "THNU2128BBS2H7", 0x03B3, '1'},
    {524288, "THNU2256ABS2H7", 0x0766, '2'},
    {1048576, "THNU2512ABS2H7", 0x0ECC, '3'},
    {0xFFFFFFFFu, "THNU201GABS2H7", 0x1DCE, '4'},
};

void Utf16(uint8_t* at, const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    at[2 * i] = uint8_t(text[i]);
    at[2 * i + 1] = 0;
  }
}

void PutWord(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// A string slot of `slots` UTF-16 characters: blanked, then the value, never
// more characters than the slot holds.
void PutSlotString(uint8_t* at, size_t slots, const std::string& value) {
  // Blanking first leaves spaces after a short name, so the fixed descriptor length still fits:
  // "ABC" in seven slots is followed by four spaces.
  for (size_t i = 0; i < slots; ++i) Utf16(at + 2 * i, " ", 1);
  Utf16(at, value.c_str(), std::min(value.size(), slots));
}

}  // namespace

// Rounds megabytes up to a multiple of 128, or of 1024 from 768 MB on. Subtracting one first keeps
// exact multiples: 512 MB gives (511 / 128 + 1) * 128 = 512, as does 500 MB; zero gives 128.
uint32_t Plrw2CapacityFigure(uint32_t v) {
  const uint32_t m = v / 2048 == 0 ? 0 : v / 2048 - 1;
  return v < 1572864 ? (m / 128 + 1) * 128 : (m / 1024 + 1) * 1024;
}

void FillPLRW2Cis(const Plrw2Inputs& in, uint8_t* page, std::string* log) {
  auto L = [&](const std::string& s) { if (log) *log += s; };
  char line[160];
  std::snprintf(line, sizeof line, "\tPLRW2 Disk=%u MB\r\n", in.cisDataValue / 2048);
  L(line);
  // Needed for 0xFFFFFFFF, which is not below even the last limit.
  const SetRow* set = &kSets[3];
  for (const SetRow& r : kSets)
    if (in.cisDataValue < r.upTo) {
      set = &r;
      break;
    }
  uint8_t* p = page;  // page offsets below
  // The stores below rely on the gaps between them being zero.
  std::memset(p + 512, 0, 512);
  p[512] = 0x01;
  p[513] = 0xEA;
  p[515] = 0x04;
  p[516] = 0x03;
  p[517] = 0x09;
  p[518] = 0x04;
  p[519] = 1;
  // A string descriptor's length counts its two header bytes and two per character: 2 + 2 * 7 =
  // 16.
  p[520] = 0x10;
  p[521] = 0x03;
  Utf16(p + 522, "TOSHIBA", 7);
  p[536] = 2;
  p[537] = 0x1E;
  p[538] = 0x03;
  Utf16(p + 539, set->model, 14);
  p[567] = 3;
  p[568] = 0x2A;
  p[569] = 0x03;
  char placeholder[21] = "0000000000000000000";
  placeholder[19] = set->digit;
  Utf16(p + 570, placeholder, 20);
  for (size_t at : {739u, 743u, 956u, 964u, 975u, 990u}) PutWord(p + at, set->capacityWord);
  p[754] = 0x01;
  PutWord(p + 755, 0x0930);
  PutWord(p + 757, 0x6541);
  p[760] = 0x08;
  p[761] = 0x06;
  static const uint8_t k784[16] = {0xFF, 0xFF, 0x00, 0x02, 0, 0, 0, 0, 0x00, 0x80, 0x00, 0x01, 0x1F, 0, 0, 0};
  std::memcpy(p + 784, k784, 16);
  std::memcpy(p + 800, "PELLOSANPL-RAM          2.00        ", 36);
  static const uint8_t k872[8] = {0x05, 0x80, 0x00, 0x21, 0x1F, 0, 0, 0};
  std::memcpy(p + 872, k872, 8);
  std::memcpy(p + 880, "PELLOSANPL-ROM          2.00        ", 36);
  p[943] = 0x01;
  p[945] = 0x01;
  p[968] = 0x01;
  p[983] = 0x02;
  p[999] = 0xFE;
  p[1001] = 0xA0;

  if (in.vid) PutWord(p + 755, in.vid);
  if (in.pid) PutWord(p + 757, in.pid);
  if (!in.vendorName.empty()) {
    char v[8];
    std::memset(v, ' ', 8);
    std::memcpy(v, in.vendorName.data(), std::min<size_t>(in.vendorName.size(), 8));
    std::memcpy(p + 800, v, 8);
  }
  if (!in.productName.empty()) {
    char v[16];
    std::memset(v, ' ', 16);
    std::memcpy(v, in.productName.data(), std::min<size_t>(in.productName.size(), 16));
    std::memcpy(p + 808, v, 16);
  }
  if (!in.iManufacturer.empty()) PutSlotString(p + 522, 7, in.iManufacturer);
  if (!in.iProduct.empty()) PutSlotString(p + 539, 14, in.iProduct);

  char serial[96];
  // Fills the 20-character slot: 5 March 2024, place A and 500 MB give 20240305000000A00512. The
  // remainders keep the numbers within their widths.
  std::snprintf(serial, sizeof serial, "%04u%02u%02u000000%c%05u", unsigned(in.localTime.tm_year + 1900) % 10000,
                unsigned(in.localTime.tm_mon + 1) % 100, unsigned(in.localTime.tm_mday) % 100, in.productionPlace,
                Plrw2CapacityFigure(in.cisDataValue) % 100000);
  std::memset(p + 570, 0, 40);
  Utf16(p + 570, serial, std::min<size_t>(std::strlen(serial), 20));

  if (!in.cisFile.empty()) {
    std::snprintf(line, sizeof line, "\tPLRW2 CIS File[%.100s] update all\r\n", in.cisFile.c_str());
    L(line);
    std::ifstream f(in.cisFile, std::ios::binary);
    if (f) {
      std::vector<char> data(2048);
      f.read(data.data(), 2048);
      // A file shorter than a page would leave part of it undefined.
      if (f.gcount() == 2048)
        std::memcpy(page, data.data(), 2048);
      else
        L("\t### Err: CIS file shorter than 2048 bytes, not used.\r\n");
    }
  }
}

}  // namespace qel
