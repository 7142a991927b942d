/* The timer trace events: their listing and formats; then, with the
 * "timer" system enabled, an interval timer set and expired (real and
 * profiling), a nanosleep's high-resolution timer and a semaphore wait's
 * wheel timer, each read from trace_pipe. Waits for lines, never for
 * time. */
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

#include "check.h"
#include "test_mounts.h"
#include "trace_files.h"

static volatile sig_atomic_t got_alarm, got_prof;

static void on_signal(int sig)
{
	if (sig == SIGALRM)
		got_alarm = 1;
	else
		got_prof = 1;
}

int main(void)
{
	mount_tracing();

	static const char *const names[] = {"timer_init",	    "timer_start",	   "timer_expire_entry",
					    "timer_expire_exit",    "timer_cancel",	   "hrtimer_init",
					    "hrtimer_start",	    "hrtimer_expire_entry", "hrtimer_expire_exit",
					    "hrtimer_cancel",	    "itimer_state",	   "itimer_expire",
					    "tick_stop"};
	expect_events_listed("timer", names, sizeof(names) / sizeof(names[0]));

	/* A table of formats: each event's fields and print format. */
	static const struct event_format formats[] = {
		{"timer_start", "\tfield:void * timer;\toffset:8;\tsize:8;\tsigned:0;\n"
				"\tfield:void * function;\toffset:16;\tsize:8;\tsigned:0;\n"
				"\tfield:unsigned long expires;\toffset:24;\tsize:8;\tsigned:0;\n"
				"\tfield:unsigned long now;\toffset:32;\tsize:8;\tsigned:0;\n\n"
				"print fmt: \"timer=%p function=%pf expires=%lu [timeout=%ld]\", REC->timer, "
				"REC->function, REC->expires, (long)(REC->expires - REC->now)\n"},
		{"hrtimer_init", "\tfield:void * hrtimer;\toffset:8;\tsize:8;\tsigned:0;\n"
				 "\tfield:clockid_t clockid;\toffset:16;\tsize:4;\tsigned:1;\n"
				 "\tfield:enum hrtimer_mode mode;\toffset:20;\tsize:4;\tsigned:0;\n"},
		{"itimer_state", "\tfield:int which;\toffset:8;\tsize:4;\tsigned:1;\n"
				 "\tfield:cputime_t expires;\toffset:16;\tsize:8;\tsigned:0;\n"
				 "\tfield:long value_sec;\toffset:24;\tsize:8;\tsigned:1;\n"
				 "\tfield:long value_usec;\toffset:32;\tsize:8;\tsigned:1;\n"
				 "\tfield:long interval_sec;\toffset:40;\tsize:8;\tsigned:1;\n"
				 "\tfield:long interval_usec;\toffset:48;\tsize:8;\tsigned:1;\n"},
		{"itimer_expire", "\tfield:int which;\toffset:8;\tsize:4;\tsigned:1;\n"
				  "\tfield:pid_t pid;\toffset:12;\tsize:4;\tsigned:1;\n"
				  "\tfield:cputime_t now;\toffset:16;\tsize:8;\tsigned:0;\n"},
		{"tick_stop", "\tfield:int success;\toffset:8;\tsize:4;\tsigned:1;\n"
			      "\tfield:__data_loc char[] msg;\toffset:12;\tsize:4;\tsigned:1;\n\n"
			      "print fmt: \"success=%s msg=%s\", REC->success ? \"yes\" : \"no\", __get_str(msg)\n"},
	};
	expect_formats("timer", formats, sizeof(formats) / sizeof(formats[0]));

	struct sigaction sa = {0};
	sa.sa_handler = on_signal;
	sa.sa_flags = SA_RESTART;
	CHECK(sigaction(SIGALRM, &sa, NULL) == 0);
	CHECK(sigaction(SIGPROF, &sa, NULL) == 0);
	sigset_t alarm_set, old;
	sigemptyset(&alarm_set);
	sigaddset(&alarm_set, SIGALRM);

	CHECK_EQ(write_file(T "events/timer/enable", "1"), 0);
	int fd = open(T "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);
	char want[128];

	/* A real interval timer of 1 ms: set, then expired for this process. */
	CHECK(sigprocmask(SIG_BLOCK, &alarm_set, &old) == 0);
	struct itimerval it = {.it_value = {0, 1000}};
	CHECK(setitimer(ITIMER_REAL, &it, NULL) == 0);
	while (!got_alarm)
		sigsuspend(&old);
	CHECK(sigprocmask(SIG_SETMASK, &old, NULL) == 0);
	CHECK(pipe_until(fd, "itimer_state: which=0 expires=0 it_value=0.1000 it_interval=0.0"));
	CHECK(pipe_until(fd, " function=it_real_fn now="));
	snprintf(want, sizeof(want), "itimer_expire: which=0 pid=%d now=0", getpid());
	CHECK(pipe_until(fd, want));

	/* A profiling timer: armed at an absolute tick count, expired while
	 * this process spins. */
	struct itimerval prof = {.it_value = {0, 10000}};
	CHECK(setitimer(ITIMER_PROF, &prof, NULL) == 0);
	while (!got_prof)
		;
	CHECK(pipe_until(fd, "itimer_state: which=2 expires="));
	snprintf(want, sizeof(want), "itimer_expire: which=2 pid=%d now=", getpid());
	CHECK(pipe_until(fd, want));

	/* nanosleep: a relative monotonic timer, started and run. */
	struct timespec ts = {0, 1000000};
	CHECK(nanosleep(&ts, NULL) == 0);
	CHECK(pipe_until(fd, "clockid=CLOCK_MONOTONIC mode=HRTIMER_MODE_REL"));
	CHECK(pipe_until(fd, "hrtimer_start: hrtimer="));
	CHECK(pipe_until(fd, " function=hrtimer_wakeup now="));
	CHECK(pipe_until(fd, "hrtimer_expire_exit: hrtimer="));

	/* A semaphore wait that times out sleeps on a wheel timer. */
	int sem = semget(IPC_PRIVATE, 1, 0600);
	CHECK(sem >= 0);
	struct sembuf op = {.sem_num = 0, .sem_op = -1, .sem_flg = 0};
	struct timespec wait = {0, 1000000};
	CHECK(semtimedop(sem, &op, 1, &wait) == -1 && errno == EAGAIN);
	CHECK(semctl(sem, 0, IPC_RMID) == 0);
	CHECK(pipe_until(fd, "timer_init: timer="));
	CHECK(pipe_until(fd, " function=process_timeout expires="));
	CHECK(pipe_until(fd, "timer_cancel: timer="));
	CHECK(pipe_until(fd, " function=process_timeout now="));
	CHECK(pipe_until(fd, "timer_expire_exit: timer="));
	close(fd);
	CHECK_EQ(write_file(T "events/timer/enable", "0"), 0);
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
