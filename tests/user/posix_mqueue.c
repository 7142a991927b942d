/*
 * POSIX message queues as programs use them: defaults, priority order,
 * sizes, time-outs and non-blocking descriptors, a blocked receiver handed
 * its message, signal notification and its one-shot and close rules, the
 * sender's pid as a registrant in another pid namespace sees it,
 * thread notification's cookie on a netlink socket (sent as woken up or
 * removed), unlinking an open queue, the mqueue file system mounted on /dev/mqueue
 * with its status line, poll, the per-user byte limit, and an error table.
 */
#include <fcntl.h>
#include <mqueue.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "test_mounts.h"
#include "task_state.h"
#include "file_text.h"

static char buf[8192];

static void defaults_and_order(void)
{
	mqd_t q = mq_open("/order", O_CREAT | O_EXCL | O_RDWR, 0600, NULL);
	CHECK(q != (mqd_t)-1);
	struct mq_attr attr;
	CHECK_OK(mq_getattr(q, &attr));
	CHECK_EQ(attr.mq_maxmsg, 10);
	CHECK_EQ(attr.mq_msgsize, 8192);
	CHECK_EQ(attr.mq_curmsgs, 0);
	CHECK_EQ(attr.mq_flags, 0);

	static const struct {
		const char *text;
		unsigned int prio;
	} sent[] = {{"first five", 5}, {"ten", 10}, {"second five", 5}};
	for (size_t i = 0; i < 3; i++)
		CHECK_OK(mq_send(q, sent[i].text, strlen(sent[i].text), sent[i].prio));
	static const char *const order[] = {"ten", "first five", "second five"};
	for (size_t i = 0; i < 3; i++) {
		unsigned int prio = 0;
		ssize_t n = mq_receive(q, buf, sizeof(buf), &prio);
		CHECK_EQ(n, (ssize_t)strlen(order[i]));
		buf[n > 0 ? n : 0] = '\0';
		CHECK(!strcmp(buf, order[i]));
		CHECK_EQ(prio, i == 0 ? 10 : 5);
	}

	/* A short buffer fails even for a short message. */
	CHECK_OK(mq_send(q, "x", 1, 0));
	CHECK_ERR(mq_receive(q, buf, 8191, NULL), EMSGSIZE);
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 1);
	CHECK_ERR(mq_send(q, buf, 8193, 0), EMSGSIZE);

	/* Full queue: a past time-out, then non-blocking. */
	for (int i = 0; i < 10; i++)
		CHECK_OK(mq_send(q, "m", 1, 1));
	struct timespec past = {1, 0}, bad = {0, 1000000000};
	CHECK_ERR(mq_timedsend(q, "n", 1, 1, &past), ETIMEDOUT);
	CHECK_ERR(mq_timedsend(q, "n", 1, 1, &bad), EINVAL);
	struct mq_attr nonblock = {.mq_flags = O_NONBLOCK};
	CHECK_OK(mq_setattr(q, &nonblock, &attr));
	CHECK_EQ(attr.mq_curmsgs, 10);
	CHECK_ERR(mq_timedsend(q, "n", 1, 1, &bad), EINVAL); /* validated first */
	CHECK_ERR(mq_send(q, "n", 1, 1), EAGAIN);
	CHECK_OK(mq_getattr(q, &attr));
	CHECK_EQ(attr.mq_flags, O_NONBLOCK);
	for (int i = 0; i < 10; i++)
		CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 1);
	CHECK_ERR(mq_receive(q, buf, sizeof(buf), NULL), EAGAIN);
	CHECK_OK(mq_close(q));
	CHECK_OK(mq_unlink("/order"));
}

