#include "app/win32/controls.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "app/dot_matrix.h"
#include "drive/wall_clock.h"

namespace {
const char kControlProp[] = "QelControlObject";
}

int GetFontHeight(int points) {
  HDC dc = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
  const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
  if (dc) DeleteDC(dc);
  return -MulDiv(points, dpi, 72);
}

// ---------------------------------------------------------------------------
CMemDC::CMemDC(HDC target, const RECT* area) : target_(target) {
  if (area && !IsRectEmpty(area))
    rect_ = *area;
  else
    GetClipBox(target, &rect_);
  if (GetDeviceCaps(target, TECHNOLOGY) == DT_RASPRINTER) return;
  const int w = rect_.right - rect_.left;
  const int h = rect_.bottom - rect_.top;
  if (w <= 0 || h <= 0) return;
  mem_ = CreateCompatibleDC(target);
  if (!mem_) return;
  bitmap_ = CreateCompatibleBitmap(target, w, h);
  if (!bitmap_) {
    DeleteDC(mem_);
    mem_ = nullptr;
    return;
  }
  oldBitmap_ = SelectObject(mem_, bitmap_);
  SetWindowOrgEx(mem_, rect_.left, rect_.top, nullptr);
}

CMemDC::~CMemDC() {
  if (!mem_) return;
  BitBlt(target_, rect_.left, rect_.top, rect_.right - rect_.left, rect_.bottom - rect_.top, mem_, rect_.left,
         rect_.top, SRCCOPY);
  SelectObject(mem_, oldBitmap_);
  DeleteObject(bitmap_);
  DeleteDC(mem_);
}

// ---------------------------------------------------------------------------
CSubclassedControl::~CSubclassedControl() { UnsubclassWindow(); }

bool CSubclassedControl::SubclassDlgItem(int id, HWND parent) {
  HWND h = parent ? GetDlgItem(parent, id) : nullptr;
  return h && SubclassWindow(h);
}

bool CSubclassedControl::SubclassWindow(HWND hwnd) {
  if (!hwnd || hwnd_ || GetPropA(hwnd, kControlProp)) return false;
  hwnd_ = hwnd;
  SetPropA(hwnd, kControlProp, this);
  PreSubclassWindow();
  original_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrA(hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CSubclassedControl::Proc)));
  if (!original_) {
    RemovePropA(hwnd, kControlProp);
    hwnd_ = nullptr;
    return false;
  }
  return true;
}

void CSubclassedControl::UnsubclassWindow() {
  if (!hwnd_) return;
  if (IsWindow(hwnd_)) {
    SetWindowLongPtrA(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(original_));
    RemovePropA(hwnd_, kControlProp);
  }
  hwnd_ = nullptr;
  original_ = nullptr;
}

CSubclassedControl* CSubclassedControl::FromHandle(HWND hwnd) {
  return hwnd ? static_cast<CSubclassedControl*>(GetPropA(hwnd, kControlProp)) : nullptr;
}

bool CSubclassedControl::OnMessage(UINT, WPARAM, LPARAM, LRESULT*) { return false; }

LRESULT CSubclassedControl::CallOriginal(UINT msg, WPARAM wp, LPARAM lp) {
  return original_ ? CallWindowProcA(original_, hwnd_, msg, wp, lp) : DefWindowProcA(hwnd_, msg, wp, lp);
}

void CSubclassedControl::Invalidate(bool erase) {
  if (hwnd_) InvalidateRect(hwnd_, nullptr, erase ? TRUE : FALSE);
}

LRESULT CALLBACK CSubclassedControl::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  CSubclassedControl* self = FromHandle(hwnd);
  if (!self) return DefWindowProcA(hwnd, msg, wp, lp);
  if (msg == WM_NCDESTROY) {
    // The window goes first: hand it its own procedure back before it ends.
    WNDPROC original = self->original_;
    self->UnsubclassWindow();
    return original ? CallWindowProcA(original, hwnd, msg, wp, lp) : DefWindowProcA(hwnd, msg, wp, lp);
  }
  LRESULT result = 0;
  if (self->OnMessage(msg, wp, lp, &result)) return result;
  return self->CallOriginal(msg, wp, lp);
}

// ---------------------------------------------------------------------------
CColorEdit::~CColorEdit() {
  UnsubclassWindow();
  if (brush_) DeleteObject(brush_);
}

