/*
 * Same-page merging as a program sees it: the control files under
 * /sys/kernel/mm/ksm and the values they refuse; two processes with
 * identical MADV_MERGEABLE buffers come to share their frames once ksmd
 * runs ("run" 1), pages_shared and pages_sharing count them, a write gives
 * the writer its own frame again, MADV_UNMERGEABLE breaks the rest, and
 * "run" 2 unmerges everything. Every control is set back at the end ("run"
 * 0).
 */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "check.h"
#include "file_text.h"
#include "page_frames.h"
#include "test_mounts.h"

#define KSM_DIR "/sys/kernel/mm/ksm"
#define PAGE 4096UL
#define NPAGES 8

#ifndef MADV_MERGEABLE
#define MADV_MERGEABLE 12
#define MADV_UNMERGEABLE 13
#endif

static long ksm_value(const char *name)
{
	char path[128];
	snprintf(path, sizeof(path), KSM_DIR "/%s", name);
	return read_number(path);
}

static int ksm_set(const char *name, const char *value)
{
	char path[128];
	snprintf(path, sizeof(path), KSM_DIR "/%s", name);
	return write_text(path, value);
}

static void fill(char *buf)
{
	for (int i = 0; i < NPAGES; i++)
		memset(buf + i * PAGE, 0x30 + i, PAGE);
}

static int holds(const char *buf, int i)
{
	for (unsigned long j = 0; j < PAGE; j++)
		if (buf[i * PAGE + j] != (char)(0x30 + i))
			return 0;
	return 1;
}

/* How many of the parent's pages share their frame with the child's. */
static int shared_pages(const char *mine, pid_t child, const char *theirs)
{
	int n = 0;
	for (int i = 0; i < NPAGES; i++) {
		uint64_t a = frame_of(getpid(), mine + i * PAGE);
		if (a && a == frame_of(child, theirs + i * PAGE))
			n++;
	}
	return n;
}

static void controls(void)
{
	static const char *const files[] = {"run", "pages_to_scan", "sleep_millisecs", "pages_shared",
					    "pages_sharing", "pages_unshared", "pages_volatile", "full_scans",
					    "merge_across_nodes"};
	for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), KSM_DIR "/%s", files[i]);
		struct stat st;
		CHECK(stat(path, &st) == 0);
		CHECK(ksm_value(files[i]) >= 0);
	}
	CHECK_EQ(ksm_value("run"), 0);
	CHECK_EQ(ksm_value("merge_across_nodes"), 1);
	/* Values out of range, and text that is no number. */
	static const struct {
		const char *file, *value;
	} bad[] = {
		{"run", "3"},
		{"run", "one"},
		{"merge_across_nodes", "2"},
		{"pages_to_scan", "4294967296"},
		{"pages_to_scan", "-1"},
		{"sleep_millisecs", "x"},
	};
	for (unsigned i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		char path[128];
		snprintf(path, sizeof(path), KSM_DIR "/%s", bad[i].file);
		CHECK_ERR(put(path, bad[i].value), EINVAL);
	}
	CHECK_EQ(ksm_value("run"), 0);
}

