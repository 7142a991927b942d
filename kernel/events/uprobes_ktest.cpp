// User-space probes on a file of user code mapped into real user tasks:
// handlers see the probed registers, return handlers see each return of a
// recursive function, branches are emulated and other instructions are
// stepped from the out-of-line page with their registers repaired,
// filters keep a process out, a handler removes its breakpoint from its
// own process, a probe is unregistered while a thread steps out of line,
// probes the core must refuse get their errors, and a mapping grown in
// place over a probe gets its breakpoint.
#include <asm/page.h>
#include <asm/ptrace.h>
#include <asm/user_runner.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/signal.h>
#include <varno/completion.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kmod.h>
#include <varno/kthread.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_kthread.h>
#include <varno/mm.h>
#include <varno/pagemap.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <varno/uprobes.h>

extern "C" {
extern const char blob_uprobe_text[], blob_uprobe_text_end[];
extern const char blob_uprobe_driver[], blob_uprobe_driver_end[];
extern const char blob_uprobe_bench[], blob_uprobe_bench_end[];
extern const char uprobe_test_elf[], uprobe_test_elf_end[], uprobe_test_elf_square[];
extern const char ut_add[], ut_fact[], ut_riprel[], ut_jne_jcc[], ut_jne32_jcc[], ut_call_call[],
	ut_icall_call[], ut_load[], ut_forker[], ut_vforker[], ut_bad_lock[], ut_bad_int3[], ut_bad_hlt[], ut_bad_call16[], ut_bad_cs[];
}

namespace {

constexpr unsigned long UTEXT = 0x10000000UL;
constexpr unsigned long UDATA = 0x20000000UL;
constexpr const char *TEXT_PATH = "/uprobe_ktest_text";
// On a ramfs of its own: its page faults wait for a locked page without
// holding the address space's lock.
constexpr const char *DATA_DIR = "/uprobe_ktest_mnt";
constexpr const char *DATA_PATH = "/uprobe_ktest_mnt/data";
constexpr unsigned long DATA_WORD = 0x0badc0ffee15600dUL;

// Mounts the ramfs of DATA_DIR; false (nothing left behind) when it
// cannot.
bool mount_data_dir()
{
	KernelAddrLimitGuard ds;
	if (sys_mkdir(DATA_DIR, 0755))
		return false;
	if (sys_mount(const_cast<char *>("none"), const_cast<char *>(DATA_DIR), const_cast<char *>("ramfs"), 0,
		      nullptr) == 0)
		return true;
	sys_rmdir(DATA_DIR);
	return false;
}

// Unmounts it once the files closed on it are released; false when the
// unmount fails.
bool unmount_data_dir()
{
	KernelAddrLimitGuard ds;
	flush_delayed_fput();
	const bool unmounted = sys_umount(const_cast<char *>(DATA_DIR), 0) == 0;
	sys_rmdir(DATA_DIR);
	return unmounted;
}

loff_t off(const char *label) { return label - blob_uprobe_text; }
unsigned long text_len() { return static_cast<unsigned long>(blob_uprobe_text_end - blob_uprobe_text); }

// A file holding len bytes of buf, opened for reading and writing.
struct file *make_file(const char *path, const void *buf, size_t len)
{
	KernelAddrLimitGuard ds;
	const long fd = sys_open(path, O_CREAT | O_RDWR | O_TRUNC, 0755);
	if (fd < 0)
		return ERR_PTR<struct file>(fd);
	const long n = sys_write(static_cast<unsigned>(fd), static_cast<const char *>(buf), len);
	struct file *file = fget(static_cast<unsigned>(fd));
	sys_close(static_cast<unsigned>(fd));
	if (n != static_cast<long>(len)) {
		if (file)
			fput(file);
		return ERR_PTR<struct file>(n < 0 ? n : -EIO);
	}
	return file ? file : ERR_PTR<struct file>(-EBADF);
}

void drop_file(struct file *file, const char *path)
{
	if (!IS_ERR_OR_NULL(file))
		fput(file);
	KernelAddrLimitGuard ds;
	sys_unlink(path);
}

// The test program's text in TEXT_PATH and a zeroed page for what its runs
// leave, both let go when the test ends; ok() when both were made.
struct probed_text {
	struct file *text = make_file(TEXT_PATH, blob_uprobe_text, text_len());
	unsigned long *data = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));

	probed_text() = default;
	~probed_text()
	{
		kfree(data);
		drop_file(text, TEXT_PATH);
	}
	probed_text(const probed_text &) = delete;
	probed_text &operator=(const probed_text &) = delete;
	bool ok() const { return !IS_ERR(text) && data; }
	struct inode *inode() const { return file_inode(text); }
};

// The byte at a user address of the current task, or -1.
int user_byte(unsigned long addr)
{
	u8 b;
	if (copy_from_user(&b, reinterpret_cast<const void __user *>(addr), 1))
		return -1;
	return b;
}

