#include "base/interrupt.hpp"

#include <atomic>
#include <csignal>
#include <cstring>

namespace quarn::base {
namespace {
// 0 while no interrupt is pending, else the signal's number. A lock-free atomic int is safe
// to store from a signal handler.
std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);
extern "C" void on_signal(int sig) {
  int none = 0;
  g_signal.compare_exchange_strong(none, sig);  // the first signal decides the status
}
}  // namespace

void install_sigint_handler() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking reads see EINTR
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void add_interrupt_signals(sigset_t& set) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
}

bool interrupt_requested() { return g_signal.load() != 0; }
int interrupt_signal() { return g_signal.load(); }
void clear_interrupt() { g_signal.store(0); }
void request_interrupt(int signal_number) {
  int none = 0;
  g_signal.compare_exchange_strong(none, signal_number == 0 ? SIGINT : signal_number);
}
void check_interrupt() {
  if (g_signal.load() != 0) throw quarn::Interrupted();
}

}  // namespace quarn::base
