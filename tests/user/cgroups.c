/*
 * Control groups as user space drives them: mounting hierarchies on a tmpfs
 * at /sys/fs/cgroup with the option grammar and its errors, the mount-table
 * options, making and removing cgroups, moving tasks and whole processes,
 * reading process-ID lists whole and in pieces, the permission rule of a
 * move, the release agent, /proc/cgroups and /proc/PID/cgroup; the devices
 * controller's lists and what they refuse; the default hierarchy, where a
 * cgroup enables controllers for its children through
 * cgroup.subtree_control and the tasks below follow.
 */
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include "cgroup_top.h"

#define H TOP "/x"
#define AGENT_LOG "/tmp/cgroup-agent.log"

/* The file read one byte at a time. */
static ssize_t read_bytewise(const char *path, char *buf, size_t size)
{
	int fd = open(path, O_RDONLY);
	if (fd < 0)
		return -1;
	size_t n = 0;
	while (n + 1 < size && read(fd, buf + n, 1) == 1)
		n++;
	close(fd);
	buf[n] = '\0';
	return (ssize_t)n;
}

static int count_lines(const char *text)
{
	int n = 0;
	for (; *text; text++)
		n += *text == '\n';
	return n;
}

/* Whether a PID list names `pid` on a line of its own. */
static int lists(const char *text, long pid)
{
	char want[32];
	int len = snprintf(want, sizeof(want), "%ld\n", pid);
	for (const char *p = text; *p;) {
		if (!strncmp(p, want, (size_t)len))
			return 1;
		p = strchr(p, '\n');
		if (!p)
			break;
		p++;
	}
	return 0;
}

static void write_pid(const char *path, long pid)
{
	char text[32];
	snprintf(text, sizeof(text), "%ld\n", pid);
	CHECK_OK(write_text(path, text));
}

static void set_up(void)
{
	mount_top();
	CHECK_OK(mkdir(H, 0755));
	CHECK_OK(mkdir(TOP "/y", 0755));
}

static void mount_options(void)
{
	static const struct {
		const char *opts;
		int err;
	} bad[] = {
		{"none", EINVAL},	  /* neither controllers nor a name */
		{"none,freezer", EINVAL},
		{"noprefix,freezer", EINVAL}, /* only cpuset's files may lose the prefix */
		{"all,freezer", EINVAL},
		{",,", EINVAL},		  /* empty items */
		{"name=a b", EINVAL},	  /* a blank in a name */
		{"name=", EINVAL},
		{"name=a,name=a", EINVAL},
		{"memory", ENOENT},	  /* disabled */
		{"nosuchcontroller", ENOENT},
		{"none,release_agent=/a,release_agent=/b", EINVAL},
		{"__DEVEL__sane_behavior,name=x", EINVAL},
		{"__DEVEL__sane_behavior,noprefix", EINVAL},
	};
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		errno = 0;
		int r = mount("cgroup", H, "cgroup", 0, bad[i].opts);
		if (r != -1 || errno != bad[i].err) {
			printf("mount -o '%s' gave %d errno %d, expected %d\n", bad[i].opts, r, errno, bad[i].err);
			check_failures++;
			if (r == 0)
				umount(H);
		}
	}
}

