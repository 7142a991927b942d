/*
 * tmpfs and shared memory as programs use them: the start-up root, mounts
 * with size= and nr_inodes= limits and their option text, statfs, holes,
 * preallocation, punching and data/hole seeks, splicing sparse files,
 * symbolic-link lengths, shared anonymous memory across fork, memfd_create
 * and file seals, the write seal waiting for pinned pages.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"

#define MNT "/tmp/tmpfs"
#define PAGE 4096

#ifndef F_ADD_SEALS
#define F_ADD_SEALS 1033
#define F_GET_SEALS 1034
#define F_SEAL_SEAL 1
#define F_SEAL_SHRINK 2
#define F_SEAL_GROW 4
#define F_SEAL_WRITE 8
#endif
#ifndef MFD_CLOEXEC
#define MFD_CLOEXEC 1
#define MFD_ALLOW_SEALING 2
#endif

static int memfd(const char *name, unsigned int flags)
{
	return (int)syscall(SYS_memfd_create, name, flags);
}

/* The option text of the mount at MNT in /proc/mounts, or "" */
static void mount_options(char *out, size_t size)
{
	out[0] = '\0';
	FILE *f = fopen("/proc/mounts", "r");
	CHECK(f != NULL);
	if (!f)
		return;
	char dev[256], dir[256], type[64], opts[512];
	while (fscanf(f, "%255s %255s %63s %511s %*d %*d", dev, dir, type, opts) == 4) {
		if (!strcmp(dir, MNT) && !strcmp(type, "tmpfs"))
			snprintf(out, size, "%s", opts);
	}
	fclose(f);
}

static void limits_and_options(void)
{
	char opts[512];
	CHECK_OK(mount("tmpfs", MNT, "tmpfs", 0, "size=16k,nr_inodes=4,mode=750"));
	mount_options(opts, sizeof(opts));
	CHECK(strstr(opts, ",size=16k,nr_inodes=4,mode=750") != NULL);

	struct statfs st;
	CHECK_OK(statfs(MNT, &st));
	CHECK_EQ(st.f_type, 0x01021994);
	CHECK_EQ(st.f_bsize, PAGE);
	CHECK_EQ(st.f_blocks, 4);
	CHECK_EQ(st.f_bfree, 4);
	CHECK_EQ(st.f_files, 4);
	CHECK_EQ(st.f_ffree, 3); /* the root directory */

	/* Four pages fit; the fifth does not. */
	int fd = open(MNT "/data", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	char buf[PAGE];
	memset(buf, 'x', sizeof(buf));
	for (int i = 0; i < 4; i++)
		CHECK_EQ(write(fd, buf, PAGE), PAGE);
	CHECK_ERR(write(fd, buf, PAGE), ENOSPC);
	CHECK_OK(statfs(MNT, &st));
	CHECK_EQ(st.f_bfree, 0);
	/* Preallocation beyond the limit fails at once. */
	CHECK_ERR(fallocate(fd, 0, 0, 5 * PAGE), ENOSPC);

	/* Remount: a limit below the usage is refused, the settings stay. */
	CHECK_ERR(mount("tmpfs", MNT, "tmpfs", MS_REMOUNT, "size=8k"), EINVAL);
	CHECK_ERR(mount("tmpfs", MNT, "tmpfs", MS_REMOUNT, "size=0"), EINVAL);
	CHECK_ERR(mount("tmpfs", MNT, "tmpfs", MS_REMOUNT, "size=1x"), EINVAL);
	/* mode is ignored on remount. */
	CHECK_OK(mount("tmpfs", MNT, "tmpfs", MS_REMOUNT, "size=32k,mode=700"));
	mount_options(opts, sizeof(opts));
	CHECK(strstr(opts, ",size=32k,nr_inodes=4,mode=750") != NULL);
	CHECK_EQ(write(fd, buf, PAGE), PAGE);

	/* Inodes: the root and "data" plus two more; a link counts too. */
	int f2 = open(MNT "/b", O_CREAT | O_RDWR, 0600);
	CHECK(f2 >= 0);
	CHECK_OK(link(MNT "/b", MNT "/c"));
	CHECK_ERR(open(MNT "/d", O_CREAT | O_RDWR, 0600), ENOSPC);
	CHECK_ERR(mkdir(MNT "/e", 0700), ENOSPC);
	CHECK_ERR(symlink("x", MNT "/f"), ENOSPC);
	CHECK_OK(unlink(MNT "/c"));
	CHECK_OK(symlink("x", MNT "/f"));
	close(f2);
	close(fd);
	CHECK_OK(umount(MNT));

	/* Bad options refuse the mount. */
	const char *bad[] = {"size", "size=10%%", "size=1q", "bogus=1", "nr_inodes=-1", "mode=9",
			     "uid=x", "size=18446744073709551615k", "size=400000000000000%", "mpol=bind"};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++)
		CHECK_ERR(mount("tmpfs", MNT, "tmpfs", 0, bad[i]), EINVAL);
	CHECK_OK(mount("tmpfs", MNT, "tmpfs", 0, "size=0,nr_inodes=0,mpol=default"));
	mount_options(opts, sizeof(opts));
	CHECK(strstr(opts, ",size=0k,nr_inodes=0") != NULL);
	CHECK_OK(umount(MNT));
}

