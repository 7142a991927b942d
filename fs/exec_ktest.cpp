// Program execution on the root file system: a small static ELF program
// (and a position-independent copy of it, also as an interpreter) run
// from a kernel thread with its arguments and environment, #! scripts with
// an interpreter argument, and the refusals: corrupt ELF headers and
// segments, interpreter headers, unknown formats and over-long arguments.
#include <trace/events/sched.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/sched.h>
#include <uapi/varno/signal.h>
#include <uapi/varno/wait.h>
#include <varno/atomic.h>
#include <varno/binfmts.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/completion.h>
#include <varno/rcupdate.h>
#include <varno/signal.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_tracepoint.h>
#include <varno/ptrace.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/timer.h>
#include <varno/uaccess.h>
#include <initializer_list>

#include "../kernel/exit.h"

extern "C" {
extern const char exec_test_elf[], exec_test_elf_end[], exec_test_interp[];
}

namespace {

// Field offsets in the test program's headers.
constexpr unsigned int OFF_TYPE = 16, OFF_MACHINE = 18, OFF_ENTRY = 24, OFF_PHENTSIZE = 54,
		       OFF_PHNUM = 56;
constexpr unsigned int PH0 = 64, PH1 = 64 + 56;
constexpr unsigned int P_TYPE = 0, P_OFFSET = 8, P_VADDR = 16, P_PADDR = 24, P_FILESZ = 32,
		       P_MEMSZ = 40;

unsigned long prog_len()
{
	return static_cast<unsigned long>(exec_test_elf_end - exec_test_elf);
}

template <typename T> void put(char *image, unsigned int off, T v)
{
	memcpy(image + off, &v, sizeof(v));
}

template <typename T> T get(const char *image, unsigned int off)
{
	T v;
	memcpy(&v, image + off, sizeof(v));
	return v;
}

bool setup_dir()
{
	KernelAddrLimitGuard ds;
	long r = sys_mkdir("/exec_t", 0755);
	return r == 0 || r == -EEXIST;
}

struct exec_req {
	const char *path;
	const char *const *argv;
	const char *const *envp;
	int ret;
	// Personality bits the task takes before the exec.
	unsigned int personality = 0;
	// Segment bases the task has before the exec, as an old program's
	// arch_prctl would leave them.
	unsigned long segment_base = 0;
	// A tracing word and no-new-privileges for the exec alone: the task
	// has no real tracer, so the word is taken back as soon as the new
	// image is in place (by the probe) or the exec has failed.
	unsigned int ptrace = 0;
	bool no_new_privs = false;
	// Whether the task was still marked in execve after a failed exec.
	int in_execve_after = -1;
};

int exec_thread(void *arg)
{
	auto *req = static_cast<exec_req *>(arg);
	current->personality |= req->personality;
	if (req->segment_base)
		current->thread.fs = current->thread.gs = req->segment_base;
	current->ptrace = req->ptrace;
	if (req->no_new_privs)
		current->no_new_privs = 1;
	req->ret = kernel_execve(req->path, req->argv, req->envp);
	current->ptrace = 0;
	req->in_execve_after = current->in_execve;
	// Past the point of no return a failed exec leaves a fatal signal,
	// which the way back to user mode would act on.
	if (req->ret && fatal_signal_pending(current))
		do_exit(SIGKILL);
	if (req->ret)
		do_exit(0x7f00);
	return 0; // into the new program
}

// Runs the request in a new task; the exec's result, and the wait status.
int run_req(exec_req &req, int *status)
{
	long pid = kernel_thread(exec_thread, &req, SIGCHLD);
	if (pid < 0)
		return static_cast<int>(pid);
	*status = -1;
	KernelAddrLimitGuard ds;
	if (kernel_wait4(static_cast<pid_t>(pid), status, __WALL, nullptr) != pid)
		return -ECHILD;
	return req.ret;
}

int run(const char *path, const char *const *argv, const char *const *envp, int *status)
{
	exec_req req = {path, argv, envp, 1};
	return run_req(req, status);
}

// The output of the program.
using output = KtestStrings;

// Checks that the program wrote the strings of want, in order, from its
// first.
void expect_strings(struct ktest *__kt, const output &out, std::initializer_list<const char *> want)
{
	int n = 0;
	for (const char *s : want)
		KT_EXPECT_STREQ(out.str(n++), s);
}

char *image_copy()
{
	char *image = static_cast<char *>(kmalloc(prog_len(), GFP_KERNEL));
	if (image)
		memcpy(image, exec_test_elf, prog_len());
	return image;
}

// The position-independent form of the test program: based at 0.
void make_pie(char *image)
{
	put<u16>(image, OFF_TYPE, ET_DYN);
	put<u64>(image, OFF_ENTRY, get<u64>(image, OFF_ENTRY) - 0x400000);
	put<u64>(image, PH0 + P_VADDR, 0);
	put<u64>(image, PH0 + P_PADDR, 0);
}

} // namespace