static void hierarchy_and_mount_table(void)
{
	CHECK_OK(mount("cgroup", H, "cgroup", 0, "none,name=x,release_agent=/tests/helper-cgroup-agent"));
	char buf[4096];
	CHECK(slurp("/proc/mounts", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, H " cgroup rw,relatime,release_agent=/tests/helper-cgroup-agent,name=x 0 0\n") != NULL);

	/* The hierarchy's line in /proc/self/cgroup: ID, name, root path. */
	CHECK(slurp("/proc/self/cgroup", buf, sizeof(buf)) > 0);
	int id = -1;
	char rest[256] = "";
	CHECK(sscanf(buf, "%d:%255s", &id, rest) == 2);
	CHECK(id > 0);
	CHECK(!strcmp(rest, "name=x:/"));

	/* /proc/cgroups: every controller of the table, disabled ones with 0 enabled. */
	CHECK(slurp("/proc/cgroups", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n", 43));
	CHECK(strstr(buf, "\nmemory\t0\t1\t0\n") != NULL);
	CHECK(strstr(buf, "\nfreezer\t0\t1\t1\n") != NULL);
	CHECK(strstr(buf, "\ndevices\t0\t1\t1\n") != NULL);
	CHECK_EQ(count_lines(buf), 11);

	/* The root's files. */
	struct stat st;
	static const char *const files[] = {"cgroup.procs", "tasks", "notify_on_release", "release_agent",
					    "cgroup.clone_children", "cgroup.sane_behavior"};
	for (size_t i = 0; i < sizeof(files) / sizeof(files[0]); i++) {
		snprintf(buf, sizeof(buf), H "/%s", files[i]);
		CHECK_OK(stat(buf, &st));
	}
	CHECK(slurp(H "/release_agent", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "/tests/helper-cgroup-agent\n"));

	/* A path set through the file may hold any character; the mount
	 * table shows a blank or a comma in it escaped, so that it cannot
	 * end the option or the line. */
	CHECK_OK(write_text(H "/release_agent", "/tests/a b,c\td"));
	CHECK(slurp("/proc/mounts", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, H " cgroup rw,relatime,release_agent=/tests/a\\040b\\054c\\011d,name=x 0 0\n") != NULL);
	CHECK_OK(write_text(H "/release_agent", "/tests/helper-cgroup-agent"));

	/* A second mount with the name alone finds the same hierarchy; the
	 * same name with other controllers is refused. */
	CHECK_OK(mount("cgroup", TOP "/y", "cgroup", 0, "name=x"));
	CHECK_OK(mkdir(TOP "/y/seen", 0755));
	CHECK_OK(stat(H "/seen", &st));
	CHECK_OK(rmdir(H "/seen"));
	CHECK_OK(umount(TOP "/y"));
}

/* A name or a controller that another hierarchy holds is not taken over;
 * a remount keeps the options the hierarchy was made with, and is refused
 * while the hierarchy has child cgroups. */
static void remount_and_busy_controllers(void)
{
	CHECK_ERR(mount("cgroup", TOP "/y", "cgroup", 0, "name=x,freezer"), EBUSY);
	/* The child removed just before stays a child until it has gone
	 * offline, which follows its rmdir: the remount waits for that. */
	int r;
	while ((r = mount("cgroup", H, "cgroup", MS_REMOUNT, "none,name=x")) == -1 && errno == EBUSY)
		sched_yield();
	CHECK_OK(r);
	CHECK_ERR(mount("cgroup", H, "cgroup", MS_REMOUNT, "none,name=x,xattr"), EINVAL);
	CHECK_ERR(mount("cgroup", H, "cgroup", MS_REMOUNT, "none,name=z"), EINVAL);
	CHECK_OK(mkdir(H "/child", 0755));
	CHECK_ERR(mount("cgroup", H, "cgroup", MS_REMOUNT, "none,name=x"), EBUSY);
	CHECK_OK(rmdir(H "/child"));

	/* A bound controller moves only back to the default hierarchy. */
	CHECK_OK(mount("cgroup", TOP "/y", "cgroup", 0, "freezer"));
	CHECK_OK(mkdir(TOP "/z", 0755));
	CHECK_ERR(mount("cgroup", TOP "/z", "cgroup", 0, "freezer,devices"), EBUSY);
	CHECK_OK(rmdir(TOP "/z"));
	CHECK_OK(umount(TOP "/y"));
	/* The emptied hierarchy goes once its last reference drops. */
	char buf[4096];
	while (slurp("/proc/self/cgroup", buf, sizeof(buf)) < 0 || strstr(buf, ":freezer:"))
		sched_yield();
}

static void make_and_remove(void)
{
	CHECK_OK(mkdir(H "/a", 0755));
	CHECK_ERR(mkdir(H "/a", 0755), EEXIST);
	CHECK_ERR(mkdir(H "/bad\nname", 0755), EINVAL);
	CHECK_OK(mkdir(H "/a/b", 0755));
	struct stat st;
	CHECK_OK(stat(H "/a/b/tasks", &st));
	CHECK_EQ(st.st_mode & 0777, 0644);
	CHECK_OK(stat(H "/a/b/notify_on_release", &st));
	CHECK_EQ(st.st_mode & 0777, 0644);
	CHECK_ERR(stat(H "/a/b/release_agent", &st), ENOENT);
	CHECK_ERR(rmdir(H "/a"), EBUSY); /* a child */

	char buf[4096];
	CHECK_EQ(slurp(H "/a/b/tasks", buf, sizeof(buf)), 0);
	/* The writer itself, by 0 and by PID. */
	CHECK_OK(write_text(H "/a/b/tasks", "0"));
	CHECK(slurp("/proc/self/cgroup", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, ":name=x:/a/b\n") != NULL);
	CHECK(slurp(H "/a/b/tasks", buf, sizeof(buf)) > 0);
	CHECK(lists(buf, getpid()));
	CHECK(slurp(H "/tasks", buf, sizeof(buf)) > 0);
	CHECK(!lists(buf, getpid()));
	CHECK_ERR(rmdir(H "/a/b"), EBUSY); /* a task */
	write_pid(H "/tasks", getpid());
	CHECK_OK(rmdir(H "/a/b"));
	CHECK_OK(rmdir(H "/a")); /* right after its only child */
	CHECK_ERR(stat(H "/a", &st), ENOENT);
}

static void bad_writes(void)
{
	CHECK_OK(mkdir(H "/w", 0755));
	static const struct {
		const char *file;
		const char *text;
		int err;
	} cases[] = {
		{"tasks", "x", EINVAL},
		{"tasks", "-1", EINVAL},
		{"tasks", "99999999999", EINVAL},
		{"tasks", "4000000", ESRCH},
		{"cgroup.procs", "1x", EINVAL},
		{"cgroup.procs", "", EINVAL},
		{"notify_on_release", "x", EINVAL},
		{"cgroup.clone_children", "yes", EINVAL},
		{"tasks", "2", EINVAL}, /* kthreadd */
	};
	char path[256];
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		snprintf(path, sizeof(path), H "/w/%s", cases[i].file);
		CHECK_ERR(write_text(path, cases[i].text), cases[i].err);
	}
	/* A whole page and more of text. */
	static char big[8192];
	memset(big, '1', sizeof(big) - 1);
	CHECK(write_text(H "/w/tasks", big) == -1);
	CHECK_OK(write_text(H "/w/notify_on_release", "2"));
	char buf[64];
	CHECK(slurp(H "/w/notify_on_release", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "1\n"));
	CHECK_OK(write_text(H "/w/notify_on_release", "0"));
	CHECK_OK(rmdir(H "/w"));
}

static volatile int stop_threads;

static void *idle_thread(void *arg)
{
	long *tid = arg;
	*tid = syscall(SYS_gettid);
	while (!stop_threads)
		sched_yield();
	return NULL;
}

static void threads_and_lists(void)
{
	CHECK_OK(mkdir(H "/p", 0755));
	CHECK_OK(mkdir(H "/t", 0755));
	volatile long tids[2] = {0, 0};
	pthread_t th[2];
	for (int i = 0; i < 2; i++)
		CHECK(pthread_create(&th[i], NULL, idle_thread, (void *)&tids[i]) == 0);
	while (!tids[0] || !tids[1])
		sched_yield();

	/* A thread's ID names its whole process in cgroup.procs. */
	write_pid(H "/p/cgroup.procs", tids[1]);
	char buf[4096], bytewise[4096];
	CHECK(slurp(H "/p/tasks", buf, sizeof(buf)) > 0);
	CHECK_EQ(count_lines(buf), 3);
	CHECK(lists(buf, getpid()) && lists(buf, tids[0]) && lists(buf, tids[1]));
	CHECK(read_bytewise(H "/p/tasks", bytewise, sizeof(bytewise)) > 0);
	CHECK(!strcmp(buf, bytewise));
	CHECK(slurp(H "/p/cgroup.procs", buf, sizeof(buf)) > 0);
	CHECK_EQ(count_lines(buf), 1);
	CHECK(lists(buf, getpid()));

	/* One thread alone through tasks. */
	write_pid(H "/t/tasks", tids[0]);
	CHECK(slurp(H "/t/tasks", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "") == 0 && count_lines(buf) == 1 && lists(buf, tids[0]));
	CHECK(slurp(H "/t/cgroup.procs", buf, sizeof(buf)) > 0);
	CHECK(lists(buf, getpid()));
	CHECK(slurp(H "/p/tasks", buf, sizeof(buf)) > 0);
	CHECK_EQ(count_lines(buf), 2);

	/* A task's move into the cgroup where it already is. */
	write_pid(H "/t/tasks", tids[0]);

	stop_threads = 1;
	for (int i = 0; i < 2; i++)
		pthread_join(th[i], NULL);
	/*
	 * A joined thread may still be on its way out of its cgroup: its
	 * thread-ID word is cleared before it leaves, and a process move
	 * passes over threads that are exiting. Wait for both to go.
	 */
	while (slurp(H "/t/tasks", buf, sizeof(buf)) > 0)
		sched_yield();
	write_pid(H "/cgroup.procs", getpid());
	while (slurp(H "/p/tasks", buf, sizeof(buf)) > 0 && !lists(buf, getpid()))
		sched_yield();
	CHECK_EQ(slurp(H "/p/tasks", buf, sizeof(buf)), 0);
	/*
	 * An exited thread leaves the task list before its last reference to
	 * the cgroup's task set goes: rmdir stays busy until then. Both
	 * cgroups held a thread.
	 */
	for (int i = 0; i < 2; i++) {
		const char *dir = i ? H "/t" : H "/p";
		int r;
		while ((r = rmdir(dir)) == -1 && errno == EBUSY)
			sched_yield();
		CHECK_OK(r);
	}
}

static void permission_rule(void)
{
	CHECK_OK(mkdir(H "/u", 0777));
	CHECK_OK(chmod(H "/u/tasks", 0666));
	CHECK_OK(chmod(H "/release_agent", 0666));
	pid_t child = fork();
	if (child == 0) {
		if (setuid(1000) != 0)
			_exit(10);
		/* Its own task moves; another user's does not. */
		if (write_text(H "/u/tasks", "0") != 0)
			_exit(11);
		char text[32];
		snprintf(text, sizeof(text), "%d", getppid());
		if (write_text(H "/u/tasks", text) == 0 || errno != EACCES)
			_exit(12);
		/* Naming the release agent takes the administrator. */
		if (write_text(H "/release_agent", "/bin/sh") == 0 || errno != EPERM)
			_exit(13);
		_exit(0);
	}
	CHECK_CHILD_OK(child);
	CHECK_OK(chmod(H "/release_agent", 0644));
	CHECK_OK(rmdir(H "/u"));
}

/* The agent's log is a FIFO made before anything can start the agent:
 * opening it for reading waits until the agent opens it to write, and
 * reading to the end gets the agent's whole line. */
static void expect_agent(void)
{
	unlink(AGENT_LOG);
	CHECK_OK(mkfifo(AGENT_LOG, 0666));
}

static int wait_for_agent(char *buf, size_t size)
{
	int fd = open(AGENT_LOG, O_RDONLY);
	if (fd < 0)
		return 0;
	size_t n = 0;
	ssize_t r;
	while (n + 1 < size && (r = read(fd, buf + n, size - 1 - n)) > 0)
		n += (size_t)r;
	close(fd);
	buf[n] = '\0';
	unlink(AGENT_LOG);
	return strchr(buf, '\n') != NULL;
}

static void release_agent(void)
{
	expect_agent();
	CHECK_OK(mkdir(H "/r", 0755));
	CHECK_OK(write_text(H "/r/notify_on_release", "1"));
	CHECK_OK(mkdir(H "/r/s", 0755)); /* inherits the flag */
	char buf[1024];
	CHECK(slurp(H "/r/s/notify_on_release", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "1\n"));

	int go[2];
	CHECK_OK(pipe(go));
	pid_t child = fork();
	if (child == 0) {
		char c;
		close(go[1]);
		_exit(read(go[0], &c, 1) == 1 ? 0 : 1);
	}
	close(go[0]);
	write_pid(H "/r/s/tasks", child);
	CHECK(slurp(H "/r/s/tasks", buf, sizeof(buf)) > 0);
	CHECK(lists(buf, child));
	CHECK_OK(write(go[1], "x", 1));
	close(go[1]);
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);

	/* The last task's exit runs the agent with the cgroup's path. */
	CHECK(wait_for_agent(buf, sizeof(buf)));
	CHECK(!strncmp(buf, "[/tests/helper-cgroup-agent][/r/s] |[HOME=/][PATH=/sbin:/bin:/usr/sbin:/usr/bin]\n",
		       strlen(buf)));
	/* Removing the child empties /r as well. */
	expect_agent();
	CHECK_OK(rmdir(H "/r/s"));
	CHECK(wait_for_agent(buf, sizeof(buf)));
	CHECK(strstr(buf, "[/r] |") != NULL);
	CHECK_OK(rmdir(H "/r"));
}

