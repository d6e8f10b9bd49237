// Route handlers called directly with a Request and a session, without a connection.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "base/interrupt.hpp"
#include "web/packaging.hpp"
#include "web/router.hpp"
#include "web/routes.hpp"

using namespace quarn::web;
namespace fs = std::filesystem;

namespace {

// Fixture giving each test a fresh temporary directory and a session rooted in it; the directory
// is removed again afterwards.
class Routes : public ::testing::Test {
 protected:
  // root is declared before session, so it is initialised first and the session receives the
  // created path.
  Routes() : root(make_root()), session(root) {}
  ~Routes() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing inside the destructor.
    fs::remove_all(root, ec);
  }

  static fs::path make_root() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the buffer itself becomes the new
    // directory's path; a null result is turned into an exception.
    std::string tmpl = (fs::temp_directory_path() / "quarn_routes_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }

  // Builds a POST request with only the Content-Type header set.
  static Request post(const std::string& path, const std::string& content_type, const std::string& body) {
    Request req;
    req.method = "POST";
    req.path = path;
    req.headers.set("Content-Type", content_type);
    req.body = body;
    return req;
  }
  static Request json_request(const std::string& path, const std::string& body) {
    return post(path, "application/json", body);
  }
  static Request multipart_request(const std::string& path, const std::string& body) {
    // Every multipart body in these tests uses XB as its boundary, which must match this header.
    return post(path, "multipart/form-data; boundary=XB", body);
  }

  static quarn::base::Json json_of(const Response& r) { return quarn::base::Json::parse(r.body); }

  // Counts the entries directly inside dir, to show that nothing was left behind.
  static std::size_t files_in(const fs::path& dir) {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir); it != fs::directory_iterator(); ++it) ++n;
    return n;
  }

  fs::path root;
  QuarnWebSession session;
};

TEST_F(Routes, CaseDetailsAreSetAndReadBack) {
  Response set = post_case(json_request("/api/case", R"({"case_number": "C-1", "agency": "Ünit", "offline": true})"),
                           session);
  EXPECT_EQ(set.status, 200);
  // A successful update answers with exactly this body.
  EXPECT_EQ(set.body, R"({"ok": true})");
  EXPECT_EQ(set.content_type, "application/json");
  EXPECT_TRUE(set.allow_origin);

  // The case is read back through the session route; the request itself carries nothing.
  Response got = api_session(Request{}, session);
  ASSERT_EQ(got.status, 200);
  quarn::base::Json j = json_of(got);
  EXPECT_EQ(j["case"]["case_number"], "C-1");
  EXPECT_EQ(j["case"]["agency"], "Ünit");
  EXPECT_EQ(j["case"]["offline"], true);
  EXPECT_EQ(j["evidence_count"], 0);
  // No logo has been uploaded, so client_logo is present as null.
  EXPECT_TRUE(j["client_logo"].is_null());
  // The answer is ASCII: non-ASCII text is escaped.
  EXPECT_NE(got.body.find("\\u00dcnit"), std::string::npos);
}

TEST_F(Routes, CaseUpdateIsAllOrNothing) {
  // examiner is a number, so the update is refused even though case_number is valid and comes
  // first.
  Response r = post_case(json_request("/api/case", R"({"case_number": "C-2", "examiner": 5})"), session);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error": "Invalid value for examiner: text expected"})");
  // The valid case_number was not stored either, so the case keeps its empty default.
  EXPECT_EQ(json_of(api_session(Request{}, session))["case"]["case_number"], "");
}

