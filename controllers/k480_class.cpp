#include "controllers/k480_class.h"

#include "controllers/k480_byte.h"
#include "controllers/k480b_cm.h"
#include "controllers/k480b_d3.h"
#include "controllers/k480b_im.h"

namespace {

struct TagRow {
  const char* tags[2];
  K480Class cls;
};
// First hit wins, in this order.
constexpr TagRow kTags[] = {
    {{"-IM_", "-D_"}, K480Class::IM},
    {{"-D3_", "-B_"}, K480Class::D3},
    {{"-CM_", "-C_"}, K480Class::CM},
};

}  // namespace

bool IsK480ChipCode(uint8_t chip) { return chip >= 0xB0 && chip <= 0xB8; }

K480Class K480ClassFromIspPath(std::string_view path) {
  for (const TagRow& row : kTags)
    for (const char* tag : row.tags)
      if (path.find(tag) != std::string_view::npos) return row.cls;
  return K480Class::Byte;
}

const char* K480ClassName(K480Class cls) {
  switch (cls) {
    case K480Class::IM: return "CK480B_IM";
    case K480Class::D3: return "CK480B_D3";
    case K480Class::CM: return "CK480B_CM";
    case K480Class::Byte: break;
  }
  return "CK480Byte";
}

bool K480ClassAligns(K480Class cls) { return cls != K480Class::CM; }

std::unique_ptr<CK480Family> CreateK480Drive(uint8_t chip, UdiskHandle handle, std::string_view ispPath) {
  if (!IsK480ChipCode(chip)) return nullptr;
  switch (K480ClassFromIspPath(ispPath)) {
    case K480Class::IM: return std::make_unique<CK480B_IM>(handle);
    case K480Class::D3: return std::make_unique<CK480B_D3>(handle);
    case K480Class::CM: return std::make_unique<CK480B_CM>(handle);
    case K480Class::Byte: break;
  }
  return std::make_unique<CK480Byte>(handle);
}