// The byte at offset of the file's page cache, or -1.
int cache_byte(struct file *file, loff_t offset)
{
	struct page *page = find_get_page(file->f_mapping, static_cast<pgoff_t>(offset >> PAGE_SHIFT));
	if (!page)
		return -1;
	const int b = static_cast<u8 *>(page_address(page))[offset & ~PAGE_MASK];
	page_cache_release(page);
	return b;
}

// What one test's user task is given.
struct fixture {
	struct file *text;
	struct file *data;       // mapped at UDATA when set
	unsigned long load_addr; // what ut_load reads (0: UDATA + 8 with data, else nothing)
	unsigned long fact_n;    // a second ut_fact call's argument (0: none)
	unsigned long fork;      // 1: call ut_forker, 2: ut_vforker
	struct mm_struct *refused_mm;
	// Filled in the user task.
	long map_result;
	int mapped_bytes[4];     // user bytes at probed[] right after mapping
	loff_t probed[4];
	unsigned int nprobed;
	// Run in the user task after mapping, with the file's mapping in place.
	void (*in_task)(struct fixture *fx);
};
struct fixture *the_fixture;

long map_files(struct user_run *)
{
	struct fixture *fx = the_fixture;
	unsigned long a = vm_mmap(fx->text, UTEXT, PAGE_ALIGN(text_len()), PROTF_READ | PROTF_EXEC,
				  MAPF_PRIVATE | MAPF_FIXED, 0);
	if (a != UTEXT)
		return fx->map_result = -ENOMEM;
	if (fx->data) {
		a = vm_mmap(fx->data, UDATA, PAGE_SIZE, PROTF_READ, MAPF_PRIVATE | MAPF_FIXED, 0);
		if (a != UDATA)
			return fx->map_result = -ENOMEM;
		if (!fx->load_addr)
			fx->load_addr = UDATA + 8;
	}
	const unsigned long words[3] = {fx->load_addr, fx->fact_n, fx->fork};
	if (copy_to_user(reinterpret_cast<void __user *>(USER_RUN_DATA + 120), words, sizeof(words)))
		return fx->map_result = -EFAULT;
	for (unsigned int i = 0; i < fx->nprobed; i++)
		fx->mapped_bytes[i] = user_byte(UTEXT + static_cast<unsigned long>(fx->probed[i]));
	if (fx->in_task)
		fx->in_task(fx);
	return fx->map_result = 0;
}

// Runs the driver against the fixture; the data page comes back in data.
long run_driver(struct fixture *fx, unsigned long *data)
{
	the_fixture = fx;
	memset(data, 0, PAGE_SIZE);
	struct user_run run = user_run_blob(blob_uprobe_driver, blob_uprobe_driver_end, data);
	run.before_user = map_files;
	const int ret = run_user_blob(&run);
	if (ret)
		return ret;
	if (run.before_user_result)
		return run.before_user_result;
	return run.exit_code;
}

// A consumer that records what its handlers saw.
struct recorder {
	struct uprobe_consumer uc;
	int handler_rc;
	struct mm_struct *refuse;
	int hits;
	unsigned long di, si, ip;
	struct task_struct *task; // the first thread that hit, with a reference
	int rets;
	unsigned long ret_ax[8];
	unsigned long ret_func;
};

struct recorder *to_recorder(struct uprobe_consumer *uc) { return container_of(uc, struct recorder, uc); }

// The parent and the child of a fork return through the probe at once, on
// two processors, as threads may hit it at once: records are written
// under one lock.
DEFINE_SPINLOCK(recorder_lock);

int record_hit(struct uprobe_consumer *uc, struct pt_regs *regs)
{
	SpinLockGuard guard(recorder_lock);
	struct recorder *r = to_recorder(uc);
	if (!r->hits++) {
		r->di = regs->di;
		r->si = regs->si;
		r->ip = regs->ip;
		get_task_struct(current);
		WRITE_ONCE(r->task, current);
	}
	return r->handler_rc;
}

int record_return(struct uprobe_consumer *uc, unsigned long func, struct pt_regs *regs)
{
	SpinLockGuard guard(recorder_lock);
	struct recorder *r = to_recorder(uc);
	if (r->rets < 8)
		r->ret_ax[r->rets] = regs->ax;
	r->rets++;
	r->ret_func = func;
	return 0;
}

bool refuse_one_mm(struct uprobe_consumer *uc, enum uprobe_filter_ctx, struct mm_struct *mm)
{
	return mm != to_recorder(uc)->refuse;
}

void recorder_init(struct recorder *r, bool entry, bool ret)
{
	memset(r, 0, sizeof(*r));
	r->uc.handler = entry ? record_hit : nullptr;
	r->uc.ret_handler = ret ? record_return : nullptr;
}

void recorder_done(struct recorder *r)
{
	if (r->task)
		put_task_struct(r->task);
	r->task = nullptr;
}

} // namespace

