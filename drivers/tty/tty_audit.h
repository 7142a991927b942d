// A thread group's buffer of terminal input awaiting its audit record;
// seen by drivers/tty/tty_audit.cpp and its in-kernel tests only.
#pragma once

#include <varno/atomic.h>
#include <varno/mutex.h>
#include <varno/types.h>

struct tty_audit_buf {
	atomic_t count; // the group holds one reference; each user takes one
	struct mutex mutex; // guards everything below
	int major, minor; // the terminal the data came from
	unsigned icanon : 1; // the data was read in canonical mode
	size_t valid; // bytes collected
	unsigned char *data; // tty_audit_rules::buf_size bytes
};