static void handed_to_a_waiting_receiver(void)
{
	mqd_t q = mq_open("/handoff", O_CREAT | O_RDWR, 0600, NULL);
	CHECK(q != (mqd_t)-1);
	int ready[2];
	CHECK_OK(pipe(ready));
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		CHECK_EQ(write(ready[1], "r", 1), 1);
		unsigned int prio;
		ssize_t n = mq_receive(q, buf, sizeof(buf), &prio);
		CHECK_EQ(n, 5);
		CHECK(!memcmp(buf, "hello", 5));
		CHECK_EQ(prio, 7);
		_exit(check_result());
	}
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	wait_sleeping(pid);
	CHECK_OK(mq_send(q, "hello", 5, 7));
	CHECK_CHILD_OK(pid);

	/* A full queue's blocked sender gets in when a message is taken. */
	struct mq_attr small = {.mq_maxmsg = 1, .mq_msgsize = 16};
	mqd_t one = mq_open("/one", O_CREAT | O_RDWR, 0600, &small);
	CHECK(one != (mqd_t)-1);
	CHECK_OK(mq_send(one, "a", 1, 0));
	pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		CHECK_EQ(write(ready[1], "r", 1), 1);
		CHECK_OK(mq_send(one, "b", 1, 0));
		_exit(check_result());
	}
	CHECK_EQ(read(ready[0], &c, 1), 1);
	wait_sleeping(pid);
	CHECK_EQ(mq_receive(one, buf, 16, NULL), 1);
	CHECK_EQ(buf[0], 'a');
	CHECK_CHILD_OK(pid);
	CHECK_EQ(mq_receive(one, buf, 16, NULL), 1);
	CHECK_EQ(buf[0], 'b');
	CHECK_OK(mq_close(one));
	CHECK_OK(mq_unlink("/one"));
	CHECK_OK(mq_close(q));
	CHECK_OK(mq_unlink("/handoff"));
	close(ready[0]);
	close(ready[1]);
}

/* Blocks SIGUSR1 and asks for it, with value, when a message reaches the
 * empty queue q, through the request *ev made; the set to take it with
 * sigtimedwait. */
static sigset_t notify_by_blocked_sigusr1(mqd_t q, int value, struct sigevent *ev)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, NULL));
	memset(ev, 0, sizeof(*ev));
	ev->sigev_notify = SIGEV_SIGNAL;
	ev->sigev_signo = SIGUSR1;
	ev->sigev_value.sival_int = value;
	CHECK_OK(mq_notify(q, ev));
	return set;
}

static void notification(void)
{
	mqd_t q = mq_open("/notify", O_CREAT | O_RDWR, 0600, NULL);
	CHECK(q != (mqd_t)-1);
	struct sigevent ev;
	sigset_t set = notify_by_blocked_sigusr1(q, 77, &ev);
	char line[128];
	char want[128];
	snprintf(want, sizeof(want), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", 0UL, 0, SIGUSR1, getpid());

	/* Another process cannot register meanwhile; it reads the status
	 * line (closing a queue file in the registered process would drop
	 * the registration). */
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		CHECK_ERR(mq_notify(q, &ev), EBUSY);
		CHECK(slurp("/dev/mqueue/notify", line, sizeof(line)) > 0);
		CHECK(!strcmp(line, want));
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);

	CHECK_OK(mq_send(q, "abc", 3, 0));
	siginfo_t info;
	struct timespec forever = {100, 0};
	CHECK_EQ(sigtimedwait(&set, &info, &forever), SIGUSR1);
	CHECK_EQ(info.si_code, SI_MESGQ);
	CHECK_EQ(info.si_value.sival_int, 77);
	CHECK_EQ(info.si_pid, getpid());
	CHECK_EQ(info.si_uid, getuid());

	/* One shot: the next message into the emptied queue sends nothing. */
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 3);
	CHECK_OK(mq_send(q, "d", 1, 0));
	struct timespec zero = {0, 0};
	CHECK_ERR(sigtimedwait(&set, &info, &zero), EAGAIN);
	/* QSIZE counts the text and the priority tree's nodes. */
	snprintf(want, sizeof(want), " NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", 0, 0, 0);
	CHECK(slurp("/dev/mqueue/notify", line, sizeof(line)) > 0);
	CHECK(!strncmp(line, "QSIZE:", 6) && atol(line + 6) > 1 && strstr(line, want));
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 1);

	/* Closing any descriptor of the queue drops the registration. */
	mqd_t other = mq_open("/notify", O_RDONLY);
	CHECK(other != (mqd_t)-1);
	CHECK_OK(mq_notify(q, &ev));
	CHECK_OK(mq_close(other));
	CHECK(slurp("/dev/mqueue/notify", line, sizeof(line)) > 0);
	CHECK(strstr(line, "NOTIFY_PID:0") != NULL);

	/* A message handed straight to a waiting receiver notifies nobody. */
	CHECK_OK(mq_notify(q, &ev));
	int ready[2];
	CHECK_OK(pipe(ready));
	pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		CHECK_EQ(write(ready[1], "r", 1), 1);
		CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 1);
		_exit(check_result());
	}
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	wait_sleeping(pid);
	CHECK_OK(mq_send(q, "e", 1, 0));
	CHECK_CHILD_OK(pid);
	CHECK_ERR(sigtimedwait(&set, &info, &zero), EAGAIN);
	CHECK_OK(mq_notify(q, NULL));
	close(ready[0]);
	close(ready[1]);

	/* Unlinked while open: the name goes, the descriptor works on. */
	CHECK_OK(mq_unlink("/notify"));
	CHECK(mq_open("/notify", O_RDWR) == (mqd_t)-1 && errno == ENOENT);
	CHECK(access("/dev/mqueue/notify", F_OK) != 0);
	CHECK_OK(mq_send(q, "f", 1, 0));
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 1);
	CHECK_OK(mq_close(q));
	CHECK_OK(sigprocmask(SIG_UNBLOCK, &set, NULL));
}

