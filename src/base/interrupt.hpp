#pragma once
// Interrupts: SIGINT, SIGTERM and SIGHUP all end a run the same way. The handler only
// records which signal came (installed without SA_RESTART, so blocking reads return EINTR);
// long loops call check_interrupt() at block boundaries, and every path out of a run
// cleans up as it unwinds.
#include <signal.h>

#include <stdexcept>

namespace quarn {

class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

namespace base {
// Installs the handler for SIGINT, SIGTERM and SIGHUP.
void install_sigint_handler();
bool interrupt_requested();
// The signal that asked for the interrupt (SIGINT when it was requested otherwise), or 0.
int interrupt_signal();
void clear_interrupt();
// Throws quarn::Interrupted when an interrupt is pending.
void check_interrupt();
// Adds the signals that interrupt a run to `set` (to block them around a wait).
void add_interrupt_signals(sigset_t& set);
// Tests and callers that stand in for a signal.
void request_interrupt(int signal_number);
}  // namespace base
}  // namespace quarn
