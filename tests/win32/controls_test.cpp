// The self-drawn controls over real GDI: font heights, off-screen drawing,
// the dot-matrix paint, the coloured edit's control colour and the label.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "app/dot_matrix.h"
#include "app/win32/controls.h"

namespace {

// A 32-bit top-down bitmap whose pixels the test reads back.
class PixelCanvas {
 public:
  PixelCanvas(int w, int h, COLORREF fill) : w_(w), h_(h) {
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    // A negative height makes the bitmap top-down, so row 0 is the top line and At can index with
    // y directly.
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    // At 32 bits per pixel each row is already a multiple of four bytes. The rows carry no
    // padding, which is why At can use w_ as the stride.
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    dc_ = CreateCompatibleDC(nullptr);
    bmp_ = CreateDIBSection(dc_, &bi, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_), nullptr, 0);
    // The bitmap that came with the DC is kept so that the destructor can select it back in.
    old_ = SelectObject(dc_, bmp_);
    RECT r = {0, 0, w, h};
    HBRUSH b = CreateSolidBrush(fill);
    FillRect(dc_, &r, b);
    DeleteObject(b);
  }
  ~PixelCanvas() {
    // The order matters: GDI does not delete a bitmap that is still selected into a DC, so the old
    // one goes back in first, then the bitmap is deleted, then the DC.
    SelectObject(dc_, old_);
    DeleteObject(bmp_);
    DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }
  COLORREF At(int x, int y) const {
    // GDI may batch drawing calls. Without the flush, reading the bitmap memory directly could
    // miss drawing that was already requested.
    GdiFlush();
    const uint32_t p = bits_[y * w_ + x];
    // A 32-bit DIB pixel holds red in bits 16 to 23 and blue in the low byte, while a COLORREF is
    // the other way round. The pixel 0x0032C896 therefore comes back as the COLORREF 0x96C832.
    return RGB((p >> 16) & 0xFF, (p >> 8) & 0xFF, p & 0xFF);
  }
  // Counts exact matches only, so a pixel blended at the edge of smoothed text counts for neither
  // the text colour nor the background.
  int Count(COLORREF c) const {
    int n = 0;
    for (int y = 0; y < h_; ++y)
      for (int x = 0; x < w_; ++x) n += At(x, y) == c;
    return n;
  }

 private:
  int w_, h_;
  HDC dc_;
  HBITMAP bmp_;
  HGDIOBJ old_;
  uint32_t* bits_ = nullptr;
};

// A plain parent window that hands control colours to the children.
LRESULT CALLBACK ParentProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  LRESULT r;
  // r is read only when ReflectControlColor returns true; every other message gets the default
  // handling.
  if (ReflectControlColor(m, w, l, &r)) return r;
  return DefWindowProcA(h, m, w, l);
}

HWND MakeParent() {
  // A window class name can be registered only once per process, and several tests call this
  // function, so the flag skips the later registrations.
  static bool registered = false;
  if (!registered) {
    WNDCLASSA wc = {};
    wc.lpfnWndProc = ParentProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "QelControlsTestParent";
    RegisterClassA(&wc);
    registered = true;
  }
  HWND h = CreateWindowA("QelControlsTestParent", "t", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                         GetModuleHandleA(nullptr), nullptr);
  // ADD_FAILURE records the error but does not stop the test, so the caller can still receive a
  // null handle.
  if (!h) ADD_FAILURE() << "CreateWindow error " << GetLastError();
  return h;
}

TEST(Controls, FontHeightFollowsTheDisplayResolution) {
  HDC dc = CreateDCA("DISPLAY", nullptr, nullptr, nullptr);
  ASSERT_NE(dc, nullptr);
  const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
  DeleteDC(dc);
  // A point is 1/72 inch: 12 points at 96 dpi give 12 * 96 / 72 = 16 pixels. The negative sign
  // makes GDI match the character height rather than the cell height.
  EXPECT_EQ(GetFontHeight(12), -MulDiv(12, dpi, 72));
  if (dpi == 96) {
    EXPECT_EQ(GetFontHeight(12), -16);
  }
  EXPECT_EQ(GetFontHeight(0), 0);
}

TEST(Controls, MemDcReachesTheTargetOnlyWhenItEnds) {
  PixelCanvas target(40, 40, RGB(255, 255, 255));
  RECT area = {10, 10, 30, 30};
  {
    // The inner block sets the lifetime of mem: the target is checked once while mem exists and
    // again after its destructor has run.
    CMemDC mem(target.dc(), &area);
    EXPECT_TRUE(mem.onScreen());
    RECT r = {15, 15, 20, 20};  // in the target's coordinates
    HBRUSH b = CreateSolidBrush(RGB(0, 0, 0));
    FillRect(mem, &r, b);
    DeleteObject(b);
    EXPECT_EQ(target.At(16, 16), RGB(255, 255, 255));
  }
  EXPECT_EQ(target.At(16, 16), RGB(0, 0, 0));
  // Outside the area: untouched (inside it the paint owns every pixel).
  EXPECT_EQ(target.At(5, 5), RGB(255, 255, 255));
  EXPECT_EQ(target.At(35, 35), RGB(255, 255, 255));
  // The right edge of a RECT is exclusive, so x = 30 is the first column outside the area,
  // although y = 16 lies within its rows.
  EXPECT_EQ(target.At(30, 16), RGB(255, 255, 255));
}

