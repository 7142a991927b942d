/*
 * Scripts: a file starting with "#!" runs the interpreter its first line
 * names. The interpreter here is this program itself, started in report
 * mode: it writes the words it was given to a file, so that each case can
 * check the exact argument list the kernel built. Covers the optional
 * argument with inner blanks, trailing blanks, a line cut at 127 bytes, an
 * empty interpreter name, nesting, the nesting limit and the set-id bits
 * of a script.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "check.h"

#define SELF "/tests/scripts"
#define REPORT "/tmp/scripts-report"

/* Report mode: the words, each ended by a newline, then the effective user. */
static int report(int argc, char **argv)
{
	FILE *f = fopen(REPORT, "w");
	if (!f)
		return 2;
	for (int i = 0; i < argc; i++)
		fprintf(f, "%s\n", argv[i]);
	fprintf(f, "euid=%d\n", (int)geteuid());
	return fclose(f) ? 3 : 0;
}

static void write_script(const char *path, const char *text, mode_t mode)
{
	unlink(path);
	int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0700);
	CHECK(fd >= 0);
	CHECK_EQ(write(fd, text, strlen(text)), (long)strlen(text));
	close(fd);
	CHECK_OK(chmod(path, mode));
}

/* Runs path with the words {"caller-zero", "a", "b"} in a child: its exec
 * error (0 when it ran) and what the interpreter reported. */
static int run(const char *path, char *out, size_t size)
{
	unlink(REPORT);
	int pipefd[2];
	CHECK_OK(pipe2(pipefd, O_CLOEXEC));
	pid_t pid = fork();
	if (pid == 0) {
		char *argv[] = {"caller-zero", "a", "b", NULL};
		char *envp[] = {"SCRIPTS_REPORT=1", NULL};
		execve(path, argv, envp);
		int err = errno;
		if (write(pipefd[1], &err, sizeof(err)) != sizeof(err))
			_exit(120);
		_exit(121);
	}
	close(pipefd[1]);
	int err = 0;
	if (read(pipefd[0], &err, sizeof(err)) != sizeof(err))
		err = 0;
	close(pipefd[0]);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	out[0] = '\0';
	if (err)
		return err;
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	int fd = open(REPORT, O_RDONLY);
	CHECK(fd >= 0);
	if (fd >= 0) {
		ssize_t n = read(fd, out, size - 1);
		out[n > 0 ? n : 0] = '\0';
		close(fd);
	}
	return 0;
}

int main(int argc, char **argv)
{
	if (getenv("SCRIPTS_REPORT"))
		return report(argc, argv);

	char long_line[400];
	char long_arg[300];
	memset(long_arg, 'b', 200);
	long_arg[200] = '\0';
	snprintf(long_line, sizeof(long_line), "#!" SELF " %s\n", long_arg);
	/* 127 bytes are kept: "#!", the name, a blank, then the argument's first part. */
	char cut_expect[400];
	snprintf(cut_expect, sizeof(cut_expect), SELF "\n%.*s\n/tmp/scripts-long\na\nb\neuid=0\n",
		 (int)(127 - 3 - strlen(SELF)), long_arg);

	static const struct {
		const char *path, *text;
		int err;
		const char *expect;
	} cases[] = {
		{"/tmp/scripts-plain", "#!" SELF "\necho not read\n", 0,
		 SELF "\n/tmp/scripts-plain\na\nb\neuid=0\n"},
		{"/tmp/scripts-arg", "#! " SELF "  opt -u  -x \t \t\n", 0,
		 SELF "\nopt -u  -x\n/tmp/scripts-arg\na\nb\neuid=0\n"},
		{"/tmp/scripts-noline", "#!" SELF, 0, SELF "\n/tmp/scripts-noline\na\nb\neuid=0\n"},
		{"/tmp/scripts-blank", "#!  \t  \nrest\n", ENOEXEC, ""},
		{"/tmp/scripts-bare", "#!", ENOEXEC, ""},
		/* Its interpreter is the plain script above: one level deeper. */
		{"/tmp/scripts-nested", "#!/tmp/scripts-plain\n", 0,
		 SELF "\n/tmp/scripts-plain\n/tmp/scripts-nested\na\nb\neuid=0\n"},
		/* A script naming itself nests until the limit. */
		{"/tmp/scripts-self", "#!/tmp/scripts-self\n", ELOOP, ""},
		{"/tmp/scripts-missing", "#!/tmp/scripts-no-such-interpreter\n", ENOENT, ""},
	};
	char out[1024];
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		write_script(cases[i].path, cases[i].text, 0755);
	}
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		int err = run(cases[i].path, out, sizeof(out));
		if (err != cases[i].err || strcmp(out, cases[i].expect)) {
			printf("case %s: error %d (want %d), report \"%s\" (want \"%s\")\n", cases[i].path, err,
			       cases[i].err, out, cases[i].expect);
			check_failures++;
		}
	}

	write_script("/tmp/scripts-long", long_line, 0755);
	CHECK_EQ(run("/tmp/scripts-long", out, sizeof(out)), 0);
	CHECK(!strcmp(out, cut_expect));

	/* A chain of scripts: five levels below the first run, the sixth is refused. */
	static const char *chain[] = {"/tmp/scripts-c1", "/tmp/scripts-c2", "/tmp/scripts-c3",
				      "/tmp/scripts-c4", "/tmp/scripts-c5", "/tmp/scripts-c6"};
	char text[64];
	for (int i = 0; i < 6; i++) {
		snprintf(text, sizeof(text), "#!%s\n", i ? chain[i - 1] : SELF);
		write_script(chain[i], text, 0755);
	}
	CHECK_EQ(run(chain[4], out, sizeof(out)), 0);
	CHECK(!strcmp(out, SELF "\n/tmp/scripts-c1\n/tmp/scripts-c2\n/tmp/scripts-c3\n/tmp/scripts-c4\n"
			    "/tmp/scripts-c5\na\nb\neuid=0\n"));
	CHECK_EQ(run(chain[5], out, sizeof(out)), ELOOP);

	/* The set-user-ID bit of a script gives nothing: the credentials come
	 * from the interpreter file. */
	if (geteuid() == 0) {
		write_script("/tmp/scripts-setuid", "#!" SELF "\n", 0755);
		CHECK_OK(chown("/tmp/scripts-setuid", 4321, 4321));
		CHECK_OK(chmod("/tmp/scripts-setuid", 06755));
		CHECK_EQ(run("/tmp/scripts-setuid", out, sizeof(out)), 0);
		CHECK(strstr(out, "\neuid=0\n") != NULL);
		unlink("/tmp/scripts-setuid");
	}

	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		unlink(cases[i].path);
	for (int i = 0; i < 6; i++)
		unlink(chain[i]);
	unlink("/tmp/scripts-long");
	unlink(REPORT);
	return check_result();
}
