#include "drive/pump.h"

std::atomic<int32_t> g_abortFlag{0};
std::atomic<int32_t> g_verboseBadBlockLog{0};
std::atomic<uint32_t> g_stopRequest{0};
std::atomic<uint32_t> g_deviceChangeSeen{0};

namespace qel {
namespace {
std::atomic<PumpHookFn> g_pumpHook{nullptr};
std::atomic<MessageBoxHookFn> g_messageBoxHook{nullptr};
}  // namespace

void SetPumpHook(PumpHookFn hook) { g_pumpHook.store(hook); }
void SetMessageBoxHook(MessageBoxHookFn hook) { g_messageBoxHook.store(hook); }

void ShowFatalMessage(const char* text) {
  if (MessageBoxHookFn h = g_messageBoxHook.load()) h(text, true);
}

}  // namespace qel

int PumpMessages() {
  if (qel::PumpHookFn h = qel::g_pumpHook.load()) h();
  return 1;
}