static void holes_and_seeks(void)
{
	CHECK_OK(mount("tmpfs", MNT, "tmpfs", 0, NULL));
	int fd = open(MNT "/sparse", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);

	/* A sparse read returns zeros and allocates nothing. */
	CHECK_OK(ftruncate(fd, 64 * PAGE));
	char buf[PAGE];
	memset(buf, 1, sizeof(buf));
	CHECK_EQ(pread(fd, buf, PAGE, 5 * PAGE), PAGE);
	CHECK_EQ(buf[0] | buf[PAGE - 1], 0);
	struct stat st;
	CHECK_OK(fstat(fd, &st));
	CHECK_EQ(st.st_blocks, 0);

	/* Data at pages 2 and 3, preallocated 8..9, and a partial last page. */
	memset(buf, 'd', sizeof(buf));
	CHECK_EQ(pwrite(fd, buf, PAGE, 2 * PAGE), PAGE);
	CHECK_EQ(pwrite(fd, buf, PAGE, 3 * PAGE), PAGE);
	CHECK_OK(fallocate(fd, FALLOC_FL_KEEP_SIZE, 8 * PAGE, 2 * PAGE));
	CHECK_OK(fstat(fd, &st));
	CHECK_EQ(st.st_blocks, 4 * 8);
	CHECK_EQ(st.st_size, 64 * PAGE);

	static const struct {
		off_t offset;
		int whence;
		off_t result; /* -1: ENXIO */
	} seeks[] = {
		{0, SEEK_DATA, 2 * PAGE},
		{0, SEEK_HOLE, 0},
		{2 * PAGE + 10, SEEK_DATA, 2 * PAGE + 10},
		{2 * PAGE + 10, SEEK_HOLE, 4 * PAGE},
		{4 * PAGE, SEEK_DATA, -1}, /* preallocated pages are holes */
		{8 * PAGE, SEEK_HOLE, 8 * PAGE},
		{64 * PAGE, SEEK_DATA, -1},
		{64 * PAGE, SEEK_HOLE, -1},
	};
	for (size_t i = 0; i < sizeof(seeks) / sizeof(seeks[0]); i++) {
		errno = 0;
		off_t r = lseek(fd, seeks[i].offset, seeks[i].whence);
		if (seeks[i].result < 0) {
			CHECK_EQ(r, -1);
			CHECK_EQ(errno, ENXIO);
		} else {
			CHECK_EQ(r, seeks[i].result);
		}
	}
	CHECK_ERR(lseek(fd, -1, SEEK_DATA), EINVAL);

	/* Writing into a preallocated page makes it data. */
	CHECK_EQ(pwrite(fd, "w", 1, 9 * PAGE + 7), 1);
	CHECK_EQ(lseek(fd, 4 * PAGE, SEEK_DATA), 9 * PAGE);
	CHECK_EQ(pread(fd, buf, PAGE, 9 * PAGE), PAGE);
	CHECK_EQ(buf[6], 0);
	CHECK_EQ(buf[7], 'w');

	/* A punch inside one page zeroes bytes and keeps the page. */
	CHECK_OK(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 2 * PAGE + 100, 200));
	CHECK_EQ(pread(fd, buf, PAGE, 2 * PAGE), PAGE);
	CHECK(buf[99] == 'd' && buf[100] == 0 && buf[299] == 0 && buf[300] == 'd');
	CHECK_EQ(lseek(fd, 2 * PAGE, SEEK_HOLE), 4 * PAGE);
	/* A punch over whole pages frees them and reads back zeros. */
	CHECK_OK(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 3 * PAGE, PAGE));
	CHECK_EQ(lseek(fd, 2 * PAGE, SEEK_HOLE), 3 * PAGE);
	CHECK_EQ(pread(fd, buf, PAGE, 3 * PAGE), PAGE);
	CHECK_EQ(buf[0] | buf[PAGE - 1], 0);
	CHECK_OK(fstat(fd, &st));
	CHECK_EQ(st.st_blocks, 3 * 8);
	CHECK_EQ(st.st_size, 64 * PAGE);
	/* A punch reaches shared mappings: their pages go, zeros come back. */
	volatile char *map = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 10 * PAGE);
	CHECK(map != MAP_FAILED);
	if (map != MAP_FAILED) {
		map[0] = 'm';
		map[PAGE] = 'n';
		CHECK_OK(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 10 * PAGE, PAGE));
		CHECK_EQ(map[0], 0);
		CHECK_EQ(map[PAGE], 'n');
		CHECK_EQ(pread(fd, buf, 1, 11 * PAGE), 1);
		CHECK_EQ(buf[0], 'n');
		CHECK_OK(munmap((void *)map, 2 * PAGE));
		CHECK_OK(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 10 * PAGE, 2 * PAGE));
	}
	/* A punch without KEEP_SIZE is refused; unknown modes too. */
	CHECK_ERR(fallocate(fd, FALLOC_FL_PUNCH_HOLE, 0, PAGE), EOPNOTSUPP);
	CHECK_ERR(fallocate(fd, 0x40, 0, PAGE), EOPNOTSUPP);

	/* Preallocation without KEEP_SIZE grows the file. */
	CHECK_OK(fallocate(fd, 0, 70 * PAGE, PAGE + 1));
	CHECK_OK(fstat(fd, &st));
	CHECK_EQ(st.st_size, 71 * PAGE + 1);
	/* Preallocated pages nobody wrote read back as zeros, not as errors. */
	memset(buf, 'x', PAGE);
	CHECK_EQ(pread(fd, buf, PAGE, 70 * PAGE), PAGE);
	CHECK_EQ(buf[0] | buf[PAGE - 1], 0);
	memset(buf, 'x', PAGE);
	CHECK_EQ(pread(fd, buf, PAGE, 8 * PAGE), PAGE);
	CHECK_EQ(buf[0] | buf[PAGE - 1], 0);

	/* Truncation inside a page zeroes the tail. */
	CHECK_OK(ftruncate(fd, 2 * PAGE + 50));
	CHECK_OK(ftruncate(fd, 3 * PAGE));
	CHECK_EQ(pread(fd, buf, PAGE, 2 * PAGE), PAGE);
	CHECK(buf[49] == 'd' && buf[50] == 0);
	CHECK_OK(ftruncate(fd, 0));
	CHECK_OK(fstat(fd, &st));
	CHECK_EQ(st.st_blocks, 0);
	close(fd);
	CHECK_OK(umount(MNT));
}

