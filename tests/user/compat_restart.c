/*
 * Interrupted calls restart through each 32-bit entry (built -m32
 * -static): int 0x80, the vDSO's __kernel_vsyscall (sysenter on an
 * Intel-type processor, syscall on an AMD-type one) and the syscall
 * instruction where the processor has it. A signal whose handler has
 * SA_RESTART resumes a read blocked on a pipe; without it the read gives
 * EINTR; a handled signal ends a nanosleep with EINTR and the time left;
 * a stop and continue (no handler) resumes the nanosleep through
 * restart_syscall, which a handled signal then ends with EINTR and the
 * time left.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include "check.h"
#include "syscall32_cpu.h"
#include "task_state.h"

#ifndef __i386__
#error "compat_restart is a 32-bit program"
#endif

/* The 32-bit call numbers this program uses. */
enum { nr_restart_syscall = 0, nr_read = 3, nr_nanosleep = 162 };

#include "compat_entries.h"

static long call(entry_fn entry, long nr, long a, long b, long c)
{
	const long args[6] = {a, b, c, 0, 0, 0};
	return entry(nr, args);
}

static int handled[2];

static void on_usr1(int sig)
{
	(void)sig;
	char c = 'h';
	if (write(handled[1], &c, 1) != 1)
		_exit(90);
}

/* A read on an empty pipe, interrupted by SIGUSR1 with or without SA_RESTART. */
static void read_case(const char *name, entry_fn entry, int restart)
{
	struct sigaction sa = {.sa_handler = on_usr1, .sa_flags = restart ? SA_RESTART : 0};
	sigemptyset(&sa.sa_mask);
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	int data[2];
	CHECK_OK(pipe(data));
	pid_t me = getpid();
	pid_t poker = fork();
	if (poker == 0) {
		wait_for(me, 'S', nr_read);
		kill(me, SIGUSR1);
		char c;
		if (read(handled[0], &c, 1) != 1)
			_exit(1);
		/* Restarted, the read sleeps again before the data comes. */
		if (restart)
			wait_for(me, 'S', nr_read);
		_exit(write(data[1], "d", 1) == 1 ? 0 : 1);
	}
	char buf[4] = {0};
	long r = call(entry, nr_read, data[0], (long)buf, sizeof(buf));
	CHECK_CHILD_OK(poker);
	if (restart) {
		CHECK_EQ(r, 1);
		CHECK_EQ(buf[0], 'd');
	} else {
		CHECK_EQ(r, -EINTR);
	}
	if (r != (restart ? 1 : -EINTR))
		printf("%s: read %s SA_RESTART gave %ld\n", name, restart ? "with" : "without", r);
	close(data[0]);
	close(data[1]);
}

/* The 100-second nanosleep that gave r and rem ended in the handler: the
 * poker that signalled is waited for, the handler ran, and the call gave
 * EINTR with time left. */
static void sleep_ended_by_the_handler(const char *name, const char *how, pid_t poker, long r,
				       const struct timespec *rem)
{
	CHECK_EQ(waitpid(poker, NULL, 0), poker);
	char c;
	CHECK_EQ(read(handled[0], &c, 1), 1);
	CHECK_EQ(r, -EINTR);
	CHECK(rem->tv_sec > 0 && rem->tv_sec <= 100);
	if (r != -EINTR)
		printf("%s: %s nanosleep gave %ld\n", name, how, r);
}

/* A nanosleep ended by a handled signal: EINTR and the time left. */
static void sleep_handled_case(const char *name, entry_fn entry)
{
	struct sigaction sa = {.sa_handler = on_usr1, .sa_flags = SA_RESTART};
	sigemptyset(&sa.sa_mask);
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	pid_t me = getpid();
	pid_t poker = fork();
	if (poker == 0) {
		wait_for(me, 'S', nr_nanosleep);
		kill(me, SIGUSR1);
		_exit(0);
	}
	struct timespec req = {100, 0}, rem = {0, 0};
	long r = call(entry, nr_nanosleep, (long)&req, (long)&rem, 0);
	sleep_ended_by_the_handler(name, "handled", poker, r, &rem);
}

/*
 * A nanosleep stopped and continued (no handler runs then) resumes
 * through restart_syscall; a handled signal then ends the restarted sleep
 * with EINTR and the time left, written through the 32-bit pointer the
 * first call was given. The sleep is long: every step waits for the state
 * it needs, never for time.
 */
static void sleep_stopped_case(const char *name, entry_fn entry)
{
	struct sigaction sa = {.sa_handler = on_usr1, .sa_flags = SA_RESTART};
	sigemptyset(&sa.sa_mask);
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	/* Asleep again after the continue, in the restart call this time. */
	pid_t poker = fork_stop_continue_poker(nr_nanosleep, nr_restart_syscall);
	struct timespec req = {100, 0}, rem = {0, 0};
	long r = call(entry, nr_nanosleep, (long)&req, (long)&rem, 0);
	/* Its last step done or never to come (a call that went wrong). */
	kill(poker, SIGKILL);
	sleep_ended_by_the_handler(name, "stopped", poker, r, &rem);
}

int main(void)
{
	mkdir("/proc", 0555);
	int mounted_proc = access("/proc/self", F_OK) != 0 && mount("proc", "/proc", "proc", 0, NULL) == 0;
	CHECK_OK(pipe(handled));
	kernel_vsyscall = getauxval(AT_SYSINFO);
	CHECK(kernel_vsyscall != 0);
	struct {
		const char *name;
		entry_fn entry;
		int present;
	} entries[] = {
		{"int 0x80", call_int80, 1},
		{"__kernel_vsyscall", call_vsyscall, kernel_vsyscall != 0},
		{"syscall", call_syscall32, has_syscall32()},
	};
	for (unsigned i = 0; i < sizeof(entries) / sizeof(entries[0]); i++) {
		if (!entries[i].present)
			continue;
		printf("entry %s\n", entries[i].name);
		read_case(entries[i].name, entries[i].entry, 1);
		read_case(entries[i].name, entries[i].entry, 0);
		sleep_handled_case(entries[i].name, entries[i].entry);
		sleep_stopped_case(entries[i].name, entries[i].entry);
	}
	if (mounted_proc)
		umount("/proc");
	return check_result();
}
