// The subcommands of mbm-host. Each takes its own argv (argv[0] is the subcommand's name) and
// returns the process's exit status. Main thread only.
#pragma once

namespace host {

int cmd_demo(int argc, char** argv);
int cmd_run(int argc, char** argv);
int cmd_write(int argc, char** argv);
int cmd_check(int argc, char** argv);
int cmd_simulate(int argc, char** argv);

}  // namespace host
