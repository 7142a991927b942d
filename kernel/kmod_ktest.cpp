// User-mode helpers and module requests with real programs on the root
// file system: the three wait modes and their results, disabling while a
// helper runs, a killed waiter, the module loader's arguments and
// environment, refused module names, and the orderly power-off's program.
#include <asm/msr.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/signal.h>
#include <uapi/varno/wait.h>
#include <varno/completion.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/kmod.h>
#include <varno/printk.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/reboot.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/syslog.h>
#include <varno/syscalls.h>
#include <varno/timer.h>
#include <varno/uaccess.h>

#include "exit.h"

extern "C" {
extern const char exec_test_elf[], exec_test_elf_end[];
extern const char umh_test_elf[], umh_test_elf_end[];
extern char poweroff_cmd[];
extern int max_threads;
}

namespace {

// The exec tests' recorder: writes its arguments, "--", its environment,
// "--" and the page size to the file argv[1] names; exits with argc.
constexpr const char *RECORDER = "/kmod_t/rec";
// Exits with 1 when run alone; pauses until killed with any argument.
constexpr const char *PAUSER = "/kmod_t/pause";

char *envp_none[] = {nullptr};

void remove_file(const char *path)
{
	KernelAddrLimitGuard ds;
	sys_unlink(path);
}

bool file_exists(const char *path)
{
	KernelAddrLimitGuard ds;
	return sys_access(path, 0) == 0;
}

// Writes the programs once: a later rewrite could find one still being
// run by a helper of an earlier test (and be refused).
bool setup_programs()
{
	static bool written;
	if (written)
		return true;
	{
		KernelAddrLimitGuard ds;
		long r = sys_mkdir("/kmod_t", 0755);
		if (r != 0 && r != -EEXIST)
			return false;
	}
	written = ktest_write_file(RECORDER, exec_test_elf, static_cast<unsigned long>(exec_test_elf_end - exec_test_elf),
			     0755) &&
		  ktest_write_file(PAUSER, umh_test_elf, static_cast<unsigned long>(umh_test_elf_end - umh_test_elf), 0755);
	return written;
}

// The recorder's output.
struct output : KtestStrings {
	// Complete once both "--" separators and the 8-byte page size are in.
	bool complete() const
	{
		int seps = 0;
		long pos = 0;
		while (pos < len && seps < 2) {
			if (!strcmp(buf + pos, "--"))
				seps++;
			pos += static_cast<long>(strlen(buf + pos)) + 1;
		}
		return seps == 2 && len - pos >= 8;
	}
};

// Waits for a recorder that runs on its own to finish its output. Polls
// the state, with a ceiling far beyond any machine's load.
bool wait_for_output(const char *path, output *out)
{
	for (unsigned long end = jiffies + 60 * HZ; time_before(jiffies, end);) {
		if (out->read(path) && out->complete())
			return true;
		schedule_timeout_uninterruptible(1);
	}
	return false;
}

// A helper request made by a kernel thread of its own, so that the test
// can kill the waiter or go on while the waiter is blocked.
struct waiter {
	const char *path;
	char *argv[3];
	int wait;
	int result;
	struct task_struct *self;
	// Completed by the helper task itself, before its exec.
	struct completion started;
	struct task_struct *helper;
	// The bounding set the helper's credentials got.
	kernel_cap_t bset;
	// Counts the frees of the record; completed at each.
	int frees;
	struct completion freed;
};

int note_helper(struct subprocess_info *info, struct cred *new_cred)
{
	auto *w = static_cast<waiter *>(info->data);
	get_task_struct(current);
	w->helper = current;
	w->bset = new_cred->cap_bset;
	complete(&w->started);
	return 0;
}

void note_free(struct subprocess_info *info)
{
	auto *w = static_cast<waiter *>(info->data);
	__atomic_add_fetch(&w->frees, 1, __ATOMIC_ACQ_REL);
	complete(&w->freed);
}

int waiter_thread(void *data)
{
	auto *w = static_cast<waiter *>(data);
	get_task_struct(current);
	w->self = current;
	struct subprocess_info *info =
		call_usermodehelper_setup(w->path, w->argv, envp_none, GFP_KERNEL, note_helper, note_free, w);
	w->result = info ? call_usermodehelper_exec(info, w->wait) : -ENOMEM;
	do_exit(0);
}

// Starts the waiter on the pausing program; 0 or the fork's error.
long start_waiter(waiter *w, int wait)
{
	memset(w, 0, sizeof(*w));
	w->path = PAUSER;
	w->argv[0] = const_cast<char *>(PAUSER);
	w->argv[1] = const_cast<char *>("wait");
	w->wait = wait;
	w->result = 1;
	init_completion(&w->started);
	init_completion(&w->freed);
	return kernel_thread(waiter_thread, w, SIGCHLD);
}

void reap(long pid)
{
	int status;
	KernelAddrLimitGuard ds;
	kernel_wait4(static_cast<pid_t>(pid), &status, __WALL, nullptr);
}

} // namespace