HBRUSH CColorEdit::CtlColor(HDC dc) {
  ::SetTextColor(dc, textColor_);
  ::SetBkColor(dc, bkColor_);
  return brush_;
}

void CColorEdit::SetBkColor(COLORREF color) {
  bkColor_ = color;
  HBRUSH fresh = CreateSolidBrush(color);
  if (fresh) {
    if (brush_) DeleteObject(brush_);
    brush_ = fresh;
  }
  Invalidate(true);
}

void CColorEdit::SetTextColor(COLORREF color) {
  textColor_ = color;
  Invalidate(true);
}

bool ReflectControlColor(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) {
  if (msg != WM_CTLCOLOREDIT && msg != WM_CTLCOLORSTATIC) return false;
  auto* edit = dynamic_cast<CColorEdit*>(CSubclassedControl::FromHandle(reinterpret_cast<HWND>(lp)));
  if (!edit) return false;
  HBRUSH brush = edit->CtlColor(reinterpret_cast<HDC>(wp));
  if (!brush) return false;
  *result = reinterpret_cast<LRESULT>(brush);
  return true;
}

// ---------------------------------------------------------------------------
CColorLabel::CColorLabel()
    : textColor_(GetSysColor(COLOR_BTNTEXT)), bkColor_(GetSysColor(COLOR_BTNFACE)), brush_(CreateSolidBrush(bkColor_)) {}

CColorLabel::~CColorLabel() {
  UnsubclassWindow();
  if (font_) DeleteObject(font_);
  if (brush_) DeleteObject(brush_);
}

bool CColorLabel::WindowFontDescription(LOGFONTA* out) const {
  HGDIOBJ font = hwnd_ ? reinterpret_cast<HGDIOBJ>(SendMessageA(hwnd_, WM_GETFONT, 0, 0)) : nullptr;
  if (!font) font = GetStockObject(DEFAULT_GUI_FONT);
  if (!font) font = GetStockObject(SYSTEM_FONT);
  std::memset(out, 0, sizeof *out);
  return font && GetObjectA(font, sizeof *out, out) != 0;
}

void CColorLabel::PreSubclassWindow() {
  LOGFONTA lf;
  if (!WindowFontDescription(&lf)) return;
  HFONT copy = CreateFontIndirectA(&lf);
  if (!copy) return;
  if (font_) DeleteObject(font_);
  font_ = copy;
}

void CColorLabel::Redraw() {
  if (hwnd_) RedrawWindow(hwnd_, nullptr, nullptr, RDW_UPDATENOW | RDW_ERASE | RDW_INVALIDATE);
}

void CColorLabel::SetLogFont(const LOGFONTA& font, bool redraw) {
  LOGFONTA lf = font;
  lf.lfWeight = bold_ ? FW_BOLD : FW_NORMAL;
  HFONT fresh = CreateFontIndirectA(&lf);
  if (font_) DeleteObject(font_);
  font_ = fresh;
  if (redraw) Redraw();
}

void CColorLabel::SetFontFace(const char* face, int points, bool redraw) {
  LOGFONTA lf;
  std::memset(&lf, 0, sizeof lf);
  if (face && *face) {
    std::strncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
    lf.lfFaceName[LF_FACESIZE - 1] = '\0';
  } else {
    WindowFontDescription(&lf);
  }
  lf.lfHeight = GetFontHeight(points);
  SetLogFont(lf, redraw);
}

void CColorLabel::SetBold(bool bold, bool redraw) {
  bold_ = bold;
  LOGFONTA lf;
  WindowFontDescription(&lf);
  SetLogFont(lf, redraw);
}

void CColorLabel::SetTextColor(COLORREF color, bool redraw) {
  textColor_ = color;
  if (redraw) Redraw();
}

void CColorLabel::SetBkColor(COLORREF color, bool redraw) {
  bkColor_ = color;
  HBRUSH fresh = CreateSolidBrush(color);
  if (fresh) {
    if (brush_) DeleteObject(brush_);
    brush_ = fresh;
  }
  if (redraw) Redraw();
}

