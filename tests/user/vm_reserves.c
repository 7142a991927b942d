/*
 * The memory sysctls behind the watermarks and reserves, through their
 * /proc/sys/vm files: out-of-range or unreadable text is refused with
 * EINVAL and leaves the old value readable; accepted values read back and
 * change what /proc/zoneinfo reports; the zone-list order takes only the
 * names it knows; of the commit limit's two settings the last one written
 * decides CommitLimit in /proc/meminfo.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"

#define VM "/proc/sys/vm/"

static void refused(void)
{
	static const struct {
		const char *name;
		const char *text;
	} cases[] = {
		{"min_free_kbytes", "-1"},
		{"min_free_kbytes", "many"},
		{"percpu_pagelist_fraction", "1"},
		{"percpu_pagelist_fraction", "7"},
		{"percpu_pagelist_fraction", "-8"},
		{"min_unmapped_ratio", "101"},
		{"min_unmapped_ratio", "-1"},
		{"min_slab_ratio", "101"},
		{"min_slab_ratio", "x"},
		{"zone_reclaim_mode", "-1"},
		{"lowmem_reserve_ratio", "x"},
	};
	char path[128];
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		snprintf(path, sizeof(path), VM "%s", cases[i].name);
		long before = read_number(path);
		errno = 0;
		int ret = write_text(path, cases[i].text);
		if (ret != -1 || errno != EINVAL)
			printf("%s <- %s: %d errno %d\n", cases[i].name, cases[i].text, ret, errno);
		CHECK(ret == -1 && errno == EINVAL);
		CHECK_EQ(read_number(path), before);
	}
}

/* The value every zone of node 0 reports on its line name in zoneinfo,
 * summed. */
static long zoneinfo_sum(const char *name)
{
	const char *text = read_text("/proc/zoneinfo");
	long sum = 0;
	size_t len = strlen(name);
	for (const char *p = text; (p = strstr(p, name)) != NULL; p += len) {
		if (p > text && p[-1] != ' ')
			continue;
		if (p[len] != ' ')
			continue;
		sum += atol(p + len);
	}
	return sum;
}

static void accepted(void)
{
	long saved = read_number(VM "min_free_kbytes");
	CHECK(saved > 0);
	long min_before = zoneinfo_sum("min");
	CHECK_OK(write_text(VM "min_free_kbytes", "8192"));
	CHECK_EQ(read_number(VM "min_free_kbytes"), 8192);
	long min_after = zoneinfo_sum("min");
	/* 8192 KiB is 2048 pages, spread over the zones with rounding down. */
	if (min_after < 2000 || min_after > 2048)
		printf("min watermarks %ld before, %ld after\n", min_before, min_after);
	CHECK(min_after >= 2000 && min_after <= 2048);
	char text[32];
	snprintf(text, sizeof(text), "%ld", saved);
	CHECK_OK(write_text(VM "min_free_kbytes", text));
	CHECK_EQ(zoneinfo_sum("min"), min_before);

	CHECK_OK(write_text(VM "min_unmapped_ratio", "100"));
	CHECK_EQ(read_number(VM "min_unmapped_ratio"), 100);
	CHECK_OK(write_text(VM "min_unmapped_ratio", "1"));
	CHECK_OK(write_text(VM "percpu_pagelist_fraction", "8"));
	CHECK_EQ(read_number(VM "percpu_pagelist_fraction"), 8);
	CHECK_OK(write_text(VM "percpu_pagelist_fraction", "0"));

	/* A ratio of 0 stands for 1 once the reserves are computed. */
	int r[3] = {-1, -1, -1};
	CHECK_OK(write_text(VM "lowmem_reserve_ratio", "0 256 32"));
	CHECK_EQ(sscanf(read_text(VM "lowmem_reserve_ratio"), "%d %d %d", &r[0], &r[1], &r[2]), 3);
	CHECK(r[0] == 1 && r[1] == 256 && r[2] == 32);
	CHECK_OK(write_text(VM "lowmem_reserve_ratio", "256 256 32"));
	CHECK_EQ(sscanf(read_text(VM "lowmem_reserve_ratio"), "%d %d %d", &r[0], &r[1], &r[2]), 3);
	CHECK(r[0] == 256 && r[1] == 256 && r[2] == 32);
}

static void zonelist_order(void)
{
	char before[32];
	snprintf(before, sizeof(before), "%s", read_text(VM "numa_zonelist_order"));
	CHECK(strcmp(before, "default\n") == 0);
	errno = 0;
	CHECK(write_text(VM "numa_zonelist_order", "x") == -1 && errno == EINVAL);
	CHECK(strcmp(read_text(VM "numa_zonelist_order"), before) == 0);
	CHECK_OK(write_text(VM "numa_zonelist_order", "Zone"));
	CHECK(strcmp(read_text(VM "numa_zonelist_order"), "Zone\n") == 0);
	CHECK_OK(write_text(VM "numa_zonelist_order", "default"));
	CHECK(strcmp(read_text(VM "numa_zonelist_order"), "default\n") == 0);
}

/* A /proc/meminfo line's value in kB. */
static long meminfo_kb(const char *name)
{
	const char *text = read_text("/proc/meminfo");
	const char *p = strstr(text, name);
	return p ? atol(p + strlen(name)) : -1;
}

static void commit_limit_settings(void)
{
	long ratio = read_number(VM "overcommit_ratio");
	long kbytes = read_number(VM "overcommit_kbytes");
	CHECK_EQ(ratio, 50);
	CHECK_EQ(kbytes, 0);
	long swap = meminfo_kb("SwapTotal:");
	long ram = meminfo_kb("MemTotal:");
	CHECK(swap >= 0 && ram > 0);

	/* KiB written last: the ratio reads 0 and the limit is that size. */
	CHECK_OK(write_text(VM "overcommit_kbytes", "65536"));
	CHECK_EQ(read_number(VM "overcommit_ratio"), 0);
	CHECK_EQ(meminfo_kb("CommitLimit:"), 65536 + swap);

	/* The ratio written last: the size reads 0 and a quarter of RAM
	 * decides (counted in pages, so within a page of the kB sum). */
	CHECK_OK(write_text(VM "overcommit_ratio", "25"));
	CHECK_EQ(read_number(VM "overcommit_kbytes"), 0);
	long limit = meminfo_kb("CommitLimit:") - swap;
	if (limit < ram / 4 - 4 || limit > ram / 4)
		printf("CommitLimit %ld kB of RAM %ld kB at ratio 25\n", limit, ram);
	CHECK(limit >= ram / 4 - 4 && limit <= ram / 4);

	CHECK_OK(write_text(VM "overcommit_ratio", "50"));
	CHECK_EQ(read_number(VM "overcommit_ratio"), 50);
	CHECK_EQ(read_number(VM "overcommit_kbytes"), 0);
}

int main(void)
{
	int own_proc = access("/proc/self", F_OK) != 0;
	if (own_proc) {
		mkdir("/proc", 0755);
		CHECK_OK(mount("proc", "/proc", "proc", 0, NULL));
	}
	refused();
	accepted();
	zonelist_order();
	commit_limit_settings();
	if (own_proc)
		umount("/proc");
	return check_result();
}