KTEST(uprobes, handlers_returns_branches_and_steps)
{
	probed_text t;
	KT_ASSERT(t.ok());
	struct inode *inode = t.inode();
	unsigned long *data = t.data;
	static struct recorder add, fact, riprel, jne, jne32, call, icall;
	struct {
		struct recorder *r;
		const char *label;
		bool entry, ret;
	} probes[] = {
		{&add, ut_add, true, false},         {&fact, ut_fact, true, true},
		{&riprel, ut_riprel, true, false},   {&jne, ut_jne_jcc, true, false},
		{&jne32, ut_jne32_jcc, true, false}, {&call, ut_call_call, true, false},
		{&icall, ut_icall_call, true, false},
	};
	for (auto &p : probes) {
		recorder_init(p.r, p.entry, p.ret);
		KT_EXPECT_EQ(uprobe_register(inode, off(p.label), &p.r->uc), 0);
	}

	struct fixture fx = {};
	fx.text = t.text;
	fx.probed[0] = off(ut_add);
	fx.probed[1] = off(ut_fact);
	fx.nprobed = 2;
	KT_EXPECT(data != nullptr);
	if (data) {
		KT_EXPECT_EQ(run_driver(&fx, data), 0L);
		// A process that maps the file after registration gets the
		// breakpoints, in its private copy only.
		KT_EXPECT_EQ(fx.mapped_bytes[0], 0xcc);
		KT_EXPECT_EQ(fx.mapped_bytes[1], 0xcc);
		KT_EXPECT_EQ(cache_byte(t.text, off(ut_add)), static_cast<int>(static_cast<u8>(ut_add[0])));

		// Entry handler: the arguments and the probed address.
		KT_EXPECT_EQ(data[0], 7UL);
		KT_EXPECT_EQ(data[10], 11UL);
		KT_EXPECT_EQ(add.hits, 2);
		KT_EXPECT_EQ(add.di, 3UL);
		KT_EXPECT_EQ(add.si, 4UL);
		KT_EXPECT_EQ(add.ip, UTEXT + static_cast<unsigned long>(off(ut_add)));

		// Recursion: every level is entered and returns through the
		// trampoline, innermost first, with its own return value.
		KT_EXPECT_EQ(data[1], 120UL);
		KT_EXPECT_EQ(fact.hits, 5);
		KT_EXPECT_EQ(fact.rets, 5);
		const unsigned long expect_ret[] = {1, 2, 6, 24, 120};
		for (unsigned int i = 0; i < 5; i++)
			KT_EXPECT_EQ(fact.ret_ax[i], expect_ret[i]);
		KT_EXPECT_EQ(fact.ret_func, UTEXT + static_cast<unsigned long>(off(ut_fact)));

		// A RIP-relative load from the slot reads the probed code's
		// neighbour, and the scratch register keeps its value.
		KT_EXPECT_EQ(data[2], 0x1122334455667788UL);
		KT_EXPECT_EQ(data[3], 0x5151UL);
		KT_EXPECT_EQ(riprel.hits, 1);

		// Short and near jne go where the flags say.
		KT_EXPECT_EQ(data[4], 0UL);
		KT_EXPECT_EQ(data[5], 1UL);
		KT_EXPECT_EQ(data[6], 0UL);
		KT_EXPECT_EQ(data[7], 1UL);
		KT_EXPECT_EQ(jne.hits, 2);
		KT_EXPECT_EQ(jne32.hits, 2);

		// Emulated and stepped calls push the probed call's own return
		// address.
		KT_EXPECT_EQ(data[8], UTEXT + static_cast<unsigned long>(off(ut_call_call)) + 5);
		KT_EXPECT_EQ(data[9], UTEXT + static_cast<unsigned long>(off(ut_icall_call)) + 2);
		KT_EXPECT_EQ(call.hits, 1);
		KT_EXPECT_EQ(icall.hits, 1);
	}
	for (auto &p : probes) {
		uprobe_unregister(inode, off(p.label), &p.r->uc);
		recorder_done(p.r);
	}
}

