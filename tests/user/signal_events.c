/* The signal trace events: signal_generate with each result a sender can
 * cause (delivered, ignored, already pending) and signal_deliver with the
 * handler about to run, read back from trace_pipe; then the task events of
 * a child that runs another program (and takes its name). Waits for lines,
 * never for time. */
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include "check.h"
#include "test_mounts.h"
#include "trace_files.h"

static volatile sig_atomic_t handled;
static void on_usr1(int sig)
{
	(void)sig;
	handled++;
}

int main(void)
{
	mount_tracing();

	static const struct event_format formats[] = {
		{"signal_generate", "\tfield:int sig;\toffset:8;\tsize:4;\tsigned:1;\n"
				    "\tfield:int errno;\toffset:12;\tsize:4;\tsigned:1;\n"
				    "\tfield:int code;\toffset:16;\tsize:4;\tsigned:1;\n"
				    "\tfield:char comm[16];\toffset:20;\tsize:16;\tsigned:1;\n"
				    "\tfield:pid_t pid;\toffset:36;\tsize:4;\tsigned:1;\n"
				    "\tfield:int group;\toffset:40;\tsize:4;\tsigned:1;\n"
				    "\tfield:int result;\toffset:44;\tsize:4;\tsigned:1;\n"},
		{"signal_deliver", "\tfield:unsigned long sa_handler;\toffset:24;\tsize:8;\tsigned:0;\n"
				   "\tfield:unsigned long sa_flags;\toffset:32;\tsize:8;\tsigned:0;\n"},
	};
	expect_formats("signal", formats, sizeof(formats) / sizeof(formats[0]));

	CHECK_EQ(write_file(T "events/signal/enable", "1"), 0);
	int fd = open(T "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);

	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = on_usr1;
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	signal(SIGUSR2, SIG_IGN);
	sigset_t set, old;
	sigemptyset(&set);
	sigaddset(&set, SIGUSR1);

	/* Blocked and sent twice: pending, then already pending; delivered
	 * once unblocked. Then an ignored one. */
	CHECK_OK(sigprocmask(SIG_BLOCK, &set, &old));
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_OK(kill(getpid(), SIGUSR1));
	CHECK_OK(sigprocmask(SIG_SETMASK, &old, NULL));
	CHECK_EQ(handled, 1);
	CHECK_OK(kill(getpid(), SIGUSR2));

	char want[160];
	snprintf(want, sizeof(want), "signal_generate: sig=%d errno=0 code=0 comm=signal_events pid=%d grp=1 res=0",
		 SIGUSR1, getpid());
	CHECK(pipe_until(fd, want));
	snprintf(want, sizeof(want), "signal_generate: sig=%d errno=0 code=0 comm=signal_events pid=%d grp=1 res=2",
		 SIGUSR1, getpid());
	CHECK(pipe_until(fd, want));
	snprintf(want, sizeof(want), "signal_deliver: sig=%d errno=0 code=0 sa_handler=%lx ", SIGUSR1,
		 (unsigned long)on_usr1);
	CHECK(pipe_until(fd, want));
	snprintf(want, sizeof(want), "signal_generate: sig=%d errno=0 code=0 comm=signal_events pid=%d grp=1 res=1",
		 SIGUSR2, getpid());
	CHECK(pipe_until(fd, want));
	close(fd);
	CHECK_EQ(write_file(T "events/signal/enable", "0"), 0);

	CHECK_EQ(write_file(T "events/task/enable", "1"), 0);
	fd = open(T "trace_pipe", O_RDONLY);
	CHECK(fd >= 0);
	pid_t child = fork();
	if (child == 0) {
		char *argv[] = {"true", NULL};
		char *envp[] = {"PATH=/bin", NULL};
		execve("/bin/busybox", argv, envp);
		_exit(121);
	}
	CHECK(child > 0);
	int status;
	CHECK(waitpid(child, &status, 0) == child);
	snprintf(want, sizeof(want), "task_newtask: pid=%d comm=signal_events clone_flags=", child);
	CHECK(pipe_until(fd, want));
	snprintf(want, sizeof(want), "task_rename: pid=%d oldcomm=signal_events newcomm=busybox oom_score_adj=",
		 child);
	CHECK(pipe_until(fd, want));
	/* A name set by prctl is a rename too, cut to 15 characters. */
	CHECK_EQ(prctl(PR_SET_NAME, "renamed-by-prctl-long", 0, 0, 0), 0);
	snprintf(want, sizeof(want), "task_rename: pid=%d oldcomm=signal_events newcomm=renamed-by-prct oom_score_adj=",
		 getpid());
	CHECK(pipe_until(fd, want));
	close(fd);
	CHECK_EQ(write_file(T "events/task/enable", "0"), 0);
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
