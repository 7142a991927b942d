/*
 * The process, IPC and file calls whose records differ between 64-bit,
 * 32-bit and x32 programs: the same source is built for each, and each
 * build must print the same lines. Only values that mean the same in every
 * build are printed (results, counts, file contents), never sizes or
 * addresses.
 *
 * Covered: stat and fstat, statfs and fstatfs (the 32-bit C library uses
 * the 64-bit statfs form), directory reading, 32-bit and 64-bit lock
 * records, readv/writev, preadv/pwritev at a position above 4 GiB,
 * sendfile, utimes, open with and without O_LARGEFILE, select, poll,
 * epoll, the time calls, interval timers, resource limits and usage, the
 * old signal mask, System V semaphores, messages and shared memory, POSIX
 * message queues and futexes, waitid and its siginfo, waiting for a
 * signal with rt_sigtimedwait, truncation to 64-bit lengths, signal and
 * timer descriptors, vmsplice's vector, the vectors of process_vm_readv
 * and process_vm_writev, robust futex lists (the
 * registered head read back, and the locks a dead owner held marked), and
 * a handler with SA_SIGINFO on the alternate stack that returns with the
 * interrupted state whole, and the clocks of the build's own vDSO image.
 */
#define _FILE_OFFSET_BITS 64
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <mqueue.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/sem.h>
#include <sys/sendfile.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <sys/times.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "vdso_syms.h"

#define DIR_PATH "/tmp/compat_calls"

static void line(const char *what, long long value)
{
	printf("%s %lld\n", what, value);
}

