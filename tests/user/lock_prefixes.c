/*
 * The LOCK prefixes of a module follow the processors online: loaded
 * while one processor runs, its recorded prefix reads as the DS prefix
 * (3e); loaded with more than one online, as LOCK (f0). In its own boot
 * (a second processor kept offline with "maxcpus=1", this program named
 * by "only="), the second processor is brought up: the loaded module's
 * prefix turns to LOCK and stays so when the processor goes down again; a
 * module unloaded before the switch is no longer written to (its memory
 * is gone: a write there would stop the kernel). Elsewhere the second
 * processor is left as it is, as the programs after this one need.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "check.h"
#include "file_text.h"

#define MODULE "/lib/modules/0.1.0/kernel/kmt_locks.ko"
#define PARAMS "/sys/module/kmt_locks/parameters/"
#define CPUS "/sys/devices/system/cpu"

static void load(void)
{
	int fd = open(MODULE, O_RDONLY);
	CHECK(fd >= 0);
	CHECK_EQ(syscall(SYS_finit_module, fd, "", 0), 0);
	close(fd);
}

static void unload(void)
{
	CHECK_EQ(syscall(SYS_delete_module, "kmt_locks", 0), 0);
}

/* The prefix reads `want` and the locked increment still counts. */
static void expect_prefix(const char *want)
{
	char buf[16];
	CHECK(slurp(PARAMS "prefix", buf, sizeof(buf)) > 0);
	buf[strcspn(buf, "\n")] = 0;
	if (strcmp(buf, want)) {
		printf("prefix reads %s, expected %s\n", buf, want);
		check_failures++;
	}
	char first[16], second[16];
	CHECK(slurp(PARAMS "count", first, sizeof(first)) > 0);
	CHECK(slurp(PARAMS "count", second, sizeof(second)) > 0);
	CHECK_EQ(atoi(second), atoi(first) + 1);
}

static int online_count(void)
{
	char buf[64];
	if (slurp(CPUS "/online", buf, sizeof(buf)) <= 0)
		return -1;
	/* "0" or "0-N" or a list: count the processors named. */
	int count = 0;
	for (char *p = buf; *p && *p != '\n';) {
		long first = strtol(p, &p, 10), last = first;
		if (*p == '-')
			last = strtol(p + 1, &p, 10);
		count += (int)(last - first + 1);
		if (*p == ',')
			p++;
	}
	return count;
}

static int own_boot(void)
{
	char buf[1024];
	return slurp("/proc/cmdline", buf, sizeof(buf)) > 0 && strstr(buf, "only=lock_prefixes") != NULL;
}

int main(void)
{
	struct stat st;
	int own_sys = 0, own_proc = 0;
	if (stat(CPUS, &st) != 0) {
		mkdir("/sys", 0755);
		CHECK_OK(mount("sysfs", "/sys", "sysfs", 0, NULL));
		own_sys = 1;
	}
	if (stat("/proc/cmdline", &st) != 0) {
		mkdir("/proc", 0555);
		CHECK_OK(mount("proc", "/proc", "proc", 0, NULL));
		own_proc = 1;
	}

	const int alone = online_count() == 1;
	load();
	expect_prefix(alone ? "3e" : "f0");

	char state[8];
	const int second_offline = slurp(CPUS "/cpu1/online", state, sizeof(state)) > 0 && !strcmp(state, "0\n");
	if (alone && second_offline && own_boot()) {
		/* Unloaded and loaded again while alone: off the list, then on. */
		unload();
		load();
		expect_prefix("3e");
		CHECK_EQ(write_text(CPUS "/cpu1/online", "1"), 0);
		CHECK_EQ(online_count(), 2);
		expect_prefix("f0");
		CHECK_EQ(write_text(CPUS "/cpu1/online", "0"), 0);
		CHECK_EQ(online_count(), 1);
		expect_prefix("f0");
		/* Loaded now: it keeps its prefix. */
		unload();
		load();
		expect_prefix("f0");
	}
	unload();

	if (own_proc)
		CHECK_OK(umount("/proc"));
	if (own_sys)
		CHECK_OK(umount("/sys"));
	return check_result();
}