/* The shell's way: a cgroup made with mkdir, the shell moved by echo, its
 * children born inside. */
static void busybox_shell(void)
{
	struct stat st;
	if (stat("/bin/busybox", &st) != 0)
		return;
	int out[2];
	CHECK_OK(pipe(out));
	pid_t child = fork();
	if (child == 0) {
		dup2(out[1], 1);
		close(out[0]);
		execl("/bin/busybox", "sh", "-c",
		      "mkdir " H "/sh && echo $$ > " H "/sh/tasks && /bin/busybox cat /proc/self/cgroup && "
		      "/bin/busybox wc -l < " H "/sh/tasks && true",
		      (char *)NULL);
		_exit(127);
	}
	close(out[1]);
	char buf[1024];
	size_t n = 0;
	ssize_t r;
	while (n + 1 < sizeof(buf) && (r = read(out[0], buf + n, sizeof(buf) - 1 - n)) > 0)
		n += (size_t)r;
	buf[n] = '\0';
	close(out[0]);
	CHECK_CHILD_OK(child);
	/* cat ran in the shell's cgroup; while wc ran, the shell and wc were there. */
	CHECK(strstr(buf, ":name=x:/sh\n") != NULL);
	CHECK(strstr(buf, "\n2\n") != NULL);
	CHECK_OK(rmdir(H "/sh"));
}

