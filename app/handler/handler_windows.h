#pragma once
// What the handler links need from the windows of the program: they only
// post, never touch a control. The Win32 side implements it over
// PostMessage to the manager dialog and the main dialog; tests record the
// posts.
#include <string>
#include <string_view>

namespace qel::handler {

// Notes for the auto handler manager dialog.
enum class ManagerNote { Rx, Tx, CheckIni, Cancel };
// Requests to the main dialog.
enum class MainRequest { HandlerStart, HandlerStop, ResetHub, Cancel };

class IHandlerWindows {
 public:
  virtual ~IHandlerWindows() = default;
  // Whether the manager dialog exists (its window handle is set).
  virtual bool ManagerOpen() = 0;
  // Posts to the manager when it exists; false when it does not.
  virtual bool PostManager(ManagerNote note) = 0;
  // Posts to the main dialog when it exists; false when it does not.
  virtual bool PostMain(MainRequest request) = 0;
  // A message box for the operator (from any thread).
  virtual void Message(const std::string& text) = 0;
  // The folder of the setting INI files ([INI] Path of the tool INI, "."
  // by default).
  virtual std::string SettingFolder() = 0;
  // A pause of the link's thread.
  virtual void Sleep(unsigned ms) = 0;
};

// Installed once by the program (null: nothing is posted, nothing shown).
void SetHandlerWindows(IHandlerWindows* windows);
IHandlerWindows* HandlerWindows();

// The manager's display copies of the last received and the last sent text
// (at most 250 characters each). Written by the links, read by the manager.
void SetRxDisplay(std::string_view text);
void SetTxDisplay(std::string_view text);
std::string RxDisplay();
std::string TxDisplay();

// Appends a traffic line to "<log folder>\Handler.log" when [OPERATOR]
// LogHandler is set; a file that does not open is skipped.
void AppendHandlerLog(const std::string& entry);

}  // namespace qel::handler
