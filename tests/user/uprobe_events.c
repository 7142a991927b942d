/* User probe events through the tracing files: an entry probe on a
 * function of this program recording registers, a stack slot, memory at
 * an address, a dereferenced pointer, strings and data found by its file
 * offset; a return probe with the result; hit counts in uprobe_profile; a
 * perf tracepoint event counting this process's hits only, and excluding
 * tracing meanwhile; a probe on busybox's entry that fires when busybox
 * runs; and the errors of bad definitions and of deleting a probe in use. */
#include <elf.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "check.h"
#include "perf_attr.h"
#include "test_mounts.h"
#include "trace_files.h"

#define UE T "uprobe_events"
#define UP T "uprobe_profile"
#define EV T "events/uprobes/"
#define INST T "instances/uprobe_events_inst/"

/* The probed functions, written out so that their first instructions are
 * known: a frame push, which the probe steps out of line, and a halt,
 * which no probe may replace (never called). probed_fn returns the sum of
 * its first two arguments. */
long probed_fn(long a, long b, const char *s, long x4, long x5, long x6, long on_stack);
void refused_insn(void);
__asm__(".text\n"
	".globl probed_fn\n"
	".type probed_fn, @function\n"
	"probed_fn:\n"
	"	push %rbp\n"
	"	mov %rsp, %rbp\n"
	"	lea (%rdi,%rsi), %rax\n"
	"	pop %rbp\n"
	"	ret\n"
	".size probed_fn, .-probed_fn\n"
	".globl refused_insn\n"
	".type refused_insn, @function\n"
	"refused_insn:\n"
	"	hlt\n"
	"	ret\n"
	".size refused_insn, .-refused_insn\n");

/* Called through a pointer the compiler cannot see through. */
static long (*volatile call_probed)(long, long, const char *, long, long, long, long) = probed_fn;

/* Read by the probe at its address and by its file offset. */
volatile uint64_t watched_word = 0x1122334455667788ULL;
static const char file_text[] = "found by its offset";

static char big[1 << 20];
static char self_path[256];
static unsigned long fn_offset;

/* The trace's line holding both texts, or NULL. */
static const char *trace_line(const char *a, const char *b) { return line_holding(T "trace", big, sizeof(big), a, b); }

/* The hit count of an event in uprobe_profile, or -1. */
static long profile_hits(const char *event) { return probe_profile_hits(UP, 1, event); }

static int contains(const char *path, const char *want)
{
	static char buf[8192];
	CHECK(read_file(path, buf, sizeof(buf)) >= 0);
	if (!strstr(buf, want))
		printf("%s: \"%s\", lacks \"%s\"\n", path, buf, want);
	return strstr(buf, want) != NULL;
}

/* The file offset of an address of this program, from its mapping. */
static unsigned long file_offset_of(unsigned long addr)
{
	static char maps[65536];
	CHECK(read_file("/proc/self/maps", maps, sizeof(maps)) > 0);
	for (char *line = maps; *line;) {
		unsigned long start, end, pgoff;
		if (sscanf(line, "%lx-%lx %*s %lx", &start, &end, &pgoff) == 3 && start <= addr && addr < end)
			return addr - start + pgoff;
		char *nl = strchr(line, '\n');
		if (!nl)
			break;
		line = nl + 1;
	}
	CHECK(0);
	return 0;
}

/* One definition line for the probe on probed_fn. */
static const char *define(const char *head, const char *args)
{
	static char line[1024];
	snprintf(line, sizeof(line), "%s %s:0x%lx %s\n", head, self_path, fn_offset, args);
	return line;
}