static void noted(int sig)
{
	(void)sig;
}

/* The registrant, init of a pid namespace of its own: the sender's pid as
 * that namespace numbers it, 0 for a sender outside it. */
static int registrant_in_own_namespace(int ready_fd)
{
	check_failures = 0; /* the child reports only its own */
	mqd_t q = mq_open("/pidns", O_RDWR);
	CHECK(q != (mqd_t)-1);
	/* Handled, so the namespace's init is not immune to it. */
	struct sigaction sa = {0};
	sa.sa_handler = noted;
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	struct sigevent ev;
	sigset_t set = notify_by_blocked_sigusr1(q, 0, &ev);
	CHECK_EQ(write(ready_fd, "r", 1), 1);

	siginfo_t info;
	struct timespec forever = {100, 0};
	CHECK_EQ(sigtimedwait(&set, &info, &forever), SIGUSR1);
	CHECK_EQ(info.si_code, SI_MESGQ);
	CHECK_EQ(info.si_pid, 0);
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 1);

	CHECK_OK(mq_notify(q, &ev));
	pid_t sender = fork();
	if (sender == 0)
		_exit(mq_send(q, "i", 1, 0) == 0 ? 0 : 1);
	CHECK(sender > 1);
	CHECK_EQ(sigtimedwait(&set, &info, &forever), SIGUSR1);
	CHECK_EQ(info.si_pid, sender);
	CHECK_CHILD_OK(sender);
	CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 1);
	CHECK_OK(mq_close(q));
	return check_result();
}

static void notification_across_pid_namespaces(void)
{
	mqd_t q = mq_open("/pidns", O_CREAT | O_RDWR, 0600, NULL);
	CHECK(q != (mqd_t)-1);
	int ready[2];
	CHECK_OK(pipe(ready));
	pid_t outer = fork();
	if (outer == 0) {
		if (unshare(CLONE_NEWPID) != 0)
			_exit(2);
		pid_t init = fork();
		if (init == 0)
			_exit(registrant_in_own_namespace(ready[1]));
		int status;
		if (waitpid(init, &status, 0) != init)
			_exit(3);
		_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 4);
	}
	CHECK(outer > 0);
	char c;
	CHECK_EQ(read(ready[0], &c, 1), 1);
	CHECK_OK(mq_send(q, "o", 1, 0));
	CHECK_CHILD_OK(outer);
	close(ready[0]);
	close(ready[1]);
	CHECK_OK(mq_close(q));
	CHECK_OK(mq_unlink("/pidns"));
}

/*
 * SIGEV_THREAD through the system call itself (the C library would make
 * its own thread and socket): the kernel sends the 32-byte cookie on the
 * netlink socket named by sigev_signo, its last byte 1 when a message
 * arrived and 2 when the registration was removed.
 */
