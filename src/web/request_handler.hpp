#pragma once
// One request on one connection: reading it (header first, then the body the route needs,
// in memory or streamed to a file), the checks that keep the interface to its own browser
// tab (Host, token, Origin, content types), dispatch through the route tables, and the
// JSON, HTML and file answers.
#include <boost/beast/http/fields.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.hpp"
#include "web/fd_stream.hpp"
#include "web/mapped_file.hpp"
#include "web/web_session.hpp"

namespace quarn::web {

class ThreadedHTTPServer;

struct HttpRequest {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  boost::beast::http::fields headers;
  std::string body;                   // routes whose body is read into memory
  std::filesystem::path body_path;    // routes whose body is streamed to a file
  std::optional<MappedFile> body_map;  // that file, mapped

  std::string header(std::string_view name) const;
  std::string_view body_view() const;
};

class QuarnRequestHandler {
 public:
  using Handler = void (QuarnRequestHandler::*)();
  // How a POST route's body arrives.
  enum class BodyKind { Json, Multipart };
  struct Route {
    Handler handler;
    BodyKind body;
  };
  static const std::map<std::string, Route> GET_ROUTES;
  static const std::map<std::string, Route> POST_ROUTES;

  QuarnRequestHandler(ThreadedHTTPServer& server, FdStream& stream);

  // Reads and answers the one request of the connection.
  void handle();

  QuarnWebSession& session() const;
  void log_message() const {}

  std::string _read_body() const;
  base::Json _read_json() const;
  void _send_json(const base::Json& data, int status = 200);
  void _send_html(std::string_view page, int status = 200);
  void _send_file(const std::filesystem::path& path, const std::optional<std::string>& content_type = std::nullopt,
                  const std::optional<std::string>& download_name = std::nullopt);
  void _send_error(const std::string& message, int status = 400);

  void do_GET();
  void do_POST();
  void do_OPTIONS();
  void _serve_spa();

  // Case, evidence and captures.
  void _api_session();
  void _api_evidence();
  void _api_captures();
  void _post_case();
  void _post_case_logo();
  void _post_case_logo_remove();
  void _post_evidence_upload();
  void _post_evidence_remove();
  void _post_capture_screenshot();
  void _post_capture_recording();
  void _post_capture_audio();
  void _post_capture_caption();
  // Selectors, tags, notes and downloads.
  void _api_selectors();
  void _api_iocs();
  void _api_tags();
  void _post_selectors();
  void _post_selectors_remove();
  void _post_tags_create();
  void _post_tags_apply();
  void _post_notes_add();
  void _post_important_toggle();
  void _download_package();
  void _download_report();
  // Background packaging.
  void _api_status();
  void _post_package_generate();

 private:
  struct CaptureKind;
  void _post_capture(const CaptureKind& kind);
  void _dispatch(const std::map<std::string, Route>& table);
  bool _authorized() const;
  std::shared_ptr<QuarnWebSession> _server_session() const;
  void _send(int status, std::string_view content_type, std::string_view body,
             const std::vector<std::pair<std::string, std::string>>& extra = {});
  void _send_plain_error(int status, const std::string& message);
  void _discard_body();
  void _refuse_body(const boost::system::error_code& ec, std::uint64_t declared,
                    std::optional<std::uint64_t> received);
  // An error text fit for the browser: paths inside the session folder cut to their names.
  std::string _public_message(std::string_view message) const;

  ThreadedHTTPServer& _server;
  FdStream& _stream;
  HttpRequest _req;
  bool _answered = false;
};

}  // namespace quarn::web