KTEST(exec, static_program_gets_its_arguments_environment_and_auxv)
{
	KT_ASSERT(setup_dir());
	KT_ASSERT(ktest_write_file("/exec_t/prog", exec_test_elf, prog_len(), 0755));
	const char *const argv[] = {"/exec_t/prog", "/exec_t/out1", "hello world", nullptr};
	const char *const envp[] = {"A=1", "B=two", nullptr};
	int status;
	KT_ASSERT_EQ(run("/exec_t/prog", argv, envp, &status), 0);
	KT_EXPECT_EQ(status, 3 << 8);
	output out;
	KT_ASSERT(out.read("/exec_t/out1"));
	expect_strings(KT_CURRENT, out, {"/exec_t/prog", "/exec_t/out1", "hello world", "--", "A=1", "B=two", "--"});
	const char *pagesz = out.str(7);
	KT_ASSERT(pagesz);
	KT_EXPECT_EQ(get<u64>(pagesz, 0), 4096UL);
}

namespace {
// A whole exec record with its file name.
struct exec_event {
	sched_process_exec_record rec;
	char name[256];
};
void probe_exec(void *data, struct task_struct *p, pid_t old_pid, struct varno_binprm *bprm)
{
	static_cast<ktest_trace_capture<exec_event, 4> *>(data)->add([&](exec_event &e) {
		if (sched_process_exec_record_size(bprm->filename) <= sizeof(e))
			sched_process_exec_assign(&e.rec, bprm->filename, p, old_pid);
	});
}
} // namespace

// A successful exec reports the program's whole name, a 200-byte path
// here, and the task's number before and after (the same for a leader).
KTEST(exec, successful_exec_emits_its_trace_event)
{
	KT_ASSERT(setup_dir());
	static char path[201];
	strcpy(path, "/exec_t/");
	memset(path + 8, 'p', 192);
	path[200] = 0;
	KT_ASSERT(ktest_write_file(path, exec_test_elf, prog_len(), 0755));
	ktest_trace_capture<exec_event, 4> events;
	KtestProbe probe(trace_sched_process_exec, probe_exec, &events);
	KT_ASSERT_EQ(probe.result(), 0);
	const char *const argv[] = {path, "/exec_t/out_trace", "x", nullptr};
	const char *const envp[] = {nullptr};
	int status;
	KT_ASSERT_EQ(run(path, argv, envp, &status), 0);
	exec_event e = {};
	KT_ASSERT(events.find([](const exec_event &) { return true; }, &e));
	KT_EXPECT_EQ(e.rec.filename & 0xffff, 20U);
	KT_EXPECT_EQ(e.rec.filename >> 16, 201U);
	KT_EXPECT_STREQ(e.name, path);
	KT_EXPECT(e.rec.pid > 0);
	KT_EXPECT_EQ(e.rec.old_pid, e.rec.pid);
	// A failed exec reports nothing.
	const unsigned long seen = events.seen();
	KT_EXPECT(run("/exec_t/no_such_program", argv, envp, &status) < 0);
	KT_EXPECT_EQ(events.seen(), seen);
}

KTEST(exec, position_independent_program_and_interpreter)
{
	KT_ASSERT(setup_dir());
	char *image = image_copy();
	KT_ASSERT(image);
	make_pie(image);
	KT_ASSERT(ktest_write_file("/exec_t/pie", image, prog_len(), 0755));
	const char *const argv[] = {"/exec_t/pie", "/exec_t/out2", nullptr};
	const char *const envp[] = {nullptr};
	int status;
	KT_EXPECT_EQ(run("/exec_t/pie", argv, envp, &status), 0);
	KT_EXPECT_EQ(status, 2 << 8);
	output out;
	KT_EXPECT(out.read("/exec_t/out2"));
	KT_EXPECT_STREQ(out.str(0), "/exec_t/pie");

	// The fixed-address program names the position-independent one as
	// its interpreter, which then runs with the program's arguments.
	memcpy(image, exec_test_elf, prog_len());
	put<u32>(image, PH1 + P_TYPE, PT_INTERP);
	put<u64>(image, PH1 + P_OFFSET, static_cast<u64>(exec_test_interp - exec_test_elf));
	put<u64>(image, PH1 + P_FILESZ, strlen(exec_test_interp) + 1);
	KT_ASSERT(ktest_write_file("/exec_t/dyn", image, prog_len(), 0755));
	const char *const argv3[] = {"/exec_t/dyn", "/exec_t/out3", "x", "y", nullptr};
	KT_EXPECT_EQ(run("/exec_t/dyn", argv3, envp, &status), 0);
	KT_EXPECT_EQ(status, 4 << 8);
	KT_EXPECT(out.read("/exec_t/out3"));
	KT_EXPECT_STREQ(out.str(0), "/exec_t/dyn");
	KT_EXPECT_STREQ(out.str(3), "y");
	kfree(image);
}