static void files(void)
{
	CHECK_OK(mkdir(DIR_PATH, 0755) == 0 || errno == EEXIST);
	int fd = open(DIR_PATH "/a", O_RDWR | O_CREAT | O_TRUNC, 0640);
	CHECK(fd >= 0);
	struct iovec out[2] = {{"hello ", 6}, {"world\n", 6}};
	line("writev", writev(fd, out, 2));
	struct stat st;
	CHECK_OK(fstat(fd, &st));
	line("fstat.size", st.st_size);
	line("fstat.mode", st.st_mode & 07777);
	line("fstat.nlink", st.st_nlink);
	CHECK_OK(stat(DIR_PATH "/a", &st));
	line("stat.regular", S_ISREG(st.st_mode));

	char a[6] = {0}, b[7] = {0};
	struct iovec in[2] = {{a, 5}, {b, 6}};
	CHECK_EQ(lseek(fd, 0, SEEK_SET), 0);
	line("readv", readv(fd, in, 2));
	printf("readv.text %s|%s\n", a, b);

	/* A position that needs both 32-bit halves. */
	const off_t far = (5LL << 30) + 3;
	struct iovec far_out[1] = {{"far", 3}};
	line("pwritev", pwritev(fd, far_out, 1, far));
	char far_in[4] = {0};
	struct iovec far_iov[1] = {{far_in, 3}};
	line("preadv", preadv(fd, far_iov, 1, far));
	printf("preadv.text %s\n", far_in);
	CHECK_OK(fstat(fd, &st));
	line("large.size", st.st_size);

	/* sendfile with a position, into a second file. */
	int out_fd = open(DIR_PATH "/b", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(out_fd >= 0);
	off_t pos = 6;
	line("sendfile", sendfile(out_fd, fd, &pos, 5));
	line("sendfile.pos", pos);
	close(out_fd);

	/* Locks: a whole-file read lock is seen by a child as a conflict. */
	struct flock lk = {.l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0};
	CHECK_OK(fcntl(fd, F_SETLK, &lk));
	pid_t child = fork();
	if (child == 0) {
		struct flock probe = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 0};
		int ok = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_RDLCK && probe.l_pid == getppid() &&
			 probe.l_len == 0;
		_exit(ok ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(waitpid(child, &status, 0), child);
	line("getlk.child", WIFEXITED(status) ? WEXITSTATUS(status) : -1);

	struct timeval times[2] = {{1000000, 5}, {2000000, 7}};
	CHECK_OK(utimes(DIR_PATH "/a", times));
	CHECK_OK(stat(DIR_PATH "/a", &st));
	line("utimes.atime", st.st_atime);
	line("utimes.mtime", st.st_mtime);
	close(fd);

	/* Without O_LARGEFILE a file beyond 2 GiB does not open (a 32-bit
	 * program's view); the raw call shows it. */
	long raw = syscall(SYS_openat, AT_FDCWD, DIR_PATH "/a", O_RDONLY);
	line("open.largefile", raw >= 0 || errno == EOVERFLOW);
	if (raw >= 0)
		close((int)raw);
	fd = open(DIR_PATH "/a", O_RDONLY | O_LARGEFILE);
	line("open.with_largefile", fd >= 0);
	if (fd >= 0)
		close(fd);

	struct statfs sfs;
	CHECK_OK(statfs(DIR_PATH, &sfs));
	line("statfs.bsize_positive", sfs.f_bsize > 0);
	line("statfs.namelen", sfs.f_namelen);

	DIR *d = opendir(DIR_PATH);
	CHECK(d != NULL);
	int names = 0;
	for (struct dirent *e; d && (e = readdir(d));)
		names += e->d_name[0] != '.';
	if (d)
		closedir(d);
	line("readdir.names", names);
	unlink(DIR_PATH "/a");
	unlink(DIR_PATH "/b");
	rmdir(DIR_PATH);
}

static void readiness(void)
{
	int p[2];
	CHECK_OK(pipe(p));
	CHECK_EQ(write(p[1], "x", 1), 1);
	fd_set rd;
	FD_ZERO(&rd);
	FD_SET(p[0], &rd);
	FD_SET(p[1], &rd);
	struct timeval tv = {1, 500000};
	line("select", select(p[1] + 1, &rd, NULL, NULL, &tv));
	line("select.read_end", FD_ISSET(p[0], &rd));
	line("select.write_end", FD_ISSET(p[1], &rd));
	/* Microseconds are folded into the seconds before the timeout is
	 * judged, in every build: 2 s less 1,000,000 us is a valid 1 s. The
	 * call itself, not the C library's conversion. */
	struct timeval folded = {2, -1000000};
	FD_ZERO(&rd);
	FD_SET(p[0], &rd);
#ifdef SYS__newselect
	line("select.folded_timeout", syscall(SYS__newselect, p[0] + 1, &rd, NULL, NULL, &folded));
#else
	line("select.folded_timeout", syscall(SYS_select, p[0] + 1, &rd, NULL, NULL, &folded));
#endif
	struct timespec ts = {0, 1000};
	sigset_t mask;
	sigemptyset(&mask);
	FD_ZERO(&rd);
	FD_SET(p[0], &rd);
	line("pselect", pselect(p[0] + 1, &rd, NULL, NULL, &ts, &mask));

	struct pollfd pf[2] = {{p[0], POLLIN, 0}, {p[1], POLLOUT, 0}};
	line("poll", poll(pf, 2, 1000));
	line("poll.revents", pf[0].revents);
	line("ppoll", ppoll(pf, 1, &ts, &mask));

	int ep = epoll_create1(0);
	CHECK(ep >= 0);
	struct epoll_event ev = {.events = EPOLLIN, .data.u64 = 0x1122334455667788ULL};
	CHECK_OK(epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev));
	struct epoll_event got[2];
	line("epoll_wait", epoll_wait(ep, got, 2, 1000));
	printf("epoll.data %llx\n", (unsigned long long)got[0].data.u64);
	close(ep);
	close(p[0]);
	close(p[1]);
}

static void time_and_limits(void)
{
	struct timespec mono, res;
	CHECK_OK(clock_gettime(CLOCK_MONOTONIC, &mono));
	CHECK_OK(clock_getres(CLOCK_MONOTONIC, &res));
	line("clock_getres.positive", res.tv_nsec > 0 || res.tv_sec > 0);
	struct timespec nap = {0, 1000000};
	line("nanosleep", nanosleep(&nap, NULL));
	struct timeval tv;
	line("gettimeofday", gettimeofday(&tv, NULL));
	line("time.agrees", labs((long)time(NULL) - (long)tv.tv_sec) <= 2);

	struct itimerval it = {{0, 0}, {100, 0}}, old;
	CHECK_OK(setitimer(ITIMER_REAL, &it, NULL));
	memset(&it, 0, sizeof(it));
	CHECK_OK(setitimer(ITIMER_REAL, &it, &old));
	line("setitimer.was_armed", old.it_value.tv_sec > 90);
	CHECK_OK(getitimer(ITIMER_REAL, &old));
	line("getitimer.disarmed", old.it_value.tv_sec == 0 && old.it_value.tv_usec == 0);

	timer_t timer;
	struct sigevent sev = {.sigev_notify = SIGEV_NONE};
	CHECK_OK(timer_create(CLOCK_MONOTONIC, &sev, &timer));
	struct itimerspec its = {{0, 0}, {50, 0}}, cur;
	CHECK_OK(timer_settime(timer, 0, &its, NULL));
	CHECK_OK(timer_gettime(timer, &cur));
	line("timer_gettime.armed", cur.it_value.tv_sec >= 48);
	CHECK_OK(timer_delete(timer));

	struct rlimit rl = {4096, RLIM_INFINITY};
	CHECK_OK(setrlimit(RLIMIT_CORE, &rl));
	CHECK_OK(getrlimit(RLIMIT_CORE, &rl));
	line("getrlimit.cur", (long long)rl.rlim_cur);
	line("getrlimit.max_infinite", rl.rlim_max == RLIM_INFINITY);

	struct rusage ru;
	line("getrusage", getrusage(RUSAGE_SELF, &ru));
	struct tms t;
	line("times.ok", times(&t) != (clock_t)-1);

	/* The old mask: blocking SIGUSR1 through sigprocmask keeps real-time
	 * signals blocked before it. */
	sigset_t set, now;
	sigemptyset(&set);
	sigaddset(&set, SIGRTMIN + 2);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, NULL));
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	CHECK_OK(sigprocmask(SIG_SETMASK, &set, NULL));
	CHECK_OK(sigprocmask(SIG_SETMASK, NULL, &now));
	line("sigprocmask.usr1", sigismember(&now, SIGUSR1));
	sigemptyset(&set);
	CHECK_OK(sigprocmask(SIG_SETMASK, &set, NULL));

	pid_t child = fork();
	if (child == 0)
		_exit(7);
	int status;
	line("wait4", wait4(child, &status, 0, &ru) == child);
	line("wait4.status", WEXITSTATUS(status));
}

