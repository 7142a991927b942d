/*
 * Moving a process's pages between nodes: migrate_pages of the caller's
 * own pages from one node to the other, and its errors for bad node
 * masks, a missing process and one the caller may not touch; move_pages
 * asking where pages are and moving them, with a status per page (absent
 * pages, unmapped addresses, pages shared with a child) and its errors for
 * bad flags, nodes and processes. The moves themselves need two nodes; on
 * one node the queries and errors are checked.
 */
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capabilities.h"
#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define NR_MBIND 237
#define NR_GET_MEMPOLICY 239
#define NR_MIGRATE_PAGES 256
#define NR_MOVE_PAGES 279

#define MPOL_MF_STRICT 1
#define MPOL_MF_MOVE 2
#define MPOL_MF_MOVE_ALL 4
#define CAP_SYS_NICE 23

#define MPOL_F_NODE 1
#define MPOL_F_ADDR 2

#define PAGE 4096UL
#define HUGE (2UL << 20)
#define MAP_HUGETLB_FLAG 0x40000
#define MPOL_BIND 2
#define NODE_POOL "/sys/devices/system/node/node%d/hugepages/hugepages-2048kB/nr_hugepages"

static long migrate(int pid, unsigned long maxnode, const unsigned long *from, const unsigned long *to)
{
	return syscall(NR_MIGRATE_PAGES, pid, maxnode, from, to);
}

/* The node of the page at addr, faulted in; -1 on failure. */
static int page_node(void *addr)
{
	int node = -1;
	if (syscall(NR_GET_MEMPOLICY, &node, NULL, 0, addr, MPOL_F_NODE | MPOL_F_ADDR))
		return -1;
	return node;
}

static long move(int pid, unsigned long nr, void **pages, const int *nodes, int *status, int flags)
{
	return syscall(NR_MOVE_PAGES, pid, nr, pages, nodes, status, flags);
}

static unsigned long big_mask[600];

