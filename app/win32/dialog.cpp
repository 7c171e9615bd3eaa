#include "app/win32/dialog.h"

#include <cstdarg>
#include <cstdio>

#include "drive/device_table.h"
#include "drive/drive.h"
#include "drive/pump.h"

namespace {

HINSTANCE g_resourceInstance = nullptr;

// Messages whose dialog-procedure result is the value itself rather than
// DWLP_MSGRESULT (see the DialogProc documentation).
bool ReturnsDirectly(UINT msg) {
  switch (msg) {
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
    case WM_COMPAREITEM:
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_QUERYDRAGICON:
    case WM_INITDIALOG:
      return true;
    default:
      return false;
  }
}

}  // namespace

HINSTANCE CDialog::ResourceInstance() {
  return g_resourceInstance ? g_resourceInstance : GetModuleHandleA(nullptr);
}

void CDialog::SetResourceInstance(HINSTANCE instance) { g_resourceInstance = instance; }

CDialog::CDialog(UINT templateId, HWND parent) : templateId_(templateId), parent_(parent) {}

CDialog::~CDialog() {
  // A modeless dialog may outlive nothing that points back at this object.
  if (hwnd_ && !modal_) ::DestroyWindow(hwnd_);
}

INT_PTR CDialog::DoModal() {
  modal_ = true;
  INT_PTR r = DialogBoxParamA(ResourceInstance(), MAKEINTRESOURCEA(templateId_), parent_, &CDialog::StaticProc,
                              reinterpret_cast<LPARAM>(this));
  hwnd_ = nullptr;
  return r;
}

bool CDialog::Create(HWND parent) {
  if (hwnd_) return true;
  if (parent) parent_ = parent;
  modal_ = false;
  HWND h = CreateDialogParamA(ResourceInstance(), MAKEINTRESOURCEA(templateId_), parent_, &CDialog::StaticProc,
                              reinterpret_cast<LPARAM>(this));
  if (!h) return false;
  ShowWindow(h, SW_SHOW);
  return true;
}

void CDialog::DestroyWindow() {
  if (hwnd_) ::DestroyWindow(hwnd_);
}

void CDialog::EndDialog(INT_PTR result) {
  if (!hwnd_) return;
  if (modal_) {
    ::EndDialog(hwnd_, result);
  } else {
    ::DestroyWindow(hwnd_);
  }
}

HWND CDialog::Item(int id) const { return hwnd_ ? ::GetDlgItem(hwnd_, id) : nullptr; }

void CDialog::SetItemText(int id, const char* text) {
  if (HWND h = Item(id)) SetWindowTextA(h, text ? text : "");
}

void CDialog::SetItemTextF(int id, const char* format, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  SetItemText(id, buf);
}

std::string CDialog::ItemText(int id) const {
  HWND h = Item(id);
  if (!h) return {};
  int n = GetWindowTextLengthA(h);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n) + 1, '\0');
  int got = GetWindowTextA(h, s.data(), n + 1);
  s.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return s;
}

void CDialog::EnableItem(int id, bool enable) {
  if (HWND h = Item(id)) EnableWindow(h, enable ? TRUE : FALSE);
}

bool CDialog::IsItemEnabled(int id) const {
  HWND h = Item(id);
  return h && IsWindowEnabled(h);
}

void CDialog::ShowItem(int id, bool show) {
  if (HWND h = Item(id)) ShowWindow(h, show ? SW_SHOW : SW_HIDE);
}

bool CDialog::IsChecked(int id) const { return hwnd_ && IsDlgButtonChecked(hwnd_, id) == BST_CHECKED; }

void CDialog::SetChecked(int id, bool checked) {
  if (hwnd_) CheckDlgButton(hwnd_, id, checked ? BST_CHECKED : BST_UNCHECKED);
}

void CDialog::SetTitle(const char* text) {
  if (hwnd_) SetWindowTextA(hwnd_, text ? text : "");
}

bool CDialog::RunOnUiThread(const std::function<void()>& fn) const {
  if (!hwnd_ || !IsWindow(hwnd_)) return false;
  if (GetWindowThreadProcessId(hwnd_, nullptr) == GetCurrentThreadId()) {
    fn();
    return true;
  }
  // The function object lives on this thread's stack while the UI thread
  // runs it; SendMessage returns only afterwards.
  DWORD_PTR result = 0;
  const std::function<void()>* p = &fn;
  return SendMessageTimeoutA(hwnd_, WM_QEL_INVOKE, 0, reinterpret_cast<LPARAM>(p), SMTO_NORMAL, INFINITE,
                             &result) != 0 &&
         result == 1;
}

bool CDialog::PostToDialog(UINT msg, WPARAM wp, LPARAM lp) const {
  return hwnd_ && PostMessageA(hwnd_, msg, wp, lp);
}

void CDialog::MapCommand(int id, int code, CommandFn fn) {
  for (auto& e : commands_) {
    if (e.id == id && e.code == code) {
      e.fn = std::move(fn);
      return;
    }
  }
  commands_.push_back({id, code, std::move(fn)});
}

void CDialog::MapMessage(UINT msg, MessageFn fn) {
  for (auto& e : messages_) {
    if (e.msg == msg) {
      e.fn = std::move(fn);
      return;
    }
  }
  messages_.push_back({msg, std::move(fn)});
}

