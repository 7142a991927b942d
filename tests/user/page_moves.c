/*
 * Moving a process's pages between nodes: migrate_pages of the caller's
 * own pages from one node to the other, and its errors for bad node
 * masks, a missing process and one the caller may not touch. The moves
 * themselves need two nodes; on one node only the errors are checked.
 */
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define NR_GET_MEMPOLICY 239
#define NR_MIGRATE_PAGES 256

#define MPOL_F_NODE 1
#define MPOL_F_ADDR 2

#define PAGE 4096UL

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

int main(void)
{
	test_mount_unless("/sys/devices", "/sys", 0755, "sysfs");
	char online[64];
	int nodes = 1;
	if (slurp_line("/sys/devices/system/node/online", online, sizeof(online)) >= 0 && !strcmp(online, "0-1"))
		nodes = 2;
	printf("page_moves: %d node(s)\n", nodes);
	migrate_bad_input();
	if (nodes == 2)
		migrate_own_pages();
	else
		printf("page_moves: one node, the moves between nodes are skipped\n");
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
