/*
 * IPC namespaces: objects made in one namespace are not seen from another
 * (System V keys and identifiers, POSIX queue names), the limits are per
 * namespace, clone and unshare both make one, and the objects of a
 * namespace are destroyed when it goes. The automatic message-queue count
 * is shared out among the namespaces.
 */
#include <fcntl.h>
#include <mqueue.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "file_text.h"

#define KEY 0x1a2b3c
#define SEGMENT (4UL << 20)

struct text {
	long type;
	char body[16];
};

/* Runs fn in a child and returns its check count (or 100 + signal). */
static int in_child(int (*fn)(void *), void *arg)
{
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0;
		fn(arg);
		_exit(check_result() ? 1 : 0);
	}
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

struct outer {
	int msqid, semid, shmid;
	char ns_link[64];
};

/* In a new namespace nothing of the outer one is found, by key, by
 * identifier or by name, and the same key makes a new object. */
static int inner_sees_nothing(void *arg)
{
	struct outer *o = arg;
	CHECK_OK(unshare(CLONE_NEWIPC));
	char link[64] = "";
	CHECK(readlink("/proc/self/ns/ipc", link, sizeof(link) - 1) > 0);
	CHECK(strcmp(link, o->ns_link) != 0);

	CHECK_ERR(msgget(KEY, 0), ENOENT);
	CHECK_ERR(semget(KEY, 0, 0), ENOENT);
	CHECK_ERR(shmget(KEY, 0, 0), ENOENT);
	struct msqid_ds mds;
	CHECK_ERR(msgctl(o->msqid, IPC_STAT, &mds), EINVAL);
	struct semid_ds sds;
	CHECK_ERR(semctl(o->semid, 0, IPC_STAT, &sds), EINVAL);
	struct shmid_ds shds;
	CHECK_ERR(shmctl(o->shmid, IPC_STAT, &shds), EINVAL);
	CHECK_ERR(mq_open("/ipcns", O_RDONLY), ENOENT);

	int own = msgget(KEY, IPC_CREAT | IPC_EXCL | 0600);
	CHECK(own >= 0);
	struct text t = {1, "inner"};
	CHECK_OK(msgsnd(own, &t, sizeof(t.body), 0));
	mqd_t q = mq_open("/ipcns", O_CREAT | O_EXCL | O_RDWR, 0600, NULL);
	CHECK(q != (mqd_t)-1);
	return 0;
}

/* The nsems of the /proc/sysvipc/sem row of key and semid, or -1. */
static int sem_row_nsems(const char *text, int key, int semid)
{
	const char *line = strchr(text, '\n');
	while (line && *++line) {
		int k, id;
		unsigned int mode, nsems;
		if (sscanf(line, "%d %d %o %u", &k, &id, &mode, &nsems) == 4 && k == key && id == semid)
			return (int)nsems;
		line = strchr(line, '\n');
	}
	return -1;
}

/* A /proc/sysvipc file lists the namespace of the task that opened it,
 * even once that task has moved to another. */
static int sysvipc_lists_opener_namespace(void *arg)
{
	struct outer *o = arg;
	static char text[16384];
	int outer_fd = open("/proc/sysvipc/sem", O_RDONLY);
	CHECK(outer_fd >= 0);
	CHECK_OK(unshare(CLONE_NEWIPC));
	/* The outer set has one semaphore, the inner one two. */
	int inner = semget(KEY, 2, IPC_CREAT | IPC_EXCL | 0600);
	CHECK(inner >= 0);

	CHECK(slurp_fd(outer_fd, text, sizeof(text)) > 0);
	CHECK_EQ(sem_row_nsems(text, KEY, o->semid), 1);
	CHECK_EQ(sem_row_nsems(text, KEY, inner), inner == o->semid ? 1 : -1);
	close(outer_fd);

	CHECK(slurp("/proc/sysvipc/sem", text, sizeof(text)) > 0);
	CHECK_EQ(sem_row_nsems(text, KEY, inner), 2);
	if (inner != o->semid)
		CHECK_EQ(sem_row_nsems(text, KEY, o->semid), -1);
	return 0;
}

/* Field `field` (from 0) of the row of key in a /proc/sysvipc listing,
 * or -1 when no row has that key. */