KTEST(exec, script_with_an_interpreter_argument)
{
	KT_ASSERT(setup_dir());
	KT_ASSERT(ktest_write_file("/exec_t/prog", exec_test_elf, prog_len(), 0755));
	static const char script[] = "#!  /exec_t/prog   /exec_t/out4  \t\necho not read\n";
	KT_ASSERT(ktest_write_file("/exec_t/script", script, sizeof(script) - 1, 0755));
	const char *const argv[] = {"ignored-name", "first", "second", nullptr};
	const char *const envp[] = {"E=1", nullptr};
	int status;
	KT_ASSERT_EQ(run("/exec_t/script", argv, envp, &status), 0);
	KT_EXPECT_EQ(status, 5 << 8);
	output out;
	KT_ASSERT(out.read("/exec_t/out4"));
	// interpreter, its argument, the script, then the caller's from the second.
	expect_strings(KT_CURRENT, out, {"/exec_t/prog", "/exec_t/out4", "/exec_t/script", "first", "second", "--", "E=1"});

	// A script whose line names no interpreter, and a nesting too deep.
	static const char empty[] = "#!   \n";
	KT_ASSERT(ktest_write_file("/exec_t/empty", empty, sizeof(empty) - 1, 0755));
	KT_EXPECT_EQ(run("/exec_t/empty", argv, envp, &status), -ENOEXEC);
	static const char self[] = "#!/exec_t/self\n";
	KT_ASSERT(ktest_write_file("/exec_t/self", self, sizeof(self) - 1, 0755));
	KT_EXPECT_EQ(run("/exec_t/self", argv, envp, &status), -ELOOP);
}

namespace {

struct bad_elf {
	const char *what;
	void (*apply)(char *image);
	int result;      // of the exec
	int term_signal; // of the task, when past the point of no return
};

const bad_elf bad_elves[] = {
	{"wrong machine", [](char *i) { put<u16>(i, OFF_MACHINE, 3); }, -ENOEXEC, 0},
	{"relocatable object", [](char *i) { put<u16>(i, OFF_TYPE, 1); }, -ENOEXEC, 0},
	{"program header size", [](char *i) { put<u16>(i, OFF_PHENTSIZE, 32); }, -ENOEXEC, 0},
	{"no program headers", [](char *i) { put<u16>(i, OFF_PHNUM, 0); }, -ENOEXEC, 0},
	{"1171 program headers", [](char *i) { put<u16>(i, OFF_PHNUM, 1171); }, -ENOEXEC, 0},
	{"table past the end of the file", [](char *i) { put<u16>(i, OFF_PHNUM, 1000); }, -EIO, 0},
	{"interpreter path of 1 byte",
	 [](char *i) {
		 put<u32>(i, PH1 + P_TYPE, PT_INTERP);
		 put<u64>(i, PH1 + P_OFFSET, static_cast<u64>(exec_test_interp - exec_test_elf));
		 put<u64>(i, PH1 + P_FILESZ, 1);
	 },
	 -ENOEXEC, 0},
	{"interpreter path of 4097 bytes",
	 [](char *i) {
		 put<u32>(i, PH1 + P_TYPE, PT_INTERP);
		 put<u64>(i, PH1 + P_FILESZ, 4097);
	 },
	 -ENOEXEC, 0},
	{"interpreter path without its zero",
	 [](char *i) {
		 put<u32>(i, PH1 + P_TYPE, PT_INTERP);
		 put<u64>(i, PH1 + P_OFFSET, static_cast<u64>(exec_test_interp - exec_test_elf));
		 put<u64>(i, PH1 + P_FILESZ, strlen(exec_test_interp));
	 },
	 -ENOEXEC, 0},
	{"interpreter path past the end of the file",
	 [](char *i) {
		 put<u32>(i, PH1 + P_TYPE, PT_INTERP);
		 put<u64>(i, PH1 + P_OFFSET, 0x100000);
		 put<u64>(i, PH1 + P_FILESZ, 16);
	 },
	 -EIO, 0},
	{"interpreter path of two header bytes",
	 [](char *i) {
		 put<u32>(i, PH1 + P_TYPE, PT_INTERP);
		 put<u64>(i, PH1 + P_OFFSET, 0);
		 put<u64>(i, PH1 + P_FILESZ, 2); // "\x7f" then 'E': no zero at the end
	 },
	 -ENOEXEC, 0},
	{"file larger than memory",
	 [](char *i) { put<u64>(i, PH0 + P_MEMSZ, get<u64>(i, PH0 + P_FILESZ) - 1); }, -EINVAL, SIGKILL},
	{"segment past the end of the address space",
	 [](char *i) { put<u64>(i, PH0 + P_MEMSZ, 0x7ffffffff000UL); }, -EINVAL, SIGKILL},
	// The mapping itself fails: its error is the exec's.
	{"segment at the end of the address space",
	 [](char *i) {
		 put<u64>(i, PH0 + P_VADDR, 0x7ffffffff000UL);
		 put<u64>(i, OFF_ENTRY, 0x7ffffffff000UL);
	 },
	 -ENOMEM, SIGKILL},
};

} // namespace

