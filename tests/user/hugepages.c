/*
 * Huge pages as programs use them: vm.nr_hugepages fills the 2 MiB pool
 * and /proc/meminfo and /sys/kernel/mm/hugepages show it; MAP_HUGETLB
 * memory and a mapped hugetlbfs file hold 2 MiB pages that survive fork
 * (copy on write of a private mapping, sharing of a shared one); a
 * mapping the pool cannot back is refused at mmap, not at fault; the
 * mount options, statfs, truncation and write(2) give their answers;
 * SHM_HUGETLB segments are huge-page files too.
 */
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <signal.h>
#include <sys/wait.h>

#include "busybox_sh.h"
#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define HUGE (2UL << 20)
#define NR_HUGEPAGES "/proc/sys/vm/nr_hugepages"
#define POOL_DIR "/sys/kernel/mm/hugepages/hugepages-2048kB/"
#define MNT "/tmp/hugepages-test"
#define NODE_POOL_DIR "/sys/devices/system/node/node0/hugepages/hugepages-2048kB/"
#define GIGA_DIR "/sys/kernel/mm/hugepages/hugepages-1048576kB/"

static long meminfo(const char *name) { return file_field("/proc/meminfo", name); }

static long sys_value(const char *path)
{
	char line[64];
	if (slurp_line(path, line, sizeof(line)) <= 0)
		return -1;
	return strtol(line, NULL, 10);
}

static void set_pool(const char *count)
{
	CHECK_EQ(put(NR_HUGEPAGES, count), (long)strlen(count));
}

static void pool_follows_the_sysctl(void)
{
	set_pool("8");
	if (sys_value(NR_HUGEPAGES) != 8) {
		/* Short of 2 MiB blocks: show where the free memory lies. */
		static char info[4096];
		if (slurp("/proc/buddyinfo", info, sizeof(info)) > 0)
			printf("free blocks by order:\n%s", info);
	}
	CHECK_EQ(sys_value(NR_HUGEPAGES), 8);
	CHECK_EQ(meminfo("HugePages_Total"), 8);
	CHECK_EQ(meminfo("HugePages_Free"), 8);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
	CHECK_EQ(meminfo("HugePages_Surp"), 0);
	CHECK_EQ(meminfo("Hugepagesize"), 2048);
	CHECK_EQ(sys_value(POOL_DIR "nr_hugepages"), 8);
	CHECK_EQ(sys_value(POOL_DIR "free_hugepages"), 8);
	CHECK_EQ(sys_value(POOL_DIR "resv_hugepages"), 0);
	CHECK_EQ(sys_value(POOL_DIR "surplus_hugepages"), 0);
	CHECK_EQ(sys_value(POOL_DIR "nr_overcommit_hugepages"), 0);
	/* The same pool through sysfs. */
	CHECK_EQ(put(POOL_DIR "nr_hugepages", "6"), 1);
	CHECK_EQ(meminfo("HugePages_Total"), 6);
	CHECK_EQ(put(POOL_DIR "nr_hugepages", "8"), 1);
	CHECK_EQ(meminfo("HugePages_Total"), 8);
	/* Node 0's share, read and resized in its own directory. */
	CHECK_EQ(sys_value(NODE_POOL_DIR "nr_hugepages"), 8);
	CHECK_EQ(sys_value(NODE_POOL_DIR "free_hugepages"), 8);
	CHECK_EQ(sys_value(NODE_POOL_DIR "surplus_hugepages"), 0);
	CHECK_ERR(open(NODE_POOL_DIR "resv_hugepages", O_RDONLY), ENOENT);
	CHECK_EQ(put(NODE_POOL_DIR "nr_hugepages", "5"), 1);
	CHECK_EQ(meminfo("HugePages_Total"), 5);
	CHECK_EQ(put(NODE_POOL_DIR "nr_hugepages", "8"), 1);
	CHECK_EQ(meminfo("HugePages_Total"), 8);
	CHECK_ERR(put(NR_HUGEPAGES, "lots"), EINVAL);
	CHECK_EQ(meminfo("HugePages_Total"), 8);
}

static void fill(unsigned char *mem, size_t len, unsigned char seed)
{
	for (size_t i = 0; i < len; i += 4096)
		mem[i] = (unsigned char)(seed + i / 4096);
}

