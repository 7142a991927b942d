/*
 * Core dumps of a 32-bit program (built -m32 -static): a two-thread
 * program that aborts leaves an ELF32 core whose notes are the 32-bit ones
 * (144-byte status notes with the i386 registers, a 124-byte process note
 * with 16-bit identifiers, the 32-bit signal information, the auxiliary
 * vector and file list in 4-byte words, the i387 and FXSAVE areas and the
 * TLS descriptors) and whose PT_LOAD segments hold the contents of a known
 * mapping. A user id beyond 16 bits shows as the overflow id. The same
 * program built -mx32 (/compat/coredump32_mx32, run by the i386 build when
 * the kernel was started with syscall.x32=1) checks an x32 core: machine
 * 62, 296-byte status notes with the 64-bit registers, the 64-bit view's
 * register notes.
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

/* The cores read here are of the ELF32 class. */
#define CORE_EHDR Elf32_Ehdr
#define CORE_PHDR Elf32_Phdr

#define CORE_DIR "/tmp/cores32"
#define PAGE 4096
#define KNOWN_ADDR ((void *)0x5a000000UL)
#define KNOWN_PAGES 3
#include "core_dump.h"

/* The 32-bit records: their notes, sizes and fields. */
#define NOTE_PRXFPREG 0x46e62b7fu
#define NOTE_386_TLS 0x200u
#define PRSTATUS_CURSIG 12
#define PRSTATUS_PID 24
#define PRSTATUS_REG 72
#if defined(__i386__)
#define PROGRAM "coredump32"
#define MACHINE EM_386
/* 17 registers of 4 bytes; their indexes of CS, ESP and SS. */
typedef uint32_t core_reg;
enum { CORE_REG_CS = 13, CORE_REG_SP = 15, CORE_REG_SS = 16 };
#define USER_CS 0x23
#define PRSTATUS_SIZE 144
#define PRSTATUS_FPVALID 140
#define FP_NOTE_SIZE 108
#elif defined(__x86_64__) && defined(__ILP32__)
#define PROGRAM "coredump32_mx32"
#define MACHINE EM_X86_64
/* 27 registers of 8 bytes; their indexes of CS, RSP and SS. */
typedef uint64_t core_reg;
enum { CORE_REG_CS = 17, CORE_REG_SP = 19, CORE_REG_SS = 20 };
#define USER_CS 0x33
#define PRSTATUS_SIZE 296
#define PRSTATUS_FPVALID 288
#define FP_NOTE_SIZE 512
#else
#error "coredump32 is a 32-bit or x32 program"
#endif
#define PRPSINFO_SIZE 124
#define PRPSINFO_UID 8
#define PRPSINFO_GID 10
#define PRPSINFO_PID 12
#define PRPSINFO_FNAME 28
#define PRPSINFO_PSARGS 44
#define FXSAVE_SIZE 512
#define OVERFLOW_ID 65534
/* Ids the second case drops to: beyond 16 bits. */
#define WIDE_UID 70000
#define WIDE_GID 70001

/* The child: a known mapping, a second thread parked in a read, then
 * abort. With wide ids it first drops to them, staying dumpable. */
static void crash(int wide_ids)
{
	struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
	setrlimit(RLIMIT_CORE, &rl);
	if (wide_ids) {
		if (setresgid(WIDE_GID, WIDE_GID, WIDE_GID) || setresuid(WIDE_UID, WIDE_UID, WIDE_UID))
			_exit(95);
		if (prctl(PR_SET_DUMPABLE, 1))
			_exit(94);
	}
	map_known_and_park_a_thread(5);
	/* Floating-point state in use, so that its notes are written. */
	volatile double x = 1.5;
	x = x * 3;
	abort();
}

static uint32_t word_at(const unsigned char *p, size_t off)
{
	uint32_t w;
	memcpy(&w, p + off, sizeof(w));
	return w;
}

static core_reg reg_at(const unsigned char *status, int index)
{
	core_reg r;
	memcpy(&r, status + PRSTATUS_REG + (size_t)index * sizeof(r), sizeof(r));
	return r;
}

static uint16_t half_at(const unsigned char *p, size_t off)
{
	uint16_t h;
	memcpy(&h, p + off, sizeof(h));
	return h;
}