TEST_F(Routes, RouteTableKnowsMethodAndBodyPolicy) {
  // Lookups match method and path together, and these pairs have no handler.
  EXPECT_EQ(find_route("GET", "/api/case"), nullptr);
  EXPECT_EQ(find_route("GET", "/"), nullptr);  // the page belongs to signing in
  EXPECT_EQ(find_route("POST", "/api/session"), nullptr);
  const Route* upload = find_route("POST", "/api/evidence/upload");
  ASSERT_NE(upload, nullptr);
  EXPECT_EQ(upload->body, BodyPolicy::Upload);
  // cap points at the ServerOptions member that holds the route's byte limit, so the limit is read
  // from whichever options are in use.
  EXPECT_EQ(upload->cap, &ServerOptions::max_upload_bytes);
  const Route* logo = find_route("POST", "/api/case/logo");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(logo->body, BodyPolicy::Multipart);
  // The logo route is multipart, yet it is limited by the JSON cap, not the upload cap.
  EXPECT_EQ(logo->cap, &ServerOptions::max_json_bytes);
  ASSERT_NE(find_route("GET", "/api/status"), nullptr);
  EXPECT_EQ(find_route("GET", "/api/status")->body, BodyPolicy::None);
}

TEST(BodyPolicy, RefusalsBeforeTheBodyIsRead) {
  ServerOptions options;
  options.max_json_bytes = 1000;
  options.max_upload_bytes = 5000;
  const Route* json = find_route("POST", "/api/case");
  const Route* upload = find_route("POST", "/api/evidence/upload");
  const Route* logo = find_route("POST", "/api/case/logo");
  const Route* get = find_route("GET", "/api/evidence");
  ASSERT_TRUE(json && upload && logo && get);
  const std::string multipart = "multipart/form-data; boundary=XB";
  // One row per framing case; status 0 means body_policy_refusal must return nothing.
  struct Case {
    const char* label;
    const Route* route;
    BodyFraming framing;
    int status;  // 0: the body may be read
    const char* error;
  } cases[] = {
      {"json accepted", json, {false, 1000, "application/json; charset=utf-8"}, 0, ""},
      {"chunked", json, {true, std::nullopt, "application/json"}, 400, "Chunked request bodies are not supported"},
      {"no length", json, {false, std::nullopt, "application/json"}, 411, "Content-Length required"},
      {"json as text", json, {false, 10, "text/plain"}, 415, "Content-Type must be application/json"},
      {"json over cap", json, {false, 1001, "application/json"}, 413, "Request body too large (limit 1000.00 B)"},
      {"upload as json", upload, {false, 10, "application/json"}, 400, "Expected multipart/form-data"},
      {"upload without boundary", upload, {false, 10, "multipart/form-data"}, 400,
       "Malformed multipart body: the Content-Type has no boundary parameter. Nothing was stored."},
      {"upload under its own cap", upload, {false, 5000, multipart}, 0, ""},
      {"upload over its cap", upload, {false, 5001, multipart}, 413, "Request body too large (limit 4.88 KB)"},
      {"logo has the json cap", logo, {false, 1001, multipart}, 413, "Request body too large (limit 1000.00 B)"},
      {"a GET body is never read", get, {true, std::nullopt, ""}, 0, ""},
  };
  // Limits are inclusive: a length equal to the cap passes, and one byte more gets 413. The limit
  // is shown in bytes below 1024 and in KB above, so 5000 / 1024 gives 4.88 KB while 1000 stays
  // 1000.00 B.
  for (const Case& c : cases) {
    std::optional<Response> r = body_policy_refusal(*c.route, c.framing, options);
    // A charset parameter after application/json is accepted, an upload sent as JSON gets 400
    // rather than 415, and a GET route's body is never examined, even when chunked.
    if (c.status == 0) {
      EXPECT_FALSE(r.has_value()) << c.label;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.label;
    EXPECT_EQ(r->status, c.status) << c.label;
    EXPECT_EQ(quarn::base::Json::parse(r->body)["error"], c.error) << c.label;
  }
}

TEST_F(Routes, UploadStoresEachFileWithItsDigests) {
  // The category part comes before the file part, and the file name contains a space.
  Response r = post_evidence_upload(multipart_request("/api/evidence/upload",
                                                      "--XB\r\nContent-Disposition: form-data; name=\"category\"\r\n\r\n"
                                                      "documents\r\n--XB\r\nContent-Disposition: form-data; "
                                                      "name=\"file\"; filename=\"a b.txt\"\r\n\r\nabc\r\n--XB--\r\n"),
                                    session);
  ASSERT_EQ(r.status, 200) << r.body;
  quarn::base::Json added = json_of(r)["added"];
  ASSERT_EQ(added.size(), 1u);
  // The first upload in a session gets the id WEB-000001.
  EXPECT_EQ(added[0]["id"], "WEB-000001");
  EXPECT_EQ(added[0]["category"], "documents");
  // Both digests of the part's content are returned with the entry.
  EXPECT_EQ(added[0]["sha256"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(added[0]["md5"], "900150983cd24fb0d6963f7d28e17f72");
  // The stored name is the id, an underscore and the file name with its space turned into an
  // underscore, inside uploads_dir.
  EXPECT_EQ(fs::path(added[0]["path"].get<std::string>()), session.uploads_dir / "WEB-000001_a_b.txt");
  EXPECT_TRUE(added[0]["last_modified"].is_null());
  EXPECT_EQ(json_of(api_evidence(Request{}, session))["items"].size(), 1u);
  // Nothing remains in incoming_dir after a successful upload.
  EXPECT_EQ(files_in(session.incoming_dir), 0u);
}

// The browser's last-modified time (milliseconds) becomes the stored file's modification
// time, which the package copy keeps; anything that is not such a number is ignored.
TEST_F(Routes, UploadKeepsTheBrowsersModificationTime) {
  // field is the raw last_modified form value; recorded is the timestamp text expected back, or
  // nullopt when the value must be ignored.
  struct Case {
    const char* field;
    std::optional<std::string> recorded;
  } cases[] = {
      {"1700000000123", "2023-11-14T22:13:20.123000+00:00"},
      {"0", "1970-01-01T00:00:00+00:00"},
      {"-5", std::nullopt},
      {"12ab", std::nullopt},
      {"", std::nullopt},
  };
  // All cases share one session, so each upload adds another entry; only the first entry of each
  // answer is read.
  for (const Case& c : cases) {
    Response r = post_evidence_upload(
        multipart_request("/api/evidence/upload",
                          std::string("--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"d.img\"\r\n\r\n"
                                      "disk\r\n--XB\r\nContent-Disposition: form-data; name=\"last_modified\"\r\n\r\n") +
                              c.field + "\r\n--XB--\r\n"),
        session);
    ASSERT_EQ(r.status, 200) << r.body;
    const quarn::base::Json entry = json_of(r)["added"][0];
    struct stat st {};
    ASSERT_EQ(::stat(entry["path"].get<std::string>().c_str(), &st), 0);
    if (c.recorded) {
      EXPECT_EQ(entry["last_modified"], *c.recorded) << c.field;
      // For 1700000000123 ms this expects tv_sec 1700000000 and tv_nsec 123 * 1000000 = 123000000,
      // and "0" gives exactly zero for both.
      const long long ms = std::stoll(c.field);
      EXPECT_EQ(st.st_mtim.tv_sec, ms / 1000) << c.field;
      EXPECT_EQ(st.st_mtim.tv_nsec, (ms % 1000) * 1000000) << c.field;
    } else {
      EXPECT_TRUE(entry["last_modified"].is_null()) << c.field;
      EXPECT_GT(st.st_mtim.tv_sec, 1700000000) << c.field;  // the time it was received
    }
  }
}

TEST_F(Routes, MultipartRoutesRefuseWhatIsNotWholeAndStoreNothing) {
  // A file part with no closing --XB-- boundary, as when a transfer stops part-way.
  const std::string cut_short =
      "--XB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\nabc";
  Response upload = post_evidence_upload(multipart_request("/api/evidence/upload", cut_short), session);
  EXPECT_EQ(upload.status, 400);
  EXPECT_EQ(json_of(upload)["error"],
            "Malformed multipart body: the body ends before its closing boundary (the transfer was cut short). "
            "Nothing was stored.");
  // After the refusal, neither the final directory nor the staging one holds anything, and the
  // evidence list is empty.
  EXPECT_EQ(files_in(session.uploads_dir), 0u);
  EXPECT_EQ(files_in(session.incoming_dir), 0u);
  EXPECT_EQ(json_of(api_evidence(Request{}, session))["items"].size(), 0u);

  Response logo = post_case_logo(multipart_request("/api/case/logo", cut_short), session);
  EXPECT_EQ(logo.status, 400);
  // The same parse error ends with a sentence specific to the logo route.
  EXPECT_EQ(json_of(logo)["error"],
            "Malformed multipart body: the body ends before its closing boundary (the transfer was cut short). "
            "The logo was not changed.");

  // A well-formed body whose only part is not a file.
  Response no_file = post_case_logo(
      multipart_request("/api/case/logo", "--XB\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1\r\n--XB--\r\n"),
      session);
  EXPECT_EQ(no_file.status, 400);
  EXPECT_EQ(no_file.body, R"({"error": "No logo file received"})");
  // The refused uploads left the case without a logo.
  EXPECT_TRUE(json_of(api_session(Request{}, session))["client_logo"].is_null());
}

TEST_F(Routes, DispatchAnswersFailuresWithoutServerPathsAndLetsInterruptsThrough) {
  // A JSON body that is not an object cannot be read by member.
  Response listed = dispatch(*find_route("POST", "/api/evidence/remove"), json_request("/api/evidence/remove", "[1]"),
                             session);
  // The handler's exception becomes a 500 with a JSON error message instead of leaving dispatch.
  EXPECT_EQ(listed.status, 500);
  EXPECT_EQ(listed.body, R"({"error": "Server error: 'list' object has no attribute 'get'"})");

  Route failing{[](const Request&, QuarnWebSession& s) -> Response {
    // The message names a full path inside the session's uploads directory.
    throw std::runtime_error("cannot read " + (s.uploads_dir / "x.bin").string());
  }};
  // The directory part is stripped from the answer, leaving only x.bin.
  EXPECT_EQ(json_of(dispatch(failing, Request{}, session))["error"], "Server error: cannot read x.bin");

  Route interrupted{[](const Request&, QuarnWebSession&) -> Response { throw quarn::Interrupted(); }};
  // Interrupted is not turned into a response: dispatch lets it propagate to the caller.
  EXPECT_THROW(dispatch(interrupted, Request{}, session), quarn::Interrupted);
}

TEST_F(Routes, PackagingIsRefusedUntilThereIsSomethingToPackage) {
  Response r = post_package_generate(json_request("/api/package/generate", "{}"), session);
  EXPECT_EQ(r.status, 400);
  // With no case number set, that check answers first.
  EXPECT_EQ(json_of(r)["error"], "Case number is required. Set it in Case Setup first.");
  post_case(json_request("/api/case", R"({"case_number": "C-3"})"), session);
  EXPECT_EQ(json_of(post_package_generate(json_request("/api/package/generate", "{}"), session))["error"],
            "No evidence to package. Upload files or take captures first.");
  // With the state set to running by hand, this refusal wins over the evidence check, since there
  // is still no evidence.
  session.with_lock([](SessionState& s) { s.packaging_status.state = "running"; });
  EXPECT_EQ(json_of(post_package_generate(json_request("/api/package/generate", "{}"), session))["error"],
            "Packaging already in progress");
  // The refused request left the running state in place.
  EXPECT_TRUE(session.packaging_running());
}

TEST_F(Routes, SessionJoinsItsPackagingThread) {
  // The state is running before the thread starts, so the worker's own update to complete is what
  // ends the run.
  session.with_lock([](SessionState& s) { s.packaging_status.state = "running"; });
  session.start_packaging([](QuarnWebSession& s) {
    s.with_lock([](SessionState& state) { state.packaging_status.state = "complete"; });
  });
  // join_packaging waits for the worker, so its update is visible afterwards.
  session.join_packaging();
  EXPECT_FALSE(session.packaging_running());
  // A second run after the first has ended joins the first thread before it starts.
  session.start_packaging([](QuarnWebSession& s) {
    s.with_lock([](SessionState& state) { state.packaging_status.message = "second"; });
  });
  session.join_packaging();
  // with_lock passes back the callable's return value, here the message the second thread wrote.
  EXPECT_EQ(session.with_lock([](const SessionState& s) { return s.packaging_status.message; }), "second");
}

// The files written beside a package, each by its own route: the bytes as they are, under
// the file's own name; 404 when there is no package, or when the package has no such file.
struct CompanionRoute {
  // Route path, registered for GET only.
  const char* path;
  // Handler expected behind that path; the test also calls it directly.
  Response (*handler)(const Request&, QuarnWebSession&);
  // Expected companion name: the package's stem with .sha256.p7s, .tsr or .key.p7m in place of
  // .zip.
  const char* file;
  // Error text of the 404 when the package exists but this file does not.
  const char* missing;
};
const CompanionRoute COMPANION_ROUTES[] = {
    {"/download/p7s", download_p7s, "QUARN_C-9_20260101_120000.sha256.p7s", "Signature file not found"},
    {"/download/tsr", download_tsr, "QUARN_C-9_20260101_120000.tsr", "Timestamp file not found"},
    {"/download/p7m", download_p7m, "QUARN_C-9_20260101_120000.key.p7m", "Key envelope not found"},
};

std::string read_all(const Response& r) {
  // Sizes the buffer from file_size and reads from offset 0 of the response's open file; a failed
  // read leaves an empty string.
  std::string out(r.file_size, '\0');
  const ssize_t n = ::pread(r.file.get(), out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

void write_bytes(const fs::path& path, const std::string& bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the next line runs.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST_F(Routes, PackageCompanionsDownloadWhenTheyExist) {
  const fs::path zip = root / "QUARN_C-9_20260101_120000.zip";
  // DER holds any byte: NUL, CR and LF must come through unchanged.
  const std::string der("\x30\x82\x00\x0d\r\n\x00\xff", 9);
  for (const CompanionRoute& c : COMPANION_ROUTES) {
    const Route* route = find_route("GET", c.path);
    ASSERT_NE(route, nullptr) << c.path;
    EXPECT_EQ(route->body, BodyPolicy::None) << c.path;
    EXPECT_EQ(route->handler, c.handler) << c.path;
    EXPECT_EQ(find_route("POST", c.path), nullptr) << c.path;

    // Clears the package path first, since the previous iteration left one set.
    session.with_lock([](SessionState& s) { s.package_zip_path.reset(); });
    Response none = c.handler(Request{}, session);
    EXPECT_EQ(none.status, 404) << c.path;
    EXPECT_EQ(none.body, R"({"error": "No package available"})") << c.path;

    // The zip must exist on disk before its companions are looked up.
    write_bytes(zip, "PK");
    session.with_lock([&](SessionState& s) { s.package_zip_path = zip.string(); });
    Response absent = c.handler(Request{}, session);
    EXPECT_EQ(absent.status, 404) << c.path;
    EXPECT_EQ(json_of(absent)["error"], c.missing) << c.path;

    // A folder of that name is not the file.
    fs::create_directory(root / c.file);
    EXPECT_EQ(c.handler(Request{}, session).status, 404) << c.path;
    // Removed again so the real file can take its name.
    fs::remove(root / c.file);

    write_bytes(root / c.file, der);
    Response got = c.handler(Request{}, session);
    ASSERT_EQ(got.status, 200) << c.path;
    EXPECT_EQ(got.content_type, "application/octet-stream") << c.path;
    // The only extra header names the download twice, as a plain filename and in the UTF-8
    // filename* form.
    ASSERT_EQ(got.headers.size(), 1u) << c.path;
    EXPECT_EQ(got.headers[0].first, "Content-Disposition");
    EXPECT_EQ(got.headers[0].second,
              std::string("attachment; filename=\"") + c.file + "\"; filename*=UTF-8''" + c.file)
        << c.path;
    // The body is the file itself, read back through its descriptor byte for byte.
    EXPECT_EQ(read_all(got), der) << c.path;

    // Once the package is gone, so is what lay beside it.
    fs::remove(zip);
    // The companion file is still on disk, yet with the zip removed the answer is again that no
    // package is available.
    EXPECT_EQ(json_of(c.handler(Request{}, session))["error"], "No package available") << c.path;
  }
}

// Another package's signature in the same folder is not this package's.
TEST_F(Routes, PackageCompanionsAreThoseOfTheCurrentPackageOnly) {
  const fs::path zip = root / "QUARN_C-9_20260101_120001.zip";
  // The current package's stem differs from that of the older signature below.
  write_bytes(zip, "PK");
  write_bytes(root / "QUARN_C-9_20260101_120000.sha256.p7s", "older");
  write_bytes(root / "QUARN_C-9_20260101_120001.sha256", "sidecar");
  session.with_lock([&](SessionState& s) { s.package_zip_path = zip.string(); });
  // A signature under another stem is not found for this package.
  EXPECT_EQ(json_of(download_p7s(Request{}, session))["error"], "Signature file not found");
  // A bare .sha256 file is not listed as a companion, so nothing counts as present yet.
  EXPECT_TRUE(companions_present(zip).empty());

  write_bytes(root / "QUARN_C-9_20260101_120001.key.p7m", "envelope");
  write_bytes(root / "QUARN_C-9_20260101_120001.sha256.p7s", "signature");
  using Named = std::vector<std::pair<std::string, std::string>>;
  // Pairs come in a fixed order, signature before envelope, although the envelope was written
  // first; the absent timestamp is left out.
  EXPECT_EQ(companions_present(zip), (Named{{"signature_name", "QUARN_C-9_20260101_120001.sha256.p7s"},
                                            {"envelope_name", "QUARN_C-9_20260101_120001.key.p7m"}}));
}

// The status names the files beside the package after every member it had before, so a
// client reading the earlier members reads them as it did; a package without them keeps
// its earlier answer exactly.
TEST(PackagingStatusRecord, CompanionsComeLastAndOnlyWhenPresent) {
  PackagingStatus plain{"complete", 100, "Package generated successfully!", "/o/P.zip", "P.zip", "1.00 KB", {},
                        std::string(64, 'a')};
  // Without companions, the dump holds exactly these members in this order.
  EXPECT_EQ(quarn::base::json_dump_line(plain.to_dict()),
            R"({"state": "complete", "progress": 100, "message": "Package generated successfully!", )"
            R"("zip_path": "/o/P.zip", "zip_name": "P.zip", "zip_size": "1.00 KB", "zip_sha256": ")" +
                std::string(64, 'a') + R"("})");
  PackagingStatus sealed = plain;
  sealed.companions = {{"signature_name", "P.sha256.p7s"}, {"timestamp_name", "P.tsr"}};
  const std::string dumped = quarn::base::json_dump_line(sealed.to_dict());
  const std::string before = quarn::base::json_dump_line(plain.to_dict());
  // Everything before the closing brace is identical; the companion members follow it in their
  // given order.
  EXPECT_EQ(dumped.substr(0, before.size() - 1), before.substr(0, before.size() - 1));
  EXPECT_EQ(dumped.substr(before.size() - 1), R"(, "signature_name": "P.sha256.p7s", "timestamp_name": "P.tsr"})");
}

}  // namespace
