// GetTickCount64 for Windows XP and Server 2003, which lack it. The MinGW
// threading runtime linked into the programs calls kernel32's GetTickCount64
// through its import pointer; defining that pointer here keeps the function
// out of the import table, so the loader of those systems accepts the
// program. The first call looks the function up in kernel32 and keeps it;
// where it is missing, GetTickCount widened to 64 bits stands in.
//
// This file must be linked as an object of each program, not from a
// library: the runtime's reference comes after every library of ours on the
// link line.
#include <windows.h>

#include <atomic>

#include "drive/tick_widen.h"

namespace {

using TickCount64Fn = ULONGLONG(WINAPI*)();

std::atomic<uint64_t> g_widenState{0};

ULONGLONG WINAPI WidenedTickCount() { return qel::WidenTicks(g_widenState, GetTickCount()); }

ULONGLONG WINAPI FirstTickCount64();

}  // namespace

// The import pointer's own name: __imp__GetTickCount64@0 on 32-bit Windows
// (stdcall, leading underscore), __imp_GetTickCount64 on 64-bit.
#if defined(_WIN64)
extern "C" TickCount64Fn qel_imp_GetTickCount64 __asm__("__imp_GetTickCount64");
#else
extern "C" TickCount64Fn qel_imp_GetTickCount64 __asm__("__imp__GetTickCount64@0");
#endif
extern "C" {
TickCount64Fn qel_imp_GetTickCount64 = FirstTickCount64;
}

namespace {

ULONGLONG WINAPI FirstTickCount64() {
  TickCount64Fn fn = nullptr;
  if (HMODULE kernel = GetModuleHandleA("kernel32.dll"))
    fn = reinterpret_cast<TickCount64Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetTickCount64")));
  if (!fn) fn = WidenedTickCount;
  // A plain pointer store: a thread that still reads the old value looks the
  // function up once more and gets the same answer.
  qel_imp_GetTickCount64 = fn;
  return fn();
}

}  // namespace