KTEST(uprobes, filter_keeps_a_process_out_and_handler_removes_its_breakpoint)
{
	probed_text t;
	KT_ASSERT(t.ok());
	struct inode *inode = t.inode();
	unsigned long *data = t.data;
	static struct recorder add, other;
	recorder_init(&add, true, false);
	add.uc.filter = refuse_one_mm;
	// The handler asks to take the breakpoint out of this process.
	add.handler_rc = UPROBE_HANDLER_REMOVE;
	recorder_init(&other, true, false);
	KT_EXPECT_EQ(uprobe_register(inode, off(ut_add), &add.uc), 0);
	// Applying a consumer the probe does not have, or at a place
	// without a probe, finds nothing.
	KT_EXPECT_EQ(uprobe_apply(inode, off(ut_add), &other.uc, true), -ENOENT);
	KT_EXPECT_EQ(uprobe_apply(inode, off(ut_riprel), &add.uc, true), -ENOENT);
	KT_EXPECT_EQ(uprobe_apply(inode, off(ut_add), &add.uc, true), 0);

	// First process: hit once; the second call runs unprobed.
	struct fixture fx = {};
	fx.text = t.text;
	fx.probed[0] = off(ut_add);
	fx.nprobed = 1;
	KT_EXPECT_EQ(run_driver(&fx, data), 0L);
	KT_EXPECT_EQ(fx.mapped_bytes[0], 0xcc);
	KT_EXPECT_EQ(data[0], 7UL);
	KT_EXPECT_EQ(data[10], 11UL);
	KT_EXPECT_EQ(add.hits, 1);

	// Second process, refused by the filter: no breakpoint at all.
	struct fixture fx2 = {};
	fx2.text = t.text;
	fx2.probed[0] = off(ut_add);
	fx2.nprobed = 1;
	the_fixture = &fx2;
	{
		struct user_run run = user_run_blob(blob_uprobe_driver, blob_uprobe_driver_end, data);
		memset(data, 0, PAGE_SIZE);
		run.before_user = [](struct user_run *r) -> long {
			// The filter learns this task's address space before the
			// mapping is made.
			add.refuse = current->mm;
			return map_files(r);
		};
		KT_EXPECT_EQ(run_user_blob(&run), 0);
		KT_EXPECT_EQ(run.before_user_result, 0L);
		KT_EXPECT_EQ(run.exit_code, 0L);
	}
	KT_EXPECT_EQ(fx2.mapped_bytes[0], static_cast<int>(static_cast<u8>(ut_add[0])));
	KT_EXPECT_EQ(data[0], 7UL);
	KT_EXPECT_EQ(data[10], 11UL);
	KT_EXPECT_EQ(add.hits, 1);

	uprobe_unregister(inode, off(ut_add), &add.uc);
	recorder_done(&add);
	recorder_done(&other);
}

namespace {

struct refusal_results {
	int lock, int3, hlt, call16, cs, good;
	int bytes_after[5];
};
struct refusal_results refusals;
struct recorder refused_rec;

// In the user task, with the text mapped: each refused instruction fails
// registration and leaves the mapping as it was.
void register_refused(struct fixture *fx)
{
	(void)fx;
	struct inode *inode = file_inode(the_fixture->text);
	const char *labels[] = {ut_bad_lock, ut_bad_int3, ut_bad_hlt, ut_bad_call16, ut_bad_cs};
	int *results[] = {&refusals.lock, &refusals.int3, &refusals.hlt, &refusals.call16, &refusals.cs};
	for (unsigned int i = 0; i < 5; i++) {
		*results[i] = uprobe_register(inode, off(labels[i]), &refused_rec.uc);
		refusals.bytes_after[i] = user_byte(UTEXT + static_cast<unsigned long>(off(labels[i])));
	}
	refusals.good = uprobe_register(inode, off(ut_riprel), &refused_rec.uc);
	if (!refusals.good)
		uprobe_unregister(inode, off(ut_riprel), &refused_rec.uc);
}

} // namespace

KTEST(uprobes, refused_probes_get_their_errors)
{
	struct file *text = make_file(TEXT_PATH, blob_uprobe_text, text_len());
	KT_ASSERT(!IS_ERR(text));
	struct inode *inode = file_inode(text);
	recorder_init(&refused_rec, true, false);

	// Neither handler; past the end of the file.
	struct recorder none;
	recorder_init(&none, false, false);
	KT_EXPECT_EQ(uprobe_register(inode, 0, &none.uc), -EINVAL);
	KT_EXPECT_EQ(uprobe_register(inode, static_cast<loff_t>(text_len()) + 1, &refused_rec.uc), -EINVAL);
	KT_EXPECT_EQ(uprobe_register(inode, -1, &refused_rec.uc), -EINVAL);
	// A pipe cannot be read page by page.
	{
		int fds[2];
		struct file *pipe;
		{
			KernelAddrLimitGuard ds;
			KT_ASSERT_EQ(sys_pipe2(fds, 0), 0L);
			pipe = fget(static_cast<unsigned>(fds[0]));
			sys_close(static_cast<unsigned>(fds[0]));
			sys_close(static_cast<unsigned>(fds[1]));
		}
		KT_ASSERT(pipe);
		KT_EXPECT_EQ(uprobe_register(file_inode(pipe), 0, &refused_rec.uc), -EIO);
		fput(pipe);
	}

	auto *data = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	memset(&refusals, 0x7f, sizeof(refusals));
	struct fixture fx = {};
	fx.text = text;
	fx.in_task = register_refused;
	KT_EXPECT_EQ(run_driver(&fx, data), 0L);
	KT_EXPECT_EQ(refusals.lock, -ENOTSUPP);
	KT_EXPECT_EQ(refusals.int3, -ENOTSUPP);
	KT_EXPECT_EQ(refusals.hlt, -ENOTSUPP);
	KT_EXPECT_EQ(refusals.call16, -ENOTSUPP);
	KT_EXPECT_EQ(refusals.cs, -ENOTSUPP);
	const char *labels[] = {ut_bad_lock, ut_bad_int3, ut_bad_hlt, ut_bad_call16, ut_bad_cs};
	for (unsigned int i = 0; i < 5; i++)
		KT_EXPECT_EQ(refusals.bytes_after[i], static_cast<int>(static_cast<u8>(labels[i][0])));
	KT_EXPECT_EQ(refusals.good, 0);
	// The accepted probe came and went while the task ran: no hit.
	KT_EXPECT_EQ(refused_rec.hits, 0);
	KT_EXPECT_EQ(data[0], 7UL);
	recorder_done(&refused_rec);
	kfree(data);
	drop_file(text, TEXT_PATH);
}

