/* busybox's interactive shell on a pty slave, driven through the master:
 * `tty` names the slave, and a foreground job stopped with ^Z comes back
 * with `fg`. Every step waits for the text it needs. */
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <termios.h>

#include "check.h"
#include "test_mounts.h"

#define BUSYBOX "/bin/busybox"
#define PROMPT "pty-sh$ "

static char seen[16384];
static size_t seen_len;

/* Reads the master until want appears after what was consumed before;
 * consumes up to its end. 0 when it came, -1 at end of input. */
static int await(int m, const char *want)
{
	for (;;) {
		char *at = strstr(seen, want);
		if (at) {
			size_t used = (size_t)(at - seen) + strlen(want);
			memmove(seen, seen + used, seen_len - used + 1);
			seen_len -= used;
			return 0;
		}
		if (seen_len + 1 >= sizeof(seen)) {
			memmove(seen, seen + sizeof(seen) / 2, seen_len - sizeof(seen) / 2 + 1);
			seen_len -= sizeof(seen) / 2;
		}
		ssize_t n = read(m, seen + seen_len, sizeof(seen) - 1 - seen_len);
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0) {
			printf("waiting for \"%s\": read gave %zd (errno %d) after:\n%s\n", want, n, errno, seen);
			return -1;
		}
		for (ssize_t i = 0; i < n; i++)
			if (!seen[seen_len + i])
				seen[seen_len + i] = '.';
		seen_len += (size_t)n;
		seen[seen_len] = 0;
	}
}

static void say(int m, const char *text)
{
	size_t len = strlen(text);
	CHECK_EQ(write(m, text, len), (long)len);
}

static void shell(const char *path)
{
	setsid();
	int s = open(path, O_RDWR);
	if (s < 0)
		_exit(120);
	/* Already ours from the open; asking again is harmless. */
	if (ioctl(s, TIOCSCTTY, 0) < 0)
		_exit(121);
	dup2(s, 0);
	dup2(s, 1);
	dup2(s, 2);
	if (s > 2)
		close(s);
	char *argv[] = {"sh", "-i", NULL};
	char *envp[] = {"PATH=/bin", "HOME=/", "PS1=" PROMPT, "TERM=dumb", NULL};
	execve(BUSYBOX, argv, envp);
	_exit(122);
}

int main(void)
{
	if (access(BUSYBOX, X_OK)) {
		printf("no %s: nothing to run\n", BUSYBOX);
		return check_result();
	}
	test_mount_kept("/proc", 0555, "proc");
	struct statfs sfs;
	if (statfs("/dev/pts", &sfs) || sfs.f_type != 0x1cd1) {
		mkdir("/dev/pts", 0755);
		CHECK_OK(mount("devpts", "/dev/pts", "devpts", 0, NULL));
	}

	int m = open("/dev/ptmx", O_RDWR | O_NOCTTY);
	CHECK(m >= 0);
	if (m < 0)
		return check_result();
	unsigned int n;
	int zero = 0;
	CHECK_OK(ioctl(m, TIOCGPTN, &n));
	CHECK_OK(ioctl(m, TIOCSPTLCK, &zero));
	char path[32];
	snprintf(path, sizeof(path), "/dev/pts/%u", n);
	struct winsize ws = {.ws_row = 24, .ws_col = 80};
	CHECK_OK(ioctl(m, TIOCSWINSZ, &ws));

	pid_t pid = fork();
	if (pid == 0) {
		close(m);
		shell(path);
	}

	int ok = await(m, PROMPT) == 0;
	if (ok) {
		say(m, "tty\n");
		char want[48];
		snprintf(want, sizeof(want), "\n%s\r\n", path);
		ok = await(m, want) == 0 && await(m, PROMPT) == 0;
	}
	if (ok) {
		/* A foreground job that echoes what it reads. Input is typed
		 * once the shell has stopped reading its command line. */
		say(m, "echo go; cat\n");
		ok = await(m, "go\r\n") == 0;
		if (ok) {
			say(m, "ping\n");
			ok = await(m, "ping\r\nping\r\n") == 0;
		}
	}
	if (ok) {
		say(m, "\x1a");
		ok = await(m, "Stopped") == 0 && await(m, PROMPT) == 0;
	}
	if (ok) {
		say(m, "jobs\n");
		ok = await(m, "Stopped") == 0 && await(m, PROMPT) == 0;
	}
	if (ok) {
		say(m, "fg\n");
		ok = await(m, "cat\r\n") == 0;
	}
	if (ok) {
		say(m, "pong\n");
		ok = await(m, "pong\r\npong\r\n") == 0;
	}
	if (ok) {
		/* End of input ends cat; the shell is back. */
		say(m, "\x04");
		ok = await(m, PROMPT) == 0;
	}
	if (ok) {
		say(m, "exit 7\n");
	}
	CHECK(ok);
	if (!ok)
		kill(pid, SIGKILL);
	int st;
	CHECK_EQ(waitpid(pid, &st, 0), pid);
	if (ok)
		CHECK(WIFEXITED(st) && WEXITSTATUS(st) == 7);
	close(m);
	return check_result();
}