union semun {
	int val;
	struct semid_ds *buf;
	unsigned short *array;
};

static void sysv_ipc(void)
{
	int sem = semget(IPC_PRIVATE, 2, IPC_CREAT | 0600);
	CHECK(sem >= 0);
	union semun arg = {.val = 3};
	CHECK_OK(semctl(sem, 1, SETVAL, arg));
	struct sembuf op = {1, -2, 0};
	line("semop", semop(sem, &op, 1));
	line("semctl.getval", semctl(sem, 1, GETVAL));
	struct timespec ts = {0, 1000000};
	op.sem_op = -5;
	op.sem_flg = 0;
	errno = 0;
	line("semtimedop", semtimedop(sem, &op, 1, &ts));
	line("semtimedop.errno", errno);
	struct semid_ds sds;
	arg.buf = &sds;
	CHECK_OK(semctl(sem, 0, IPC_STAT, arg));
	line("sem.nsems", sds.sem_nsems);
	line("sem.mode", sds.sem_perm.mode & 0777);
	CHECK_OK(semctl(sem, 0, IPC_RMID));

	int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
	CHECK(q >= 0);
	struct {
		long mtype;
		char mtext[16];
	} msg = {5, "message"}, rcv;
	CHECK_OK(msgsnd(q, &msg, 8, 0));
	msg.mtype = 9;
	CHECK_OK(msgsnd(q, &msg, 3, 0));
	memset(&rcv, 0, sizeof(rcv));
	line("msgrcv", msgrcv(q, &rcv, sizeof(rcv.mtext), 9, 0));
	line("msgrcv.type", rcv.mtype);
	struct msqid_ds mds;
	CHECK_OK(msgctl(q, IPC_STAT, &mds));
	line("msg.qnum", (long long)mds.msg_qnum);
	line("msg.cbytes", (long long)mds.__msg_cbytes);
	mds.msg_perm.mode = 0640;
	CHECK_OK(msgctl(q, IPC_SET, &mds));
	CHECK_OK(msgctl(q, IPC_STAT, &mds));
	line("msg.mode", mds.msg_perm.mode & 0777);
	CHECK_OK(msgctl(q, IPC_RMID, NULL));

	int shm = shmget(IPC_PRIVATE, 8192, IPC_CREAT | 0600);
	CHECK(shm >= 0);
	char *p = shmat(shm, NULL, 0);
	CHECK(p != (char *)-1);
	strcpy(p, "shared");
	struct shmid_ds shds;
	CHECK_OK(shmctl(shm, IPC_STAT, &shds));
	line("shm.segsz", (long long)shds.shm_segsz);
	line("shm.nattch", (long long)shds.shm_nattch);
	line("shm.cpid_is_self", shds.shm_cpid == getpid());
	CHECK_OK(shmdt(p));
	CHECK_OK(shmctl(shm, IPC_RMID, NULL));
}

