/* What `make run` boots as /init: says which kernel runs and how much
 * memory it has, then gives the console to busybox's shell with job
 * control (its own session, the console as controlling terminal). When
 * the shell ends, the machine powers off. Without busybox in the archive
 * it echoes each line typed instead. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#define BUSYBOX "/bin/busybox"

static char *shell_env[] = {"PATH=/bin:/sbin", "HOME=/", "TERM=vt100", "PS1=varno# ", NULL};

/* Runs busybox with argv and waits for it; PID 1 also reaps every orphan
 * that ends meanwhile. Returns its wait status, or -1. */
static int run(char *const argv[])
{
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		execve(BUSYBOX, argv, shell_env);
		_exit(127);
	}
	int status;
	for (;;) {
		pid_t got = wait(&status);
		if (got == pid)
			return status;
		if (got < 0 && errno != EINTR)
			return -1;
	}
}

static void mount_at(const char *type, const char *dir)
{
	mkdir(dir, 0755);
	if (mount(type, dir, type, 0, NULL) < 0 && errno != EBUSY)
		printf("could not mount %s on %s: %s\n", type, dir, strerror(errno));
}

static void echo_lines(void)
{
	printf("Type a line and it comes back (there is no shell in this archive).\n");
	fflush(stdout);
	char line[512];
	for (;;) {
		write(1, "> ", 2);
		ssize_t n = read(0, line, sizeof(line) - 1);
		if (n <= 0)
			break;
		line[n] = 0;
		printf("you typed: %s", line);
		if (line[n - 1] != '\n')
			printf("\n");
		fflush(stdout);
	}
	printf("\nno more input\n");
	fflush(stdout);
	for (;;)
		pause();
}

int main(void)
{
	struct utsname u;
	if (uname(&u) == 0)
		printf("Hello from user space on %s %s %s (%s)\n", u.sysname, u.release, u.version,
		       u.machine);
	struct sysinfo si;
	if (sysinfo(&si) == 0) {
		unsigned long unit = si.mem_unit ? si.mem_unit : 1;
		printf("Memory: %lu KiB total, %lu KiB free; %u processes; up %ld s\n",
		       si.totalram * unit / 1024, si.freeram * unit / 1024, si.procs, si.uptime);
	}
	fflush(stdout);
	if (access(BUSYBOX, X_OK))
		echo_lines();

	mount_at("proc", "/proc");
	mount_at("sysfs", "/sys");
	mount_at("devpts", "/dev/pts");
	/* The applets as links in /bin, found through /proc/self/exe. */
	char *install[] = {"busybox", "--install", "-s", "/bin", NULL};
	if (run(install) != 0)
		printf("busybox --install failed: the shell knows only its built-in commands\n");

	printf("Starting busybox sh; `exit` powers the machine off.\n");
	fflush(stdout);
	/* cttyhack opens the console's real device (ttyS0), which a new
	 * session makes its controlling terminal: /dev/console cannot be. */
	char *shell[] = {"setsid", "cttyhack", "sh", NULL};
	int status = run(shell);
	printf("The shell ended (status %d); powering off.\n", status);
	fflush(stdout);
	sync();
	reboot(RB_POWER_OFF);
	printf("power-off failed: %s\n", strerror(errno));
	fflush(stdout);
	for (;;)
		pause();
}
