// The "@LOT" texts come in on the RS232 link's thread while the end of a run
// writes them into the summary report on the UI thread. The threading
// configuration (TSan) sees a read of the texts outside their lock.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "app/handler/rs232_handler.h"
#include "settings/mp_settings.h"
#include "app/startup.h"
#include "app/summary_report.h"
#include "drive/serial_number.h"
#include "handler_fakes.h"
#include "support/run_rig.h"

using namespace qel::handler;
using namespace qel::handler::test;

namespace {

TEST(LotReport, TheReportTakesTheLotTextsTheLinkIsWriting) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("qel_lot_report_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  RecordingWindows windows;
  WindowsScope scope(&windows);
  const std::tm now = qel::LocalTimeNow();
  qel::summary::SessionContext ctx;
  ctx.enabled = true;
  ctx.logDir = dir.string();
  ctx.sessionStart = now;
  qel::summary::SetSessionContext(ctx);
  const int32_t summaryBefore = g_mpSettings.SummaryReport;
  g_mpSettings.SummaryReport = 1;

  CRs232Handler link;  // no port: the echoes go nowhere
  std::atomic<bool> done{false};
  std::thread rx([&] {
    for (int i = 0; i < 20; ++i) {
      const std::string lot = "@LOT OP" + std::to_string(i) + "|SUB" + std::to_string(i) + "|PC|H+";
      link.Received(lot.data(), lot.size());
    }
    done = true;
  });
  while (!done.load()) ASSERT_TRUE(qel::summary::WriteSummaryReport(now));
  rx.join();
  ASSERT_TRUE(qel::summary::WriteSummaryReport(now));
  const std::string text = qeltest::ReadFile(qel::summary::SummaryReportPath(ctx.logDir, now, 0));
  // A text file: on Windows its lines end in CR LF.
#ifdef _WIN32
  const std::string nl = "\r\n";
#else
  const std::string nl = "\n";
#endif
  EXPECT_NE(text.find("OP NUM : OP19" + nl), std::string::npos) << text;
  EXPECT_NE(text.find("SUB_Lot : SUB19" + nl), std::string::npos) << text;

  g_mpSettings.SummaryReport = summaryBefore;
  qel::summary::SetSessionContext({});
  g_lotOpNum = g_lotSubLot = g_lotPcNum = g_lotHandlerNum = "";
  fs::remove_all(dir);
}

}  // namespace