KTEST(exec, bad_elf_headers_and_segments_are_refused)
{
	KT_ASSERT(setup_dir());
	char *image = image_copy();
	KT_ASSERT(image);
	const char *const argv[] = {"/exec_t/bad", "/exec_t/out_bad", nullptr};
	const char *const envp[] = {nullptr};
	for (const bad_elf &b : bad_elves) {
		memcpy(image, exec_test_elf, prog_len());
		b.apply(image);
		KT_ASSERT(ktest_write_file("/exec_t/bad", image, prog_len(), 0755));
		int status;
		int ret = run("/exec_t/bad", argv, envp, &status);
		if (ret != b.result || (b.term_signal && (status & 0x7f) != b.term_signal))
			ktest_fail(KT_CURRENT, __FILE__, __LINE__, b.what);
		KT_EXPECT_EQ(ret, b.result);
		if (b.term_signal)
			KT_EXPECT_EQ(status & 0x7f, b.term_signal);
		else
			KT_EXPECT_EQ(status, 0x7f00);
	}

	// A truncated file: the header's first 40 bytes only.
	KT_ASSERT(ktest_write_file("/exec_t/bad", exec_test_elf, 40, 0755));
	int status;
	KT_EXPECT_EQ(run("/exec_t/bad", argv, envp, &status), -ENOEXEC);

	// Interpreters that are a script or a 32-bit program (a whole header
	// buffer long: a shorter interpreter fails its read with -EIO).
	char script[BINPRM_BUF_SIZE + 16];
	memset(script, '#', sizeof(script));
	memcpy(script, "#!/exec_t/prog\n", 15);
	KT_ASSERT(ktest_write_file("/exec_t/iscript", script, sizeof(script), 0755));
	memcpy(image, exec_test_elf, prog_len());
	KT_ASSERT(ktest_write_file("/exec_t/i386", image, prog_len(), 0755));
	static const char *const interps[] = {"/exec_t/iscript", "/exec_t/i386"};
	static const char short_script[] = "#!/exec_t/prog\n";
	KT_ASSERT(ktest_write_file("/exec_t/ishort", short_script, sizeof(short_script) - 1, 0755));
	for (const char *interp : interps) {
		memcpy(image, exec_test_elf, prog_len());
		if (interp == interps[1]) {
			put<u16>(image, OFF_MACHINE, 3);
			KT_ASSERT(ktest_write_file("/exec_t/i386", image, prog_len(), 0755));
			memcpy(image, exec_test_elf, prog_len());
		}
		char *path = image + (exec_test_interp - exec_test_elf);
		memset(path, 0, 32);
		memcpy(path, interp, strlen(interp));
		put<u32>(image, PH1 + P_TYPE, PT_INTERP);
		put<u64>(image, PH1 + P_OFFSET, static_cast<u64>(exec_test_interp - exec_test_elf));
		put<u64>(image, PH1 + P_FILESZ, strlen(interp) + 1);
		KT_ASSERT(ktest_write_file("/exec_t/bad", image, prog_len(), 0755));
		KT_EXPECT_EQ(run("/exec_t/bad", argv, envp, &status), -ELIBBAD);
	}
	memcpy(image, exec_test_elf, prog_len());
	memcpy(image + (exec_test_interp - exec_test_elf), "/exec_t/ishort", 15);
	put<u32>(image, PH1 + P_TYPE, PT_INTERP);
	put<u64>(image, PH1 + P_OFFSET, static_cast<u64>(exec_test_interp - exec_test_elf));
	put<u64>(image, PH1 + P_FILESZ, 15);
	KT_ASSERT(ktest_write_file("/exec_t/bad", image, prog_len(), 0755));
	KT_EXPECT_EQ(run("/exec_t/bad", argv, envp, &status), -EIO);
	kfree(image);
}

KTEST(exec, unknown_formats_missing_files_and_argument_limits)
{
	KT_ASSERT(setup_dir());
	const char *const argv[] = {"x", nullptr};
	const char *const envp[] = {nullptr};
	int status;
	static const char text[] = "just some text\n";
	KT_ASSERT(ktest_write_file("/exec_t/text", text, sizeof(text) - 1, 0755));
	KT_EXPECT_EQ(run("/exec_t/text", argv, envp, &status), -ENOEXEC);
	static const char binary[] = "\x01\x02\x03\x04\x05\x06\x07\x08";
	KT_ASSERT(ktest_write_file("/exec_t/binary", binary, sizeof(binary) - 1, 0755));
	KT_EXPECT_EQ(run("/exec_t/binary", argv, envp, &status), -ENOEXEC);
	KT_EXPECT_EQ(run("/exec_t/no_such_file", argv, envp, &status), -ENOENT);
	KT_EXPECT_EQ(run("/exec_t", argv, envp, &status), -EACCES);
	KT_ASSERT(ktest_write_file("/exec_t/noexec", exec_test_elf, prog_len(), 0644));
	KT_EXPECT_EQ(run("/exec_t/noexec", argv, envp, &status), -EACCES);

	// One string of 131072 bytes with its zero is accepted, one more
	// character is not; and a string area beyond a quarter of the stack
	// limit is refused.
	KT_ASSERT(ktest_write_file("/exec_t/prog", exec_test_elf, prog_len(), 0755));
	constexpr unsigned long max = MAX_ARG_STRLEN;
	char *big = static_cast<char *>(kmalloc(max + 1, GFP_KERNEL));
	KT_ASSERT(big);
	memset(big, 'a', max);
	big[max] = '\0';
	const char *const too_long[] = {"/exec_t/prog", "/exec_t/out5", big, nullptr};
	KT_EXPECT_EQ(run("/exec_t/prog", too_long, envp, &status), -E2BIG);
	big[max - 1] = '\0';
	KT_EXPECT_EQ(run("/exec_t/prog", too_long, envp, &status), 0);
	KT_EXPECT_EQ(status, 3 << 8);

	unsigned long old_stack = current->signal->rlim[RLIMIT_STACK].rlim_cur;
	current->signal->rlim[RLIMIT_STACK].rlim_cur = 400 * 1024;
	const char *many[8] = {"/exec_t/prog", "/exec_t/out6", big, big, nullptr};
	KT_EXPECT_EQ(run("/exec_t/prog", many, envp, &status), -E2BIG);
	current->signal->rlim[RLIMIT_STACK].rlim_cur = old_stack;
	KT_EXPECT_EQ(run("/exec_t/prog", many, envp, &status), 0);
	KT_EXPECT_EQ(status, 4 << 8);
	kfree(big);
}

