#pragma once
// What `quarn serve` can be told: the port, whether to open a browser, the limits on request
// bodies and on silent clients, and how packages are sealed.
#include <chrono>
#include <cstdint>

#include "packager/evidence_packager.hpp"

namespace quarn::web {

struct ServerOptions {
  int port = 8080;
  bool no_browser = false;
  // Largest request body accepted by the upload route (streamed to disk).
  std::uint64_t max_upload_bytes = std::uint64_t{16} << 30;
  // Largest body accepted by the JSON routes (held in memory).
  std::uint64_t max_json_bytes = std::uint64_t{64} << 20;
  // A client silent for this long is dropped.
  std::chrono::milliseconds idle_timeout{30000};
  // Signing and timestamping of the packages made (none by default).
  packager::SealSettings sealing = {};
};

}  // namespace quarn::web
