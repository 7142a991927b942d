/* Debian's static busybox runs: each command's output and exit status are
 * checked, pipelines and command substitution included. */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"

#define BUSYBOX "/bin/busybox"
#define OUT "/tmp/busybox-out"

/* Runs busybox with argv; returns its exit status (-1 if it did not exit)
 * and leaves its output in OUT. */
static int run(char *const argv[])
{
	pid_t pid = fork();
	if (pid == 0) {
		int fd = open(OUT, O_WRONLY | O_CREAT | O_TRUNC, 0600);
		if (fd < 0)
			_exit(120);
		dup2(fd, 1);
		dup2(fd, 2);
		close(fd);
		char *envp[] = {"PATH=/bin", "HOME=/", NULL};
		execve(BUSYBOX, argv, envp);
		_exit(121);
	}
	int status;
	if (waitpid(pid, &status, 0) != pid)
		return -1;
	if (WIFSIGNALED(status))
		printf("%s %s: killed by signal %d\n", argv[0], argv[1], WTERMSIG(status));
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

static const char *output(void)
{
	static char buf[8192];
	memset(buf, 0, sizeof(buf));
	int fd = open(OUT, O_RDONLY);
	if (fd >= 0) {
		ssize_t n = read(fd, buf, sizeof(buf) - 1);
		(void)n;
		close(fd);
	}
	return buf;
}

static void expect(char *const argv[], int status, const char *out, int exact)
{
	int got = run(argv);
	const char *text = output();
	int ok = got == status && (exact ? !strcmp(text, out) : strstr(text, out) != NULL);
	if (!ok) {
		printf("busybox");
		for (int i = 1; argv[i]; i++)
			printf(" '%s'", argv[i]);
		printf(": status %d (expected %d), output:\n%s\n(expected %s\"%s\")\n", got, status,
		       text, exact ? "" : "to contain ", out);
	}
	CHECK(ok);
}

int main(void)
{
	struct stat st;
	CHECK_OK(stat(BUSYBOX, &st));
	if (check_failures)
		return check_result();

	expect((char *[]){"busybox", "echo", "hello", "world", NULL}, 0, "hello world\n", 1);
	int fd = open("/tmp/busybox-in", O_WRONLY | O_CREAT | O_TRUNC, 0644);
	CHECK_EQ(write(fd, "line one\nline two\n", 18), 18);
	close(fd);
	expect((char *[]){"busybox", "cat", "/tmp/busybox-in", NULL}, 0, "line one\nline two\n", 1);
	expect((char *[]){"busybox", "cat", "/no/such/file", NULL}, 1, "No such file", 0);
	expect((char *[]){"busybox", "ls", "-l", "/", NULL}, 0, "tests", 0);
	expect((char *[]){"busybox", "ls", "-l", "/dev", NULL}, 0, "5,   1 ", 0);
	expect((char *[]){"busybox", "sh", "-c", "echo from the shell; exit 3", NULL}, 3,
	       "from the shell\n", 1);
	expect((char *[]){"busybox", "sh", "-c", "x=1; while [ $x -lt 4 ]; do echo $x; x=$((x+1)); done", NULL},
	       0, "1\n2\n3\n", 1);
	/* A command run by the shell: fork, exec and wait from busybox. */
	expect((char *[]){"busybox", "sh", "-c", "/bin/busybox echo nested; echo $?", NULL}, 0,
	       "nested\n0\n", 1);
	expect((char *[]){"busybox", "uname", "-s", NULL}, 0, "Varno\n", 1);

	/* Pipelines and command substitution. The shell finds applets
	 * through links to busybox in its path. */
	static const char *const applets[] = {"cat", "tr", "sort", "head", "wc", "grep", "seq"};
	for (unsigned i = 0; i < sizeof(applets) / sizeof(applets[0]); i++) {
		char link[64];
		snprintf(link, sizeof(link), "/bin/%s", applets[i]);
		CHECK(symlink(BUSYBOX, link) == 0 || errno == EEXIST);
	}
	expect((char *[]){"busybox", "sh", "-c", "echo a | cat", NULL}, 0, "a\n", 1);
	expect((char *[]){"busybox", "sh", "-c", "echo one two three | tr ' ' '\\n' | sort -r | head -n 2",
			  NULL},
	       0, "two\nthree\n", 1);
	expect((char *[]){"busybox", "sh", "-c", "x=$(echo inner; echo more); echo \"[$x]\"", NULL}, 0,
	       "[inner\nmore]\n", 1);
	expect((char *[]){"busybox", "sh", "-c", "n=$(seq 1 2000 | wc -l); echo $n", NULL}, 0, "2000\n",
	       1);
	/* The status of a pipeline is its last command's. */
	expect((char *[]){"busybox", "sh", "-c", "true | false; echo $?", NULL}, 0, "1\n", 1);
	expect((char *[]){"busybox", "sh", "-c", "cat /tmp/busybox-in | grep two", NULL}, 0, "line two\n",
	       1);
	/* The limits every process starts with. */
	expect((char *[]){"busybox", "sh", "-c", "ulimit -n; ulimit -Hn; ulimit -s", NULL}, 0,
	       "1024\n4096\n8192\n", 1);
	for (unsigned i = 0; i < sizeof(applets) / sizeof(applets[0]); i++) {
		char link[64];
		snprintf(link, sizeof(link), "/bin/%s", applets[i]);
		unlink(link);
	}
	unlink(OUT);
	unlink("/tmp/busybox-in");
	return check_result();
}
