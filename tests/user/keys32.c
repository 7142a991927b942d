/*
 * keyctl from a 32-bit program (built -m32 -static): IDs, pointers and
 * lengths arrive as 32-bit values, and the vector of command 20 is an
 * array of 8-byte records.
 */
#include <stdint.h>
#include <sys/syscall.h>

#include "check.h"

#ifndef __i386__
#error "keys32 is a 32-bit program"
#endif

/* The 32-bit table's numbers. */
#define NR_add_key 286
#define NR_keyctl 288

#define SESSION (-3)

struct compat_iovec {
	uint32_t iov_base, iov_len;
};
_Static_assert(sizeof(struct compat_iovec) == 8, "8-byte vector records");

static long keyctl(long op, long a2, long a3, long a4, long a5)
{
	return syscall(NR_keyctl, op, a2, a3, a4, a5);
}

int main(void)
{
	long session = keyctl(1, 0, 0, 0, 0);
	CHECK(session > 0);
	/* A special ID keeps its sign. */
	CHECK_EQ(keyctl(0, SESSION, 0, 0, 0), session);
	long k = syscall(NR_add_key, "user", "k32", "hello", 5, SESSION);
	CHECK(k > 0);
	char desc[64] = "";
	long len = keyctl(6, k, (long)desc, sizeof(desc), 0);
	CHECK(len > 0 && !strncmp(desc, "user;", 5));
	char buf[8] = "";
	CHECK_EQ(keyctl(11, k, (long)buf, sizeof(buf), 0), 5);
	CHECK(!memcmp(buf, "hello", 5));

	/* Vectors read as 8-byte records: a good one gets as far as the
	 * authority check, an oversized total is refused before it. */
	static char a[] = "ab", b[] = "cd";
	struct compat_iovec two[2] = {{(uint32_t)(uintptr_t)a, 2}, {(uint32_t)(uintptr_t)b, 2}};
	CHECK_ERR(keyctl(20, k, (long)two, 2, 0), EPERM);
	struct compat_iovec huge[2] = {{(uint32_t)(uintptr_t)a, 1048575}, {(uint32_t)(uintptr_t)b, 1}};
	CHECK_ERR(keyctl(20, k, (long)huge, 2, 0), EINVAL);
	CHECK_ERR(keyctl(20, k, 8, 1, 0), EFAULT);
	CHECK_ERR(keyctl(20, k, 0, 0, 0), EPERM);
	CHECK_ERR(keyctl(22, 0, 0, 0, 0), EOPNOTSUPP);
	return check_result();
}