/* Splicing a sparse file into a pipe: the holes arrive as zeros, the file
 * keeps its size and its data, and nothing is left to splice at its end. */
static void splice_holes(void)
{
	CHECK_OK(mount("tmpfs", MNT, "tmpfs", 0, NULL));
	int fd = open(MNT "/sparse", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	static char buf[3 * PAGE + 100];
	memset(buf, 'd', PAGE);
	CHECK_EQ(pwrite(fd, buf, PAGE, PAGE), PAGE);
	CHECK_OK(ftruncate(fd, 3 * PAGE + 100));

	int p[2];
	CHECK_OK(pipe(p));
	loff_t off = 100;
	CHECK_EQ(splice(fd, &off, p[1], NULL, 4 * PAGE, 0), 3 * PAGE);
	CHECK_EQ(off, 3 * PAGE + 100);
	memset(buf, 1, sizeof(buf));
	size_t got = 0;
	while (got < 3 * PAGE) {
		ssize_t n = read(p[0], buf + got, 3 * PAGE - got);
		CHECK(n > 0);
		if (n <= 0)
			break;
		got += (size_t)n;
	}
	/* Zeros to page 1, page 1's data, zeros to the end. */
	static const struct {
		size_t from, to;
		char c;
	} runs[] = {
		{ 0, PAGE - 100, 0 },
		{ PAGE - 100, 2 * PAGE - 100, 'd' },
		{ 2 * PAGE - 100, 3 * PAGE, 0 },
	};
	for (size_t r = 0; r < sizeof(runs) / sizeof(runs[0]); r++) {
		size_t bad = runs[r].to;
		for (size_t i = runs[r].from; i < runs[r].to; i++)
			if (buf[i] != runs[r].c) {
				bad = i;
				break;
			}
		CHECK_EQ(bad, runs[r].to);
	}
	/* At the end: nothing to splice. */
	CHECK_EQ(splice(fd, &off, p[1], NULL, PAGE, 0), 0);
	struct stat st;
	CHECK_OK(fstat(fd, &st));
	CHECK_EQ(st.st_size, 3 * PAGE + 100);
	CHECK_EQ(pread(fd, buf, PAGE, PAGE), PAGE);
	CHECK(buf[0] == 'd' && buf[PAGE - 1] == 'd');
	close(p[0]);
	close(p[1]);
	close(fd);
	CHECK_OK(umount(MNT));
}

/* Whether /proc/mounts lists the start-up root as rootfs on "/" */
static int rootfs_listed(void)
{
	FILE *f = fopen("/proc/mounts", "r");
	CHECK(f != NULL);
	if (!f)
		return 0;
	int found = 0;
	char dev[256], dir[256], type[64], opts[512];
	while (fscanf(f, "%255s %255s %63s %511s %*d %*d", dev, dir, type, opts) == 4)
		if (!strcmp(dev, "rootfs") && !strcmp(dir, "/") && !strcmp(type, "rootfs"))
			found = 1;
	fclose(f);
	return found;
}

static void symlinks(void)
{
	CHECK_OK(mount("tmpfs", MNT, "tmpfs", 0, NULL));
	static const struct {
		size_t len;
		int err;
	} cases[] = {{127, 0}, {128, 0}, {4095, 0}, {4096, ENAMETOOLONG}};
	static char target[4097];
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		memset(target, 'a' + (int)i, cases[i].len);
		target[cases[i].len] = '\0';
		char name[64];
		snprintf(name, sizeof(name), MNT "/link%zu", cases[i].len);
		if (cases[i].err) {
			CHECK_ERR(symlink(target, name), cases[i].err);
			continue;
		}
		CHECK_OK(symlink(target, name));
		static char back[4097];
		CHECK_EQ(readlink(name, back, sizeof(back)), cases[i].len);
		CHECK(memcmp(back, target, cases[i].len) == 0);
		struct stat st;
		CHECK_OK(lstat(name, &st));
		CHECK_EQ(st.st_size, cases[i].len);
		/* A short target lives in the inode, a long one in a page. */
		CHECK_EQ(st.st_blocks, cases[i].len < 128 ? 0 : 8);
	}
	/* A link is followed. */
	CHECK_OK(mkdir(MNT "/dir", 0700));
	CHECK_OK(symlink("dir", MNT "/todir"));
	struct stat st;
	CHECK_OK(stat(MNT "/todir", &st));
	CHECK(S_ISDIR(st.st_mode));
	CHECK_OK(umount(MNT));
}

