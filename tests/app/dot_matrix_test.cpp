// Dot-matrix layout of the clock and counter display.
#include "app/dot_matrix.h"

#include <gtest/gtest.h>

namespace {

int BitsOf(int glyph) {
  int n = 0;
  for (int c = 0; c < 5; ++c)
    for (int row = 0; row < 7; ++row) n += (g_dotMatrixGlyphs[glyph][c] >> (row + 1)) & 1;
  return n;
}

TEST(DotMatrix, TimeOfDayIn260By40) {
  const DotMatrixLayout L = LayoutDotMatrix("12:34:56", 0, 0, 260, 40, 0x00FF00);
  EXPECT_EQ(L.columns, 41);
  EXPECT_EQ(L.dot, 5);
  EXPECT_EQ(L.x0, (260 - 41 * 5) / 2 + 2);
  EXPECT_EQ(L.y0, (40 - 35) / 2);
  int expected = 0;
  for (int g : {1, 2, 10, 3, 4, 10, 5, 6}) expected += BitsOf(g);
  ASSERT_EQ(static_cast<int>(L.squares.size()), expected);
  for (const DotSquare& s : L.squares) {
    EXPECT_EQ(s.side, 4);  // 7 * 5 / 8
    EXPECT_EQ(s.color, 0x00FF00u);
    EXPECT_GE(s.x, L.x0);
    EXPECT_LT(s.x + s.side, 260);
    EXPECT_GE(s.y, 0);
    EXPECT_LE(s.y + s.side, 40);
  }
  // The first colon (glyph 28 00 ...: rows 2 and 4 of its first column)
  // sits after two digits of 6 dots each.
  const int colonX = L.x0 + 12 * 5;
  int colonDots = 0;
  for (const DotSquare& s : L.squares)
    if (s.x == colonX) {
      ++colonDots;
      EXPECT_TRUE(s.y == L.y0 + 2 * 5 || s.y == L.y0 + 4 * 5) << s.y;
    }
  EXPECT_EQ(colonDots, 2);
}

TEST(DotMatrix, DigitsAfterAPeriodAreSmallerDarkerAndLower) {
  const int h = 40;
  const DotMatrixLayout L = LayoutDotMatrix("1.5", 0, 0, 200, h, 0x00FF00);
  const int d = L.dot;
  ASSERT_GT(d, 0);
  const int small = 3 * d / 4;
  int before = 0, after = 0;
  for (const DotSquare& s : L.squares) {
    if (s.x < L.x0 + 6 * d) {
      ++before;
      EXPECT_EQ(s.color, 0x00FF00u);
      EXPECT_EQ(s.side, 7 * d / 8);
    } else {
      ++after;
      EXPECT_EQ(s.color, DOT_MATRIX_DECIMAL_COLOR);
      EXPECT_EQ(s.side, 7 * small / 8);
      EXPECT_GE(s.y, 2 * h / 5);
    }
  }
  EXPECT_EQ(before, BitsOf(1));
  EXPECT_EQ(after, BitsOf(11) + BitsOf(5));
}

TEST(DotMatrix, MinusIsTheMiddleRow) {
  const DotMatrixLayout L = LayoutDotMatrix("-", 10, 20, 100, 80, 1);
  ASSERT_EQ(L.squares.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(L.squares[i].y, L.y0 + 2 * L.dot);
    EXPECT_EQ(L.squares[i].x, L.x0 + static_cast<int>(i + 1) * L.dot);
  }
  EXPECT_GE(L.x0, 10);
  EXPECT_GE(L.y0, 20);
}

TEST(DotMatrix, ColumnCounts) {
  EXPECT_EQ(DotMatrixTextColumns(""), 1);
  EXPECT_EQ(DotMatrixTextColumns("0"), 7);
  EXPECT_EQ(DotMatrixTextColumns("-"), 4);
  EXPECT_EQ(DotMatrixTextColumns(".:"), 5);
  // Blanks and characters without a glyph take a digit's width in both the
  // centring and the drawing.
  EXPECT_EQ(DotMatrixTextColumns(" 9"), 13);
  EXPECT_EQ(DotMatrixTextColumns("A"), 7);
  const DotMatrixLayout padded = LayoutDotMatrix(" 9", 0, 0, 130, 80, 1);
  const DotMatrixLayout plain = LayoutDotMatrix("99", 0, 0, 130, 80, 1);
  ASSERT_EQ(padded.dot, plain.dot);
  int maxPadded = 0, maxPlain = 0;
  for (const auto& s : padded.squares) maxPadded = std::max(maxPadded, s.x);
  for (const auto& s : plain.squares) maxPlain = std::max(maxPlain, s.x);
  EXPECT_EQ(maxPadded, maxPlain);
}

TEST(DotMatrix, TooSmallOrEmptyControlsDrawNothing) {
  for (auto [w, h] : {std::pair{0, 0}, std::pair{10, 40}, std::pair{260, 7}, std::pair{-5, -5}}) {
    const DotMatrixLayout L = LayoutDotMatrix("12:34:56", 0, 0, w, h, 1);
    EXPECT_TRUE(L.squares.empty()) << w << "x" << h;
  }
  EXPECT_TRUE(LayoutDotMatrix("", 0, 0, 100, 100, 1).squares.empty());
}

}  // namespace
