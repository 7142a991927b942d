// The core-dump driver. A thread killed by a signal whose default action
// dumps core stops every other user of its address space, works out from
// core_pattern where the core goes (a file, or a handler program reading a
// pipe), and lets the writer of the format that loaded the process produce
// it through dump_emit, dump_skip and dump_align.
#include <asm/syscall.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/stat.h>
#include <varno/audit.h>
#include <varno/atomic.h>
#include <varno/binfmts.h>
#include <varno/completion.h>
#include <varno/coredump.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fdtable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/gfp.h>
#include <varno/kmod.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/mutex.h>
#include <varno/nsproxy.h>
#include <varno/pipe_fs_i.h>
#include <varno/printk.h>
#include <varno/rcupdate.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/user_namespace.h>
#include <varno/utsname.h>

extern "C" {
char core_pattern[CORENAME_MAX_SIZE] = "core";
int core_uses_pid;
unsigned int core_pipe_limit;
}

namespace {

// The dump mode's bits in the address space's flag word.
constexpr unsigned long DUMPABLE_MASK = 3;
// The bit of the exit code that reports a written core.
constexpr int EXIT_CORE_DUMPED = 0x80;
constexpr size_t ZEROES_SIZE = 4096;

// A starting hint for the expansion buffer, raised to the largest size
// ever needed; read and written without a lock.
int core_name_size = CORENAME_MAX_SIZE;
// Dumps to handler programs in progress.
atomic_t core_dump_count = ATOMIC_INIT(0);
// What dump_skip writes where the output cannot seek.
const char zeroes[ZEROES_SIZE] = {};

// The expanded pattern: a file name, or the handler's words each ended by
// a zero byte.
struct core_name {
	char *corename = nullptr;
	size_t used = 0;
	size_t size = 0;
	int argc = 0;
	~core_name() { kfree(corename); }
};

// Whether the pattern uses the specifier c (a "%%" is not one).
bool pattern_uses(const char *pattern, char c)
{
	for (const char *p = pattern; *p; p++) {
		if (*p != '%')
			continue;
		if (!*++p)
			break;
		if (*p == c)
			return true;
	}
	return false;
}

// Expands the pattern (copied first, since a writer may change it while
// we read): 1 for a handler, 0 for a file, or a negative error.
int format_corename(struct core_name *cn, const struct coredump_params *cprm)
{
	char pattern[CORENAME_MAX_SIZE];
	strlcpy(pattern, core_pattern, sizeof(pattern));

	char hostname[sizeof(utsname()->nodename)];
	{
		ReadSemGuard guard(uts_sem);
		strlcpy(hostname, utsname()->nodename, sizeof(hostname));
	}
	char comm[TASK_COMM_LEN];
	get_task_comm(comm, current);

	const struct cred *cred = current_cred();
	struct core_name_facts facts = {
		.pid = task_tgid_vnr(current),
		.global_pid = task_tgid_nr(current),
		.uid = from_kuid(&init_user_ns, cred->uid),
		.gid = from_kgid(&init_user_ns, cred->gid),
		.dumpable = static_cast<int>(cprm->mm_flags & DUMPABLE_MASK),
		.signr = cprm->siginfo->si_signo,
		.time = get_seconds(),
		.hostname = hostname,
		.comm = comm,
		.exe_path = nullptr,
		.core_limit = rlimit(RLIMIT_CORE),
		.core_uses_pid = core_uses_pid != 0,
	};

	// %E: the executable's path, into a page of its own.
	char *path_page = nullptr;
	if (pattern_uses(pattern, 'E')) {
		if (struct file *exe = get_mm_exe_file(current->mm)) {
			path_page = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
			char *path = path_page ? d_path(&exe->f_path, path_page, PAGE_SIZE) : ERR_PTR<char>(-ENOMEM);
			fput(exe);
			if (IS_ERR(path)) {
				if (path_page)
					free_page(reinterpret_cast<unsigned long>(path_page));
				return static_cast<int>(PTR_ERR(path));
			}
			facts.exe_path = path;
		}
	}

	int ret = -ENOMEM;
	size_t size = static_cast<size_t>(__atomic_load_n(&core_name_size, __ATOMIC_RELAXED));
	for (;;) {
		char *buf = static_cast<char *>(kmalloc(size, GFP_KERNEL));
		if (!buf)
			break;
		kfree(cn->corename);
		cn->corename = buf;
		cn->size = ksize(buf);
		size_t needed = 0;
		bool is_pipe = false;
		long used = core_pattern_expand(pattern, &facts, cn->corename, cn->size, &needed, &cn->argc, &is_pipe);
		if (used >= 0) {
			// The zero ending the last word is not counted.
			cn->used = static_cast<size_t>(used) - 1;
			ret = is_pipe ? 1 : 0;
			break;
		}
		// Grow to exactly what is needed and format again.
		size = needed;
		if (size > static_cast<size_t>(__atomic_load_n(&core_name_size, __ATOMIC_RELAXED)))
			__atomic_store_n(&core_name_size, static_cast<int>(size), __ATOMIC_RELAXED);
	}
	if (path_page)
		free_page(reinterpret_cast<unsigned long>(path_page));
	return ret;
}

// Kills one thread group for the dump; siglock held. Returns the threads
// that will stop in exit_mm.
int zap_process(struct task_struct *start, int exit_code)
{
	int nr = 0;
	start->signal->group_exit_code = exit_code;
	start->signal->group_stop_count = 0;
	struct task_struct *t = start;
	do {
		task_clear_jobctl_pending(t, JOBCTL_PENDING_MASK);
		if (t != current && t->mm) {
			sigaddset(&t->pending.signal, SIGKILL);
			signal_wake_up(t, true);
			nr++;
		}
		t = next_thread_in_group(t);
	} while (t != start);
	return nr;
}

// Stops every other user of mm; the mm's write lock is held. Returns the
// number of threads to wait for, or -EAGAIN when a group exit is already
// under way.
int zap_threads(struct task_struct *tsk, struct mm_struct *mm, struct core_state *core_state, int exit_code)
{
	int nr = -EAGAIN;
	{
		SpinLockIrqGuard guard(tsk->sighand->siglock);
		if (!signal_group_exit(tsk->signal)) {
			mm->core_state = core_state;
			nr = zap_process(tsk, exit_code);
			tsk->signal->group_exit_task = tsk;
			// Only SIGKILL is delivered from now on.
			tsk->signal->flags = SIGNAL_GROUP_COREDUMP;
			clear_tsk_thread_flag(tsk, TIF_SIGPENDING);
		}
	}
	if (nr < 0)
		return nr;

	tsk->flags |= PF_DUMPCORE;
	if (atomic_read(&mm->mm_users) == nr + 1)
		return nr;

	// Other processes share the address space (clone without a thread
	// group): they die too.
	RcuReadGuard rcu;
	struct task_struct *g;
	for_each_process(g) {
		if (g == tsk->group_leader || (g->flags & PF_KTHREAD))
			continue;
		struct task_struct *p = g;
		struct task_struct *found = nullptr;
		do {
			if (p->mm) {
				found = p;
				break;
			}
			p = next_thread_in_group(p);
		} while (p != g);
		if (!found || found->mm != mm)
			continue;
		unsigned long flags;
		if (__lock_task_sighand(found, &flags)) {
			SpinLockIrqSaveGuard guard(found->sighand->siglock, adopt_lock, flags);
			nr += zap_process(found, exit_code);
			found->signal->flags = SIGNAL_GROUP_EXIT;
		}
	}
	return nr;
}

int coredump_wait(int exit_code, struct core_state *core_state)
{
	struct task_struct *tsk = current;
	struct mm_struct *mm = tsk->mm;
	int core_waiters = -EBUSY;

	init_completion(&core_state->startup);
	core_state->dumper.task = tsk;
	core_state->dumper.next = nullptr;

	{
		WriteSemGuard guard(mm->mmap_sem);
		if (!mm->core_state)
			core_waiters = zap_threads(tsk, mm, core_state, exit_code);
		if (core_waiters > 0)
			__atomic_store_n(&core_state->nr_threads, core_waiters, __ATOMIC_RELEASE);
	}

	if (core_waiters > 0) {
		wait_for_completion(&core_state->startup);
		// Each thread has joined the chain; the writer reads their saved
		// registers, so they must be off their processors.
		for (struct core_thread *ptr = core_state->dumper.next; ptr; ptr = ptr->next)
			wait_task_inactive(ptr->task, 0);
	}
	return core_waiters;
}

void coredump_finish(struct mm_struct *mm, bool core_dumped)
{
	{
		SpinLockIrqGuard guard(current->sighand->siglock);
		if (core_dumped && !__fatal_signal_pending(current))
			current->signal->group_exit_code |= EXIT_CORE_DUMPED;
		current->signal->group_exit_task = nullptr;
		current->signal->flags = SIGNAL_GROUP_EXIT;
	}

	struct core_thread *next = mm->core_state->dumper.next;
	while (struct core_thread *curr = next) {
		next = curr->next;
		struct task_struct *task = curr->task;
		// The waiter's record lives on its stack: once task is cleared it
		// may return and the record is gone.
		__atomic_store_n(&curr->task, nullptr, __ATOMIC_SEQ_CST);
		wake_up_process(task);
	}
	mm->core_state = nullptr;
}

// Run in the handler process before its program: its standard input is
// the read end of a new pipe whose write end the dumper keeps, and its
// own crashes must not start another handler (RLIMIT_CORE 1).
int umh_pipe_setup(struct subprocess_info *info, struct cred *)
{
	auto *cprm = static_cast<struct coredump_params *>(info->data);
	struct file *files[2];
	int err = create_pipe_files(files, 0);
	if (err)
		return err;
	cprm->file = files[1];
	err = replace_fd(0, files[0], 0);
	fput(files[0]);
	current->signal->rlim[RLIMIT_CORE] = {1, 1};
	return err < 0 ? err : 0;
}

// Waits until the handler has read the whole core and closed its end.
void wait_for_dump_helpers(struct file *file)
{
	struct pipe_inode_info *pipe = file_inode(file)->i_pipe;
	MutexGuard guard(pipe->mutex);
	pipe->readers++;
	pipe->writers--;
	wake_up_interruptible_sync(&pipe->wait);
	kill_fasync(&pipe->fasync_readers, SIGIO, POLL_IN);
	while (pipe->readers > 1 && !signal_pending(current))
		pipe_wait(pipe);
	pipe->readers--;
	pipe->writers++;
}

// The handler words as an argument vector pointing into the name.
char **handler_argv(struct core_name *cn)
{
	auto **argv = static_cast<char **>(kmalloc(sizeof(char *) * (static_cast<size_t>(cn->argc) + 1), GFP_KERNEL));
	if (!argv)
		return nullptr;
	char *p = cn->corename;
	for (int i = 0; i < cn->argc; i++) {
		argv[i] = p;
		p += strlen(p) + 1;
	}
	argv[cn->argc] = nullptr;
	return argv;
}

// Starts the handler with the pipe on its standard input. True when it
// runs; cprm->file is then the pipe's write end.
bool start_handler(struct core_name *cn, struct coredump_params *cprm)
{
	char **argv = handler_argv(cn);
	if (!argv) {
		pr_warn("%s failed to allocate memory\n", "do_coredump");
		return false;
	}
	int ret = -ENOMEM;
	if (struct subprocess_info *sub_info = call_usermodehelper_setup(cn->argc ? argv[0] : nullptr, argv, nullptr,
									 GFP_KERNEL, umh_pipe_setup, nullptr, cprm))
		ret = call_usermodehelper_exec(sub_info, UMH_WAIT_EXEC);
	kfree(argv);
	if (ret) {
		// The words, each ended by a zero, read back as one line.
		for (size_t i = 0; i < cn->used; i++)
			if (!cn->corename[i])
				cn->corename[i] = ' ';
		pr_info("Core dump to |%s pipe failed\n", cn->corename);
		// The set-up may have run before the program failed to start.
		if (cprm->file)
			filp_close(cprm->file, nullptr);
		cprm->file = nullptr;
		return false;
	}
	return cprm->file != nullptr;
}

// Opens the core file; null when the dump is to be given up.
struct file *open_core_file(struct core_name *cn, bool need_suid_safe)
{
	if (need_suid_safe && cn->corename[0] != '/') {
		pr_warn("Pid %d(%s) can only dump core to fully qualified path!\n", task_tgid_vnr(current),
			current->comm);
		pr_warn("Skipping core dump\n");
		return nullptr;
	}
	int open_flags = O_CREAT | O_RDWR | O_NOFOLLOW | O_LARGEFILE | (need_suid_safe ? O_EXCL : 0);
	struct file *file = filp_open(cn->corename, open_flags, 0600);
	if (IS_ERR(file))
		return nullptr;
	struct inode *inode = file_inode(file);
	// Never write through a second name, into something that is not a
	// regular file, or into another user's file.
	bool ok = inode->i_nlink <= 1 && !d_unhashed(file->f_path.dentry) && S_ISREG(inode->i_mode) &&
		  uid_eq(inode->i_uid, current_fsuid()) && (file->f_mode & FMODE_CAN_WRITE) &&
		  do_truncate(file->f_path.dentry, 0, 0, file) == 0;
	if (!ok) {
		filp_close(file, nullptr);
		return nullptr;
	}
	return file;
}

// Writes the core through the format's writer. True when it reports a
// dumped core.
bool write_core(struct varno_binfmt *binfmt, struct coredump_params *cprm, bool is_pipe)
{
	if (signal_pending(current))
		return false;
	struct super_block *sb = is_pipe ? nullptr : file_inode(cprm->file)->i_sb;
	if (sb)
		sb_start_write(sb);
	bool dumped = binfmt->core_dump(cprm) != 0;
	if (sb)
		sb_end_write(sb);
	return dumped;
}

// Writes the core through cprm->file with a file table of its own (so that
// no descriptor the dump holds is another thread's), waits for a pipe
// handler when core_pipe_limit asks, and closes the file.
bool write_and_close(struct varno_binfmt *binfmt, struct coredump_params *cprm, bool is_pipe)
{
	struct files_struct *displaced;
	bool dumped = false;
	if (!unshare_files(&displaced)) {
		if (displaced)
			put_files_struct(displaced);
		dumped = write_core(binfmt, cprm, is_pipe);
		if (is_pipe && core_pipe_limit)
			wait_for_dump_helpers(cprm->file);
	}
	filp_close(cprm->file, nullptr);
	return dumped;
}

// Expands the name, opens its target and writes the core; runs with the
// dump's credentials. True when a core was written.
bool dump_to_target(struct varno_binfmt *binfmt, struct coredump_params *cprm, bool need_suid_safe)
{
	struct core_name cn;
	int ispipe = format_corename(&cn, cprm);
	if (ispipe < 0) {
		pr_warn("format_corename failed\n");
		pr_warn("Aborting core\n");
		return false;
	}

	if (ispipe) {
		if (cprm->limit == 1) {
			// The crashing process is itself a core handler.
			pr_warn("Process %d(%s) has RLIMIT_CORE set to 1\n", task_tgid_vnr(current), current->comm);
			pr_warn("Aborting core\n");
			return false;
		}
		cprm->limit = RLIM_INFINITY;
		int dump_count = atomic_inc_return(&core_dump_count);
		struct CountGuard {
			~CountGuard() { atomic_dec(&core_dump_count); }
		} count_guard;
		if (core_pipe_limit && core_pipe_limit < static_cast<unsigned int>(dump_count)) {
			pr_warn("Pid %d(%s) over core_pipe_limit\n", task_tgid_vnr(current), current->comm);
			pr_warn("Skipping core dump\n");
			return false;
		}
		if (!start_handler(&cn, cprm))
			return false;
		return write_and_close(binfmt, cprm, true);
	}

	if (cprm->limit < binfmt->min_coredump)
		return false;
	cprm->file = open_core_file(&cn, need_suid_safe);
	if (!cprm->file)
		return false;
	return write_and_close(binfmt, cprm, false);
}

} // namespace

