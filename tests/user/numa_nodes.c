/*
 * Memory nodes as user space sees them under /sys/devices/system/node:
 * the root's node lists, and each online node's processors, memory,
 * counters and distances. On one node: node0 alone, at distance 10. On
 * the two-node machine of its boot test (processor 0 and 256 MiB on each
 * node, SLIT distance 21): node0 and node1 with one processor each, about
 * half the memory each, and distances "10 21" and "21 10".
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/stat.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define NODE_ROOT "/sys/devices/system/node"

static char text[16384];

static const char *read_line(const char *path)
{
	if (slurp_line(path, text, sizeof(text)) < 0) {
		printf("%s: cannot read (errno %d)\n", path, errno);
		text[0] = 0;
	}
	return text;
}

static void expect_line(const char *path, const char *want)
{
	const char *got = read_line(path);
	if (strcmp(got, want))
		printf("%s: '%s', expected '%s'\n", path, got, want);
	CHECK(!strcmp(got, want));
}

/* The value in kB of one "Node N NAME: V kB" line of a node's meminfo. */
/* A field of the node's meminfo as last read by read_meminfo. */
static long meminfo_field(int nid, const char *name)
{
	char key[64];
	snprintf(key, sizeof(key), "Node %d %s:", nid, name);
	char *line = strstr(text, key);
	return line ? atol(line + strlen(key)) : -1;
}

/* Reads the node's meminfo once, so that its fields come from one
 * moment (memory is allocated and freed meanwhile). */
static int read_meminfo(int nid)
{
	char path[64];
	snprintf(path, sizeof(path), NODE_ROOT "/node%d/meminfo", nid);
	return slurp(path, text, sizeof(text)) < 0 ? -1 : 0;
}

static long meminfo_kb(int nid, const char *name)
{
	return read_meminfo(nid) < 0 ? -1 : meminfo_field(nid, name);
}

static void node_files_are_read_only_and_complete(int nid)
{
	static const char *const files[] = {"cpumap", "cpulist", "meminfo", "numastat", "distance", "vmstat"};
	for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		char path[96];
		struct stat st;
		snprintf(path, sizeof(path), NODE_ROOT "/node%d/%s", nid, files[i]);
		CHECK_OK(stat(path, &st));
		CHECK_EQ(st.st_mode & 0777, 0444);
		CHECK_ERR(open(path, O_WRONLY), EACCES);
	}
	char path[96];
	snprintf(path, sizeof(path), NODE_ROOT "/node%d/numastat", nid);
	CHECK(slurp(path, text, sizeof(text)) > 0);
	CHECK(strstr(text, "numa_hit ") == text);
	CHECK(strstr(text, "\nother_node ") != NULL);
	snprintf(path, sizeof(path), NODE_ROOT "/node%d/vmstat", nid);
	CHECK(slurp(path, text, sizeof(text)) > 0);
	CHECK(strstr(text, "nr_free_pages ") == text);
	CHECK(strstr(text, "\nnr_free_cma ") != NULL);
	/* A node's memory: some of it in use, the rest free. */
	CHECK_EQ(read_meminfo(nid), 0);
	long total = meminfo_field(nid, "MemTotal"), freekb = meminfo_field(nid, "MemFree"),
	     used = meminfo_field(nid, "MemUsed");
	CHECK(total > 0);
	CHECK(freekb > 0 && freekb < total);
	CHECK_EQ(used, total - freekb);
	CHECK(meminfo_kb(nid, "AnonHugePages") >= 0);
}

static void one_node(void)
{
	expect_line(NODE_ROOT "/possible", "0");
	expect_line(NODE_ROOT "/has_normal_memory", "0");
	expect_line(NODE_ROOT "/node0/distance", "10");
	node_files_are_read_only_and_complete(0);
	struct stat st;
	CHECK_ERR(stat(NODE_ROOT "/node1", &st), ENOENT);
	unsigned int cpu = ~0u, node = ~0u;
	CHECK_OK(syscall(SYS_getcpu, &cpu, &node, NULL));
	CHECK_EQ(node, 0);
}

/* getcpu names the node of the processor the caller runs on. */
static void getcpu_reports_the_node_of(int want_cpu, unsigned int want_node)
{
	cpu_set_t set;
	CPU_ZERO(&set);
	CPU_SET(want_cpu, &set);
	CHECK_OK(sched_setaffinity(0, sizeof(set), &set));
	unsigned int cpu = ~0u, node = ~0u;
	for (;;) {
		CHECK_OK(syscall(SYS_getcpu, &cpu, &node, NULL));
		if (cpu == (unsigned int)want_cpu)
			break;
		sched_yield();
	}
	CHECK_EQ(node, want_node);
}

static void two_nodes(void)
{
	expect_line(NODE_ROOT "/possible", "0-1");
	expect_line(NODE_ROOT "/has_normal_memory", "0-1");
	expect_line(NODE_ROOT "/has_cpu", "0-1");
	expect_line(NODE_ROOT "/node0/cpulist", "0");
	expect_line(NODE_ROOT "/node1/cpulist", "1");
	/* 512 processor bits in 32-bit groups; processor 1 is bit 1. */
	const char *map = read_line(NODE_ROOT "/node1/cpumap");
	CHECK_EQ(strlen(map), 16 * 8 + 15);
	CHECK(!strcmp(map + strlen(map) - 9, ",00000002"));
	expect_line(NODE_ROOT "/node0/distance", "10 21");
	expect_line(NODE_ROOT "/node1/distance", "21 10");
	/* Each node holds about 256 MiB; the kernel's own data sits in node 0. */
	for (int nid = 0; nid < 2; nid++) {
		node_files_are_read_only_and_complete(nid);
		long total = meminfo_kb(nid, "MemTotal");
		CHECK(total > 128 * 1024 && total <= 256 * 1024);
	}
	/* The processors link to their nodes and back. */
	struct stat st;
	CHECK_OK(stat(NODE_ROOT "/node1/cpu1", &st));
	CHECK_OK(stat("/sys/devices/system/cpu/cpu1/node1", &st));
	CHECK_OK(stat("/sys/devices/system/cpu/cpu0/node0", &st));
	CHECK_ERR(stat(NODE_ROOT "/node0/cpu1", &st), ENOENT);
	getcpu_reports_the_node_of(1, 1);
	getcpu_reports_the_node_of(0, 0);
}

int main(void)
{
	test_mount_unless("/sys/devices", "/sys", 0755, "sysfs");
	const char *online = read_line(NODE_ROOT "/online");
	if (!strcmp(online, "0-1"))
		two_nodes();
	else if (!strcmp(online, "0"))
		one_node();
	else {
		printf("online nodes: '%s'\n", online);
		CHECK(0);
	}
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
