// The files a run writes, checked against each other and against the files it reads
// before anything is created: an output that would overwrite the script or a sound the
// run plays, or two outputs in one file, refuse the run.
#pragma once

#include <vector>

#include "options.h"
#include "script.h"

namespace runner {

// Throws UsageError naming the option and the file.
void checkOutputPaths(const Options &options, const std::vector<script::Event> &events);

} // namespace runner