/* The checks every core of crash() passes. */
static void check_core(const struct core *c, pid_t pid, int wide_ids)
{
	const Elf32_Ehdr *eh = (const void *)c->data;
	CHECK(c->size > sizeof(*eh) && !memcmp(eh->e_ident, ELFMAG, SELFMAG));
	if (c->size <= sizeof(*eh))
		return;
	CHECK_EQ(eh->e_ident[EI_CLASS], ELFCLASS32);
	CHECK_EQ(eh->e_ident[EI_DATA], ELFDATA2LSB);
	CHECK_EQ(eh->e_type, ET_CORE);
	CHECK_EQ(eh->e_machine, MACHINE);
	CHECK_EQ(eh->e_ehsize, sizeof(Elf32_Ehdr));
	CHECK_EQ(eh->e_phoff, sizeof(Elf32_Ehdr));
	CHECK_EQ(eh->e_phentsize, sizeof(Elf32_Phdr));
	CHECK(eh->e_phnum > 2);
	CHECK_EQ(eh->e_shnum, 0);

	struct note notes[32];
	int n = read_notes(c, notes, 32);
	CHECK(n >= 7);
	if (n < 7)
		return;
	/* The dumping thread's status, the process notes, its FP areas: the
	 * i386 view's i387 and FXSAVE areas, the 64-bit view's FXSAVE area. */
	static const struct {
		unsigned type;
		const char *name;
		unsigned size;
	} first[] = {
		{NOTE_PRSTATUS, "CORE", PRSTATUS_SIZE}, {NOTE_PRPSINFO, "CORE", PRPSINFO_SIZE},
		{NOTE_SIGINFO, "CORE", 128},		{NOTE_AUXV, "CORE", 0},
		{NOTE_FILE, "CORE", 0},			{NOTE_PRFPREG, "CORE", FP_NOTE_SIZE},
#ifdef __i386__
		{NOTE_PRXFPREG, "VARNO", FXSAVE_SIZE},
#endif
	};
	for (int i = 0; i < (int)(sizeof(first) / sizeof(first[0])); i++) {
		CHECK_EQ(notes[i].type, first[i].type);
		CHECK(!strcmp(notes[i].name, first[i].name));
		if (first[i].size)
			CHECK_EQ(notes[i].descsz, first[i].size);
	}

	int statuses = 0;
	for (int i = 0; i < n; i++) {
		if (notes[i].type != NOTE_PRSTATUS)
			continue;
		const unsigned char *d = notes[i].desc;
		CHECK_EQ(notes[i].descsz, PRSTATUS_SIZE);
		CHECK_EQ((short)half_at(d, PRSTATUS_CURSIG), SIGABRT);
		CHECK_EQ(word_at(d, 0), SIGABRT);
		/* The program's user selectors and a stack. */
		CHECK_EQ(reg_at(d, CORE_REG_CS), USER_CS);
		CHECK_EQ(reg_at(d, CORE_REG_SS), 0x2b);
		CHECK(reg_at(d, CORE_REG_SP) != 0);
		CHECK_EQ(word_at(d, PRSTATUS_FPVALID), 1);
		/* The dumper, the thread that aborted, comes first. */
		if (statuses++ == 0)
			CHECK_EQ((int)word_at(d, PRSTATUS_PID), pid);
	}
	CHECK_EQ(statuses, 2);
	/* Each i386 thread's TLS descriptors: three of 16 bytes. */
	int tls = 0;
	for (int i = 0; i < n; i++)
		if (notes[i].type == NOTE_386_TLS && !strcmp(notes[i].name, "VARNO") && notes[i].descsz == 48)
			tls++;
#ifdef __i386__
	CHECK_EQ(tls, 2);
#else
	CHECK_EQ(tls, 0);
#endif

	const unsigned char *ps = notes[1].desc;
	CHECK_EQ((int)word_at(ps, PRPSINFO_PID), pid);
	CHECK(!strncmp((const char *)ps + PRPSINFO_FNAME, PROGRAM, 15));
	CHECK(!strncmp((const char *)ps + PRPSINFO_PSARGS, PROGRAM, strlen(PROGRAM)));
	CHECK_EQ(half_at(ps, PRPSINFO_UID), wide_ids ? OVERFLOW_ID : 0);
	CHECK_EQ(half_at(ps, PRPSINFO_GID), wide_ids ? OVERFLOW_ID : 0);

	/* The 32-bit signal information: number, errno, code, then the
	 * sender's pid at 12 (no padding word). */
	CHECK_EQ(word_at(notes[2].desc, 0), SIGABRT);
	CHECK_EQ((int)word_at(notes[2].desc, 12), pid);

	/* The auxiliary vector in 4-byte pairs, ending with AT_NULL, holding
	 * the 32-bit program header size. */
	CHECK(notes[3].descsz >= 8 && notes[3].descsz % 8 == 0);
	CHECK_EQ(word_at(notes[3].desc, notes[3].descsz - 8), AT_NULL);
	int phent = 0;
	for (unsigned off = 0; off + 8 <= notes[3].descsz; off += 8)
		if (word_at(notes[3].desc, off) == AT_PHENT)
			phent = (int)word_at(notes[3].desc, off + 4);
	CHECK_EQ(phent, sizeof(Elf32_Phdr));

	/* The file list: count and page size in 4-byte words, triples, then
	 * names, among them the program. */
	uint32_t files = word_at(notes[4].desc, 0);
	CHECK(files >= 1);
	CHECK_EQ(word_at(notes[4].desc, 4), PAGE);
	CHECK(notes[4].descsz > (2 + 3 * files) * 4);
	CHECK(memmem(notes[4].desc + (2 + 3 * files) * 4, notes[4].descsz - (2 + 3 * files) * 4, PROGRAM,
		     strlen(PROGRAM)) != NULL);

	/* The known mapping: its PT_LOAD header and its bytes. */
	int found = 0;
	for (int i = 1; i < eh->e_phnum; i++) {
		const Elf32_Phdr *p = phdr(c, i);
		CHECK_EQ(p->p_type, PT_LOAD);
		CHECK_EQ(p->p_offset % PAGE, 0);
		/* A 32-bit address space has no gate area to dump. */
		CHECK(p->p_vaddr != 0xff600000u);
		if (p->p_vaddr != (uint32_t)(uintptr_t)KNOWN_ADDR)
			continue;
		found = 1;
		CHECK_EQ(p->p_filesz, KNOWN_PAGES * PAGE);
		CHECK_EQ(p->p_memsz, KNOWN_PAGES * PAGE);
		CHECK_EQ(p->p_flags, PF_R | PF_W);
		CHECK((size_t)p->p_offset + p->p_filesz <= c->size);
		if ((size_t)p->p_offset + p->p_filesz > c->size)
			break;
		int same = 1;
		for (int b = 0; b < KNOWN_PAGES * PAGE; b++)
			same &= c->data[p->p_offset + b] == (unsigned char)(b * 5 + b / PAGE);
		CHECK(same);
	}
	CHECK(found);
}

