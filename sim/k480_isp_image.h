#pragma once
// The code images a simulated K480-family controller accepts: the MP code it
// runs from RAM during production (chunk 0 of an ISP file), the ISP parts it
// boots from a boot block (chunks 1-4) and the factory-test code it runs
// from RAM (chunk 5). The controller checks the MP code's signature and sum
// before it starts it, and each ISP part's header when it boots.
//
// Each build of the code is for one form of the system area (the plain
// form, the 192-page form, the relink form with verified writes, the
// interleave form); its header says which, and the controller reads the
// system area in that form.
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr uint32_t K480_CODE_CHUNK = 4096;

enum class K480CodeForm : uint8_t { Plain = 0, D3 = 1, Relink = 2, Interleave = 3 };

struct K480IspFileOptions {
  K480CodeForm form = K480CodeForm::Plain;
  uint32_t chunks = 8;           // 4: MP code and ISP parts 1-3 only; up to 8
  bool turboTables = true;       // the ISP keeps 6-byte root references and 4 KB zone tables
  bool corruptMpCode = false;    // the MP code's sum does not match
  uint32_t trailingBytes = 0;    // a short last chunk
};

// The whole file.
std::vector<uint8_t> BuildK480IspFile(const K480IspFileOptions& o);
bool WriteK480IspFile(const std::string& path, const K480IspFileOptions& o);

// Checks of the controller.
bool K480MpCodeValid(const uint8_t* code4096);
K480CodeForm K480MpCodeForm(const uint8_t* code4096);
bool K480FtCodeValid(const uint8_t* code4096);
// The build of the FT code: the 192-page build takes other page-command modes.
K480CodeForm K480FtCodeForm(const uint8_t* code4096);
// part 1-4; turbo receives the table-format flag of part 1, form the form
// the code reads the system area in.
bool K480IspPartValid(const uint8_t* data, int part, bool* turbo = nullptr, K480CodeForm* form = nullptr);

}  // namespace sim