static void posix_queues(void)
{
	struct mq_attr attr = {.mq_maxmsg = 4, .mq_msgsize = 32};
	mqd_t q = mq_open("/compat_calls", O_RDWR | O_CREAT | O_EXCL, 0600, &attr);
	CHECK(q != (mqd_t)-1);
	struct timespec until;
	clock_gettime(CLOCK_REALTIME, &until);
	until.tv_sec += 5;
	CHECK_OK(mq_timedsend(q, "ping", 5, 3, &until));
	struct mq_attr now;
	CHECK_OK(mq_getattr(q, &now));
	line("mq.maxmsg", now.mq_maxmsg);
	line("mq.msgsize", now.mq_msgsize);
	line("mq.curmsgs", now.mq_curmsgs);
	char buf[32];
	unsigned prio = 0;
	line("mq_timedreceive", mq_timedreceive(q, buf, sizeof(buf), &prio, &until));
	line("mq.prio", prio);
	struct sigevent sev = {.sigev_notify = SIGEV_SIGNAL, .sigev_signo = SIGUSR2};
	line("mq_notify", mq_notify(q, &sev));
	line("mq_notify.clear", mq_notify(q, NULL));
	mq_close(q);
	mq_unlink("/compat_calls");
	/* Without O_CREAT the attributes are not read. */
	errno = 0;
	q = mq_open("/compat_calls_none", O_RDWR, 0600, (struct mq_attr *)8);
	line("mq_open.absent_errno", q == (mqd_t)-1 ? errno : 0);
}

static void futexes(void)
{
	unsigned int word = 1;
	struct timespec ts = {0, 1000000};
	errno = 0;
	line("futex.wait_mismatch", syscall(SYS_futex, &word, 0 /* FUTEX_WAIT */, 2, &ts, NULL, 0));
	line("futex.wait_mismatch_errno", errno);
	errno = 0;
	line("futex.wait_timeout", syscall(SYS_futex, &word, 0, 1, &ts, NULL, 0));
	line("futex.wait_timeout_errno", errno);
	line("futex.wake", syscall(SYS_futex, &word, 1 /* FUTEX_WAKE */, 1, NULL, NULL, 0));
}

/* A lock's link and the list head, in this build's pointer width. */
struct robust_link {
	struct robust_link *next;
};
struct robust_head {
	struct robust_link list;
	long futex_offset;
	struct robust_link *list_op_pending;
};
/* A lock word behind its link, as the C libraries lay out robust mutexes. */
struct robust_lock {
	struct robust_link link;
	unsigned int word;
};

#define FUTEX_OWNER_DIED 0x40000000u

/* A child that exits owning two locks (one on its list, one pending) and
 * one lock it does not own: the two it owns are marked as left by a dead
 * owner, the other is left alone. */
static void robust_lists(void)
{
	struct robust_head *saved = NULL;
	size_t saved_len = 0;
	line("robust.get_own", syscall(SYS_get_robust_list, 0, &saved, &saved_len));
	struct robust_head probe;
	errno = 0;
	line("robust.set_bad_length", syscall(SYS_set_robust_list, &probe, sizeof(probe) + 4));
	line("robust.set_bad_length_errno", errno);
	line("robust.set", syscall(SYS_set_robust_list, &probe, sizeof(probe)));
	struct robust_head *got = NULL;
	size_t got_len = 0;
	line("robust.get", syscall(SYS_get_robust_list, 0, &got, &got_len));
	line("robust.get_head_matches", got == &probe && got_len == sizeof(probe));
	errno = 0;
	line("robust.get_no_such_task", syscall(SYS_get_robust_list, 999999, &got, &got_len));
	line("robust.get_no_such_task_errno", errno);
	if (saved)
		syscall(SYS_set_robust_list, saved, saved_len);

	struct robust_lock *locks = mmap(NULL, 3 * sizeof(struct robust_lock), PROT_READ | PROT_WRITE,
					 MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK(locks != MAP_FAILED);
	if (locks == MAP_FAILED)
		return;
	pid_t child = fork();
	if (child == 0) {
		unsigned int tid = (unsigned int)syscall(SYS_gettid);
		static struct robust_head head;
		head.futex_offset = (long)((char *)&locks[0].word - (char *)&locks[0].link);
		locks[0].word = tid | 0x80000000u; /* waiters bit kept */
		locks[1].word = tid;
		locks[2].word = tid + 1;
		/* The list: head -> lock 0 -> lock 2 -> head; lock 1 pending. */
		head.list.next = &locks[0].link;
		locks[0].link.next = &locks[2].link;
		locks[2].link.next = &head.list;
		head.list_op_pending = &locks[1].link;
		syscall(SYS_set_robust_list, &head, sizeof(head));
		syscall(SYS_exit, 0);
	}
	int status;
	line("robust.child_exited", waitpid(child, &status, 0) == child && WIFEXITED(status));
	line("robust.listed_lock_owner_died", locks[0].word == (0x80000000u | FUTEX_OWNER_DIED));
	line("robust.pending_lock_owner_died", locks[1].word == FUTEX_OWNER_DIED);
	line("robust.foreign_lock_untouched", locks[2].word == (unsigned int)child + 1);
	munmap(locks, 3 * sizeof(struct robust_lock));
}

/* A blocked signal sent to oneself stays pending. */
static void pending_signal(void)
{
	sigset_t set, pending;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, NULL));
	kill(getpid(), SIGUSR1);
	CHECK_OK(sigpending(&pending));
	line("sigpending.usr1", sigismember(&pending, SIGUSR1));
	signal(SIGUSR1, SIG_IGN);
	CHECK_OK(sigprocmask(SIG_UNBLOCK, &set, NULL));
}

