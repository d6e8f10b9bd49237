/*
 * Unit tests for the sealing code. They cover checklist lines in sha256sum form and how they parse
 * back, writing a checklist for a package folder, and deep verification of a ZIP package against
 * its checklist and evidence manifest, including AES-encrypted members. They also cover the
 * contents of RFC 3161 timestamp requests, how junk signatures and tokens are reported, and the
 * URL-scheme check on timestamp requests. The helpers build a throwaway directory and ZIP files
 * with libzip, so each test works on fresh files and leaves nothing behind.
 */
#include <gtest/gtest.h>
#include <openssl/ts.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "base/fs_util.hpp"
#include "core/hashing.hpp"
#include "core/zip_reader.hpp"
#include "seal/checklist.hpp"
#include "seal/deep_verify.hpp"
#include "seal/signature.hpp"
#include "seal/timestamp.hpp"

namespace fs = std::filesystem;
using namespace quarn::seal;

namespace {

// Two distinct, well-formed lowercase 64-digit hex digests, used where only the shape of a hash
// matters and not its value.
const std::string H1(64, 'a');
const std::string H2 = std::string(63, 'b') + "0";

// Lowercase hex of the SHA-256 of data, two digits per byte with the high nibble first (byte 0x3f
// gives "3f"), so 32 bytes give the 64 characters that checklist lines carry.
std::string hex_sha256(const std::string& data) {
  std::string out;
  for (unsigned char c : quarn::core::sha256_of(data)) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

// A unique directory under the system temp directory, removed with everything in it when the
// object is destroyed.
class TempDir {
 public:
  TempDir() {
    std::string t = (fs::temp_directory_path() / "quarn-seal-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, which is why it gets t.data() and
    // not a copy.
    path = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

void put(const fs::path& p, const std::string& data) {
  // Parent directories are created first, so nested package paths can be written in one call.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A ZIP of the given members (name -> bytes), stored in that order.
// With `password`, every file member is deflated and encrypted with AES-256.
void make_zip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members,
              const char* password = nullptr) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : members) {
    // Names ending in '/' become directory entries with no data, and no encryption is ever set on
    // them.
    if (name.back() == '/') {
      zip_dir_add(z, name.c_str(), 0);
      continue;
    }
    // libzip reads this buffer only when zip_close runs, so the caller's members must stay alive
    // until then, which they do for the whole call.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    // ZIP_FL_OVERWRITE replaces a member of the same name instead of failing.
    const zip_int64_t index = zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
    ASSERT_GE(index, 0);
    if (password == nullptr) continue;
    const auto i = static_cast<zip_uint64_t>(index);
    // Compression and AES-256 encryption are set per member after it is added, and only when a
    // password was given.
    ASSERT_EQ(zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 0), 0);
    ASSERT_EQ(zip_file_set_encryption(z, i, ZIP_EM_AES_256, password), 0);
  }
  // The archive is actually written here, so an error from compression or encryption shows up as a
  // nonzero return.
  ASSERT_EQ(zip_close(z), 0);
}

}  // namespace

TEST(Checklist, LinesAsSha256sumWritesThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"README.txt", H1 + "  README.txt\n"},
      {"evidence/logs/EVD-000001_a b.log", H1 + "  evidence/logs/EVD-000001_a b.log\n"},
      {"evidence/EVD-000002_back\\slash", "\\" + H1 + "  evidence/EVD-000002_back\\\\slash\n"},
      {"evidence/EVD-000003_line\nbreak", "\\" + H1 + "  evidence/EVD-000003_line\\nbreak\n"},
  };
  for (const auto& [path, line] : cases) {
    EXPECT_EQ(checklist_line(H1, path), line);
    // Every line reads back as the path it was written for.
    const Checklist back = parse_checklist(line);
    EXPECT_EQ(back.entries, (std::map<std::string, std::string>{{path, H1}})) << path;
  }
}

TEST(Checklist, ParsingTellsMalformedAndDuplicateLines) {
  const std::string upper(64, 'A');
  // The input holds a CRLF line, an uppercase hash with the binary '*' marker, a blank line, a
  // second a.txt, a short hash, a tab separator, non-hex digits and an empty path.
  const Checklist c = parse_checklist(H1 + "  a.txt\r\n" + upper + " *b.bin\n\n" + H2 + "  a.txt\n" +
                                      "abc  short.txt\n" + H1 + "\tc.txt\n" + std::string(64, 'g') + "  d\n" + H1 +
                                      "  \n");
  // The uppercase hash is lowercased, CRLF is accepted, the first a.txt wins, and the blank line
  // counts as neither an entry nor malformed.
  EXPECT_EQ(c.entries, (std::map<std::string, std::string>{{"a.txt", H1}, {"b.bin", std::string(64, 'a')}}));
  EXPECT_EQ(c.duplicates, std::vector<std::string>{"a.txt"});
  // Four malformed lines: the short hash, the tab separator, the 'g' digits and the empty path.
  EXPECT_EQ(c.malformed.size(), 4u);
}

