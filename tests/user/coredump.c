/*
 * Core dumps: a crashing two-thread program's core file read back by a
 * small ELF reader (the notes in order, one status note per thread with
 * the killing signal, the contents of a known mapping), RLIMIT_CORE 0
 * leaving no file, core_uses_pid, a handler program that receives the core
 * on its standard input with its arguments expanded word by word, no
 * handler for a process that is itself one, existing files with a second
 * name or another owner left alone, and the length limit of core_pattern.
 */
#include <elf.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "check.h"
#include "test_mounts.h"
#include "file_text.h"

/* The cores read here are of the ELF64 class. */
#define CORE_EHDR Elf64_Ehdr
#define CORE_PHDR Elf64_Phdr

#define CORE_DIR "/tmp/cores"
#define PAGE 4096
/* A fixed place for the mapping whose bytes the core must carry. */
#define KNOWN_ADDR ((void *)0x5a0000000000UL)
#define KNOWN_PAGES 3
#include "core_dump.h"

/* The status and process records: their sizes and fields. */
#define PRSTATUS_SIZE 336
#define PRSTATUS_CURSIG 12
#define PRSTATUS_PID 32
#define PRPSINFO_SIZE 136
#define PRPSINFO_FNAME 40
#define PRPSINFO_PSARGS 56

/* What the child changes before it crashes. */
enum before_crash { AS_IS, NOT_DUMPABLE, DROP_TO_USER };
static enum before_crash before_crash;

/* The child: a known mapping, a second thread parked in a read, a name,
 * then a null write. */
static void crash(rlim_t core_limit, const char *name)
{
	struct rlimit rl = {core_limit, RLIM_INFINITY};
	setrlimit(RLIMIT_CORE, &rl);
	if (name)
		prctl(PR_SET_NAME, name);
	if (before_crash == NOT_DUMPABLE && prctl(PR_SET_DUMPABLE, 0))
		_exit(94);
	if (before_crash == DROP_TO_USER && setresuid(1000, 1000, 1000))
		_exit(95);
	map_known_and_park_a_thread(7);
	*(volatile int *)8 = 1;
	_exit(93);
}

/* Runs a crashing child; returns its pid, with its wait status. */
static pid_t run_crash(rlim_t core_limit, const char *name, int *status)
{
	pid_t pid = fork();
	if (pid == 0)
		crash(core_limit, name);
	CHECK(pid > 0);
	CHECK_EQ(waitpid(pid, status, 0), pid);
	return pid;
}