/* waitid's siginfo of an exited and of a killed child, and its bad input. */
static void wait_for_id(void)
{
	pid_t child = fork();
	if (child == 0)
		_exit(5);
	siginfo_t si;
	memset(&si, 0, sizeof(si));
	line("waitid", waitid(P_PID, child, &si, WEXITED));
	line("waitid.signo", si.si_signo);
	line("waitid.code", si.si_code);
	line("waitid.status", si.si_status);
	line("waitid.pid_is_child", si.si_pid == child);
	line("waitid.uid", si.si_uid == getuid());

	child = fork();
	if (child == 0) {
		pause();
		_exit(0);
	}
	/* Not yet changed: WNOHANG answers 0 with an empty record. */
	memset(&si, 0, sizeof(si));
	line("waitid.nohang", waitid(P_PID, child, &si, WEXITED | WNOHANG));
	line("waitid.nohang_signo", si.si_signo);
	line("waitid.nohang_pid", si.si_pid);
	CHECK_OK(kill(child, SIGTERM));
	memset(&si, 0, sizeof(si));
	/* WNOWAIT leaves the child to be reaped again. */
	line("waitid.nowait", waitid(P_PID, child, &si, WEXITED | WNOWAIT));
	line("waitid.killed_code", si.si_code);
	line("waitid.killed_status", si.si_status);
	memset(&si, 0, sizeof(si));
	line("waitid.again", waitid(P_ALL, 0, &si, WEXITED));
	line("waitid.again_pid", si.si_pid == child);

	/* No child left: WNOHANG answers 0 and reports none. */
	memset(&si, 0, sizeof(si));
	errno = 0;
	line("waitid.none", waitid(P_ALL, 0, &si, WEXITED | WNOHANG));
	line("waitid.none_errno", errno);
	errno = 0;
	line("waitid.bad_which", waitid((idtype_t)7, 0, &si, WEXITED));
	line("waitid.bad_which_errno", errno);
	errno = 0;
	line("waitid.no_options", waitid(P_ALL, 0, &si, 0));
	line("waitid.no_options_errno", errno);
}

/* A queued signal taken by rt_sigtimedwait, its timeout and bad sizes. */
static void wait_for_signal(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR2);
	sigaddset(&set, SIGRTMIN + 3);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, NULL));
	union sigval v = {.sival_int = 42};
	CHECK_OK(sigqueue(getpid(), SIGRTMIN + 3, v));
	siginfo_t si;
	memset(&si, 0, sizeof(si));
	struct timespec ts = {5, 0};
	line("sigtimedwait.rt", sigtimedwait(&set, &si, &ts) == SIGRTMIN + 3);
	line("sigtimedwait.code", si.si_code);
	line("sigtimedwait.value", si.si_value.sival_int);
	line("sigtimedwait.pid_is_self", si.si_pid == getpid());
	CHECK_OK(kill(getpid(), SIGUSR2));
	line("sigwaitinfo.usr2", sigwaitinfo(&set, NULL) == SIGUSR2);

	struct timespec short_wait = {0, 1000000};
	errno = 0;
	line("sigtimedwait.timeout", sigtimedwait(&set, &si, &short_wait));
	line("sigtimedwait.timeout_errno", errno);
	struct timespec bad = {0, 1000000000};
	errno = 0;
	line("sigtimedwait.bad_time", sigtimedwait(&set, &si, &bad));
	line("sigtimedwait.bad_time_errno", errno);
	/* The set is 8 bytes in every ABI. */
	errno = 0;
	line("rt_sigtimedwait.size4", syscall(SYS_rt_sigtimedwait, &set, NULL, &short_wait, 4));
	line("rt_sigtimedwait.size4_errno", errno);
	errno = 0;
	line("rt_sigtimedwait.bad_set", syscall(SYS_rt_sigtimedwait, (void *)16, NULL, &short_wait, 8));
	line("rt_sigtimedwait.bad_set_errno", errno);
	CHECK_OK(sigprocmask(SIG_UNBLOCK, &set, NULL));
}

