/*
 * Reports facts about the running system: a platform name fixed at compile time, uname fields
 * copied into strings, a login name from the environment or the password database, the compiler's
 * dotted version, and environment lookups.
 */
#include "base/platform.hpp"

#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

namespace quarn::base {
namespace {
utsname uts() {
  utsname u{};
  uname(&u);
  return u;
}
}  // namespace

std::string platform_name() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string hostname() { return uts().nodename; }
std::string os_name() { return uts().sysname; }
std::string os_release() { return uts().release; }
std::string os_version() { return uts().version; }
std::string machine() { return uts().machine; }

std::string login_name() {
  // The same order Python's getpass.getuser() uses.
  for (const char* var : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    // An empty variable counts as unset, so the search moves on to the next name.
    if (const char* v = std::getenv(var); v && *v) return v;
  }
  // The password entry of the real user id is consulted only when no variable gives a name.
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_name) return pw->pw_name;
  return "unknown";
}

std::string compiler_version() {
#if defined(__clang__)
  return fmt::format("{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "0.0.0";
#endif
}

std::optional<std::string> get_env(const char* name) {
  // Unlike login_name, an empty value is returned as an empty string, not as absent.
  if (const char* v = std::getenv(name)) return std::string(v);
  return std::nullopt;
}

}  // namespace quarn::base