/* The checks every core of crash() passes. */
static void check_core(const struct core *c, pid_t pid, int signo)
{
	const Elf64_Ehdr *eh = (const void *)c->data;
	CHECK(c->size > sizeof(*eh) && !memcmp(eh->e_ident, ELFMAG, SELFMAG));
	CHECK_EQ(eh->e_ident[EI_CLASS], ELFCLASS64);
	CHECK_EQ(eh->e_type, ET_CORE);
	CHECK_EQ(eh->e_machine, EM_X86_64);
	CHECK_EQ(eh->e_phoff, 64);
	CHECK_EQ(eh->e_phentsize, sizeof(Elf64_Phdr));
	CHECK(eh->e_phnum > 2);

	struct note notes[32];
	int n = read_notes(c, notes, 32);
	CHECK(n >= 7);
	if (n < 7)
		return;
	/* The dumping thread's status, the process notes, its FP state. */
	static const unsigned first[] = {NOTE_PRSTATUS, NOTE_PRPSINFO, NOTE_SIGINFO, NOTE_AUXV, NOTE_FILE, NOTE_PRFPREG};
	for (int i = 0; i < 6; i++) {
		CHECK_EQ(notes[i].type, first[i]);
		CHECK(!strcmp(notes[i].name, "CORE"));
	}
	int statuses = 0, dumper_first = 0;
	for (int i = 0; i < n; i++) {
		if (notes[i].type != NOTE_PRSTATUS)
			continue;
		CHECK_EQ(notes[i].descsz, PRSTATUS_SIZE);
		short cursig;
		int tid;
		memcpy(&cursig, notes[i].desc + PRSTATUS_CURSIG, sizeof(cursig));
		memcpy(&tid, notes[i].desc + PRSTATUS_PID, sizeof(tid));
		CHECK_EQ(cursig, signo);
		if (statuses++ == 0)
			dumper_first = tid == pid;
	}
	CHECK_EQ(statuses, 2);
	CHECK(dumper_first);

	CHECK_EQ(notes[1].descsz, PRPSINFO_SIZE);
	CHECK(!strncmp((const char *)notes[1].desc + PRPSINFO_PSARGS, "coredump", 8));
	int signo_seen;
	memcpy(&signo_seen, notes[2].desc, sizeof(signo_seen));
	CHECK_EQ(notes[2].descsz, 128);
	CHECK_EQ(signo_seen, signo);
	/* The auxiliary vector ends with its AT_NULL pair. */
	CHECK(notes[3].descsz >= 16 && notes[3].descsz % 16 == 0);
	uint64_t last[2];
	memcpy(last, notes[3].desc + notes[3].descsz - 16, sizeof(last));
	CHECK_EQ(last[0], AT_NULL);
	/* The file list names the program. */
	uint64_t files;
	memcpy(&files, notes[4].desc, sizeof(files));
	CHECK(files >= 1);
	CHECK(memmem(notes[4].desc, notes[4].descsz, "/tests/coredump", 16) != NULL);

	/* The known mapping: its PT_LOAD header and its bytes. */
	int found = 0;
	for (int i = 1; i < eh->e_phnum; i++) {
		const Elf64_Phdr *p = phdr(c, i);
		CHECK_EQ(p->p_type, PT_LOAD);
		CHECK_EQ(p->p_offset % PAGE, 0);
		if (p->p_vaddr != (uint64_t)KNOWN_ADDR)
			continue;
		found = 1;
		CHECK_EQ(p->p_filesz, KNOWN_PAGES * PAGE);
		CHECK_EQ(p->p_memsz, KNOWN_PAGES * PAGE);
		CHECK_EQ(p->p_flags, PF_R | PF_W);
		CHECK(p->p_offset + p->p_filesz <= c->size);
		if (p->p_offset + p->p_filesz > c->size)
			break;
		int same = 1;
		for (int b = 0; b < KNOWN_PAGES * PAGE; b++)
			same &= c->data[p->p_offset + b] == (unsigned char)(b * 7 + b / PAGE);
		CHECK(same);
	}
	CHECK(found);

	/* The gate area comes last, whole, with the vsyscall page's bytes. */
	const Elf64_Phdr *gate = phdr(c, eh->e_phnum - 1);
	CHECK_EQ(gate->p_vaddr, 0xffffffffff600000UL);
	CHECK_EQ(gate->p_filesz, PAGE);
	CHECK_EQ(gate->p_memsz, PAGE);
	CHECK_EQ(gate->p_flags, PF_R | PF_X);
	CHECK(gate->p_offset + gate->p_filesz <= c->size);
	if (gate->p_offset + gate->p_filesz <= c->size)
		CHECK(!memcmp(c->data + gate->p_offset, (const void *)0xffffffffff600000UL, PAGE));
}

/* ------------------------------------------------------------ cases */

static void core_file_of_two_threads(void)
{
	CHECK(put("/proc/sys/kernel/core_pattern", CORE_DIR "/core.%p.%s") > 0);
	int status;
	pid_t pid = run_crash(RLIM_INFINITY, NULL, &status);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	CHECK(WCOREDUMP(status));
	char path[64];
	snprintf(path, sizeof(path), CORE_DIR "/core.%d.%d", pid, SIGSEGV);
	struct core c;
	CHECK_OK(load(path, &c));
	if (c.data) {
		check_core(&c, pid, SIGSEGV);
		free(c.data);
	}
	struct stat st;
	CHECK_OK(stat(path, &st));
	CHECK_EQ(st.st_mode & 0777, 0600);
	unlink(path);
}

/* A soft limit of 0 is below the smallest core: no file, no core bit. */
static void no_core_with_limit_zero(void)
{
	CHECK(put("/proc/sys/kernel/core_pattern", CORE_DIR "/zero.%p") > 0);
	int status;
	pid_t pid = run_crash(0, NULL, &status);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	CHECK(!WCOREDUMP(status));
	char path[64];
	snprintf(path, sizeof(path), CORE_DIR "/zero.%d", pid);
	CHECK_ERR(access(path, F_OK), ENOENT);
}