KTEST(kmod, each_wait_mode_returns_its_result)
{
	KT_ASSERT(setup_programs());

	// Wait for the exit: the raw wait status, exit code 1 as 256.
	char *alone[] = {const_cast<char *>(PAUSER), nullptr};
	KT_EXPECT_EQ(call_usermodehelper(PAUSER, alone, envp_none, UMH_WAIT_PROC), 256);
	KT_EXPECT_EQ(call_usermodehelper(PAUSER, alone, envp_none, UMH_WAIT_PROC | UMH_KILLABLE), 256);

	// Wait for the exec only, and not at all: the program runs on.
	struct {
		int wait;
		const char *out;
	} modes[] = {{UMH_WAIT_EXEC, "/kmod_t/exec.out"}, {UMH_NO_WAIT, "/kmod_t/nowait.out"}};
	for (auto &m : modes) {
		remove_file(m.out);
		char *argv[] = {const_cast<char *>(RECORDER), const_cast<char *>(m.out), nullptr};
		char *envp[] = {const_cast<char *>("MODE=x"), nullptr};
		KT_EXPECT_EQ(call_usermodehelper(RECORDER, argv, envp, m.wait), 0);
		output out;
		KT_ASSERT(wait_for_output(m.out, &out));
		KT_EXPECT_STREQ(out.str(0), RECORDER);
		KT_EXPECT_STREQ(out.str(1), m.out);
		KT_EXPECT_STREQ(out.str(2), "--");
		KT_EXPECT_STREQ(out.str(3), "MODE=x");
	}

	// A program that cannot start: the exec's error for both waiting
	// modes; NULL path is refused outright.
	char *missing[] = {const_cast<char *>("/kmod_t/none"), nullptr};
	KT_EXPECT_EQ(call_usermodehelper("/kmod_t/none", missing, envp_none, UMH_WAIT_EXEC), -ENOENT);
	KT_EXPECT_EQ(call_usermodehelper("/kmod_t/none", missing, envp_none, UMH_WAIT_PROC), -ENOENT);
	KT_EXPECT_EQ(call_usermodehelper(nullptr, missing, envp_none, UMH_WAIT_PROC), -EINVAL);
}

KTEST(kmod, disabled_helpers_and_disabling_while_one_runs)
{
	KT_ASSERT(setup_programs());
	char *alone[] = {const_cast<char *>(PAUSER), nullptr};

	KT_EXPECT_EQ(__usermodehelper_disable(UMH_ENABLED), -EINVAL);
	// Disabled with nothing running: at once, and nothing starts.
	KT_ASSERT_EQ(__usermodehelper_disable(UMH_DISABLED), 0);
	KT_EXPECT_EQ(call_usermodehelper(PAUSER, alone, envp_none, UMH_WAIT_PROC), -EBUSY);
	KT_EXPECT_EQ(usermodehelper_read_trylock(), -EAGAIN);
	KT_EXPECT_EQ(usermodehelper_read_lock_wait(0), 0L);
	KT_EXPECT_EQ(usermodehelper_read_lock_wait(-1), static_cast<long>(-EINVAL));
	usermodehelper_enable();
	KT_ASSERT_EQ(usermodehelper_read_trylock(), 0);
	usermodehelper_read_unlock();
	KT_ASSERT(usermodehelper_read_lock_wait(HZ) > 0);
	usermodehelper_read_unlock();

	// A helper inside the exec path keeps disabling from succeeding: after
	// its 5 seconds it fails and leaves helpers enabled.
	static waiter w;
	long pid = start_waiter(&w, UMH_WAIT_PROC);
	KT_ASSERT(pid > 0);
	wait_for_completion(&w.started);
	KT_EXPECT_EQ(__usermodehelper_disable(UMH_DISABLED), -EAGAIN);
	KT_EXPECT_EQ(call_usermodehelper(PAUSER, alone, envp_none, UMH_WAIT_PROC), 256);

	send_sig(SIGKILL, w.helper, 1);
	reap(pid);
	put_task_struct(w.self);
	// Killed by SIGKILL: the wait status says so.
	KT_EXPECT_EQ(w.result, SIGKILL);
	KT_EXPECT_EQ(w.frees, 1);
	put_task_struct(w.helper);
	KT_EXPECT_EQ(__usermodehelper_disable(UMH_DISABLED), 0);
	usermodehelper_enable();
}

