/*
 * System V IPC as programs use it: message queues (type selection, copies,
 * sizes, the queue limit, removal under a blocked receiver), semaphores
 * (blocking and wake-up, ranges, time-outs, undo after a killed holder),
 * shared memory (two processes, attach counts, removal while attached,
 * addresses, locking charged to the user's locked-memory limit), permissions as another user, the identifier rules, the
 * /proc/sysvipc files and the limit sysctls. (Debian's busybox has no
 * ipcs applet, so the listing is read from /proc/sysvipc directly.)
 *
 * The control calls go through syscall() so that the command reaches the
 * kernel exactly as written.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "test_mounts.h"
#include "task_state.h"
#include "file_text.h"
#include "kernel_log.h"

#define PAGE 4096
#ifndef MSG_COPY
#define MSG_COPY 040000
#endif
#define OTHER_UID 1000

static long msg_ctl(int id, int cmd, void *buf) { return syscall(SYS_msgctl, id, cmd, buf); }
static long sem_ctl(int id, int num, int cmd, unsigned long arg) { return syscall(SYS_semctl, id, num, cmd, arg); }
static long shm_ctl(int id, int cmd, void *buf) { return syscall(SYS_shmctl, id, cmd, buf); }

struct text_msg {
	long mtype;
	char mtext[16384];
};

static struct text_msg m;

static int send_text(int q, long type, const char *text, int flags)
{
	m.mtype = type;
	size_t len = strlen(text);
	memcpy(m.mtext, text, len);
	return msgsnd(q, &m, len, flags);
}

/* The received text (NUL-terminated) or NULL with errno set. */
static const char *receive_text(int q, long type, size_t size, int flags)
{
	memset(&m, 0, sizeof(m));
	ssize_t n = msgrcv(q, &m, size, type, flags);
	if (n < 0)
		return NULL;
	m.mtext[n] = '\0';
	return m.mtext;
}