/* Polls a freezer state file until it reads `want`: the wait is for the
 * state itself, however long the machine takes to reach it. */
static void wait_for_state(const char *path, const char *want)
{
	char buf[64];
	while (slurp(path, buf, sizeof(buf)) <= 0 || strcmp(buf, want))
		sched_yield();
}

/* A child that counts in a shared page for ever: the count shows whether
 * it runs. */
struct counter_child {
	volatile unsigned long *count;
	pid_t pid;
};

static struct counter_child start_counter(void)
{
	struct counter_child c;
	c.count = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(c.count != MAP_FAILED);
	*c.count = 0;
	c.pid = fork();
	if (c.pid == 0) {
		for (;;)
			(*c.count)++;
	}
	return c;
}

/* Waits for the count to move on; a child that never runs again hangs
 * the program, which its time limit reports. */
static int advances(const struct counter_child *c)
{
	unsigned long seen = *c->count;
	while (*c->count == seen)
		sched_yield();
	return 1;
}

/* Whether the count stands still while this program yields a while. */
static int stands_still(const struct counter_child *c)
{
	unsigned long stopped = *c->count;
	for (int i = 0; i < 1000; i++)
		sched_yield();
	return *c->count == stopped;
}

static void stop_counter(struct counter_child *c)
{
	CHECK_OK(kill(c->pid, SIGKILL));
	int status;
	CHECK_EQ(waitpid(c->pid, &status, 0), c->pid);
	munmap((void *)c->count, 4096);
}

