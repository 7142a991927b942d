/*
 * Copies between processes with process_vm_readv and process_vm_writev: a
 * forked child's memory read and written through scattered vectors on
 * both sides, a transfer longer than one pass of pinned pages, a remote
 * range that runs into a hole (the bytes before it, or EFAULT when it
 * starts there), bad flags, a missing process, and a process that may not
 * attach to its target.
 */
#include <sys/mman.h>
#include <sys/uio.h>

#include "check.h"

#define PAGE 4096
/* More pages than one pass pins (1024) and than the stack array (16). */
#define BIG_PAGES 1100

static unsigned char small[3 * PAGE];

static unsigned char pattern(unsigned long i)
{
	return (unsigned char)(i * 7 + 3);
}

/* A child that waits, with small[] and big[] as the parent set them up,
 * until the parent writes a byte to go; it then checks what the parent
 * wrote into it and exits 0 when that holds. */
static pid_t start_child(int go[2], int ready[2], unsigned char *big, unsigned char *hole_page)
{
	pid_t pid = fork();
	if (pid != 0)
		return pid;
	close(go[1]);
	close(ready[0]);
	/* The page after hole_page goes: a remote range may run into it. */
	int ok = munmap(hole_page + PAGE, PAGE) == 0;
	char c = 'r';
	if (write(ready[1], &c, 1) != 1)
		_exit(10);
	if (read(go[0], &c, 1) != 1)
		_exit(11);
	/* The parent wrote "written" at small + PAGE - 3, across a page. */
	ok &= memcmp(small + PAGE - 3, "written", 7) == 0;
	/* And the first byte of every page of big[] inverted. */
	for (unsigned long p = 0; p < BIG_PAGES; p++)
		ok &= big[p * PAGE] == (unsigned char)~pattern(p * PAGE);
	_exit(ok ? 0 : 12);
}