TEST(Checklist, WrittenForEveryFileButItselfSortedAndTakingKnownHashes) {
  TempDir t;
  put(t.path / "README.txt", "readme");
  put(t.path / "documentation/report.html", "<html>");
  put(t.path / "evidence/logs/EVD-000001_a.log", "alpha");
  put(t.path / "checksums.sha256", "old checklist");
  fs::create_symlink("README.txt", t.path / "link");
  // A known hash is taken as given (the copy was checked against its source already).
  const std::size_t n = write_checklist(t.path, {{"evidence/logs/EVD-000001_a.log", H2}});
  EXPECT_EQ(n, 3u);
  // Lines are sorted by path in byte order, so "README.txt" (uppercase R) comes before
  // "documentation/" and "evidence/".
  EXPECT_EQ(quarn::base::read_file(t.path / "checksums.sha256"),
            hex_sha256("readme") + "  README.txt\n" + hex_sha256("<html>") + "  documentation/report.html\n" + H2 +
                "  evidence/logs/EVD-000001_a.log\n");
}

TEST(DeepVerify, MembersAgainstChecklistAndManifest) {
  TempDir t;
  // The manifest gives EVD-000001 an MD5 and a SHA-256 and maps it to its package path.
  const std::string manifest = R"({"evidence_items": [{"evidence_id": "EVD-000001", "md5": ")" +
                               std::string("5d41402abc4b2a76b9719d911017c592") + R"(", "sha256": ")" +
                               hex_sha256("hello") + R"("}], "file_mapping": [{"evidence_id": "EVD-000001",
                               "package_path": "evidence/EVD-000001_h.txt"}]})";
  // gone.txt is listed in the checklist but never put in the ZIP.
  const std::string checklist = checklist_line(hex_sha256(manifest), "documentation/evidence_manifest.json") +
                                checklist_line(hex_sha256("hello"), "evidence/EVD-000001_h.txt") +
                                checklist_line(hex_sha256("gone"), "gone.txt");
  // Paths are checked relative to the single top folder P/. unlisted.txt is inside that folder
  // without a checklist line, and outside.txt sits at the archive root.
  make_zip(t.path / "p.zip", {{"P/", ""},
                              {"P/checksums.sha256", checklist},
                              {"P/documentation/evidence_manifest.json", manifest},
                              {"P/evidence/EVD-000001_h.txt", "hello"},
                              {"P/unlisted.txt", "x"},
                              {"outside.txt", "y"}});
  const DeepVerification d = deep_verify(quarn::core::ZipReader(t.path / "p.zip"));
  EXPECT_EQ(d.package_folder, "P/");
  EXPECT_TRUE(d.checklist_found && d.manifest_found && d.manifest_agrees());
  std::map<std::string, std::string> status;
  for (const MemberCheck& m : d.members) status[m.path] = m.status;
  // Listed and present with a matching hash gives matched, listed but absent gives missing, and
  // present but unlisted gives extra, even outside the package folder.
  EXPECT_EQ(status, (std::map<std::string, std::string>{{"documentation/evidence_manifest.json", "matched"},
                                                        {"evidence/EVD-000001_h.txt", "matched"},
                                                        {"gone.txt", "missing"},
                                                        {"outside.txt", "extra"},
                                                        {"unlisted.txt", "extra"}}));
  // A missing or extra member fails the whole check even though the manifest agrees.
  EXPECT_FALSE(d.ok());
  // Index 1 is the evidence file, second in path order, and it carries the evidence ID and actual
  // MD5 taken from the manifest.
  const MemberCheck& ev = d.members[1];
  EXPECT_EQ(ev.evidence_id, "EVD-000001");
  EXPECT_EQ(ev.actual_md5, "5d41402abc4b2a76b9719d911017c592");
}

TEST(DeepVerify, WithoutTheListsNothingPasses) {
  TempDir t;
  // There is no checklist, and the manifest is present but is not valid JSON.
  make_zip(t.path / "p.zip", {{"P/README.txt", "r"}, {"P/documentation/evidence_manifest.json", "{not json"}});
  const DeepVerification d = deep_verify(quarn::core::ZipReader(t.path / "p.zip"));
  EXPECT_FALSE(d.checklist_found);
  EXPECT_FALSE(d.manifest_found);
  EXPECT_FALSE(d.manifest_problem.empty());
  EXPECT_FALSE(d.ok());
  // With neither list usable, both members are counted as extra.
  EXPECT_EQ(d.count("extra"), 2u);
}

