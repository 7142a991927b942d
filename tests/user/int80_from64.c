/*
 * A 64-bit program calling through int 0x80, which gives it the 32-bit
 * table: 32-bit numbers and arguments (the upper halves of its registers
 * are not the call's), and a nanosleep stopped and continued resumes
 * through the 32-bit table's restart call, not through the 64-bit
 * number (which there is madvise).
 */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "task_state.h"

#ifndef __x86_64__
#error "int80_from64 is a 64-bit program"
#endif

/* The 32-bit numbers. */
enum { nr32_restart_syscall = 0, nr32_write = 4, nr32_getpid = 20, nr32_nanosleep = 162 };

/* The 32-bit entry leaves r8..r11 zero. */
static long int80(long nr, long a, long b, long c)
{
	long ret;
	__asm__ volatile("int $0x80"
			 : "=a"(ret)
			 : "a"(nr), "b"(a), "c"(b), "d"(c)
			 : "memory", "r8", "r9", "r10", "r11");
	return ret;
}

/* Below 4 GiB in a static program, so that 32 bits name them. */
static char text[] = "abc";
static struct {
	int32_t sec, nsec;
} req = {100, 0}, rem;

static volatile sig_atomic_t usr1_seen;

static void on_usr1(int sig)
{
	(void)sig;
	usr1_seen = 1;
}

int main(void)
{
	CHECK((uintptr_t)text < 0x100000000UL && (uintptr_t)&req < 0x100000000UL);
	CHECK_EQ(int80(nr32_getpid, 0, 0, 0), getpid());
	int fd = open("/dev/null", O_WRONLY);
	CHECK(fd >= 0);
	CHECK_EQ(int80(nr32_write, fd, (long)text, 3), 3);
	/* Only the low halves count: this pointer is text's. */
	CHECK_EQ(int80(nr32_write, fd | (1L << 32), (long)((uintptr_t)text | (1UL << 32)), 3), 3);
	close(fd);

	/* A nanosleep stopped and continued resumes through the 32-bit
	 * restart call; a handled signal then ends it with EINTR and the
	 * time left, written through the 32-bit pointer. */
	mkdir("/proc", 0555);
	int mounted_proc = access("/proc/self", F_OK) != 0 && mount("proc", "/proc", "proc", 0, NULL) == 0;
	struct sigaction sa = {.sa_handler = on_usr1, .sa_flags = SA_RESTART};
	sigemptyset(&sa.sa_mask);
	CHECK_OK(sigaction(SIGUSR1, &sa, NULL));
	pid_t poker = fork_stop_continue_poker(nr32_nanosleep, nr32_restart_syscall);
	long r = int80(nr32_nanosleep, (long)&req, (long)&rem, 0);
	/* Its last step done or never to come (a call that went wrong). */
	kill(poker, SIGKILL);
	CHECK_EQ(waitpid(poker, NULL, 0), poker);
	CHECK_EQ(usr1_seen, 1);
	CHECK_EQ(r, -EINTR);
	CHECK(rem.sec > 0 && rem.sec <= 100);
	if (mounted_proc)
		umount("/proc");
	printf("int80_from64: %s\n", check_failures ? "FAILED" : "ok");
	return check_result();
}
