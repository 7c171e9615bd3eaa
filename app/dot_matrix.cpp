#include "app/dot_matrix.h"

#include <algorithm>

const uint8_t g_dotMatrixGlyphs[DOT_GLYPH_COUNT][5] = {
    {0x7C, 0x82, 0x82, 0x82, 0x7C},  // 0
    {0x00, 0x84, 0xFE, 0x80, 0x00},  // 1
    {0x84, 0xC2, 0xA2, 0x92, 0x8C},  // 2
    {0x44, 0x92, 0x92, 0x92, 0x6C},  // 3
    {0x30, 0x28, 0x24, 0xFE, 0x20},  // 4
    {0x5E, 0x92, 0x92, 0x92, 0x62},  // 5
    {0x78, 0x94, 0x92, 0x92, 0x60},  // 6
    {0x06, 0x02, 0xE2, 0x1A, 0x06},  // 7
    {0x6C, 0x92, 0x92, 0x92, 0x6C},  // 8
    {0x0C, 0x92, 0x92, 0x52, 0x3C},  // 9
    {0x28, 0x00, 0x00, 0x00, 0x00},  // ':'
    {0x80, 0x00, 0x00, 0x00, 0x00},  // '.'
    {0x00, 0x08, 0x08, 0x08, 0x00},  // '-'
};

namespace {
constexpr int kGlyphColon = 10;
constexpr int kGlyphPeriod = 11;
constexpr int kGlyphMinus = 12;
constexpr int kBlankColumns = 6;

void DrawGlyph(std::vector<DotSquare>& out, int glyph, int x, int y, int d, uint32_t color) {
  const int side = 7 * d / 8;
  if (side <= 0) return;
  for (int col = 0; col < 5; ++col) {
    const uint8_t bits = g_dotMatrixGlyphs[glyph][col];
    for (int row = 0; row < 7; ++row) {
      if (bits & (1u << (row + 1))) out.push_back({x + col * d, y + row * d, side, color});
    }
  }
}
}  // namespace

int DotMatrixColumns(char c) {
  if (c >= '0' && c <= '9') return 6;
  if (c == '-') return 3;
  if (c == '.' || c == ':') return 2;
  return kBlankColumns;
}

int DotMatrixTextColumns(std::string_view text) {
  int columns = 1;
  for (char c : text) columns += DotMatrixColumns(c);
  return columns;
}

DotMatrixLayout LayoutDotMatrix(std::string_view text, int left, int top, int width, int height,
                                uint32_t dotColor) {
  DotMatrixLayout L;
  L.columns = DotMatrixTextColumns(text);
  width = std::max(width, 0);
  height = std::max(height, 0);
  int d = std::min(width / L.columns, height / 8);
  L.dot = d;
  int x = left + (width - L.columns * d) / 2 + 2;
  int y = top + (height - 7 * d) / 2;
  L.x0 = x;
  L.y0 = y;
  if (d <= 0) return L;

  uint32_t color = dotColor;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      DrawGlyph(L.squares, c - '0', x, y, d, color);
      x += 6 * d;
    } else if (c == '-') {
      DrawGlyph(L.squares, kGlyphMinus, x, y, d, color);
      x += 3 * d;
    } else if (c == ':') {
      DrawGlyph(L.squares, kGlyphColon, x, y, d, color);
      x += 2 * d;
    } else if (c == '.') {
      // Everything from the decimal point on is the smaller, darker fraction.
      color = DOT_MATRIX_DECIMAL_COLOR;
      d = 3 * d / 4;
      y = top + 2 * height / 5;
      DrawGlyph(L.squares, kGlyphPeriod, x, y, d, color);
      x += 2 * d;
    } else {
      x += kBlankColumns * d;
    }
  }
  return L;
}
