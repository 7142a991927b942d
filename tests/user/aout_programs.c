/*
 * 32-bit a.out programs (/aout: one body written with each of
 * the four magics): each starts, finds its data page where its header
 * put it, writes and exits; the ZMAGIC one, made to crash, dumps an a.out
 * core (the struct user32 page, then its data and stack). Headers that
 * do not hold together are refused.
 */
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"

#define CORE_DIR "/tmp/aout-cores"
#define PAGE 4096

/* Offsets in the a.out core header (struct user32). */
enum {
	core_eax = 24,
	core_eip = 48,
	core_cs = 52,
	core_tsize = 180,
	core_dsize = 184,
	core_ssize = 188,
	core_magic = 216,
	core_comm = 220,
	core_header = 284,
};

/* Runs a program with one or two arguments: its output and wait status. */
static int run(const char *path, const char *arg, char *out, size_t outlen, int *status)
{
	int p[2];
	if (pipe(p))
		return -1;
	pid_t pid = fork();
	if (pid == 0) {
		dup2(p[1], 1);
		close(p[0]);
		struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
		setrlimit(RLIMIT_CORE, &rl);
		if (chdir(CORE_DIR))
			_exit(96);
		execl(path, path, arg, (char *)0);
		_exit(127);
	}
	close(p[1]);
	size_t got = 0;
	ssize_t n;
	while (got + 1 < outlen && (n = read(p[0], out + got, outlen - 1 - got)) > 0)
		got += (size_t)n;
	out[got] = 0;
	close(p[0]);
	return waitpid(pid, status, 0) == pid ? 0 : -1;
}

static void each_magic_runs(void)
{
	static const char *const programs[] = {"/aout/omagic", "/aout/nmagic", "/aout/zmagic",
					       "/aout/qmagic"};
	for (unsigned i = 0; i < sizeof(programs) / sizeof(programs[0]); i++) {
		char out[64];
		int status = -1;
		CHECK_OK(run(programs[i], NULL, out, sizeof(out), &status));
		if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || strcmp(out, "aout ok\n")) {
			printf("%s: status %#x, output \"%s\"\n", programs[i], status, out);
			check_failures++;
		}
	}
}

static void zmagic_dumps_core(void)
{
	char out[64];
	int status = -1;
	/* The default pattern: "core" in the crashing program's directory. */
	const char *path = CORE_DIR "/core";
	unlink(path);
	CHECK_OK(run("/aout/zmagic", "crash", out, sizeof(out), &status));
	CHECK(WIFSIGNALED(status));
	CHECK_EQ(WTERMSIG(status), SIGILL);
	CHECK(WCOREDUMP(status));
	CHECK(!strcmp(out, "aout ok\n"));

	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	unsigned char header[core_header];
	CHECK_EQ(read(fd, header, sizeof(header)), (long)sizeof(header));
	struct stat st;
	CHECK_OK(fstat(fd, &st));
	close(fd);
	uint32_t word;
#define FIELD(off) (memcpy(&word, header + (off), 4), word)
	CHECK_EQ(FIELD(core_magic), 0x111);
	CHECK(!strncmp((const char *)header + core_comm, "zmagic", 6));
	CHECK_EQ(FIELD(core_eax), 0x2badc0de);
	CHECK(FIELD(core_eip) < PAGE); /* in the text at 0 */
	CHECK_EQ(FIELD(core_cs) & 0xffff, 0x23);
	/* One page of text, the data page and the bss page; the stack lies
	 * above 3 GiB, where an a.out core has no stack area. */
	CHECK_EQ(FIELD(core_tsize), 1);
	CHECK_EQ(FIELD(core_dsize), 2);
	CHECK_EQ(FIELD(core_ssize), 0);
	const uint32_t dsize = FIELD(core_dsize), ssize = FIELD(core_ssize);
	/* The header page, then the areas. */
	CHECK_EQ(st.st_size, (long)(PAGE * (1 + dsize + ssize)));
#undef FIELD
	unlink(path);
}

/* Headers that claim more than the file holds, or relocations, are no
 * a.out programs: the exec fails with ENOEXEC. */
static void bad_headers_refused(void)
{
	struct {
		const char *what;
		uint32_t words[8];
		size_t file_size;
	} cases[] = {
		{"text beyond the file", {0x0064010b, 0x10000, 0x1000, 0, 0, 0, 0, 0}, 2048},
		{"sizes that overflow", {0x00640108, 0xfffff000u, 0x2000, 0, 0x10, 0, 0, 0}, 8192},
		{"relocations", {0x00640108, 0x1000, 0x1000, 0, 0, 0, 4, 0}, 8224},
	};
	for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const char *path = CORE_DIR "/bad-aout";
		int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
		CHECK(fd >= 0);
		CHECK_EQ(write(fd, cases[i].words, sizeof(cases[i].words)), (long)sizeof(cases[i].words));
		CHECK_OK(ftruncate(fd, (off_t)cases[i].file_size));
		close(fd);
		char *const argv[] = {(char *)path, NULL};
		errno = 0;
		long ret = execv(path, argv);
		if (ret != -1 || errno != ENOEXEC) {
			printf("%s: exec gave %ld errno %d\n", cases[i].what, ret, errno);
			check_failures++;
		}
		unlink(path);
	}
}

int main(void)
{
	mkdir(CORE_DIR, 0777);
	each_magic_runs();
	zmagic_dumps_core();
	bad_headers_refused();
	printf("aout_programs: %s\n", check_failures ? "FAILED" : "ok");
	return check_result();
}