static size_t mismatches(const unsigned char *mem, size_t len, unsigned char seed)
{
	size_t bad = 0;
	for (size_t i = 0; i < len; i += 4096)
		bad += mem[i] != (unsigned char)(seed + i / 4096);
	return bad;
}

static void private_anonymous_pages_copy_on_fork(void)
{
	const size_t len = 2 * HUGE;
	unsigned char *mem = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	CHECK(mem != MAP_FAILED);
	if (mem == MAP_FAILED)
		return;
	CHECK_EQ((uintptr_t)mem % HUGE, 0);
	/* Reserved at mmap, taken at fault. */
	CHECK_EQ(meminfo("HugePages_Rsvd"), 2);
	CHECK_EQ(meminfo("HugePages_Free"), 8);
	/* mincore: nothing in core before the first touch, then every base
	 * page of the touched huge page. */
	static unsigned char vec[2 * 512];
	CHECK_OK(mincore(mem, len, vec));
	CHECK_EQ(vec[0] | vec[511] | vec[512], 0);
	mem[HUGE] = 1;
	CHECK_OK(mincore(mem, len, vec));
	CHECK(vec[0] == 0 && vec[512] == 1 && vec[1023] == 1);
	fill(mem, len, 7);
	CHECK_EQ(mismatches(mem, len, 7), 0);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
	CHECK_EQ(meminfo("HugePages_Free"), 6);

	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		int bad = mismatches(mem, len, 7) != 0;
		fill(mem, HUGE, 40); /* the child's own copy of the first page */
		bad |= mismatches(mem, HUGE, 40) != 0;
		bad |= mismatches(mem + HUGE, HUGE, (unsigned char)(7 + HUGE / 4096)) != 0;
		_exit(bad);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* The parent's pages are as it wrote them. */
	CHECK_EQ(mismatches(mem, len, 7), 0);
	/* The parent writes after the child left: its pages are its own. */
	fill(mem, len, 9);
	CHECK_EQ(mismatches(mem, len, 9), 0);
	CHECK_OK(munmap(mem, len));
	CHECK_EQ(meminfo("HugePages_Free"), 8);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
}

/* With the pool empty, the creator of a private mapping still gets its
 * copy on write: the page is taken from the child that shares it, and
 * the child's next access ends it with SIGBUS. */
static void owner_copy_takes_the_page_from_a_child(void)
{
	set_pool("1");
	unsigned char *mem = mmap(NULL, HUGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	CHECK(mem != MAP_FAILED);
	if (mem == MAP_FAILED) {
		set_pool("8");
		return;
	}
	mem[0] = 5;
	int go[2], ready[2];
	CHECK_OK(pipe(go));
	CHECK_OK(pipe(ready));
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		char c = 0;
		/* Shares the page until the parent's write. */
		if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1)
			_exit(2);
		_exit(mem[0] == 5 ? 0 : 1); /* never returns normally */
	}
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	CHECK_EQ(meminfo("HugePages_Free"), 0);
	mem[0] = 6; /* no free page: the child's mapping loses the page */
	CHECK_EQ(mem[0], 6);
	CHECK_EQ(write(go[1], &c, 1), 1);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGBUS);
	CHECK_OK(munmap(mem, HUGE));
	close(go[0]);
	close(go[1]);
	close(ready[0]);
	close(ready[1]);
	CHECK_EQ(meminfo("HugePages_Free"), 1);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
	set_pool("8");
}

/* Population, locking, protection changes and access through
 * /proc/self/mem work a huge page at a time; cuts inside a huge page are
 * refused. */
