// The reserve of descriptor numbers below FD_SETSIZE, taken when the library loads, for the sockets
// and serial lines handed to libmodbus (it waits on them with select()). Any thread; lock-free.
#pragma once

// The descriptor to give libmodbus for the open descriptor fd: fd itself when it is below
// FD_SETSIZE, otherwise a reserved low slot that now refers to fd's open file (the caller then
// closes fd). -1 with errno EMFILE when fd is too high and the reserve has no free slot; fd stays
// open in every case, so the caller decides how it is closed.
int low_descriptor_for(int fd);

// Call before closing a descriptor that low_descriptor_for() returned. A reserved slot goes back
// to the reserve (it refers to /dev/null again) and the result is a new descriptor of the same
// open file for the caller to close instead; any other descriptor comes back unchanged. Should no
// new descriptor be had, the slot leaves the reserve for good and comes back unchanged.
int release_low_descriptor(int fd);

// Closes a descriptor that low_descriptor_for() returned, giving its slot back.
void close_low_descriptor(int fd);

// Slots free right now (for tests and diagnostics).
int free_low_descriptors();
