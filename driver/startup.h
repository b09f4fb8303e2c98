// The startup sequence of a run, as the driver object's startup thread runs it.
// Runs on the calling thread until the run ends; the caller holds the process's run.
#pragma once

#include <string>

// The startup sequence (what modbusMasterInit runs after its one-run check): 0 after a complete
// run, 1 after a configuration error. The caller's claim of the run counted it; it announces its
// own end with sequence_ended(), once every thread of the run has ended.
int startup_sequence(const std::string& configPath);
