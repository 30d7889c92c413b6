// The error type, the text helpers and the pair operators.
#include <gtest/gtest.h>

#include <climits>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Operators.h"
#include "TeloException.h"
#include "ToString.h"

// Compares exact text and values: a message must survive copying, throwing and catching, and
// numbers and pairs must print as fixed literals. The tests share no objects of their own, but
// std::cout is global, so the one that alters its precision puts it back. toString is held to
// default formatting whatever std::cout is set to, while operator<< must follow the stream it
// writes to.
TEST(TeloException, WhatReturnsTheTextGiven) {
  const std::vector<std::string> texts = {"", "x", "Physical xy (0.1, 0.5) falls in dead area.",
                                          std::string(1000, 'a') + "\ttab\nnewline"};
  for (const std::string& text : texts) {
    const TeloException e(text);
    EXPECT_EQ(text, e.what());
  }
}

TEST(TeloException, ThrownByValueKeepsTheText) {
  const TeloException original("bad pixel (200, 3)");
  const TeloException copy(original);
  EXPECT_STREQ("bad pixel (200, 3)", copy.what());
  EXPECT_STREQ("bad pixel (200, 3)", original.what());
  try {
    throw original;
  } catch (const std::exception& e) {  // caught as the standard base
    EXPECT_STREQ("bad pixel (200, 3)", e.what());
    // The throw copies the object, and catching by reference avoids slicing, so the dynamic type
    // is still there to find.
    EXPECT_NE(nullptr, dynamic_cast<const TeloException*>(&e));
  }
}

TEST(TeloException, ThrownAsPointerIsOwnedByTheCatcher) {
  try {
    throw new TeloException("owned");
  } catch (TeloException* e) {
    EXPECT_STREQ("owned", e->what());
    // Stack unwinding does not free an object thrown by pointer, so the handler must.
    delete e;
  }
}

TEST(ToString, UnsignedValues) {
  EXPECT_EQ("0", toString(0u));
  EXPECT_EQ("4294967295", toString(UINT_MAX));
  EXPECT_EQ("17", toString(17u));
}

TEST(ToString, PairsUseAFreshStream) {
  struct Case {
    std::pair<double, double> pair;
    std::string text;
  };
  // Default precision is six significant digits: 1234567 rounds to 1.23457e+06, and an exponent
  // below -4 switches to scientific form.
  const std::vector<Case> cases = {
      {{1.5, -2.25}, "(1.5, -2.25)"},
      {{0.000012345, 0.5}, "(1.2345e-05, 0.5)"},
      {{2.0, -3.0}, "(2, -3)"},
      {{1234567.0, 0.1}, "(1.23457e+06, 0.1)"},
  };
  // Formatting set on the standard streams must not leak into the text.
  const std::streamsize before = std::cout.precision(2);
  for (const Case& c : cases) EXPECT_EQ(c.text, toString(c.pair));
  std::cout.precision(before);
  EXPECT_EQ("(168, -1)", toString(std::pair<int, int>(168, -1)));
}

TEST(PairOperators, StreamHonoursTheStreamFormatting) {
  std::ostringstream s;
  s << std::pair<double, double>(2.0, -3.0);
  s.precision(3);
  s << std::pair<double, double>(3.14159, 2.71828);
  // std::fixed makes the precision of 3 count decimals instead of significant digits, so 1.0 gives
  // 1.000; integers ignore both.
  s << std::fixed << std::pair<double, double>(1.0, 0.5);
  s << std::pair<int, int>(42, 7);
  EXPECT_EQ("(2, -3)(3.14, 2.72)(1.000, 0.500)(42, 7)", s.str());
}

TEST(PairOperators, SumAndDifferenceAreComponentWiseAndLeaveArguments) {
  const std::pair<double, double> one(1.5, -2.0);
  const std::pair<double, double> two(0.25, 4.0);
  // These fractions are exact in binary, so comparing doubles with == holds.
  EXPECT_EQ(std::make_pair(1.75, 2.0), one + two);
  EXPECT_EQ(std::make_pair(1.25, -6.0), one - two);
  EXPECT_EQ(std::make_pair(-1.25, 6.0), two - one);
  EXPECT_EQ(std::make_pair(1.5, -2.0), one);
  EXPECT_EQ(std::make_pair(0.25, 4.0), two);

  const std::pair<int, int> a(100, 50);
  const std::pair<int, int> b(3, 60);
  EXPECT_EQ(std::make_pair(97, -10), a - b);
  EXPECT_EQ(std::make_pair(103, 110), a + b);
}