// ---- Becoming the only thread ------------------------------------------------

extern "C" int de_thread(struct task_struct *tsk);

namespace {

// One process of kernel threads: its leader and two more threads, each
// held in an uninterruptible wait until the test lets it go, so that the
// exec of one of them waits for the others as long as the test wants.
struct ThreadedProcess {
	struct completion leader_go, other_go, other_done;
	// Set by the leader when it starts; its start time is kept apart,
	// since an exec from another thread releases it.
	struct task_struct *leader;
	struct timespec leader_start;
	bool leader_execs, with_other;
	int result, other_result;
	// What the exec'ing thread saw afterwards.
	pid_t old_pid, new_pid, new_tgid;
	bool was_leader, is_leader, alone, same_start;
};

void record_after(ThreadedProcess *p)
{
	p->new_pid = task_pid_vnr(current);
	p->new_tgid = task_tgid_vnr(current);
	p->is_leader = thread_group_leader(current);
	p->alone = thread_group_empty(current);
	p->same_start = current->start_time.tv_sec == p->leader_start.tv_sec &&
			current->start_time.tv_nsec == p->leader_start.tv_nsec;
}

int execing_thread(void *arg)
{
	auto *p = static_cast<ThreadedProcess *>(arg);
	p->old_pid = task_pid_vnr(current);
	p->was_leader = thread_group_leader(current);
	__atomic_store_n(&p->result, de_thread(current), __ATOMIC_RELEASE);
	record_after(p);
	do_exit(7 << 8);
}

int other_thread(void *arg)
{
	auto *p = static_cast<ThreadedProcess *>(arg);
	wait_for_completion(&p->other_go);
	// Another thread's exec is under way: this one may not start its own.
	p->other_result = de_thread(current);
	complete(&p->other_done);
	do_exit(0);
}

int threaded_leader(void *arg)
{
	auto *p = static_cast<ThreadedProcess *>(arg);
	p->leader_start = current->start_time;
	__atomic_store_n(&p->leader, current, __ATOMIC_RELEASE);
	constexpr unsigned long kThread = CLONE_THREAD | CLONE_SIGHAND | CLONE_VM;
	if (p->with_other && kernel_thread(other_thread, p, kThread) <= 0)
		do_exit(1 << 8);
	if (p->leader_execs)
		execing_thread(p);
	if (kernel_thread(execing_thread, p, kThread) <= 0)
		do_exit(1 << 8);
	wait_for_completion(&p->leader_go);
	do_exit(0);
}

// Waits until the process has started and its exec'ing thread waits for
// the others (stage 1) or, as a non-leader, for the old leader (stage 2).
// The bound only turns a hang into a failure.
bool wait_for_exec_stage(ThreadedProcess *p, int stage)
{
	for (int i = 0; i < 100000; i++) {
		struct task_struct *leader = __atomic_load_n(&p->leader, __ATOMIC_ACQUIRE);
		struct signal_struct *sig = leader ? leader->signal : nullptr;
		if (sig && __atomic_load_n(&sig->group_exit_task, __ATOMIC_ACQUIRE) &&
		    (stage == 1 || __atomic_load_n(&sig->notify_count, __ATOMIC_ACQUIRE) < 0))
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return false;
}

// Waits until the exec'ing thread's de_thread has returned. The bound only
// turns a hang into a failure.
bool wait_for_exec_result(ThreadedProcess *p)
{
	for (int i = 0; i < 100000; i++) {
		if (__atomic_load_n(&p->result, __ATOMIC_ACQUIRE) != 1)
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return false;
}

void init_process(ThreadedProcess *p, bool leader_execs, bool with_other)
{
	memset(p, 0, sizeof(*p));
	init_completion(&p->leader_go);
	init_completion(&p->other_go);
	init_completion(&p->other_done);
	p->leader_execs = leader_execs;
	p->with_other = with_other;
	p->result = p->other_result = 1;
}

} // namespace

// A non-leader's exec kills the other threads, waits for the leader to be a
// zombie and takes over its number and start time; meanwhile a second
// exec in the group is refused. The parent sees one exit, the new
// leader's.
KTEST(exec, non_leader_takes_over_the_process)
{
	auto *p = static_cast<ThreadedProcess *>(kmalloc(sizeof(ThreadedProcess), GFP_KERNEL));
	KT_ASSERT(p);
	init_process(p, false, true);
	long pid = kernel_thread(threaded_leader, p, SIGCHLD);
	KT_ASSERT(pid > 0);
	// The exec waits for the other thread first (stage 1), then for the
	// leader (stage 2), each held until let go here.
	KT_ASSERT(wait_for_exec_stage(p, 1));
	complete(&p->other_go);
	wait_for_completion(&p->other_done);
	KT_EXPECT_EQ(p->other_result, -EAGAIN);
	KT_ASSERT(wait_for_exec_stage(p, 2));
	complete(&p->leader_go);
	int status = -1;
	KT_EXPECT_EQ(kernel_wait4(static_cast<pid_t>(pid), &status, 0, nullptr), pid);
	KT_EXPECT_EQ(status, 7 << 8);
	KT_EXPECT_EQ(p->result, 0);
	KT_EXPECT(!p->was_leader);
	KT_EXPECT(p->old_pid != pid);
	KT_EXPECT_EQ(p->new_pid, pid);
	KT_EXPECT_EQ(p->new_tgid, pid);
	KT_EXPECT(p->is_leader);
	KT_EXPECT(p->alone);
	KT_EXPECT(p->same_start);
	kfree(p);
}

// A fatal signal while the exec waits, for the other threads (the leader
// execs) or for the old leader (another thread execs), ends the wait with
// -EAGAIN and nothing taken over.
KTEST(exec, fatal_signal_while_waiting_gives_eagain)
{
	static constexpr struct {
		bool leader_execs;
		int stage;
	} cases[] = {{true, 1}, {false, 2}};
	for (const auto &c : cases) {
		auto *p = static_cast<ThreadedProcess *>(kmalloc(sizeof(ThreadedProcess), GFP_KERNEL));
		KT_ASSERT(p);
		// The leader's exec waits for the other thread, held below.
		init_process(p, c.leader_execs, c.leader_execs);
		long pid = kernel_thread(threaded_leader, p, SIGCHLD);
		KT_ASSERT(pid > 0);
		KT_ASSERT(wait_for_exec_stage(p, c.stage));
		struct task_struct *execer;
		{
			RcuReadGuard rcu;
			execer = c.leader_execs ? p->leader : p->leader->signal->group_exit_task;
			get_task_struct(execer);
		}
		KT_EXPECT_EQ(send_sig(SIGKILL, execer, 1), 0);
		put_task_struct(execer);
		// What it waited for is let go only once the signal has ended the
		// wait: an old leader already gone would let the exec finish.
		KT_EXPECT(wait_for_exec_result(p));
		complete(&p->other_go);
		complete(&p->leader_go);
		int status = -1;
		KT_EXPECT_EQ(kernel_wait4(static_cast<pid_t>(pid), &status, 0, nullptr), pid);
		KT_EXPECT_EQ(p->result, -EAGAIN);
		KT_EXPECT_EQ(p->was_leader, c.leader_execs);
		KT_EXPECT_EQ(p->is_leader, c.leader_execs);
		KT_EXPECT_EQ(p->new_pid, p->old_pid);
		kfree(p);
	}
}

namespace {
// What a successful exec left in the task, seen from its trace event
// (the new image is in place, the exec not yet finished).
struct image_state {
	unsigned int personality;
	unsigned int in_execve;
	unsigned long task_size;
	unsigned long fs, gs;
};
void probe_image(void *data, struct task_struct *p, pid_t, struct varno_binprm *)
{
	static_cast<ktest_trace_capture<image_state, 8> *>(data)->add([&](image_state &e) {
		e.personality = p->personality;
		e.in_execve = p->in_execve;
		e.task_size = p->mm->task_size;
		e.fs = p->thread.fs;
		e.gs = p->thread.gs;
	});
}

// The last image state captured; false when there is none.
bool last_image(ktest_trace_capture<image_state, 8> &events, unsigned long seen, image_state *out)
{
	if (events.seen() != seen + 1)
		return false;
	return events.find([](const image_state &) { return true; }, out);
}

constexpr unsigned int READ_IMPLIES_EXEC_PER = 0x0400000;
constexpr unsigned int ADDR_LIMIT_3GB_PER = 0x8000000;
} // namespace

// Only a program whose stack header leaves out execute keeps data from
// being executable: one without the header, and one whose header asks for
// an executable stack, run with readable-implies-executable. None starts
// with the segment bases of the program before it.
KTEST(exec, stack_header_decides_read_implies_exec)
{
	KT_ASSERT(setup_dir());
	char *image = image_copy();
	KT_ASSERT(image);
	ktest_trace_capture<image_state, 8> events;
	KtestProbe probe(trace_sched_process_exec, probe_image, &events);
	KT_ASSERT_EQ(probe.result(), 0);
	const char *const argv[] = {"/exec_t/stack", "/exec_t/out_stack", nullptr};
	const char *const envp[] = {nullptr};
	struct stack_case {
		u32 type, flags;
		bool read_implies_exec;
	};
	static const stack_case cases[] = {
		{PT_GNU_STACK, PF_R | PF_W, false},
		{PT_GNU_STACK, PF_R | PF_W | PF_X, true},
		{PT_NULL, 0, true},
	};
	for (const stack_case &c : cases) {
		memcpy(image, exec_test_elf, prog_len());
		put<u32>(image, PH1 + P_TYPE, c.type);
		put<u32>(image, PH1 + 4, c.flags);
		KT_ASSERT(ktest_write_file("/exec_t/stack", image, prog_len(), 0755));
		const unsigned long seen = events.seen();
		exec_req req = {"/exec_t/stack", argv, envp, 1};
		req.segment_base = 0x123456789000UL;
		int status;
		KT_ASSERT_EQ(run_req(req, &status), 0);
		KT_EXPECT_EQ(status, 2 << 8);
		image_state e;
		KT_ASSERT(last_image(events, seen, &e));
		KT_EXPECT_EQ((e.personality & READ_IMPLIES_EXEC_PER) != 0, c.read_implies_exec);
		KT_EXPECT_EQ(e.task_size, 0x7ffffffff000UL);
		KT_EXPECT_EQ(e.in_execve, 1U);
		KT_EXPECT_EQ(e.fs, 0UL);
		KT_EXPECT_EQ(e.gs, 0UL);
	}
	kfree(image);
}

// The in-execve mark goes with the exec that set it, failed or not.
KTEST(exec, failed_exec_clears_the_in_execve_mark)
{
	KT_ASSERT(setup_dir());
	const char *const argv[] = {"x", nullptr};
	const char *const envp[] = {nullptr};
	static const char text[] = "just some text\n";
	KT_ASSERT(ktest_write_file("/exec_t/text", text, sizeof(text) - 1, 0755));
	exec_req req = {"/exec_t/text", argv, envp, 1};
	int status;
	KT_EXPECT_EQ(run_req(req, &status), -ENOEXEC);
	KT_EXPECT_EQ(req.in_execve_after, 0);
}

namespace {
// An i386 program of one segment: exit(5) through int $0x80.
constexpr unsigned int ELF32_EHDR = 52, ELF32_PHDR = 32;
constexpr u32 I386_BASE = 0x08048000;
constexpr unsigned char i386_exit5[] = {0xb8, 1, 0, 0, 0, 0xbb, 5, 0, 0, 0, 0xcd, 0x80};
constexpr unsigned int I386_LEN = ELF32_EHDR + ELF32_PHDR + sizeof(i386_exit5);

void make_i386_program(char *image)
{
	memset(image, 0, I386_LEN);
	static const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
	memcpy(image, ident, sizeof(ident));
	put<u16>(image, 16, ET_EXEC);
	put<u16>(image, 18, 3); // EM_386
	put<u32>(image, 20, 1);
	put<u32>(image, 24, I386_BASE + ELF32_EHDR + ELF32_PHDR);
	put<u32>(image, 28, ELF32_EHDR);
	put<u16>(image, 40, ELF32_EHDR);
	put<u16>(image, 42, ELF32_PHDR);
	put<u16>(image, 44, 1);
	char *ph = image + ELF32_EHDR;
	put<u32>(ph, 0, PT_LOAD);
	put<u32>(ph, 4, 0);
	put<u32>(ph, 8, I386_BASE);
	put<u32>(ph, 12, I386_BASE);
	put<u32>(ph, 16, I386_LEN);
	put<u32>(ph, 20, I386_LEN);
	put<u32>(ph, 24, PF_R | PF_X);
	put<u32>(ph, 28, 0x1000);
	memcpy(image + ELF32_EHDR + ELF32_PHDR, i386_exit5, sizeof(i386_exit5));
}
} // namespace

// A 32-bit program's address space ends below 4 GiB, or at 3 GiB with
// the personality's 3 GiB limit; a 64-bit one's at the top of the lower
// half.
KTEST(exec, new_image_gets_the_task_size_of_its_class)
{
	KT_ASSERT(setup_dir());
	char image[I386_LEN];
	make_i386_program(image);
	KT_ASSERT(ktest_write_file("/exec_t/i386_exit", image, I386_LEN, 0755));
	ktest_trace_capture<image_state, 8> events;
	KtestProbe probe(trace_sched_process_exec, probe_image, &events);
	KT_ASSERT_EQ(probe.result(), 0);
	const char *const argv[] = {"/exec_t/i386_exit", nullptr};
	const char *const envp[] = {nullptr};
	struct size_case {
		unsigned int personality;
		unsigned long task_size;
	};
	static const size_case cases[] = {{0, 0xffffe000UL}, {ADDR_LIMIT_3GB_PER, 0xc0000000UL}};
	for (const size_case &c : cases) {
		exec_req req = {"/exec_t/i386_exit", argv, envp, 1};
		req.personality = c.personality;
		const unsigned long seen = events.seen();
		int status;
		KT_ASSERT_EQ(run_req(req, &status), 0);
		KT_EXPECT_EQ(status, 5 << 8);
		image_state e;
		KT_ASSERT(last_image(events, seen, &e));
		KT_EXPECT_EQ(e.task_size, c.task_size);
	}
}

namespace {
// The unsafe bits the credential rules got; the borrowed tracing word is
// taken back before the exec reports itself to a tracer.
void probe_unsafe(void *data, struct task_struct *p, pid_t, struct varno_binprm *bprm)
{
	static_cast<ktest_trace_capture<int, 8> *>(data)->add([&](int &e) { e = bprm->unsafe; });
	p->ptrace = 0;
}
} // namespace

// A tracer that held the trace capability is told apart from one that
// did not; no-new-privileges is marked too.
KTEST(exec, unsafe_bits_name_the_tracer_and_no_new_privileges)
{
	KT_ASSERT(setup_dir());
	KT_ASSERT(ktest_write_file("/exec_t/prog", exec_test_elf, prog_len(), 0755));
	ktest_trace_capture<int, 8> events;
	KtestProbe probe(trace_sched_process_exec, probe_unsafe, &events);
	KT_ASSERT_EQ(probe.result(), 0);
	const char *const argv[] = {"/exec_t/prog", "/exec_t/out_unsafe", nullptr};
	const char *const envp[] = {nullptr};
	// Seized: a traced exec that did not ask for exec events gets no
	// SIGTRAP from it.
	constexpr unsigned int traced = PT_PTRACED | PT_SEIZED;
	struct unsafe_case {
		unsigned int ptrace;
		bool no_new_privs;
		int unsafe;
	};
	static const unsafe_case cases[] = {
		{0, false, 0},
		{traced, false, LSM_UNSAFE_PTRACE},
		{traced | PT_PTRACE_CAP, false, LSM_UNSAFE_PTRACE_CAP},
		{0, true, LSM_UNSAFE_NO_NEW_PRIVS},
	};
	for (const unsafe_case &c : cases) {
		exec_req req = {"/exec_t/prog", argv, envp, 1};
		req.ptrace = c.ptrace;
		req.no_new_privs = c.no_new_privs;
		const unsigned long seen = events.seen();
		int status;
		KT_ASSERT_EQ(run_req(req, &status), 0);
		KT_EXPECT_EQ(status, 2 << 8);
		KT_ASSERT_EQ(events.seen(), seen + 1);
		int unsafe = -1;
		KT_ASSERT(events.find([](const int &) { return true; }, &unsafe));
		KT_EXPECT_EQ(unsafe, c.unsafe);
	}
}

namespace {
// A format that only counts the files it is offered under /exec_t/reg.
constexpr char REG_PREFIX[] = "/exec_t/reg";
atomic_t counted_offers = ATOMIC_INIT(0);
int counting_load(struct varno_binprm *bprm)
{
	if (!strncmp(bprm->filename, REG_PREFIX, sizeof(REG_PREFIX) - 1))
		atomic_inc(&counted_offers);
	return -ENOEXEC;
}
struct varno_binfmt counting_format = {
	.lh = LIST_HEAD_INIT(counting_format.lh),
	.module = nullptr,
	.load_binary = counting_load,
	.load_shlib = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
};
struct varno_binfmt loaderless_format = {
	.lh = LIST_HEAD_INIT(loaderless_format.lh),
	.module = nullptr,
	.load_binary = nullptr,
	.load_shlib = nullptr,
	.core_dump = nullptr,
	.min_coredump = 0,
};
} // namespace

// A format inserted at the head is asked first, and one that declines
// leaves the file to the next; a format without a loader is refused and
// stays off the list.
KTEST(exec, format_registry_order_and_a_format_without_a_loader)
{
	KT_ASSERT(setup_dir());
	__register_binfmt(&loaderless_format, 1);
	KT_EXPECT(list_empty(&loaderless_format.lh));
	__register_binfmt(&counting_format, 1);
	ScopeExit unregister([] { unregister_binfmt(&counting_format); });
	atomic_set(&counted_offers, 0);

	KT_ASSERT(ktest_write_file("/exec_t/reg_prog", exec_test_elf, prog_len(), 0755));
	const char *const argv[] = {"/exec_t/reg_prog", "/exec_t/out_reg", nullptr};
	const char *const envp[] = {nullptr};
	int status;
	KT_ASSERT_EQ(run("/exec_t/reg_prog", argv, envp, &status), 0);
	KT_EXPECT_EQ(status, 2 << 8);
	KT_EXPECT_EQ(atomic_read(&counted_offers), 1);

	// Nobody takes text: every format is asked once, this one first.
	static const char text[] = "plain words\n";
	KT_ASSERT(ktest_write_file("/exec_t/reg_text", text, sizeof(text) - 1, 0755));
	KT_EXPECT_EQ(run("/exec_t/reg_text", argv, envp, &status), -ENOEXEC);
	KT_EXPECT_EQ(atomic_read(&counted_offers), 2);
}
