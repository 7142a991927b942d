/*
 * Policies of shared memory and automatic NUMA balancing on two nodes.
 * A policy set with mbind on a range of a tmpfs file holds for every
 * process that maps the file later, shows in /proc/PID/numa_maps, and
 * places the pages it governs; removing it for part of the range leaves a
 * hole that falls back to the task's placement. With kernel.numa_balancing
 * on, a task whose pages lie on the other node draws them to the node it
 * runs on, and /proc/PID/sched counts the pages moved. A tmpfs mounted
 * with a memory policy (mpol=) shows it in /proc/mounts and places the
 * pages of its new files by it.
 */

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define NR_MBIND 237
#define NR_GET_MEMPOLICY 239
#define NR_MOVE_PAGES 279

#define MPOL_DEFAULT 0
#define MPOL_BIND 2
#define MPOL_F_ADDR 2

#define PAGE 4096UL
#define FILE_PAGES 32
#define ANON_PAGES 64

static long mbind(void *addr, unsigned long len, int mode, const unsigned long *mask, unsigned long maxnode)
{
	return syscall(NR_MBIND, addr, len, mode, mask, maxnode, 0);
}

/* Where each page is: its node, or a negative errno. */
static void page_nodes(char *map, int pages, int *status)
{
	void *addrs[ANON_PAGES];
	for (int i = 0; i < pages; i++)
		addrs[i] = map + i * PAGE;
	CHECK_EQ(syscall(NR_MOVE_PAGES, 0, pages, addrs, NULL, status, 0), 0);
}

static void pin_to_cpu(int cpu)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(cpu, &set);
	CHECK_OK(sched_setaffinity(0, sizeof(set), &set));
}

static int numa_maps_has(const char *text)
{
	return strstr(read_text("/proc/self/numa_maps"), text) != NULL;
}

/* A child that maps the file, sets the policy of pages 8-15 to node 1
 * and of pages 16-23 to node 0, and goes. */