static void thread_notification(void)
{
	enum { COOKIE = 32, AF_NETLINK_ = 16, NETLINK_ROUTE_ = 0 };
	mqd_t q = mq_open("/thread", O_RDWR | O_CREAT, 0600, NULL);
	CHECK(q != (mqd_t)-1);
	int nl = socket(AF_NETLINK_, SOCK_RAW, NETLINK_ROUTE_);
	CHECK(nl >= 0);
	unsigned char cookie[COOKIE], got[64];
	for (int i = 0; i < COOKIE; i++)
		cookie[i] = (unsigned char)(0xa0 + i);
	struct sigevent ev;
	memset(&ev, 0, sizeof(ev));
	ev.sigev_notify = SIGEV_THREAD;
	ev.sigev_signo = nl;
	ev.sigev_value.sival_ptr = cookie;
	struct {
		unsigned char why;
		int (*act)(mqd_t q);
	} cases[] = {{1, NULL}, {2, NULL}};
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK_OK(syscall(SYS_mq_notify, q, &ev));
		CHECK_ERR(syscall(SYS_mq_notify, q, &ev), EBUSY);
		if (cases[i].why == 1) {
			CHECK_OK(mq_send(q, "t", 1, 0));
			CHECK_EQ(mq_receive(q, buf, sizeof(buf), NULL), 1);
		} else {
			CHECK_OK(syscall(SYS_mq_notify, q, NULL));
		}
		CHECK_EQ(recv(nl, got, sizeof(got), MSG_DONTWAIT), COOKIE);
		CHECK(memcmp(got, cookie, COOKIE - 1) == 0);
		CHECK_EQ(got[COOKIE - 1], cases[i].why);
		/* One message a registration. */
		CHECK_ERR(recv(nl, got, sizeof(got), MSG_DONTWAIT), EAGAIN);
	}
	/* The descriptor must name a netlink socket. */
	int p[2];
	CHECK_OK(pipe(p));
	ev.sigev_signo = p[0];
	CHECK_ERR(syscall(SYS_mq_notify, q, &ev), ENOTSOCK);
	ev.sigev_signo = 999;
	CHECK_ERR(syscall(SYS_mq_notify, q, &ev), EBADF);
	ev.sigev_signo = nl;
	ev.sigev_value.sival_ptr = (void *)16;
	CHECK_ERR(syscall(SYS_mq_notify, q, &ev), EFAULT);
	close(p[0]);
	close(p[1]);
	close(nl);
	CHECK_OK(mq_close(q));
	CHECK_OK(mq_unlink("/thread"));
}

static void readiness(void)
{
	struct mq_attr small = {.mq_maxmsg = 2, .mq_msgsize = 8};
	mqd_t q = mq_open("/poll", O_CREAT | O_RDWR, 0600, &small);
	CHECK(q != (mqd_t)-1);
	struct pollfd p = {q, POLLIN | POLLOUT, 0};
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLOUT);
	CHECK_OK(mq_send(q, "a", 1, 0));
	CHECK_OK(mq_send(q, "b", 1, 0));
	CHECK_EQ(poll(&p, 1, 0), 1);
	CHECK_EQ(p.revents, POLLIN);
	CHECK_OK(mq_close(q));
	/* A fresh empty queue's status line. */
	mqd_t fresh = mq_open("/fresh", O_CREAT | O_RDWR, 0600, NULL);
	CHECK(fresh != (mqd_t)-1);
	char line[128];
	CHECK(slurp("/dev/mqueue/fresh", line, sizeof(line)) > 0);
	CHECK(!strcmp(line, "QSIZE:0          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n"));
	CHECK_OK(mq_close(fresh));
	CHECK_OK(mq_unlink("/fresh"));
	/* The directory lists the queue by name; unlink removes it there too. */
	struct stat st;
	CHECK_OK(stat("/dev/mqueue/poll", &st));
	CHECK_OK(unlink("/dev/mqueue/poll"));
	CHECK(mq_open("/poll", O_RDWR) == (mqd_t)-1 && errno == ENOENT);
}