extern "C" void do_coredump(const siginfo_t *siginfo)
{
	audit_core_dumps(siginfo->si_signo);
	struct mm_struct *mm = current->mm;
	struct coredump_params cprm = {
		.siginfo = siginfo,
		.regs = task_pt_regs(current),
		.file = nullptr,
		.limit = rlimit(RLIMIT_CORE),
		// The mode and filter may change under us; the dump uses one
		// snapshot.
		.mm_flags = __atomic_load_n(&mm->flags, __ATOMIC_RELAXED),
		.written = 0,
	};

	struct varno_binfmt *binfmt = mm->binfmt;
	if (!binfmt || !binfmt->core_dump)
		return;
	if (!(cprm.mm_flags & DUMPABLE_MASK))
		return;
	struct cred *cred = prepare_creds();
	if (!cred)
		return;

	// A set-id program dumps only as root, into a new file named in full,
	// so that its memory cannot land where its user can read it.
	bool need_suid_safe = false;
	if ((cprm.mm_flags & DUMPABLE_MASK) == SUID_DUMP_ROOT) {
		cred->fsuid = GLOBAL_ROOT_UID;
		need_suid_safe = true;
	}

	struct core_state core_state;
	if (coredump_wait(siginfo->si_signo, &core_state) < 0) {
		put_cred(cred);
		return;
	}

	const struct cred *old_cred = override_creds(cred);
	bool core_dumped = dump_to_target(binfmt, &cprm, need_suid_safe);
	coredump_finish(mm, core_dumped);
	revert_creds(old_cred);
	put_cred(cred);
}