static void set_policies_in_child(const char *path)
{
	pid_t child = fork();
	if (child == 0) {
		int fd = open(path, O_RDWR);
		char *map = mmap(NULL, FILE_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
		if (fd < 0 || map == MAP_FAILED)
			_exit(2);
		unsigned long node1 = 2, node0 = 1;
		if (mbind(map + 8 * PAGE, 8 * PAGE, MPOL_BIND, &node1, 65))
			_exit(3);
		if (mbind(map + 16 * PAGE, 8 * PAGE, MPOL_BIND, &node0, 65))
			_exit(4);
		if (!numa_maps_has(" bind:1 ") || !numa_maps_has(" bind:0 "))
			_exit(5);
		_exit(0);
	}
	CHECK_CHILD_OK(child);
}

static void shared_policy_survives(void)
{
	CHECK(test_mount("/tmp/numa_shm", 0755, "tmpfs"));
	const char *path = "/tmp/numa_shm/f";
	int fd = open(path, O_RDWR | O_CREAT, 0600);
	CHECK(fd >= 0);
	CHECK_OK(ftruncate(fd, FILE_PAGES * PAGE));
	set_policies_in_child(path);

	/* Another process's mapping, at another address, sees the same
	 * policies. */
	char *pad = mmap(NULL, 3 * PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	char *map = mmap(NULL, FILE_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED && pad != MAP_FAILED);
	int mode = -1;
	unsigned long mask = 0;
	CHECK_EQ(syscall(NR_GET_MEMPOLICY, &mode, &mask, 65, map + 10 * PAGE, MPOL_F_ADDR), 0);
	CHECK_EQ(mode, MPOL_BIND);
	CHECK_EQ(mask, 2);
	CHECK_EQ(syscall(NR_GET_MEMPOLICY, &mode, &mask, 65, map + 20 * PAGE, MPOL_F_ADDR), 0);
	CHECK_EQ(mode, MPOL_BIND);
	CHECK_EQ(mask, 1);
	CHECK_EQ(syscall(NR_GET_MEMPOLICY, &mode, &mask, 65, map + 2 * PAGE, MPOL_F_ADDR), 0);
	CHECK_EQ(mode, MPOL_DEFAULT);

	/* Removing the policy of pages 10-11 splits the node-1 range. A
	 * mapping whose own policy is already the default changes nothing,
	 * so the pages get one first. */
	unsigned long node1 = 2;
	CHECK_EQ(mbind(map + 8 * PAGE, 8 * PAGE, MPOL_BIND, &node1, 65), 0);
	CHECK_EQ(mbind(map + 10 * PAGE, 2 * PAGE, MPOL_DEFAULT, NULL, 0), 0);
	CHECK_EQ(syscall(NR_GET_MEMPOLICY, &mode, &mask, 65, map + 10 * PAGE, MPOL_F_ADDR), 0);
	CHECK_EQ(mode, MPOL_DEFAULT);
	CHECK_EQ(syscall(NR_GET_MEMPOLICY, &mode, &mask, 65, map + 12 * PAGE, MPOL_F_ADDR), 0);
	CHECK_EQ(mode, MPOL_BIND);
	CHECK_EQ(mask, 2);

	/* The pages land where their range's policy says, whichever node
	 * the toucher runs on. */
	pin_to_cpu(0);
	for (int i = 0; i < FILE_PAGES; i++)
		map[i * PAGE] = (char)i;
	int status[ANON_PAGES];
	page_nodes(map, FILE_PAGES, status);
	for (int i = 8; i < 24; i++) {
		if (i == 10 || i == 11)
			continue;
		CHECK_EQ(status[i], i < 16 ? 1 : 0);
	}
	CHECK_OK(munmap(map, FILE_PAGES * PAGE));
	CHECK_OK(munmap(pad, 3 * PAGE));
	close(fd);
	CHECK_OK(unlink(path));
}

static int mounts_show(const char *text)
{
	return strstr(read_text("/proc/mounts"), text) != NULL;
}

/* A tmpfs mounted with mpol=interleave:0-1: the option shows in
 * /proc/mounts, a new file's mapping has the policy, and its pages
 * alternate between the nodes by their offset in the file. Texts that are
 * not policies, or name a node that is not there, refuse the mount;
 * a remount with a new policy replaces it, one without keeps it. */
static void mount_policy_places_new_files(void)
{
	const char *dir = "/tmp/numa_mpol";
	mkdir(dir, 0755);
	const char *bad[] = {"mpol=bogus", "mpol=bind:5", "mpol=bind", "mpol=local:1", "mpol=interleave=wide:0",
			     "mpol=prefer:0-1", "mpol=interleave:0-1,mpol=bind:9"};
	for (unsigned int i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		CHECK(mount("tmpfs", dir, "tmpfs", 0, bad[i]) < 0 && errno == EINVAL);
	}
	CHECK_OK(mount("tmpfs", dir, "tmpfs", 0, "size=1m,mpol=interleave:0-1"));
	CHECK(mounts_show(",mpol=interleave:0-1"));

	const char *path = "/tmp/numa_mpol/f";
	int fd = open(path, O_RDWR | O_CREAT, 0600);
	CHECK(fd >= 0);
	CHECK_OK(ftruncate(fd, FILE_PAGES * PAGE));
	char *map = mmap(NULL, FILE_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED);
	CHECK(numa_maps_has(" interleave:0-1 "));
	/* From one processor; the policy, not the toucher, decides. */
	pin_to_cpu(0);
	for (int i = 0; i < FILE_PAGES; i++)
		map[i * PAGE] = (char)i;
	int status[ANON_PAGES];
	page_nodes(map, FILE_PAGES, status);
	/* Which node takes the even pages depends on the file (its inode
	 * number starts the count); the two alternate. */
	CHECK(status[0] >= 0 && status[0] <= 1);
	for (int i = 0; i < FILE_PAGES; i++)
		CHECK_EQ(status[i], (status[0] + i) % 2);
	CHECK_OK(munmap(map, FILE_PAGES * PAGE));
	close(fd);

	/* Remounts: a refused text keeps the policy, a new one replaces it,
	 * and options without one leave it. */
	errno = 0;
	CHECK(mount("tmpfs", dir, "tmpfs", MS_REMOUNT, "mpol=bogus") < 0 && errno == EINVAL);
	CHECK(mounts_show(",mpol=interleave:0-1"));
	CHECK_OK(mount("tmpfs", dir, "tmpfs", MS_REMOUNT, "mpol=bind:1"));
	CHECK(mounts_show(",mpol=bind:1"));
	CHECK_OK(mount("tmpfs", dir, "tmpfs", MS_REMOUNT, "size=2m"));
	CHECK(mounts_show(",mpol=bind:1"));
	/* A file made now takes the new policy. */
	fd = open("/tmp/numa_mpol/g", O_RDWR | O_CREAT, 0600);
	CHECK(fd >= 0);
	CHECK_OK(ftruncate(fd, 4 * PAGE));
	map = mmap(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	CHECK(map != MAP_FAILED);
	for (int i = 0; i < 4; i++)
		map[i * PAGE] = 1;
	page_nodes(map, 4, status);
	for (int i = 0; i < 4; i++)
		CHECK_EQ(status[i], 1);
	CHECK_OK(munmap(map, 4 * PAGE));
	close(fd);
	/* The default policy is not shown. */
	CHECK_OK(mount("tmpfs", dir, "tmpfs", MS_REMOUNT, "mpol=default"));
	CHECK(mounts_show(",mpol=bind:1"));
	CHECK_OK(umount(dir));
	CHECK_OK(mount("tmpfs", dir, "tmpfs", 0, "mpol=default"));
	CHECK(!mounts_show("mpol="));
	CHECK_OK(umount(dir));
}

static double now_seconds(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* A field of a node's meminfo ("Node 0 Active(file):  12 kB"), in kB. */
static long node_meminfo_kb(int node, const char *name)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/devices/system/node/node%d/meminfo", node);
	const char *line = strstr(read_text(path), name);
	return line ? atol(strchr(line, ':') + 1) : -1;
}

static long vmstat(const char *name)
{
	return file_field("/proc/vmstat", name);
}

/* Pages faulted on node 1 follow the task to node 0 once it runs there.
 * A node takes misplaced pages only while it has memory it could
 * reclaim: without swap, page-cache pages on its LRU lists. Where node 0
 * has none (an initramfs-only machine), the pages stay, whole, and the
 * hinting faults are still taken and counted. Runs in a child so that its
 * address space starts a fresh scan. */
static int balancing_child(void)
{
	pin_to_cpu(1);
	char *map = mmap(NULL, ANON_PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (map == MAP_FAILED)
		return 2;
	for (int i = 0; i < ANON_PAGES; i++)
		map[i * PAGE] = (char)i;
	int status[ANON_PAGES];
	page_nodes(map, ANON_PAGES, status);
	for (int i = 0; i < ANON_PAGES; i++)
		if (status[i] != 1) {
			printf("numa_balancing: page %d starts on %d, not node 1\n", i, status[i]);
			return 3;
		}

	pin_to_cpu(0);
	const int can_move = node_meminfo_kb(0, "Active(file)") + node_meminfo_kb(0, "Inactive(file)") > 0;
	const long faults_before = vmstat("numa_hint_faults");
	/* Touch the pages until the state is reached; the scan and the
	 * hinting faults need the task to run, so it keeps running. The
	 * bound only ends a broken run. */
	const double give_up = now_seconds() + 60;
	int on_node0 = 0;
	long faults = 0;
	unsigned long sum = 0;
	for (;;) {
		for (int round = 0; round < 1000; round++)
			for (int i = 0; i < ANON_PAGES; i++)
				sum += (unsigned char)map[i * PAGE + (round & 1023)];
		page_nodes(map, ANON_PAGES, status);
		on_node0 = 0;
		for (int i = 0; i < ANON_PAGES; i++)
			on_node0 += status[i] == 0;
		faults = vmstat("numa_hint_faults") - faults_before;
		if (can_move ? on_node0 == ANON_PAGES : faults >= 4 * ANON_PAGES)
			break;
		if (now_seconds() > give_up)
			break;
	}
	printf("numa_balancing: %s: %d of %d pages on node 0 after %ld hinting faults (%lu)\n",
	       can_move ? "node 0 has page cache" : "node 0 has nothing to reclaim", on_node0, ANON_PAGES, faults,
	       sum & 1);
	if (can_move ? on_node0 != ANON_PAGES : (on_node0 != 0 || faults < 4 * ANON_PAGES))
		return 4;
	for (int i = 0; i < ANON_PAGES; i++)
		if (map[i * PAGE] != (char)i)
			return 5;
	/* The task's faults by node: its private faults on node 1's memory,
	 * and node 0 (where it runs) as the current node. */
	const char *sched = read_text("/proc/self/sched");
	if (!strstr(sched, "numa_faults_memory, 0, 0, 1, ") || !strstr(sched, "numa_faults_memory, 1, 1, 0, "))
		return 6;
	const char *moved_line = strstr(sched, "numa_migrations, ");
	if (!moved_line)
		return 7;
	const long moved = atol(moved_line + 17);
	printf("numa_balancing: numa_migrations %ld\n", moved);
	if (can_move && moved <= 0)
		return 8;
	/* The count resets when read. */
	if (!strstr(read_text("/proc/self/sched"), "numa_migrations, 0\n"))
		return 9;
	return 0;
}

static void balancing_draws_pages(void)
{
	const char *sw = "/proc/sys/kernel/numa_balancing";
	char before[16] = "";
	CHECK(slurp_line(sw, before, sizeof(before)) >= 0);
	/* Out-of-range values are refused. */
	CHECK(put(sw, "2\n") < 0);
	CHECK_EQ(write_text("/proc/sys/kernel/numa_balancing_scan_delay_ms", "0\n"), 0);
	CHECK_EQ(write_text("/proc/sys/kernel/numa_balancing_scan_period_min_ms", "100\n"), 0);
	CHECK_EQ(write_text(sw, "1\n"), 0);
	char now[16] = "";
	CHECK(slurp_line(sw, now, sizeof(now)) >= 0);
	CHECK(!strcmp(now, "1"));

	pid_t child = fork();
	if (child == 0)
		_exit(balancing_child());
	CHECK_CHILD_OK(child);

	CHECK_EQ(write_text(sw, "0\n"), 0);
	CHECK_EQ(write_text("/proc/sys/kernel/numa_balancing_scan_delay_ms", "1000\n"), 0);
	CHECK_EQ(write_text("/proc/sys/kernel/numa_balancing_scan_period_min_ms", "1000\n"), 0);
}

int main(void)
{
	test_mount_unless("/sys/devices", "/sys", 0755, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	char online[64];
	if (slurp_line("/sys/devices/system/node/online", online, sizeof(online)) < 0 || strcmp(online, "0-1")) {
		/* Balancing and placement need a second node: boots with two
		 * nodes run this program. */
		printf("numa_balancing: one node, skipped\n");
		return check_result();
	}
	mkdir("/tmp", 01777);
	shared_policy_survives();
	mount_policy_places_new_files();
	balancing_draws_pages();
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
