#pragma once
// A small dialog layer over Win32: one CDialog per resource template, with a
// message map (control id + notification code -> member, message -> member),
// timers bound to members by id, modal and modeless use, and a way for other
// threads to have code run on the dialog's thread. Worker threads only post or
// send messages to a dialog; every control is touched on the dialog's thread.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Runs a closure on a dialog's thread: lParam points to a std::function<void()>
// owned by the sender, which waits in SendMessage until it has run. Same value
// as QEL_MSG_INVOKE of messages.h.
constexpr UINT WM_QEL_INVOKE = WM_APP + 0x2E1;

class CDialog {
 public:
  explicit CDialog(UINT templateId, HWND parent = nullptr);
  virtual ~CDialog();
  CDialog(const CDialog&) = delete;
  CDialog& operator=(const CDialog&) = delete;

  // Modal: runs the template through DialogBoxParam; returns what EndDialog
  // was given, or -1 when the dialog could not be created.
  INT_PTR DoModal();
  // Modeless: creates the dialog and returns at once; false on failure.
  bool Create(HWND parent = nullptr);
  void DestroyWindow();
  // Ends a modal dialog with the result, or destroys a modeless one.
  void EndDialog(INT_PTR result);

  HWND GetSafeHwnd() const { return hwnd_; }
  UINT TemplateId() const { return templateId_; }
  bool IsModal() const { return modal_; }

  // Controls, by id.
  HWND Item(int id) const;
  void SetItemText(int id, const char* text);
  void SetItemTextF(int id, const char* format, ...);
  std::string ItemText(int id) const;
  void EnableItem(int id, bool enable);
  bool IsItemEnabled(int id) const;
  void ShowItem(int id, bool show);
  bool IsChecked(int id) const;
  void SetChecked(int id, bool checked);
  void SetTitle(const char* text);

  // Runs fn on the dialog's thread and waits for it: direct when called on
  // that thread, else through a sent WM_QEL_INVOKE. Returns false when the
  // window no longer exists. The dialog's thread must keep pumping messages.
  bool RunOnUiThread(const std::function<void()>& fn) const;
  bool PostToDialog(UINT msg, WPARAM wp = 0, LPARAM lp = 0) const;

  // Instance handle of the resources (the program's own module).
  static HINSTANCE ResourceInstance();
  static void SetResourceInstance(HINSTANCE instance);

 protected:
  using CommandFn = std::function<void()>;
  using MessageFn = std::function<LRESULT(WPARAM, LPARAM)>;

  // Message map. Later entries for the same key replace earlier ones, so a
  // derived class can re-bind what its base bound.
  void MapCommand(int id, int code, CommandFn fn);
  void MapMessage(UINT msg, MessageFn fn);
  template <class T>
  void MapCommand(int id, void (T::*fn)()) {
    MapCommand(id, BN_CLICKED, std::bind(fn, static_cast<T*>(this)));
  }
  template <class T>
  void MapCommand(int id, int code, void (T::*fn)()) {
    MapCommand(id, code, std::bind(fn, static_cast<T*>(this)));
  }
  template <class T>
  void MapMessage(UINT msg, LRESULT (T::*fn)(WPARAM, LPARAM)) {
    T* self = static_cast<T*>(this);
    MapMessage(msg, [self, fn](WPARAM w, LPARAM l) { return (self->*fn)(w, l); });
  }

  // Timers: SetTimer on the dialog with the member run at each tick. Killing
  // a timer from inside its own handler is allowed.
  bool StartTimer(UINT_PTR id, UINT ms, CommandFn fn);
  template <class T>
  bool StartTimer(UINT_PTR id, UINT ms, void (T::*fn)()) {
    return StartTimer(id, ms, std::bind(fn, static_cast<T*>(this)));
  }
  void StopTimer(UINT_PTR id);
  bool HasTimer(UINT_PTR id) const;

  // Overridables. OnInitDialog returns TRUE to let the system set the focus.
  virtual BOOL OnInitDialog() { return TRUE; }
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  // Last message the window receives before it is destroyed.
  virtual void OnDestroy() {}
  // Sees every message before the map (hot keys, for instance). Return true
  // when it handled the message, with the result in *result.
  virtual bool PreDispatch(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);
  // Messages that neither the map nor PreDispatch handled.
  virtual bool DefaultMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);

 private:
  struct CommandEntry {
    int id;
    int code;
    CommandFn fn;
  };
  struct MessageEntry {
    UINT msg;
    MessageFn fn;
  };
  struct TimerEntry {
    UINT_PTR id;
    CommandFn fn;
  };

  static INT_PTR CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  INT_PTR Dispatch(UINT msg, WPARAM wp, LPARAM lp);
  bool DispatchCommand(int id, int code);
  void DispatchTimer(UINT_PTR id);

  UINT templateId_;
  HWND parent_;
  HWND hwnd_ = nullptr;
  bool modal_ = false;
  std::vector<CommandEntry> commands_;
  std::vector<MessageEntry> messages_;
  std::vector<TimerEntry> timers_;
};

// Drains the calling thread's message queue: peek, translate, dispatch until
// it is empty. A WM_QUIT seen on the way is put back for the owning loop.
void Win32PumpMessages();

// Installs what the portable code reaches the user interface through:
// Win32PumpMessages as its pump (PumpMessages, drive/pump.h), message boxes
// for its fatal messages and the disk layer's notes, and SetDlgItemTextA for
// the drives' status captions (CDrive::ShowStatus).
void InstallWin32Hooks();