extern "C" int dump_emit(struct coredump_params *cprm, const void *addr, int nr)
{
	struct file *file = cprm->file;
	if (nr < 0 || static_cast<u64>(cprm->written) + static_cast<u64>(nr) > cprm->limit)
		return 0;
	const char *p = static_cast<const char *>(addr);
	while (nr) {
		if (signal_pending(current))
			return 0;
		loff_t pos = file->f_pos;
		ssize_t n = __kernel_write(file, p, static_cast<size_t>(nr), &pos);
		if (n <= 0)
			return 0;
		file->f_pos = pos;
		cprm->written += n;
		p += n;
		nr -= static_cast<int>(n);
	}
	return 1;
}

extern "C" int dump_skip(struct coredump_params *cprm, size_t nr)
{
	struct file *file = cprm->file;
	if (file->f_op->llseek && file->f_op->llseek != no_llseek) {
		if (static_cast<u64>(cprm->written) + nr > cprm->limit || signal_pending(current) ||
		    file->f_op->llseek(file, static_cast<loff_t>(nr), SEEK_CUR) < 0)
			return 0;
		cprm->written += static_cast<s64>(nr);
		return 1;
	}
	while (nr > ZEROES_SIZE) {
		if (!dump_emit(cprm, zeroes, ZEROES_SIZE))
			return 0;
		nr -= ZEROES_SIZE;
	}
	return dump_emit(cprm, zeroes, static_cast<int>(nr));
}

extern "C" int dump_align(struct coredump_params *cprm, int align)
{
	if (align <= 0 || (align & (align - 1)))
		return 0;
	unsigned int mod = static_cast<unsigned int>(cprm->written) & static_cast<unsigned int>(align - 1);
	return mod ? dump_skip(cprm, static_cast<size_t>(align) - mod) : 1;
}