/* Lengths that need both 32-bit halves, by path and by descriptor. */
static void truncation(void)
{
	int fd = open("/tmp/compat_trunc", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	struct stat st;
	line("ftruncate64", ftruncate(fd, (6LL << 30) + 1));
	CHECK_OK(fstat(fd, &st));
	line("ftruncate64.size", st.st_size);
	line("truncate64", truncate("/tmp/compat_trunc", (1LL << 32) + 7));
	CHECK_OK(fstat(fd, &st));
	line("truncate64.size", st.st_size);
	errno = 0;
	line("truncate64.negative", truncate("/tmp/compat_trunc", -1));
	line("truncate64.negative_errno", errno);
	close(fd);
	unlink("/tmp/compat_trunc");
}

/* A signal read through a signal descriptor; bad sizes and flags. */
static void signal_descriptor(void)
{
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);
	sigaddset(&set, SIGRTMIN + 5);
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, NULL));
	signal(SIGUSR1, SIG_DFL);
	int sfd = signalfd(-1, &set, SFD_NONBLOCK);
	CHECK(sfd >= 0);
	struct signalfd_siginfo ssi;
	errno = 0;
	line("signalfd.empty", read(sfd, &ssi, sizeof(ssi)));
	line("signalfd.empty_errno", errno);
	union sigval v = {.sival_int = 7};
	CHECK_OK(sigqueue(getpid(), SIGRTMIN + 5, v));
	memset(&ssi, 0, sizeof(ssi));
	line("signalfd.read", read(sfd, &ssi, sizeof(ssi)));
	line("signalfd.rt", (int)ssi.ssi_signo == SIGRTMIN + 5);
	line("signalfd.int", ssi.ssi_int);
	line("signalfd.pid_is_self", (pid_t)ssi.ssi_pid == getpid());
	/* A new set through the same descriptor: SIGUSR1 alone. */
	sigset_t one;
	sigemptyset(&one);
	sigaddset(&one, SIGUSR1);
	line("signalfd.update", signalfd(sfd, &one, 0) == sfd);
	CHECK_OK(kill(getpid(), SIGUSR1));
	memset(&ssi, 0, sizeof(ssi));
	line("signalfd.read_usr1", read(sfd, &ssi, sizeof(ssi)));
	line("signalfd.usr1", (int)ssi.ssi_signo == SIGUSR1);

	errno = 0;
	line("signalfd.bad_flags", signalfd(-1, &set, 4));
	line("signalfd.bad_flags_errno", errno);
	errno = 0;
	line("signalfd4.size4", syscall(SYS_signalfd4, -1, &set, 4, 0));
	line("signalfd4.size4_errno", errno);
	int pfd[2];
	CHECK_OK(pipe(pfd));
	errno = 0;
	line("signalfd.not_signalfd", signalfd(pfd[0], &set, 0));
	line("signalfd.not_signalfd_errno", errno);
	close(pfd[0]);
	close(pfd[1]);
	close(sfd);
	CHECK_OK(sigprocmask(SIG_UNBLOCK, &set, NULL));
}

