#pragma once
// The Win32 tests' wait on their own UI thread: its messages pumped until a
// condition holds or the time is out (a bound for a hung test, never a
// measure of speed).
#include <windows.h>

#include "app/win32/dialog.h"

template <class Done>
bool PumpUntil(Done done, DWORD ms = 5000) {
  const DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > ms) return false;
    Win32PumpMessages();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
  }
  return true;
}