TEST(Controls, DotMatrixPaintsTheLayoutsSquares) {
  const COLORREF bk = 0x1E1E1E, dot = 0x96C832;
  PixelCanvas canvas(260, 40, RGB(255, 255, 255));
  CDotMatrixDisplay display;
  display.SetBkColor(bk);
  display.SetDotColor(dot);
  display.SetText("12:34:56");
  RECT client = {0, 0, 260, 40};
  display.PaintTo(canvas.dc(), client);

  const DotMatrixLayout layout = LayoutDotMatrix("12:34:56", 0, 0, 260, 40, dot);
  ASSERT_EQ(layout.dot, 5);
  for (const DotSquare& s : layout.squares) {
    // The first and last pixel of each square are checked here; the total count below then rules
    // out stray dots and gaps.
    EXPECT_EQ(canvas.At(s.x, s.y), dot);
    EXPECT_EQ(canvas.At(s.x + s.side - 1, s.y + s.side - 1), dot);
  }
  // Squares are 4 pixels in 5-pixel cells: nothing else is lit.
  EXPECT_EQ(canvas.Count(dot), static_cast<int>(layout.squares.size()) * 16);
  // Dot and background pixels together must make up all 10400 pixels, so no white from the initial
  // fill and no blended colour may remain.
  EXPECT_EQ(canvas.Count(bk), 260 * 40 - canvas.Count(dot));
}

TEST(Controls, DotMatrixFractionUsesItsOwnColour) {
  PixelCanvas canvas(200, 40, RGB(255, 255, 255));
  CDotMatrixDisplay display;
  display.SetDotColor(RGB(0, 255, 0));
  display.SetText("1.5");
  RECT client = {0, 0, 200, 40};
  display.PaintTo(canvas.dc(), client);
  EXPECT_GT(canvas.Count(DOT_MATRIX_DECIMAL_COLOR), 0);
  EXPECT_GT(canvas.Count(RGB(0, 255, 0)), 0);
  // The display's own colour is back for the next paint.
  EXPECT_EQ(display.DotColor(), RGB(0, 255, 0));
}

TEST(Controls, DotMatrixSystemColoursAndText) {
  CDotMatrixDisplay display;
  EXPECT_EQ(display.Text(), "0");
  EXPECT_EQ(display.DotColor(), RGB(0, 255, 0));
  EXPECT_EQ(display.BkColor(), 0u);
  display.SetDotColor(CLR_INVALID);
  EXPECT_EQ(display.DotColor(), GetSysColor(COLOR_BTNTEXT));
  display.SetBkColor(CLR_INVALID);
  EXPECT_EQ(display.BkColor(), GetSysColor(COLOR_BTNFACE));
  display.SetText(std::string(500, '8'));
  EXPECT_EQ(display.Text().size(), CDotMatrixDisplay::kMaxText);
  display.ShowTime("%H:%M:%S");
  ASSERT_EQ(display.Text().size(), 8u);
  EXPECT_EQ(display.Text()[2], ':');
}

TEST(Controls, ColorEditAnswersTheControlColourMessage) {
  HWND parent = MakeParent();
  ASSERT_NE(parent, nullptr);
  HWND edit = CreateWindowA("EDIT", "", WS_CHILD | WS_VISIBLE, 0, 0, 80, 20, parent, HMENU(1012), nullptr, nullptr);
  HWND plain = CreateWindowA("EDIT", "", WS_CHILD | WS_VISIBLE, 0, 30, 80, 20, parent, HMENU(1013), nullptr, nullptr);
  ASSERT_NE(edit, nullptr);
  {
    CColorEdit box;
    ASSERT_TRUE(box.SubclassDlgItem(1012, parent));
    // box already holds the edit, so the second window is refused. plain stays without an object,
    // which the check on it further down relies on.
    EXPECT_FALSE(box.SubclassWindow(plain));  // one window per object
    HDC dc = GetDC(edit);
    LRESULT r = 0;
    // No background yet: the default colours apply.
    EXPECT_FALSE(ReflectControlColor(WM_CTLCOLOREDIT, WPARAM(dc), LPARAM(edit), &r));
    box.SetBkColor(0xC8D0D4);
    box.SetTextColor(RGB(200, 0, 0));
    // The message goes through ParentProc, which returns the brush as the message result. The text
    // and background colours are set on the DC itself and are read back from there.
    r = SendMessageA(parent, WM_CTLCOLOREDIT, WPARAM(dc), LPARAM(edit));
    LOGBRUSH lb = {};
    ASSERT_NE(GetObjectA(HBRUSH(r), sizeof lb, &lb), 0);
    EXPECT_EQ(lb.lbColor, 0xC8D0D4u);
    EXPECT_EQ(GetBkColor(dc), 0xC8D0D4u);
    EXPECT_EQ(GetTextColor(dc), RGB(200, 0, 0));
    // Read-only edits ask with the static message.
    EXPECT_TRUE(ReflectControlColor(WM_CTLCOLORSTATIC, WPARAM(dc), LPARAM(edit), &r));
    EXPECT_FALSE(ReflectControlColor(WM_CTLCOLOREDIT, WPARAM(dc), LPARAM(plain), &r));
    ReleaseDC(edit, dc);
    // The edit still works as an edit.
    SetWindowTextA(edit, "Error 23");
    char text[32] = {};
    GetWindowTextA(edit, text, sizeof text);
    EXPECT_STREQ(text, "Error 23");
  }
  // The object is gone; the control keeps working with its own procedure.
  EXPECT_EQ(CSubclassedControl::FromHandle(edit), nullptr);
  // box has left its scope while the window still exists, so this message must reach the edit's
  // own procedure and not the destroyed object.
  SetWindowTextA(edit, "x");
  DestroyWindow(parent);
}