/* core_uses_pid adds the process number to a name without %p. */
static void core_uses_pid_names_the_file(void)
{
	CHECK(put("/proc/sys/kernel/core_pattern", CORE_DIR "/plain") > 0);
	CHECK(put("/proc/sys/kernel/core_uses_pid", "1") > 0);
	int status;
	pid_t pid = run_crash(RLIM_INFINITY, NULL, &status);
	CHECK(WCOREDUMP(status));
	char path[64];
	snprintf(path, sizeof(path), CORE_DIR "/plain.%d", pid);
	CHECK_OK(access(path, F_OK));
	CHECK_ERR(access(CORE_DIR "/plain", F_OK), ENOENT);
	unlink(path);
	CHECK(put("/proc/sys/kernel/core_uses_pid", "0") > 0);
}

/* The handler gets the core on its standard input; a task name with a
 * space and a slash stays one argument, with "!" for the slash. With
 * core_pipe_limit set the dumper waits until the handler has closed its
 * input, so the copy is complete once the child is reaped. */
static void handler_receives_core_on_stdin(void)
{
	unlink("/tmp/core-handler.log");
	CHECK(put("/proc/sys/kernel/core_pipe_limit", "1") > 0);
	CHECK(put("/proc/sys/kernel/core_pattern",
		  "|/tests/helper-core-handler " CORE_DIR "/piped %p %e  %s") > 0);
	int status;
	pid_t pid = run_crash(1UL << 20, "a b/c", &status);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	CHECK(WCOREDUMP(status));

	char log[512], want[512];
	CHECK(slurp_line("/tmp/core-handler.log", log, sizeof(log)) > 0);
	snprintf(want, sizeof(want), "[/tests/helper-core-handler][" CORE_DIR "/piped][%d][a b!c][%d] |", pid,
		 SIGSEGV);
	if (strcmp(log, want))
		printf("handler log: %s\nexpected:    %s\n", log, want);
	CHECK(!strcmp(log, want));

	struct core c;
	CHECK_OK(load(CORE_DIR "/piped", &c));
	if (c.data) {
		/* A pipe is not limited by RLIMIT_CORE: the known mapping is whole. */
		check_core(&c, pid, SIGSEGV);
		free(c.data);
	}
	unlink(CORE_DIR "/piped");
	CHECK(put("/proc/sys/kernel/core_pipe_limit", "0") > 0);
}

/* A handler that cannot be started leaves no core and no core bit. */
static void missing_handler_dumps_nothing(void)
{
	CHECK(put("/proc/sys/kernel/core_pattern", "|/tests/no-such-handler %p") > 0);
	int status;
	run_crash(RLIM_INFINITY, NULL, &status);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	CHECK(!WCOREDUMP(status));
}

/* Whether a core is written follows the dumpable mode: none for a process
 * that asked not to be dumpable; after a change of credentials, with
 * suid_dumpable 2, only as root and only to a name from the root. */
static void dumpable_modes_decide(void)
{
	static const struct {
		enum before_crash how;
		const char *suid_dumpable;
		const char *pattern;
		int dumped;
	} cases[] = {
		{NOT_DUMPABLE, "0", CORE_DIR "/mode.%p", 0},
		{DROP_TO_USER, "0", CORE_DIR "/mode.%p", 0},
		{DROP_TO_USER, "2", CORE_DIR "/mode.%p", 1},
		{DROP_TO_USER, "2", "mode.%p", 0},
	};
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		CHECK(put("/proc/sys/fs/suid_dumpable", cases[i].suid_dumpable) > 0);
		CHECK(put("/proc/sys/kernel/core_pattern", cases[i].pattern) > 0);
		before_crash = cases[i].how;
		int status;
		pid_t pid = run_crash(RLIM_INFINITY, NULL, &status);
		before_crash = AS_IS;
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
		CHECK_EQ(!!WCOREDUMP(status), cases[i].dumped);
		char path[64];
		snprintf(path, sizeof(path), CORE_DIR "/mode.%d", pid);
		struct stat st;
		if (cases[i].dumped) {
			CHECK_OK(stat(path, &st));
			CHECK_EQ(st.st_uid, 0);
			CHECK_EQ(st.st_mode & 0777, 0600);
		} else {
			CHECK_ERR(stat(path, &st), ENOENT);
		}
		unlink(path);
		snprintf(path, sizeof(path), "/mode.%d", pid);
		CHECK_ERR(stat(path, &st), ENOENT);
	}
	CHECK(put("/proc/sys/fs/suid_dumpable", "0") > 0);
}

