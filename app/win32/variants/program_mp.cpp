// QEL_MP: the plain production program (no boards; hot keys and Test USB).
#include <windows.h>

#include "app/win32/main_dialog_program.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
  static const QelProgramInfo kProgram = {"QEL_MP", ProgramVariant::Mp};
  return QelProgramMain(instance, kProgram, commandLine);
}
