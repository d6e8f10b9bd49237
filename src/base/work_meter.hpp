#pragma once
// A process-wide meter of the work done in the current stage of a run. The loops that read
// evidence (hashing, copying, scanning, zipping) add the bytes they finish and name the file
// they are on; the console's progress line reads the meter and resets it when a stage
// begins. Counting is one relaxed atomic addition per block, so it costs nothing measurable
// whether or not anyone reads it.
#include <cstdint>
#include <string>
#include <string_view>

namespace quarn::base {

void count_work(std::uint64_t bytes) noexcept;
// The file now being worked on (its name as it should be shown).
void set_work_item(std::string_view name);

struct WorkSnapshot {
  std::uint64_t bytes = 0;
  std::string item;
};
WorkSnapshot work_snapshot();
void reset_work();

}  // namespace quarn::base
