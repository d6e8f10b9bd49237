#pragma once
#include <cstdint>

#include "web/http_server.hpp"

namespace quarn::web {

// Starts the loopback web interface and serves until Ctrl+C. Returns the exit status (0).
// Failing to bind the port throws std::runtime_error.
int start_server(int port, bool no_browser);
// The same with every serve option (such as --max-upload-mb as options.max_upload_bytes).
int start_server(const ServerOptions& options);

}  // namespace quarn::web