static void migrate_bad_input(void)
{
	unsigned long node0 = 1, node5 = 1UL << 5;
	/* A mask longer than a page of bits, nodes without memory, an
	 * unreadable mask. */
	CHECK_ERR(migrate(0, 8 * PAGE + 2, big_mask, big_mask), EINVAL);
	CHECK_ERR(migrate(0, 65, &node0, &node5), EINVAL);
	CHECK_ERR(migrate(0, 65, (unsigned long *)8, &node0), EFAULT);
	/* No such process. */
	CHECK_ERR(migrate(0x3ffffff, 65, &node0, &node0), ESRCH);
	/* Moving a page onto the node it is on moves nothing. */
	CHECK_EQ(migrate(0, 65, &node0, &node0), 0);
	CHECK_EQ(migrate(getpid(), 65, &node0, &node0), 0);

	/* Another user's process, without the capability to move it. */
	pid_t child = fork();
	if (child == 0) {
		if (setresuid(1000, 1000, 1000) != 0)
			_exit(2);
		errno = 0;
		long r = migrate(1, 65, &node0, &node0);
		_exit(r == -1 && errno == EPERM ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* The caller's own pages from node 0 to node 1 and back, their contents
 * with them. */
static void migrate_own_pages(void)
{
	enum { PAGES = 8 };
	char *map = mmap(NULL, PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(map != MAP_FAILED);
	for (int i = 0; i < PAGES; i++)
		map[i * PAGE] = (char)(i + 1);
	unsigned long node0 = 1, node1 = 2;
	CHECK(migrate(0, 65, &node1, &node0) >= 0);
	for (int i = 0; i < PAGES; i++)
		CHECK_EQ(page_node(map + i * PAGE), 0);
	CHECK_EQ(migrate(getpid(), 65, &node0, &node1), 0);
	for (int i = 0; i < PAGES; i++) {
		CHECK_EQ(page_node(map + i * PAGE), 1);
		CHECK_EQ(map[i * PAGE], i + 1);
	}
	CHECK(migrate(0, 65, &node1, &node0) >= 0);
	for (int i = 0; i < PAGES; i++)
		CHECK_EQ(page_node(map + i * PAGE), 0);
	CHECK_OK(munmap(map, PAGES * PAGE));
}

static void move_bad_input(void)
{
	char *map = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(map != MAP_FAILED);
	map[0] = 1;
	void *pages[1] = {map};
	int nodes[1] = {0}, status[1] = {-1};
	CHECK_ERR(move(0, 1, pages, nodes, status, 1), EINVAL);
	CHECK_ERR(move(0, 1, pages, nodes, status, 8), EINVAL);
	CHECK_ERR(move(0x3ffffff, 1, pages, nodes, status, MPOL_MF_MOVE), ESRCH);
	/* Nothing asked: nothing done. */
	CHECK_EQ(move(0, 0, NULL, NULL, NULL, 0), 0);
	/* Nodes that do not exist or have no memory fail the whole call. */
	int bad_nodes[] = {64, -1, 5};
	for (unsigned i = 0; i < sizeof(bad_nodes) / sizeof(bad_nodes[0]); i++) {
		nodes[0] = bad_nodes[i];
		CHECK_ERR(move(0, 1, pages, nodes, status, MPOL_MF_MOVE), ENODEV);
	}
	/* Unreadable arrays, an unwritable status array. */
	nodes[0] = 0;
	CHECK_ERR(move(0, 1, (void **)8, nodes, status, 0), EFAULT);
	CHECK_ERR(move(0, 1, pages, (int *)8, status, 0), EFAULT);
	CHECK_ERR(move(0, 1, pages, nodes, (int *)8, 0), EFAULT);
	CHECK_ERR(move(0, 1, pages, NULL, (int *)8, 0), EFAULT);

	/* Every page needs the capability to move others' placement. */
	pid_t child = fork();
	if (child == 0) {
		if (drop_effective(CAP_SYS_NICE))
			_exit(2);
		errno = 0;
		long r = move(0, 1, pages, nodes, status, MPOL_MF_MOVE_ALL);
		_exit(r == -1 && errno == EPERM ? 0 : 1);
	}
	int wstatus = -1;
	CHECK_EQ(waitpid(child, &wstatus, 0), child);
	CHECK(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
	/* Another user's process. */
	child = fork();
	if (child == 0) {
		if (setresuid(1000, 1000, 1000) != 0)
			_exit(2);
		errno = 0;
		long r = move(1, 1, pages, NULL, status, 0);
		_exit(r == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK_EQ(waitpid(child, &wstatus, 0), child);
	CHECK(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
	CHECK_OK(munmap(map, PAGE));
}

/* Where pages are, and moving them to target (the node they are on when
 * the machine has one node). */
static void move_own_pages(int target)
{
	enum { PAGES = 5 };
	char *map = mmap(NULL, (PAGES + 1) * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(map != MAP_FAILED);
	/* A hole after the mapping. */
	CHECK_OK(munmap(map + PAGES * PAGE, PAGE));
	map[0] = 1;
	map[PAGE] = 2;
	volatile char zero = map[3 * PAGE]; /* the zero page */
	(void)zero;
	map[4 * PAGE] = 5;
	void *pages[PAGES + 1];
	for (int i = 0; i <= PAGES; i++)
		pages[i] = map + i * PAGE;
	int status[PAGES + 1];
	/* Pages 0, 1 and 4 are somewhere; 2 was never touched; 3 is the zero
	 * page; the last address is not mapped. */
	memset(status, 0x55, sizeof(status));
	CHECK_EQ(move(0, PAGES + 1, pages, NULL, status, 0), 0);
	for (int i = 0; i < PAGES; i++) {
		if (i == 2 || i == 3)
			CHECK_EQ(status[i], -ENOENT);
		else
			CHECK_EQ(status[i], page_node(map + i * PAGE));
	}
	CHECK_EQ(status[PAGES], -EFAULT);

	int nodes[PAGES + 1];
	for (int i = 0; i <= PAGES; i++)
		nodes[i] = target;
	memset(status, 0x55, sizeof(status));
	CHECK_EQ(move(getpid(), PAGES + 1, pages, nodes, status, MPOL_MF_MOVE), 0);
	const int want[PAGES + 1] = {target, target, -ENOENT, -ENOENT, target, -EFAULT};
	for (int i = 0; i <= PAGES; i++)
		CHECK_EQ(status[i], want[i]);
	memset(status, 0x55, sizeof(status));
	CHECK_EQ(move(0, PAGES + 1, pages, NULL, status, 0), 0);
	for (int i = 0; i <= PAGES; i++)
		CHECK_EQ(status[i], want[i]);
	CHECK_EQ(map[0] + map[PAGE] + map[4 * PAGE], 8);
	CHECK_OK(munmap(map, PAGES * PAGE));
}

/* Requests over more than one chunk of the kernel's, and a page shared
 * with a child that moves only when every page is asked for. */
static void move_between_nodes(void)
{
	enum { PAGES = 170 };
	char *map = mmap(NULL, PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(map != MAP_FAILED);
	static void *pages[PAGES];
	static int nodes[PAGES], status[PAGES];
	for (int i = 0; i < PAGES; i++) {
		map[i * PAGE] = (char)i;
		pages[i] = map + i * PAGE;
		nodes[i] = i % 2;
	}
	CHECK_EQ(move(0, PAGES, pages, nodes, status, MPOL_MF_MOVE), 0);
	for (int i = 0; i < PAGES; i++) {
		CHECK_EQ(status[i], i % 2);
		CHECK_EQ(page_node(map + i * PAGE), i % 2);
		CHECK_EQ(map[i * PAGE], (char)i);
	}

	/* Page 0 (on node 0) is shared with a child until the child goes. */
	int hold[2];
	CHECK_OK(pipe(hold));
	pid_t child = fork();
	if (child == 0) {
		char c;
		close(hold[1]);
		_exit(read(hold[0], &c, 1) == 0 ? 0 : 1);
	}
	close(hold[0]);
	nodes[0] = 1;
	CHECK_EQ(move(0, 1, pages, nodes, status, MPOL_MF_MOVE), 0);
	CHECK_EQ(status[0], -EACCES);
	CHECK_EQ(page_node(map), 0);
	CHECK_EQ(move(0, 1, pages, nodes, status, MPOL_MF_MOVE_ALL), 0);
	CHECK_EQ(status[0], 1);
	close(hold[1]);
	int wstatus = -1;
	CHECK_EQ(waitpid(child, &wstatus, 0), child);
	CHECK(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
	CHECK_EQ(page_node(map), 1);
	CHECK_EQ(map[0], 0);
	CHECK_OK(munmap(map, PAGES * PAGE));
}

/* Sets node nid's pool of 2 MiB pages to count; false when it could not
 * be filled. */
static int node_pool(int nid, long count)
{
	char path[128], text[32];
	snprintf(path, sizeof(path), NODE_POOL, nid);
	snprintf(text, sizeof(text), "%ld", count);
	if (put(path, text) < 0 || slurp_line(path, text, sizeof(text)) < 0)
		return 0;
	return atol(text) == count;
}

/* A huge page moves whole between the nodes, by move_pages and by mbind's
 * moves; an address inside it that is not its start is refused. */
static void move_huge_pages(void)
{
	if (!node_pool(0, 2) || !node_pool(1, 2)) {
		printf("page_moves: no room for huge pages on both nodes, their moves are skipped\n");
		node_pool(0, 0);
		node_pool(1, 0);
		return;
	}
	char *map = mmap(NULL, HUGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB_FLAG, -1, 0);
	CHECK(map != MAP_FAILED);
	for (unsigned long off = 0; off < HUGE; off += PAGE)
		map[off] = (char)(off / PAGE + 3);
	const int from = page_node(map), to = !from;
	CHECK(from == 0 || from == 1);

	void *pages[2] = {map + PAGE, map};
	int nodes[2] = {to, to}, status[2] = {0x55, 0x55};
	CHECK_EQ(move(0, 2, pages, nodes, status, MPOL_MF_MOVE), 0);
	CHECK_EQ(status[0], -EACCES);
	CHECK_EQ(status[1], to);
	CHECK_EQ(page_node(map), to);
	CHECK_EQ(page_node(map + HUGE - PAGE), to);
	/* Where it is now, asked without moving. */
	CHECK_EQ(move(0, 2, pages, NULL, status, 0), 0);
	CHECK_EQ(status[0], to);
	CHECK_EQ(status[1], to);

	/* Bound back to the first node, the page follows. */
	unsigned long back = 1UL << from;
	CHECK_OK(syscall(NR_MBIND, map, HUGE, MPOL_BIND, &back, 65, MPOL_MF_MOVE | MPOL_MF_STRICT));
	CHECK_EQ(page_node(map), from);
	unsigned long bad = 0;
	for (unsigned long off = 0; off < HUGE; off += PAGE)
		bad += map[off] != (char)(off / PAGE + 3);
	CHECK_EQ(bad, 0UL);
	/* Strict alone now finds it on the wrong node. */
	unsigned long away = 1UL << to;
	CHECK_ERR(syscall(NR_MBIND, map, HUGE, MPOL_BIND, &away, 65, MPOL_MF_STRICT), EIO);
	CHECK_OK(munmap(map, HUGE));
	CHECK(node_pool(0, 0));
	CHECK(node_pool(1, 0));
}

int main(void)
{
	test_mount_unless("/sys/devices", "/sys", 0755, "sysfs");
	char online[64];
	int nodes = 1;
	if (slurp_line("/sys/devices/system/node/online", online, sizeof(online)) >= 0 && !strcmp(online, "0-1"))
		nodes = 2;
	printf("page_moves: %d node(s)\n", nodes);
	migrate_bad_input();
	move_bad_input();
	move_own_pages(nodes == 2 ? 1 : 0);
	if (nodes == 2) {
		migrate_own_pages();
		move_between_nodes();
		move_huge_pages();
	} else
		printf("page_moves: one node, the moves between nodes are skipped\n");
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
