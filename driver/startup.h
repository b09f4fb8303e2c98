// The beginning of a run and its startup sequence, as the driver object's startup thread runs it.
// Runs on the calling thread until the run ends; the caller holds the process's run.
#pragma once

#include <string>

// The startup sequence (what modbusMasterInit runs after its one-run check): 0 after a complete
// run, 1 after a configuration error. The caller's claim of the run counted it; it announces its
// own end with sequence_ended(), once every thread of the run has ended.
int startup_sequence(const std::string& configPath);

// Begins the run the caller has just claimed: raises the run flag and clears the last run's
// tables. An exit that began after the claim may already have lowered the flag and be waiting for
// this run, so the flag then ends down again.
void begin_claimed_run();