/* Runs fn in a child as another user; its checks count there. */
static void as_other_user(void (*fn)(int), int id)
{
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		if (setgid(OTHER_UID) || setuid(OTHER_UID))
			_exit(2);
		fn(id);
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

/* ------------------------------------------------------------ messages */

static void message_selection(void)
{
	int q = msgget(IPC_PRIVATE, 0600);
	CHECK(q >= 0);
	/* Types 7, 3, 5, 3 (oldest first), with texts naming their place. */
	CHECK_OK(send_text(q, 7, "a7", 0));
	CHECK_OK(send_text(q, 3, "b3", 0));
	CHECK_OK(send_text(q, 5, "c5", 0));
	CHECK_OK(send_text(q, 3, "d3", 0));
	struct msqid_ds ds;
	CHECK_OK(msg_ctl(q, IPC_STAT, &ds));
	CHECK_EQ(ds.msg_qnum, 4);
	CHECK_EQ(ds.msg_cbytes, 8);
	CHECK_EQ(ds.msg_lspid, getpid());

	/* MSG_COPY by position leaves the queue alone; it needs IPC_NOWAIT. */
	const char *t = receive_text(q, 2, 100, MSG_COPY | IPC_NOWAIT);
	CHECK(t && !strcmp(t, "c5"));
	CHECK_ERR(msgrcv(q, &m, 100, 2, MSG_COPY), EINVAL);
	CHECK_ERR(msgrcv(q, &m, 100, 2, MSG_COPY | IPC_NOWAIT | MSG_EXCEPT), EINVAL);

	static const struct {
		long type;
		int flags;
		const char *want;
	} order[] = {
		{-5, 0, "b3"},	       /* the lowest type <= 5, oldest first */
		{3, MSG_EXCEPT, "a7"}, /* the first not of type 3 */
		{0, 0, "c5"},	       /* the first of all */
		{3, 0, "d3"},
	};
	for (size_t i = 0; i < sizeof(order) / sizeof(order[0]); i++) {
		t = receive_text(q, order[i].type, 100, order[i].flags | IPC_NOWAIT);
		CHECK(t && !strcmp(t, order[i].want));
	}
	CHECK_ERR(msgrcv(q, &m, 100, 0, IPC_NOWAIT), ENOMSG);

	/* A message larger than the buffer stays unless MSG_NOERROR. */
	char big[100];
	memset(big, 'x', sizeof(big));
	big[99] = '\0';
	CHECK_OK(send_text(q, 1, big, 0));
	CHECK_ERR(msgrcv(q, &m, 50, 0, IPC_NOWAIT), E2BIG);
	CHECK_EQ(msgrcv(q, &m, 50, 0, IPC_NOWAIT | MSG_NOERROR), 50);
	CHECK_ERR(msgrcv(q, &m, 100, 0, IPC_NOWAIT), ENOMSG);

	/* A 10000-byte message crosses the page-sized pieces intact. */
	for (int i = 0; i < 10000; i++)
		m.mtext[i] = (char)(i * 7);
	m.mtype = 9;
	CHECK_OK(msgsnd(q, &m, 8192, 0));
	memset(&m, 0, sizeof(m));
	CHECK_EQ(msgrcv(q, &m, sizeof(m.mtext), 9, 0), 8192);
	int same = 1;
	for (int i = 0; i < 8192; i++)
		same &= m.mtext[i] == (char)(i * 7);
	CHECK(same);

	/* A queue whose byte limit is 3 takes three empty messages. */
	ds.msg_qbytes = 3;
	CHECK_OK(msg_ctl(q, IPC_SET, &ds));
	for (int i = 0; i < 3; i++)
		CHECK_OK(send_text(q, 1, "", IPC_NOWAIT));
	CHECK_ERR(send_text(q, 1, "", IPC_NOWAIT), EAGAIN);
	CHECK_OK(msg_ctl(q, IPC_RMID, NULL));
}

static void message_errors(void)
{
	int q = msgget(IPC_PRIVATE, 0600);
	CHECK(q >= 0);
	struct msqid_ds ds;
	CHECK_ERR(msgsnd(q, &m, 8193, IPC_NOWAIT), EINVAL); /* above msgmax */
	m.mtype = 0;
	CHECK_ERR(msgsnd(q, &m, 1, IPC_NOWAIT), EINVAL);
	CHECK_ERR(msgsnd(q, (void *)16, 1, IPC_NOWAIT), EFAULT);
	m.mtype = 1;
	CHECK_ERR(msgsnd(-1, &m, 1, 0), EINVAL);
	CHECK_ERR(msgrcv(q, &m, (size_t)-1, 0, IPC_NOWAIT), EINVAL);
	CHECK_ERR(msg_ctl(q, IPC_STAT, (void *)16), EFAULT);
	CHECK_ERR(msg_ctl(q, IPC_STAT | 0x100, &ds), EINVAL);
	CHECK_ERR(msg_ctl(q, 99, &ds), EINVAL);
	CHECK_ERR(msg_ctl(q + 1, IPC_STAT, &ds), EINVAL); /* nothing at that index */
	CHECK_ERR(msgget(0x5157001, 0), ENOENT);
	int k = msgget(0x5157001, IPC_CREAT | 0600);
	CHECK(k >= 0);
	CHECK_EQ(msgget(0x5157001, IPC_CREAT | 0600), k);
	CHECK_ERR(msgget(0x5157001, IPC_CREAT | IPC_EXCL | 0600), EEXIST);
	CHECK_OK(msg_ctl(k, IPC_RMID, NULL));
	/* The identifier of a removed queue whose index is used again. */
	CHECK_OK(msg_ctl(q, IPC_RMID, NULL));
	int again = msgget(IPC_PRIVATE, 0600);
	CHECK(again >= 0);
	if (again % 32768 == q % 32768)
		CHECK_ERR(msg_ctl(q, IPC_STAT, &ds), EIDRM);
	CHECK_OK(msg_ctl(again, IPC_RMID, NULL));
}

static void message_other_user(int q)
{
	struct msqid_ds ds;
	m.mtype = 1;
	CHECK_ERR(msgsnd(q, &m, 1, IPC_NOWAIT), EACCES);
	CHECK_ERR(msgrcv(q, &m, 1, 0, IPC_NOWAIT), EACCES);
	CHECK_ERR(msg_ctl(q, IPC_STAT, &ds), EACCES);
	CHECK_ERR(msg_ctl(q, IPC_RMID, NULL), EPERM);
	CHECK_ERR(msgget(0x5157002, 0600), EACCES);
}

static void message_removed_while_blocked(void)
{
	int q = msgget(0x5157002, IPC_CREAT | 0600);
	CHECK(q >= 0);
	as_other_user(message_other_user, q);

	/* Raising the byte limit above msgmnb needs CAP_SYS_RESOURCE. */
	struct msqid_ds ds;
	CHECK_OK(msg_ctl(q, IPC_STAT, &ds));
	CHECK_EQ(ds.msg_qbytes, 16384);

	int ready[2];
	CHECK_OK(pipe(ready));
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		close(ready[0]);
		CHECK_EQ(write(ready[1], "r", 1), 1);
		CHECK_ERR(msgrcv(q, &m, 100, 0, 0), EIDRM);
		_exit(check_result());
	}
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	wait_sleeping(pid);
	CHECK_OK(msg_ctl(q, IPC_RMID, NULL));
	CHECK_CHILD_OK(pid);

	/* A sender and a receiver meet: the message goes straight across. */
	q = msgget(IPC_PRIVATE, 0600);
	pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		close(ready[0]);
		CHECK_EQ(write(ready[1], "r", 1), 1);
		const char *t = receive_text(q, 4, 100, 0);
		CHECK(t && !strcmp(t, "four"));
		_exit(check_result());
	}
	CHECK_EQ(read(ready[0], &c, 1), 1);
	wait_sleeping(pid);
	CHECK_OK(send_text(q, 4, "four", 0));
	CHECK_CHILD_OK(pid);
	CHECK_OK(msg_ctl(q, IPC_STAT, &ds));
	CHECK_EQ(ds.msg_qnum, 0);
	CHECK_EQ(ds.msg_lrpid, pid);
	CHECK_OK(msg_ctl(q, IPC_RMID, NULL));
	close(ready[0]);
	close(ready[1]);
}

