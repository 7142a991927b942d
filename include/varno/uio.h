// Copies between kernel buffers and vectors of user buffers.
#pragma once

#include <uapi/varno/uio.h>

extern "C" {
// Consume the vector: each used entry's base advances and its length
// shrinks. 0 or -EFAULT.
int memcpy_fromiovec(unsigned char *kdata, struct iovec *iov, int len);
int memcpy_toiovec(struct iovec *iov, unsigned char *kdata, int len);
// Start offset bytes into the vector and leave it unchanged. 0 or -EFAULT.
int memcpy_fromiovecend(unsigned char *kdata, const struct iovec *iov, int offset, int len);
int memcpy_toiovecend(const struct iovec *iov, unsigned char *kdata, int offset, int len);
}