TEST(Controls, WindowDestroyedBeforeTheObject) {
  HWND parent = MakeParent();
  HWND label = CreateWindowA("STATIC", "Ready", WS_CHILD | WS_VISIBLE, 0, 0, 80, 20, parent, HMENU(1004), nullptr,
                             nullptr);
  CColorLabel status;
  ASSERT_TRUE(status.SubclassWindow(label));
  // Destroying the parent also destroys the child label while status is still alive. The object
  // has to drop its handle, or its destructor would work on a window that no longer exists.
  DestroyWindow(parent);
  EXPECT_EQ(status.GetSafeHwnd(), nullptr);
}

TEST(Controls, ColorLabelFonts) {
  HWND parent = MakeParent();
  HWND label = CreateWindowA("STATIC", "PN", WS_CHILD | WS_VISIBLE | SS_CENTER, 0, 0, 200, 60, parent, HMENU(1150),
                             nullptr, nullptr);
  CColorLabel info;
  EXPECT_EQ(info.TextColor(), GetSysColor(COLOR_BTNTEXT));
  EXPECT_EQ(info.BkColor(), GetSysColor(COLOR_BTNFACE));
  ASSERT_TRUE(info.SubclassWindow(label));
  ASSERT_NE(info.Font(), nullptr);  // a copy of the window's (or the GUI) font

  LOGFONTA lf = {};
  info.SetFontFace("Arial", 16, false);
  ASSERT_NE(GetObjectA(info.Font(), sizeof lf, &lf), 0);
  EXPECT_STREQ(lf.lfFaceName, "Arial");
  EXPECT_EQ(lf.lfHeight, GetFontHeight(16));
  EXPECT_EQ(lf.lfWeight, FW_NORMAL);

  info.SetFontFace(std::string(40, 'F').c_str(), 12, false);
  ASSERT_NE(GetObjectA(info.Font(), sizeof lf, &lf), 0);
  // lfFaceName has room for 32 characters including the terminating zero, so a 40-character name
  // is cut to 31.
  EXPECT_EQ(std::string(lf.lfFaceName), std::string(31, 'F'));

  // Bold takes the window's font description again, not the face set above.
  info.SetBold(true, false);
  ASSERT_NE(GetObjectA(info.Font(), sizeof lf, &lf), 0);
  EXPECT_EQ(lf.lfWeight, FW_BOLD);
  EXPECT_NE(std::string(lf.lfFaceName), std::string(31, 'F'));
  DestroyWindow(parent);
}

TEST(Controls, ColorLabelPaintsItsColours) {
  HWND parent = MakeParent();
  HWND label = CreateWindowA("STATIC", "WWW", WS_CHILD | WS_VISIBLE | SS_CENTER | SS_CENTERIMAGE, 0, 0, 120, 60,
                             parent, HMENU(1211), nullptr, nullptr);
  CColorLabel counter;
  ASSERT_TRUE(counter.SubclassWindow(label));
  // The large size gives strokes thick enough to hold pixels of the pure text colour, even where
  // font smoothing blends the edges.
  counter.SetFontFace("Arial", 30, false);
  counter.SetTextColor(RGB(255, 0, 0), false);
  counter.SetBkColor(RGB(0, 0, 255), false);
  PixelCanvas canvas(120, 60, RGB(255, 255, 255));
  // WM_ERASEBKGND carries the DC in wParam, so the label erases onto the canvas. No white may be
  // left before the text is painted.
  SendMessageA(label, WM_ERASEBKGND, WPARAM(canvas.dc()), 0);
  EXPECT_EQ(canvas.Count(RGB(255, 255, 255)), 0);
  counter.PaintTo(canvas.dc());
  EXPECT_GT(canvas.Count(RGB(255, 0, 0)), 20);
  EXPECT_GT(canvas.Count(RGB(0, 0, 255)), 20);
  // Single line, centred: the corners stay background.
  EXPECT_EQ(canvas.At(0, 0), RGB(0, 0, 255));
  EXPECT_EQ(canvas.At(119, 59), RGB(0, 0, 255));
  DestroyWindow(parent);
}

}  // namespace
