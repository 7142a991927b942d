/*
 * Memory policies through set_mempolicy, get_mempolicy and mbind: the
 * errors of bad modes, flags, node masks and ranges; a task policy read
 * back and inherited by a child; a bound mapping whose pages land on the
 * bound node (node 1 when the machine has two nodes) and an interleaved
 * one whose pages alternate by offset; a strict bind that finds pages on
 * another node and changes nothing, and binds that move the pages; policies that follow a cpuset whose
 * nodes are narrowed, and pages that follow them with memory_migrate.
 */
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define NR_MBIND 237
#define NR_SET_MEMPOLICY 238
#define NR_GET_MEMPOLICY 239

enum { MPOL_DEFAULT, MPOL_PREFERRED, MPOL_BIND, MPOL_INTERLEAVE, MPOL_LOCAL };
#define MPOL_F_STATIC_NODES (1 << 15)
#define MPOL_F_RELATIVE_NODES (1 << 14)
#define MPOL_F_NODE 1
#define MPOL_F_ADDR 2
#define MPOL_F_MEMS_ALLOWED 4
#define MPOL_MF_STRICT 1
#define MPOL_MF_MOVE 2
#define MPOL_MF_MOVE_ALL 4

#define PAGE 4096UL

static long set_policy(int mode, const unsigned long *mask, unsigned long maxnode)
{
	return syscall(NR_SET_MEMPOLICY, mode, mask, maxnode);
}

static long get_policy(int *mode, unsigned long *mask, unsigned long maxnode, void *addr, unsigned long flags)
{
	return syscall(NR_GET_MEMPOLICY, mode, mask, maxnode, addr, flags);
}

static long bind_range(void *start, unsigned long len, unsigned long mode, const unsigned long *mask,
		       unsigned long maxnode, unsigned int flags)
{
	return syscall(NR_MBIND, start, len, mode, mask, maxnode, flags);
}

/* The node of the page at addr, faulted in; -1 on failure. */
static int page_node(void *addr)
{
	int node = -1;
	if (get_policy(&node, NULL, 0, addr, MPOL_F_NODE | MPOL_F_ADDR))
		return -1;
	return node;
}

static unsigned long big_mask[600];