static void entry_probe(void)
{
	expect_content(UE, "");
	/* The address where probed_fn's offset 0 lies, for file offsets. */
	unsigned long bias = (unsigned long)probed_fn - fn_offset;
	char args[512];
	snprintf(args, sizeof(args),
		 "a=%%di b=%%si:s32 s=+0(%%dx):string st=$stack1 w=@0x%lx:u32 d=+0(%%dx):u8 "
		 "f=@+0x%lx:string fw=@+0x%lx bits=%%si:b4@4/8 bad=+0(%%cx):string",
		 (unsigned long)&watched_word, (unsigned long)file_text - bias, (unsigned long)&watched_word - bias);
	CHECK_EQ(write_file(UE, define("p:myfn", args)), 0);
	CHECK(contains(UE, "p:uprobes/myfn "));
	CHECK(contains(UE, " a=%di b=%si:s32 s=+0(%dx):string st=$stack1 "));

	static char fmt[4096];
	CHECK(read_file(EV "myfn/format", fmt, sizeof(fmt)) > 0);
	CHECK(strstr(fmt, "\tfield:unsigned long __probe_ip;\toffset:8;\tsize:8;\tsigned:0;\n") != NULL);
	CHECK(strstr(fmt, "\tfield:u64 a;\toffset:16;\tsize:8;\tsigned:0;\n") != NULL);
	CHECK(strstr(fmt, "\tfield:s32 b;\toffset:24;\tsize:4;\tsigned:1;\n") != NULL);
	CHECK(strstr(fmt, "\tfield:__data_loc char[] s;\toffset:28;\tsize:4;\tsigned:1;\n") != NULL);
	CHECK_EQ(profile_hits("myfn"), 0);

	clear_trace();
	CHECK_EQ(write_file(EV "myfn/enable", "1"), 0);
	for (long i = 0; i < 3; i++)
		CHECK_EQ(call_probed(40 + i, -0x12, "probe me", (long)0x10, 5, 6, 0x5eed + i), 22 + i);
	CHECK_EQ(profile_hits("myfn"), 3);
	char head[64], want[512];
	snprintf(head, sizeof(head), "myfn: (0x%lx) a=0x2a ", (unsigned long)probed_fn);
	snprintf(want, sizeof(want),
		 " b=-18 s=\"probe me\" st=0x5eef w=0x55667788 d=0x70 f=\"found by its offset\" fw=0x%llx bits=0xe "
		 "bad=(fault)",
		 (unsigned long long)watched_word);
	const char *line = trace_line(head, want);
	if (!line)
		printf("trace: %s\nwanted: %s ...%s\n", big, head, want);
	CHECK(line != NULL);

	/* In use: neither deleted nor truncated away. */
	CHECK_EQ(write_file(UE, "-:myfn\n"), EBUSY);
	CHECK_EQ(write_flags(UE, "", O_TRUNC), EBUSY);
	CHECK(contains(UE, "p:uprobes/myfn "));
	CHECK_EQ(write_file(EV "myfn/enable", "0"), 0);
	/* Not in use: no more hits. */
	call_probed(1, 2, "", 0, 0, 0, 0);
	CHECK_EQ(profile_hits("myfn"), 3);
}

static void return_probe(void)
{
	CHECK_EQ(write_flags(UE, define("r:myret", "ret=$retval:s64 sp=$stack"), O_APPEND), 0);
	CHECK(contains(UE, "p:uprobes/myfn "));
	CHECK(contains(UE, "r:uprobes/myret "));
	static char fmt[4096];
	CHECK(read_file(EV "myret/format", fmt, sizeof(fmt)) > 0);
	CHECK(strstr(fmt, "\tfield:unsigned long __probe_func;\toffset:8;\tsize:8;\tsigned:0;\n") != NULL);
	CHECK(strstr(fmt, "\tfield:unsigned long __probe_ret_ip;\toffset:16;\tsize:8;\tsigned:0;\n") != NULL);
	CHECK(strstr(fmt, "\tfield:s64 ret;\toffset:24;\tsize:8;\tsigned:1;\n") != NULL);
	clear_trace();
	CHECK_EQ(write_file(EV "myret/enable", "1"), 0);
	CHECK_EQ(call_probed(-100, 1, "", 0, 0, 0, 0), -99);
	CHECK_EQ(call_probed(7, 1, "", 0, 0, 0, 0), 8);
	char head[64];
	snprintf(head, sizeof(head), " <- 0x%lx) ret=-99 sp=0x", (unsigned long)probed_fn);
	CHECK(trace_line("myret: (0x", head) != NULL);
	snprintf(head, sizeof(head), " <- 0x%lx) ret=8 sp=0x", (unsigned long)probed_fn);
	CHECK(trace_line("myret: (0x", head) != NULL);
	/* The returns themselves are not counted as hits: each call is once. */
	CHECK_EQ(profile_hits("myret"), 2);
	CHECK_EQ(write_file(EV "myret/enable", "0"), 0);

	/* Nothing in use: truncation deletes every probe, and their records
	 * go with them. */
	expect_probes_truncated(UE, UP, EV "myfn/enable");
	CHECK(trace_line("myret: (", NULL) == NULL);
}

