#pragma once
// The guided way to make a package: prompts for the case details, sources, selectors, tags,
// note, output folder and offline choice, a confirmation, then one packaging run.
namespace quarn::cli {

void interactive_mode();

}  // namespace quarn::cli
