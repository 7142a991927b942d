/* Benchmark, run as /init (rdinit=/tests/helper-bench-numa) under -icount
 * on a machine of two nodes with a 128 MiB module plugged at 4 GiB on
 * node 1: the guest instructions (time-stamp counter ticks) of one page
 * moved by move_pages between the nodes, averaged over 1024 pages moved
 * there and back, and of one 128 MiB block onlined through its "state"
 * file (the module added through the test-only debugfs file first, the
 * block taken offline again between rounds); then the machine powers
 * off. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "file_text.h"
#include "bench_tsc.h"

#define NR_MOVE_PAGES 279
#define PAGES 1024
#define PAGE 4096UL
#define ROUNDS 4
#define BLOCK_STATE "/sys/devices/system/memory/memory32/state"

static void *addrs[PAGES];
static int nodes[PAGES], status[PAGES];

/* Moves every page to node; the instructions taken, or 0 when a page
 * did not land there. */
static unsigned long long move_all(int node)
{
	for (int i = 0; i < PAGES; i++)
		nodes[i] = node;
	unsigned long long start = rdtsc();
	long ret = syscall(NR_MOVE_PAGES, 0, PAGES, addrs, nodes, status, 0);
	unsigned long long end = rdtsc();
	if (ret)
		return 0;
	for (int i = 0; i < PAGES; i++)
		if (status[i] != node)
			return 0;
	return end - start;
}

static void page_moves(void)
{
	char *map = mmap(NULL, PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (map == MAP_FAILED) {
		printf("bench: move_pages: not measured (no mapping)\n");
		return;
	}
	for (int i = 0; i < PAGES; i++) {
		map[i * PAGE] = (char)i;
		addrs[i] = map + i * PAGE;
	}
	/* Start on node 0, untimed. */
	if (!move_all(0)) {
		printf("bench: move_pages: not measured (pages not placed)\n");
		return;
	}
	unsigned long long there = move_all(1), back = move_all(0);
	if (!there || !back)
		printf("bench: move_pages: not measured (pages did not move)\n");
	else
		printf("bench: one page moved by move_pages between two nodes: %llu guest instructions\n",
		       (there + back) / (2 * PAGES));
	munmap(map, PAGES * PAGE);
}

static void block_onlining(void)
{
	/* The firmware's memory device may have added the module at boot
	 * (EEXIST); its block is then taken offline before the rounds. */
	const int added = write_text_error("/sys/kernel/debug/memory_hotplug/add", "0x100000000 0x8000000 1\n");
	if (added && added != EEXIST) {
		printf("bench: 128 MiB block onlined: not measured (the module was not added)\n");
		return;
	}
	if (added == EEXIST)
		write_text(BLOCK_STATE, "offline\n");
	unsigned long long total = 0;
	for (int round = 0; round < ROUNDS; round++) {
		unsigned long long start = rdtsc();
		int ok = write_text(BLOCK_STATE, "online_movable\n") == 0;
		total += rdtsc() - start;
		if (!ok || write_text(BLOCK_STATE, "offline\n") < 0) {
			printf("bench: 128 MiB block onlined: not measured (round %d failed)\n", round);
			return;
		}
	}
	printf("bench: one 128 MiB block onlined: %llu guest instructions\n", total / ROUNDS);
}

int main(void)
{
	mkdir("/sys", 0755);
	mount("sysfs", "/sys", "sysfs", 0, NULL);
	mount("debugfs", "/sys/kernel/debug", "debugfs", 0, NULL);
	page_moves();
	block_onlining();
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	return 0;
}