/* A line of the instance's trace holding the text, or NULL. */
static const char *instance_line(const char *text)
{
	CHECK(read_file(INST "trace", big, sizeof(big)) >= 0);
	return strstr(big, text);
}

/* Enabled in two instances, the probe records into both; disabled in one,
 * it goes on recording into the other, and is still in use. */
static void two_instances(void)
{
	CHECK_EQ(write_file(UE, define("p:myinst", "a=%di")), 0);
	CHECK_EQ(mkdir(INST, 0755), 0);
	clear_trace();
	CHECK_EQ(write_file(EV "myinst/enable", "1"), 0);
	CHECK_EQ(write_file(INST "events/uprobes/myinst/enable", "1"), 0);
	call_probed(0x4b1, 0, "", 0, 0, 0, 0);
	CHECK(trace_line("myinst: (0x", ") a=0x4b1") != NULL);
	CHECK(instance_line(") a=0x4b1") != NULL);
	CHECK_EQ(write_file(EV "myinst/enable", "0"), 0);
	call_probed(0x4b2, 0, "", 0, 0, 0, 0);
	CHECK(instance_line(") a=0x4b2") != NULL);
	CHECK(trace_line("myinst: (0x", ") a=0x4b2") == NULL);
	CHECK_EQ(write_file(UE, "-:myinst\n"), EBUSY);
	CHECK_EQ(write_file(INST "events/uprobes/myinst/enable", "0"), 0);
	CHECK_EQ(rmdir(INST), 0);
	CHECK_EQ(profile_hits("myinst"), 2);
	CHECK_EQ(write_file(UE, "-:myinst\n"), 0);
}

/* Without a name, a probe is named after the file and the offset, "p"
 * even for a return probe: the return probe then takes the place of the
 * entry probe of that name. */
static void generated_names(void)
{
	char name[64];
	snprintf(name, sizeof(name), "p_uprobe_0x%lx", fn_offset);
	CHECK_EQ(write_file(UE, define("p", "%ip %ax")), 0);
	char path[128];
	snprintf(path, sizeof(path), EV "%s/format", name);
	static char fmt[4096];
	CHECK(read_file(path, fmt, sizeof(fmt)) > 0);
	CHECK(strstr(fmt, "\tfield:u64 arg1;\toffset:16;") != NULL);
	CHECK(strstr(fmt, "\tfield:u64 arg2;\toffset:24;") != NULL);
	char want[96];
	snprintf(want, sizeof(want), "p:uprobes/%s ", name);
	CHECK(contains(UE, want));
	CHECK_EQ(write_file(UE, define("r", "")), 0);
	snprintf(want, sizeof(want), "r:uprobes/%s ", name);
	CHECK(contains(UE, want));
	CHECK(read_file(path, fmt, sizeof(fmt)) > 0);
	CHECK(strstr(fmt, "__probe_ret_ip") != NULL);
	/* A group of its own. */
	CHECK_EQ(write_file(UE, define("p:uev_group/grouped", "")), 0);
	CHECK(contains(UE, "p:uev_group/grouped "));
	CHECK_EQ(write_file(UE, "-:uev_group/grouped\n"), 0);
	CHECK_EQ(write_flags(UE, "", O_TRUNC), 0);
	expect_content(UE, "");
}

/* The kernel's error for an instruction no probe may replace. */
#define ERR_NOTSUPP 524

/* A tracepoint perf event on the probe event counts this process's hits;
 * a child's hits are not its and take the breakpoint out of the child. */