TEST(DeepVerify, EncryptedMembersOpenOnlyWithTheirPassword) {
  TempDir t;
  const std::string checklist = checklist_line(hex_sha256("hello"), "evidence/EVD-000001_h.txt") +
                                checklist_line(hex_sha256("readme"), "README.txt");
  // Every file member, the checklist included, is encrypted with the same password.
  make_zip(t.path / "p.zip",
           {{"P/checksums.sha256", checklist}, {"P/evidence/EVD-000001_h.txt", "hello"}, {"P/README.txt", "readme"}},
           "the right password");
  const quarn::core::ZipReader zip(t.path / "p.zip");
  struct Case {
    const char* password;
    const char* status;  // of both listed members
    bool rejected, lists_encrypted;
  };
  // The right password decrypts everything and both members match. A wrong password is flagged as
  // rejected. No password is not a rejection. In the last two cases the checklist cannot be read,
  // so lists_encrypted is set and checklist_found is false.
  for (const Case& c : {Case{"the right password", "matched", false, false},
                        Case{"not the password", "encrypted", true, true}, Case{nullptr, "encrypted", false, true}}) {
    SCOPED_TRACE(c.password ? c.password : "no password");
    const std::string pw = c.password ? c.password : "";
    // A null pointer means no password was given, which differs from passing an empty one.
    const DeepVerification d = deep_verify(zip, c.password ? &pw : nullptr);
    EXPECT_TRUE(d.has_encrypted);
    EXPECT_EQ(d.password_rejected, c.rejected);
    EXPECT_EQ(d.lists_encrypted, c.lists_encrypted);
    EXPECT_EQ(d.checklist_found, !c.lists_encrypted);
    ASSERT_EQ(d.members.size(), 2u);  // the checklist itself is never a member to check
    for (const MemberCheck& m : d.members) EXPECT_EQ(m.status, c.status) << m.path;
    const quarn::base::Json j = d.to_dict();
    EXPECT_EQ(j.at("password_rejected").get<bool>(), c.rejected);
    if (c.password) {
      // The password must not appear anywhere in the JSON report.
      EXPECT_EQ(j.dump().find(pw), std::string::npos);
    }
  }
}

TEST(Timestamp, RequestHoldsOnlyTheImprintANonceAndCertReq) {
  Sha256 digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(i * 7);
  // Two requests for the same digest must carry different nonces.
  const TimestampRequest a = make_timestamp_request(digest);
  const TimestampRequest b = make_timestamp_request(digest);
  EXPECT_NE(a.nonce_hex, b.nonce_hex);
  const auto* p = reinterpret_cast<const unsigned char*>(a.der.data());
  // The DER is parsed back with OpenSSL to check each field the request may hold: version 1, a
  // certificate request, no policy, no extensions, and a SHA-256 imprint equal to the digest.
  TS_REQ* req = d2i_TS_REQ(nullptr, &p, static_cast<long>(a.der.size()));
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(TS_REQ_get_version(req), 1);
  EXPECT_EQ(TS_REQ_get_cert_req(req), 1);
  EXPECT_EQ(TS_REQ_get_policy_id(req), nullptr);
  EXPECT_EQ(TS_REQ_get_ext_count(req), 0);
  TS_MSG_IMPRINT* imprint = TS_REQ_get_msg_imprint(req);
  EXPECT_EQ(OBJ_obj2nid(TS_MSG_IMPRINT_get_algo(imprint)->algorithm), NID_sha256);
  const ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(imprint);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(msg)), ASN1_STRING_length(msg)),
            std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  BIGNUM* nonce = ASN1_INTEGER_to_BN(TS_REQ_get_nonce(req), nullptr);
  char* nonce_text = BN_bn2hex(nonce);
  std::string nonce_hex = nonce_text;
  // BN_bn2hex gives uppercase hex, so it is lowercased before being compared with nonce_hex.
  for (char& c : nonce_hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(nonce_hex, a.nonce_hex);
  // Each OpenSSL object is freed with its own matching free function.
  OPENSSL_free(nonce_text);
  BN_free(nonce);
  TS_REQ_free(req);
}

TEST(Seal, NotASignatureOrTokenIsUnreadable) {
  const Sha256 digest{};
  // An empty string, plain text and a short byte string must each give the status "unreadable"
  // from both verifiers rather than throw.
  for (const std::string& junk : {std::string(), std::string("not DER at all"), std::string("\x30\x03\x02\x01\x01", 5)}) {
    EXPECT_EQ(verify_signature(junk, "content", std::nullopt).status, "unreadable");
    EXPECT_EQ(verify_timestamp(junk, digest, std::nullopt).status, "unreadable");
  }
}

TEST(Timestamp, OnlyHttpUrlsAreTried) {
  const Sha256 digest{};
  // Schemes other than http and https, and a bare host:port, must throw a runtime_error naming the
  // required prefix. Reaching ADD_FAILURE means no exception was thrown.
  for (const char* url : {"ftp://127.0.0.1/", "file:///etc/passwd", "127.0.0.1:80"}) {
    try {
      request_timestamp(url, digest, std::chrono::seconds(1));
      ADD_FAILURE() << url;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("must start with http:// or https://"), std::string::npos) << e.what();
    }
  }
}
