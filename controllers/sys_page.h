#pragma once
// The buffer of one 2 KB system page as the page commands carry it: 2048
// data bytes and a 512-byte spare area.
#include <cstddef>

namespace qel {

constexpr size_t SYS_PAGE_BUFFER = 2560;

}  // namespace qel