/* Runs fn in a child that tells the parent through the pipe before it
 * blocks in call nr; returns once the child sleeps there. */
static pid_t fork_blocked(void (*fn)(int), int q, long nr)
{
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		fn(q);
		_exit(check_result());
	}
	wait_for(pid, 'S', nr);
	return pid;
}

static void send_blocked_then_removed(int q) { CHECK_ERR(send_text(q, 1, "", 0), EIDRM); }

static void receive_too_small_handed_over(int q) { CHECK_ERR(msgrcv(q, &m, 2, 0, 0), E2BIG); }

static void receive_through_ipc_set(int q)
{
	const char *t = receive_text(q, 5, 100, 0);
	CHECK(t && !strcmp(t, "after set"));
}

static void message_waiters_and_large_texts(void)
{
	struct msqid_ds ds;
	int q = msgget(IPC_PRIVATE, 0600);
	CHECK(q >= 0);

	/* 10000 bytes: a first piece and two segments, copied and received
	 * intact. */
	CHECK_OK(write_text("/proc/sys/kernel/msgmax", "10000"));
	for (int i = 0; i < 10000; i++)
		m.mtext[i] = (char)(i * 13 + 1);
	m.mtype = 6;
	CHECK_OK(msgsnd(q, &m, 10000, IPC_NOWAIT));
	static char want[10000];
	memcpy(want, m.mtext, sizeof(want));
	memset(&m, 0, sizeof(m));
	CHECK_EQ(msgrcv(q, &m, 10000, 0, MSG_COPY | IPC_NOWAIT), 10000);
	CHECK(m.mtype == 6 && !memcmp(m.mtext, want, sizeof(want)));
	CHECK_ERR(msgrcv(q, &m, 9999, 0, MSG_COPY | IPC_NOWAIT), E2BIG);
	memset(&m, 0, sizeof(m));
	CHECK_EQ(msgrcv(q, &m, 10000, 6, IPC_NOWAIT), 10000);
	CHECK(!memcmp(m.mtext, want, sizeof(want)));
	CHECK_OK(write_text("/proc/sys/kernel/msgmax", "8192"));

	/* A receiver told to search again by IPC_SET keeps waiting. */
	pid_t pid = fork_blocked(receive_through_ipc_set, q, SYS_msgrcv);
	CHECK_OK(msg_ctl(q, IPC_STAT, &ds));
	CHECK_OK(msg_ctl(q, IPC_SET, &ds));
	wait_for(pid, 'S', SYS_msgrcv);
	CHECK_OK(send_text(q, 5, "after set", IPC_NOWAIT));
	CHECK_CHILD_OK(pid);

	/* A waiting receiver whose buffer is too small is handed E2BIG; the
	 * message is queued instead. */
	pid = fork_blocked(receive_too_small_handed_over, q, SYS_msgrcv);
	CHECK_OK(send_text(q, 2, "too long", IPC_NOWAIT));
	CHECK_CHILD_OK(pid);
	CHECK_OK(msg_ctl(q, IPC_STAT, &ds));
	CHECK_EQ(ds.msg_qnum, 1);
	CHECK_EQ(ds.msg_cbytes, 8);
	CHECK(receive_text(q, 2, 100, IPC_NOWAIT) && !strcmp(m.mtext, "too long"));

	/* A sender blocked on a full queue returns EIDRM when it is removed. */
	ds.msg_qbytes = 1;
	CHECK_OK(msg_ctl(q, IPC_SET, &ds));
	CHECK_OK(send_text(q, 1, "", IPC_NOWAIT));
	pid = fork_blocked(send_blocked_then_removed, q, SYS_msgsnd);
	CHECK_OK(msg_ctl(q, IPC_RMID, NULL));
	CHECK_CHILD_OK(pid);
}

/* ---------------------------------------------------------- semaphores */

