// Page faults from real user mode: demand paging of an anonymous mapping,
// a write to a mapping made read-only (SIGSEGV with SEGV_ACCERR) and an
// access where nothing is mapped (SIGSEGV with SEGV_MAPERR).
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/user_runner.h>
#include <uapi/varno/mman.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/rwsem.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/uaccess.h>

extern "C" const char blob_vm_faults[], blob_vm_faults_end[];

namespace {

// In its own top-level slot, away from the runner's pages.
constexpr unsigned long REGION = 0x100000000000UL;
constexpr unsigned long UNMAPPED = 0x200000000000UL;
constexpr unsigned int MODE_ACCERR = 0;
constexpr unsigned int MODE_MAPERR = 1;
constexpr unsigned int MODE_BENCH = 2;
constexpr unsigned int MODE_KERNEL_ADDRESS = 3;
// The start of the direct mapping: present, but not for user mode.
constexpr unsigned long KERNEL_ADDRESS = 0xffff880000000000UL;
constexpr unsigned long REGION_PAGES = 512;

// A signal code as a user program reads it: the low 16 bits.
unsigned long user_code(int code)
{
	return static_cast<unsigned long>(static_cast<short>(code));
}

unsigned long word(const void *data, unsigned int index)
{
	return static_cast<const unsigned long *>(data)[index];
}

// In the user task: an address space of its own that shares the runner's
// tables for its pages, with an anonymous mapping at REGION.
// Exit tears the mapping down; the runner's pages have no mappings there.
long give_task_an_address_space(struct user_run *)
{
	if (int err = user_run_take_address_space())
		return err;

	unsigned long addr = vm_mmap(nullptr, REGION, REGION_PAGES * PAGE_SIZE, PROTF_READ | PROTF_WRITE,
				     MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED, 0);
	if (addr != REGION)
		return -ENOMEM;
	const unsigned long params[] = {REGION, PROTF_READ, UNMAPPED, SA_SIGINFO | SA_RESTORER, SIGSEGV,
					REGION_PAGES, KERNEL_ADDRESS};
	if (copy_to_user(reinterpret_cast<void __user *>(USER_RUN_DATA), params, sizeof(params)))
		return -EFAULT;
	return 0;
}

// Runs the blob in one of its signal-ending modes; the handler's record
// of signal, code and address is in words 14 to 16.
void run_to_signal(struct ktest *__kt, unsigned int mode, unsigned long *data)
{
	struct user_run run = user_run_blob(blob_vm_faults, blob_vm_faults_end, data, mode);
	run.before_user = give_task_an_address_space;
	KT_EXPECT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(run.before_user_result, 0L);
	KT_EXPECT_EQ(run.exit_code, 42L << 8);
}

// The faulting access did not land (word 13) and the handler was given
// SIGSEGV with code at addr.
void expect_segv(struct ktest *__kt, const unsigned long *data, int code, unsigned long addr)
{
	KT_EXPECT_EQ(word(data, 13), 0UL);
	KT_EXPECT_EQ(word(data, 14), static_cast<unsigned long>(SIGSEGV));
	KT_EXPECT_EQ(word(data, 15), user_code(code));
	KT_EXPECT_EQ(word(data, 16), addr);
}

} // namespace

KTEST(fault_user, demand_paging_then_read_only_write_gives_accerr)
{
	auto *data = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	run_to_signal(__kt, MODE_ACCERR, data);
	KT_EXPECT_EQ(word(data, 8), 0UL);       // the handler is set
	KT_EXPECT_EQ(word(data, 9), 0x1234UL);  // written page reads back
	KT_EXPECT_EQ(word(data, 10), 0UL);      // untouched page reads zero
	KT_EXPECT_EQ(word(data, 11), 0UL);      // mprotect
	KT_EXPECT_EQ(word(data, 12), 0x1234UL); // still readable
	expect_segv(__kt, data, SEGV_ACCERR, REGION);
	kfree(data);
}

KTEST(fault_user, user_access_to_a_kernel_address_gives_maperr)
{
	auto *data = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	run_to_signal(__kt, MODE_KERNEL_ADDRESS, data);
	expect_segv(__kt, data, SEGV_MAPERR, KERNEL_ADDRESS);
	kfree(data);
}

KTEST(fault_user, access_where_nothing_is_mapped_gives_maperr)
{
	auto *data = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	run_to_signal(__kt, MODE_MAPERR, data);
	KT_EXPECT_EQ(word(data, 9), 0x1234UL);
	expect_segv(__kt, data, SEGV_MAPERR, UNMAPPED);
	kfree(data);
}

// Guest instructions per first touch of an anonymous page from user mode
// (run under -icount, where the cycle counter counts instructions).
KTEST(fault_bench, first_touch_anonymous)
{
	auto *data = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	struct user_run run = user_run_blob(blob_vm_faults, blob_vm_faults_end, data, MODE_BENCH);
	run.before_user = give_task_an_address_space;
	KT_ASSERT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(run.exit_code, 0L);
	printk(KERN_INFO "bench: first-touch anonymous page fault from user mode: %lu instructions\n",
	       word(data, 17) / REGION_PAGES);
	KT_EXPECT(word(data, 17) > 0);
	kfree(data);
}

