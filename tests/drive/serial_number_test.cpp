/*
 * Checks how serial numbers are formatted and how the shared counter moves on. A table drives
 * FormatSerial with explicit settings, request and counter, and compares both the text and the
 * next counter value, so those cases touch no global state. The SerialCounter tests go through
 * TakeSerialNumber instead, which reads its settings from g_mpSettings and records the first and
 * last serial; that state is reset around each test. The last test has sixteen threads draw from
 * the one counter together to show that no value is lost or handed out twice.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "settings/mp_settings.h"
#include "drive/serial_number.h"

namespace {

// Lets all threads go at once (a mutex and a condition variable: spinning
// threads starve each other under Wine's scheduler).
class StartLine {
 public:
  // n must equal the number of threads that arrive; with fewer, they wait forever.
  explicit StartLine(int n) : n_(n) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lk(mu_);
    if (++arrived_ == n_) cv_.notify_all();
    // The condition is checked under the lock, so a spurious wake-up does not release a thread
    // early, and the last arrival passes without sleeping. The count is not reset, so a line
    // serves for one start only.
    cv_.wait(lk, [&] { return arrived_ >= n_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_;
  int arrived_ = 0;
};

using qel::FormatSerial;
using qel::SerialRequest;
using qel::SerialSettings;
using qel::SerialWriter;

// std::tm counts years from 1900 and months from 0, so October 2024 is stored as 124 and 9.
std::tm At(int year, int month, int day, int hour = 9, int minute = 8, int second = 7) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

SerialSettings Base(int32_t format) {
  SerialSettings s;
  s.format = format;
  s.increment = 1;
  s.vid = 0x13FE;
  // In the MAC form this shows as the single digit A, and the PC number below as 234.
  s.customerCode = 0x1A;  // only the low 4 bits count
  s.pcNumber = 0x1234;    // only the low 12 bits count
  const uint8_t mac[6] = {0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  std::memcpy(s.hostMac, mac, 6);
  s.fixedString = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  return s;
}

struct Case {
  const char* what;
  int32_t format;
  uint16_t vid;
  int32_t increment;
  SerialWriter writer;
  int slot;
  std::string deviceName;
  std::tm time;
  uint32_t counter;
  std::string want;
  // The counter value to store after this serial; it equals counter for forms that use no number.
  uint32_t wantNext;
};

TEST(SerialNumber, EveryFormatAndCounterRule) {
  const SerialWriter C = SerialWriter::ClassCis, R = SerialWriter::CisRewrite,
                     N = SerialWriter::ClassCisWithoutDeviceName;
  const std::tm oct = At(2024, 10, 31, 23, 59, 58);
  const std::tm dec = At(2009, 12, 5, 1, 2, 3);
  // The MAC form joins the MAC, customer digit, date, PC number and four hex counter digits. The
  // date is the year modulo 16, the month and a two-digit day in hex: 2024-10-31 gives 8, A, 1F.
  // The slot character is '0' plus the slot, so slot 12 prints '<', or 3C where the code is in
  // hex. Counters are reduced before they are printed and stepped: 123456 prints 3456 and leaves
  // 3457. A stored -3 must be reduced as a signed value to give 9997; read as unsigned it would
  // end in 7293.
  const Case cases[] = {
      {"absent format: MAC form ending in the counter", -1, 0x13FE, 1, C, 3, "", oct, 0x12, "001B2C3D4E5FA8A1F2340012", 0x13},
      {"MAC form wraps 16 bits", 2, 0x13FE, 1, C, 0, "", dec, 0xFFFF, "001B2C3D4E5FA9C05234FFFF", 0},
      {"MAC form with a counter beyond 16 bits prints four digits", 2, 0x13FE, 1, C, 0, "", dec, 0x12345,
       "001B2C3D4E5FA9C052342345", 0x2346},
      {"VID 0x0951 forces the MAC form over format 4", 4, 0x0951, 1, C, 0, "", dec, 7, "001B2C3D4E5FA9C052340007", 8},
      {"format 1: date, hour, slot character, counter", 1, 0x13FE, 1, C, 12, "", oct, 9999, "24103123<9999", 0},
      {"format 1 counting down wraps from 0 to 9999", 1, 0x13FE, -1, C, 1, "", oct, 0, "241031231" "0000", 9999},
      {"format 1 with a counter beyond its range stays 13 characters", 1, 0x13FE, 1, C, 0, "", oct, 123456,
       "2410312303456", 3457},
      {"format 4", 4, 0x13FE, 1, C, 0, "", oct, 42, "0000000000042", 43},
      {"format 4 wraps at 10000", 4, 0x13FE, 1, C, 0, "", oct, 9999, "0000000009999", 0},
      {"format 4 with SN_INC 0 keeps the counter", 4, 0x13FE, 0, C, 0, "", oct, 5, "0000000000005", 5},
      {"format 4 with a negative stored counter", 4, 0x13FE, 1, C, 0, "", oct, uint32_t(-3), "0000000009997", 9998},
      {"format 6: first 24 characters of the fixed text", 6, 0x13FE, 1, C, 0, "", oct, 77, "ABCDEFGHIJKLMNOPQRSTUVWX", 77},
      {"format 7: nine fixed characters and five digits", 7, 0x13FE, 1, C, 0, "", oct, 99999, "ABCDEFGHI99999", 0},
      {"format 8: date, time, slot code in hex", 8, 0x13FE, 1, C, 12, "", oct, 5, "2410312359583C", 5},
      {"format 0: date, time, slot character", 0, 0x13FE, 1, C, 12, "", oct, 5, "241031235958<", 5},
      {"format 9 is the date-and-slot form too", 9, 0x13FE, 1, C, 15, "", oct, 5, "241031235958?", 5},
      {"format 5 takes the device name and no number", 5, 0x13FE, 1, C, 0, "QEL000000000000A", oct, 5,
       "QEL000000000000A", 5},
      {"format 5 without a device name: MAC form", 5, 0x13FE, 1, C, 0, "", dec, 5, "001B2C3D4E5FA9C052340005", 6},
      {"format 5 keeps a device name longer than 24 whole", 5, 0x13FE, 1, C, 0, "0123456789012345678901234567890", oct,
       5, "0123456789012345678901234567890", 5},
      {"format 5 and VID 0x0951 still takes the name", 5, 0x0951, 1, C, 0, "NAME", oct, 5, "NAME", 5},
      {"no device-name form: format 5 is date-and-slot", 5, 0x13FE, 1, N, 4, "NAME", oct, 5, "2410312359584", 5},
      {"no device-name form: format 5 with VID 0x0951 is date-and-slot", 5, 0x0951, 1, N, 4, "", oct, 5,
       "2410312359584", 5},
      {"no device-name form: other formats as the table", 1, 0x13FE, 1, N, 2, "", oct, 5, "24103123" "20005", 6},
      {"rewrite: absent format is date-and-slot", -1, 0x13FE, 1, R, 2, "", oct, 5, "2410312359582", 5},
      {"rewrite: format 5 is date-and-slot", 5, 0x13FE, 1, R, 2, "NAME", oct, 5, "2410312359582", 5},
      {"rewrite: format 2 is the MAC form", 2, 0x13FE, 1, R, 2, "", oct, 5, "001B2C3D4E5FA8A1F2340005", 6},
      {"rewrite: VID 0x0951 is the MAC form", 0, 0x0951, 1, R, 2, "", oct, 5, "001B2C3D4E5FA8A1F2340005", 6},
      {"rewrite: format 1 as in the table", 1, 0x13FE, 1, R, 2, "", oct, 5, "24103123" "20005", 6},
  };
  for (const Case& c : cases) {
    SerialSettings s = Base(c.format);
    s.vid = c.vid;
    s.increment = c.increment;
    SerialRequest r;
    r.writer = c.writer;
    r.slot = c.slot;
    r.deviceName = c.deviceName;
    r.localTime = c.time;
    // No row expects 0xDEAD, so a call that leaves next unwritten fails even where the counter
    // should stay unchanged.
    uint32_t next = 0xDEAD;
    std::string text = FormatSerial(s, r, c.counter, &next);
    EXPECT_EQ(text, c.want) << c.what;
    EXPECT_EQ(next, c.wantNext) << c.what;
    // Every generated text fits the descriptor field; a drive's own name
    // is taken as it stands.
    if (c.want != c.deviceName) {
      EXPECT_LE(text.size(), qel::kSerialMaxChars) << c.what;
    }
  }
}

// Settings and serial record are process-wide, so they are cleared on both sides of a test to keep
// its counter from reaching another.
class SerialCounter : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetMpSettings(&g_mpSettings);
    qel::ClearSerialRecord();
  }
  void TearDown() override {
    ResetMpSettings(&g_mpSettings);
    qel::ClearSerialRecord();
  }
};

TEST_F(SerialCounter, TakingRecordsFirstAndLastAndAdvancesTheRecord) {
  g_mpSettings.SN_Format = 4;
  g_mpSettings.SN_INC = 2;
  g_mpSettings.CurrentSN = 10;
  SerialRequest r;
  r.localTime = At(2024, 1, 2);
  EXPECT_EQ(qel::TakeSerialNumber(r), "0000000000010");
  EXPECT_EQ(qel::TakeSerialNumber(r), "0000000000012");
  // The record holds the next value to hand out, not the last one taken: 10 and 12 are used, 14 is
  // waiting.
  EXPECT_EQ(qel::CurrentSerialCounter(), 14u);
  EXPECT_EQ(qel::FirstSerial(), "0000000000010");
  EXPECT_EQ(qel::LastSerial(), "0000000000012");
}

// Sixteen workers taking numbers at the same instant get consecutive counter
// values, each exactly once.
TEST_F(SerialCounter, SixteenWorkersNeverShareANumber) {
  g_mpSettings.SN_Format = 4;
  g_mpSettings.SN_INC = 1;
  g_mpSettings.CurrentSN = 100;
  // Each thread writes only its own eight cells, thread 3 for example 24 to 31, so the vector
  // needs no lock.
  std::vector<std::string> got(16 * 8);
  std::vector<std::thread> threads;
  StartLine line(16);
  for (int t = 0; t < 16; ++t) {
    // t is captured by value because the loop changes it while earlier threads are already
    // running.
    threads.emplace_back([&, t] {
      line.ArriveAndWait();
      SerialRequest r;
      // Format 4 prints neither slot nor time, so the results can differ only through the counter.
      r.slot = t;
      r.localTime = At(2024, 1, 2);
      for (int i = 0; i < 8; ++i) got[size_t(t * 8 + i)] = qel::TakeSerialNumber(r);
    });
  }
  // All threads must have finished before got is read and before line goes out of scope.
  for (auto& th : threads) th.join();
  std::set<std::string> unique(got.begin(), got.end());
  ASSERT_EQ(unique.size(), got.size());
  // The texts have equal width, so their sorted order is numeric order. 128 distinct values from
  // 100 to 227 leave no room for a gap, and the counter must then stand at 228.
  EXPECT_EQ(*unique.begin(), "0000000000100");
  EXPECT_EQ(*unique.rbegin(), "0000000000227");
  EXPECT_EQ(qel::CurrentSerialCounter(), 228u);
}

}  // namespace
