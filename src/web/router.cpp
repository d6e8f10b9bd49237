/*
 * Maps a method and path to a handler and a body policy, and holds the steps around a handler
 * call. A caller looks the route up and asks body_policy_refusal whether the announced body may be
 * read. It then reads the body and calls dispatch, which turns any exception other than
 * Interrupted into a 500 whose text has the session folder's paths cut out. The table is constant,
 * but its caps are member pointers, so the byte limits come from whatever ServerOptions is passed
 * at check time.
 */
#include "web/router.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <iterator>

#include "base/interrupt.hpp"
#include "base/unicode.hpp"
#include "ui/console.hpp"
#include "web/http_util.hpp"
#include "web/multipart_parser.hpp"
#include "web/routes.hpp"

namespace quarn::web {
namespace fs = std::filesystem;

namespace {

struct RouteRow {
  std::string_view method;
  std::string_view path;
  Route route;
};

// These are pointers to members, not values: each row names which limit applies, and the limit is
// read later as options.*route.cap.
constexpr auto JSON_CAP = &ServerOptions::max_json_bytes;
constexpr auto UPLOAD_CAP = &ServerOptions::max_upload_bytes;

// Rows that give only a handler take no body and leave cap null. The one Upload route is the only
// row using the upload limit, so the multipart logo and recipients bodies are held to the JSON
// limit.
const RouteRow ROUTES[] = {
    {"GET", "/api/session", {api_session}},
    {"GET", "/api/evidence", {api_evidence}},
    {"GET", "/api/captures", {api_captures}},
    {"GET", "/api/selectors", {api_selectors}},
    {"GET", "/api/iocs", {api_iocs}},
    {"GET", "/api/tags", {api_tags}},
    {"GET", "/api/status", {api_status}},
    {"GET", "/download/package", {download_package}},
    {"GET", "/download/report", {download_report}},
    {"GET", "/download/sha256", {download_sha256}},
    {"POST", "/api/case", {post_case, BodyPolicy::Json, JSON_CAP}},
    {"POST", "/api/case/logo", {post_case_logo, BodyPolicy::Multipart, JSON_CAP}},
    {"POST", "/api/case/logo/remove", {post_case_logo_remove, BodyPolicy::Json, JSON_CAP}},
    {"POST", "/api/evidence/upload", {post_evidence_upload, BodyPolicy::Upload, UPLOAD_CAP}},
    {"POST", "/api/evidence/remove", {post_evidence_remove, BodyPolicy::Json, JSON_CAP}},
    {"POST", "/api/capture/screenshot", {post_capture_screenshot, BodyPolicy::Json, JSON_CAP}},
    {"POST", "/api/capture/recording", {post_capture_recording, BodyPolicy::Json, JSON_CAP}},
    {"POST", "/api/capture/audio", {post_capture_audio, BodyPolicy::Json, JSON_CAP}},
    {"POST", "/api/capture/caption", {post_capture_caption, BodyPolicy::Json, JSON_CAP}},
    {"POST", "/api/selectors", {post_selectors, BodyPolicy::Json, JSON_CAP}},
    {"POST", "/api/selectors/remove", {post_selectors_remove, BodyPolicy::Json, JSON_CAP}},
    {"POST", "/api/tags/create", {post_tags_create, BodyPolicy::Json, JSON_CAP}},
    {"POST", "/api/tags/apply", {post_tags_apply, BodyPolicy::Json, JSON_CAP}},
    {"POST", "/api/notes/add", {post_notes_add, BodyPolicy::Json, JSON_CAP}},
    {"POST", "/api/important/toggle", {post_important_toggle, BodyPolicy::Json, JSON_CAP}},
    {"POST", "/api/package/generate", {post_package_generate, BodyPolicy::Json, JSON_CAP}},
    {"GET", "/api/indicator-scope", {api_indicator_scope}},
    {"POST", "/api/indicator-scope", {post_indicator_scope, BodyPolicy::Json, JSON_CAP}},
    {"POST", "/api/package/recipients", {post_package_recipients, BodyPolicy::Multipart, JSON_CAP}},
    {"POST", "/api/package/recipients/remove", {post_package_recipients_remove, BodyPolicy::Json, JSON_CAP}},
    {"GET", "/download/p7s", {download_p7s}},
    {"GET", "/download/tsr", {download_tsr}},
    {"GET", "/download/p7m", {download_p7m}},
};

}  // namespace

// A linear scan with exact comparison: ("HEAD", "/api/session") finds nothing, since only GET and
// POST rows exist, and a path still carrying "?x=1" misses as well.
const Route* find_route(std::string_view method, std::string_view path) {
  for (const RouteRow& row : ROUTES)
    if (row.method == method && row.path == path) return &row.route;
  return nullptr;
}

std::optional<Response> body_policy_refusal(const Route& route, const BodyFraming& framing,
                                            const ServerOptions& options) {
  // Returning here keeps the null cap of body-less routes from being dereferenced below.
  if (route.body == BodyPolicy::None) return std::nullopt;
  // The checks run in this order, so a chunked body is answered 400 before a missing length could
  // give 411.
  if (framing.chunked) return error_response("Chunked request bodies are not supported", 400);
  if (!framing.content_length) return error_response("Content-Length required", 411);
  if (route.body == BodyPolicy::Json && media_type(framing.content_type) != "application/json")
    return error_response("Content-Type must be application/json", 415);
  if (route.body == BodyPolicy::Multipart || route.body == BodyPolicy::Upload) {
    // A substring test, so any Content-Type containing multipart/form-data passes, parameters
    // included.
    if (framing.content_type.find("multipart/form-data") == std::string::npos)
      return error_response("Expected multipart/form-data", 400);
    // Without a boundary no part of the body could be told apart.
    if (MultipartParser::boundary_of(framing.content_type).empty())
      return error_response(
          "Malformed multipart body: the Content-Type has no boundary parameter. Nothing was stored.", 400);
  }
  const std::uint64_t cap = options.*route.cap;
  // The test is strictly greater: with a cap of 1048576, a Content-Length of exactly 1048576 is
  // taken and 1048577 gets 413.
  if (*framing.content_length > cap)
    return error_response(fmt::format("Request body too large (limit {})", ui::format_size(cap)), 413);
  return std::nullopt;
}

Response dispatch(const Route& route, const Request& request, QuarnWebSession& session) {
  try {
    return route.handler(request, session);
  } catch (const Interrupted&) {
    throw;
  } catch (const std::exception& e) {
    return error_response("Server error: " + public_message(base::failure_text(e), session), 500);
  }
}

std::string public_message(std::string_view message, const QuarnWebSession& session) {
  const fs::path& dir = session.temp_dir;
  std::string out = without_server_paths(message, dir.string());
  std::error_code ec;
  // The canonical form is cut as well when it differs, as when the folder is reached through a
  // symbolic link; if canonical fails, only the path as given is cut.
  fs::path real = fs::canonical(dir, ec);
  if (!ec && real != dir) out = without_server_paths(out, real.string());
  return out;
}

}  // namespace quarn::web