static void semaphore_values(void)
{
	int s = semget(IPC_PRIVATE, 2, 0600);
	CHECK(s >= 0);
	CHECK_ERR(sem_ctl(s, 0, SETVAL, 32768), ERANGE);
	CHECK_ERR(sem_ctl(s, 0, SETVAL, (unsigned long)-1), ERANGE);
	CHECK_OK(sem_ctl(s, 0, SETVAL, 32767));
	struct sembuf up = {0, 1, IPC_NOWAIT};
	CHECK_ERR(semop(s, &up, 1), ERANGE);
	CHECK_OK(sem_ctl(s, 0, SETVAL, 3));

	static const struct {
		struct sembuf ops[2];
		unsigned int n;
		int err;
	} cases[] = {
		{{{0, 0, IPC_NOWAIT}}, 1, EAGAIN},		   /* wait for zero on 3 */
		{{{0, -4, IPC_NOWAIT}}, 1, EAGAIN},		   /* below zero */
		{{{2, 1, 0}}, 1, EFBIG},			   /* no semaphore 2 */
		{{{0, 1, 0}, {1, -1, IPC_NOWAIT}}, 2, EAGAIN},	   /* all or nothing */
		{{{0, -1, SEM_UNDO}, {1, 32767, SEM_UNDO}}, 2, 0}, /* both apply */
		{{{1, 1, 0}}, 1, ERANGE},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		struct sembuf ops[2];
		memcpy(ops, cases[i].ops, sizeof(ops));
		if (cases[i].err)
			CHECK_ERR(semop(s, ops, cases[i].n), cases[i].err);
		else
			CHECK_OK(semop(s, ops, cases[i].n));
	}
	CHECK_EQ(sem_ctl(s, 0, GETVAL, 0), 2);
	CHECK_EQ(sem_ctl(s, 1, GETVAL, 0), 32767);
	CHECK_EQ(sem_ctl(s, 0, GETPID, 0), getpid());
	unsigned short all[2];
	CHECK_OK(sem_ctl(s, 0, GETALL, (unsigned long)all));
	CHECK(all[0] == 2 && all[1] == 32767);
	all[0] = 32768;
	CHECK_ERR(sem_ctl(s, 0, SETALL, (unsigned long)all), ERANGE);
	all[0] = 5;
	all[1] = 0;
	CHECK_OK(sem_ctl(s, 0, SETALL, (unsigned long)all));
	CHECK_EQ(sem_ctl(s, 0, GETVAL, 0), 5);

	/* A zero time-out on an operation that would block. */
	struct sembuf down = {1, -1, 0};
	struct timespec zero = {0, 0}, bad = {0, 1000000000};
	CHECK_ERR(semtimedop(s, &down, 1, &zero), EAGAIN);
	CHECK_ERR(semtimedop(s, &down, 1, &bad), EINVAL);
	CHECK_EQ(sem_ctl(s, 1, GETVAL, 0), 0);

	/* Error table. */
	struct sembuf many[33];
	memset(many, 0, sizeof(many));
	CHECK_ERR(semop(s, many, 33), E2BIG);
	CHECK_ERR(semop(s, many, 0), EINVAL);
	CHECK_ERR(semop(s, (struct sembuf *)16, 1), EFAULT);
	CHECK_ERR(semop(-1, many, 1), EINVAL);
	CHECK_ERR(semget(IPC_PRIVATE, 251, 0600), EINVAL);
	CHECK_ERR(semget(IPC_PRIVATE, -1, 0600), EINVAL);
	CHECK_ERR(semget(IPC_PRIVATE, 0, 0600), EINVAL);
	CHECK_ERR(sem_ctl(s, 2, GETVAL, 0), EINVAL);
	CHECK_ERR(sem_ctl(s, 0, 99, 0), EINVAL);
	CHECK_ERR(sem_ctl(s, 0, GETALL, 16), EFAULT);
	int k = semget(0x5157003, 2, IPC_CREAT | 0600);
	CHECK(k >= 0);
	CHECK_ERR(semget(0x5157003, 3, 0600), EINVAL); /* more than it has */
	CHECK_EQ(semget(0x5157003, 0, 0600), k);
	CHECK_OK(sem_ctl(k, 0, IPC_RMID, 0));
	CHECK_OK(sem_ctl(s, 0, IPC_RMID, 0));
	CHECK_ERR(semop(s, &down, 1), EINVAL);
}

static void semaphore_other_user(int s)
{
	struct sembuf op = {0, 1, IPC_NOWAIT};
	struct semid_ds ds;
	CHECK_ERR(semop(s, &op, 1), EACCES);
	CHECK_ERR(sem_ctl(s, 0, GETVAL, 0), EACCES);
	CHECK_ERR(sem_ctl(s, 0, SETVAL, 1), EACCES);
	CHECK_ERR(sem_ctl(s, 0, IPC_STAT, (unsigned long)&ds), EACCES);
	CHECK_ERR(sem_ctl(s, 0, IPC_RMID, 0), EPERM);
}

