// Drives a running QEL program from outside, as an operator would: finds its
// window by title, reads and clicks its controls, answers its message boxes
// and sends the simulated rig's control line. Each argument is one step,
// fields separated by '|'; the first failing step ends the probe with exit
// code 1 and a line on stderr. Steps:
//   wait|TITLE|MS                  a top-level window whose title contains TITLE
//   text|TITLE|ID                  prints the control's text (WM_GETTEXT)
//   waittext|TITLE|ID|SUB|MS       until the control's text contains SUB
//   enabled|TITLE|ID|0or1|MS       until the control's enabled state is that
//   visible|TITLE|ID|0or1[|MS]     the control's visibility is that (within MS)
//   click|TITLE|ID                 posts the button's click (WM_COMMAND)
//   press|TITLE|ID                 presses the control itself (BM_CLICK): a radio
//                                  button is checked as by the mouse
//   key|TITLE|ID|VK                a key press (down and up) to the control; VK decimal or 0x hex
//   check|TITLE|ID|0or1            ticks or clears a check box (BM_SETCHECK)
//   host|TITLE|COMMAND             the rig's control line (WM_COPYDATA)
//   msgbox|SUB|MS                  a message box whose text contains SUB: press OK
//   gone|TITLE|MS                  until no window with that title is left
//   title|TITLE                    prints the full title
//   popup|TITLE|MS                 shows a dialog of the system's dialog class with that
//                                  title until a WM_COMMAND closes it: prints its id
//                                  (-1 when MS passed first)
//   wizard|TITLE|TEXT|MS           the same with a child page whose control 1002 shows TEXT
//   settext|TITLE|ID|TEXT          sets the control's text (WM_SETTEXT: an edit reports the change)
//   send|TITLE|ID|MSG|WP|LP        sends a message without pointers to the control, prints its result
//   sleep|MS
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr unsigned long kHostControl = 0x51454C31;  // QEL_COPYDATA_HOST_CONTROL