static void bad_input(void)
{
	unsigned long node0 = 1;
	/* Modes and mode flags. */
	CHECK_ERR(set_policy(5, &node0, 65), EINVAL);
	CHECK_ERR(set_policy(-1, &node0, 65), EINVAL);
	CHECK_ERR(set_policy(MPOL_BIND | MPOL_F_STATIC_NODES | MPOL_F_RELATIVE_NODES, &node0, 65), EINVAL);
	/* Node sets: empty where one is needed, given where none is allowed,
	 * only nodes that do not exist, too long, past the 64 known nodes,
	 * unreadable. */
	unsigned long none = 0, node5 = 1UL << 5;
	CHECK_ERR(set_policy(MPOL_BIND, &none, 65), EINVAL);
	CHECK_ERR(set_policy(MPOL_INTERLEAVE, NULL, 0), EINVAL);
	CHECK_ERR(set_policy(MPOL_LOCAL, &node0, 65), EINVAL);
	CHECK_ERR(set_policy(MPOL_DEFAULT, &node0, 65), EINVAL);
	CHECK_ERR(set_policy(MPOL_PREFERRED | MPOL_F_STATIC_NODES, &none, 65), EINVAL);
	CHECK_ERR(set_policy(MPOL_BIND, &node5, 65), EINVAL);
	big_mask[0] = 1;
	CHECK_ERR(set_policy(MPOL_BIND, big_mask, 32770), EINVAL);
	CHECK_OK(set_policy(MPOL_BIND, big_mask, 32769));
	big_mask[1] = 1;
	CHECK_ERR(set_policy(MPOL_BIND, big_mask, 129), EINVAL);
	/* Bit 64 lies beyond maxnode - 1 = 64 bits: not read. */
	CHECK_OK(set_policy(MPOL_BIND, big_mask, 65));
	big_mask[1] = 0;
	/* maxnode 1 means no bits: an empty set. */
	CHECK_ERR(set_policy(MPOL_BIND, &node0, 1), EINVAL);
	CHECK_OK(set_policy(MPOL_LOCAL, &node0, 1));
	/* maxnode 0 wraps to more bits than any mask may have. */
	CHECK_ERR(set_policy(MPOL_LOCAL, &node0, 0), EINVAL);
	CHECK_ERR(set_policy(MPOL_BIND, (unsigned long *)8, 65), EFAULT);
	CHECK_OK(set_policy(MPOL_DEFAULT, NULL, 0));

	/* get_mempolicy's flags, mask length and address. */
	int mode = -1;
	unsigned long mask[2];
	CHECK_ERR(get_policy(&mode, NULL, 0, NULL, 8), EINVAL);
	CHECK_ERR(get_policy(&mode, NULL, 0, NULL, MPOL_F_MEMS_ALLOWED | MPOL_F_NODE), EINVAL);
	CHECK_ERR(get_policy(&mode, mask, 63, NULL, 0), EINVAL);
	CHECK_ERR(get_policy(&mode, mask, 64 * 600, NULL, 0), EINVAL);
	CHECK_ERR(get_policy(&mode, NULL, 0, &mode, 0), EINVAL);
	CHECK_ERR(get_policy(&mode, NULL, 0, (void *)PAGE, MPOL_F_ADDR), EFAULT);
	CHECK_ERR(get_policy((int *)8, NULL, 0, NULL, 0), EFAULT);
	/* Without an interleave task policy there is no next node. */
	CHECK_ERR(get_policy(&mode, NULL, 0, NULL, MPOL_F_NODE), EINVAL);

	/* mbind: unaligned start, unknown flags and modes, holes. */
	char *map = mmap(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(map != MAP_FAILED);
	CHECK_ERR(bind_range(map + 1, PAGE, MPOL_BIND, &node0, 65, 0), EINVAL);
	CHECK_ERR(bind_range(map, PAGE, MPOL_BIND, &node0, 65, 8), EINVAL);
	CHECK_ERR(bind_range(map, PAGE, MPOL_BIND, &node0, 65, 0x100), EINVAL);
	CHECK_ERR(bind_range(map, PAGE, 7, &node0, 65, 0), EINVAL);
	CHECK_ERR(bind_range(map, PAGE, 1UL << 32 | MPOL_BIND, &node0, 65, 0), EINVAL);
	CHECK_ERR(bind_range(map, PAGE, MPOL_BIND | MPOL_F_STATIC_NODES | MPOL_F_RELATIVE_NODES, &node0, 65, 0),
		  EINVAL);
	CHECK_ERR(bind_range(map, PAGE, MPOL_BIND, &none, 65, 0), EINVAL);
	CHECK_ERR(bind_range(map, (unsigned long)-2 * PAGE, MPOL_BIND, &node0, 65, 0), EINVAL);
	CHECK_OK(bind_range(map, 0, MPOL_BIND, &node0, 65, 0));
	CHECK_OK(munmap(map + PAGE, PAGE));
	CHECK_ERR(bind_range(map, 3 * PAGE, MPOL_BIND, &node0, 65, 0), EFAULT);
	/* The default policy allows holes. */
	CHECK_OK(bind_range(map, 3 * PAGE, MPOL_DEFAULT, NULL, 0, 0));
	/* Nothing mapped at the start. */
	CHECK_ERR(bind_range(map + PAGE, PAGE, MPOL_BIND, &node0, 65, 0), EFAULT);
	CHECK_OK(munmap(map, 3 * PAGE));

	/* Moving every page needs CAP_SYS_NICE: a child without it. */
	pid_t pid = fork();
	if (pid == 0) {
		char *m = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		if (m == MAP_FAILED || setuid(65534))
			_exit(2);
		errno = 0;
		long r = bind_range(m, PAGE, MPOL_BIND, &node0, 65, MPOL_MF_MOVE_ALL);
		_exit(r == -1 && errno == EPERM ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
}

static void task_policy(int nodes)
{
	int mode = -1;
	unsigned long mask[2] = {~0UL, ~0UL};
	unsigned long all = nodes == 2 ? 3 : 1;

	/* The default: mode 0, no nodes. */
	CHECK_OK(get_policy(&mode, mask, 128, NULL, 0));
	CHECK_EQ(mode, MPOL_DEFAULT);
	CHECK_EQ(mask[0], 0);
	CHECK_EQ(mask[1], 0);

	/* The allowed nodes. */
	CHECK_OK(get_policy(&mode, mask, 65, NULL, MPOL_F_MEMS_ALLOWED));
	CHECK_EQ(mode, 0);
	CHECK_EQ(mask[0] & all, all);

	/* Local: stored as preferred without a node. */
	CHECK_OK(set_policy(MPOL_LOCAL, NULL, 0));
	CHECK_OK(get_policy(&mode, mask, 65, NULL, 0));
	CHECK_EQ(mode, MPOL_PREFERRED);
	CHECK_EQ(mask[0], 0);

	/* Interleave: the next node is the lowest of the set. A static
	 * flag keeps the user's mask, nodes that do not exist included. */
	unsigned long set = all | 1UL << 7;
	CHECK_OK(set_policy(MPOL_INTERLEAVE | MPOL_F_STATIC_NODES, &set, 65));
	CHECK_OK(get_policy(&mode, mask, 65, NULL, 0));
	CHECK_EQ(mode, MPOL_INTERLEAVE | MPOL_F_STATIC_NODES);
	CHECK_EQ(mask[0], set);
	CHECK_OK(get_policy(&mode, NULL, 0, NULL, MPOL_F_NODE));
	CHECK_EQ(mode, 0);

	/* A child inherits the policy. */
	pid_t pid = fork();
	if (pid == 0) {
		int m = -1;
		unsigned long got = 0;
		if (get_policy(&m, &got, 65, NULL, 0))
			_exit(2);
		_exit(m == (MPOL_INTERLEAVE | MPOL_F_STATIC_NODES) && got == set ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);

	unsigned long last = nodes == 2 ? 2 : 1;
	CHECK_OK(set_policy(MPOL_PREFERRED, &last, 65));
	CHECK_OK(get_policy(&mode, mask, 65, NULL, 0));
	CHECK_EQ(mode, MPOL_PREFERRED);
	CHECK_EQ(mask[0], last);

	CHECK_OK(set_policy(MPOL_DEFAULT, NULL, 0));
	CHECK_OK(get_policy(&mode, NULL, 0, NULL, 0));
	CHECK_EQ(mode, MPOL_DEFAULT);
}

/* The numa_maps line of the mapping at addr contains want. */
static int numa_maps_has(void *addr, const char *want)
{
	static char text[65536];
	if (slurp("/proc/self/numa_maps", text, sizeof(text)) < 0)
		return 0;
	char key[32];
	snprintf(key, sizeof(key), "%08lx ", (unsigned long)addr);
	char *line = strstr(text, key);
	if (!line)
		return 0;
	char *end = strchr(line, '\n');
	if (end)
		*end = 0;
	int found = strstr(line, want) != NULL;
	if (!found)
		printf("numa_maps: '%s' lacks '%s'\n", line, want);
	return found;
}

static void bound_mapping(int nodes)
{
	const int target = nodes == 2 ? 1 : 0;
	unsigned long tmask = 1UL << target;
	enum { PAGES = 16 };
	char *map = mmap(NULL, PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(map != MAP_FAILED);

	/* The middle of the mapping is bound: it becomes its own mapping. */
	CHECK_OK(bind_range(map + 4 * PAGE, 8 * PAGE, MPOL_BIND, &tmask, 65, 0));
	int mode = -1;
	unsigned long mask = 0;
	CHECK_OK(get_policy(&mode, &mask, 65, map + 4 * PAGE, MPOL_F_ADDR));
	CHECK_EQ(mode, MPOL_BIND);
	CHECK_EQ(mask, tmask);
	CHECK_OK(get_policy(&mode, &mask, 65, map, MPOL_F_ADDR));
	CHECK_EQ(mode, MPOL_DEFAULT);
	CHECK_OK(get_policy(&mode, &mask, 65, map + 12 * PAGE, MPOL_F_ADDR));
	CHECK_EQ(mode, MPOL_DEFAULT);
	char want[16];
	snprintf(want, sizeof(want), "bind:%d", target);
	CHECK(numa_maps_has(map + 4 * PAGE, want));

	for (int i = 4; i < 12; i++) {
		map[i * PAGE] = (char)i;
		CHECK_EQ(page_node(map + i * PAGE), target);
	}
	/* Binding the same range again with the same policy changes nothing. */
	CHECK_OK(bind_range(map + 4 * PAGE, 8 * PAGE, MPOL_BIND, &tmask, 65, MPOL_MF_STRICT));

	/* Pages on the bound node satisfy a strict bind to it; pages of the
	 * other node make a strict bind without moving fail, and its policy
	 * is not set. */
	if (nodes == 2) {
		unsigned long node0 = 1;
		CHECK_ERR(bind_range(map + 4 * PAGE, 8 * PAGE, MPOL_BIND, &node0, 65, MPOL_MF_STRICT), EIO);
		CHECK_OK(get_policy(&mode, &mask, 65, map + 4 * PAGE, MPOL_F_ADDR));
		CHECK_EQ(mode, MPOL_BIND);
		CHECK_EQ(mask, tmask);

		/* With the move flag the pages follow the new policy, their
		 * contents with them. */
		CHECK_OK(bind_range(map + 4 * PAGE, 8 * PAGE, MPOL_BIND, &node0, 65, MPOL_MF_MOVE | MPOL_MF_STRICT));
		for (int i = 4; i < 12; i++) {
			CHECK_EQ(page_node(map + i * PAGE), 0);
			CHECK_EQ(map[i * PAGE], i);
		}
		CHECK_OK(bind_range(map + 4 * PAGE, 8 * PAGE, MPOL_BIND, &tmask, 65, MPOL_MF_MOVE_ALL));
		for (int i = 4; i < 12; i++) {
			CHECK_EQ(page_node(map + i * PAGE), 1);
			CHECK_EQ(map[i * PAGE], i);
		}
	}

	/* Back to the default: the mappings merge again. */
	CHECK_OK(bind_range(map, PAGES * PAGE, MPOL_DEFAULT, NULL, 0, 0));
	CHECK_OK(get_policy(&mode, NULL, 0, map + 4 * PAGE, MPOL_F_ADDR));
	CHECK_EQ(mode, MPOL_DEFAULT);
	CHECK_OK(munmap(map, PAGES * PAGE));

	/* Interleaving by offset: an anonymous mapping's offset is its
	 * address in pages, so consecutive pages alternate between the
	 * nodes, page p of the address space on node p mod 2. */
	if (nodes == 2) {
		unsigned long both = 3;
		map = mmap(NULL, 8 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		CHECK(map != MAP_FAILED);
		CHECK_OK(bind_range(map, 8 * PAGE, MPOL_INTERLEAVE, &both, 65, 0));
		for (int i = 0; i < 8; i++) {
			map[i * PAGE] = 1;
			CHECK_EQ(page_node(map + i * PAGE), (int)(((unsigned long)map / PAGE + i) % 2));
		}
		CHECK(numa_maps_has(map, "interleave:0-1"));
		CHECK_OK(munmap(map, 8 * PAGE));

		/* A task bound to node 1 takes its pages there too. */
		unsigned long node1 = 2;
		CHECK_OK(set_policy(MPOL_BIND, &node1, 65));
		map = mmap(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		CHECK(map != MAP_FAILED);
		for (int i = 0; i < 4; i++) {
			map[i * PAGE] = 1;
			CHECK_EQ(page_node(map + i * PAGE), 1);
		}
		CHECK_OK(set_policy(MPOL_DEFAULT, NULL, 0));
		CHECK_OK(munmap(map, 4 * PAGE));
	}
}

#define CS_DIR "/mempolicy_cpuset"

/* Child of cpuset_rebind: in a cpuset of nodes 0-1, narrowed to node 1. */
static int rebind_child(void)
{
	char text[32];
	snprintf(text, sizeof(text), "%d\n", (int)getpid());
	if (write_text(CS_DIR "/p/tasks", text) < 0)
		return 2;
	unsigned long both = 3, node0 = 1;
	char *map = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (map == MAP_FAILED || set_policy(MPOL_BIND, &both, 65) || bind_range(map, PAGE, MPOL_BIND, &node0, 65, 0))
		return 3;
	if (write_text(CS_DIR "/p/cpuset.mems", "1") < 0)
		return 4;
	int mode = -1;
	unsigned long mask = 0;
	if (get_policy(&mode, &mask, 65, NULL, 0) || mode != MPOL_BIND || mask != 2) {
		printf("task policy after the rebind: mode %d nodes %#lx\n", mode, mask);
		return 5;
	}
	if (get_policy(&mode, &mask, 65, map, MPOL_F_ADDR) || mode != MPOL_BIND || mask != 2) {
		printf("range policy after the rebind: mode %d nodes %#lx\n", mode, mask);
		return 6;
	}
	map[0] = 1;
	if (page_node(map) != 1)
		return 7;
	return 0;
}

/* Child of cpuset_rebind: in a cpuset of node 0 whose pages follow its
 * nodes, moved to node 1. */
static int migrate_child(void)
{
	char text[32];
	snprintf(text, sizeof(text), "%d\n", (int)getpid());
	if (write_text(CS_DIR "/p/tasks", text) < 0)
		return 2;
	enum { PAGES = 4 };
	char *map = mmap(NULL, PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (map == MAP_FAILED)
		return 3;
	for (int i = 0; i < PAGES; i++) {
		map[i * PAGE] = (char)(i + 1);
		if (page_node(map + i * PAGE) != 0)
			return 4;
	}
	if (write_text(CS_DIR "/p/cpuset.mems", "1") < 0)
		return 5;
	for (int i = 0; i < PAGES; i++) {
		if (page_node(map + i * PAGE) != 1 || map[i * PAGE] != (char)(i + 1)) {
			printf("page %d on node %d after the move\n", i, page_node(map + i * PAGE));
			return 6;
		}
	}
	return 0;
}

/* Narrowing a cpuset's nodes rebinds its tasks' policies and those of
 * their mappings; with memory_migrate set, its tasks' pages move to the
 * new nodes. */
static void cpuset_rebind(void)
{
	mkdir(CS_DIR, 0755);
	/* A cpuset hierarchy unmounted just before goes away a little later. */
	int r = -1;
	for (int i = 0; i < 100000 && r == -1; i++) {
		r = mount("cgroup", CS_DIR, "cgroup", 0, "cpuset");
		if (r == -1 && errno != EBUSY)
			break;
		if (r == -1)
			sched_yield();
	}
	CHECK_OK(r);
	if (r)
		return;
	CHECK_OK(mkdir(CS_DIR "/p", 0755));
	CHECK_OK(write_text(CS_DIR "/p/cpuset.cpus", "0-1"));
	CHECK_OK(write_text(CS_DIR "/p/cpuset.mems", "0-1"));
	pid_t pid = fork();
	if (pid == 0)
		_exit(rebind_child());
	CHECK_CHILD_OK(pid);
	CHECK_OK(write_text(CS_DIR "/p/cpuset.mems", "0"));
	CHECK_OK(write_text(CS_DIR "/p/cpuset.memory_migrate", "1"));
	pid = fork();
	if (pid == 0)
		_exit(migrate_child());
	CHECK_CHILD_OK(pid);
	r = -1;
	for (int i = 0; i < 100000 && r == -1; i++) {
		r = rmdir(CS_DIR "/p");
		if (r == -1 && errno != EBUSY)
			break;
		if (r == -1)
			sched_yield();
	}
	CHECK_OK(r);
	CHECK_OK(umount(CS_DIR));
	CHECK_OK(rmdir(CS_DIR));
}

int main(void)
{
	test_mount_unless("/sys/devices", "/sys", 0755, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	char online[64];
	int nodes = 1;
	if (slurp_line("/sys/devices/system/node/online", online, sizeof(online)) >= 0 && !strcmp(online, "0-1"))
		nodes = 2;
	printf("mempolicy_calls: %d node(s)\n", nodes);
	bad_input();
	task_policy(nodes);
	bound_mapping(nodes);
	if (nodes == 2)
		cpuset_rebind();
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