static void semaphore_waits_and_undo(void)
{
	int s = semget(IPC_PRIVATE, 1, 0600);
	CHECK(s >= 0);
	as_other_user(semaphore_other_user, s);
	int ready[2];
	CHECK_OK(pipe(ready));
	char c;
	int status;

	/* A decrement by 2 of a semaphore at 1 blocks until an increment. */
	CHECK_OK(sem_ctl(s, 0, SETVAL, 1));
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		struct sembuf down2 = {0, -2, 0};
		CHECK_EQ(write(ready[1], "r", 1), 1);
		CHECK_OK(semop(s, &down2, 1));
		_exit(check_result());
	}
	CHECK_EQ(read(ready[0], &c, 1), 1);
	wait_sleeping(pid);
	CHECK_EQ(sem_ctl(s, 0, GETNCNT, 0), 1);
	CHECK_EQ(sem_ctl(s, 0, GETZCNT, 0), 0);
	struct sembuf up = {0, 1, 0};
	CHECK_OK(semop(s, &up, 1));
	CHECK_CHILD_OK(pid);
	CHECK_EQ(sem_ctl(s, 0, GETVAL, 0), 0);
	CHECK_EQ(sem_ctl(s, 0, GETPID, 0), pid);

	/* An undone decrement comes back when its holder is killed. */
	CHECK_OK(sem_ctl(s, 0, SETVAL, 3));
	pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		struct sembuf take = {0, -2, SEM_UNDO};
		CHECK_OK(semop(s, &take, 1));
		CHECK_EQ(write(ready[1], "t", 1), 1);
		for (;;)
			pause();
	}
	CHECK_EQ(read(ready[0], &c, 1), 1);
	CHECK_EQ(sem_ctl(s, 0, GETVAL, 0), 1);
	CHECK_OK(kill(pid, SIGKILL));
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(sem_ctl(s, 0, GETVAL, 0), 3);

	/* Reversing an increment that others have consumed meanwhile is
	 * clamped at zero; SETVAL forgets the adjustment altogether. */
	static const struct {
		int setval; /* -1: take 5 instead */
		int after;
	} reversals[] = {{-1, 0}, {1, 1}};
	for (size_t i = 0; i < sizeof(reversals) / sizeof(reversals[0]); i++) {
		pid = fork();
		if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
			struct sembuf give = {0, 2, SEM_UNDO};
			CHECK_OK(semop(s, &give, 1));
			CHECK_EQ(write(ready[1], "t", 1), 1);
			for (;;)
				pause();
		}
		CHECK_EQ(read(ready[0], &c, 1), 1);
		if (reversals[i].setval < 0) {
			struct sembuf take = {0, -5, 0};
			CHECK_OK(semop(s, &take, 1));
		} else {
			CHECK_OK(sem_ctl(s, 0, SETVAL, (unsigned long)reversals[i].setval));
		}
		CHECK_OK(kill(pid, SIGKILL));
		CHECK_EQ(waitpid(pid, &status, 0), pid);
		CHECK_EQ(sem_ctl(s, 0, GETVAL, 0), reversals[i].after);
		CHECK_OK(sem_ctl(s, 0, SETVAL, 3));
	}

	/* Removal wakes a waiter with EIDRM. */
	pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		struct sembuf zero = {0, 0, 0};
		CHECK_EQ(write(ready[1], "r", 1), 1);
		CHECK_ERR(semop(s, &zero, 1), EIDRM);
		_exit(check_result());
	}
	CHECK_EQ(read(ready[0], &c, 1), 1);
	wait_sleeping(pid);
	CHECK_EQ(sem_ctl(s, 0, GETZCNT, 0), 1);
	CHECK_OK(sem_ctl(s, 0, IPC_RMID, 0));
	CHECK_CHILD_OK(pid);
	close(ready[0]);
	close(ready[1]);
}

/* GETALL and SETALL carry every value of a set, whether the set fits the
 * kernel's on-stack buffer (256) or not; run in a namespace of its own,
 * where the per-set limit is raised. */
