/* The memory calls: madvise, mincore, msync, the mlock family with
 * RLIMIT_MEMLOCK and MAP_LOCKED/MAP_POPULATE, fadvise64. */
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

static long page;

static char *map_anon(long pages)
{
	char *p = mmap(NULL, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	return p;
}

/* VmLck of /proc/self/status in kB, -1 if missing. */
static long vm_locked_kb(void) { return file_field("/proc/self/status", "VmLck"); }

/* How many of the pages of [p, p + pages) mincore reports resident. */
static int resident_pages(char *p, long pages)
{
	unsigned char vec[64];
	if (pages > 64 || mincore(p, pages * page, vec) != 0)
		return -1;
	int n = 0;
	for (long i = 0; i < pages; i++)
		n += vec[i] & 1;
	return n;
}

/* A counter of /proc/vmstat, -1 if missing. */
static long vmstat_value(const char *name)
{
	static char buf[16384];
	if (slurp("/proc/vmstat", buf, sizeof(buf)) <= 0)
		return -1;
	size_t len = strlen(name);
	for (char *line = buf; line && *line; line = strchr(line, '\n'), line = line ? line + 1 : NULL)
		if (!strncmp(line, name, len) && line[len] == ' ')
			return strtol(line + len + 1, NULL, 10);
	return -1;
}

/* Lines of /proc/self/maps whose range lies within [start, end). */
static int mappings_within(char *start, char *end)
{
	char buf[16384];
	if (slurp("/proc/self/maps", buf, sizeof(buf)) <= 0)
		return -1;
	int count = 0;
	for (char *line = buf; line && *line; line = strchr(line, '\n'), line = line ? line + 1 : NULL) {
		unsigned long lo, hi;
		if (sscanf(line, "%lx-%lx", &lo, &hi) == 2 && lo >= (unsigned long)start && hi <= (unsigned long)end)
			count++;
	}
	return count;
}

static int all_bytes(const char *p, long len, char value)
{
	for (long i = 0; i < len; i++)
		if (p[i] != value)
			return 0;
	return 1;
}

static void madvise_table(void)
{
	char *p = map_anon(4);
	memset(p, 0xab, 4 * page);
	struct {
		long offset; /* in pages, or bytes when unaligned */
		long len;
		int advice;
		int err; /* 0: success */
	} cases[] = {
		{0, 4, MADV_WILLNEED, 0},
		{0, 4, MADV_SEQUENTIAL, 0},
		{1, 2, MADV_RANDOM, 0},
		{0, 4, MADV_NORMAL, 0},
		{0, 4, MADV_DONTFORK, 0},
		{0, 4, MADV_DOFORK, 0},
		{0, 4, MADV_DONTDUMP, 0},
		{0, 4, MADV_DODUMP, 0},
		{0, 0, MADV_DONTNEED, 0},      /* len 0 */
		{0, 4, 5, EINVAL},             /* not an advice */
		{0, 4, 999, EINVAL},
		{0, 4, -1, EINVAL},
		{0, 4, MADV_REMOVE, EINVAL},   /* no file behind it */
		{-1, 1, MADV_NORMAL, EINVAL},  /* unaligned start */
		{0, -1, MADV_NORMAL, EINVAL},  /* the length wraps */
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		char *start = cases[i].offset >= 0 ? p + cases[i].offset * page : p + 1;
		size_t len = cases[i].len >= 0 ? (size_t)cases[i].len * page : (size_t)-1;
		errno = 0;
		int r = madvise(start, len, cases[i].advice);
		if (cases[i].err ? (r != -1 || errno != cases[i].err) : r != 0) {
			printf("madvise case %u: gave %d errno %d, expected %d\n", i, r, errno, cases[i].err);
			check_failures++;
		}
	}
	/* The advice changed nothing of the contents. */
	CHECK(all_bytes(p, 4 * page, (char)0xab));

	/* Discarded private anonymous pages come back zero-filled. */
	CHECK_OK(madvise(p + page, 2 * page, MADV_DONTNEED));
	CHECK(all_bytes(p, page, (char)0xab));
	CHECK(all_bytes(p + page, 2 * page, 0));
	CHECK(all_bytes(p + 3 * page, page, (char)0xab));

	/* A hole: both sides are advised, the call says -ENOMEM. */
	memset(p, 0xcd, 4 * page);
	CHECK_OK(munmap(p + page, page));
	CHECK_ERR(madvise(p, 4 * page, MADV_DONTNEED), ENOMEM);
	CHECK(all_bytes(p, page, 0));
	CHECK(all_bytes(p + 2 * page, 2 * page, 0));
	/* Wholly unmapped. */
	CHECK_ERR(madvise(p + page, page, MADV_NORMAL), ENOMEM);

	/* A locked range cannot be discarded. */
	CHECK_OK(mlock(p, page));
	CHECK_ERR(madvise(p, page, MADV_DONTNEED), EINVAL);
	CHECK_OK(munlock(p, page));
	CHECK_OK(munmap(p, 4 * page));

	/* Flag advice on the middle splits the mapping in three; undoing it
	 * merges it back into one. */
	p = map_anon(4);
	CHECK_EQ(mappings_within(p, p + 4 * page), 1);
	CHECK_OK(madvise(p + page, 2 * page, MADV_RANDOM));
	CHECK_EQ(mappings_within(p, p + 4 * page), 3);
	CHECK_OK(madvise(p + page, 2 * page, MADV_NORMAL));
	CHECK_EQ(mappings_within(p, p + 4 * page), 1);

	/* A range marked don't-fork is not inherited. */
	CHECK_OK(madvise(p + 2 * page, 2 * page, MADV_DONTFORK));
	fflush(stdout);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		unsigned char vec[2];
		_exit(mincore(p, 2 * page, vec) == 0 && mincore(p + 2 * page, page, vec) == -1 && errno == ENOMEM ? 0
														       : 1);
	}
	CHECK_CHILD_OK(pid);
	CHECK_OK(munmap(p, 4 * page));

	/* Poisoning needs the administration capability (checked in the
	 * unprivileged child); merge and huge-page advices are accepted on
	 * private anonymous memory. */
	p = map_anon(2);
	CHECK_OK(madvise(p, 2 * page, MADV_MERGEABLE));
	CHECK_OK(madvise(p, 2 * page, MADV_UNMERGEABLE));
	CHECK_OK(madvise(p, 2 * page, MADV_HUGEPAGE));
	CHECK_OK(madvise(p, 2 * page, MADV_NOHUGEPAGE));
	CHECK_OK(munmap(p, 2 * page));

	/* Punching holes behind a mapping: refused for a private mapping;
	 * a shared writable mapping reaches the file's hole punch. */
	int fd = open("/tmp/memcalls-remove", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	CHECK_OK(ftruncate(fd, 2 * page));
	char *priv = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK(priv != MAP_FAILED);
	CHECK_ERR(madvise(priv, 2 * page, MADV_REMOVE), EACCES);
	CHECK_OK(munmap(priv, 2 * page));
	char *shared = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(shared != MAP_FAILED);
	memset(shared, 0x11, 2 * page);
	errno = 0;
	int r = madvise(shared, page, MADV_REMOVE);
	if (r == 0)
		CHECK(all_bytes(shared, page, 0));
	else
		CHECK(errno == EOPNOTSUPP); /* a file system without hole punching */
	CHECK(all_bytes(shared + page, page, 0x11));
	CHECK_OK(munmap(shared, 2 * page));
	close(fd);
	unlink("/tmp/memcalls-remove");
}

static void mincore_table(void)
{
	char *p = map_anon(8);
	p[1 * page] = 1;
	p[4 * page] = 1;
	p[6 * page + 100] = 1;
	unsigned char vec[8];
	memset(vec, 0xff, sizeof(vec));
	CHECK_OK(mincore(p, 8 * page, vec));
	const unsigned char want[8] = {0, 1, 0, 0, 1, 0, 1, 0};
	for (int i = 0; i < 8; i++)
		CHECK_EQ(vec[i] & 1, want[i]);
	/* A length ending mid-page counts that page. */
	memset(vec, 0xff, sizeof(vec));
	CHECK_OK(mincore(p + 4 * page, page + 1, vec));
	CHECK_EQ(vec[0] & 1, 1);
	CHECK_EQ(vec[1] & 1, 0);
	CHECK_EQ(vec[2], 0xff);

	CHECK_ERR(mincore(p + 1, page, vec), EINVAL);
	CHECK_ERR(mincore(p, 8 * page, (unsigned char *)8), EFAULT);
	CHECK_ERR(mincore(p, 8 * page, (unsigned char *)0xffff800000000000UL), EFAULT);
	CHECK_ERR(mincore(p, (size_t)-page, vec), ENOMEM); /* past user space */
	CHECK_OK(munmap(p + 2 * page, page));
	CHECK_ERR(mincore(p, 4 * page, vec), ENOMEM);
	CHECK_ERR(mincore(p + 2 * page, page, vec), ENOMEM);
	CHECK_OK(munmap(p, 8 * page));

	/* File pages are resident when the page cache holds them, mapped
	 * or not. */
	int fd = open("/tmp/memcalls-mincore", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	char *buf = calloc(1, page);
	CHECK_EQ(write(fd, buf, page), page);
	free(buf);
	CHECK_OK(ftruncate(fd, 3 * page));
	char *f = mmap(NULL, 3 * page, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(f != MAP_FAILED);
	memset(vec, 0xff, sizeof(vec));
	CHECK_OK(mincore(f, 3 * page, vec));
	CHECK_EQ(vec[0] & 1, 1);
	CHECK_EQ(vec[2] & 1, 0);
	CHECK_OK(munmap(f, 3 * page));
	close(fd);
	unlink("/tmp/memcalls-mincore");
}

static void msync_table(void)
{
	int fd = open("/tmp/memcalls-msync", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	CHECK_OK(ftruncate(fd, 4 * page));
	char *f = mmap(NULL, 4 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(f != MAP_FAILED);
	f[0] = 'x';
	CHECK_OK(msync(f, 4 * page, MS_SYNC));
	CHECK_OK(msync(f, 4 * page, MS_ASYNC));
	CHECK_OK(msync(f, 4 * page, MS_INVALIDATE));
	CHECK_OK(msync(f, 0, MS_SYNC));
	CHECK_ERR(msync(f, page, MS_SYNC | MS_ASYNC), EINVAL);
	CHECK_ERR(msync(f, page, 8), EINVAL);
	CHECK_ERR(msync(f + 1, page, MS_SYNC), EINVAL);
	CHECK_ERR(msync(f, (size_t)-page * 2, MS_SYNC), ENOMEM); /* wraps */
	CHECK_ERR(msync(f, (size_t)-1, MS_SYNC), ENOMEM);         /* the rounding wraps */
	CHECK_OK(mlock(f + page, page));
	CHECK_ERR(msync(f, 4 * page, MS_INVALIDATE), EBUSY);
	CHECK_OK(msync(f, page, MS_INVALIDATE));
	CHECK_OK(munlock(f + page, page));
	/* A hole: the mapped parts are synced, the call says -ENOMEM. */
	CHECK_OK(munmap(f + 2 * page, page));
	CHECK_ERR(msync(f, 4 * page, MS_SYNC), ENOMEM);
	CHECK_ERR(msync(f + 2 * page, page, MS_ASYNC), ENOMEM);
	CHECK_OK(munmap(f, 4 * page));
	close(fd);
	unlink("/tmp/memcalls-msync");
}

static void mlock_counts(void)
{
	const long base = vm_locked_kb();
	CHECK(base >= 0);
	char *p = map_anon(4);
	/* The range covers every page the bytes touch. */
	CHECK_OK(mlock(p + page + 10, page));
	CHECK_EQ(vm_locked_kb(), base + 2 * page / 1024);
	CHECK_EQ(resident_pages(p, 4), 2);
	CHECK_OK(munlock(p + page, page));
	CHECK_EQ(vm_locked_kb(), base + page / 1024);
	CHECK_OK(munlock(p, 4 * page));
	CHECK_EQ(vm_locked_kb(), base);
	/* Ranges that wrap. */
	CHECK_ERR(mlock(p, (size_t)-1), EINVAL);
	CHECK_ERR(mlock(p + page, (size_t)-2 * page), EINVAL);
	CHECK_ERR(munlock(p, (size_t)-1), EINVAL);
	CHECK_EQ(vm_locked_kb(), base);
	/* A hole after the first part: that part is locked, -ENOMEM. */
	CHECK_OK(munmap(p + 2 * page, page));
	CHECK_ERR(mlock(p, 4 * page), ENOMEM);
	CHECK_EQ(vm_locked_kb(), base + 2 * page / 1024);
	CHECK_ERR(munlock(p, 4 * page), ENOMEM);
	CHECK_EQ(vm_locked_kb(), base);
	CHECK_OK(munmap(p, 4 * page));

	/* MAP_LOCKED and MAP_POPULATE fault the whole mapping in. */
	p = mmap(NULL, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED, -1, 0);
	CHECK(p != MAP_FAILED);
	CHECK_EQ(vm_locked_kb(), base + 3 * page / 1024);
	CHECK_EQ(resident_pages(p, 3), 3);
	CHECK_OK(munmap(p, 3 * page));
	CHECK_EQ(vm_locked_kb(), base);
	p = mmap(NULL, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
	CHECK(p != MAP_FAILED);
	CHECK_EQ(resident_pages(p, 3), 3);
	CHECK_OK(munmap(p, 3 * page));

	const int bad_flags[] = {0, 4, 7, 0x100};
	for (unsigned i = 0; i < sizeof(bad_flags) / sizeof(bad_flags[0]); i++)
		CHECK_ERR(mlockall(bad_flags[i]), EINVAL);

	/* MCL_FUTURE alone locks only what is mapped later. */
	CHECK_OK(mlockall(MCL_FUTURE));
	CHECK_EQ(vm_locked_kb(), base);
	p = map_anon(2);
	CHECK_EQ(vm_locked_kb(), base + 2 * page / 1024);
	CHECK_EQ(resident_pages(p, 2), 2);
	CHECK_OK(munlockall());
	CHECK_EQ(vm_locked_kb(), 0);
	char *q = map_anon(2);
	CHECK_EQ(vm_locked_kb(), 0);
	CHECK_OK(munmap(q, 2 * page));
	CHECK_OK(munmap(p, 2 * page));

	/* MCL_CURRENT locks everything mapped now; munlockall undoes it. */
	CHECK_OK(mlockall(MCL_CURRENT));
	CHECK(vm_locked_kb() > 0);
	CHECK_OK(munlockall());
	CHECK_EQ(vm_locked_kb(), 0);
}

/* The page events of locking: each page is counted once as it becomes
 * locked, once as it is unlocked (munlocked, or stranded when it was off
 * every list) and once as it loses its last mapping while locked
 * (cleared). */
struct lock_events {
	long mlocked, unlocked, cleared;
};

static struct lock_events lock_events(void)
{
	struct lock_events e = {-1, -1, -1};
	e.mlocked = vmstat_value("unevictable_pgs_mlocked");
	e.unlocked = vmstat_value("unevictable_pgs_munlocked") + vmstat_value("unevictable_pgs_stranded");
	e.cleared = vmstat_value("unevictable_pgs_cleared");
	return e;
}

#define CHECK_LOCK_EVENTS(base, m, u, c)                                   \
	do {                                                               \
		struct lock_events now_ = lock_events();                   \
		CHECK_EQ(now_.mlocked - (base).mlocked, (m));               \
		CHECK_EQ(now_.unlocked - (base).unlocked, (u));             \
		CHECK_EQ(now_.cleared - (base).cleared, (c));               \
	} while (0)

static void mlocked_pages(void)
{
	const struct lock_events base = lock_events();
	CHECK(base.mlocked >= 0 && base.unlocked >= 0 && base.cleared >= 0);
	char *p = map_anon(4);
	p[0] = 1; /* resident before the lock */
	CHECK_OK(mlock(p, 4 * page));
	CHECK_LOCK_EVENTS(base, 4, 0, 0);
	CHECK_OK(mlock(p, 4 * page)); /* already locked: counted once */
	CHECK_LOCK_EVENTS(base, 4, 0, 0);
	CHECK_OK(munlock(p + page, page));
	CHECK_LOCK_EVENTS(base, 4, 1, 0);
	CHECK_OK(munmap(p, 4 * page)); /* unlocked on the way out */
	CHECK_LOCK_EVENTS(base, 4, 4, 0);

	int fd = open("/tmp/memcalls-mlocked", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	char *buf = calloc(4, page);
	CHECK_EQ(write(fd, buf, 4 * page), 4 * page);
	free(buf);
	char *f = mmap(NULL, 4 * page, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(f != MAP_FAILED);
	CHECK_OK(mlock(f, 4 * page));
	CHECK_LOCK_EVENTS(base, 8, 4, 0);
	CHECK_OK(munlock(f, 2 * page));
	CHECK_LOCK_EVENTS(base, 8, 6, 0);
	/* Truncation takes the locked pages away with their mappings. */
	CHECK_OK(ftruncate(fd, 0));
	CHECK_LOCK_EVENTS(base, 8, 6, 2);
	CHECK_OK(munmap(f, 4 * page));
	CHECK_LOCK_EVENTS(base, 8, 6, 2);
	close(fd);
	unlink("/tmp/memcalls-mlocked");
}

/* An unprivileged process: the locked-memory limit holds. */
static void mlock_unprivileged(void)
{
	fflush(stdout);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		check_failures = 0;
		struct rlimit rl;
		CHECK_OK(getrlimit(RLIMIT_MEMLOCK, &rl));
		CHECK_EQ(rl.rlim_cur, 64 * 1024);
		CHECK_OK(setgid(65534));
		CHECK_OK(setuid(65534));
		char *p = map_anon(32);
		CHECK_ERR(mlock(p, 32 * page), ENOMEM);
		CHECK_OK(mlock(p, 64 * 1024));
		CHECK_ERR(mlock(p + 16 * page, page), ENOMEM); /* would be 68 KiB */
		CHECK_OK(munlock(p, 32 * page));
		CHECK_ERR(mlockall(MCL_CURRENT), ENOMEM);
		CHECK_ERR(mmap(NULL, 32 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED, -1, 0) ==
				  MAP_FAILED ? -1 : 0,
			  EAGAIN);
		CHECK_ERR(madvise(p, page, 100 /* MADV_HWPOISON */), EPERM);
		CHECK_ERR(madvise(p, page, 101 /* MADV_SOFT_OFFLINE */), EPERM);
		/* With no locked-memory allowance at all, locking is refused. */
		rl.rlim_cur = 0;
		CHECK_OK(setrlimit(RLIMIT_MEMLOCK, &rl));
		CHECK_ERR(mlock(p, page), EPERM);
		CHECK_ERR(mlockall(MCL_FUTURE), EPERM);
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

static long fadvise(int fd, long offset, long len, int advice)
{
	return syscall(SYS_fadvise64, fd, offset, len, advice);
}

static void fadvise_table(void)
{
	int fd = open("/tmp/memcalls-fadvise", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	char *buf = calloc(4, page);
	CHECK_EQ(write(fd, buf, 4 * page), 4 * page);
	free(buf);
	for (int advice = 0; advice <= 5; advice++) {
		CHECK_OK(fadvise(fd, 0, 0, advice));
		CHECK_OK(fadvise(fd, page / 2, page, advice));
	}
	CHECK_ERR(fadvise(fd, 0, 0, 6), EINVAL);
	CHECK_ERR(fadvise(fd, 0, 0, -1), EINVAL);
	CHECK_ERR(fadvise(fd, 0, -1, POSIX_FADV_NORMAL), EINVAL);
	CHECK_ERR(fadvise(-1, 0, 0, POSIX_FADV_NORMAL), EBADF);
	CHECK_ERR(fadvise(1000, 0, 0, POSIX_FADV_NORMAL), EBADF);
	/* Data still reads back after its pages were dropped. */
	CHECK_OK(fadvise(fd, 0, 0, POSIX_FADV_DONTNEED));
	char c = 1;
	CHECK_EQ(pread(fd, &c, 1, 3 * page), 1);
	CHECK_EQ(c, 0);
	close(fd);
	unlink("/tmp/memcalls-fadvise");

	int pipefd[2];
	CHECK_OK(pipe(pipefd));
	CHECK_ERR(fadvise(pipefd[0], 0, 0, POSIX_FADV_DONTNEED), ESPIPE);
	CHECK_ERR(fadvise(pipefd[1], 0, 0, 6), ESPIPE);
	close(pipefd[0]);
	close(pipefd[1]);
}

static long remap(void *start, long size, long prot, long pgoff, long flags)
{
	return syscall(SYS_remap_file_pages, start, size, prot, pgoff, flags);
}

/* Nonlinear file mappings: pages of a shared mapping showing other file
 * offsets, and truncation reaching them. */
static void remap_file_pages_table(void)
{
	int fd = open("/tmp/memcalls-remap", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	char *buf = malloc(4 * page);
	for (int i = 0; i < 4; i++)
		memset(buf + i * page, 'a' + i, page);
	CHECK_EQ(write(fd, buf, 4 * page), 4 * page);
	free(buf);
	char *p = mmap(NULL, 4 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);

	CHECK_ERR(remap(p, page, PROT_READ, 3, 0), EINVAL);
	CHECK_ERR(remap(p, 0, 0, 3, 0), EINVAL);
	CHECK_ERR(remap(p + 3 * page, 2 * page, 0, 0, 0), EINVAL); /* past the mapping */
	CHECK_ERR(remap(p, page, 0, 1UL << 46, 0), EINVAL);
	CHECK_ERR(remap(p, page, 0, -1L, 0), EINVAL); /* the index wraps */
	/* The offset it already has: nothing to do. */
	CHECK_OK(remap(p + page, page, 0, 1, 0));

	/* Page 0 shows file page 3, page 3 shows page 0. */
	CHECK_OK(remap(p, page, 0, 3, 0));
	CHECK_ERR(remap(p + 3 * page, page, 0x10000, 0, 0), EINVAL); /* prot, not flags */
	CHECK_OK(remap(p + 3 * page, page, 0, 0, 0x10000));
	CHECK_EQ(resident_pages(p, 1), 1); /* populated */
	CHECK(all_bytes(p, page, 'd'));
	CHECK(all_bytes(p + page, page, 'b'));
	CHECK(all_bytes(p + 3 * page, page, 'a'));
	/* Writes reach the file page the entry names. */
	p[0] = 'z';
	char c = 0;
	CHECK_EQ(pread(fd, &c, 1, 3 * page), 1);
	CHECK_EQ(c, 'z');
	/* Pages dropped by madvise come back from the right offsets. */
	CHECK_OK(madvise(p, 4 * page, MADV_DONTNEED));
	CHECK_EQ(p[0], 'z');
	CHECK_EQ(p[3 * page], 'a');
	/* Truncation unmaps the nonlinear pages too. */
	CHECK_OK(ftruncate(fd, 0));
	CHECK_EQ(resident_pages(p, 4), 0);
	CHECK_OK(munmap(p, 4 * page));

	/* A private mapping cannot be made nonlinear. */
	CHECK_OK(ftruncate(fd, 2 * page));
	p = mmap(NULL, 2 * page, PROT_READ, MAP_PRIVATE, fd, 0);
	CHECK(p != MAP_FAILED);
	CHECK_ERR(remap(p, page, 0, 1, 0), EINVAL);
	CHECK_OK(munmap(p, 2 * page));
	close(fd);
	unlink("/tmp/memcalls-remap");
}

/* A mapping of raw frames (/dev/mem): its present entries are resident;
 * discarding and dump advice refuse it. */
static void raw_frame_mapping(void)
{
	const char *path = "/tmp/memcalls-mem";
	unlink(path);
	CHECK_OK(mknod(path, S_IFCHR | 0600, makedev(1, 1)));
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	volatile char *p = mmap(NULL, page, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED) {
		(void)p[0];
		unsigned char vec = 0;
		CHECK_OK(mincore((void *)p, page, &vec));
		CHECK_EQ(vec, 1);
		CHECK_ERR(madvise((void *)p, page, MADV_DONTNEED), EINVAL);
		CHECK_OK(madvise((void *)p, page, MADV_DONTDUMP));
		CHECK_ERR(madvise((void *)p, page, MADV_DODUMP), EINVAL);
		CHECK_OK(munmap((void *)p, page));
	}
	close(fd);
	unlink(path);
}

/* VmRSS of /proc/self/status in pages. */
static long resident_set_pages(void) { return file_field("/proc/self/status", "VmRSS") * 1024 / page; }

/* Unmapping pages of the task's own space that it faulted in itself: the
 * counts its faults cached are folded into the address space before the
 * table's own drop, so the resident set reads exactly what stays mapped.
 * The first round only brings in the pages this code and its reads use. */
static void unmap_folds_cached_counts(void)
{
	for (int round = 0; round < 2; round++) {
		char *warm = map_anon(1);
		warm[0] = 1;
		CHECK_OK(munmap(warm, page));
		long before = resident_set_pages();
		char *p = map_anon(8);
		for (int i = 0; i < 8; i++)
			p[i * page] = 1;
		CHECK_OK(munmap(p + 2 * page, 3 * page));
		long partly = resident_set_pages();
		CHECK_OK(munmap(p, 8 * page));
		long after = resident_set_pages();
		if (round) {
			CHECK_EQ(partly, before + 5);
			CHECK_EQ(after, before);
		}
	}
}

int main(void)
{
	/* The counters and the map are read from /proc, mounted here when the
	 * tests run before this one did not leave it mounted. */
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	page = sysconf(_SC_PAGESIZE);
	madvise_table();
	mincore_table();
	msync_table();
	mlock_counts();
	mlocked_pages();
	mlock_unprivileged();
	fadvise_table();
	remap_file_pages_table();
	raw_frame_mapping();
	unmap_folds_cached_counts();
	test_unmount_all();
	return check_result();
}
