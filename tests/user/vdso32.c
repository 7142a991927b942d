/*
 * The setting abi.vsyscall32 (a 32-bit program, built -m32 -static):
 * while it is 1 a 32-bit program starts with the vDSO (AT_SYSINFO,
 * AT_SYSINFO_EHDR and its mapping); set to 0, the next 32-bit program
 * starts without one and still returns from its signal handlers (through
 * the frame's own return code), while 64-bit programs keep theirs. Values
 * other than 1 count as off; the entry is root's to write.
 */
#include <sched.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "file_text.h"

#ifndef __i386__
#error "vdso32 is a 32-bit program"
#endif

#define SETTING "/proc/sys/abi/vsyscall32"

/* What a started program reports in its exit status. */
enum { HAS_SYSINFO = 1, HAS_SYSINFO_EHDR = 2, HAS_VDSO_MAPPING = 4, HANDLER_RETURNED = 8 };

static volatile sig_atomic_t handled;

static void on_usr1(int sig)
{
	handled = sig;
}

static int maps_have(pid_t pid, const char *what)
{
	char path[64], maps[16384];
	snprintf(path, sizeof(path), "/proc/%d/maps", pid);
	if (slurp(path, maps, sizeof(maps)) < 0)
		return 0;
	return strstr(maps, what) != NULL;
}

/* The started program: what it got, as exit bits. */
static int report(void)
{
	int bits = 0;
	if (getauxval(AT_SYSINFO))
		bits |= HAS_SYSINFO;
	if (getauxval(AT_SYSINFO_EHDR))
		bits |= HAS_SYSINFO_EHDR;
	if (maps_have(getpid(), "[vdso]"))
		bits |= HAS_VDSO_MAPPING;
	signal(SIGUSR1, on_usr1);
	raise(SIGUSR1);
	if (handled == SIGUSR1)
		bits |= HANDLER_RETURNED;
	return bits;
}

/* Starts this program again in report mode; its bits, or -1. */
static int started_program_bits(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		execl("/tests/vdso32", "vdso32", "report", (char *)NULL);
		_exit(127);
	}
	int status;
	if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

/* Whether a 64-bit program started now gets its vDSO: busybox, seen
 * through /proc once its exec is done. */
static int program_64_has_vdso(void)
{
	pid_t pid = fork();
	if (pid == 0) {
		execl("/bin/busybox", "sleep", "1000", (char *)NULL);
		_exit(127);
	}
	if (pid < 0)
		return -1;
	int has = -1;
	for (;;) {
		if (maps_have(pid, "busybox")) {
			has = maps_have(pid, "[vdso]");
			break;
		}
		if (waitpid(pid, NULL, WNOHANG) == pid)
			return -1;
		sched_yield();
	}
	kill(pid, SIGKILL);
	waitpid(pid, NULL, 0);
	return has;
}

static void setting_decides_the_next_program(void)
{
	static const struct {
		const char *value;
		int bits;
	} cases[] = {
		{"1", HAS_SYSINFO | HAS_SYSINFO_EHDR | HAS_VDSO_MAPPING | HANDLER_RETURNED},
		{"0", HANDLER_RETURNED},
		{"2", HANDLER_RETURNED},
		{"1", HAS_SYSINFO | HAS_SYSINFO_EHDR | HAS_VDSO_MAPPING | HANDLER_RETURNED},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK(put(SETTING, cases[i].value) > 0);
		char back[16];
		CHECK(slurp_line(SETTING, back, sizeof(back)) > 0);
		CHECK(!strcmp(back, cases[i].value));
		int bits = started_program_bits();
		if (bits != cases[i].bits)
			printf("vsyscall32=%s: started program reports %d, expected %d\n", cases[i].value, bits,
			       cases[i].bits);
		CHECK_EQ(bits, cases[i].bits);
		/* 64-bit programs are not the setting's. */
		CHECK_EQ(program_64_has_vdso(), 1);
	}
}

static void only_root_writes_the_setting(void)
{
	struct stat st;
	CHECK_OK(stat(SETTING, &st));
	CHECK_EQ(st.st_mode & 0777, 0644);
	pid_t pid = fork();
	if (pid == 0) {
		if (setresuid(1000, 1000, 1000))
			_exit(2);
		int fd = open(SETTING, O_WRONLY);
		_exit(fd < 0 && errno == EACCES ? 0 : 1);
	}
	CHECK_CHILD_OK(pid);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "report"))
		return report();
	if (!test_mount_kept("/proc", 0555, "proc"))
		return check_result();
	char saved[16];
	CHECK(slurp_line(SETTING, saved, sizeof(saved)) > 0);
	CHECK(!strcmp(saved, "1"));

	setting_decides_the_next_program();
	only_root_writes_the_setting();

	CHECK(put(SETTING, "1") > 0);
	return check_result();
}
