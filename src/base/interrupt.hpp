#pragma once
// Keyboard interrupts: the SIGINT handler only sets a flag (installed without SA_RESTART,
// so blocking reads return EINTR). Long loops call check_interrupt() at block boundaries.
#include <stdexcept>

namespace quarn {

class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

namespace base {
void install_sigint_handler();
bool interrupt_requested();
void clear_interrupt();
// Throws quarn::Interrupted when an interrupt is pending.
void check_interrupt();
}  // namespace base
}  // namespace quarn