static void semaphore_all_values_of_large_sets(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		CHECK_OK(unshare(CLONE_NEWIPC));
		CHECK_OK(write_text("/proc/sys/kernel/sem", "400 32000 32 128"));
		static const int sizes[] = {1, 256, 257, 400};
		static unsigned short in[401], out[401];
		for (size_t i = 0; i < sizeof(sizes) / sizeof(sizes[0]); i++) {
			int n = sizes[i];
			int s = semget(IPC_PRIVATE, n, 0600);
			CHECK(s >= 0);
			for (int j = 0; j < n; j++)
				in[j] = (unsigned short)(j * 7 + n);
			memset(out, 0xff, sizeof(out));
			CHECK_OK(sem_ctl(s, 0, SETALL, (unsigned long)in));
			CHECK_OK(sem_ctl(s, 0, GETALL, (unsigned long)out));
			CHECK(!memcmp(in, out, sizeof(in[0]) * (size_t)n));
			CHECK_EQ(out[n], 0xffff); /* nothing past the set */
			CHECK_EQ(sem_ctl(s, n - 1, GETVAL, 0), in[n - 1]);
			in[n - 1] = 32768;
			CHECK_ERR(sem_ctl(s, 0, SETALL, (unsigned long)in), ERANGE);
			CHECK_EQ(sem_ctl(s, 0, GETVAL, 0), n); /* nothing stored */
			CHECK_OK(sem_ctl(s, 0, IPC_RMID, 0));
		}
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

/* GETNCNT and GETZCNT count a blocked vector only on the semaphore that
 * blocked it (and say once that they do); reversing the undo records at
 * exit is an operation on the set and records its time. */
static void semaphore_counts_and_times(void)
{
	static const char counted_once[] = "semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.";
	int s = semget(IPC_PRIVATE, 2, 0600);
	CHECK(s >= 0);
	int ready[2];
	CHECK_OK(pipe(ready));
	char c;
	int log = kernel_log_open();
	CHECK(log >= 0);

	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		struct sembuf ops[2] = {{0, 1, 0}, {1, -1, 0}};
		CHECK_EQ(write(ready[1], "r", 1), 1);
		CHECK_OK(semop(s, ops, 2));
		_exit(check_result());
	}
	CHECK_EQ(read(ready[0], &c, 1), 1);
	wait_sleeping(pid);
	CHECK_EQ(sem_ctl(s, 0, GETVAL, 0), 0);
	CHECK_EQ(sem_ctl(s, 0, GETNCNT, 0), 0);
	CHECK_EQ(sem_ctl(s, 1, GETNCNT, 0), 1);
	CHECK_EQ(sem_ctl(s, 1, GETZCNT, 0), 0);
	CHECK_EQ(kernel_log_count(log, counted_once), 1);
	CHECK_EQ(sem_ctl(s, 1, GETNCNT, 0), 1);
	CHECK_EQ(kernel_log_count(log, counted_once), 0);
	struct sembuf up = {1, 1, 0};
	CHECK_OK(semop(s, &up, 1));
	CHECK_CHILD_OK(pid);
	CHECK_EQ(sem_ctl(s, 0, GETVAL, 0), 1);
	CHECK_EQ(sem_ctl(s, 1, GETVAL, 0), 0);
	CHECK_OK(sem_ctl(s, 0, IPC_RMID, 0));
	if (log >= 0)
		close(log);

	/* The child's only operation fails, but its undo record exists. */
	int t = semget(IPC_PRIVATE, 1, 0600);
	CHECK(t >= 0);
	struct semid_ds ds;
	CHECK_OK(sem_ctl(t, 0, IPC_STAT, (unsigned long)&ds));
	CHECK_EQ(ds.sem_otime, 0);
	pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		struct sembuf take = {0, -1, IPC_NOWAIT | SEM_UNDO};
		CHECK_ERR(semop(t, &take, 1), EAGAIN);
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
	CHECK_OK(sem_ctl(t, 0, IPC_STAT, (unsigned long)&ds));
	CHECK(ds.sem_otime != 0);
	CHECK_EQ(sem_ctl(t, 0, GETVAL, 0), 0);
	CHECK_OK(sem_ctl(t, 0, IPC_RMID, 0));
	close(ready[0]);
	close(ready[1]);
}

/* ------------------------------------------------------- shared memory */

static void shared_memory_other_user(int id)
{
	struct shmid_ds ds;
	CHECK(shmat(id, NULL, 0) == (void *)-1 && errno == EACCES);
	CHECK_ERR(shm_ctl(id, IPC_STAT, &ds), EACCES);
	CHECK_ERR(shm_ctl(id, IPC_RMID, NULL), EPERM);
}

