#pragma once
// Entry of the four programs: WinMain of program_kln2.cpp / program_mp.cpp
// hands its variant here.
#include <windows.h>

#include "app/win32/variants/program_variant.h"

// Sets the variant, installs the storage host, initialises the common
// controls and runs the application; returns the process exit code.
int QelProgramMain(HINSTANCE instance, const QelProgramInfo& program, const char* commandLine);

struct MainDialogContext;
// Runs the main dialog modally; returns its end code.
int RunMainDialog(const MainDialogContext& context);
// The context start-up gives the main dialog when no selection dialog runs:
// the start folder, KLN2.INI there (or the bracketed paths of a handler's
// command line) and the tool INI's start-up options.
MainDialogContext DefaultMainDialogContext(const char* commandLine);

// WM_COPYDATA carrying the simulated rig's control line (dwData
// QEL_COPYDATA_HOST_CONTROL): runs it and returns 1 when the host took it.
LRESULT HandleHostControlCopyData(LPARAM copyData);