static long row_field(const char *text, int key, int field)
{
	const char *line = strchr(text, '\n');
	while (line && *++line) {
		char *end;
		if (strtol(line, &end, 10) == key) {
			const char *p = end;
			for (int i = 1; i < field; i++) {
				while (*p == ' ')
					p++;
				while (*p && *p != ' ' && *p != '\n')
					p++;
			}
			return strtol(p, NULL, 10);
		}
		line = strchr(line, '\n');
	}
	return -1;
}

/* Owners are shown as the opener of a /proc/sysvipc file sees them: a
 * reader that has since moved to a user namespace with no mapping still
 * reads root's 0, not the overflow user. */
static int sysvipc_owners_as_opener_sees_them(void *arg)
{
	(void)arg;
	static const struct {
		const char *path;
		int uid_field;
	} files[] = {
		{"/proc/sysvipc/msg", 7},
		{"/proc/sysvipc/sem", 4},
		{"/proc/sysvipc/shm", 7},
	};
	int fds[3];
	for (int i = 0; i < 3; i++) {
		fds[i] = open(files[i].path, O_RDONLY);
		CHECK(fds[i] >= 0);
	}
	CHECK_OK(unshare(CLONE_NEWUSER));
	static char text[16384];
	for (int i = 0; i < 3; i++) {
		CHECK(slurp_fd(fds[i], text, sizeof(text)) > 0);
		long uid = row_field(text, KEY, files[i].uid_field);
		if (uid != 0)
			printf("%s: owner %ld\n", files[i].path, uid);
		CHECK_EQ(uid, 0);
		close(fds[i]);
	}
	return 0;
}

/* The limits read and written under /proc/sys are the namespace's own. */
static int inner_limits(void *arg)
{
	(void)arg;
	CHECK_OK(unshare(CLONE_NEWIPC));
	char buf[64];
	static const struct {
		const char *path, *fresh, *set;
	} rows[] = {
		{"/proc/sys/kernel/msgmax", "8192", "100"},
		{"/proc/sys/kernel/msgmnb", "16384", "200"},
		{"/proc/sys/kernel/shmmni", "4096", "1"},
		{"/proc/sys/kernel/sem", "250\t32000\t32\t128", "5\t10\t2\t1"},
		{"/proc/sys/fs/mqueue/queues_max", "256", "0"},
	};
	for (size_t i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		CHECK(slurp_line(rows[i].path, buf, sizeof(buf)) > 0);
		if (strcmp(buf, rows[i].fresh))
			printf("%s: %s, expected %s\n", rows[i].path, buf, rows[i].fresh);
		CHECK(!strcmp(buf, rows[i].fresh));
		CHECK(put(rows[i].path, rows[i].set) > 0);
		CHECK(slurp_line(rows[i].path, buf, sizeof(buf)) > 0);
		CHECK(!strcmp(buf, rows[i].set));
	}
	/* And they hold here: one segment, one set of at most 5, no sends
	 * above 100 bytes. */
	CHECK(shmget(IPC_PRIVATE, 4096, 0600) >= 0);
	CHECK_ERR(shmget(IPC_PRIVATE, 4096, 0600), ENOSPC);
	CHECK_ERR(semget(IPC_PRIVATE, 6, 0600), EINVAL);
	CHECK(semget(IPC_PRIVATE, 5, 0600) >= 0);
	CHECK_ERR(semget(IPC_PRIVATE, 1, 0600), ENOSPC);
	int q = msgget(IPC_PRIVATE, 0600);
	CHECK(q >= 0);
	char big[sizeof(long) + 101] = {0};
	*(long *)big = 1;
	CHECK_ERR(msgsnd(q, big, 101, IPC_NOWAIT), EINVAL);
	return 0;
}

/* A namespace that goes takes its objects with it: a segment nobody
 * removed gives its memory back, and a POSIX queue its user's charge. */
static int leave_objects_behind(void *arg)
{
	(void)arg;
	CHECK_OK(unshare(CLONE_NEWIPC));
	int id = shmget(KEY, SEGMENT, IPC_CREAT | 0600);
	CHECK(id >= 0);
	char *p = shmat(id, NULL, 0);
	CHECK(p != (void *)-1);
	if (p != (void *)-1) {
		memset(p, 0x5a, SEGMENT);
		CHECK_OK(shmdt(p));
	}
	CHECK(semget(KEY, 3, IPC_CREAT | 0600) >= 0);
	CHECK(msgget(KEY, IPC_CREAT | 0600) >= 0);
	struct mq_attr attr = {.mq_maxmsg = 10, .mq_msgsize = 1000};
	CHECK(mq_open("/left", O_CREAT | O_RDWR, 0600, &attr) != (mqd_t)-1);
	return 0;
}