/* An existing file that is not plainly the dumper's own is never written
 * through: one with a second name, or one owned by another user, keeps
 * its bytes, and no core is reported. */
static void foreign_core_files_are_left_untouched(void)
{
	static const struct {
		const char *what;
		int second_link;
		uid_t owner;
	} cases[] = {
		{"two links", 1, 0},
		{"another owner", 0, 1000},
	};
	CHECK(put("/proc/sys/kernel/core_pattern", CORE_DIR "/kept") > 0);
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		unlink(CORE_DIR "/kept");
		unlink(CORE_DIR "/kept.link");
		int fd = open(CORE_DIR "/kept", O_WRONLY | O_CREAT | O_EXCL, 0600);
		CHECK(fd >= 0);
		if (fd < 0)
			continue;
		CHECK_EQ(write(fd, "keep", 4), 4);
		close(fd);
		if (cases[i].second_link)
			CHECK_OK(link(CORE_DIR "/kept", CORE_DIR "/kept.link"));
		if (cases[i].owner)
			CHECK_OK(chown(CORE_DIR "/kept", cases[i].owner, cases[i].owner));
		int status;
		run_crash(RLIM_INFINITY, NULL, &status);
		CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
		CHECK(!WCOREDUMP(status));
		char back[16];
		CHECK_EQ(slurp_line(CORE_DIR "/kept", back, sizeof(back)), 4);
		if (strcmp(back, "keep"))
			printf("%s: the file now holds \"%s\"\n", cases[i].what, back);
		CHECK(!strcmp(back, "keep"));
	}
	unlink(CORE_DIR "/kept");
	unlink(CORE_DIR "/kept.link");
}

/* A process whose soft RLIMIT_CORE is 1 is taken for a core handler
 * itself: a pipe pattern starts no handler for it. */
static void a_handler_limit_of_one_starts_no_handler(void)
{
	unlink("/tmp/core-handler.log");
	CHECK(put("/proc/sys/kernel/core_pattern", "|/tests/helper-core-handler " CORE_DIR "/never %p") > 0);
	int status;
	run_crash(1, NULL, &status);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV);
	CHECK(!WCOREDUMP(status));
	CHECK_ERR(access("/tmp/core-handler.log", F_OK), ENOENT);
	CHECK_ERR(access(CORE_DIR "/never", F_OK), ENOENT);
}

/* The setting holds at most 127 characters: a longer write is cut. */
static void long_patterns_are_cut(void)
{
	static const size_t lengths[] = {127, 128, 200, 4000};
	for (size_t i = 0; i < sizeof(lengths) / sizeof(lengths[0]); i++) {
		char pattern[4096], back[4096];
		memset(pattern, 'x', lengths[i]);
		pattern[0] = '/';
		pattern[lengths[i]] = 0;
		CHECK_EQ(put("/proc/sys/kernel/core_pattern", pattern), (int)lengths[i]);
		CHECK_EQ(slurp_line("/proc/sys/kernel/core_pattern", back, sizeof(back)), 127);
		CHECK(!strncmp(back, pattern, 127));
	}
}

int main(void)
{
	if (!test_mount_kept("/proc", 0555, "proc"))
		return check_result();
	char saved[256];
	CHECK(slurp_line("/proc/sys/kernel/core_pattern", saved, sizeof(saved)) >= 0);
	CHECK(!strcmp(saved, "core"));
	mkdir(CORE_DIR, 0755);

	core_file_of_two_threads();
	no_core_with_limit_zero();
	core_uses_pid_names_the_file();
	handler_receives_core_on_stdin();
	missing_handler_dumps_nothing();
	dumpable_modes_decide();
	foreign_core_files_are_left_untouched();
	a_handler_limit_of_one_starts_no_handler();
	long_patterns_are_cut();

	CHECK(put("/proc/sys/kernel/core_pattern", saved) > 0);
	return check_result();
}
