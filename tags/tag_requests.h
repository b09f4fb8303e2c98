// The host's tag reads and writes, addressed by handle (index in g_tagSet).
// Any host thread; a write holds the load gate shared, then the tag lock, then the string lock.
#pragma once

struct ExternTagData;

// 0 and data filled with the tag's value, host-visible quality and timestamp; -1 for a handle
// outside 0..3999 or a null record.
int read_tag_fun(int handle, ExternTagData* data);
// 0 when the write is queued on the tag's string (not yet sent to the slave); -1 when refused.
// A null record or a handle outside 0..3999 is refused silently. Otherwise four lines go to
// standard output first. The write is then refused with the tag unchanged while a start is
// loading the configuration, when the handle is at or above the tag count, the tag names no string,
// or its link leads to no string of that name. It is refused after the tag took the host's value,
// quality and the current time when the string's DataType has no encoding, when no run is active,
// when the string can never be sent in this run (Enable 0, "SYSConfig", a FunctionCode other than
// 1 or 3, an InterfaceName that names no interface or no connection of the run, a SlaveID the
// serving connection cannot address) or its queue of 10 writes is full; each such reason is
// logged at WARN once per string and run. A queued write is sent, fails with its own "Write
// failed" line, or is counted in the poll thread's WARN line when the run stops before it.
int write_tag_fun(int handle, ExternTagData* data);