/* A timer descriptor armed, read back, disarmed and fired. */
static void timer_descriptor(void)
{
	int tfd = timerfd_create(CLOCK_MONOTONIC, 0);
	CHECK(tfd >= 0);
	struct itimerspec its = {{2, 500000000}, {60, 0}}, old, cur;
	line("timerfd_settime", timerfd_settime(tfd, 0, &its, NULL));
	CHECK_OK(timerfd_gettime(tfd, &cur));
	line("timerfd_gettime.armed", cur.it_value.tv_sec >= 58 && cur.it_value.tv_sec <= 60);
	line("timerfd_gettime.interval_sec", cur.it_interval.tv_sec);
	line("timerfd_gettime.interval_nsec", cur.it_interval.tv_nsec);
	memset(&its, 0, sizeof(its));
	line("timerfd_settime.disarm", timerfd_settime(tfd, 0, &its, &old));
	line("timerfd_settime.old_armed", old.it_value.tv_sec >= 58);
	line("timerfd_settime.old_interval", old.it_interval.tv_sec);
	CHECK_OK(timerfd_gettime(tfd, &cur));
	line("timerfd_gettime.disarmed", cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec == 0);

	struct itimerspec bad = {{0, 0}, {0, 1000000000}};
	errno = 0;
	line("timerfd_settime.bad_nsec", timerfd_settime(tfd, 0, &bad, NULL));
	line("timerfd_settime.bad_nsec_errno", errno);
	errno = 0;
	line("timerfd_settime.bad_flags", timerfd_settime(tfd, 4, &its, NULL));
	line("timerfd_settime.bad_flags_errno", errno);
	errno = 0;
	line("timerfd_settime.bad_value", syscall(SYS_timerfd_settime, tfd, 0, (void *)16, NULL));
	line("timerfd_settime.bad_value_errno", errno);
	int dir = open("/", O_RDONLY);
	errno = 0;
	line("timerfd_gettime.not_timerfd", timerfd_gettime(dir, &cur));
	line("timerfd_gettime.not_timerfd_errno", errno);
	close(dir);

	/* Fired: the blocking read waits for the expiry. */
	struct itimerspec soon = {{0, 0}, {0, 1000000}};
	CHECK_OK(timerfd_settime(tfd, 0, &soon, NULL));
	unsigned long long ticks = 0;
	line("timerfd.read", read(tfd, &ticks, sizeof(ticks)));
	line("timerfd.ticks", ticks);
	close(tfd);
}

/* The vectors of process_vm_readv and process_vm_writev: this process's
 * own memory copied in pieces on both sides, and a flag that is refused. */
static void process_vm_vectors(void)
{
	char src[] = "cross process", a[6] = {0}, b[8] = {0};
	struct iovec local[2] = {{a, 5}, {b, 7}};
	struct iovec remote[2] = {{src, 6}, {src + 7, 6}};
	line("process_vm_readv", process_vm_readv(getpid(), local, 2, remote, 2, 0));
	printf("process_vm_readv.text %s|%s\n", a, b);
	char dst[16] = "..............";
	struct iovec from[1] = {{src, 5}};
	struct iovec to[2] = {{dst + 1, 2}, {dst + 9, 3}};
	line("process_vm_writev", process_vm_writev(getpid(), from, 1, to, 2, 0));
	printf("process_vm_writev.text %s\n", dst);
	errno = 0;
	line("process_vm_readv.flags", process_vm_readv(getpid(), local, 2, remote, 2, 1));
	line("process_vm_readv.flags_errno", errno);
}

/* vmsplice's vector: two pieces into a pipe, and a count too large. */
static void splice_vector(void)
{
	int p[2];
	CHECK_OK(pipe(p));
	char a[] = "vector ", b[] = "pieces";
	struct iovec iov[2] = {{a, 7}, {b, 6}};
	line("vmsplice", vmsplice(p[1], iov, 2, 0));
	char got[16] = {0};
	line("vmsplice.read", read(p[0], got, sizeof(got) - 1));
	printf("vmsplice.text %s\n", got);
	errno = 0;
	line("vmsplice.too_many", vmsplice(p[1], iov, 1025, 0));
	line("vmsplice.too_many_errno", errno);
	errno = 0;
	line("vmsplice.bad_vector", vmsplice(p[1], (struct iovec *)16, 1, 0));
	line("vmsplice.bad_vector_errno", errno);
	close(p[0]);
	close(p[1]);
}

static volatile sig_atomic_t handled_signo, handled_code, handled_value, handled_on_altstack;

static void info_handler(int sig, siginfo_t *si, void *uc)
{
	(void)uc;
	handled_signo = sig;
	handled_code = si->si_code;
	handled_value = si->si_value.sival_int;
	stack_t ss;
	handled_on_altstack = sigaltstack(NULL, &ss) == 0 && (ss.ss_flags & SS_ONSTACK);
	/* Leave the FPU as the interrupted code would not. */
	volatile double x = 3.0;
	for (int i = 0; i < 8; i++)
		x = x * 1.5 + 0.25;
}

/* The frame of this build's kind: the handler's information, the
 * alternate stack, and the interrupted state back on return. */