static void whole_huge_pages_through_the_other_calls(void)
{
	const size_t len = 2 * HUGE;
	unsigned char *mem = mmap(NULL, len, PROT_READ | PROT_WRITE,
				  MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_POPULATE, -1, 0);
	CHECK(mem != MAP_FAILED);
	if (mem == MAP_FAILED)
		return;
	CHECK_EQ(meminfo("HugePages_Free"), 6);
	CHECK_OK(mlock(mem, len));
	CHECK_OK(munlock(mem, len));
	CHECK_OK(mprotect(mem, len, PROT_READ));
	CHECK_EQ(mem[HUGE], 0);
	CHECK_OK(mprotect(mem, HUGE, PROT_READ | PROT_WRITE));
	mem[4096] = 0x42;
	CHECK_ERR(mprotect(mem, 4096, PROT_NONE), EINVAL);
	CHECK_ERR(munmap(mem + 4096, 4096), EINVAL);
	int fd = open("/proc/self/mem", O_RDWR);
	CHECK(fd >= 0);
	unsigned char byte = 0;
	CHECK_EQ(pread(fd, &byte, 1, (off_t)(uintptr_t)(mem + 4096)), 1);
	CHECK_EQ(byte, 0x42);
	byte = 0x43;
	CHECK_EQ(pwrite(fd, &byte, 1, (off_t)(uintptr_t)(mem + HUGE + 8)), 1);
	CHECK_EQ(mem[HUGE + 8], 0x43);
	close(fd);
	CHECK_OK(munmap(mem, len));
	CHECK_EQ(meminfo("HugePages_Free"), 8);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
}