#define F TOP "/f"

static void freezer(void)
{
	CHECK_OK(mkdir(F, 0755));
	CHECK_OK(mount("cgroup", F, "cgroup", 0, "freezer"));
	char buf[4096];
	CHECK(slurp("/proc/self/cgroup", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, ":freezer:/\n") != NULL);
	struct stat st;
	CHECK_ERR(stat(F "/freezer.state", &st), ENOENT); /* not on the root */
	CHECK_OK(mkdir(F "/a", 0755));
	CHECK(slurp(F "/a/freezer.state", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "THAWED\n"));
	CHECK_ERR(write_text(F "/a/freezer.state", "FREEZING"), EINVAL);
	CHECK_ERR(write_text(F "/a/freezer.state", "frozen"), EINVAL);

	struct counter_child counter = start_counter();
	write_pid(F "/a/tasks", counter.pid);
	CHECK(advances(&counter));

	/* The counter stops while FROZEN. */
	CHECK_OK(write_text(F "/a/freezer.state", "FROZEN\n"));
	wait_for_state(F "/a/freezer.state", "FROZEN\n");
	CHECK(file_is(F "/a/freezer.self_freezing", "1\n"));
	CHECK(stands_still(&counter));

	/* A new child of a frozen parent is frozen at once; thawing it alone
	 * changes nothing while the parent stays frozen. */
	CHECK_OK(mkdir(F "/a/kid", 0755));
	CHECK(slurp(F "/a/kid/freezer.state", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "FROZEN\n"));
	CHECK(slurp(F "/a/kid/freezer.parent_freezing", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "1\n"));
	CHECK_OK(write_text(F "/a/kid/freezer.state", "THAWED"));
	CHECK(slurp(F "/a/kid/freezer.state", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "FROZEN\n"));
	CHECK_OK(rmdir(F "/a/kid"));

	/* A running task moved into the frozen cgroup freezes too, and the
	 * cgroup is found frozen again once it has. */
	struct counter_child late = start_counter();
	CHECK(advances(&late));
	write_pid(F "/a/tasks", late.pid);
	wait_for_state(F "/a/freezer.state", "FROZEN\n");
	CHECK(stands_still(&late));

	/* It goes on when THAWED. */
	CHECK_OK(write_text(F "/a/freezer.state", "THAWED"));
	wait_for_state(F "/a/freezer.state", "THAWED\n");
	CHECK(advances(&counter));
	CHECK(advances(&late));

	stop_counter(&late);
	stop_counter(&counter);
	CHECK_OK(rmdir(F "/a"));
	CHECK_OK(umount(F));
}

#define DV TOP "/d"
#define NODE_NULL "/tmp/cg-null"     /* c 1:3 */
#define NODE_ZERO "/tmp/cg-zero"     /* c 1:5 */
#define NODE_BLOCK "/tmp/cg-block"   /* b 250:0, no such disk */

/* Runs `body` in a child moved into the cgroup `dir`; its checks count
 * through its exit status. */
static void in_group(const char *dir, void (*body)(void))
{
	pid_t child = fork();
	if (child == 0) {
		char tasks[256];
		snprintf(tasks, sizeof(tasks), "%s/tasks", dir);
		write_pid(tasks, getpid());
		body();
		_exit(check_result());
	}
	CHECK_CHILD_OK(child);
}

