// The record of one descriptor in a poll or ppoll call.
#pragma once

#include <varno/types.h>

struct pollfd {
	int fd;
	short events;
	// Written back by the call.
	short revents;
};
static_assert(sizeof(struct pollfd) == 8);
static_assert(__builtin_offsetof(struct pollfd, events) == 4);
static_assert(__builtin_offsetof(struct pollfd, revents) == 6);