bool CDialog::StartTimer(UINT_PTR id, UINT ms, CommandFn fn) {
  if (!hwnd_ || id == 0) return false;
  bool replaced = false;
  for (auto& e : timers_) {
    if (e.id == id) {
      e.fn = std::move(fn);
      replaced = true;
      break;
    }
  }
  if (!replaced) timers_.push_back({id, std::move(fn)});
  return SetTimer(hwnd_, id, ms, nullptr) != 0;
}

void CDialog::StopTimer(UINT_PTR id) {
  if (hwnd_) KillTimer(hwnd_, id);
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    if (it->id == id) {
      timers_.erase(it);
      break;
    }
  }
}

bool CDialog::HasTimer(UINT_PTR id) const {
  for (const auto& e : timers_)
    if (e.id == id) return true;
  return false;
}

bool CDialog::PreDispatch(UINT, WPARAM, LPARAM, LRESULT*) { return false; }

bool CDialog::DefaultMessage(UINT, WPARAM, LPARAM, LRESULT*) { return false; }

bool CDialog::DispatchCommand(int id, int code) {
  for (const auto& e : commands_) {
    if (e.id == id && e.code == code) {
      CommandFn fn = e.fn;  // the handler may re-map or end the dialog
      fn();
      return true;
    }
  }
  return false;
}

void CDialog::DispatchTimer(UINT_PTR id) {
  for (const auto& e : timers_) {
    if (e.id == id) {
      CommandFn fn = e.fn;  // the handler may stop its own timer
      fn();
      return;
    }
  }
}

INT_PTR CALLBACK CDialog::StaticProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  CDialog* self;
  if (msg == WM_INITDIALOG) {
    self = reinterpret_cast<CDialog*>(lp);
    SetWindowLongPtrA(hwnd, DWLP_USER, reinterpret_cast<LONG_PTR>(self));
    self->hwnd_ = hwnd;
  } else {
    self = reinterpret_cast<CDialog*>(GetWindowLongPtrA(hwnd, DWLP_USER));
  }
  if (!self) return FALSE;
  INT_PTR r = self->Dispatch(msg, wp, lp);
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrA(hwnd, DWLP_USER, 0);
    self->hwnd_ = nullptr;
  }
  return r;
}

INT_PTR CDialog::Dispatch(UINT msg, WPARAM wp, LPARAM lp) {
  LRESULT result = 0;
  bool handled = false;

  if (msg == WM_QEL_INVOKE) {
    const auto* fn = reinterpret_cast<const std::function<void()>*>(lp);
    if (fn && *fn) (*fn)();
    result = 1;
    handled = true;
  } else if (PreDispatch(msg, wp, lp, &result)) {
    handled = true;
  } else {
    switch (msg) {
      case WM_INITDIALOG:
        result = OnInitDialog();
        handled = true;
        break;
      case WM_COMMAND: {
        int id = LOWORD(wp);
        int code = HIWORD(wp);
        if (DispatchCommand(id, code)) {
          handled = true;
        } else if (code == BN_CLICKED && id == IDOK) {
          OnOK();
          handled = true;
        } else if (code == BN_CLICKED && id == IDCANCEL) {
          OnCancel();
          handled = true;
        }
        break;
      }
      case WM_TIMER:
        if (HasTimer(wp)) {
          DispatchTimer(wp);
          handled = true;
        }
        break;
      case WM_DESTROY:
        // Timers die with the window; forget their handlers first.
        for (const auto& t : timers_) KillTimer(hwnd_, t.id);
        timers_.clear();
        OnDestroy();
        break;
      default:
        break;
    }
    if (!handled) {
      for (const auto& e : messages_) {
        if (e.msg == msg) {
          MessageFn fn = e.fn;
          result = fn(wp, lp);
          handled = true;
          break;
        }
      }
    }
    if (!handled) handled = DefaultMessage(msg, wp, lp, &result);
  }

  if (!handled) return FALSE;
  if (ReturnsDirectly(msg)) return static_cast<INT_PTR>(result);
  if (hwnd_) SetWindowLongPtrA(hwnd_, DWLP_MSGRESULT, result);
  return TRUE;
}

void Win32PumpMessages() {
  MSG m;
  while (PeekMessageA(&m, nullptr, 0, 0, PM_REMOVE)) {
    if (m.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(m.wParam));
      break;
    }
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
}

namespace {
void ShowFatalBox(const char* text, bool stopIcon) {
  MessageBoxA(nullptr, text ? text : "", "", MB_OK | MB_TOPMOST | (stopIcon ? MB_ICONSTOP : MB_ICONINFORMATION));
}

void ShowNoteBox(const char* text) { ShowFatalBox(text, false); }

// A worker's status caption: SetDlgItemTextA sends WM_SETTEXT and so waits
// until the window's own thread has set it.
void SetStatusCaption(void* window, int32_t itemId, const char* text) {
  if (window) SetDlgItemTextA(static_cast<HWND>(window), itemId, text ? text : "");
}
}  // namespace

void InstallWin32Hooks() {
  qel::SetPumpHook(&Win32PumpMessages);
  qel::SetMessageBoxHook(&ShowFatalBox);
  qel::SetStatusSink(&SetStatusCaption);
  udisk_SetNotify(&ShowNoteBox);
}
