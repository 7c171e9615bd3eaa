#pragma once
// Which K480-family class (chip codes 0xB0-0xB8) produces a drive: the ISP
// file name decides, by the first of these tags its path holds, searched in
// this order: "-IM_" or "-D_" CK480B_IM, "-D3_" or "-B_" CK480B_D3, "-CM_"
// or "-C_" CK480B_CM, none of them CK480Byte. The production worker builds
// the class on the heap, calls Format through the virtual slot and deletes
// it through the virtual destructor.
#include <cstdint>
#include <memory>
#include <string_view>

#include "controllers/k480_family.h"

enum class K480Class : uint8_t { Byte, IM, D3, CM };

bool IsK480ChipCode(uint8_t chipCode);
K480Class K480ClassFromIspPath(std::string_view ispPath);
const char* K480ClassName(K480Class cls);
// Whether the layout of the logical units takes the class's cluster
// alignment (every class but CK480B_CM).
bool K480ClassAligns(K480Class cls);
// The class object for the drive; null for a chip code outside the family.
std::unique_ptr<CK480Family> CreateK480Drive(uint8_t chipCode, UdiskHandle handle, std::string_view ispPath);
