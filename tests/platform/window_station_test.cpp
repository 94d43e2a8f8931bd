#include "platform/window_station.h"

#include <gtest/gtest.h>

namespace {

quastor::WindowStationFlags g_stAnswer;  // what the injected query answers
quastor::WindowStationFlags InjectedAnswer() { return g_stAnswer; }

}  // namespace

TEST(CanShowBox, OnlyAVisibleStationGetsABox) {
  const struct {
    const char* szRow;
    quastor::WindowStationFlags stAnswer;
    bool bExpected;
  } arrRows[] = {
      {"interactive desktop", {true, 0x0001}, true},
      {"visible with other bits", {true, 0x0003}, true},
      {"service station (no flags)", {true, 0x0000}, false},
      {"other bits, not visible", {true, 0xFFFE}, false},
      {"query failed", {false, 0x0001}, false},
  };
  for (const auto& row : arrRows) {
    g_stAnswer = row.stAnswer;
    EXPECT_EQ(row.bExpected, quastor::CanShowBox(InjectedAnswer)) << row.szRow;
  }
}

// Under Wine the test runs in the visible default station; natively the box
// is a standard-error line, which is always allowed.
TEST(CanShowBox, TheProcessStationIsKnownAndVisible) {
  quastor::WindowStationFlags stAnswer = quastor::QueryWindowStationFlags();
  EXPECT_TRUE(stAnswer.bKnown);
  EXPECT_TRUE(quastor::CanShowBox());
}
