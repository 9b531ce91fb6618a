// The figures of the CPU models as docs/cpu-models.md publishes them,
// computed from the models: printed by build/bench/interpreter_bench --models
// and asserted against the document by a test, so that a wrong price shows.
#pragma once

#include <string>

namespace sim {

// The document's tables in Markdown, each ending with a blank line.
std::string modelTables();

}  // namespace sim