static void shared_memory(void)
{
	struct shmid_ds ds;
	int id = shmget(0x5157004, 1, IPC_CREAT | 0600);
	CHECK(id >= 0);
	CHECK_OK(shm_ctl(id, IPC_STAT, &ds));
	CHECK_EQ(ds.shm_segsz, 1);
	CHECK_EQ(ds.shm_nattch, 0);
	CHECK_EQ(ds.shm_cpid, getpid());
	CHECK_ERR(shmget(0x5157004, 2 * PAGE, 0600), EINVAL); /* larger than it is */
	as_other_user(shared_memory_other_user, id);

	char *p = shmat(id, NULL, 0);
	CHECK(p != (void *)-1);
	CHECK_OK(shm_ctl(id, IPC_STAT, &ds));
	CHECK_EQ(ds.shm_nattch, 1);
	/* An attach is no detach: the detach time stays unset. */
	CHECK(ds.shm_atime != 0);
	CHECK_EQ(ds.shm_dtime, 0);
	CHECK_EQ(ds.shm_lpid, getpid());

	/* Seen by two processes; fork counts one more attachment. */
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		struct shmid_ds cds;
		CHECK_OK(shm_ctl(id, IPC_STAT, &cds));
		CHECK_EQ(cds.shm_nattch, 2);
		strcpy(p, "from the child");
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
	CHECK(!strcmp(p, "from the child"));
	CHECK_OK(shm_ctl(id, IPC_STAT, &ds));
	CHECK_EQ(ds.shm_nattch, 1);

	/* Removal while attached: usable, marked, key gone, ends at detach. */
	CHECK_OK(shm_ctl(id, IPC_RMID, NULL));
	CHECK_OK(shm_ctl(id, IPC_STAT, &ds));
	CHECK(ds.shm_perm.mode & 0x200);
	CHECK_EQ(ds.shm_perm.__ipc_perm_key, 0);
	p[1] = 'R';
	int fresh = shmget(0x5157004, 1, IPC_CREAT | IPC_EXCL | 0600);
	CHECK(fresh >= 0 && fresh != id);
	CHECK_OK(shmdt(p));
	CHECK(shm_ctl(id, IPC_STAT, &ds) == -1 && (errno == EINVAL || errno == EIDRM));
	CHECK_OK(shm_ctl(fresh, IPC_RMID, NULL));

	/* SHM_NORESERVE skips the commit charge: a segment far larger than
	 * memory can be made (and is never touched). */
	static const size_t huge_size = (size_t)64 << 30;
	CHECK_ERR(shmget(IPC_PRIVATE, huge_size, 0600), ENOMEM);
	int unreserved = shmget(IPC_PRIVATE, huge_size, SHM_NORESERVE | 0600);
	CHECK(unreserved >= 0);
	CHECK_OK(shm_ctl(unreserved, IPC_RMID, NULL));

	/* Addresses: page-aligned fixed, SHM_RND, misaligned, detaching. */
	id = shmget(IPC_PRIVATE, 2 * PAGE, 0600);
	CHECK(id >= 0);
	char *base = shmat(id, NULL, 0);
	CHECK(base != (void *)-1);
	CHECK_OK(shmdt(base));
	CHECK(shmat(id, base + 1, 0) == (void *)-1 && errno == EINVAL);
	CHECK(shmat(id, base + 1, SHM_RND) == base);
	CHECK_ERR(shmdt(base + 1), EINVAL);
	CHECK(shmat(id, base, 0) == (void *)-1 && errno == EINVAL); /* occupied */
	/* Half unmapped: still one attachment, and shmdt takes the rest. */
	CHECK_OK(munmap(base + PAGE, PAGE));
	CHECK_OK(shm_ctl(id, IPC_STAT, &ds));
	CHECK_EQ(ds.shm_nattch, 1);
	CHECK_OK(shmdt(base));
	CHECK_OK(shm_ctl(id, IPC_STAT, &ds));
	CHECK_EQ(ds.shm_nattch, 0);
	CHECK_ERR(shmdt(base), EINVAL);
	char *ro = shmat(id, NULL, SHM_RDONLY);
	CHECK(ro != (void *)-1);
	CHECK_OK(shmdt(ro));
	CHECK(shmat(id, NULL, SHM_REMAP) == (void *)-1 && errno == EINVAL);

	/* Error table. */
	CHECK_ERR(shmget(IPC_PRIVATE, 0, 0600), EINVAL);
	CHECK(shmat(-1, NULL, 0) == (void *)-1 && errno == EINVAL);
	CHECK_ERR(shm_ctl(id, IPC_STAT, (void *)16), EFAULT);
	CHECK_ERR(shm_ctl(id, 99, &ds), EINVAL);
	CHECK_ERR(shm_ctl(-1, IPC_STAT, &ds), EINVAL);
	CHECK_OK(shm_ctl(id, SHM_LOCK, NULL));
	CHECK_OK(shm_ctl(id, IPC_STAT, &ds));
	CHECK(ds.shm_perm.mode & 0x400);
	CHECK_OK(shm_ctl(id, SHM_UNLOCK, NULL));
	CHECK_OK(shm_ctl(id, IPC_RMID, NULL));
}

/* --------------------------------------------- proc files and sysctls */

static void proc_files_and_limits(void)
{
	static char buf[8192];
	static const struct {
		const char *path, *value;
	} limits[] = {
		{"/proc/sys/kernel/sem", "250\t32000\t32\t128\n"},
		{"/proc/sys/kernel/msgmax", "8192\n"},
		{"/proc/sys/kernel/msgmnb", "16384\n"},
		{"/proc/sys/kernel/shmmni", "4096\n"},
		{"/proc/sys/kernel/shmmax", "18446744073692774399\n"},
		{"/proc/sys/kernel/shm_rmid_forced", "0\n"},
		{"/proc/sys/kernel/auto_msgmni", "1\n"},
		{"/proc/sys/kernel/sem_next_id", "-1\n"},
	};
	for (size_t i = 0; i < sizeof(limits) / sizeof(limits[0]); i++) {
		CHECK(slurp(limits[i].path, buf, sizeof(buf)) > 0);
		if (strcmp(buf, limits[i].value))
			printf("%s reads %s", limits[i].path, buf);
		CHECK(!strcmp(buf, limits[i].value));
	}

	/* The next identifier can be asked for. */
	CHECK_OK(write_text("/proc/sys/kernel/sem_next_id", "100000"));
	int s = semget(0x5157005, 1, IPC_CREAT | 0640);
	CHECK_EQ(s, 100000);
	CHECK(slurp("/proc/sys/kernel/sem_next_id", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "-1\n"));

	/* Writing msgmni turns automatic sizing off. */
	CHECK(slurp("/proc/sys/kernel/msgmni", buf, sizeof(buf)) > 0);
	char msgmni[32];
	snprintf(msgmni, sizeof(msgmni), "%d", atoi(buf));
	CHECK_OK(write_text("/proc/sys/kernel/msgmni", msgmni));
	CHECK(slurp("/proc/sys/kernel/auto_msgmni", buf, sizeof(buf)) > 0);
	CHECK(!strcmp(buf, "0\n"));
	CHECK_OK(write_text("/proc/sys/kernel/auto_msgmni", "1"));

	CHECK(slurp("/proc/sysvipc/sem", buf, sizeof(buf)) > 0);
	CHECK(!strncmp(buf, "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n", 85));
	char row[128];
	snprintf(row, sizeof(row), "%10d %10d   640          1     0     0     0     0", 0x5157005, s);
	CHECK(strstr(buf, row) != NULL);
	CHECK_OK(sem_ctl(s, 0, IPC_RMID, 0));

	int q = msgget(0x5157006, IPC_CREAT | 0600);
	CHECK_OK(send_text(q, 1, "abc", 0));
	CHECK(slurp("/proc/sysvipc/msg", buf, sizeof(buf)) > 0);
	snprintf(row, sizeof(row), "%10d %10d   600           3          1 %5d     0", 0x5157006, q, getpid());
	CHECK(strstr(buf, row) != NULL);
	CHECK_OK(msg_ctl(q, IPC_RMID, NULL));

	int id = shmget(0x5157007, 5000, IPC_CREAT | 0600);
	CHECK(slurp("/proc/sysvipc/shm", buf, sizeof(buf)) > 0);
	CHECK(strstr(buf, "                  size  cpid  lpid nattch") != NULL);
	snprintf(row, sizeof(row), "%10d %10d   600 %21d %5d     0      0", 0x5157007, id, 5000, getpid());
	CHECK(strstr(buf, row) != NULL);

	CHECK_OK(shm_ctl(id, IPC_RMID, NULL));
}

