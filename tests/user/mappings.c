/* Address spaces: anonymous and file mappings, unmapping, protections,
 * brk, stack growth, copy-on-write after fork, mremap, faults as signals. */
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"
#include "file_text.h"

static long page;
static sigjmp_buf jump;
static volatile int fault_sig, fault_code;

static void on_fault(int sig, siginfo_t *si, void *ctx)
{
	(void)ctx;
	fault_sig = sig;
	fault_code = si->si_code;
	siglongjmp(jump, 1);
}

/* Touches addr for writing (or reading); returns the signal it raised, 0 if none. */
static int touch(volatile char *addr, int write)
{
	fault_sig = 0;
	if (!sigsetjmp(jump, 1)) {
		if (write)
			*addr = 1;
		else
			(void)*addr;
	}
	return fault_sig;
}

static char *map_anon(size_t len, int prot)
{
	char *p = mmap(NULL, len, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(p != MAP_FAILED);
	return p == MAP_FAILED ? NULL : p;
}

static void anonymous(void)
{
	char *p = map_anon((size_t)page * 8, PROT_READ | PROT_WRITE);
	if (!p)
		return;
	/* Fresh pages read as zero; writes stay. */
	for (int i = 0; i < 8; i++) {
		CHECK_EQ(p[i * page + 7], 0);
		p[i * page] = (char)(i + 1);
	}
	for (int i = 0; i < 8; i++)
		CHECK_EQ(p[i * page], i + 1);
	/* Unmapping the middle leaves both ends. */
	CHECK_OK(munmap(p + 2 * page, (size_t)page * 3));
	CHECK_EQ(p[page], 2);
	CHECK_EQ(p[5 * page], 6);
	CHECK_EQ(touch(p + 3 * page, 0), SIGSEGV);
	CHECK_EQ(fault_code, SEGV_MAPERR);
	/* Read-only: a write faults with the access error. */
	CHECK_OK(mprotect(p, (size_t)page, PROT_READ));
	CHECK_EQ(touch(p, 0), 0);
	CHECK_EQ(touch(p, 1), SIGSEGV);
	CHECK_EQ(fault_code, SEGV_ACCERR);
	CHECK_OK(mprotect(p, (size_t)page, PROT_READ | PROT_WRITE));
	CHECK_EQ(touch(p, 1), 0);
	CHECK_OK(mprotect(p, (size_t)page, PROT_NONE));
	CHECK_EQ(touch(p, 0), SIGSEGV);
	munmap(p, (size_t)page * 8);
	/* Bad arguments. */
	CHECK(mmap(NULL, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED && errno == EINVAL);
	CHECK(mmap(NULL, (size_t)page, PROT_READ, MAP_ANONYMOUS, -1, 0) == MAP_FAILED && errno == EINVAL);
	/* Below the lowest mappable address only with the raw-I/O capability. */
	pid_t pid = fork();
	if (pid == 0) {
		if (setuid(1000) != 0)
			_exit(2);
		void *low = mmap((void *)4096, (size_t)page, PROT_READ,
				 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
		_exit(low == MAP_FAILED && errno == EPERM ? 0 : 3);
	}
	CHECK_CHILD_OK(pid);
	CHECK(mmap(NULL, (size_t)-4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED &&
	      errno == ENOMEM);
	CHECK_ERR(munmap((void *)1, (size_t)page), EINVAL);
	CHECK_ERR(syscall(SYS_mprotect, 1UL, (size_t)page, PROT_READ), EINVAL);
	CHECK(mmap(NULL, (size_t)page, PROT_READ, MAP_PRIVATE, 12345, 0) == MAP_FAILED && errno == EBADF);
}

static void heap_and_stack(void)
{
	/* The break, through the system call (the C library's sbrk only reads it). */
	char *start = (char *)syscall(SYS_brk, 0UL);
	CHECK(start != NULL);
	char *end = (char *)syscall(SYS_brk, start + page * 16);
	CHECK(end == start + page * 16);
	if (end != start + page * 16)
		return;
	memset(start, 0x5a, (size_t)page * 16);
	CHECK_EQ(start[page * 16 - 1], 0x5a);
	CHECK((char *)syscall(SYS_brk, start + page * 8) == start + page * 8);
	CHECK_EQ(touch(start + page * 12, 0), SIGSEGV);
	CHECK((char *)syscall(SYS_brk, start + page * 16) == start + page * 16);
	/* The part given back and taken again is zero. */
	CHECK_EQ(touch(start + page * 12, 0), 0);
	CHECK_EQ(start[page * 12], 0);
	CHECK_EQ(start[page * 7], 0x5a);
	/* A break over a mapping is refused: the old one stays. */
	CHECK((char *)syscall(SYS_brk, (char *)&page) != (char *)&page);
	/* malloc of a large block goes through mmap and comes back. */
	char *big = malloc(8 << 20);
	CHECK(big != NULL);
	if (big) {
		memset(big, 1, 8 << 20);
		free(big);
	}
}

static int grow(int depth)
{
	volatile char frame[4096];
	frame[0] = (char)depth;
	frame[4095] = (char)depth;
	return depth ? grow(depth - 1) + frame[0] - frame[4095] : 0;
}

static void stack_growth(void)
{
	/* About 2 MiB of stack below the start. */
	CHECK_EQ(grow(500), 0);
}

static void fork_copy_on_write(void)
{
	char *p = map_anon((size_t)page * 4, PROT_READ | PROT_WRITE);
	/* A shared page to see the child's write through: a file's. */
	int fd = open("/tmp/mappings-shared", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	CHECK_OK(ftruncate(fd, page));
	char *shared = mmap(NULL, (size_t)page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(shared != MAP_FAILED);
	close(fd);
	unlink("/tmp/mappings-shared");
	if (!p || shared == MAP_FAILED)
		return;
	memset(p, 'p', (size_t)page * 4);
	shared[0] = 0;
	pid_t pid = fork();
	if (pid == 0) {
		int ok = p[0] == 'p' && p[3 * page] == 'p';
		p[0] = 'c';
		shared[0] = 'c';
		_exit(ok ? 0 : 1);
	}
	p[3 * page] = 'P';
	CHECK_CHILD_OK(pid);
	/* The child's write is not seen; the shared page's is. */
	CHECK_EQ(p[0], 'p');
	CHECK_EQ(p[3 * page], 'P');
	CHECK_EQ(shared[0], 'c');
	munmap(p, (size_t)page * 4);
	munmap(shared, (size_t)page);
}

/* Boundaries moved by mprotect between mappings whose anon_vmas differ, in
 * a forked child: a read-write mapping A (touched, so it has pages) and
 * right after it a read-only one B. The child makes the middle of B
 * writable, writes a byte into every page from the end of A to the middle
 * of B (faults in the read-only parts are ignored), then makes the range
 * from the end of A over most of B writable, which merges the pieces of
 * B. The child must then exit and be reaped like any other. */
static void merge_across_anon_vmas_after_fork(void)
{
	const size_t len = 2 << 20;
	char *a = mmap(NULL, 2 * len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(a != MAP_FAILED);
	if (a == MAP_FAILED)
		return;
	char *b = a + len;
	CHECK(mmap(b, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == b);
	for (size_t i = 0; i < len; i += (size_t)page)
		a[i] = 1;
	pid_t pid = fork();
	if (pid == 0) {
		int ok = mprotect(b + 0x9c000, 0xdb000, PROT_READ | PROT_WRITE) == 0;
		for (char *p = a + 0x181000; p <= b + 0xff000; p += page)
			(void)touch(p, 1);
		ok &= mprotect(a + 0x1eb000, 0x16f000, PROT_READ | PROT_WRITE) == 0;
		ok &= b[0x9c000] == 1 && a[0x1eb000] == 1;
		_exit(ok ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
	munmap(a, 2 * len);
}

static void file_mappings(void)
{
	const char *path = "/tmp/mappings-file";
	int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	char buf[256];
	memset(buf, 'f', sizeof(buf));
	for (int i = 0; i < page * 2 / (int)sizeof(buf); i++)
		CHECK_EQ(write(fd, buf, sizeof(buf)), (long)sizeof(buf));
	char *sh = mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	char *pr = mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
	CHECK(sh != MAP_FAILED && pr != MAP_FAILED);
	if (sh == MAP_FAILED || pr == MAP_FAILED)
		return;
	CHECK_EQ(sh[10], 'f');
	CHECK_EQ(pr[10], 'f');
	/* A write through the shared mapping reaches the file and the private
	 * mapping's untouched pages; one through the private mapping does not. */
	sh[0] = 'S';
	CHECK_EQ(pread(fd, buf, 1, 0), 1);
	CHECK_EQ(buf[0], 'S');
	CHECK_EQ(pr[0], 'S');
	pr[page] = 'P';
	CHECK_EQ(pread(fd, buf, 1, page), 1);
	CHECK_EQ(buf[0], 'f');
	CHECK_EQ(sh[page], 'f');
	/* A write through the file is seen in the shared mapping. */
	CHECK_EQ(pwrite(fd, "W", 1, 5), 1);
	CHECK_EQ(sh[5], 'W');
	CHECK_OK(msync(sh, (size_t)page, MS_SYNC) == 0 || errno == ENOSYS ? 0 : -1);
	/* Past the end of the file: SIGBUS. */
	CHECK_OK(ftruncate(fd, page / 2));
	CHECK_EQ(touch(sh + page + 10, 0), SIGBUS);
	CHECK_EQ(touch(sh + 10, 0), 0);
	/* A read-only descriptor cannot be mapped shared for writing. */
	int ro = open(path, O_RDONLY);
	CHECK(mmap(NULL, (size_t)page, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0) == MAP_FAILED &&
	      errno == EACCES);
	close(ro);
	munmap(sh, (size_t)page * 2);
	munmap(pr, (size_t)page * 2);
	close(fd);
	unlink(path);
}

/* A file on a mount marked noexec maps for reading but never for running:
 * PROT_EXEC is refused at mmap and at mprotect, where a file elsewhere maps
 * executable. */
static void noexec_mount(void)
{
	const char *dir = "/tmp/mappings-noexec";
	CHECK_OK(mkdir(dir, 0755));
	CHECK_OK(mount("none", dir, "ramfs", MS_NOEXEC, "mode=0755"));
	int fd = open("/tmp/mappings-noexec/code", O_RDWR | O_CREAT | O_TRUNC, 0700);
	CHECK(fd >= 0);
	CHECK_OK(ftruncate(fd, page));
	CHECK(mmap(NULL, (size_t)page, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0) == MAP_FAILED && errno == EPERM);
	CHECK(mmap(NULL, (size_t)page, PROT_READ | PROT_EXEC, MAP_SHARED, fd, 0) == MAP_FAILED && errno == EPERM);
	char *p = mmap(NULL, (size_t)page, PROT_READ, MAP_PRIVATE, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED) {
		CHECK_ERR(mprotect(p, (size_t)page, PROT_READ | PROT_EXEC), EACCES);
		munmap(p, (size_t)page);
	}
	close(fd);
	CHECK_OK(umount(dir));
	CHECK_OK(rmdir(dir));
	/* Without the mark a file maps executable. */
	fd = open("/tmp/mappings-exec", O_RDWR | O_CREAT | O_TRUNC, 0700);
	CHECK(fd >= 0);
	CHECK_OK(ftruncate(fd, page));
	p = mmap(NULL, (size_t)page, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED)
		munmap(p, (size_t)page);
	close(fd);
	unlink("/tmp/mappings-exec");
}

/* Whether path holds exactly want. */
static int holds(const char *path, const char *want)
{
	char buf[32] = {0};
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	long n = read(fd, buf, sizeof(buf) - 1);
	close(fd);
	return n >= 0 && strcmp(buf, want) == 0;
}

/* The fault-around window in debugfs: read as a decimal line, written
 * as a number rounded down to a power of two from one page to one page
 * table; more than a page table is refused and changes nothing. */
static void fault_around_file(void)
{
	const char *dir = "/tmp/mappings-debug";
	const char *file = "/tmp/mappings-debug/fault_around_bytes";
	CHECK_OK(mkdir(dir, 0755));
	CHECK_OK(mount("none", dir, "debugfs", 0, NULL));
	struct stat st;
	CHECK_OK(stat(file, &st));
	CHECK_EQ(st.st_mode & 0777, 0644);
	CHECK(holds(file, "65536\n"));
	CHECK_OK(write_text(file, "12288"));
	CHECK(holds(file, "8192\n"));
	CHECK_OK(write_text(file, "2101247"));
	CHECK(holds(file, "2097152\n"));
	CHECK_ERR(write_text(file, "2101248"), EINVAL);
	CHECK(holds(file, "2097152\n"));
	CHECK_OK(write_text(file, "0"));
	CHECK(holds(file, "4096\n"));
	/* Read faults still work with the window off, and back on. */
	int fd = open("/tmp/mappings-around", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	CHECK_OK(ftruncate(fd, page * 4));
	CHECK_EQ(pwrite(fd, "abcd", 4, page * 2), 4);
	char *p = mmap(NULL, (size_t)page * 4, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED) {
		CHECK_EQ(p[page * 2 + 1], 'b');
		munmap(p, (size_t)page * 4);
	}
	CHECK_OK(write_text(file, "65536"));
	CHECK(holds(file, "65536\n"));
	p = mmap(NULL, (size_t)page * 4, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(p != MAP_FAILED);
	if (p != MAP_FAILED) {
		CHECK_EQ(p[0], 0);
		CHECK_EQ(p[page * 2 + 3], 'd');
		munmap(p, (size_t)page * 4);
	}
	close(fd);
	unlink("/tmp/mappings-around");
	CHECK_OK(umount(dir));
	CHECK_OK(rmdir(dir));
}

static void remap(void)
{
	char *p = map_anon((size_t)page * 2, PROT_READ | PROT_WRITE);
	if (!p)
		return;
	for (int i = 0; i < page * 2; i++)
		p[i] = (char)(i * 7);
	char *q = mremap(p, (size_t)page * 2, (size_t)page * 64, MREMAP_MAYMOVE);
	CHECK(q != MAP_FAILED);
	if (q == MAP_FAILED)
		return;
	int same = 1;
	for (int i = 0; i < page * 2; i++)
		same &= q[i] == (char)(i * 7);
	CHECK(same);
	CHECK_EQ(q[page * 63], 0);
	q = mremap(q, (size_t)page * 64, (size_t)page, 0);
	CHECK(q != MAP_FAILED);
	CHECK(mremap(q, (size_t)page, (size_t)page * 2, 0x100) == MAP_FAILED && errno == EINVAL);
	munmap(q, (size_t)page);
}

int main(void)
{
	page = sysconf(_SC_PAGESIZE);
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_fault;
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigaction(SIGSEGV, &sa, NULL);
	sigaction(SIGBUS, &sa, NULL);
	anonymous();
	heap_and_stack();
	stack_growth();
	fork_copy_on_write();
	merge_across_anon_vmas_after_fork();
	file_mappings();
	remap();
	noexec_mount();
	fault_around_file();
	return check_result();
}