std::vector<std::string> Split(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t bar = s.find('|', start);
    out.push_back(s.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

std::string WindowText(HWND h) {
  char buf[4096] = {};
  // WM_GETTEXT is marshalled between processes.
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutA(h, WM_GETTEXT, sizeof buf, reinterpret_cast<LPARAM>(buf), SMTO_NORMAL, 5000, &got))
    return {};
  return std::string(buf, got < sizeof buf ? got : sizeof buf - 1);
}

struct FindCtx {
  std::string sub;
  HWND found = nullptr;
};

BOOL CALLBACK FindTop(HWND h, LPARAM lp) {
  auto* ctx = reinterpret_cast<FindCtx*>(lp);
  if (!IsWindowVisible(h)) return TRUE;
  char title[512] = {};
  GetWindowTextA(h, title, sizeof title);
  if (std::string(title).find(ctx->sub) != std::string::npos) {
    ctx->found = h;
    return FALSE;
  }
  return TRUE;
}

HWND FindTitle(const std::string& sub) {
  FindCtx ctx;
  ctx.sub = sub;
  EnumWindows(FindTop, reinterpret_cast<LPARAM>(&ctx));
  return ctx.found;
}

HWND WaitTitle(const std::string& sub, DWORD ms) {
  DWORD start = GetTickCount();
  for (;;) {
    if (HWND h = FindTitle(sub)) return h;
    if (GetTickCount() - start > ms) return nullptr;
    Sleep(100);
  }
}

struct BoxCtx {
  std::string sub;
  HWND box = nullptr;
  std::string text;
};

BOOL CALLBACK FindBoxChild(HWND h, LPARAM lp) {
  auto* ctx = reinterpret_cast<BoxCtx*>(lp);
  std::string t = WindowText(h);
  if (t.find(ctx->sub) != std::string::npos) {
    ctx->text = t;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK FindBox(HWND h, LPARAM lp) {
  auto* ctx = reinterpret_cast<BoxCtx*>(lp);
  char cls[64] = {};
  GetClassNameA(h, cls, sizeof cls);
  if (std::string(cls) != "#32770" || !IsWindowVisible(h)) return TRUE;
  ctx->text.clear();
  EnumChildWindows(h, FindBoxChild, lp);
  if (!ctx->text.empty()) {
    ctx->box = h;
    return FALSE;
  }
  return TRUE;
}

// A dialog of class "#32770" with the title (and a child page holding TEXT
// in control 1002): what Windows shows when a device leaves, a setting
// changed or a driver install failed. Ends with the id of the first
// WM_COMMAND it receives, or -1 after the time limit.
struct PopupSpec {
  std::string pageText;  // empty: no child page
  UINT ms = 0;
};

std::vector<WORD> DialogTemplate(DWORD style, const std::string& title) {
  std::vector<WORD> t(sizeof(DLGTEMPLATE) / sizeof(WORD), 0);
  auto* d = reinterpret_cast<DLGTEMPLATE*>(t.data());
  d->style = style;
  d->cx = 200;
  d->cy = 80;
  t.push_back(0);  // no menu
  t.push_back(0);  // the system's dialog class
  for (char c : title) t.push_back(static_cast<unsigned char>(c));
  t.push_back(0);
  return t;
}

INT_PTR CALLBACK PageProc(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG; }

INT_PTR CALLBACK PopupProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG: {
      const auto* spec = reinterpret_cast<const PopupSpec*>(lp);
      SetTimer(h, 1, spec->ms, nullptr);
      if (!spec->pageText.empty()) {
        std::vector<WORD> page = DialogTemplate(WS_CHILD | WS_VISIBLE | DS_CONTROL, "");
        HWND child = CreateDialogIndirectParamA(GetModuleHandleA(nullptr),
                                                reinterpret_cast<DLGTEMPLATE*>(page.data()), h, PageProc, 0);
        CreateWindowA("STATIC", spec->pageText.c_str(), WS_CHILD | WS_VISIBLE, 0, 0, 300, 40, child,
                      reinterpret_cast<HMENU>(static_cast<INT_PTR>(1002)), GetModuleHandleA(nullptr), nullptr);
      }
      return TRUE;
    }
    case WM_TIMER:
      EndDialog(h, -1);
      return TRUE;
    case WM_COMMAND:
      EndDialog(h, LOWORD(wp));
      return TRUE;
  }
  return FALSE;
}

INT_PTR ShowPopup(const std::string& title, const PopupSpec& spec) {
  std::vector<WORD> t = DialogTemplate(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_VISIBLE, title);
  return DialogBoxIndirectParamA(GetModuleHandleA(nullptr), reinterpret_cast<DLGTEMPLATE*>(t.data()), nullptr,
                                 PopupProc, reinterpret_cast<LPARAM>(&spec));
}

[[noreturn]] void Fail(const std::string& step, const std::string& why) {
  fprintf(stderr, "ui_probe: step '%s' failed: %s\n", step.c_str(), why.c_str());
  fflush(stderr);
  exit(1);
}

HWND Need(const std::string& step, const std::string& title) {
  HWND h = WaitTitle(title, 3000);
  if (!h) Fail(step, "no window titled '" + title + "'");
  return h;
}

HWND NeedItem(const std::string& step, HWND dlg, const std::string& id) {
  HWND item = GetDlgItem(dlg, atoi(id.c_str()));
  if (!item) Fail(step, "no control " + id);
  return item;
}

void RunStep(const std::string& step) {
  std::vector<std::string> f = Split(step);
  const std::string& op = f[0];
  auto arg = [&](size_t i) -> const std::string& {
    if (i >= f.size()) Fail(step, "missing field");
    return f[i];
  };
  if (op == "wait") {
    if (!WaitTitle(arg(1), atoi(arg(2).c_str()))) Fail(step, "window did not appear");
  } else if (op == "title") {
    HWND h = Need(step, arg(1));
    printf("%s\n", WindowText(h).c_str());
  } else if (op == "text") {
    HWND h = Need(step, arg(1));
    printf("%s\n", WindowText(NeedItem(step, h, arg(2))).c_str());
  } else if (op == "waittext") {
    HWND h = Need(step, arg(1));
    HWND item = NeedItem(step, h, arg(2));
    DWORD start = GetTickCount();
    std::string t;
    for (;;) {
      t = WindowText(item);
      if (t.find(arg(3)) != std::string::npos) break;
      if (GetTickCount() - start > static_cast<DWORD>(atoi(arg(4).c_str())))
        Fail(step, "text is '" + t + "'");
      Sleep(100);
    }
    printf("%s\n", t.c_str());
  } else if (op == "enabled") {
    HWND h = Need(step, arg(1));
    HWND item = NeedItem(step, h, arg(2));
    bool want = arg(3) == "1";
    DWORD start = GetTickCount();
    while ((IsWindowEnabled(item) != FALSE) != want) {
      if (GetTickCount() - start > static_cast<DWORD>(atoi(arg(4).c_str())))
        Fail(step, want ? "control stayed disabled" : "control stayed enabled");
      Sleep(100);
    }
  } else if (op == "visible") {
    HWND h = Need(step, arg(1));
    HWND item = NeedItem(step, h, arg(2));
    bool want = arg(3) == "1";
    // An optional wait (ms): a dialog shows a control after other work.
    const DWORD wait = f.size() > 4 ? static_cast<DWORD>(atoi(f[4].c_str())) : 0;
    DWORD start = GetTickCount();
    while ((IsWindowVisible(item) != FALSE) != want) {
      if (GetTickCount() - start >= wait) Fail(step, want ? "control hidden" : "control shown");
      Sleep(100);
    }
  } else if (op == "click") {
    HWND h = Need(step, arg(1));
    int id = atoi(arg(2).c_str());
    PostMessageA(h, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(h, id)));
  } else if (op == "settext") {
    HWND item = NeedItem(step, Need(step, arg(1)), arg(2));
    DWORD_PTR r = 0;
    if (!SendMessageTimeoutA(item, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(arg(3).c_str()), SMTO_NORMAL, 5000, &r))
      Fail(step, "the control did not take the text");
  } else if (op == "key") {
    HWND item = NeedItem(step, Need(step, arg(1)), arg(2));
    const WPARAM vk = static_cast<WPARAM>(strtol(arg(3).c_str(), nullptr, 0));
    PostMessageA(item, WM_KEYDOWN, vk, 1);
    PostMessageA(item, WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001u));
  } else if (op == "send") {
    HWND item = NeedItem(step, Need(step, arg(1)), arg(2));
    DWORD_PTR r = 0;
    if (!SendMessageTimeoutA(item, static_cast<UINT>(strtoul(arg(3).c_str(), nullptr, 0)),
                             static_cast<WPARAM>(strtol(arg(4).c_str(), nullptr, 0)),
                             static_cast<LPARAM>(strtol(arg(5).c_str(), nullptr, 0)), SMTO_NORMAL, 5000, &r))
      Fail(step, "no answer");
    printf("%ld\n", static_cast<long>(r));
  } else if (op == "press") {
    HWND h = Need(step, arg(1));
    HWND c = GetDlgItem(h, atoi(arg(2).c_str()));
    if (!c) Fail(step, "no control " + arg(2));
    PostMessageA(c, BM_CLICK, 0, 0);
  } else if (op == "check") {
    HWND h = Need(step, arg(1));
    HWND item = NeedItem(step, h, arg(2));
    SendMessageA(item, BM_SETCHECK, arg(3) == "1" ? BST_CHECKED : BST_UNCHECKED, 0);
  } else if (op == "host") {
    HWND h = Need(step, arg(1));
    std::string cmd = arg(2);
    COPYDATASTRUCT cds = {};
    cds.dwData = kHostControl;
    cds.cbData = static_cast<DWORD>(cmd.size() + 1);
    cds.lpData = const_cast<char*>(cmd.c_str());
    DWORD_PTR r = 0;
    if (!SendMessageTimeoutA(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_NORMAL, 5000, &r) || r != 1)
      Fail(step, "the program refused the command");
  } else if (op == "msgbox") {
    BoxCtx ctx;
    ctx.sub = arg(1);
    DWORD start = GetTickCount();
    for (;;) {
      ctx.box = nullptr;
      EnumWindows(FindBox, reinterpret_cast<LPARAM>(&ctx));
      if (ctx.box) break;
      if (GetTickCount() - start > static_cast<DWORD>(atoi(arg(2).c_str()))) Fail(step, "no such message box");
      Sleep(100);
    }
    printf("%s\n", ctx.text.c_str());
    PostMessageA(ctx.box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  } else if (op == "gone") {
    DWORD start = GetTickCount();
    while (FindTitle(arg(1))) {
      if (GetTickCount() - start > static_cast<DWORD>(atoi(arg(2).c_str()))) Fail(step, "window still there");
      Sleep(100);
    }
  } else if (op == "popup" || op == "wizard") {
    PopupSpec spec;
    if (op == "wizard") spec.pageText = arg(2);
    spec.ms = static_cast<UINT>(atoi(arg(op == "wizard" ? 3 : 2).c_str()));
    printf("%d\n", static_cast<int>(ShowPopup(arg(1), spec)));
  } else if (op == "sleep") {
    Sleep(atoi(arg(1).c_str()));
  } else {
    Fail(step, "unknown step");
  }
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // Tells the test script that this process really started (see ui_lib.sh).
  if (const char* mark = getenv("QEL_UI_PROBE_MARK")) {
    if (FILE* f = fopen(mark, "w")) fclose(f);
  }
  for (int i = 1; i < argc; ++i) RunStep(argv[i]);
  return 0;
}
