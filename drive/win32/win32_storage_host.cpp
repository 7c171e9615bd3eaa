/*
 * Forwards the storage interface to the ANSI Win32 calls and converts at the boundary: HANDLE to
 * and from UdiskHandle, BOOL to bool, HMODULE to void*. No state is kept here, so the caller owns
 * what it opens: a volume goes back through CloseHandle, a module through ReleaseModule.
 */
#include "drive/win32/win32_storage_host.h"

#include <windows.h>

#include "drive/win32/win32_handles.h"

bool Win32StorageHost::GetOsVersion(OsVersionInfo* out) {
  OSVERSIONINFOEXA ex{};
  ex.dwOSVersionInfoSize = sizeof ex;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  BOOL ok = ::GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&ex));
  // Systems that do not know the EX layout reject its size. The second try uses the older, smaller
  // structure and copies the three fields back, so the code below reads ex in both cases.
  if (!ok) {
    OSVERSIONINFOA plain{};
    plain.dwOSVersionInfoSize = sizeof plain;
    ok = ::GetVersionExA(&plain);
    ex.dwPlatformId = plain.dwPlatformId;
    ex.dwMajorVersion = plain.dwMajorVersion;
    ex.dwMinorVersion = plain.dwMinorVersion;
  }
#pragma GCC diagnostic pop
  // With both tries failed, *out keeps what the caller had in it.
  if (!ok) return false;
  out->platformId = ex.dwPlatformId;
  out->major = ex.dwMajorVersion;
  out->minor = ex.dwMinorVersion;
  return true;
}

// The leading :: matters in these wrappers: without it the member would call itself without end.
uint32_t Win32StorageHost::GetLogicalDrives() { return ::GetLogicalDrives(); }

uint32_t Win32StorageHost::QueryDriveType(const char* root) { return ::GetDriveTypeA(root); }

UdiskHandle Win32StorageHost::OpenVolume(const char* path) {
  HANDLE h = ::CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  return UdiskHandleOf(h);
}

void Win32StorageHost::CloseHandle(UdiskHandle h) {
  if (h != UDISK_NO_HANDLE) ::CloseHandle(Win32HandleOf(h));
}

bool Win32StorageHost::DeviceIoControl(UdiskHandle h, uint32_t code, void* in, uint32_t inSize, void* out,
                                       uint32_t outSize, uint32_t* returned) {
  // Win32 needs a place for the byte count when no OVERLAPPED is given, while the caller may pass
  // null for returned.
  DWORD got = 0;
  BOOL ok = ::DeviceIoControl(Win32HandleOf(h), code, in, inSize, out, outSize, &got, nullptr);
  if (returned) *returned = got;
  return ok != FALSE;
}

void* Win32StorageHost::LoadModule(const char* name) { return reinterpret_cast<void*>(::LoadLibraryA(name)); }

void* Win32StorageHost::GetModuleProc(void* module, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void Win32StorageHost::ReleaseModule(void* module) {
  if (module) ::FreeLibrary(static_cast<HMODULE>(module));
}

void Win32StorageHost::Sleep(uint32_t ms) { ::Sleep(ms); }