namespace {

// A file of two pages that are in no cache, mapped executable beside the
// text, whose pages fail to read with an error of their own. On the
// ramfs: its pages are read through the mapping's own read operation.
constexpr const char *HOLE_PATH = "/uprobe_ktest_mnt/hole";
constexpr unsigned long UHOLE = 0x30000000UL;
struct unreadable_results {
	long map;
	int first_page;
};
struct unreadable_results unreadable;
struct file *hole_file;
struct recorder unreadable_rec;

int refuse_readpage(struct file *, struct page *page)
{
	unlock_page(page);
	return -ENOMEM;
}

void register_unreadable(struct fixture *)
{
	const unsigned long a = vm_mmap(hole_file, UHOLE, 2 * PAGE_SIZE, PROTF_READ | PROTF_EXEC,
					MAPF_PRIVATE | MAPF_FIXED, 0);
	unreadable.map = a == UHOLE ? 0 : -ENOMEM;
	if (unreadable.map)
		return;
	struct address_space *mapping = hole_file->f_mapping;
	const struct address_space_operations *own = mapping->a_ops;
	struct address_space_operations failing = *own;
	failing.readpage = refuse_readpage;
	mapping->a_ops = &failing;
	unreadable.first_page = uprobe_register(file_inode(hole_file), 0, &unreadable_rec.uc);
	mapping->a_ops = own;
	if (!unreadable.first_page)
		uprobe_unregister(file_inode(hole_file), 0, &unreadable_rec.uc);
}

} // namespace

// An instruction of which not one byte can be read is refused with -EIO,
// not with the error its page read gave.
KTEST(uprobes, unreadable_instruction_gives_eio)
{
	struct file *text = make_file(TEXT_PATH, blob_uprobe_text, text_len());
	KT_ASSERT(!IS_ERR(text));
	KT_ASSERT(mount_data_dir());
	hole_file = make_file(HOLE_PATH, nullptr, 0);
	KT_ASSERT(!IS_ERR(hole_file));
	KT_ASSERT_EQ(do_truncate(hole_file->f_path.dentry, 2 * PAGE_SIZE, 0, hole_file), 0);
	KT_ASSERT(find_get_page(hole_file->f_mapping, 0) == nullptr);
	recorder_init(&unreadable_rec, true, false);

	auto *data = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	unreadable = {-1, 0x7f};
	struct fixture fx = {};
	fx.text = text;
	fx.in_task = register_unreadable;
	KT_EXPECT_EQ(run_driver(&fx, data), 0L);
	KT_EXPECT_EQ(unreadable.map, 0L);
	KT_EXPECT_EQ(unreadable.first_page, -EIO);
	KT_EXPECT_EQ(unreadable_rec.hits, 0);
	KT_EXPECT_EQ(data[0], 7UL);
	recorder_done(&unreadable_rec);
	kfree(data);
	drop_file(hole_file, HOLE_PATH);
	hole_file = nullptr;
	drop_file(text, TEXT_PATH);
	KT_EXPECT(unmount_data_dir());
}

namespace {

struct stepping_run {
	struct fixture fx;
	unsigned long *data;
	long result;
	struct completion done;
};

int run_stepping_driver(void *arg)
{
	auto *s = static_cast<struct stepping_run *>(arg);
	s->result = run_driver(&s->fx, s->data);
	complete(&s->done);
	return 0;
}

} // namespace

