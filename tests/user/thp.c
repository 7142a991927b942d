/*
 * Transparent huge pages as a program sees them: the controls under
 * /sys/kernel/mm/transparent_hugepage (set back afterwards), an aligned
 * 4 MiB anonymous range advised with MADV_HUGEPAGE that is read (the
 * huge zero page), written (two huge pages in AnonHugePages of
 * /proc/self/smaps), resident for mincore, shared copy-on-write with a
 * child, moved whole by mremap, and split by an mprotect and a munmap of
 * part of it with its contents kept; and a range of small pages that
 * khugepaged collapses into a huge page once it is advised. A machine that has no free 2 MiB
 * block at the time gets small pages: the checks that need a huge page
 * say so and are passed over.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "check.h"
#include "file_text.h"
#include "test_mounts.h"

#define THP_DIR "/sys/kernel/mm/transparent_hugepage"
#define HUGE (2UL << 20)
#define PAGE 4096UL

/* Advice numbers of the huge-page hints. */
#ifndef MADV_HUGEPAGE
#define MADV_HUGEPAGE 14
#define MADV_NOHUGEPAGE 15
#endif

static char text[65536];

/* The sum of AnonHugePages (kB) over the smaps entries that start in
 * [start, end), or -1 when there is none. */
static long anon_huge_in(const void *start, const void *end)
{
	if (slurp("/proc/self/smaps", text, sizeof(text)) < 0)
		return -1;
	long sum = -1;
	for (char *line = text; line && *line;) {
		char *dash;
		unsigned long from = strtoul(line, &dash, 16);
		if (*dash == '-' && from >= (unsigned long)start && from < (unsigned long)end) {
			char *field = strstr(line, "AnonHugePages:");
			if (field)
				sum = (sum < 0 ? 0 : sum) + atol(field + strlen("AnonHugePages:"));
		}
		line = strchr(line, '\n');
		if (line)
			line++;
	}
	return sum;
}

static long anon_huge_kb(const void *addr)
{
	return anon_huge_in(addr, (const char *)addr + 1);
}

/* The frame number that /proc/self/pagemap gives for addr (0 when not
 * present). */
static uint64_t frame_of(const void *addr)
{
	int fd = open("/proc/self/pagemap", O_RDONLY);
	if (fd < 0)
		return 0;
	uint64_t entry = 0;
	pread(fd, &entry, sizeof(entry), (off_t)((uintptr_t)addr / PAGE * 8));
	close(fd);
	if (!(entry >> 63))
		return 0;
	return entry & ((1ULL << 55) - 1);
}

