/* What `make run` boots as /init: says which kernel runs and how much
 * memory it has, sets up a small system (/proc, /sys, /dev from devtmpfs,
 * the host name, the loopback link) and gives the console to busybox's
 * shell with job control (its own session, the console as controlling
 * terminal). It acts on the requests busybox's halt, poweroff and reboot
 * send to process 1 (SIGUSR1, SIGUSR2 and SIGTERM): every other process
 * is asked to end (TERM and HUP), then made to (KILL), and the machine
 * powers off (halt too: a halted machine would only keep QEMU waiting) or
 * restarts. When the shell ends, the machine powers off. Without busybox
 * in the archive it echoes each line typed instead. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#define BUSYBOX "/bin/busybox"

static char *shell_env[] = {"PATH=/bin:/sbin", "HOME=/root", "TERM=vt100", "PS1=\\h:\\w\\$ ", NULL};

/* The signal of a shutdown request, 0 while there is none. */
static volatile sig_atomic_t requested;

static void on_request(int sig)
{
	requested = sig;
}

static volatile sig_atomic_t alarmed;

static void on_alarm(int sig)
{
	(void)sig;
	alarmed = 1;
}

/* Handlers without SA_RESTART: a request or the alarm ends a wait. */
static void catch(int sig, void (*handler)(int))
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	sigaction(sig, &sa, NULL);
}

/* Runs busybox with argv and waits for it; PID 1 also reaps every orphan
 * that ends meanwhile. Returns its wait status, or -1 (also when a
 * shutdown request came first). */
static int run(char *const argv[])
{
	pid_t pid = fork();
	if (pid < 0)
		return -1;
	if (pid == 0) {
		signal(SIGUSR1, SIG_DFL);
		signal(SIGUSR2, SIG_DFL);
		signal(SIGTERM, SIG_DFL);
		execve(BUSYBOX, argv, shell_env);
		_exit(127);
	}
	int status;
	for (;;) {
		pid_t got = wait(&status);
		if (got == pid)
			return status;
		if (requested)
			return -1;
		if (got < 0 && errno != EINTR)
			return -1;
	}
}

/* Reaps children until none is left or the alarm of `seconds` rings. */
static void reap_for(unsigned int seconds)
{
	alarmed = 0;
	alarm(seconds);
	while (!alarmed && (wait(NULL) > 0 || errno == EINTR))
		;
	alarm(0);
}

/* Ends every other process, TERM first and KILL for what is left, writes
 * the file systems back and stops the machine as cmd says. */
static void shut_down(int cmd)
{
	printf("\nThe system is going down for %s.\n", cmd == RB_AUTOBOOT ? "a restart" : "power-off");
	fflush(stdout);
	/* The kernel's own messages from here on go to the console at once,
	 * past what the terminal still holds to send: let the line leave
	 * first. */
	tcdrain(1);
	/* An interactive shell ignores TERM but leaves on the hangup; a
	 * stopped job takes its signals once continued. */
	kill(-1, SIGTERM);
	kill(-1, SIGHUP);
	kill(-1, SIGCONT);
	reap_for(2);
	kill(-1, SIGKILL);
	reap_for(2);
	sync();
	reboot(cmd);
	printf("%s failed: %s\n", cmd == RB_AUTOBOOT ? "restart" : "power-off", strerror(errno));
	fflush(stdout);
	for (;;)
		pause();
}

static void shut_down_as_requested(void)
{
	shut_down(requested == SIGTERM ? RB_AUTOBOOT : RB_POWER_OFF);
}

static void mount_at(const char *type, const char *dir)
{
	mkdir(dir, 0755);
	if (mount(type, dir, type, 0, NULL) < 0 && errno != EBUSY)
		printf("could not mount %s on %s: %s\n", type, dir, strerror(errno));
}

/* The host name from /etc/hostname, its first line. */
static void set_host_name(void)
{
	char name[65];
	int fd = open("/etc/hostname", O_RDONLY);
	if (fd < 0)
		return;
	ssize_t n = read(fd, name, sizeof(name) - 1);
	close(fd);
	if (n <= 0)
		return;
	name[n] = 0;
	name[strcspn(name, "\n")] = 0;
	if (name[0] && sethostname(name, strlen(name)) < 0)
		printf("could not set the host name %s: %s\n", name, strerror(errno));
}

static void echo_lines(void)
{
	printf("Type a line and it comes back (there is no shell in this archive).\n");
	fflush(stdout);
	char line[512];
	for (;;) {
		write(1, "> ", 2);
		ssize_t n = read(0, line, sizeof(line) - 1);
		if (requested)
			shut_down_as_requested();
		if (n < 0 && errno == EINTR)
			continue;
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
	for (;;) {
		pause();
		if (requested)
			shut_down_as_requested();
	}
}

int main(void)
{
	catch(SIGUSR1, on_request);
	catch(SIGUSR2, on_request);
	catch(SIGTERM, on_request);
	catch(SIGALRM, on_alarm);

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
	/* Every node the kernel makes, /dev/pts inside it. */
	mount_at("devtmpfs", "/dev");
	mount_at("devpts", "/dev/pts");
	set_host_name();
	/* The applets as links in /bin, found through /proc/self/exe. */
	char *install[] = {"busybox", "--install", "-s", "/bin", NULL};
	if (run(install) != 0)
		printf("busybox --install failed: the shell knows only its built-in commands\n");
	char *loopback[] = {"ip", "link", "set", "lo", "up", NULL};
	if (run(loopback) != 0)
		printf("could not bring the loopback link up\n");

	printf("Starting busybox sh; `exit` or `poweroff` powers the machine off, `reboot` restarts it.\n");
	fflush(stdout);
	/* cttyhack opens the console's real device (ttyS0), which a new
	 * session makes its controlling terminal: /dev/console cannot be. */
	char *shell[] = {"setsid", "cttyhack", "sh", NULL};
	int status = run(shell);
	if (requested)
		shut_down_as_requested();
	printf("The shell ended (status %d); powering off.\n", status);
	fflush(stdout);
	shut_down(RB_POWER_OFF);
}
