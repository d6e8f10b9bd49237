#pragma once
#include <cstdint>

namespace quarn::web {

// Starts the loopback web interface and serves until Ctrl+C. Returns the exit status.
int start_server(int port, bool no_browser);

}  // namespace quarn::web