static void between_processes(void)
{
	for (unsigned long i = 0; i < sizeof(small); i++)
		small[i] = pattern(i);
	unsigned char *big = mmap(NULL, BIG_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	unsigned char *hole = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(big != MAP_FAILED && hole != MAP_FAILED);
	if (big == MAP_FAILED || hole == MAP_FAILED)
		return;
	for (unsigned long i = 0; i < BIG_PAGES * PAGE; i += PAGE)
		big[i] = pattern(i);
	memset(hole, 'h', PAGE);

	int go[2], ready[2];
	CHECK_OK(pipe(go));
	CHECK_OK(pipe(ready));
	pid_t pid = start_child(go, ready, big, hole);
	CHECK(pid > 0);
	if (pid <= 0)
		return;
	close(go[0]);
	close(ready[1]);
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	/* The parent changes its own copies: what it reads must be the child's. */
	memset(small, 0, sizeof(small));
	memset(hole, 0, PAGE);

	/* Scattered on both sides: 10 bytes from two remote pieces into three
	 * local ones. */
	unsigned char a[3], b[4], d[3];
	struct iovec local[3] = {{a, sizeof(a)}, {b, sizeof(b)}, {d, sizeof(d)}};
	struct iovec remote[2] = {{small + PAGE - 4, 6}, {small + 2 * PAGE + 1, 4}};
	CHECK_EQ(process_vm_readv(pid, local, 3, remote, 2, 0), 10);
	unsigned char got[10], want[10];
	memcpy(got, a, 3);
	memcpy(got + 3, b, 4);
	memcpy(got + 7, d, 3);
	for (int i = 0; i < 6; i++)
		want[i] = pattern(PAGE - 4 + i);
	for (int i = 0; i < 4; i++)
		want[6 + i] = pattern(2 * PAGE + 1 + i);
	CHECK(memcmp(got, want, 10) == 0);

	/* A remote range that runs into the child's hole: the bytes before it;
	 * one that starts in the hole: EFAULT. */
	static unsigned char buf[2 * PAGE];
	struct iovec l1 = {buf, sizeof(buf)};
	struct iovec r1 = {hole + PAGE - 100, 200};
	CHECK_EQ(process_vm_readv(pid, &l1, 1, &r1, 1, 0), 100);
	CHECK_EQ(buf[0], 'h');
	CHECK_EQ(buf[99], 'h');
	struct iovec r2 = {hole + PAGE, 10};
	CHECK_ERR(process_vm_readv(pid, &l1, 1, &r2, 1, 0), EFAULT);
	/* A local buffer that cannot be written: nothing copied, EFAULT. */
	struct iovec bad_local = {(void *)8, 10};
	CHECK_ERR(process_vm_readv(pid, &bad_local, 1, &remote[0], 1, 0), EFAULT);

	/* A long transfer: every page of the child's big buffer, read in one
	 * call, then written back changed. */
	unsigned char *copy = mmap(NULL, BIG_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(copy != MAP_FAILED);
	if (copy != MAP_FAILED) {
		struct iovec lb = {copy, BIG_PAGES * PAGE};
		struct iovec rb = {big, BIG_PAGES * PAGE};
		memset(big, 0, BIG_PAGES * PAGE);
		CHECK_EQ(process_vm_readv(pid, &lb, 1, &rb, 1, 0), BIG_PAGES * PAGE);
		int same = 1;
		for (unsigned long i = 0; i < BIG_PAGES * PAGE; i += PAGE)
			same &= copy[i] == pattern(i);
		CHECK(same);
		for (unsigned long i = 0; i < BIG_PAGES * PAGE; i += PAGE)
			copy[i] = (unsigned char)~pattern(i);
		CHECK_EQ(process_vm_writev(pid, &lb, 1, &rb, 1, 0), BIG_PAGES * PAGE);
		munmap(copy, BIG_PAGES * PAGE);
	}

	/* Written across a page boundary of the child's small[]. */
	static char word[] = "written";
	struct iovec lw = {word, 7};
	struct iovec rw = {small + PAGE - 3, 7};
	CHECK_EQ(process_vm_writev(pid, &lw, 1, &rw, 1, 0), 7);
	CHECK(memcmp(small + PAGE - 3, "written", 7) != 0); /* ours is unchanged */

	/* Flags other than 0. */
	CHECK_ERR(process_vm_writev(pid, &lw, 1, &rw, 1, 1), EINVAL);
	CHECK_ERR(process_vm_readv(pid, &lw, 1, &rw, 1, 1), EINVAL);

	CHECK_EQ(write(go[1], "g", 1), 1);
	CHECK_CHILD_OK(pid);
	/* The process is gone. */
	CHECK_ERR(process_vm_readv(pid, &lw, 1, &rw, 1, 0), ESRCH);
	close(go[1]);
	close(ready[0]);
	munmap(big, BIG_PAGES * PAGE);
	munmap(hole, 2 * PAGE);
}

/* Nothing to copy on either side: 0, without looking for the process. */
static void empty_transfers(void)
{
	char c;
	struct iovec l = {&c, 1};
	struct iovec r = {&c, 0};
	CHECK_EQ(process_vm_readv(getpid(), &l, 1, &r, 1, 0), 0);
	CHECK_EQ(process_vm_readv(getpid(), &l, 0, &r, 1, 0), 0);
}

/* A process of another user may not attach to this one: EPERM. */
static void refused_attach(void)
{
	static char secret[] = "secret";
	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0) {
		if (setgid(65534) || setuid(65534))
			_exit(20);
		char buf[8];
		struct iovec l = {buf, sizeof(buf)};
		struct iovec r = {secret, sizeof(secret)};
		errno = 0;
		long n = process_vm_readv(parent, &l, 1, &r, 1, 0);
		_exit(n == -1 && errno == EPERM ? 0 : 21);
	}
	CHECK(pid > 0);
	if (pid > 0)
		CHECK_CHILD_OK(pid);
}

int main(void)
{
	between_processes();
	empty_transfers();
	refused_attach();
	return check_result();
}