static void errors(void)
{
	char limit[32];
	CHECK(slurp("/proc/sys/fs/mqueue/msg_max", limit, sizeof(limit)) > 0);
	CHECK(!strcmp(limit, "10\n"));
	CHECK(slurp("/proc/sys/fs/mqueue/queues_max", limit, sizeof(limit)) > 0);
	CHECK(!strcmp(limit, "256\n"));

	mqd_t q = mq_open("/errors", O_CREAT | O_RDONLY, 0600, NULL);
	CHECK(q != (mqd_t)-1);
	struct timespec bad = {-1, 0};
	static const struct {
		struct mq_attr attr;
		int err;
	} attrs[] = {
		{{.mq_maxmsg = 0, .mq_msgsize = 8}, EINVAL},
		{{.mq_maxmsg = 8, .mq_msgsize = 0}, EINVAL},
		{{.mq_maxmsg = 65537, .mq_msgsize = 8}, EINVAL}, /* over the privileged cap */
		{{.mq_maxmsg = 8, .mq_msgsize = 16777217}, EINVAL},
	};
	for (size_t i = 0; i < sizeof(attrs) / sizeof(attrs[0]); i++) {
		struct mq_attr a = attrs[i].attr;
		CHECK(mq_open("/bad", O_CREAT | O_RDWR, 0600, &a) == (mqd_t)-1 && errno == attrs[i].err);
	}
	CHECK(mq_open("/errors", O_CREAT | O_EXCL | O_RDWR, 0600, NULL) == (mqd_t)-1 && errno == EEXIST);
	CHECK(mq_open("/a/b", O_CREAT | O_RDWR, 0600, NULL) == (mqd_t)-1 && errno == EACCES);
	CHECK(mq_open("/errors", O_RDWR | O_WRONLY) == (mqd_t)-1 && errno == EINVAL);
	CHECK_ERR(syscall(SYS_mq_open, (char *)16, O_RDWR, 0, NULL), EFAULT);
	CHECK_ERR(syscall(SYS_mq_open, "errors", O_RDWR, 0, (void *)16), EFAULT);
	CHECK_ERR(mq_send(q, "x", 1, 0), EBADF); /* opened for reading */
	CHECK_ERR(syscall(SYS_mq_timedsend, q, "x", 1, 32768, NULL), EINVAL);
	CHECK_ERR(mq_timedreceive(q, buf, sizeof(buf), NULL, &bad), EINVAL);
	CHECK_ERR(mq_send(0x7fff, "x", 1, 0), EBADF);
	CHECK_ERR(mq_send(1, "x", 1, 0), EBADF); /* not a queue */
	struct mq_attr flags = {.mq_flags = O_NONBLOCK | 1};
	CHECK_ERR(mq_setattr(q, &flags, NULL), EINVAL);
	struct sigevent ev = {0};
	ev.sigev_notify = 99;
	CHECK_ERR(mq_notify(q, &ev), EINVAL);
	ev.sigev_notify = SIGEV_SIGNAL;
	ev.sigev_signo = 65;
	CHECK_ERR(mq_notify(q, &ev), EINVAL);
	CHECK_ERR(syscall(SYS_mq_notify, q, (void *)16), EFAULT);
	CHECK_ERR(mq_unlink("/nothing"), ENOENT);
	CHECK_OK(mq_close(q));
	CHECK_OK(mq_unlink("/errors"));

	/* The per-user byte limit: a queue larger than it is refused. */
	pid_t pid = fork();
	if (pid == 0) {
		check_failures = 0; /* the child reports only its own */
		struct rlimit rl = {4096, 4096};
		CHECK_OK(setrlimit(RLIMIT_MSGQUEUE, &rl));
		struct mq_attr big = {.mq_maxmsg = 10, .mq_msgsize = 1024};
		CHECK(mq_open("/big", O_CREAT | O_RDWR, 0600, &big) == (mqd_t)-1 && errno == EMFILE);
		struct mq_attr fits = {.mq_maxmsg = 2, .mq_msgsize = 128};
		mqd_t ok = mq_open("/fits", O_CREAT | O_RDWR, 0600, &fits);
		CHECK(ok != (mqd_t)-1);
		CHECK_OK(mq_unlink("/fits"));
		_exit(check_result());
	}
	CHECK_CHILD_OK(pid);
}

int main(void)
{
	test_mount_kept("/proc", 0555, "proc");
	mkdir("/dev/mqueue", 0755);
	CHECK_OK(mount("mqueue", "/dev/mqueue", "mqueue", 0, NULL));
	defaults_and_order();
	handed_to_a_waiting_receiver();
	notification();
	notification_across_pid_namespaces();
	thread_notification();
	readiness();
	errors();
	CHECK_OK(umount("/dev/mqueue"));
	return check_result();
}