// System calls and pinning on the task's own address space, checked in the
// user task before user mode (which is then skipped).
namespace {

struct in_task_results {
	long mprotect[9];
	int map_count_before, map_count_split, map_count_merged;
	bool split_protection_right;
	int fast_touched, fast_untouched, fast_beyond, fast_irq_unmapped;
	bool fast_pages_right;
};
constinit in_task_results results;

long check_in_task(struct user_run *run)
{
	long err = give_task_an_address_space(run);
	if (err)
		return err;
	struct mm_struct *mm = current->mm;
	in_task_results &r = results;

	const struct {
		unsigned long start;
		size_t len;
		unsigned long prot;
	} cases[] = {
		{UNMAPPED + 1, 0, PROTF_READ},                         // alignment is checked first
		{UNMAPPED, 0, PROTF_READ},                             // 0 bytes: nothing looked up
		{REGION + 1, PAGE_SIZE, PROTF_READ},                   // unaligned
		{REGION, PAGE_SIZE, 0x01000000 | 0x02000000},          // both grows bits
		{REGION, PAGE_SIZE, 0x10},                             // unknown bit
		{REGION, ~0UL, PROTF_READ},                            // wraps
		{UNMAPPED, PAGE_SIZE, PROTF_READ},                     // nothing mapped
		{REGION + (REGION_PAGES - 1) * PAGE_SIZE, 2 * PAGE_SIZE, PROTF_READ | PROTF_WRITE}, // runs into a hole
		{REGION, PAGE_SIZE, PROTF_READ | 0x01000000},          // grows-down on a plain mapping
	};
	static_assert(sizeof(cases) / sizeof(cases[0]) == sizeof(results.mprotect) / sizeof(long));
	for (unsigned int i = 0; i < sizeof(cases) / sizeof(cases[0]); i++)
		r.mprotect[i] = sys_mprotect(cases[i].start, cases[i].len, cases[i].prot);

	// The middle of the mapping splits it in three; changing it back
	// merges them again.
	r.map_count_before = mm->map_count;
	long split = sys_mprotect(REGION + 4 * PAGE_SIZE, 4 * PAGE_SIZE, PROTF_READ);
	r.map_count_split = mm->map_count;
	{
		down_read(&mm->mmap_sem);
		struct vm_area_struct *mid = find_vma(mm, REGION + 4 * PAGE_SIZE);
		r.split_protection_right = !split && mid && mid->vm_start == REGION + 4 * PAGE_SIZE &&
					   mid->vm_end == REGION + 8 * PAGE_SIZE && !(mid->vm_flags & VMA_WRITE);
		up_read(&mm->mmap_sem);
	}
	sys_mprotect(REGION + 4 * PAGE_SIZE, 4 * PAGE_SIZE, PROTF_READ | PROTF_WRITE);
	r.map_count_merged = mm->map_count;

	// Lockless pinning: touched pages from the walk, untouched ones through
	// the fault fallback, nothing beyond user space.
	struct page *fast[4] = {};
	struct page *slow[4] = {};
	down_read(&mm->mmap_sem);
	long faulted = get_user_pages(current, mm, REGION, 4, 1, 0, slow, nullptr);
	up_read(&mm->mmap_sem);
	r.fast_touched = get_user_pages_fast(REGION, 4, 1, fast);
	r.fast_pages_right = faulted == 4;
	for (int i = 0; i < 4; i++) {
		r.fast_pages_right &= fast[i] == slow[i];
		if (slow[i])
			put_page(slow[i]);
		if (i < r.fast_touched && fast[i])
			put_page(fast[i]);
	}
	r.fast_untouched = get_user_pages_fast(REGION + 64 * PAGE_SIZE, 4, 1, fast);
	for (int i = 0; i < r.fast_untouched; i++)
		put_page(fast[i]);
	r.fast_beyond = get_user_pages_fast(0x7ffffffff000UL, 4, 0, fast);
	for (int i = 0; i < r.fast_beyond; i++)
		put_page(fast[i]);
	r.fast_irq_unmapped = __get_user_pages_fast(UNMAPPED, 2, 0, fast);
	for (int i = 0; i < r.fast_irq_unmapped; i++)
		put_page(fast[i]);
	return 1;
}

// Runs check_in_task in the user task: true when it ran to its end.
bool checked_in_task(struct ktest *__kt)
{
	struct user_run run = user_run_blob(blob_vm_faults, blob_vm_faults_end, nullptr);
	run.before_user = check_in_task;
	KT_EXPECT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(run.before_user_result, 1L);
	return run.before_user_result == 1;
}

} // namespace

KTEST(fault_user, mprotect_checks_its_arguments_and_splits_and_merges)
{
	KT_ASSERT(checked_in_task(__kt));
	const long expect[] = {-EINVAL, 0, -EINVAL, -EINVAL, -EINVAL, -ENOMEM, -ENOMEM, -ENOMEM, -EINVAL};
	for (unsigned int i = 0; i < sizeof(expect) / sizeof(expect[0]); i++)
		KT_EXPECT_EQ(results.mprotect[i], expect[i]);
	KT_EXPECT_EQ(results.map_count_split, results.map_count_before + 2);
	KT_EXPECT(results.split_protection_right);
	KT_EXPECT_EQ(results.map_count_merged, results.map_count_before);
}

KTEST(fault_user, get_user_pages_fast_walks_and_falls_back)
{
	KT_ASSERT(checked_in_task(__kt));
	KT_EXPECT_EQ(results.fast_touched, 4);
	KT_EXPECT(results.fast_pages_right);
	KT_EXPECT_EQ(results.fast_untouched, 4);
	KT_EXPECT_EQ(results.fast_beyond, -EFAULT);
	KT_EXPECT_EQ(results.fast_irq_unmapped, 0);
}
