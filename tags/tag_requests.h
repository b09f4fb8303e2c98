// The host's tag reads and writes, addressed by handle (index in g_tagSet).
// Any host thread; a write holds the tag lock and nests the string lock inside it.
#pragma once

struct ExternTagData;

// 0 and data filled; -1 for a handle outside 0..3999 or a null record.
int read_tag_fun(int handle, ExternTagData* data);
// 0 when the write is queued on the tag's string; -1 when refused.
int write_tag_fun(int handle, ExternTagData* data);