KTEST(kmod, killed_waiter_leaves_the_record_to_the_helper_side)
{
	KT_ASSERT(setup_programs());
	static waiter w;
	long pid = start_waiter(&w, UMH_WAIT_PROC | UMH_KILLABLE);
	KT_ASSERT(pid > 0);
	wait_for_completion(&w.started);

	// The waiter returns at once with the wait's error; the helper still
	// runs and the record is still in use.
	send_sig(SIGKILL, w.self, 1);
	reap(pid);
	put_task_struct(w.self);
	KT_EXPECT_EQ(w.result, -ERESTARTSYS);
	KT_EXPECT_EQ(__atomic_load_n(&w.frees, __ATOMIC_ACQUIRE), 0);

	// When the helper ends, its side frees the record, once.
	send_sig(SIGKILL, w.helper, 1);
	wait_for_completion(&w.freed);
	put_task_struct(w.helper);
	KT_EXPECT_EQ(__atomic_load_n(&w.frees, __ATOMIC_ACQUIRE), 1);
	// Nothing of the request is left running: disabling succeeds at once.
	KT_EXPECT_EQ(__usermodehelper_disable(UMH_DISABLED), 0);
	usermodehelper_enable();
	KT_EXPECT_EQ(__atomic_load_n(&w.frees, __ATOMIC_ACQUIRE), 1);
}

KTEST(kmod, module_loader_gets_the_name_as_one_argument)
{
	KT_ASSERT(setup_programs());
	// The loader is a script whose interpreter is the recorder: the
	// recorder's output file comes first, then the script's arguments.
	const char script[] = "#!/kmod_t/rec /kmod_t/modprobe.out\n";
	KT_ASSERT(ktest_write_file("/kmod_t/modprobe", script, sizeof(script) - 1, 0755));
	char saved[sizeof(modprobe_path)];
	strlcpy(saved, modprobe_path, sizeof(saved));
	strlcpy(modprobe_path, "/kmod_t/modprobe", sizeof(modprobe_path));

	remove_file("/kmod_t/modprobe.out");
	// Waiting: the loader's wait status (the recorder exits with argc 6).
	KT_EXPECT_EQ(request_module("fs-%s", "kt"), 6 << 8);
	output out;
	KT_EXPECT(wait_for_output("/kmod_t/modprobe.out", &out));
	const char *const expected[] = {"/kmod_t/rec", "/kmod_t/modprobe.out", "/kmod_t/modprobe", "-q", "--",
					"fs-kt", "--", "HOME=/", "TERM=varno",
					"PATH=/sbin:/usr/sbin:/bin:/usr/bin", "--"};
	for (int i = 0; i < static_cast<int>(ARRAY_SIZE(expected)); i++)
		KT_EXPECT_STREQ(out.str(i), expected[i]);

	// Not waiting: started, and the loader runs on its own.
	remove_file("/kmod_t/modprobe.out");
	KT_EXPECT_EQ(request_module_nowait("crypto-%s", "kt2"), 0);
	KT_EXPECT(wait_for_output("/kmod_t/modprobe.out", &out));
	KT_EXPECT_STREQ(out.str(5), "crypto-kt2");

	// Names from outside that would mislead the loader never reach it.
	remove_file("/kmod_t/modprobe.out");
	KT_EXPECT_EQ(request_module("fs-%s", "a b"), -EINVAL);
	KT_EXPECT_EQ(request_module("%s", "-v"), -EINVAL);
	KT_EXPECT_EQ(request_module("nls_%s", "../x"), -EINVAL);
	KT_EXPECT_EQ(request_module("%s", ""), -EINVAL);
	KT_EXPECT_EQ(request_module("fs-%s", "x\n"), -EINVAL);
	char long_name[80];
	memset(long_name, 'n', sizeof(long_name) - 1);
	long_name[sizeof(long_name) - 1] = '\0';
	KT_EXPECT_EQ(request_module("fs-%s", long_name), -ENAMETOOLONG);
	KT_EXPECT(!file_exists("/kmod_t/modprobe.out"));

	// An empty loader path turns requests off: success, nothing run.
	modprobe_path[0] = '\0';
	KT_EXPECT_EQ(request_module("fs-%s", "kt"), 0);
	KT_EXPECT(!file_exists("/kmod_t/modprobe.out"));
	strlcpy(modprobe_path, saved, sizeof(modprobe_path));
}