/* In a deny group granted c 1:3 rwm. */
static void only_null_granted(void)
{
	int fd = open(NODE_NULL, O_RDWR);
	CHECK(fd >= 0);
	close(fd);
	CHECK_ERR(open(NODE_ZERO, O_RDONLY), EPERM);
	CHECK_ERR(open(NODE_ZERO, O_WRONLY), EPERM);
	CHECK_ERR(mknod("/tmp/cg-zero2", S_IFCHR | 0600, makedev(1, 5)), EPERM);
	CHECK_OK(mknod("/tmp/cg-null2", S_IFCHR | 0600, makedev(1, 3)));
	CHECK_OK(unlink("/tmp/cg-null2"));
	/* Not a device: the group has no say. */
	CHECK_OK(mknod("/tmp/cg-fifo", S_IFIFO | 0600, 0));
	CHECK_OK(unlink("/tmp/cg-fifo"));
}

/* In a child of an allow group that denied b *:* r after the child was made. */
static void block_reads_denied(void)
{
	CHECK_ERR(open(NODE_BLOCK, O_RDONLY), EPERM);
	int fd = open(NODE_ZERO, O_RDONLY);
	CHECK(fd >= 0);
	close(fd);
}

#define DEVTMP "/tmp/cg-devtmp"
#define TBLK DEVTMP "/tblk0"

/* In a group that denies the test disk tblk0 for reading and writing. */
static void test_disk_denied(void)
{
	CHECK_ERR(open(TBLK, O_RDONLY), EPERM);
	CHECK_ERR(open(TBLK, O_RDWR), EPERM);
}

/* The test disk, a real block device, refused by its group and opened by
 * one that allows it. */
static void test_disk(void)
{
	CHECK_OK(mkdir(DEVTMP, 0755));
	CHECK_OK(mount("devtmpfs", DEVTMP, "devtmpfs", 0, NULL));
	struct stat st;
	CHECK_OK(stat(TBLK, &st));
	CHECK(S_ISBLK(st.st_mode));
	char line[64];
	snprintf(line, sizeof(line), "b %u:%u rw", major(st.st_rdev), minor(st.st_rdev));
	CHECK_OK(mkdir(DV "/disk", 0755));
	CHECK_OK(write_text(DV "/disk/devices.deny", line));
	in_group(DV "/disk", test_disk_denied);
	int fd = open(TBLK, O_RDWR);
	CHECK(fd >= 0);
	close(fd);
	CHECK_OK(rmdir(DV "/disk"));
	CHECK_OK(umount(DEVTMP));
	CHECK_OK(rmdir(DEVTMP));
}

static void devices(void)
{
	CHECK_OK(mkdir(DV, 0755));
	CHECK_OK(mount("cgroup", DV, "cgroup", 0, "devices"));
	CHECK(file_is(DV "/devices.list", "a *:* rwm\n"));
	struct stat st;
	CHECK_OK(stat(DV "/devices.allow", &st));
	CHECK_EQ(st.st_mode & 0777, 0200);
	CHECK_OK(stat(DV "/devices.list", &st));
	CHECK_EQ(st.st_mode & 0777, 0444);
	CHECK_OK(mknod(NODE_NULL, S_IFCHR | 0666, makedev(1, 3)));
	CHECK_OK(mknod(NODE_ZERO, S_IFCHR | 0666, makedev(1, 5)));
	CHECK_OK(mknod(NODE_BLOCK, S_IFBLK | 0600, makedev(250, 0)));

	/* A deny group with one device granted, in two steps. */
	CHECK_OK(mkdir(DV "/g", 0755));
	CHECK(file_is(DV "/g/devices.list", "a *:* rwm\n"));
	CHECK_OK(write_text(DV "/g/devices.deny", "a"));
	CHECK(file_is(DV "/g/devices.list", ""));
	CHECK_OK(write_text(DV "/g/devices.allow", "c 1:3 rw\n"));
	CHECK(file_is(DV "/g/devices.list", "c 1:3 rw\n"));
	CHECK_OK(write_text(DV "/g/devices.allow", "  c 1:3 m  "));
	CHECK(file_is(DV "/g/devices.list", "c 1:3 rwm\n"));
	static const char *const malformed[] = {
		"c 1:3 x", "c 1 :3 r", "c 000000000001:3 r", "c 4294967296:0 r", "d 1:3 r", "c 1:3", "",
	};
	for (size_t i = 0; i < sizeof(malformed) / sizeof(malformed[0]); i++) {
		errno = 0;
		if (write_text(DV "/g/devices.allow", malformed[i]) != -1 || errno != EINVAL) {
			printf("devices.allow '%s' gave errno %d, expected EINVAL\n", malformed[i], errno);
			check_failures++;
		}
	}
	char big[4096];
	memset(big, 'c', sizeof(big));
	big[sizeof(big) - 1] = '\0';
	CHECK(write_text(DV "/g/devices.deny", big) == -1);
	CHECK(file_is(DV "/g/devices.list", "c 1:3 rwm\n"));
	in_group(DV "/g", only_null_granted);

	/* A restriction reaches an allow child made before it; the child
	 * cannot lift what its parent denies; whole-group changes wait for
	 * the children to go. */
	CHECK_OK(mkdir(DV "/p", 0755));
	CHECK_OK(mkdir(DV "/p/kid", 0755));
	CHECK_OK(write_text(DV "/p/devices.deny", "b *:* r"));
	CHECK(file_is(DV "/p/devices.list", "a *:* rwm\n")); /* its exceptions deny */
	CHECK_ERR(write_text(DV "/p/kid/devices.allow", "b 250:0 r"), EPERM);
	CHECK_ERR(write_text(DV "/p/devices.allow", "a"), EINVAL);
	in_group(DV "/p/kid", block_reads_denied);
	test_disk();

	CHECK_OK(rmdir(DV "/p/kid"));
	CHECK_OK(rmdir(DV "/p"));
	CHECK_OK(rmdir(DV "/g"));
	CHECK_OK(umount(DV));
	unlink(NODE_NULL);
	unlink(NODE_ZERO);
	unlink(NODE_BLOCK);
}