static void perf_counting(void)
{
	CHECK_EQ(write_file(UE, define("p:myperf", "a=%di")), 0);
	struct attr a = perf_attr_of(TYPE_TRACEPOINT, event_id(EV "myperf/id"));
	/* Traced: not counted by perf meanwhile. */
	CHECK_EQ(write_file(EV "myperf/enable", "1"), 0);
	CHECK_ERR(syscall(SYS_perf_event_open, &a, 0, -1, -1, 0), EINTR);
	CHECK_EQ(write_file(EV "myperf/enable", "0"), 0);
	int fd = (int)syscall(SYS_perf_event_open, &a, 0, -1, -1, 0);
	CHECK(fd >= 0);
	CHECK(ioctl(fd, IOC_SET_FILTER, "a != 99") == 0);
	/* Used by perf: not deleted, and not traced meanwhile. */
	CHECK_EQ(write_file(UE, "-:myperf\n"), EBUSY);
	CHECK_EQ(write_file(EV "myperf/enable", "1"), EINTR);
	CHECK_EQ(mkdir(INST, 0755), 0);
	CHECK_EQ(write_file(INST "events/uprobes/myperf/enable", "1"), EINTR);
	CHECK_EQ(rmdir(INST), 0);

	for (int i = 0; i < 3; i++)
		call_probed(i, 0, "", 0, 0, 0, 0);
	call_probed(99, 0, "", 0, 0, 0, 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		for (int i = 0; i < 2; i++)
			call_probed(i, 0, "", 0, 0, 0, 0);
		_exit(0);
	}
	int status;
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	uint64_t count = 0;
	CHECK(read(fd, &count, sizeof(count)) == sizeof(count));
	CHECK_EQ(count, 3);
	/* The child hit the probe once; then its breakpoint was gone. */
	CHECK_EQ(profile_hits("myperf"), 5);
	close(fd);
	CHECK_EQ(write_file(UE, "-:myperf\n"), 0);
}

/* busybox's entry instruction, as the file offset of its ELF entry. */
static unsigned long busybox_entry(unsigned long *entry)
{
	int fd = open("/bin/busybox", O_RDONLY);
	CHECK(fd >= 0);
	Elf64_Ehdr eh;
	CHECK(pread(fd, &eh, sizeof(eh), 0) == sizeof(eh));
	*entry = eh.e_entry;
	for (int i = 0; i < eh.e_phnum; i++) {
		Elf64_Phdr ph;
		CHECK(pread(fd, &ph, sizeof(ph), (off_t)(eh.e_phoff + (unsigned long)i * eh.e_phentsize)) == sizeof(ph));
		if (ph.p_type == PT_LOAD && ph.p_vaddr <= eh.e_entry && eh.e_entry < ph.p_vaddr + ph.p_filesz) {
			close(fd);
			return eh.e_entry - ph.p_vaddr + ph.p_offset;
		}
	}
	close(fd);
	CHECK(0);
	return 0;
}

static void busybox_probe(void)
{
	unsigned long entry;
	unsigned long off = busybox_entry(&entry);
	/* Defined as a shell user would. */
	char line[160];
	snprintf(line, sizeof(line), "echo 'p:bbmain /bin/busybox:0x%lx' > " UE, off);
	pid_t sh = fork();
	CHECK(sh >= 0);
	if (sh == 0) {
		execl("/bin/busybox", "sh", "-c", line, (char *)NULL);
		_exit(127);
	}
	int status;
	CHECK_EQ(waitpid(sh, &status, 0), sh);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	snprintf(line, sizeof(line), "p:uprobes/bbmain /bin/busybox:0x%016lx\n", off);
	expect_content(UE, line);
	CHECK_EQ(profile_hits("bbmain"), 0);
	clear_trace();
	CHECK_EQ(write_file(EV "bbmain/enable", "1"), 0);
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		execl("/bin/busybox", "true", (char *)NULL);
		_exit(127);
	}
	CHECK_EQ(waitpid(child, &status, 0), child);
	CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	/* Other programs may run busybox too: this child's hit is the one
	 * looked for. */
	CHECK(profile_hits("bbmain") >= 1);
	char want[64], who[32];
	snprintf(want, sizeof(want), "bbmain: (0x%lx)", entry);
	snprintf(who, sizeof(who), "-%d ", (int)child);
	const char *hit = trace_line(want, who);
	if (!hit)
		printf("trace: %s\nwanted: %s from %s\n", big, want, who);
	CHECK(hit != NULL);
	CHECK(contains(UP, "  /bin/busybox bbmain "));
	CHECK_EQ(write_file(EV "bbmain/enable", "0"), 0);
	CHECK_EQ(write_file(UE, "-:bbmain\n"), 0);
}

