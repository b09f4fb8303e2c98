// Placeholder until the tag requests land.
#include "tags/tag_requests.h"

int read_tag_fun(int, ExternTagData*) { return -1; }
int write_tag_fun(int, ExternTagData*) { return -1; }