void CColorLabel::PaintTo(HDC dc) {
  if (!hwnd_) return;
  const int saved = SaveDC(dc);
  ::SetTextColor(dc, textColor_);
  ::SetBkColor(dc, bkColor_);
  SetBkMode(dc, OPAQUE);
  if (brush_) SelectObject(dc, brush_);
  RECT rc;
  GetClientRect(hwnd_, &rc);
  const LONG style = GetWindowLongA(hwnd_, GWL_STYLE);
  const LONG type = style & SS_TYPEMASK;
  HICON icon = type == SS_ICON ? reinterpret_cast<HICON>(SendMessageA(hwnd_, STM_GETICON, 0, 0)) : nullptr;
  if (icon) {
    const int cx = GetSystemMetrics(SM_CXICON);
    const int cy = GetSystemMetrics(SM_CYICON);
    DrawIcon(dc, (rc.right - rc.left - cx) / 2, (rc.bottom - rc.top - cy) / 2, icon);
  } else {
    if (font_) SelectObject(dc, font_);
    const int len = GetWindowTextLengthA(hwnd_);
    std::string text(static_cast<size_t>(std::max(len, 0)) + 1, '\0');
    const int got = GetWindowTextA(hwnd_, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<size_t>(std::max(got, 0)));
    OffsetRect(&rc, offsetX_, offsetY_);
    UINT format = type == SS_CENTER ? DT_CENTER : type == SS_RIGHT ? DT_RIGHT : DT_LEFT;
    format |= (style & SS_CENTERIMAGE) ? (DT_SINGLELINE | DT_VCENTER) : DT_WORDBREAK;
    DrawTextA(dc, text.c_str(), static_cast<int>(text.size()), &rc, format);
  }
  RestoreDC(dc, saved);
}

bool CColorLabel::OnMessage(UINT msg, WPARAM wp, LPARAM, LRESULT* result) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd_, &ps);
    if (dc) PaintTo(dc);
    EndPaint(hwnd_, &ps);
    *result = 0;
    return true;
  }
  if (msg == WM_ERASEBKGND) {
    RECT rc;
    GetClientRect(hwnd_, &rc);
    if (brush_) FillRect(reinterpret_cast<HDC>(wp), &rc, brush_);
    *result = 1;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
void CDotMatrixDisplay::SetBkColor(COLORREF color) {
  bkColor_ = color == CLR_INVALID ? GetSysColor(COLOR_BTNFACE) : color;
  Invalidate(false);
}

void CDotMatrixDisplay::SetDotColor(COLORREF color) {
  dotColor_ = color == CLR_INVALID ? GetSysColor(COLOR_BTNTEXT) : color;
  Invalidate(false);
}

void CDotMatrixDisplay::SetText(const std::string& text) {
  text_ = text.substr(0, kMaxText);
  Invalidate(false);
}

void CDotMatrixDisplay::Redraw() {
  if (hwnd_) SetText(text_);
}

void CDotMatrixDisplay::ShowTime(const char* format) {
  const std::tm local = qel::LocalTimeNow();
  char buf[kMaxText + 1] = {};
  if (format && std::strftime(buf, sizeof buf, format, &local) == 0) buf[0] = '\0';
  SetText(buf);
}

void CDotMatrixDisplay::PaintTo(HDC dc, const RECT& client) {
  CMemDC mem(dc, &client);
  HBRUSH bk = CreateSolidBrush(bkColor_);
  FillRect(mem, &client, bk);
  DeleteObject(bk);
  const DotMatrixLayout layout = LayoutDotMatrix(text_, client.left, client.top, client.right - client.left,
                                                 client.bottom - client.top, dotColor_);
  // At most two colours per paint: the display's and the fraction's.
  COLORREF brushColor = CLR_INVALID;
  HBRUSH brush = nullptr;
  for (const DotSquare& s : layout.squares) {
    if (!brush || s.color != brushColor) {
      if (brush) DeleteObject(brush);
      brush = CreateSolidBrush(s.color);
      brushColor = s.color;
    }
    RECT r = {s.x, s.y, s.x + s.side, s.y + s.side};
    FillRect(mem, &r, brush);
  }
  if (brush) DeleteObject(brush);
}

bool CDotMatrixDisplay::OnMessage(UINT msg, WPARAM, LPARAM, LRESULT* result) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd_, &ps);
    if (dc) {
      RECT rc;
      GetClientRect(hwnd_, &rc);
      PaintTo(dc, rc);
    }
    EndPaint(hwnd_, &ps);
    *result = 0;
    return true;
  }
  if (msg == WM_ERASEBKGND) {
    *result = 1;  // the paint covers every pixel
    return true;
  }
  return false;
}