/* Definitions the parser refuses, and probes that cannot be planted. */
static void bad_definitions(void)
{
	static const struct refused_definition bad[] = {
		{"q:bad /bin/busybox:0x10\n", EINVAL},
		{"p:bad\n", EINVAL},
		{"p:\n", EINVAL},
		{"p:/bad /bin/busybox:0x10\n", EINVAL},
		{"-\n", EINVAL},
		{"-:bad\n", ENOENT},
		{"p:bad 0x1000\n", EINVAL},
		{"p:bad /bin/busybox\n", EINVAL},
		{"p:bad /bin/busybox:zz\n", EINVAL},
		{"p:bad /tests:0x10\n", EINVAL},
		{"p:bad /dev/null:0x0\n", EINVAL},
		{"p:bad /uprobe_events/no/such:0x10\n", ENOENT},
		{"p:bad /bin/busybox:0x10 a=$retval\n", EINVAL},
		{"p:bad /bin/busybox:0x10 a=@watched_word\n", EINVAL},
		{"p:bad /bin/busybox:0x10 a=%di:string\n", EINVAL},
		{"p:bad /bin/busybox:0x10 a=%zz\n", EINVAL},
		{"p:bad /bin/busybox:0x10 a=@+zz\n", EINVAL},
		{"p:bad /bin/busybox:0x10 a=%di:b4@29/32\n", EINVAL},
		{"p:bad /bin/busybox:0x10 common_pid=%di\n", EINVAL},
		{"p:bad /bin/busybox:0x10 a=%di a=%si\n", EINVAL},
		{"p:bad /bin/busybox:0x10 1a=%di\n", EINVAL},
		{"p:9bad /bin/busybox:0x10\n", EINVAL},
		{"p:bad /bin/busybox:0x10 a=+0000000000000000000000000000000000000000000000000000000000000(%di)\n",
		 ENOSPC},
	};
	expect_refused_definitions(UE, "/bin/busybox:0x10", bad, sizeof(bad) / sizeof(bad[0]));

	/* Past the end of the file, and on an instruction no probe may
	 * replace: defined, but refused when used; nothing is left behind. */
	static char line[6000];
	struct stat st;
	CHECK_EQ(stat("/bin/busybox", &st), 0);
	snprintf(line, sizeof(line), "p:pastend /bin/busybox:0x%lx\n", (unsigned long)st.st_size + 1);
	CHECK_EQ(write_file(UE, line), 0);
	CHECK_EQ(write_file(EV "pastend/enable", "1"), EINVAL);
	snprintf(line, sizeof(line), "p:refused %s:0x%lx\n", self_path, file_offset_of((unsigned long)refused_insn));
	CHECK_EQ(write_file(UE, line), 0);
	CHECK_EQ(write_file(EV "refused/enable", "1"), ERR_NOTSUPP);
	CHECK_EQ(write_file(UE, "-:pastend\n"), 0);
	CHECK_EQ(write_file(UE, "-:refused\n"), 0);

	/* The limits themselves are accepted. */
	expect_limits_accepted(UE, "/bin/busybox:0x10", "a=$stack4096");
}

int main(void)
{
	mount_tracing();
	ssize_t len = readlink("/proc/self/exe", self_path, sizeof(self_path) - 1);
	CHECK(len > 0);
	self_path[len > 0 ? len : 0] = 0;
	fn_offset = file_offset_of((unsigned long)probed_fn);
	entry_probe();
	return_probe();
	two_instances();
	generated_names();
	perf_counting();
	busybox_probe();
	bad_definitions();
	CHECK_EQ(test_unmount_all(), 0);
	return check_failures ? 1 : 0;
}
