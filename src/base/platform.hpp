#pragma once
// Facts about the running platform. Code whose behaviour depends on the platform takes
// the platform name as a parameter, so every platform's branch is tested on Linux.
#include <optional>
#include <string>

namespace quarn::base {

// "linux", "darwin" or "windows" (sys.platform style; other Unix-likes report their own name).
std::string platform_name();
std::string hostname();
std::string os_name();     // "Linux"
std::string os_release();  // kernel release
std::string os_version();  // kernel version text
std::string machine();     // "x86_64"
std::string login_name();
std::string compiler_version();  // dotted version of the runtime (the C++ compiler)
std::optional<std::string> get_env(const char* name);

}  // namespace quarn::base