KTEST(uprobes, unregister_while_a_thread_steps_out_of_line)
{
	struct file *text = make_file(TEXT_PATH, blob_uprobe_text, text_len());
	KT_ASSERT(!IS_ERR(text));
	KT_ASSERT(mount_data_dir());
	auto *data_page = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data_page);
	data_page[1] = DATA_WORD;
	struct file *dfile = make_file(DATA_PATH, data_page, PAGE_SIZE);
	kfree(data_page);
	KT_ASSERT(!IS_ERR(dfile));
	struct inode *inode = file_inode(text);

	static struct recorder load;
	recorder_init(&load, true, false);
	KT_ASSERT_EQ(uprobe_register(inode, off(ut_load), &load.uc), 0);

	// The stepped load reads the data file's page: while its lock is
	// held here, the thread waits inside its step.
	struct page *dpage = find_get_page(dfile->f_mapping, 0);
	KT_ASSERT(dpage);
	lock_page(dpage);

	static struct stepping_run s;
	memset(&s, 0, sizeof(s));
	s.fx.text = text;
	s.fx.data = dfile;
	s.data = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	init_completion(&s.done);
	struct task_struct *runner = s.data ? kthread_run(run_stepping_driver, &s, "uprobe_ktest") : nullptr;
	if (IS_ERR_OR_NULL(runner)) {
		unlock_page(dpage);
		page_cache_release(dpage);
		uprobe_unregister(inode, off(ut_load), &load.uc);
		kfree(s.data);
		KT_ASSERT(!"no runner thread");
	}

	// The thread hit the probe and is now stepping from its slot.
	ktest_wait_until([] {
		struct task_struct *t = READ_ONCE(load.task);
		struct uprobe_task *utask = t ? READ_ONCE(t->utask) : nullptr;
		return utask && READ_ONCE(utask->state) == UTASK_SSTEP;
	});
	uprobe_unregister(inode, off(ut_load), &load.uc);
	unlock_page(dpage);
	page_cache_release(dpage);
	wait_for_completion(&s.done);

	KT_EXPECT_EQ(s.result, 0L);
	// The step finished with the probe gone, and the second load ran
	// without a breakpoint.
	KT_EXPECT_EQ(s.data[11], DATA_WORD);
	KT_EXPECT_EQ(s.data[12], DATA_WORD);
	KT_EXPECT_EQ(load.hits, 1);
	recorder_done(&load);
	kfree(s.data);
	drop_file(dfile, DATA_PATH);
	drop_file(text, TEXT_PATH);
	KT_EXPECT(unmount_data_dir());
}

namespace {

constexpr const char *ELF_PATH = "/uprobe_ktest_prog";

struct square_recorder {
	struct uprobe_consumer uc;
	int hits;
	unsigned long di_sum;
	int rets;
	unsigned long ax_sum;
};
struct square_recorder squares;

int square_entry(struct uprobe_consumer *, struct pt_regs *regs)
{
	squares.hits++;
	squares.di_sum += regs->di;
	return 0;
}

int square_return(struct uprobe_consumer *, unsigned long, struct pt_regs *regs)
{
	squares.rets++;
	squares.ax_sum += regs->ax;
	return 0;
}

} // namespace

KTEST(uprobes, probe_in_an_executed_program)
{
	const unsigned long len = static_cast<unsigned long>(uprobe_test_elf_end - uprobe_test_elf);
	KT_ASSERT(ktest_write_file(ELF_PATH, uprobe_test_elf, len, 0755));
	struct file *prog;
	{
		KernelAddrLimitGuard ds;
		const long fd = sys_open(ELF_PATH, O_RDONLY, 0);
		KT_ASSERT(fd >= 0);
		prog = fget(static_cast<unsigned>(fd));
		sys_close(static_cast<unsigned>(fd));
	}
	KT_ASSERT(prog);
	memset(&squares, 0, sizeof(squares));
	squares.uc.handler = square_entry;
	squares.uc.ret_handler = square_return;
	const loff_t offset = uprobe_test_elf_square - uprobe_test_elf;
	KT_EXPECT_EQ(uprobe_register(file_inode(prog), offset, &squares.uc), 0);

	// The program's image, mapped by exec, gets the breakpoint; every
	// call is seen with its argument and its result.
	char path[32];
	strlcpy(path, ELF_PATH, sizeof(path));
	char *argv[] = {path, nullptr};
	char *envp[] = {nullptr};
	KT_EXPECT_EQ(call_usermodehelper(path, argv, envp, UMH_WAIT_PROC), 30 << 8);
	KT_EXPECT_EQ(squares.hits, 4);
	KT_EXPECT_EQ(squares.di_sum, 10UL);
	KT_EXPECT_EQ(squares.rets, 4);
	KT_EXPECT_EQ(squares.ax_sum, 30UL);

	uprobe_unregister(file_inode(prog), offset, &squares.uc);
	// Without the probe the program runs the same, unseen.
	KT_EXPECT_EQ(call_usermodehelper(path, argv, envp, UMH_WAIT_PROC), 30 << 8);
	KT_EXPECT_EQ(squares.hits, 4);
	fput(prog);
	KernelAddrLimitGuard ds;
	sys_unlink(ELF_PATH);
}

