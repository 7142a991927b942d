/*
 * Cpusets as user space drives them: the "cpuset" file-system type and its
 * flat file names, the processor and node lists with bad masks refused,
 * the exclusive flags and subset rules, a one-processor cpuset pinning its
 * tasks (and sched_setaffinity held inside it), /proc/PID/cpuset, and a
 * processor going offline moving a cpuset's tasks to its parent. The parts
 * that need a second processor run only when one is online.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "cgroup_top.h"

#define CS TOP "/cpuset"
#define CPU1_ONLINE "/sys/devices/system/cpu/cpu1/online"

static void move_to(const char *dir, pid_t pid)
{
	char path[128], text[32];
	snprintf(path, sizeof(path), "%s/tasks", dir);
	snprintf(text, sizeof(text), "%d\n", (int)pid);
	CHECK_OK(write_text(path, text));
}

static unsigned long affinity_of(pid_t pid)
{
	unsigned long mask[8] = {0};
	if (syscall(SYS_sched_getaffinity, pid, sizeof(mask), mask) < 0)
		return ~0UL;
	return mask[0];
}

static int mounted_proc, mounted_sys;

static void set_up(void)
{
	mount_top();
	CHECK_OK(mkdir(CS, 0755));
}

/* The old file-system type: flat names and a fixed release agent. */
static void cpuset_type(void)
{
	CHECK_OK(mount("cpuset", CS, "cpuset", 0, NULL));
	struct stat st;
	CHECK_OK(stat(CS "/cpus", &st));
	CHECK_ERR(stat(CS "/cpuset.cpus", &st), ENOENT);
	char mounts[8192];
	CHECK(slurp("/proc/mounts", mounts, sizeof(mounts)) > 0);
	/* The controller first, then the flags, then the release agent. */
	CHECK(strstr(mounts, " cgroup rw,relatime,cpuset,noprefix,release_agent=/sbin/cpuset_release_agent 0 0\n") !=
	      NULL);
	CHECK_OK(umount(CS));
}

static void bad_masks(int online)
{
	static const struct {
		const char *file, *text;
		int err;
	} bad[] = {
		{"cpuset.cpus", "garbage", EINVAL},
		{"cpuset.cpus", "0-", EINVAL},
		{"cpuset.cpus", "3-1", EINVAL},
		{"cpuset.cpus", "100", EINVAL},	   /* a processor that is not there */
		{"cpuset.cpus", "100000", ERANGE}, /* beyond every possible one */
		{"cpuset.mems", "x", EINVAL},
		{"cpuset.mems", "1", EINVAL},	/* a node without memory */
		{"cpuset.mems", "64", ERANGE},
		{"cpuset.sched_relax_domain_level", "-2", EINVAL},
		{"cpuset.sched_relax_domain_level", "99", EINVAL},
		{"cpuset.sched_relax_domain_level", "abc", EINVAL},
		{"cpuset.memory_pressure", "1", EACCES},
	};
	char path[128];
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		snprintf(path, sizeof(path), CS "/a/%s", bad[i].file);
		errno = 0;
		int r = write_text(path, bad[i].text);
		if (r != -1 || errno != bad[i].err) {
			printf("writing '%s' to %s gave %d errno %d, expected %d\n", bad[i].text, bad[i].file, r,
			       errno, bad[i].err);
			check_failures++;
		}
	}
	/* The top cpuset follows the processors; user space may not set it. */
	char cpus[32];
	snprintf(cpus, sizeof(cpus), online > 1 ? "0-%d\n" : "0\n", online - 1);
	CHECK(file_is(CS "/cpuset.cpus", cpus));
	CHECK_ERR(write_text(CS "/cpuset.cpus", "0"), EACCES);
	CHECK_ERR(write_text(CS "/cpuset.mems", "0"), EACCES);
	CHECK_OK(write_text(CS "/a/cpuset.sched_relax_domain_level", "-1"));
}