static void file_pages_are_shared_and_read(void)
{
	CHECK_OK(mkdir(MNT, 0755));
	CHECK_OK(mount("none", MNT, "hugetlbfs", 0, "size=8M,mode=0770"));
	struct statfs st;
	CHECK_OK(statfs(MNT, &st));
	CHECK_EQ(st.f_type, 0x958458f6);
	CHECK_EQ(st.f_bsize, HUGE);
	CHECK_EQ(st.f_blocks, 4);
	CHECK_EQ(st.f_namelen, 255);

	int fd = open(MNT "/data", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	const size_t len = 2 * HUGE;
	unsigned char *mem = mmap(NULL, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(mem != MAP_FAILED);
	if (mem == MAP_FAILED)
		return;
	CHECK_EQ(meminfo("HugePages_Rsvd"), 2);
	fill(mem, len, 3);
	CHECK_OK(statfs(MNT, &st));
	CHECK_EQ(st.f_bfree, 2);

	/* A child writes through its inherited shared mapping. */
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		fill(mem + HUGE, HUGE, 77);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK_EQ(mismatches(mem + HUGE, HUGE, 77), 0);
	CHECK_OK(munmap(mem, len));

	/* The pages stay in the file: a new mapping and read(2) see them. */
	mem = mmap(NULL, len, PROT_READ, MAP_SHARED, fd, 0);
	CHECK(mem != MAP_FAILED);
	if (mem != MAP_FAILED) {
		CHECK_EQ(mismatches(mem, HUGE, 3), 0);
		CHECK_OK(munmap(mem, len));
	}
	static unsigned char buf[4 * 4096];
	CHECK_EQ(pread(fd, buf, sizeof(buf), (off_t)HUGE), (long)sizeof(buf));
	CHECK_EQ(buf[0], 77);
	CHECK_EQ(buf[4096], 78);
	CHECK_ERR(write(fd, buf, 16), EINVAL);
	/* Sizes are whole huge pages; shrinking frees the page beyond. */
	CHECK_ERR(ftruncate(fd, 3 << 20), EINVAL);
	CHECK_OK(ftruncate(fd, HUGE));
	CHECK_EQ(meminfo("HugePages_Free"), 7);
	/* A file offset inside a huge page. */
	CHECK(mmap(NULL, HUGE, PROT_READ, MAP_SHARED, fd, 4096) == MAP_FAILED);
	CHECK_OK(close(fd));
	CHECK_OK(unlink(MNT "/data"));
	CHECK_EQ(meminfo("HugePages_Free"), 8);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);

	/* The mount's size limit is checked at mmap. */
	fd = open(MNT "/big", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	CHECK(mmap(NULL, 5 * HUGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED);
	CHECK_OK(close(fd));
	CHECK_OK(unlink(MNT "/big"));
	CHECK_OK(umount(MNT));
	CHECK_OK(rmdir(MNT));
}

static unsigned char *racing_mem;

static void *touch_first_page(void *arg)
{
	racing_mem[(uintptr_t)arg] = 1;
	return NULL;
}

/* Two threads faulting one new index of a shared file allocate one page;
 * truncating to 0 a file whose three reserved indexes hold that one page
 * gives back the two reservations never used. */
static void one_page_per_index_and_reservations_returned(void)
{
	CHECK_OK(mkdir(MNT, 0755));
	CHECK_OK(mount("none", MNT, "hugetlbfs", 0, ""));
	int fd = open(MNT "/race", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	racing_mem = mmap(NULL, 3 * HUGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(racing_mem != MAP_FAILED);
	if (racing_mem != MAP_FAILED) {
		CHECK_EQ(meminfo("HugePages_Rsvd"), 3);
		pthread_t threads[2];
		for (uintptr_t i = 0; i < 2; i++)
			CHECK_EQ(pthread_create(&threads[i], NULL, touch_first_page, (void *)(i * 4096)), 0);
		for (int i = 0; i < 2; i++)
			CHECK_EQ(pthread_join(threads[i], NULL), 0);
		CHECK_EQ(meminfo("HugePages_Free"), 7);
		CHECK_EQ(meminfo("HugePages_Rsvd"), 2);
		CHECK_OK(munmap(racing_mem, 3 * HUGE));
		CHECK_OK(ftruncate(fd, 0));
		CHECK_EQ(meminfo("HugePages_Free"), 8);
		CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
	}
	CHECK_OK(close(fd));
	CHECK_OK(unlink(MNT "/race"));
	CHECK_OK(umount(MNT));
	CHECK_OK(rmdir(MNT));
}

static void bad_mount_options_are_refused(void)
{
	static const char *const options[] = {
		"size=abc", "size=150%", "pagesize=3M", "nr_inodes=x", "mode=9", "colour=blue",
	};
	CHECK_OK(mkdir(MNT, 0755));
	for (size_t i = 0; i < sizeof(options) / sizeof(options[0]); i++) {
		errno = 0;
		int ret = mount("none", MNT, "hugetlbfs", 0, options[i]);
		if (ret != -1 || errno != EINVAL)
			printf("option %s: %d errno %d\n", options[i], ret, errno);
		CHECK(ret == -1 && errno == EINVAL);
	}
	/* Two inodes: the root and one file. */
	CHECK_OK(mount("none", MNT, "hugetlbfs", 0, "nr_inodes=2,pagesize=2M"));
	int fd = open(MNT "/one", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	CHECK_ERR(open(MNT "/two", O_CREAT | O_RDWR, 0600), ENOSPC);
	CHECK_OK(close(fd));
	CHECK_OK(umount(MNT));
	CHECK_OK(rmdir(MNT));
}

static void shared_memory_segments_use_huge_pages(void)
{
	const size_t size = 3 << 20; /* rounded up to two huge pages */
	int id = shmget(IPC_PRIVATE, size, IPC_CREAT | SHM_HUGETLB | 0600);
	CHECK(id >= 0);
	if (id < 0)
		return;
	CHECK_EQ(meminfo("HugePages_Rsvd"), 2);
	unsigned char *mem = shmat(id, NULL, 0);
	CHECK(mem != (void *)-1);
	if (mem == (void *)-1)
		return;
	CHECK_EQ((uintptr_t)mem % HUGE, 0);
	fill(mem, 2 * HUGE, 11);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
	CHECK_EQ(meminfo("HugePages_Free"), 6);
	pid_t pid = fork();
	CHECK(pid >= 0);
	if (pid == 0) {
		unsigned char *other = shmat(id, NULL, SHM_RDONLY);
		_exit(other == (void *)-1 || mismatches(other, 2 * HUGE, 11) != 0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* Nothing to lock: huge pages stay in memory. */
	CHECK_OK(shmctl(id, SHM_LOCK, NULL));
	CHECK_OK(shmdt(mem));
	CHECK_OK(shmctl(id, IPC_RMID, NULL));
	CHECK_EQ(meminfo("HugePages_Free"), 8);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
	/* A page size the processor's pools do not have. */
	CHECK_ERR(shmget(IPC_PRIVATE, HUGE, IPC_CREAT | SHM_HUGETLB | (29 << 26) | 0600), EINVAL);
	/* The 2 MiB size by its log. */
	id = shmget(IPC_PRIVATE, HUGE, IPC_CREAT | SHM_HUGETLB | (21 << 26) | 0600);
	CHECK(id >= 0);
	if (id >= 0)
		CHECK_OK(shmctl(id, IPC_RMID, NULL));
}

static void mappings_the_pool_cannot_back_fail_at_mmap(void)
{
	set_pool("1");
	errno = 0;
	void *mem = mmap(NULL, 2 * HUGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	CHECK(mem == MAP_FAILED && errno == ENOMEM);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
	/* One page fits; a second mapping no longer does. */
	void *one = mmap(NULL, HUGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	CHECK(one != MAP_FAILED);
	mem = mmap(NULL, HUGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	CHECK(mem == MAP_FAILED && errno == ENOMEM);
	if (one != MAP_FAILED)
		CHECK_OK(munmap(one, HUGE));
	/* An address inside a huge page, fixed. */
	mem = mmap((void *)(0x40000000UL + 4096), HUGE, PROT_READ | PROT_WRITE,
		   MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | MAP_FIXED, -1, 0);
	CHECK(mem == MAP_FAILED && errno == EINVAL);
	/* A length that is not a multiple is rounded up. */
	mem = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
	CHECK(mem != MAP_FAILED);
	if (mem != MAP_FAILED) {
		((unsigned char *)mem)[HUGE - 1] = 1;
		CHECK_OK(munmap(mem, HUGE));
	}
	/* MAP_HUGETLB on an ordinary file. */
	int fd = open("/proc/self/stat", O_RDONLY);
	CHECK(mmap(NULL, HUGE, PROT_READ, MAP_PRIVATE | MAP_HUGETLB, fd, 0) == MAP_FAILED && errno == EINVAL);
	close(fd);
	CHECK_EQ(meminfo("HugePages_Free"), 1);
	CHECK_EQ(meminfo("HugePages_Rsvd"), 0);
}

/* Only where the boot reserved a 1 GiB page (the processor has them). */
static void gigantic_pages_when_reserved_at_boot(void)
{
	const size_t giga = 1UL << 30;
	if (sys_value(GIGA_DIR "free_hugepages") < 1)
		return;
	CHECK_EQ(sys_value(GIGA_DIR "nr_hugepages"), 1);
	/* A 1 GiB pool is sized at boot only. */
	CHECK_ERR(put(GIGA_DIR "nr_hugepages", "2"), EINVAL);
	CHECK_ERR(put(GIGA_DIR "nr_overcommit_hugepages", "2"), EINVAL);
	unsigned char *mem = mmap(NULL, giga, PROT_READ | PROT_WRITE,
				  MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB | (30 << 26), -1, 0);
	CHECK(mem != MAP_FAILED);
	if (mem == MAP_FAILED)
		return;
	CHECK_EQ((uintptr_t)mem % giga, 0);
	mem[0] = 1;
	mem[giga / 2] = 2;
	mem[giga - 1] = 3;
	CHECK_EQ(sys_value(GIGA_DIR "free_hugepages"), 0);
	CHECK(mem[0] == 1 && mem[giga / 2] == 2 && mem[giga - 1] == 3);
	CHECK_OK(munmap(mem, giga));
	CHECK_EQ(sys_value(GIGA_DIR "free_hugepages"), 1);
	printf("hugepages: a 1 GiB page was mapped, written and given back\n");
	/* A mount of that size. */
	CHECK_OK(mkdir(MNT, 0755));
	CHECK_OK(mount("none", MNT, "hugetlbfs", 0, "pagesize=1G"));
	struct statfs st;
	CHECK_OK(statfs(MNT, &st));
	CHECK_EQ(st.f_bsize, giga);
	CHECK_OK(umount(MNT));
	CHECK_OK(rmdir(MNT));
}

/* Only on the large boot (the one with a 1 GiB page): a shared file
 * mapping over a whole aligned 1 GiB block lends its page table to the
 * child that inherits it; both see every page, and the child's exit
 * leaves the parent's entries whole. */
static void shared_table_of_a_1g_block(void)
{
	const size_t giga = 1UL << 30;
	if (sys_value(GIGA_DIR "nr_hugepages") < 1)
		return;
	set_pool("512");
	if (meminfo("HugePages_Total") != 512) {
		printf("hugepages: no room for 512 pages, the shared table is not tried\n");
		set_pool("0");
		return;
	}
	CHECK_OK(mkdir(MNT, 0755));
	CHECK_OK(mount("none", MNT, "hugetlbfs", 0, "pagesize=2M"));
	int fd = open(MNT "/block", O_CREAT | O_RDWR, 0600);
	CHECK(fd >= 0);
	unsigned char *mem = mmap((void *)0x4000000000UL, giga, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
	CHECK(mem == (void *)0x4000000000UL);
	if (mem == (void *)0x4000000000UL) {
		for (size_t i = 0; i < giga; i += HUGE)
			mem[i] = (unsigned char)(i / HUGE);
		pid_t pid = fork();
		CHECK(pid >= 0);
		if (pid == 0) {
			int bad = 0;
			for (size_t i = 0; i < giga; i += HUGE) {
				bad |= mem[i] != (unsigned char)(i / HUGE);
				mem[i + 1] = 0x5a;
			}
			_exit(bad);
		}
		int status;
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
		size_t bad = 0;
		for (size_t i = 0; i < giga; i += HUGE)
			bad += mem[i] != (unsigned char)(i / HUGE) || mem[i + 1] != 0x5a;
		CHECK_EQ(bad, 0);
		CHECK_OK(munmap(mem, giga));
	}
	CHECK_OK(close(fd));
	CHECK_OK(unlink(MNT "/block"));
	CHECK_OK(umount(MNT));
	CHECK_OK(rmdir(MNT));
	CHECK_EQ(meminfo("HugePages_Free"), 512);
	set_pool("0");
	CHECK_EQ(meminfo("HugePages_Total"), 0);
}

/* A size beyond memory: the pool grows as far as it can, the write still
 * succeeds, and the sysctl then reads what was reached. */
static void pool_grows_as_far_as_memory_allows(void)
{
	const long total_kb = meminfo("MemTotal");
	set_pool("1000000");
	const long reached = sys_value(NR_HUGEPAGES);
	CHECK(reached > 0);
	CHECK(reached * 2048 < total_kb);
	CHECK_EQ(meminfo("HugePages_Total"), reached);
	set_pool("0");
	CHECK_EQ(meminfo("HugePages_Total"), 0);
}

/* The administrator's view through busybox: echo and cat on the files,
 * grep in /proc/meminfo, and a mount whose file dd cannot write. */
static void shell_sees_the_pool_and_the_file_system(void)
{
	CHECK_EQ(sh("echo 4 > /proc/sys/vm/nr_hugepages && grep -q '^HugePages_Total: *4$' /proc/meminfo && "
		    "grep -q '^Hugepagesize: *2048 kB$' /proc/meminfo && "
		    "test \"$(cat /sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages)\" = 4"),
		 0);
	CHECK_EQ(sh("grep -q 'nodev	hugetlbfs' /proc/filesystems && mkdir -p /tmp/hugepages-sh && "
		    "mount -t hugetlbfs -o size=4M none /tmp/hugepages-sh && touch /tmp/hugepages-sh/f && "
		    "! echo text > /tmp/hugepages-sh/f && grep -q '/tmp/hugepages-sh hugetlbfs' /proc/mounts && "
		    "umount /tmp/hugepages-sh && rmdir /tmp/hugepages-sh"),
		 0);
	CHECK_EQ(sh("echo 0 > /proc/sys/vm/nr_hugepages && grep -q '^HugePages_Total: *0$' /proc/meminfo"), 0);
}

int main(void)
{
	test_mount_unless("/sys/kernel", "/sys", 0755, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	/* The programs before this one leave memory in small pieces: free
	 * the clean caches and gather the free pages, as an administrator
	 * would before growing the pool, so that eight 2 MiB blocks are
	 * there to be had. */
	CHECK_EQ(put("/proc/sys/vm/drop_caches", "3"), 1L);
	CHECK_EQ(put("/proc/sys/vm/compact_memory", "1"), 1L);
	pool_follows_the_sysctl();
	private_anonymous_pages_copy_on_fork();
	owner_copy_takes_the_page_from_a_child();
	whole_huge_pages_through_the_other_calls();
	file_pages_are_shared_and_read();
	one_page_per_index_and_reservations_returned();
	bad_mount_options_are_refused();
	shared_memory_segments_use_huge_pages();
	mappings_the_pool_cannot_back_fail_at_mmap();
	gigantic_pages_when_reserved_at_boot();
	shared_table_of_a_1g_block();
	set_pool("0");
	CHECK_EQ(meminfo("HugePages_Total"), 0);
	pool_grows_as_far_as_memory_allows();
	shell_sees_the_pool_and_the_file_system();
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
