/* Debian's i386 busybox runs its shell under this kernel: files, processes,
 * time, signals, fifos, sockets over lo and file-system statistics, and
 * pipelines that mix it with the native busybox. Each line must exit 0. */
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"

static int sh32(const char *cmd)
{
	/* Shown only when the program fails: the line a hang stopped at. */
	printf("running: %s\n", cmd);
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		char *argv[] = {"sh", "-c", (char *)cmd, NULL};
		char *envp[] = {"PATH=/bin32:/bin", "HOME=/", NULL};
		execve("/bin32/sh", argv, envp);
		_exit(121);
	}
	int status;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
		printf("'%s' did not exit\n", cmd);
		return -1;
	}
	if (WEXITSTATUS(status))
		printf("'%s' exited with %d\n", cmd, WEXITSTATUS(status));
	return WEXITSTATUS(status);
}

/* The i386 busybox has no ipcs applet: the IPC calls are the C programs'
 * (compat_calls, sysv_ipc). */
static const char *const lines[] = {
	/* files */
	"mkdir -p /tmp/b32 && cd /tmp/b32 && echo hello > a && [ \"$(cat a)\" = hello ]",
	"cp /tmp/b32/a /tmp/b32/b && [ \"$(cat /tmp/b32/b)\" = hello ]",
	"ls -l /tmp/b32 | grep -q ' b$' && [ \"$(ls /tmp/b32 | wc -l)\" -eq 2 ]",
	/* processes through /proc */
	"ps | grep -q ' ps$\\| ps '",
	"ps -o pid,comm | grep -q '^ *1 init$'",
	"top -b -n 1 | grep -q '^ *[0-9][0-9]* .* top -b -n 1'",
	/* time */
	"[ \"$(date +%s)\" -gt 1000000000 ] && date -u > /dev/null",
	"a=$(date +%s); b=$(/bin/busybox date +%s); [ $((b - a)) -ge 0 ] && [ $((b - a)) -lt 60 ]",
	"a=$(date +%s); sleep 1; [ \"$(date +%s)\" -gt $a ]",
	/* signals, fifos */
	"sleep 0 && sleep 1000 & p=$!; kill $p; wait $p; [ $? -eq 143 ]",
	"mkfifo /tmp/b32/f && { echo via > /tmp/b32/f & } && [ \"$(cat /tmp/b32/f)\" = via ]",
	/* the console's terminal settings */
	"stty -a < /dev/console | grep -q ' icanon '",
	/* sockets over lo; the listener's input stays open and empty until
	 * the line has come (at the end of its input it would stop waiting) */
	"/bin/busybox ifconfig lo up; : > /tmp/b32/n; mkfifo /tmp/b32/in; "
	"nc -l -p 5555 < /tmp/b32/in > /tmp/b32/n & exec 3> /tmp/b32/in; i=0; "
	"until grep -q over-lo /tmp/b32/n; do echo over-lo | nc 127.0.0.1 5555 2> /dev/null; "
	"i=$((i+1)); [ $i -lt 100000 ] || exit 1; done; exec 3>&-; wait",
	/* file-system statistics: the same line from both busyboxes */
	"mkdir -p /tmp/b32m && /bin/busybox mount -t tmpfs -o size=1m none /tmp/b32m && "
	"df -k /tmp/b32m | grep -q ' 1024 .*/tmp/b32m$' && "
	"[ \"$(df -k /tmp/b32m | tail -1)\" = \"$(/bin/busybox df -k /tmp/b32m | tail -1)\" ]; "
	"r=$?; /bin/busybox umount /tmp/b32m; exit $r",
	/* pipelines mixing the two */
	"/bin/busybox seq 1 100 | wc -l | /bin/busybox grep -qx 100",
	"seq 1 100 | /bin/busybox wc -l | grep -qx 100",
	"[ \"$(echo 32 | /bin/busybox sed s/32/64/ | tr 6 3)\" = 34 ]",
	/* the native busybox test's shell lines */
	"[ \"$(x=1; while [ $x -lt 4 ]; do echo $x; x=$((x+1)); done)\" = \"$(printf '1\\n2\\n3')\" ]",
	"[ \"$(/bin/busybox echo nested; echo $?)\" = \"$(printf 'nested\\n0')\" ]",
	"[ \"$(echo one two three | tr ' ' '\\n' | sort -r | head -n 2)\" = \"$(printf 'two\\nthree')\" ]",
	"x=$(echo inner; echo more); [ \"[$x]\" = \"$(printf '[inner\\nmore]')\" ]",
	"[ \"$(seq 1 2000 | wc -l)\" = 2000 ]",
	"[ \"$(true | false; echo $?)\" = 1 ]",
	"[ \"$(ulimit -n; ulimit -Hn; ulimit -s)\" = \"$(printf '1024\\n4096\\n8192')\" ]",
};

/* stty on a pseudo-terminal: modes and the window size set and read back. */
static const char pty_line[] =
	"stty -F $P raw -echo rows 30 cols 100 && stty -F $P -a | grep -q ' -icanon .* -echo ' && "
	"[ \"$(stty -F $P size)\" = '30 100' ] && [ \"$(/bin/busybox stty -F $P size)\" = '30 100' ] && "
	"stty -F $P sane && stty -F $P -a | grep -q ' icanon .* echo '";

int main(void)
{
	if (access("/bin32/sh", X_OK) != 0) {
		printf("busybox32: no i386 busybox in this archive\n");
		return check_result();
	}
	mkdir("/proc", 0555);
	int mounted_proc = access("/proc/self", F_OK) != 0 && mount("proc", "/proc", "proc", 0, NULL) == 0;
	mkdir("/tmp", 01777);
	for (unsigned i = 0; i < sizeof(lines) / sizeof(lines[0]); i++)
		CHECK_EQ(sh32(lines[i]), 0);
	mkdir("/dev/pts", 0755);
	int mounted_pts = mount("devpts", "/dev/pts", "devpts", 0, NULL) == 0;
	int master = posix_openpt(O_RDWR | O_NOCTTY);
	CHECK(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0);
	if (master >= 0) {
		char line[sizeof(pty_line) + 64];
		snprintf(line, sizeof(line), "P=%s; %s", ptsname(master), pty_line);
		CHECK_EQ(sh32(line), 0);
		close(master);
	}
	if (mounted_pts)
		umount("/dev/pts");
	if (mounted_proc)
		umount("/proc");
	return check_result();
}
