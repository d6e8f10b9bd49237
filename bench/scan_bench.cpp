// scan_text over one text file: the built-in extractors and the given selectors (keywords, or
// regular expressions written "re:PATTERN"), on one thread. Prints JSON: CPU seconds of the whole scan_text, the same passes per extractor
// (with the engine's per-match work), selector hits, IOC counts and peak resident memory.
#include <sys/resource.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "base/fs_util.hpp"
#include "base/json_writer.hpp"
#include "base/unicode.hpp"
#include "selectors/extractors.hpp"
#include "selectors/ioc_patterns.hpp"
#include "selectors/selector_engine.hpp"

namespace qs = quarn::selectors;

static double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: scan_bench FILE [KEYWORD | re:PATTERN ...]\n");
    return 2;
  }
  std::string text = quarn::base::decode_utf8_replace_newlines(quarn::base::read_file(argv[1]));
  const double mb = static_cast<double>(text.size()) / 1e6;
  quarn::base::Json out = quarn::base::Json::object();
  out["bytes"] = text.size();

  quarn::base::Json per = quarn::base::Json::object();
  for (std::size_t i = 0; i < qs::EXTRACTORS.size(); ++i) {
    std::size_t n = 0;
    double t0 = cpu_seconds();
    qs::for_each_extractor_match(i, text, [&](qs::ExtractedMatch&) { ++n; });
    double dt = cpu_seconds() - t0;
    per[std::string(qs::EXTRACTORS[i].type)] = {{"seconds", dt}, {"mb_per_s", mb / dt}, {"matches", n}};
  }
  out["extractors"] = per;

  qs::SelectorEngine engine;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("re:", 0) == 0) {
      engine.add_selector(arg.substr(3), "keyword", true);
    } else {
      engine.add_selector(arg);
    }
  }
  double t0 = cpu_seconds();
  auto result = engine.scan_text(text, "EVD-000001", "EVD-000001_bench.log");
  double dt = cpu_seconds() - t0;
  out["scan_text_seconds"] = dt;
  out["scan_text_mb_per_s"] = mb / dt;
  out["selector_hits"] = result.hit_count;
  out["iocs_extracted"] = result.ioc_count;
  long long occurrences = 0;
  for (const auto& [type, count] : engine.extraction_stats) occurrences += count;
  out["ioc_occurrences"] = occurrences;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  out["peak_rss_bytes"] = static_cast<long long>(ru.ru_maxrss) * 1024;
  std::puts(quarn::base::json_dump_indented(out, quarn::base::JsonChars::Ascii).c_str());
  return 0;
}
