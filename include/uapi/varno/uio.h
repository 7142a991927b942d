// One user buffer of a vectored transfer.
#pragma once

#include <varno/types.h>

struct iovec {
	void *iov_base; // a user address
	size_t iov_len;
};
static_assert(sizeof(struct iovec) == 16);
static_assert(__builtin_offsetof(struct iovec, iov_len) == 8);

// Segments per vector call, and those held on the caller's stack.
#define UIO_FASTIOV 8
#define UIO_MAXIOV 1024