KTEST(uprobes, return_probes_stop_at_the_nesting_limit_and_a_faulting_step_ends_in_its_signal)
{
	probed_text t;
	KT_ASSERT(t.ok());
	struct inode *inode = t.inode();
	unsigned long *data = t.data;
	static struct recorder fact, load;
	recorder_init(&fact, true, true);
	recorder_init(&load, true, false);
	KT_EXPECT_EQ(uprobe_register(inode, off(ut_fact), &fact.uc), 0);
	KT_EXPECT_EQ(uprobe_register(inode, off(ut_load), &load.uc), 0);

	// ut_fact(5), then ut_fact(70): 75 entries, but only 64 return
	// instances may be pending in one thread, so 6 of the second call's
	// levels return unseen. Then ut_load reads address 8.
	struct fixture fx = {};
	fx.text = t.text;
	fx.fact_n = 70;
	fx.load_addr = 8;
	const long status = run_driver(&fx, data);
	KT_EXPECT_EQ(data[1], 120UL);
	KT_EXPECT_EQ(fact.hits, 75);
	KT_EXPECT_EQ(fact.rets, 5 + 64);
	KT_EXPECT_EQ(fact.ret_func, UTEXT + static_cast<unsigned long>(off(ut_fact)));
	// The load faults in its slot: the step is abandoned and the task
	// ends in the fault's signal.
	KT_EXPECT_EQ(load.hits, 1);
	KT_EXPECT_EQ(status & 0x7f, static_cast<long>(SIGSEGV));
	KT_EXPECT_EQ(data[11], 0UL);

	uprobe_unregister(inode, off(ut_fact), &fact.uc);
	uprobe_unregister(inode, off(ut_load), &load.uc);
	recorder_done(&fact);
	recorder_done(&load);
}

KTEST(uprobes, fork_and_vfork_children_return_through_the_inherited_return_probe)
{
	probed_text t;
	KT_ASSERT(t.ok());
	struct inode *inode = t.inode();
	unsigned long *data = t.data;
	static struct recorder forker;
	recorder_init(&forker, true, true);
	KT_EXPECT_EQ(uprobe_register(inode, off(ut_forker), &forker.uc), 0);

	// The function forks with its return redirected: the child gets a
	// copy of the pending return and a page of its own at the same
	// address, so both return through it.
	struct fixture fx = {};
	fx.text = t.text;
	fx.fork = 1;
	KT_EXPECT_EQ(run_driver(&fx, data), 0L);
	KT_EXPECT_EQ(forker.hits, 1);
	KT_EXPECT_EQ(forker.rets, 2);
	KT_EXPECT(static_cast<long>(data[14]) > 0);

	// A vfork child shares the address space and its page, and takes the
	// pending return with it too.
	static struct recorder vforker;
	recorder_init(&vforker, true, true);
	KT_EXPECT_EQ(uprobe_register(inode, off(ut_vforker), &vforker.uc), 0);
	fx.fork = 2;
	KT_EXPECT_EQ(run_driver(&fx, data), 0L);
	KT_EXPECT_EQ(vforker.hits, 1);
	KT_EXPECT_EQ(vforker.rets, 2);
	KT_EXPECT(static_cast<long>(data[14]) > 0);

	uprobe_unregister(inode, off(ut_vforker), &vforker.uc);
	uprobe_unregister(inode, off(ut_forker), &forker.uc);
	recorder_done(&vforker);
	recorder_done(&forker);
}

namespace {

struct apply_results {
	int before, removed, after_remove, added, after_add;
};
struct apply_results applied;
struct recorder apply_rec;

// In the user task, with the text mapped and the breakpoint in it: the
// consumer's filter turns this process away and back again.
void apply_in_task(struct fixture *fx)
{
	struct inode *inode = file_inode(fx->text);
	const unsigned long addr = UTEXT + static_cast<unsigned long>(off(ut_add));
	applied.before = user_byte(addr);
	apply_rec.refuse = current->mm;
	applied.removed = uprobe_apply(inode, off(ut_add), &apply_rec.uc, false);
	applied.after_remove = user_byte(addr);
	apply_rec.refuse = nullptr;
	applied.added = uprobe_apply(inode, off(ut_add), &apply_rec.uc, true);
	applied.after_add = user_byte(addr);
}

} // namespace

KTEST(uprobes, apply_removes_and_adds_breakpoints_in_a_live_process)
{
	probed_text t;
	KT_ASSERT(t.ok());
	struct inode *inode = t.inode();
	unsigned long *data = t.data;
	recorder_init(&apply_rec, true, false);
	apply_rec.uc.filter = refuse_one_mm;
	KT_EXPECT_EQ(uprobe_register(inode, off(ut_add), &apply_rec.uc), 0);

	memset(&applied, 0x7f, sizeof(applied));
	struct fixture fx = {};
	fx.text = t.text;
	fx.in_task = apply_in_task;
	KT_EXPECT_EQ(run_driver(&fx, data), 0L);
	const int original = static_cast<u8>(ut_add[0]);
	KT_EXPECT_EQ(applied.before, 0xcc);
	KT_EXPECT_EQ(applied.removed, 0);
	KT_EXPECT_EQ(applied.after_remove, original);
	KT_EXPECT_EQ(applied.added, 0);
	KT_EXPECT_EQ(applied.after_add, 0xcc);
	// Both calls after the filter let the process back in are seen.
	KT_EXPECT_EQ(apply_rec.hits, 2);
	KT_EXPECT_EQ(data[0], 7UL);

	uprobe_unregister(inode, off(ut_add), &apply_rec.uc);
	recorder_done(&apply_rec);
}