/* ------------------------------------------------------------ cases */

static void aborting_program_dumps_a_32_bit_core(int wide_ids)
{
	pid_t pid = fork();
	if (pid == 0)
		crash(wide_ids);
	CHECK(pid > 0);
	int status;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
	CHECK(WCOREDUMP(status));
	char path[64];
	snprintf(path, sizeof(path), CORE_DIR "/core.%d", pid);
	struct core c = {NULL, 0};
	CHECK_OK(load(path, &c));
	if (c.data) {
		check_core(&c, pid, wide_ids);
		free(c.data);
	}
	unlink(path);
}

#ifdef __i386__
static int x32_enabled(void)
{
	char line[1024];
	return slurp("/proc/cmdline", line, sizeof(line)) > 0 && strstr(line, "syscall.x32=1") != NULL;
}

/* The x32 build's cases, as a child whose output joins this one's. */
static void x32_program_dumps_an_x32_core(void)
{
	fflush(stdout);
	pid_t pid = fork();
	if (pid == 0) {
		execl("/compat/coredump32_mx32", "coredump32_mx32", (char *)NULL);
		_exit(127);
	}
	CHECK_CHILD_OK(pid);
}
#endif

int main(void)
{
	if (!test_mount_kept("/proc", 0555, "proc"))
		return check_result();
	char saved[256];
	CHECK(slurp_line("/proc/sys/kernel/core_pattern", saved, sizeof(saved)) >= 0);
	mkdir(CORE_DIR, 0777);
	chmod(CORE_DIR, 01777);
	CHECK(put("/proc/sys/kernel/core_pattern", CORE_DIR "/core.%p") > 0);

	aborting_program_dumps_a_32_bit_core(0);
	aborting_program_dumps_a_32_bit_core(1);
#ifdef __i386__
	if (x32_enabled())
		x32_program_dumps_an_x32_core();
#endif

	CHECK(put("/proc/sys/kernel/core_pattern", saved) > 0);
	return check_result();
}
