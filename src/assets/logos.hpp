#pragma once
// The built-in vendor logo and the client's logo: loading as data URIs (with a check of
// the file's leading bytes against its extension) and the copy into a package.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::assets {

// Base64 of halvane_logo.png (2000 x 2000, 8-bit RGB, one transparent colour), embedded
// from the file in this folder at build time.
extern const std::string_view HALVANE_LOGO_BASE64;
// Last fallback when no PNG is available: 200 x 200 view box, drawn at 80 x 80.
extern const std::string_view HALVANE_LOGO_SVG;

// The vendor logo as a data URI; never fails.
std::string get_halvane_logo_data_uri();

// The places looked at, in order, for halvane_logo.png when the build carries no PNG.
// `program_root` is the folder above the executable's folder; the program's library code
// lives in its "src" folder.
std::vector<std::filesystem::path> _halvane_logo_search_paths(const std::filesystem::path& program_root,
                                                              const std::filesystem::path& home,
                                                              std::string_view platform);
// get_halvane_logo_data_uri with its inputs explicit.
std::string _halvane_logo_data_uri(std::string_view builtin_base64,
                                   const std::vector<std::filesystem::path>& search_paths);

// The client's logo as a data URI, or nullopt when the file is missing, of an unsupported
// type, fails its signature test or cannot be read.
std::optional<std::string> load_client_logo(const std::string& logo_path);

// Whether `content` starts as a file of that type should; `extension` lower-cased, with its dot.
bool _validate_image_bytes(std::string_view content, std::string_view extension);

// Copies the logo into `docs_dir` as "client_logo" + the lower-cased extension, keeping
// permission bits and times; returns the name written, or nullopt on any failure.
std::optional<std::string> copy_client_logo_to_package(const std::string& logo_path,
                                                       const std::filesystem::path& docs_dir);

}  // namespace quarn::assets
