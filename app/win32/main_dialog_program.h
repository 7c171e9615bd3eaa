#pragma once
// Entry of the four programs: WinMain of program_kln2.cpp / program_mp.cpp
// hands its variant here.
#include <windows.h>

#include "app/win32/variants/program_variant.h"

// Sets the variant, initialises the common controls, takes the single-instance
// object, installs the storage host and runs the application's start-up,
// which runs the main dialog; returns the process exit code.
int QelProgramMain(HINSTANCE instance, const QelProgramInfo& program, const char* commandLine);

struct MainDialogContext;
// Runs the main dialog modally; returns its end code.
int RunMainDialog(const MainDialogContext& context);
// What start-up (CQelMpApp::InitInstance) left in its globals, for the main
// dialog of the layout it chose.
MainDialogContext MainDialogContextFromStartup(int layout);

// WM_COPYDATA carrying the simulated rig's control line (dwData
// QEL_COPYDATA_HOST_CONTROL): runs it and returns 1 when the host took it.
LRESULT HandleHostControlCopyData(LPARAM copyData);
