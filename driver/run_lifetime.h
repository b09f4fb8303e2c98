// The process's one run: who holds it (a driver object, or a host thread that called
// modbusMasterInit itself), whether a startup sequence is under way, and its end at exit. Any
// thread; lock-free (atomics only, so nothing here is destroyed while the exit hook may run).
#pragma once

// The holder of the run: a driver object from start() to stop(), or a direct call of
// modbusMasterInit for as long as the call lasts. A claim also counts the startup sequence it is
// about to run (which ends it with sequence_ended()); the first one registers the exit hook.
// false when someone else holds the run, or the process is ending.
bool claim_run_for_driver(const void* driver);
bool claim_run_for_direct_call();
// Gives the run up; only its holder's release has any effect.
void release_run_of_driver(const void* driver);
void release_run_of_direct_call();
// Whether a direct call of modbusMasterInit holds the run.
bool run_held_by_direct_call();
// Whether the exit hook has run: the process is ending, and no run starts any more.
bool process_is_ending();

// The end of a sequence that a claim counted, once every thread of its run has ended: the exit
// hook waits for the end of every sequence under way.
void sequence_ended();
// Whether a startup sequence is under way (a run is active).
bool sequence_active();

// What the exit hook does: refuses every later claim, lowers the run flag and waits, at most the
// stop bound (the longest response timeout of the run plus a margin), until no startup sequence is
// under way, so that the run's threads have all ended before the library's static objects go.
void end_active_run_at_exit();