/* Locking a segment charges its size to the locking user's allowance
 * (RLIMIT_MEMLOCK, here 64 KiB for a user without CAP_IPC_LOCK); unlocking
 * and destruction give it back, and a second lock charges nothing more. */
#define LOCKING_UID 1003
static void shared_memory_lock_charge(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0;
		struct rlimit limit = {64 * 1024, 64 * 1024};
		if (setrlimit(RLIMIT_MEMLOCK, &limit) || setgid(LOCKING_UID) || setuid(LOCKING_UID))
			_exit(2);
		static const size_t sizes[] = {32 * 1024, 48 * 1024, 1024 * 1024, 64 * 1024};
		int id[4];
		for (int i = 0; i < 4; i++) {
			id[i] = shmget(IPC_PRIVATE, sizes[i], 0600);
			CHECK(id[i] >= 0);
		}
		static const struct {
			int segment, cmd, err, locked;
		} steps[] = {
			{0, SHM_LOCK, 0, 1},
			{0, SHM_LOCK, 0, 1}, /* already locked: no second charge */
			{1, SHM_LOCK, ENOMEM, 0},
			{2, SHM_LOCK, ENOMEM, 0},
			{0, SHM_UNLOCK, 0, 0},
			{1, SHM_LOCK, 0, 1},
			{0, SHM_LOCK, ENOMEM, 0},
			{1, IPC_RMID, 0, -1}, /* destroyed locked: uncharged */
			{3, SHM_LOCK, 0, 1},  /* the whole allowance */
			{0, SHM_LOCK, ENOMEM, 0},
			{3, SHM_UNLOCK, 0, 0},
			{3, SHM_UNLOCK, 0, 0}, /* not locked: nothing to give back */
			{0, SHM_LOCK, 0, 1},
		};
		for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
			int seg = steps[i].segment;
			if (steps[i].err)
				CHECK_ERR(shm_ctl(id[seg], steps[i].cmd, NULL), steps[i].err);
			else
				CHECK_EQ(shm_ctl(id[seg], steps[i].cmd, NULL), 0);
			struct shmid_ds ds;
			if (steps[i].locked >= 0) {
				CHECK_OK(shm_ctl(id[seg], IPC_STAT, &ds));
				CHECK_EQ(!!(ds.shm_perm.mode & 0x400), steps[i].locked);
			}
		}
		/* Removed while attached: the charge goes at the last detach. */
		char *p = shmat(id[0], NULL, 0);
		CHECK(p != (void *)-1);
		CHECK_OK(shm_ctl(id[0], IPC_RMID, NULL));
		CHECK_ERR(shm_ctl(id[3], SHM_LOCK, NULL), ENOMEM);
		CHECK_OK(shmdt(p));
		CHECK_EQ(shm_ctl(id[3], SHM_LOCK, NULL), 0);
		CHECK_OK(shm_ctl(id[3], IPC_RMID, NULL));
		/* No allowance at all: refused before any charge. */
		limit.rlim_cur = limit.rlim_max = 0;
		CHECK_OK(setrlimit(RLIMIT_MEMLOCK, &limit));
		CHECK_ERR(shm_ctl(id[2], SHM_LOCK, NULL), EPERM);
		CHECK_OK(shm_ctl(id[2], IPC_RMID, NULL));
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	message_selection();
	message_errors();
	message_removed_while_blocked();
	message_waiters_and_large_texts();
	semaphore_values();
	semaphore_waits_and_undo();
	semaphore_counts_and_times();
	semaphore_all_values_of_large_sets();
	shared_memory();
	shared_memory_lock_charge();
	proc_files_and_limits();
	return check_result();
}