KTEST(kmod, orderly_power_off_runs_its_command_split_into_words)
{
	KT_ASSERT(setup_programs());
	char saved[256];
	strlcpy(saved, poweroff_cmd, sizeof(saved));
	remove_file("/kmod_t/poweroff.out");
	strlcpy(poweroff_cmd, "/kmod_t/rec  /kmod_t/poweroff.out now", 256);
	// Not forced: the program is the whole power-off.
	KT_EXPECT_EQ(orderly_poweroff(false), 0);
	output out;
	KT_EXPECT(wait_for_output("/kmod_t/poweroff.out", &out));
	const char *const expected[] = {"/kmod_t/rec", "/kmod_t/poweroff.out", "now", "--", "HOME=/",
					"PATH=/sbin:/bin:/usr/sbin:/usr/bin", "--"};
	for (int i = 0; i < static_cast<int>(ARRAY_SIZE(expected)); i++)
		KT_EXPECT_STREQ(out.str(i), expected[i]);
	strlcpy(poweroff_cmd, saved, 256);
}

namespace {

int write_cap_sysctl(kernel_cap_t *set, const char *text)
{
	struct ctl_table t = {"bset", set, 2 * sizeof(unsigned long), 0600, nullptr, proc_cap_handler};
	size_t len = strlen(text);
	loff_t pos = 0;
	KernelAddrLimitGuard ds;
	return proc_cap_handler(&t, 1, const_cast<char *>(text), &len, &pos);
}

// The bounding set of a helper started now.
kernel_cap_t helper_bset()
{
	static waiter w;
	long pid = start_waiter(&w, UMH_WAIT_PROC);
	if (pid < 0)
		return CAP_EMPTY_SET;
	wait_for_completion(&w.started);
	send_sig(SIGKILL, w.helper, 1);
	reap(pid);
	put_task_struct(w.self);
	put_task_struct(w.helper);
	return w.bset;
}

} // namespace

KTEST(kmod, capability_masks_only_ever_shrink)
{
	KT_ASSERT(setup_programs());
	kernel_cap_t saved = usermodehelper_bset;
	KT_ASSERT_EQ(helper_bset().cap[0] & (1u << CAP_SETPCAP), 1u << CAP_SETPCAP);

	// Without bit 8 (CAP_SETPCAP): later helpers lose it.
	KT_ASSERT_EQ(write_cap_sysctl(&usermodehelper_bset, "4294967039 63"), 0);
	KT_EXPECT_EQ(usermodehelper_bset.cap[0], 0xfffffeffu);
	KT_EXPECT_EQ(helper_bset().cap[0] & (1u << CAP_SETPCAP), 0u);
	// Writing every bit again adds nothing back.
	KT_ASSERT_EQ(write_cap_sysctl(&usermodehelper_bset, "4294967295 63"), 0);
	KT_EXPECT_EQ(usermodehelper_bset.cap[0], 0xfffffeffu);
	KT_EXPECT_EQ(usermodehelper_bset.cap[1], 0x3fu);
	KT_EXPECT_EQ(helper_bset().cap[0] & (1u << CAP_SETPCAP), 0u);
	// Only the two sets may be named.
	kernel_cap_t other = CAP_FULL_SET;
	KT_EXPECT_EQ(write_cap_sysctl(&other, "0 0"), -EINVAL);
	usermodehelper_bset = saved;
}

KTEST(kmod, requests_over_the_limit_fail_and_say_so_five_times_at_most)
{
	// With max_threads 1 the limit is 0: every request is one too many.
	// Nothing here sleeps, so no other task forks meanwhile.
	const char *line = "request_module: runaway loop modprobe kt-runaway";
	int before = ktest_log_count(line);
	int saved = max_threads;
	max_threads = 1;
	int results[7];
	for (int &r : results)
		r = request_module("kt-runaway");
	max_threads = saved;
	for (int r : results)
		KT_EXPECT_EQ(r, -ENOMEM);
	// The message is capped for the whole boot; nothing else runs away.
	KT_EXPECT_EQ(before, 0);
	KT_EXPECT_EQ(ktest_log_count(line), 5);
	// Within the limit again: the request goes to the loader.
	KT_EXPECT(request_module("kt-runaway") != -ENOMEM);
}

// Guest instructions (under -icount the time-stamp counter counts them) of
// one helper run of a small static program, from the request to its exit
// status.
KTEST(kmod_bench, helper_run_of_a_static_program)
{
	KT_ASSERT(setup_programs());
	constexpr unsigned long rounds = 20;
	char *alone[] = {const_cast<char *>(PAUSER), nullptr};
	// The first run reads the program into the page cache.
	KT_ASSERT_EQ(call_usermodehelper(PAUSER, alone, envp_none, UMH_WAIT_PROC), 256);
	u64 start = native_read_tsc();
	for (unsigned long i = 0; i < rounds; i++)
		KT_ASSERT_EQ(call_usermodehelper(PAUSER, alone, envp_none, UMH_WAIT_PROC), 256);
	u64 spent = native_read_tsc() - start;
	printk(KERN_INFO "bench: user-mode helper run of a static program: %lu instructions\n", static_cast<unsigned long>(spent / rounds));
}