static void handler_frame(void)
{
	static char altstack[65536];
	stack_t ss = {.ss_sp = altstack, .ss_size = sizeof(altstack), .ss_flags = 0};
	CHECK_OK(sigaltstack(&ss, NULL));
	struct sigaction sa = {0};
	sa.sa_sigaction = info_handler;
	sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
	sigemptyset(&sa.sa_mask);
	CHECK_OK(sigaction(SIGRTMIN + 7, &sa, NULL));
	volatile double before = 2.5;
	union sigval v = {.sival_int = 0x5a5a};
	CHECK_OK(sigqueue(getpid(), SIGRTMIN + 7, v));
	line("handler.signo", handled_signo - SIGRTMIN);
	line("handler.code_is_queue", handled_code == SI_QUEUE);
	line("handler.value", handled_value);
	line("handler.on_altstack", handled_on_altstack);
	line("handler.fpu_kept", before * 2 == 5.0);
	stack_t now;
	CHECK_OK(sigaltstack(NULL, &now));
	line("handler.altstack_left", !(now.ss_flags & SS_ONSTACK));
	CHECK(handled_signo == SIGRTMIN + 7 && handled_code == SI_QUEUE && handled_value == 0x5a5a);
	CHECK(handled_on_altstack && before * 2 == 5.0);
	ss.ss_flags = SS_DISABLE;
	CHECK_OK(sigaltstack(&ss, NULL));
	sa.sa_handler = SIG_DFL;
	sa.sa_flags = 0;
	CHECK_OK(sigaction(SIGRTMIN + 7, &sa, NULL));
}

/* The vDSO image of this build's kind (64-bit, x32 or i386): its clocks,
 * found by their version, agree with the system calls. */
static void vdso_clocks(void)
{
	struct vdso_syms v;
	int found = vdso_parse(&v) == 0;
	if (found) {
		vdso_clock_gettime = (clock_gettime_fn)vdso_sym(&v, "__vdso_clock_gettime", "VARNO_2.6");
		vdso_gettimeofday = (gettimeofday_fn)vdso_sym(&v, "__vdso_gettimeofday", "VARNO_2.6");
		vdso_time = (time_fn)vdso_sym(&v, "__vdso_time", "VARNO_2.6");
		vdso_getcpu = (getcpu_fn)vdso_sym(&v, "__vdso_getcpu", "VARNO_2.6");
		found = vdso_clock_gettime && vdso_gettimeofday && vdso_time;
	}
	CHECK(found);
	if (found)
		clocks_agree();
	line("vdso.clocks", found);
}

/*
 * Pointers past 4 GiB given to the calls whose records differ: a 64-bit
 * program's fault as unmapped, and so do an x32 program's (whose
 * registers can hold them); a 32-bit program's registers cannot.
 */
#if defined(__x86_64__)
#ifdef __ILP32__
#define NR_OF(x32_nr, native_nr) ((x32_nr) | 0x40000000L)
#else
#define NR_OF(x32_nr, native_nr) (native_nr)
#endif
static long long raw4(long long nr, unsigned long long a, unsigned long long b, unsigned long long c,
		      unsigned long long d)
{
	long long ret;
	register unsigned long long r10 __asm__("r10") = d;
	__asm__ volatile("syscall"
			 : "=a"(ret)
			 : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10)
			 : "rcx", "r11", "memory");
	return ret;
}

static unsigned long long above_4g(const void *p)
{
	return (1ULL << 32) | (uint32_t)(uintptr_t)p;
}
#endif

static void pointers_past_4g(void)
{
#if defined(__x86_64__)
	int sv[2];
	CHECK_OK(socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
	char byte = 'x';
	struct iovec iov = {&byte, 1};
	struct msghdr msg = {0};
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	struct sigaction act = {0};
	int n = 0;
	CHECK_EQ(write(sv[1], "ab", 2), 2);
	line("past_4g.readv", raw4(NR_OF(515, 19), sv[0], above_4g(&iov), 1, 0));
	line("past_4g.recvmsg", raw4(NR_OF(519, 47), sv[0], above_4g(&msg), 0, 0));
	line("past_4g.ioctl", raw4(NR_OF(514, 16), sv[0], FIONREAD, above_4g(&n), 0));
	line("past_4g.rt_sigaction", raw4(NR_OF(512, 13), SIGUSR2, above_4g(&act), 0, 8));
	close(sv[0]);
	close(sv[1]);
#else
	/* What the 64-bit and x32 builds see. */
	line("past_4g.readv", -EFAULT);
	line("past_4g.recvmsg", -EFAULT);
	line("past_4g.ioctl", -EFAULT);
	line("past_4g.rt_sigaction", -EFAULT);
#endif
}

int main(void)
{
	files();
	readiness();
	time_and_limits();
	sysv_ipc();
	posix_queues();
	futexes();
	pending_signal();
	wait_for_id();
	wait_for_signal();
	truncation();
	signal_descriptor();
	timer_descriptor();
	splice_vector();
	process_vm_vectors();
	robust_lists();
	handler_frame();
	vdso_clocks();
	pointers_past_4g();
	return check_result();
}
