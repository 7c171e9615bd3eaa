#pragma once
// Layout of the dot-matrix clock and counter display: which squares of which
// colour a text becomes in a control of a given size. The control
// (CDotMatrixDisplay) only fills the squares this returns.
#include <cstdint>
#include <string_view>
#include <vector>

// 5x7 glyphs, one byte per column left to right; bit 1 = top row, bit 7 =
// bottom row, bit 0 unused.
constexpr int DOT_GLYPH_COUNT = 13;
extern const uint8_t g_dotMatrixGlyphs[DOT_GLYPH_COUNT][5];

constexpr uint32_t DOT_MATRIX_DECIMAL_COLOR = 0x000096;  // digits after a '.'

// Width in columns of each character. A blank (and any character without a
// glyph) counts 6 columns in the centring and advances 6 dots when drawn, so
// a duration padded with leading blanks stays where its width says.
int DotMatrixColumns(char c);
int DotMatrixTextColumns(std::string_view text);

struct DotSquare {
  int x, y, side;
  uint32_t color;
};

struct DotMatrixLayout {
  int columns = 0;  // total width in columns, including the leading one
  int dot = 0;      // dot size d before any '.'
  int x0 = 0, y0 = 0;
  std::vector<DotSquare> squares;
};

// Client area (left, top, width, height); dotColor is the display's colour.
DotMatrixLayout LayoutDotMatrix(std::string_view text, int left, int top, int width, int height,
                                uint32_t dotColor);