static long shmem_kb(void) { return file_field("/proc/meminfo", "Shmem"); }

/* setns enters another process's namespace: its objects are then found. */
static int enter_other(void *arg)
{
	pid_t holder = *(pid_t *)arg;
	char path[64];
	snprintf(path, sizeof(path), "/proc/%d/ns/ipc", holder);
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	CHECK_ERR(setns(fd, CLONE_NEWUTS), EINVAL);
	CHECK_OK(setns(fd, CLONE_NEWIPC));
	char mine[64] = "", theirs[64] = "";
	CHECK(readlink("/proc/self/ns/ipc", mine, sizeof(mine) - 1) > 0);
	CHECK(readlink(path, theirs, sizeof(theirs) - 1) > 0);
	CHECK(!strcmp(mine, theirs));
	int id = msgget(KEY, 0);
	CHECK(id >= 0);
	struct text t;
	CHECK_EQ(msgrcv(id, &t, sizeof(t.body), 0, IPC_NOWAIT), sizeof(t.body));
	CHECK(!strcmp(t.body, "holder"));
	return 0;
}

static void setns_enters_a_namespace(void)
{
	int ready[2], release[2];
	CHECK_OK(pipe(ready));
	CHECK_OK(pipe(release));
	pid_t holder = fork();
	if (holder == 0) {
		close(release[1]);
		char c = 'x';
		int ok = unshare(CLONE_NEWIPC) == 0;
		int id = msgget(KEY, IPC_CREAT | IPC_EXCL | 0600);
		struct text t = {1, "holder"};
		ok = ok && id >= 0 && msgsnd(id, &t, sizeof(t.body), 0) == 0;
		if (!ok)
			c = 'f';
		write(ready[1], &c, 1);
		read(release[0], &c, 1);
		_exit(ok ? 0 : 1);
	}
	char c = 0;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	CHECK_EQ(c, 'x');
	CHECK_EQ(in_child(enter_other, &holder), 0);
	close(release[1]);
	CHECK_CHILD_OK(holder);
	close(ready[0]);
	close(ready[1]);
	close(release[0]);
}

/* clone with CLONE_NEWIPC: the child starts in a namespace of its own. */
static int cloned_child(void *arg)
{
	struct outer *o = arg;
	char link[64] = "";
	if (readlink("/proc/self/ns/ipc", link, sizeof(link) - 1) <= 0)
		return 2;
	if (!strcmp(link, o->ns_link))
		return 3;
	return msgget(KEY, 0) < 0 && errno == ENOENT ? 0 : 4;
}

#define MSGMNI "/proc/sys/kernel/msgmni"
#define AUTO_MSGMNI "/proc/sys/kernel/auto_msgmni"

static long read_long(const char *path)
{
	char buf[64];
	return slurp_line(path, buf, sizeof(buf)) > 0 ? strtol(buf, NULL, 10) : -1;
}

/* The outer msgmni while a child holds a namespace of its own, and after
 * the child and its namespace are gone. */
static void msgmni_with_inner_namespace(long *during, long *after)
{
	int up[2], down[2];
	CHECK_OK(pipe(up));
	CHECK_OK(pipe(down));
	pid_t pid = fork();
	if (pid == 0) {
		char c = unshare(CLONE_NEWIPC) == 0 ? 'y' : 'n';
		if (write(up[1], &c, 1) != 1 || read(down[0], &c, 1) != 1)
			_exit(2);
		_exit(0);
	}
	char c = 0;
	CHECK_EQ(read(up[0], &c, 1), 1);
	CHECK_EQ(c, 'y');
	*during = read_long(MSGMNI);
	CHECK_EQ(write(down[1], &c, 1), 1);
	CHECK_CHILD_OK(pid);
	*after = read_long(MSGMNI);
	close(up[0]);
	close(up[1]);
	close(down[0]);
	close(down[1]);
}

/* While sized automatically, the message-queue count is shared out among
 * the namespaces: a new one halves the outer share and gives it back when
 * it goes. A value written by hand stays, until automatic sizing is
 * turned on again. */
