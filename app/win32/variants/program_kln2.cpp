// QEL_KLN2: the tester-automation program (tester and sensor boards, T2 pass,
// suspend-current test).
#include <windows.h>

#include "app/win32/main_dialog_program.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
  static const QelProgramInfo kProgram = {"QEL_KLN2", ProgramVariant::Kln2};
  return QelProgramMain(instance, kProgram, commandLine);
}