static void shared_anonymous(void)
{
	volatile int *shared = mmap(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(shared != MAP_FAILED);
	if (shared == MAP_FAILED)
		return;
	CHECK_EQ(shared[0], 0);
	shared[1] = 5;
	pid_t pid = fork();
	if (pid == 0) {
		shared[1] += 1;
		shared[2 * PAGE / sizeof(int)] = 7; /* a page the parent never touched */
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(shared[1], 6);
	CHECK_EQ(shared[2 * PAGE / sizeof(int)], 7);
	CHECK_OK(munmap((void *)shared, 3 * PAGE));
}

static void seals(void)
{
	/* Without sealing allowed every seal is refused. */
	int fd = memfd("plain", 0);
	CHECK(fd >= 0);
	CHECK_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_SEAL);
	CHECK_ERR(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), EPERM);
	close(fd);

	fd = memfd("sealed", MFD_ALLOW_SEALING | MFD_CLOEXEC);
	CHECK(fd >= 0);
	CHECK_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
	CHECK_EQ(fcntl(fd, F_GET_SEALS), 0);
	char link[64], target[64];
	snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
	ssize_t n = readlink(link, target, sizeof(target) - 1);
	CHECK(n > 0);
	if (n > 0) {
		target[n] = '\0';
		CHECK(strncmp(target, "/memfd:sealed", 13) == 0);
	}
	CHECK_EQ(ftruncate(fd, 2 * PAGE), 0);

	/* The write seal while a writable shared mapping exists: EBUSY. */
	void *map = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED);
	CHECK_ERR(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), EBUSY);
	CHECK_OK(munmap(map, PAGE));
	CHECK_ERR(fcntl(fd, F_ADD_SEALS, 0x10), EINVAL);

	static const struct {
		const char *what;
		int seal;
	} steps[] = {{"grow", F_SEAL_GROW}, {"shrink", F_SEAL_SHRINK}, {"write", F_SEAL_WRITE}};
	for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
		CHECK_OK(fcntl(fd, F_ADD_SEALS, steps[i].seal));
		char c = 'z';
		switch (steps[i].seal) {
		case F_SEAL_GROW:
			CHECK_EQ(pwrite(fd, &c, 1, 10), 1); /* inside the size */
			CHECK_ERR(pwrite(fd, &c, 1, 2 * PAGE), EPERM);
			CHECK_ERR(ftruncate(fd, 3 * PAGE), EPERM);
			CHECK_ERR(fallocate(fd, 0, 0, 3 * PAGE), EPERM);
			break;
		case F_SEAL_SHRINK:
			CHECK_ERR(ftruncate(fd, PAGE), EPERM);
			CHECK_OK(ftruncate(fd, 2 * PAGE));
			break;
		case F_SEAL_WRITE:
			CHECK_ERR(pwrite(fd, &c, 1, 0), EPERM);
			CHECK_ERR(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, PAGE), EPERM);
			CHECK(mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED);
			map = mmap(NULL, PAGE, PROT_READ, MAP_PRIVATE, fd, 0);
			CHECK(map != MAP_FAILED);
			if (map != MAP_FAILED) {
				CHECK_EQ(((char *)map)[10], 'z');
				munmap(map, PAGE);
			}
			break;
		}
	}
	CHECK_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_WRITE);
	CHECK_OK(fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL));
	/* Sealing a sealed file, even with seals it has: EPERM. */
	CHECK_ERR(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), EPERM);
	CHECK_ERR(fcntl(fd, F_ADD_SEALS, 0), EPERM);
	close(fd);

	/* Seals on a file that is not tmpfs: EINVAL. */
	int pfd[2];
	CHECK_OK(pipe(pfd));
	CHECK_ERR(fcntl(pfd[0], F_GET_SEALS), EINVAL);
	close(pfd[0]);
	close(pfd[1]);

	/* Names: 249 characters fit, 250 do not; unknown flags; bad pointer. */
	char name[251];
	memset(name, 'n', sizeof(name));
	name[249] = '\0';
	fd = memfd(name, 0);
	CHECK(fd >= 0);
	close(fd);
	name[249] = 'n';
	name[250] = '\0';
	CHECK_ERR(memfd(name, 0), EINVAL);
	CHECK_ERR(memfd("x", 4), EINVAL);
	CHECK_ERR(memfd((const char *)8, 0), EFAULT);
}