namespace {

int count_only(struct uprobe_consumer *, struct pt_regs *) { return 0; }

// Time-stamp ticks of `rounds` calls of ut_add and of ut_jne(1) from user
// mode, in data[0] and data[1].
long run_bench(struct file *text, unsigned long rounds, unsigned long *data)
{
	static struct fixture fx;
	memset(&fx, 0, sizeof(fx));
	fx.text = text;
	the_fixture = &fx;
	memset(data, 0, PAGE_SIZE);
	struct user_run run = user_run_blob(blob_uprobe_bench, blob_uprobe_bench_end, data, rounds);
	run.before_user = map_files;
	const int ret = run_user_blob(&run);
	return ret ? ret : run.before_user_result ? run.before_user_result : run.exit_code;
}

} // namespace

// Guest instructions per probe hit (under -icount, where the time-stamp
// counter counts instructions): a stepped instruction and an emulated
// branch, each against the same call unprobed.
KTEST(uprobe_bench, hit_costs)
{
	constexpr unsigned long rounds = 200;
	probed_text t;
	KT_ASSERT(t.ok());
	struct inode *inode = t.inode();
	unsigned long *data = t.data;

	KT_EXPECT_EQ(run_bench(t.text, rounds, data), 0L);
	const unsigned long plain_add = data[0] / rounds, plain_jne = data[1] / rounds;

	static struct uprobe_consumer stepped, emulated;
	stepped = {};
	stepped.handler = count_only;
	emulated = {};
	emulated.handler = count_only;
	KT_EXPECT_EQ(uprobe_register(inode, off(ut_add), &stepped), 0);
	KT_EXPECT_EQ(uprobe_register(inode, off(ut_jne_jcc), &emulated), 0);
	KT_EXPECT_EQ(run_bench(t.text, rounds, data), 0L);
	const unsigned long probed_add = data[0] / rounds, probed_jne = data[1] / rounds;
	uprobe_unregister(inode, off(ut_add), &stepped);
	uprobe_unregister(inode, off(ut_jne_jcc), &emulated);

	printk(KERN_INFO "bench: uprobe hit, stepped out of line: %lu instructions (call unprobed: %lu)\n",
	       probed_add, plain_add);
	printk(KERN_INFO "bench: uprobe hit, emulated branch: %lu instructions (call unprobed: %lu)\n", probed_jne,
	       plain_jne);
}

namespace {

// The text one page into its file: a mapping of the first page, grown in
// place over the second, reaches a probe it did not cover before.
constexpr const char *GROW_PATH = "/uprobe_ktest_grow";

struct {
	struct file *text;
	unsigned long mapped;
	long grown;
	int before_grow;
	int after_grow;
} grow;

long grow_over_the_probe(struct user_run *)
{
	const unsigned long probed = UTEXT + PAGE_SIZE + static_cast<unsigned long>(off(ut_add));
	grow.mapped = vm_mmap(grow.text, UTEXT, PAGE_SIZE, PROTF_READ | PROTF_EXEC, MAPF_PRIVATE | MAPF_FIXED, 0);
	grow.before_grow = user_byte(probed);
	grow.grown = sys_mremap(UTEXT, PAGE_SIZE, 2 * PAGE_SIZE, 0, 0);
	grow.after_grow = user_byte(probed);
	return 1; // nothing to run in user mode
}

} // namespace

KTEST(uprobes, mapping_grown_over_a_probe_gets_its_breakpoint)
{
	auto *contents = static_cast<char *>(kzalloc(PAGE_SIZE + text_len(), GFP_KERNEL));
	KT_ASSERT(contents);
	memcpy(contents + PAGE_SIZE, blob_uprobe_text, text_len());
	grow = {};
	grow.text = make_file(GROW_PATH, contents, PAGE_SIZE + text_len());
	kfree(contents);
	KT_ASSERT(!IS_ERR(grow.text));
	auto *data = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	static struct uprobe_consumer consumer;
	consumer = {};
	consumer.handler = count_only;
	const loff_t offset = PAGE_SIZE + off(ut_add);
	const int registered = uprobe_register(file_inode(grow.text), offset, &consumer);
	KT_EXPECT_EQ(registered, 0);
	if (data && !registered) {
		struct user_run run = user_run_blob(blob_uprobe_driver, blob_uprobe_driver_end, data);
		run.before_user = grow_over_the_probe;
		KT_EXPECT_EQ(run_user_blob(&run), 0);
		KT_EXPECT_EQ(grow.mapped, UTEXT);
		KT_EXPECT_EQ(grow.before_grow, -1);
		KT_EXPECT_EQ(grow.grown, static_cast<long>(UTEXT));
		KT_EXPECT_EQ(grow.after_grow, 0xcc);
		uprobe_unregister(file_inode(grow.text), offset, &consumer);
	}
	kfree(data);
	drop_file(grow.text, GROW_PATH);
}
