#pragma once
// The main dialog's self-drawn controls: coloured slot boxes (CColorEdit),
// labels with their own colours and fonts (CColorLabel), and the dot-matrix
// clock and counter (CDotMatrixDisplay), drawn off-screen through CMemDC.
// Each class takes over an existing control of a dialog template by
// subclassing its window procedure. UI thread only.
#include <windows.h>

#include <string>

// Point size -> logical font height for the display (negative: character height).
int GetFontHeight(int points);

// Off-screen drawing for one paint: everything drawn on dc() lands on the
// target in one copy when the object goes away. On a printer it draws on the
// target directly.
class CMemDC {
 public:
  // area null or empty: the target's clip box.
  CMemDC(HDC target, const RECT* area = nullptr);
  ~CMemDC();
  CMemDC(const CMemDC&) = delete;
  CMemDC& operator=(const CMemDC&) = delete;

  HDC dc() const { return mem_ ? mem_ : target_; }
  operator HDC() const { return dc(); }
  const RECT& area() const { return rect_; }
  bool onScreen() const { return mem_ != nullptr; }

 private:
  HDC target_;
  HDC mem_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ oldBitmap_ = nullptr;
  RECT rect_ = {};
};

// An existing control whose window procedure this object takes over; the
// original procedure gets every message the object does not handle.
class CSubclassedControl {
 public:
  CSubclassedControl() = default;
  virtual ~CSubclassedControl();
  CSubclassedControl(const CSubclassedControl&) = delete;
  CSubclassedControl& operator=(const CSubclassedControl&) = delete;

  bool SubclassDlgItem(int id, HWND parent);
  bool SubclassWindow(HWND hwnd);
  // Gives the window its own procedure back (also done by the destructor
  // and when the window is destroyed).
  void UnsubclassWindow();
  HWND GetSafeHwnd() const { return hwnd_; }
  static CSubclassedControl* FromHandle(HWND hwnd);

 protected:
  virtual void PreSubclassWindow() {}
  // True when handled, with the result in *result.
  virtual bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);
  LRESULT CallOriginal(UINT msg, WPARAM wp, LPARAM lp);
  void Invalidate(bool erase);

  HWND hwnd_ = nullptr;

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  WNDPROC original_ = nullptr;
};

// A slot box: an edit control with its own text and background colours. The
// parent gets the control-colour message; it hands it back through
// ReflectControlColor.
class CColorEdit : public CSubclassedControl {
 public:
  CColorEdit() = default;
  ~CColorEdit() override;

  // Sets both colours on dc and returns the background brush (null until a
  // background was set: the default colours apply).
  HBRUSH CtlColor(HDC dc);
  void SetBkColor(COLORREF color);
  void SetTextColor(COLORREF color);
  COLORREF BkColor() const { return bkColor_; }
  COLORREF TextColor() const { return textColor_; }
  HBRUSH Brush() const { return brush_; }

 private:
  COLORREF textColor_ = 0;
  COLORREF bkColor_ = 0;
  HBRUSH brush_ = nullptr;
};

// For the parent's window procedure: WM_CTLCOLOREDIT / WM_CTLCOLORSTATIC of a
// CColorEdit child. True (brush in *result) when the child answered.
bool ReflectControlColor(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result);

class CColorLabel : public CSubclassedControl {
 public:
  CColorLabel();
  ~CColorLabel() override;

  void SetLogFont(const LOGFONTA& font, bool redraw = true);
  // face null or empty: the window's font with the new height. The face is
  // cut to 31 characters.
  void SetFontFace(const char* face, int points, bool redraw = true);
  void SetBold(bool bold, bool redraw = true);
  void SetTextColor(COLORREF color, bool redraw = true);
  void SetBkColor(COLORREF color, bool redraw = true);
  void SetTextOffset(int x, int y) {
    offsetX_ = x;
    offsetY_ = y;
  }
  HFONT Font() const { return font_; }
  COLORREF TextColor() const { return textColor_; }
  COLORREF BkColor() const { return bkColor_; }
  bool Bold() const { return bold_; }

  // Draws the label as its paint does (tests draw into a bitmap).
  void PaintTo(HDC dc);

 protected:
  void PreSubclassWindow() override;
  bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

 private:
  bool WindowFontDescription(LOGFONTA* out) const;
  void Redraw();

  HFONT font_ = nullptr;
  COLORREF textColor_;
  COLORREF bkColor_;
  HBRUSH brush_ = nullptr;
  bool bold_ = false;
  int offsetX_ = 0;
  int offsetY_ = 0;
};

class CDotMatrixDisplay : public CSubclassedControl {
 public:
  static constexpr size_t kMaxText = 64;

  CDotMatrixDisplay() = default;
  ~CDotMatrixDisplay() override { UnsubclassWindow(); }

  // CLR_INVALID (-1): the system colour of button faces / button text.
  void SetBkColor(COLORREF color);
  void SetDotColor(COLORREF color);
  void SetText(const std::string& text);
  void Redraw();
  // The current local time through strftime's format ("%H:%M:%S").
  void ShowTime(const char* format);
  const std::string& Text() const { return text_; }
  COLORREF BkColor() const { return bkColor_; }
  COLORREF DotColor() const { return dotColor_; }

  // Draws into dc over client (off-screen, then one copy).
  void PaintTo(HDC dc, const RECT& client);

 protected:
  bool OnMessage(UINT msg, WPARAM wp, LPARAM lp, LRESULT* result) override;

 private:
  std::string text_ = "0";
  COLORREF bkColor_ = 0;
  COLORREF dotColor_ = RGB(0, 255, 0);
};