static void merging(void)
{
	int to_child[2], to_parent[2];
	CHECK_OK(pipe(to_child));
	CHECK_OK(pipe(to_parent));
	char *child_buf = mmap(NULL, NPAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(child_buf != MAP_FAILED);
	pid_t pid = fork();
	if (pid == 0) {
		/* The child fills its own buffer, then waits to be told to end. */
		fill(child_buf);
		int ok = madvise(child_buf, NPAGES * PAGE, MADV_MERGEABLE) == 0;
		char c = ok ? 'r' : 'e';
		if (write(to_parent[1], &c, 1) != 1 || read(to_child[0], &c, 1) != 1)
			_exit(2);
		for (int i = 0; i < NPAGES; i++)
			if (!holds(child_buf, i))
				_exit(3);
		_exit(0);
	}
	CHECK(pid > 0);
	char c = 0;
	CHECK(read(to_parent[0], &c, 1) == 1 && c == 'r');
	char *buf = mmap(NULL, NPAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(buf != MAP_FAILED);
	fill(buf);
	CHECK_OK(madvise(buf, NPAGES * PAGE, MADV_MERGEABLE));
	/* Advice on a shared mapping is accepted and ignored. */
	char *shared = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(shared != MAP_FAILED);
	CHECK_OK(madvise(shared, PAGE, MADV_MERGEABLE));
	munmap(shared, PAGE);

	CHECK_OK(ksm_set("sleep_millisecs", "10"));
	CHECK_OK(ksm_set("run", "1"));
	CHECK_EQ(ksm_value("run"), 1);
	unsigned long polls = 0;
	while (shared_pages(buf, pid, child_buf) != NPAGES) {
		if (++polls % 2000 == 0)
			printf("waiting for ksmd to merge (%lu polls, %d shared)\n", polls,
			       shared_pages(buf, pid, child_buf));
		usleep(2000);
	}
	/* Every page of the parent's shares its frame with the child's: the
	 * counters catch up once the merges are recorded. */
	while (ksm_value("pages_shared") < 1 || ksm_value("pages_sharing") < NPAGES)
		usleep(2000);
	CHECK(ksm_value("pages_volatile") >= 0);
	CHECK(ksm_value("full_scans") >= 1);
	/* Per-node trees cannot be chosen while pages are shared. */
	CHECK_ERR(put(KSM_DIR "/merge_across_nodes", "0"), EBUSY);

	/* A write gives the writer a frame of its own, the contents kept. */
	uint64_t before = frame_of(getpid(), buf);
	buf[0] = 0x30;
	CHECK(frame_of(getpid(), buf) != before);
	CHECK(frame_of(pid, child_buf) == before);
	CHECK(holds(buf, 0));

	/* Unmerging advice breaks the rest of the range. */
	CHECK_OK(madvise(buf, NPAGES * PAGE, MADV_UNMERGEABLE));
	CHECK_EQ(shared_pages(buf, pid, child_buf), 0);
	for (int i = 0; i < NPAGES; i++)
		CHECK(holds(buf, i));

	/* "run" 2 unmerges everything: the child's pages too. */
	CHECK_OK(ksm_set("run", "2"));
	CHECK_EQ(ksm_value("run"), 2);
	CHECK_EQ(ksm_value("pages_shared"), 0);
	CHECK_EQ(ksm_value("pages_sharing"), 0);
	CHECK_EQ(ksm_value("full_scans"), 0);
	CHECK_OK(ksm_set("run", "0"));

	CHECK(write(to_child[1], "q", 1) == 1);
	CHECK_CHILD_OK(pid);
	munmap(buf, NPAGES * PAGE);
	munmap(child_buf, NPAGES * PAGE);
	close(to_child[0]);
	close(to_child[1]);
	close(to_parent[0]);
	close(to_parent[1]);
}

int main(void)
{
	test_mount_unless("/sys/kernel", "/sys", 0755, "sysfs");
	test_mount_unless("/proc/self", "/proc", 0555, "proc");
	if (access(KSM_DIR "/run", F_OK)) {
		printf("%s missing\n", KSM_DIR);
		CHECK(0);
		return check_result();
	}
	char scan[32] = "", sleep_ms[32] = "";
	CHECK(slurp(KSM_DIR "/pages_to_scan", scan, sizeof(scan)) > 0);
	CHECK(slurp(KSM_DIR "/sleep_millisecs", sleep_ms, sizeof(sleep_ms)) > 0);
	controls();
	merging();
	CHECK_OK(ksm_set("run", "0"));
	CHECK_OK(ksm_set("pages_to_scan", scan));
	CHECK_OK(ksm_set("sleep_millisecs", sleep_ms));
	CHECK_EQ(ksm_value("run"), 0);
	CHECK_EQ(test_unmount_all(), 0);
	return check_result();
}
