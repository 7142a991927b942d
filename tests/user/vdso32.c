/*
 * The setting abi.vsyscall32 (a 32-bit program, built -m32 -static):
 * while it is 1 a 32-bit program starts with the vDSO (AT_SYSINFO,
 * AT_SYSINFO_EHDR and its mapping); set to 0, the next 32-bit program
 * starts without one, while 64-bit programs keep theirs. The started
 * program installs its handlers without a return routine of their own
 * (the C library would give one): with the vDSO both frame kinds return
 * through it, without it through the frame's own return code (on an
 * executable alternate stack: the program's stack is not executable).
 * Values other than 1 count as off; the entry is root's to write.
 *
 * The 32-bit vDSO itself: its entries found by their VARNO_2.5 version,
 * __kernel_vsyscall where AT_SYSINFO says, and its clocks (VARNO_2.6)
 * agreeing with the system calls.
 */
#include <sched.h>
#include <stdint.h>
#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "file_text.h"
#include "vdso_syms.h"

#ifndef __i386__
#error "vdso32 is a 32-bit program"
#endif

#define SETTING "/proc/sys/abi/vsyscall32"

/* What a started program reports in its exit status. */
enum {
	HAS_SYSINFO = 1,
	HAS_SYSINFO_EHDR = 2,
	HAS_VDSO_MAPPING = 4,
	HANDLER_RETURNED = 8,
	/* Both handlers (installed without a return routine of their own)
	 * returned through the vDSO, or both through their frame's code. */
	VDSO_RETURN = 16,
	FRAME_RETURN = 32,
};

static volatile sig_atomic_t handled;
static volatile uintptr_t return_address;

static void on_usr1(int sig)
{
	handled = sig;
	return_address = (uintptr_t)__builtin_return_address(0);
}

static void on_usr2(int sig, siginfo_t *info, void *uc)
{
	(void)info;
	(void)uc;
	handled = sig;
	return_address = (uintptr_t)__builtin_return_address(0);
}

static int maps_have(pid_t pid, const char *what)
{
	char path[64], maps[16384];
	snprintf(path, sizeof(path), "/proc/%d/maps", pid);
	if (slurp(path, maps, sizeof(maps)) < 0)
		return 0;
	return strstr(maps, what) != NULL;
}

/* The 32-bit records of the raw calls: rt_sigaction's and the old
 * sigaction's. Neither names a return routine. */
struct rt_action32 {
	uint32_t handler, flags, restorer, mask[2];
};
struct old_action32 {
	uint32_t handler, mask, flags, restorer;
};

/* Where a handler returned to: 1 into the vDSO, 2 to its frame's own
 * code (the bytes of that frame kind's return code), 0 elsewhere. */
static int return_kind(uintptr_t vdso, const unsigned char *code, size_t len)
{
	if (vdso && return_address >= vdso && return_address < vdso + 8192)
		return 1;
	if (!vdso && !memcmp((const void *)return_address, code, len))
		return 2;
	return 0;
}

/* The started program: what it got, as exit bits. */
static int report(void)
{
	int bits = 0;
	const uintptr_t vdso = getauxval(AT_SYSINFO_EHDR);
	if (getauxval(AT_SYSINFO))
		bits |= HAS_SYSINFO;
	if (vdso)
		bits |= HAS_SYSINFO_EHDR;
	if (maps_have(getpid(), "[vdso]"))
		bits |= HAS_VDSO_MAPPING;

	/* Frames go on an executable alternate stack, where their own return
	 * code can run. */
	void *alt = mmap(NULL, 65536, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (alt == MAP_FAILED)
		return 102;
	stack_t ss = {.ss_sp = alt, .ss_size = 65536, .ss_flags = 0};
	if (sigaltstack(&ss, NULL))
		return 103;

	/* The real-time frame: rt_sigaction (174) with SA_SIGINFO. */
	static const unsigned char rt_code[] = {0xb8, 0xad, 0, 0, 0, 0xcd, 0x80};
	struct rt_action32 rt = {(uint32_t)(uintptr_t)on_usr2, SA_SIGINFO | SA_ONSTACK, 0, {0, 0}};
	if (syscall(174, SIGUSR2, &rt, NULL, 8))
		return 100;
	handled = 0;
	raise(SIGUSR2);
	const int rt_returned = handled == SIGUSR2;
	const int rt_kind = return_kind(vdso, rt_code, sizeof(rt_code));

	/* The legacy frame: the old sigaction (67). */
	static const unsigned char legacy_code[] = {0x58, 0xb8, 0x77, 0, 0, 0, 0xcd, 0x80};
	struct old_action32 old = {(uint32_t)(uintptr_t)on_usr1, 0, SA_ONSTACK, 0};
	if (syscall(67, SIGUSR1, &old, NULL))
		return 101;
	handled = 0;
	raise(SIGUSR1);
	const int legacy_returned = handled == SIGUSR1;
	const int legacy_kind = return_kind(vdso, legacy_code, sizeof(legacy_code));

	if (rt_returned && legacy_returned)
		bits |= HANDLER_RETURNED;
	if (rt_kind == 1 && legacy_kind == 1)
		bits |= VDSO_RETURN;
	if (rt_kind == 2 && legacy_kind == 2)
		bits |= FRAME_RETURN;
	return bits;
}

static void the_32_bit_vdso(void)
{
	struct vdso_syms v;
	CHECK_EQ(vdso_parse(&v), 0);
	if (check_failures)
		return;
	CHECK(!strcmp(v.soname, "varno-gate.so.1"));
	void *entry = vdso_sym(&v, "__kernel_vsyscall", "VARNO_2.5");
	CHECK(entry && (uintptr_t)entry == getauxval(AT_SYSINFO));
	CHECK(vdso_sym(&v, "__kernel_sigreturn", "VARNO_2.5") != NULL);
	CHECK(vdso_sym(&v, "__kernel_rt_sigreturn", "VARNO_2.5") != NULL);
	vdso_clock_gettime = (clock_gettime_fn)vdso_sym(&v, "__vdso_clock_gettime", "VARNO_2.6");
	vdso_gettimeofday = (gettimeofday_fn)vdso_sym(&v, "__vdso_gettimeofday", "VARNO_2.6");
	vdso_time = (time_fn)vdso_sym(&v, "__vdso_time", "VARNO_2.6");
	CHECK(vdso_clock_gettime && vdso_gettimeofday && vdso_time);
	CHECK(vdso_sym(&v, "__vdso_getcpu", "VARNO_2.6") == NULL);
	if (vdso_clock_gettime && vdso_gettimeofday && vdso_time)
		clocks_agree();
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
		{"1", HAS_SYSINFO | HAS_SYSINFO_EHDR | HAS_VDSO_MAPPING | HANDLER_RETURNED | VDSO_RETURN},
		{"0", HANDLER_RETURNED | FRAME_RETURN},
		{"2", HANDLER_RETURNED | FRAME_RETURN},
		{"1", HAS_SYSINFO | HAS_SYSINFO_EHDR | HAS_VDSO_MAPPING | HANDLER_RETURNED | VDSO_RETURN},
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

	the_32_bit_vdso();
	setting_decides_the_next_program();
	only_root_writes_the_setting();

	CHECK(put(SETTING, "1") > 0);
	return check_result();
}
