/* The memory devices: null, zero, full, random and urandom. */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "check.h"

static int open_dev(const char *path, int flags)
{
	int fd = open(path, flags);
	if (fd < 0)
		printf("open %s: errno %d\n", path, errno);
	CHECK(fd >= 0);
	return fd;
}

static void null_device(void)
{
	int fd = open_dev("/dev/null", O_RDWR);
	if (fd < 0)
		return;
	char buf[64];
	CHECK_EQ(read(fd, buf, sizeof(buf)), 0);
	CHECK_EQ(write(fd, buf, sizeof(buf)), (long)sizeof(buf));
	CHECK_EQ(write(fd, buf, 0), 0);
	/* Writes are taken whole, even from a buffer it never reads. */
	CHECK_EQ(write(fd, (void *)1, 1 << 20), 1 << 20);
	CHECK_EQ(lseek(fd, 123, SEEK_SET), 0);
	struct stat st;
	CHECK_OK(fstat(fd, &st));
	CHECK(S_ISCHR(st.st_mode));
	close(fd);
}

static void zero_device(void)
{
	int fd = open_dev("/dev/zero", O_RDWR);
	if (fd < 0)
		return;
	static char buf[10000];
	memset(buf, 'x', sizeof(buf));
	CHECK_EQ(read(fd, buf, sizeof(buf)), (long)sizeof(buf));
	int zeros = 1;
	for (unsigned i = 0; i < sizeof(buf); i++)
		zeros &= buf[i] == 0;
	CHECK(zeros);
	CHECK_EQ(write(fd, buf, 100), 100);
	CHECK_ERR(read(fd, (void *)1, 10), EFAULT);
	/* A private mapping of /dev/zero is anonymous memory. */
	char *p = mmap(NULL, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED) {
		CHECK_EQ(p[100], 0);
		p[100] = 1;
		CHECK_EQ(p[100], 1);
		munmap(p, 8192);
	}
	close(fd);
}

static void full_device(void)
{
	int fd = open_dev("/dev/full", O_RDWR);
	if (fd < 0)
		return;
	char buf[32];
	CHECK_ERR(write(fd, "x", 1), ENOSPC);
	memset(buf, 'x', sizeof(buf));
	CHECK_EQ(read(fd, buf, sizeof(buf)), (long)sizeof(buf));
	CHECK_EQ(buf[0], 0);
	CHECK_EQ(buf[31], 0);
	close(fd);
}

static void random_devices(void)
{
	static const char *const names[] = {"/dev/urandom", "/dev/random"};
	for (int n = 0; n < 2; n++) {
		int fd = open_dev(names[n], O_RDONLY | (n ? O_NONBLOCK : 0));
		if (fd < 0)
			return;
		unsigned char a[64], b[64];
		ssize_t ra = read(fd, a, sizeof(a));
		ssize_t rb = read(fd, b, sizeof(b));
		if (n == 1 && (ra < 0 || rb < 0)) {
			/* /dev/random may have too little entropy yet. */
			CHECK(errno == EAGAIN);
			close(fd);
			continue;
		}
		CHECK(ra > 0 && rb > 0);
		CHECK(memcmp(a, b, (size_t)(ra < rb ? ra : rb)) != 0);
		/* Not all bytes equal. */
		int same = 1;
		for (ssize_t i = 1; i < ra; i++)
			same &= a[i] == a[0];
		CHECK(!same || ra < 8);
		close(fd);
	}
	/* Writing to urandom mixes the bytes in and is allowed to anyone. */
	int fd = open_dev("/dev/urandom", O_WRONLY);
	if (fd < 0)
		return;
	CHECK_EQ(write(fd, "seed", 4), 4);
	close(fd);
	/* getrandom reads the same pool. */
	unsigned char r[16];
	long got = syscall(318, r, sizeof(r), 0);
	CHECK(got == (long)sizeof(r) || (got == -1 && errno == ENOSYS));
}

int main(void)
{
	null_device();
	zero_device();
	full_device();
	random_devices();
	return check_result();
}