/* Exclusive siblings, subsets of the parent, and sets tasks still use. */
static void rules(void)
{
	CHECK_OK(mkdir(CS "/b", 0755));
	CHECK_OK(mkdir(CS "/a/c", 0755));
	CHECK_OK(write_text(CS "/a/cpuset.cpus", "0"));
	CHECK_OK(write_text(CS "/a/cpuset.mems", "0"));
	CHECK_OK(write_text(CS "/a/cpuset.cpus", "0")); /* unchanged: fine */
	CHECK_OK(write_text(CS "/b/cpuset.cpus", "0"));
	CHECK_OK(write_text(CS "/b/cpuset.mems", "0"));
	CHECK_ERR(write_text(CS "/a/cpuset.cpu_exclusive", "1"), EINVAL);
	CHECK_ERR(write_text(CS "/b/cpuset.mem_exclusive", "1"), EINVAL);
	/* A child may not be exclusive where its parent is not. */
	CHECK_ERR(write_text(CS "/a/c/cpuset.cpu_exclusive", "1"), EACCES);
	/* Shrinking a parent below its child. */
	CHECK_OK(write_text(CS "/a/c/cpuset.cpus", "0"));
	CHECK_ERR(write_text(CS "/a/cpuset.cpus", ""), EBUSY);
	CHECK_OK(write_text(CS "/a/c/cpuset.cpus", ""));
	CHECK_OK(rmdir(CS "/a/c"));
	/* Without siblings to overlap, a is exclusive alone. */
	CHECK_OK(write_text(CS "/b/cpuset.cpus", ""));
	CHECK_OK(write_text(CS "/a/cpuset.cpu_exclusive", "1"));
	CHECK(file_is(CS "/a/cpuset.cpu_exclusive", "1\n"));
	CHECK_ERR(write_text(CS "/b/cpuset.cpus", "0"), EINVAL);
	CHECK_OK(write_text(CS "/a/cpuset.cpu_exclusive", "0"));
	CHECK_OK(rmdir(CS "/b"));

	/* With clone_children a new cpuset starts with its parent's sets,
	 * unless a sibling is exclusive and could then overlap it. */
	CHECK_OK(write_text(CS "/a/cgroup.clone_children", "1"));
	CHECK_OK(mkdir(CS "/a/clone", 0755));
	CHECK(file_is(CS "/a/clone/cpuset.cpus", "0\n"));
	CHECK(file_is(CS "/a/clone/cpuset.mems", "0\n"));
	CHECK_OK(write_text(CS "/a/cpuset.cpu_exclusive", "1"));
	CHECK_OK(write_text(CS "/a/clone/cpuset.cpu_exclusive", "1"));
	CHECK_OK(mkdir(CS "/a/second", 0755));
	CHECK(file_is(CS "/a/second/cpuset.cpus", "\n"));
	CHECK(file_is(CS "/a/second/cpuset.mems", "\n"));
	CHECK_OK(rmdir(CS "/a/second"));
	/* A removed cpuset goes offline a little later: until then its sets
	 * and flags still bind its parent, so they are cleared first. */
	CHECK_OK(write_text(CS "/a/clone/cpuset.cpu_exclusive", "0"));
	CHECK_OK(write_text(CS "/a/clone/cpuset.cpus", ""));
	CHECK_OK(write_text(CS "/a/clone/cpuset.mems", ""));
	CHECK_OK(rmdir(CS "/a/clone"));
	CHECK_OK(write_text(CS "/a/cpuset.cpu_exclusive", "0"));
	CHECK_OK(write_text(CS "/a/cgroup.clone_children", "0"));
}

static pid_t spawn_sleeper(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		for (;;)
			pause();
	}
	return pid;
}

static void pinning(int online)
{
	char path[64];
	pid_t child = spawn_sleeper();
	CHECK(child > 0);
	/* A cpuset without processors or nodes takes no task. */
	CHECK_OK(mkdir(CS "/empty", 0755));
	char text[32];
	snprintf(text, sizeof(text), "%d\n", (int)child);
	CHECK_ERR(write_text(CS "/empty/tasks", text), ENOSPC);
	CHECK_OK(rmdir(CS "/empty"));

	move_to(CS "/a", child);
	snprintf(path, sizeof(path), "/proc/%d/cpuset", (int)child);
	CHECK(file_is(path, "/a\n"));
	CHECK_EQ(affinity_of(child), 1);
	/* Its sets cannot be emptied while it is there. */
	CHECK_ERR(write_text(CS "/a/cpuset.cpus", ""), ENOSPC);
	CHECK_ERR(write_text(CS "/a/cpuset.mems", ""), ENOSPC);

	if (online > 1) {
		/* A new set moves the task; its own affinity stays inside. */
		CHECK_OK(write_text(CS "/a/cpuset.cpus", "1"));
		CHECK_EQ(affinity_of(child), 2);
		unsigned long both = 3, first = 1;
		CHECK_OK(syscall(SYS_sched_setaffinity, child, sizeof(both), &both));
		CHECK_EQ(affinity_of(child), 2);
		CHECK_ERR(syscall(SYS_sched_setaffinity, child, sizeof(first), &first), EINVAL);

		/* Processor 1 going offline empties the cpuset: its task moves
		 * to the parent, and the set stays empty after it returns. */
		if (access(CPU1_ONLINE, W_OK) == 0) {
			CHECK_OK(write_text(CPU1_ONLINE, "0"));
			int moved = 0;
			for (int i = 0; i < 100000 && !moved; i++) {
				char buf[64];
				moved = slurp(path, buf, sizeof(buf)) > 0 && !strcmp(buf, "/\n");
				if (!moved)
					sched_yield();
			}
			CHECK(moved);
			CHECK(file_is(CS "/a/cpuset.cpus", "\n"));
			CHECK_EQ(affinity_of(child), 1);
			CHECK_OK(write_text(CPU1_ONLINE, "1"));
			CHECK(file_is(CS "/a/cpuset.cpus", "\n"));
		} else {
			printf("cpusets: no %s, hot-plug part skipped\n", CPU1_ONLINE);
		}
	} else {
		printf("cpusets: one processor online, the two-processor part skipped\n");
	}
	kill(child, SIGKILL);
	CHECK_EQ(waitpid(child, NULL, 0), child);
	CHECK(file_is("/proc/self/cpuset", "/\n"));
}

int main(void)
{
	set_up();
	int online = (int)sysconf(_SC_NPROCESSORS_ONLN);
	cpuset_type();
	/* The cpuset type's hierarchy goes away after its unmount, not at
	 * once: until then the controller is still bound there. */
	int r = -1;
	for (int i = 0; i < 100000 && r == -1; i++) {
		r = mount("cgroup", CS, "cgroup", 0, "cpuset");
		if (r == -1 && errno != EBUSY)
			break;
		if (r == -1)
			sched_yield();
	}
	CHECK_OK(r);
	CHECK_OK(mkdir(CS "/a", 0755));
	CHECK(file_is(CS "/a/cpuset.cpus", "\n"));
	CHECK(file_is(CS "/a/cpuset.mems", "\n"));
	bad_masks(online);
	rules();
	pinning(online);
	CHECK_OK(rmdir(CS "/a"));
	CHECK_OK(umount(CS));
	unmount_top();
	return check_result();
}
