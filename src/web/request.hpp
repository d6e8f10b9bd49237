#pragma once
// One request as the request reader hands it to a route, and the answer a route gives back.
// Neither knows about sockets: routes are called with a Request and return a Response, and
// the reader writes that answer to the connection.
#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs_util.hpp"
#include "base/json_writer.hpp"
#include "web/mapped_file.hpp"
#include "web/upload_receiver.hpp"

namespace quarn::web {

struct Request {
  std::string method;
  std::string target;
  std::string path;
  std::string query;
  boost::beast::http::fields headers;
  std::string body;                    // routes whose body is read into memory
  std::filesystem::path body_path;     // routes whose body is streamed to a file
  std::optional<MappedFile> body_map;  // that file, mapped
  // Routes whose multipart body is read as it arrives: its files, already stored and hashed.
  std::optional<ReceivedForm> received;

  std::string header(std::string_view name) const;
  std::string_view body_view() const;
  // The body as a JSON value: an empty or unparsable body reads as an empty object.
  base::Json json() const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Response {
  int status = 200;
  std::string content_type;  // no Content-Type field when empty
  std::string body;
  HeaderList headers;        // further fields, in order
  // JSON answers name the server's origin in Access-Control-Allow-Origin (the first of the
  // further fields); the writer knows the origin.
  bool allow_origin = false;
  // A file answer: the open file, sent after the header, and its size.
  base::UniqueFd file;
  std::uint64_t file_size = 0;
};

Response json_response(const base::Json& data, int status = 200);
// {"error": message}
Response error_response(const std::string& message, int status = 400);
Response html_response(std::string_view page, int status = 200, HeaderList headers = {});
// The file as an answer; 404 {"error": "File not found"} when it is not a regular file.
Response file_response(const std::filesystem::path& path, const std::optional<std::string>& content_type = std::nullopt,
                       const std::optional<std::string>& download_name = std::nullopt);

}  // namespace quarn::web
