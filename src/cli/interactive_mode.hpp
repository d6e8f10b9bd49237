#pragma once
// The guided way to make a package: prompts for the case details, sources, selectors, tags,
// note, output folder and offline choice, a confirmation, then one packaging run.
namespace quarn::cli {

class RunReport;
// With a `report`, the run keeps its log and shows its progress as the report says.
void interactive_mode(RunReport* report = nullptr);

}  // namespace quarn::cli