static void msgmni_shared_among_namespaces(void)
{
	CHECK_EQ(read_long(AUTO_MSGMNI), 1);
	long base = read_long(MSGMNI);
	/* Away from the floor of 16 and the ceiling of 32768. */
	CHECK(base > 32 && base < 16384);
	long during, after;
	msgmni_with_inner_namespace(&during, &after);
	CHECK_EQ(during, base / 2);
	CHECK_EQ(after, base);

	CHECK(put(MSGMNI, "100") > 0);
	CHECK_EQ(read_long(AUTO_MSGMNI), 0);
	msgmni_with_inner_namespace(&during, &after);
	CHECK_EQ(during, 100);
	CHECK_EQ(after, 100);

	CHECK(put(AUTO_MSGMNI, "1") > 0);
	CHECK_EQ(read_long(MSGMNI), base);
	msgmni_with_inner_namespace(&during, &after);
	CHECK_EQ(during, base / 2);
	CHECK_EQ(after, base);
}

int main(void)
{
	if (!test_mount_kept("/proc", 0555, "proc"))
		return check_result();

	struct outer o;
	CHECK(readlink("/proc/self/ns/ipc", o.ns_link, sizeof(o.ns_link) - 1) > 0);
	o.msqid = msgget(KEY, IPC_CREAT | 0600);
	o.semid = semget(KEY, 1, IPC_CREAT | 0600);
	o.shmid = shmget(KEY, 4096, IPC_CREAT | 0600);
	CHECK(o.msqid >= 0 && o.semid >= 0 && o.shmid >= 0);
	mqd_t q = mq_open("/ipcns", O_CREAT | O_RDWR, 0600, NULL);
	CHECK(q != (mqd_t)-1);

	CHECK_EQ(in_child(inner_sees_nothing, &o), 0);
	CHECK_EQ(in_child(sysvipc_lists_opener_namespace, &o), 0);
	CHECK_EQ(in_child(sysvipc_owners_as_opener_sees_them, NULL), 0);
	/* The inner queue under the same key was another one. */
	struct msqid_ds mds;
	CHECK_OK(msgctl(o.msqid, IPC_STAT, &mds));
	CHECK_EQ(mds.msg_qnum, 0);
	CHECK_EQ(msgget(KEY, 0), o.msqid);
	mq_close(q);
	CHECK_OK(mq_unlink("/ipcns"));

	char before[64], after[64];
	CHECK(slurp_line("/proc/sys/kernel/msgmax", before, sizeof(before)) > 0);
	CHECK_EQ(in_child(inner_limits, NULL), 0);
	CHECK(slurp_line("/proc/sys/kernel/msgmax", after, sizeof(after)) > 0);
	CHECK(!strcmp(before, after));
	CHECK(slurp_line("/proc/sys/fs/mqueue/queues_max", after, sizeof(after)) > 0);
	CHECK(!strcmp(after, "256"));

	/* Allow one queue of 10 x 1000 bytes per user at a time: a second
	 * namespace's queue fits only if the first namespace's was freed. */
	struct rlimit old_mq, one_queue = {12000, 12000};
	CHECK_OK(getrlimit(RLIMIT_MSGQUEUE, &old_mq));
	CHECK_OK(setrlimit(RLIMIT_MSGQUEUE, &one_queue));
	long shmem_before = shmem_kb();
	CHECK(shmem_before >= 0);
	CHECK_EQ(in_child(leave_objects_behind, NULL), 0);
	long shmem_after = shmem_kb();
	CHECK(shmem_after < shmem_before + (long)(SEGMENT >> 10) / 2);
	CHECK_EQ(in_child(leave_objects_behind, NULL), 0);
	CHECK_OK(setrlimit(RLIMIT_MSGQUEUE, &old_mq));

	setns_enters_a_namespace();
	msgmni_shared_among_namespaces();

	static char stack[65536];
	pid_t pid = clone(cloned_child, stack + sizeof(stack), CLONE_NEWIPC | SIGCHLD, &o);
	CHECK(pid > 0);
	CHECK_CHILD_OK(pid);
	/* The semaphore undo list cannot cross into a new namespace. */
	CHECK_ERR(clone(cloned_child, stack + sizeof(stack), CLONE_NEWIPC | CLONE_SYSVSEM | SIGCHLD, &o), EINVAL);

	msgctl(o.msqid, IPC_RMID, NULL);
	semctl(o.semid, 0, IPC_RMID);
	shmctl(o.shmid, IPC_RMID, NULL);
	return check_result();
}
