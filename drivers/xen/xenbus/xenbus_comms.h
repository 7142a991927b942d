// The store client's own interfaces between its files: the rings, the
// client start-up and the bus start-up steps.
#pragma once

#include <varno/wait.h>
#include <varno/xen/xenbus.h>

extern "C" {
// Woken by the store's interrupt.
extern wait_queue_head_t xb_waitq;

// Write len bytes to the request ring / read len bytes from the response
// ring, waiting as needed: 0, the wait's error, or -EIO for corrupt
// indexes (both then reset to 0).
int xb_write(const void *data, unsigned int len);
int xb_read(void *data, unsigned int len);
int xb_data_to_read(void);
int xb_wait_for_data_to_read(void);

// The client's state, its comms and threads; 0 or the error.
int xs_init(void);
}