/*
 * A page pinned by someone else (here a pipe that vmsplice filled from a
 * read-only shared mapping) could still be written after the write seal:
 * the seal waits for the pin and gives up with EBUSY; once the pipe is
 * drained it succeeds.
 */
static void seal_waits_for_pins(void)
{
	int fd = memfd("pinned", MFD_ALLOW_SEALING);
	CHECK(fd >= 0);
	if (fd < 0)
		return;
	CHECK_EQ(ftruncate(fd, PAGE), 0);
	char c = 'p';
	CHECK_EQ(pwrite(fd, &c, 1, 0), 1);
	char path[64];
	snprintf(path, sizeof(path), "/proc/self/fd/%d", fd);
	int rfd = open(path, O_RDONLY);
	CHECK(rfd >= 0);
	/* Shared, but through a read-only descriptor: no writable mapping. */
	char *map = mmap(NULL, PAGE, PROT_READ, MAP_SHARED, rfd, 0);
	CHECK(map != MAP_FAILED);
	int pfd[2];
	CHECK_OK(pipe(pfd));
	if (map != MAP_FAILED && rfd >= 0) {
		struct iovec iov = {map, PAGE};
		CHECK_EQ(vmsplice(pfd[1], &iov, 1, 0), PAGE);
		CHECK_OK(munmap(map, PAGE));
		CHECK_ERR(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), EBUSY);
		CHECK_EQ(fcntl(fd, F_GET_SEALS), 0);
		static char drain[PAGE];
		CHECK_EQ(read(pfd[0], drain, PAGE), PAGE);
		CHECK_EQ(drain[0], 'p');
		CHECK_OK(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE));
		CHECK_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_WRITE);
	}
	close(pfd[0]);
	close(pfd[1]);
	if (rfd >= 0)
		close(rfd);
	close(fd);
}

int main(void)
{
	mkdir("/tmp", 0777);
	mkdir("/proc", 0555);
	if (mount("proc", "/proc", "proc", 0, NULL) && errno != EBUSY)
		printf("tmpfs: no /proc (errno %d)\n", errno);
	mkdir(MNT, 0755);
	/* Booted without root=, the start-up root is rootfs built on tmpfs. */
	CHECK(rootfs_listed());
	struct statfs root;
	CHECK_OK(statfs("/", &root));
	CHECK_EQ(root.f_type, 0x01021994);
	limits_and_options();
	holes_and_seeks();
	splice_holes();
	symlinks();
	shared_anonymous();
	seals();
	seal_waits_for_pins();
	return check_result();
}
