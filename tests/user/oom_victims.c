/*
 * The out-of-memory killer's choice. Three children each hold the same
 * amount of memory with oom_score_adj 0, 1000 and -1000; a fourth, the
 * hog, touches memory until the killer runs. The parent (itself -1000, so
 * never chosen) waits for the first death and checks who died: the child
 * at 1000, or the hog itself when "oom_kill_allocating_task" is set. The
 * child at -1000 always survives, and the kernel log carries the report.
 * Then the out-of-range settings are refused.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "check.h"
#include "file_text.h"
#include "kernel_log.h"

#define HELD_BYTES (8L << 20)
#define HOG_BYTES (4L << 30)

static void set_own_adj(int adj)
{
	char text[16];
	snprintf(text, sizeof(text), "%d", adj);
	if (write_text("/proc/self/oom_score_adj", text)) {
		printf("oom_score_adj <- %d: errno %d (%s)\n", adj, errno, strerror(errno));
		fflush(stdout);
		_exit(90);
	}
}

static void touch(char *p, long bytes)
{
	for (long off = 0; off < bytes; off += 4096)
		p[off] = (char)off | 1;
}

/* A child that holds HELD_BYTES with the given adjustment until killed;
 * it reports through ready when its memory is in place. */
static pid_t holder(int adj, int ready)
{
	pid_t pid = fork();
	if (pid)
		return pid;
	set_own_adj(adj);
	char *p = mmap(NULL, HELD_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED)
		_exit(91);
	touch(p, HELD_BYTES);
	if (write(ready, "r", 1) != 1)
		_exit(92);
	for (;;)
		pause();
}

/* Touches memory until killed. The mapping is larger than RAM and not
 * charged against the commit limit, so that the pages run out before the
 * address space does. */
static pid_t hog(void)
{
	pid_t pid = fork();
	if (pid)
		return pid;
	set_own_adj(0);
	char *p = mmap(NULL, HOG_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		_exit(93);
	touch(p, HOG_BYTES);
	_exit(94); /* survived more than RAM: the killer never ran */
}

struct round {
	const char *what;
	int kill_allocating_task;
	int hog_dies_first; /* else the child at 1000 */
};

static void run_round(const struct round *r)
{
	char value[4];
	snprintf(value, sizeof(value), "%d", r->kill_allocating_task);
	CHECK_OK(write_text("/proc/sys/vm/oom_kill_allocating_task", value));

	int ready[2];
	CHECK_OK(pipe(ready));
	pid_t plain = holder(0, ready[1]);
	pid_t first = holder(1000, ready[1]);
	pid_t never = holder(-1000, ready[1]);
	char c;
	for (int i = 0; i < 3; i++)
		CHECK_EQ(read(ready[0], &c, 1), 1);
	close(ready[0]);
	close(ready[1]);

	int log = kernel_log_open();
	CHECK(log >= 0);
	pid_t hungry = hog();

	int status = 0;
	pid_t died = waitpid(-1, &status, 0);
	printf("%s: first death %d (plain %d, adj 1000 %d, adj -1000 %d, hog %d)\n", r->what, died, plain, first,
	       never, hungry);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

	/* The report of the kill is in the log by the time the victim is
	 * reaped: it is written before the signal is sent. */
	const char *needles[] = {"invoked oom-killer: gfp_mask=0x",
				 "[ pid ]   uid  tgid total_vm      rss nr_ptes swapents oom_score_adj name",
				 "Killed process", "or sacrifice child", "oom_victims invoked oom-killer: "};
	int counts[5] = {0};
	kernel_log_count_each(log, needles, counts, 5);
	for (int i = 0; i < 4; i++) {
		if (!counts[i])
			printf("%s: the log lacks \"%s\"\n", r->what, needles[i]);
		CHECK(counts[i] > 0);
	}
	close(log);
	/* Only an allocation of the hog's own is answered by killing the
	 * allocating task; a kernel thread that ran out first (writing pages
	 * to swap, say) has no memory of its own to give, and its killer
	 * chooses by badness as in the first round. */
	int others_invoked = counts[0] > counts[4];
	if (r->hog_dies_first && others_invoked && died == first)
		printf("%s: a kernel thread ran the killer first; the child at 1000 went\n", r->what);
	else
		CHECK_EQ(died, r->hog_dies_first ? hungry : first);

	/* The hog stops here if it was not the victim; whatever the killer
	 * took after the first death can only be the hog or the plain child,
	 * never the child at -1000. */
	pid_t others[] = {hungry, plain, first};
	for (int i = 0; i < 3; i++) {
		if (others[i] == died)
			continue;
		kill(others[i], SIGKILL);
		CHECK_EQ(waitpid(others[i], &status, 0), others[i]);
	}
	CHECK_EQ(waitpid(never, &status, WNOHANG), 0);
	kill(never, SIGTERM);
	CHECK_EQ(waitpid(never, &status, 0), never);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

static void settings_refused(void)
{
	struct {
		const char *path;
		const char *text;
	} cases[] = {
		{"/proc/sys/vm/panic_on_oom", "3"},
		{"/proc/sys/vm/panic_on_oom", "-1"},
		{"/proc/sys/vm/swappiness", "101"},
		{"/proc/sys/vm/swappiness", "-1"},
		{"/proc/sys/vm/min_free_kbytes", "-1"},
		{"/proc/sys/vm/vfs_cache_pressure", "-1"},
		{"/proc/self/oom_score_adj", "1001"},
		{"/proc/self/oom_score_adj", "-1001"},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long before = read_number(cases[i].path);
		errno = 0;
		int ret = write_text(cases[i].path, cases[i].text);
		if (ret != -1 || errno != EINVAL)
			printf("%s <- %s: %d errno %d\n", cases[i].path, cases[i].text, ret, errno);
		CHECK(ret == -1 && errno == EINVAL);
		CHECK_EQ(read_number(cases[i].path), before);
	}
	CHECK_EQ(read_number("/proc/sys/vm/swappiness"), 60);
	CHECK_EQ(read_number("/proc/sys/vm/panic_on_oom"), 0);
	CHECK_EQ(read_number("/proc/sys/vm/oom_dump_tasks"), 1);
	/* The former rescan request takes any number and reads back 0. */
	CHECK_OK(write_text("/proc/sys/vm/scan_unevictable_pages", "5"));
	CHECK_EQ(read_number("/proc/sys/vm/scan_unevictable_pages"), 0);
}

int main(void)
{
	int own_proc = access("/proc/self", F_OK) != 0;
	if (own_proc) {
		mkdir("/proc", 0755);
		CHECK_OK(mount("proc", "/proc", "proc", 0, NULL));
	}
	set_own_adj(-1000);
	settings_refused();
	static const struct round rounds[] = {
		{"the highest adjustment dies first", 0, 0},
		{"oom_kill_allocating_task kills the hog", 1, 1},
	};
	for (unsigned i = 0; i < sizeof(rounds) / sizeof(rounds[0]); i++)
		run_round(&rounds[i]);
	CHECK_OK(write_text("/proc/sys/vm/oom_kill_allocating_task", "0"));
	if (own_proc)
		CHECK_OK(umount("/proc"));
	return check_result();
}
