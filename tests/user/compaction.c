/*
 * Compaction as user space drives it: a write to /proc/sys/vm/compact_memory
 * (any value) or to a node's "compact" file runs the scanners and moves
 * pages, and a program whose memory was fragmented on purpose (every other
 * page given back) reads its pattern back afterwards; both files are
 * write-only; vm.extfrag_threshold takes 0 to 1000 and refuses the rest.
 */
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "busybox_sh.h"
#include "check.h"
#include "test_mounts.h"
#include "file_text.h"

#define COMPACT_MEMORY "/proc/sys/vm/compact_memory"
#define EXTFRAG "/proc/sys/vm/extfrag_threshold"
#define NODE_COMPACT "/sys/devices/system/node/node0/compact"
#define PAGES 4096
#define PAGE 4096

/* One counter of /proc/vmstat, or -1. */
static long long vmstat(const char *name)
{
	static char text[32768];
	if (slurp("/proc/vmstat", text, sizeof(text)) < 0)
		return -1;
	size_t len = strlen(name);
	for (char *line = text; *line;) {
		char *end = strchr(line, '\n');
		if (!strncmp(line, name, len) && line[len] == ' ')
			return atoll(line + len + 1);
		if (!end)
			break;
		line = end + 1;
	}
	return -1;
}

static unsigned char pattern(size_t page, size_t i) { return (unsigned char)(page * 31 + i); }

static void compaction_moves_pages_that_stay_readable(void)
{
	unsigned char *mem = mmap(NULL, (size_t)PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
				  -1, 0);
	CHECK(mem != MAP_FAILED);
	if (mem == MAP_FAILED)
		return;
	for (size_t p = 0; p < PAGES; p++)
		for (size_t i = 0; i < PAGE; i += 512)
			mem[p * PAGE + i] = pattern(p, i);
	/* Every other page back to the allocator: the rest are scattered. */
	for (size_t p = 1; p < PAGES; p += 2)
		CHECK_OK(madvise(mem + p * PAGE, PAGE, MADV_DONTNEED));

	long long scanned = vmstat("compact_migrate_scanned");
	long long migrated = vmstat("pgmigrate_success");
	CHECK(scanned >= 0 && migrated >= 0);
	CHECK_EQ(sh("echo 1 > " COMPACT_MEMORY), 0);
	CHECK(vmstat("compact_migrate_scanned") > scanned);
	CHECK(vmstat("pgmigrate_success") > migrated);

	size_t bad = 0;
	for (size_t p = 0; p < PAGES; p += 2)
		for (size_t i = 0; i < PAGE; i += 512)
			bad += mem[p * PAGE + i] != pattern(p, i);
	CHECK_EQ(bad, 0);
	/* The pages given back read as zero. */
	CHECK_EQ(mem[PAGE + 512], 0);
	CHECK_OK(munmap(mem, (size_t)PAGES * PAGE));
}

static void trigger_files_take_any_write_and_refuse_reads(void)
{
	static const char *const values[] = {"1", "0", "-5", "abc", "99999999999999999999"};
	for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++) {
		CHECK_EQ(put(COMPACT_MEMORY, values[i]), (long)strlen(values[i]));
		CHECK_EQ(put(NODE_COMPACT, values[i]), (long)strlen(values[i]));
	}
	CHECK_ERR(open(COMPACT_MEMORY, O_RDONLY), EACCES);
	CHECK_ERR(open(NODE_COMPACT, O_RDONLY), EACCES);
	/* Through busybox: the write works, the read does not. */
	CHECK_EQ(sh("echo 1 > " NODE_COMPACT), 0);
	CHECK(sh("cat " COMPACT_MEMORY " 2>/dev/null") != 0);
	CHECK_EQ(sh("ls /sys/devices/system/node | grep -qx node0"), 0);
}

static void extfrag_threshold_keeps_to_its_range(void)
{
	char line[64];
	CHECK(slurp_line(EXTFRAG, line, sizeof(line)) > 0);
	CHECK(!strcmp(line, "500"));
	struct {
		const char *value;
		int err;
		const char *after;
	} cases[] = {
		{"1000", 0, "1000"}, {"0", 0, "0"},	   {"1001", EINVAL, "0"}, {"-1", EINVAL, "0"},
		{"abc", EINVAL, "0"}, {"250", 0, "250"}, {"500", 0, "500"},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		if (cases[i].err)
			CHECK_ERR(put(EXTFRAG, cases[i].value), cases[i].err);
		else
			CHECK_EQ(put(EXTFRAG, cases[i].value), (long)strlen(cases[i].value));
		CHECK(slurp_line(EXTFRAG, line, sizeof(line)) > 0);
		if (strcmp(line, cases[i].after))
			printf("after '%s': '%s', expected '%s'\n", cases[i].value, line, cases[i].after);
		CHECK(!strcmp(line, cases[i].after));
	}
}

int main(void)
{
	test_mount_unless("/sys/devices", "/sys", 0755, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	compaction_moves_pages_that_stay_readable();
	trigger_files_take_any_write_and_refuse_reads();
	extfrag_threshold_keeps_to_its_range();
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