#define D TOP "/dfl"

static int exists(const char *path)
{
	struct stat st;
	return stat(path, &st) == 0;
}

static void default_hierarchy(void)
{
	/* The controllers come back to the default hierarchy once the
	 * hierarchies that held them are gone. */
	char buf[4096];
	while (slurp("/proc/cgroups", buf, sizeof(buf)) < 0 || !strstr(buf, "\nfreezer\t0\t") ||
	       !strstr(buf, "\ndevices\t0\t") || !strstr(buf, "\nblkio\t0\t") || !strstr(buf, "\nperf_event\t0\t"))
		sched_yield();

	CHECK_OK(mkdir(D, 0755));
	CHECK_OK(mount("cgroup", D, "cgroup", 0, "__DEVEL__sane_behavior"));
	CHECK(file_is(D "/cgroup.controllers", "cpuset cpu cpuacct devices freezer net_cls blkio perf_event net_prio\n"));
	CHECK(file_is(D "/cgroup.subtree_control", ""));
	CHECK_OK(mkdir(D "/a", 0755));
	CHECK_OK(mkdir(D "/a/b", 0755));
	CHECK(file_is(D "/a/cgroup.controllers", ""));
	CHECK(!exists(D "/a/cpu.shares") && !exists(D "/a/tasks"));

	static const struct {
		const char *file;
		const char *text;
		int err;
	} bad[] = {
		{"cgroup.subtree_control", "cpu", EINVAL},	     /* no sign */
		{"cgroup.subtree_control", "+", EINVAL},
		{"cgroup.subtree_control", "+nosuch", EINVAL},
		{"cgroup.subtree_control", "+memory", EINVAL},	     /* disabled */
		{"cgroup.subtree_control", "+cpu *freezer", EINVAL},
		{"cgroup.subtree_control", "+cpu  +nosuch", EINVAL},
		{"a/cgroup.subtree_control", "+cpu", ENOENT},	     /* the root does not enable it */
	};
	char path[256];
	for (size_t i = 0; i < sizeof(bad) / sizeof(bad[0]); i++) {
		snprintf(path, sizeof(path), D "/%s", bad[i].file);
		CHECK_ERR(write_text(path, bad[i].text), bad[i].err);
	}
	CHECK(file_is(D "/cgroup.subtree_control", ""));

	/* Enabled at the root: the children get the files. */
	CHECK_OK(write_text(D "/cgroup.subtree_control", " +freezer  +cpu\n"));
	CHECK(file_is(D "/cgroup.subtree_control", "cpu freezer\n"));
	CHECK(file_is(D "/a/cgroup.controllers", "cpu freezer\n"));
	CHECK(file_is(D "/a/cpu.shares", "1024\n"));
	CHECK(file_is(D "/a/freezer.state", "THAWED\n"));
	CHECK(!exists(D "/a/cpuset.cpus") && !exists(D "/a/b/cpu.shares"));
	CHECK_OK(write_text(D "/a/cpu.shares", "512"));
	CHECK(file_is(D "/a/cpu.shares", "512\n"));
	CHECK_OK(write_text(D "/cgroup.subtree_control", "+cpu")); /* already: nothing to do */

	/* And by the child for the grandchild. */
	CHECK_OK(write_text(D "/a/cgroup.subtree_control", "+cpu +freezer"));
	CHECK(file_is(D "/a/b/cgroup.controllers", "cpu freezer\n"));
	CHECK(file_is(D "/a/b/cpu.shares", "1024\n"));
	CHECK_ERR(write_text(D "/cgroup.subtree_control", "-cpu"), EBUSY); /* a uses it */

	/* A busy task moved into the grandchild goes on there. */
	struct counter_child counter = start_counter();
	CHECK_ERR(write_text(D "/a/cgroup.procs", "0"), EBUSY); /* a gives its children controllers */
	write_pid(D "/a/b/cgroup.procs", counter.pid);
	snprintf(path, sizeof(path), "/proc/%d/cgroup", counter.pid);
	CHECK(file_is(path, "0:cpuset,cpu,cpuacct,devices,freezer,net_cls,blkio,perf_event,net_prio:/a/b\n"));
	CHECK(file_is(D "/a/b/cgroup.populated", "1\n"));
	CHECK(file_is(D "/a/cgroup.populated", "1\n"));
	CHECK(advances(&counter));
	CHECK_ERR(write_text(D "/a/b/cgroup.subtree_control", "+cpu"), EBUSY); /* it has a task */
	CHECK_OK(write_text(D "/a/b/cpu.shares", "256"));
	CHECK(file_is(D "/a/b/cpu.shares", "256\n"));

	/* The grandchild's freezer holds the task and lets it go. */
	CHECK_OK(write_text(D "/a/b/freezer.state", "FROZEN"));
	wait_for_state(D "/a/b/freezer.state", "FROZEN\n");
	CHECK(stands_still(&counter));
	CHECK_OK(write_text(D "/a/b/freezer.state", "THAWED"));
	wait_for_state(D "/a/b/freezer.state", "THAWED\n");
	CHECK(advances(&counter));

	/* Disabled, the files go and the task moves to the css of a; enabled
	 * again at once (after the old css is gone), a new css starts afresh. */
	CHECK_OK(write_text(D "/a/cgroup.subtree_control", "-cpu"));
	CHECK(file_is(D "/a/cgroup.subtree_control", "freezer\n"));
	CHECK(file_is(D "/a/b/cgroup.controllers", "freezer\n"));
	CHECK(!exists(D "/a/b/cpu.shares"));
	CHECK(advances(&counter));
	for (int i = 0; i < 3; i++) {
		CHECK_OK(write_text(D "/a/cgroup.subtree_control", "+cpu"));
		CHECK(file_is(D "/a/b/cpu.shares", "1024\n"));
		CHECK_OK(write_text(D "/a/cgroup.subtree_control", "-cpu"));
	}
	CHECK_OK(write_text(D "/a/cgroup.subtree_control", "+cpu"));
	/* A later token wins: "+freezer -freezer" disables it. */
	CHECK_OK(write_text(D "/a/cgroup.subtree_control", "+freezer -freezer"));
	CHECK(file_is(D "/a/cgroup.subtree_control", "cpu\n"));
	CHECK(!exists(D "/a/b/freezer.state"));
	CHECK(file_is(path, "0:cpuset,cpu,cpuacct,devices,freezer,net_cls,blkio,perf_event,net_prio:/a/b\n"));
	CHECK(advances(&counter));

	stop_counter(&counter);
	wait_for_state(D "/a/b/cgroup.populated", "0\n");
	CHECK(file_is(D "/a/cgroup.populated", "0\n"));
	CHECK_OK(write_text(D "/a/cgroup.subtree_control", "-cpu"));
	CHECK_OK(rmdir(D "/a/b"));
	CHECK_OK(rmdir(D "/a"));
	CHECK_OK(write_text(D "/cgroup.subtree_control", "-cpu -freezer"));
	CHECK(file_is(D "/cgroup.subtree_control", ""));
	CHECK_OK(umount(D));
	CHECK_OK(rmdir(D));
}

static void unmount_and_find_again(void)
{
	/* A hierarchy with a child survives its unmount and is found again. */
	CHECK_OK(mkdir(H "/keep", 0755));
	CHECK_OK(umount(H));
	CHECK_OK(mount("cgroup", H, "cgroup", 0, "none,name=x"));
	struct stat st;
	CHECK_OK(stat(H "/keep", &st));
	CHECK_OK(rmdir(H "/keep"));
	CHECK_OK(umount(H));
	/* Now empty, it goes after its last reference: once /proc/self/cgroup
	 * no longer shows it, a name alone finds nothing. */
	char buf[4096];
	while (slurp("/proc/self/cgroup", buf, sizeof(buf)) < 0 || strstr(buf, ":name=x:"))
		sched_yield();
	CHECK_ERR(mount("cgroup", H, "cgroup", 0, "name=x"), EINVAL);
}

int main(void)
{
	set_up();
	mount_options();
	hierarchy_and_mount_table();
	remount_and_busy_controllers();
	make_and_remove();
	bad_writes();
	threads_and_lists();
	permission_rule();
	release_agent();
	busybox_shell();
	unmount_and_find_again();
	freezer();
	devices();
	default_hierarchy();
	unmount_top();
	return check_result();
}