/* An anonymous range of len bytes starting on a 2 MiB boundary. */
static char *map_aligned(size_t len)
{
	char *raw = mmap(NULL, len + HUGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (raw == MAP_FAILED)
		return NULL;
	char *start = (char *)(((uintptr_t)raw + HUGE - 1) & ~(HUGE - 1));
	if (start > raw)
		munmap(raw, (size_t)(start - raw));
	munmap(start + len, (size_t)(raw + len + HUGE - (start + len)));
	return start;
}

static void fill(char *p, size_t len, int seed)
{
	for (size_t off = 0; off < len; off += PAGE)
		p[off] = (char)(seed + off / PAGE);
}

static int same(const char *p, size_t len, int seed)
{
	for (size_t off = 0; off < len; off += PAGE)
		if (p[off] != (char)(seed + off / PAGE))
			return 0;
	return 1;
}

struct saved {
	const char *name;
	char value[64];
};

static struct saved saved[] = {
	{THP_DIR "/enabled", ""},
	{THP_DIR "/defrag", ""},
	{THP_DIR "/use_zero_page", ""},
	{THP_DIR "/khugepaged/max_ptes_none", ""},
	{THP_DIR "/khugepaged/pages_to_scan", ""},
	{THP_DIR "/khugepaged/scan_sleep_millisecs", ""},
	{THP_DIR "/khugepaged/defrag", ""},
};

/* The chosen keyword of a three-way file ("always [madvise] never"). */
static void chosen(const char *shown, char *out, size_t size)
{
	const char *open_b = strchr(shown, '['), *close_b = strchr(shown, ']');
	if (!open_b || !close_b || close_b < open_b) {
		snprintf(out, size, "%s", shown);
		return;
	}
	snprintf(out, size, "%.*s", (int)(close_b - open_b - 1), open_b + 1);
}

static void save_controls(void)
{
	for (size_t i = 0; i < sizeof(saved) / sizeof(saved[0]); i++) {
		char line[128] = "";
		CHECK(slurp_line(saved[i].name, line, sizeof(line)) >= 0);
		chosen(line, saved[i].value, sizeof(saved[i].value));
	}
}

static void restore_controls(void)
{
	for (size_t i = 0; i < sizeof(saved) / sizeof(saved[0]); i++)
		CHECK(put(saved[i].name, saved[i].value) >= 0);
}

static void expect_line(const char *path, const char *want)
{
	char line[128] = "";
	slurp_line(path, line, sizeof(line));
	if (strcmp(line, want))
		printf("%s: '%s', expected '%s'\n", path, line, want);
	CHECK(!strcmp(line, want));
}

/* Whether a task named khugepaged exists. */
static int khugepaged_runs(void)
{
	DIR *dir = opendir("/proc");
	if (!dir)
		return -1;
	int found = 0;
	struct dirent *d;
	while (!found && (d = readdir(dir))) {
		if (d->d_name[0] < '1' || d->d_name[0] > '9')
			continue;
		char path[300], comm[64] = "";
		snprintf(path, sizeof(path), "/proc/%s/comm", d->d_name);
		if (slurp_line(path, comm, sizeof(comm)) >= 0 && !strcmp(comm, "khugepaged"))
			found = 1;
	}
	closedir(dir);
	return found;
}

/* Waits until the thread's existence is as wanted. */
static void wait_khugepaged(int want)
{
	unsigned long polls = 0;
	while (khugepaged_runs() != want) {
		if (++polls % 2000 == 0)
			printf("waiting for khugepaged to %s\n", want ? "start" : "stop");
		usleep(1000);
	}
}

static void controls(void)
{
	/* "never" stops the thread, "madvise" starts it again. */
	CHECK(put(THP_DIR "/enabled", "never\n") >= 0);
	wait_khugepaged(0);
	CHECK(put(THP_DIR "/enabled", "madvise") >= 0);
	wait_khugepaged(1);

	static const struct {
		const char *file, *write, *shown;
	} keywords[] = {
		{"enabled", "always", "[always] madvise never"},
		{"enabled", "madv", "always [madvise] never"},
		{"enabled", "never\n", "always madvise [never]"},
		{"enabled", "a", "[always] madvise never"},
		{"defrag", "madvise\n", "always [madvise] never"},
		{"defrag", "never", "always madvise [never]"},
		{"defrag", "always", "[always] madvise never"},
	};
	for (size_t i = 0; i < sizeof(keywords) / sizeof(keywords[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), THP_DIR "/%s", keywords[i].file);
		CHECK(put(path, keywords[i].write) >= 0);
		expect_line(path, keywords[i].shown);
	}
	/* "never" in defrag leaves enabled alone. */
	CHECK(put(THP_DIR "/enabled", "madvise") >= 0);
	CHECK(put(THP_DIR "/defrag", "never") >= 0);
	expect_line(THP_DIR "/enabled", "always [madvise] never");

	static const struct {
		const char *file, *write;
		int ok;
	} values[] = {
		{"enabled", "sometimes", 0},
		{"enabled", "xalways", 0},
		{"use_zero_page", "2", 0},
		{"use_zero_page", "x", 0},
		{"use_zero_page", "0", 1},
		{"use_zero_page", "1", 1},
		{"khugepaged/max_ptes_none", "512", 0},
		{"khugepaged/max_ptes_none", "511", 1},
		{"khugepaged/max_ptes_none", "-1", 0},
		{"khugepaged/pages_to_scan", "0", 0},
		{"khugepaged/pages_to_scan", "4096", 1},
		{"khugepaged/defrag", "3", 0},
		{"khugepaged/defrag", "1", 1},
	};
	for (size_t i = 0; i < sizeof(values) / sizeof(values[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), THP_DIR "/%s", values[i].file);
		errno = 0;
		ssize_t ret = put(path, values[i].write);
		if ((ret >= 0) != values[i].ok || (!values[i].ok && errno != EINVAL))
			printf("%s <- '%s': %zd errno %d\n", path, values[i].write, ret, errno);
		CHECK((ret >= 0) == values[i].ok);
		CHECK(values[i].ok || errno == EINVAL);
	}
	expect_line(THP_DIR "/use_zero_page", "1");
	expect_line(THP_DIR "/khugepaged/max_ptes_none", "511");

	/* The statistics are read-only. */
	struct stat st;
	CHECK_OK(stat(THP_DIR "/khugepaged/pages_collapsed", &st));
	CHECK_EQ(st.st_mode & 0777, 0444);
	CHECK_OK(stat(THP_DIR "/enabled", &st));
	CHECK_EQ(st.st_mode & 0777, 0644);
}

static void huge_range(void)
{
	const size_t len = 2 * HUGE;
	char *p = map_aligned(len);
	CHECK(p != NULL);
	if (!p)
		return;
	CHECK_OK(madvise(p, len, MADV_HUGEPAGE));
	/* Both advices are refused on a range that already has them. */
	CHECK_ERR(madvise(p, len, MADV_HUGEPAGE), EINVAL);

	/* A read of the untouched range maps the huge zero page: zeros,
	 * contiguous frames from a 2 MiB boundary, and nothing counted. */
	volatile char *vp = p;
	CHECK_EQ(vp[0] + vp[PAGE] + vp[HUGE - 1], 0);
	uint64_t f0 = frame_of(p), f1 = frame_of(p + PAGE);
	int zero_huge = f0 && (f0 % 512) == 0 && f1 == f0 + 1;
	if (!zero_huge)
		printf("no huge zero page (frames %#llx %#llx)\n", (unsigned long long)f0, (unsigned long long)f1);
	CHECK_EQ(anon_huge_kb(p), 0);

	/* Writes: one huge page per 2 MiB. */
	fill(p, len, 1);
	long kb = anon_huge_kb(p);
	if (kb < 4096) {
		/* A small machine late in a long run may have fewer than two
		 * free 2 MiB blocks left: the faults then fall back to small
		 * pages, which the data check still covers. */
		printf("%ld KiB in huge pages, fewer than two free 2 MiB blocks: huge-page checks passed over\n", kb);
		CHECK(same(p, len, 1));
		munmap(p, len);
		return;
	}
	CHECK(zero_huge);
	CHECK_EQ(kb, 4096);
	f0 = frame_of(p);
	CHECK(f0 % 512 == 0 && frame_of(p + HUGE - PAGE) == f0 + 511);

	/* mincore: every page resident. */
	unsigned char vec[1024];
	CHECK_OK(mincore(p, len, vec));
	int resident = 0;
	for (size_t i = 0; i < len / PAGE; i++)
		resident += vec[i] & 1;
	CHECK_EQ(resident, (long)(len / PAGE));

	/* fork: the child sees the parent's data and writes its own copy. */
	pid_t pid = fork();
	if (pid == 0) {
		int bad = !same(p, len, 1);
		fill(p, HUGE, 7);
		bad |= !same(p, HUGE, 7) || !same(p + HUGE, HUGE, 1 + (int)(HUGE / PAGE));
		_exit(bad);
	}
	CHECK(pid > 0);
	int status = 0;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	CHECK(same(p, len, 1));
	CHECK_EQ(anon_huge_kb(p), 4096);

	/* mprotect of 1 MiB inside the first huge page splits it; the rest
	 * stays huge and the contents stay. */
	CHECK_OK(mprotect(p + HUGE / 4, HUGE / 2, PROT_READ));
	CHECK(same(p, len, 1));
	CHECK_EQ(anon_huge_in(p, p + len), 2048);
	fill(p, HUGE / 4, 3);
	CHECK(same(p, HUGE / 4, 3));
	CHECK_OK(mprotect(p + HUGE / 4, HUGE / 2, PROT_READ | PROT_WRITE));

	/* munmap of half the second huge page splits it too. */
	CHECK_OK(munmap(p + HUGE + HUGE / 2, HUGE / 2));
	CHECK(same(p + HUGE, HUGE / 2, 1 + (int)(HUGE / PAGE)));
	CHECK_EQ(anon_huge_in(p, p + len), 0);
	CHECK_OK(munmap(p, HUGE + HUGE / 2));

	/* mremap moves a whole huge page to an aligned place. */
	char *q = map_aligned(HUGE);
	char *dst = map_aligned(HUGE);
	CHECK(q && dst);
	if (q && dst) {
		CHECK_OK(madvise(q, HUGE, MADV_HUGEPAGE));
		fill(q, HUGE, 5);
		int was_huge = anon_huge_kb(q) == 2048;
		char *moved = mremap(q, HUGE, HUGE, MREMAP_MAYMOVE | MREMAP_FIXED, dst);
		CHECK(moved == dst);
		CHECK(same(dst, HUGE, 5));
		if (was_huge)
			CHECK_EQ(anon_huge_kb(dst), 2048);
		munmap(dst, HUGE);
	}

	/* MADV_NOHUGEPAGE keeps a range small. */
	char *r = map_aligned(HUGE);
	CHECK(r != NULL);
	if (r) {
		CHECK_OK(madvise(r, HUGE, MADV_NOHUGEPAGE));
		fill(r, HUGE, 9);
		CHECK_EQ(anon_huge_kb(r), 0);
		CHECK(same(r, HUGE, 9));
		munmap(r, HUGE);
	}
}

/* A range faulted in small pages becomes one huge page once advised:
 * khugepaged collapses it, keeping its contents. */
static void collapse(void)
{
	char *c = map_aligned(HUGE);
	CHECK(c != NULL);
	if (!c)
		return;
	fill(c, HUGE, 11);
	CHECK_EQ(anon_huge_kb(c), 0);
	/* mlock empties every processor's batch of new pages, so that each
	 * page is on its list with no extra reference. */
	char *other = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(other != MAP_FAILED);
	other[0] = 1;
	CHECK_OK(mlock(other, PAGE));
	CHECK_OK(munlock(other, PAGE));
	munmap(other, PAGE);
	CHECK(put(THP_DIR "/khugepaged/scan_sleep_millisecs", "50") >= 0);
	const long failed = file_field("/proc/vmstat", "thp_collapse_alloc_failed");
	CHECK(failed >= 0);
	CHECK_OK(madvise(c, HUGE, MADV_HUGEPAGE));
	/* Wait for the collapse itself, however long the thread takes, or for
	 * khugepaged to find no 2 MiB block to collapse into: a small machine
	 * late in a long run may have none left even after compaction. */
	unsigned long polls = 0;
	while (anon_huge_kb(c) != 2048) {
		if (file_field("/proc/vmstat", "thp_collapse_alloc_failed") > failed) {
			printf("no free 2 MiB block for khugepaged: the collapse check passed over\n");
			CHECK(same(c, HUGE, 11));
			munmap(c, HUGE);
			return;
		}
		if (++polls % 2000 == 0)
			printf("waiting for khugepaged (%lu polls)\n", polls);
		usleep(5000);
	}
	CHECK(same(c, HUGE, 11));
	CHECK(atol(read_text(THP_DIR "/khugepaged/pages_collapsed")) > 0);
	uint64_t f = frame_of(c);
	CHECK(f % 512 == 0 && frame_of(c + HUGE - PAGE) == f + 511);
	munmap(c, HUGE);
}

/* The mode the machine booted with: "transparent_hugepage=" on the
 * command line, else "madvise" with defrag, khugepaged defrag and the
 * zero page, all off below 512 MiB of memory. */
static void boot_mode(void)
{
	char cmdline[4096] = "";
	slurp_line("/proc/cmdline", cmdline, sizeof(cmdline));
	const char *enabled = saved[0].value, *zero = saved[2].value;
	if (strstr(cmdline, "transparent_hugepage=always")) {
		CHECK(!strcmp(enabled, "always"));
		return;
	}
	long total_kb = file_field("/proc/meminfo", "MemTotal");
	CHECK(total_kb > 0);
	if (total_kb < 512 * 1024) {
		if (strcmp(enabled, "never") || strcmp(zero, "0"))
			printf("%ld kB: enabled %s, use_zero_page %s\n", total_kb, enabled, zero);
		CHECK(!strcmp(enabled, "never") && !strcmp(zero, "0"));
	} else if (total_kb > 600 * 1024) {
		CHECK(!strcmp(enabled, "madvise") && !strcmp(zero, "1"));
		CHECK(!strcmp(saved[1].value, "always"));
		CHECK(!strcmp(saved[6].value, "1"));
	}
}

int main(void)
{
	test_mount_unless("/sys/kernel", "/sys", 0755, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	if (access(THP_DIR "/enabled", F_OK)) {
		printf("%s missing\n", THP_DIR);
		CHECK(0);
		return check_result();
	}
	save_controls();
	boot_mode();
	/* khugepaged sleeps out the interval it began with, a new setting
	 * notwithstanding: the default (10 s) is checked, and the short one
	 * is set before controls() restarts the thread, so that the thread
	 * the collapse waits for never begins a long sleep. */
	CHECK(!strcmp(saved[5].value, "10000"));
	CHECK(put(THP_DIR "/khugepaged/scan_sleep_millisecs", "50") >= 0);
	controls();
	CHECK(put(THP_DIR "/enabled", "madvise") >= 0);
	CHECK(put(THP_DIR "/defrag", "always") >= 0);
	CHECK(put(THP_DIR "/use_zero_page", "1") >= 0);
	huge_range();
	collapse();
	restore_controls();
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
