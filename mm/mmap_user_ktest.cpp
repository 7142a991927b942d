// The mapping calls from real user mode: pages touched, a middle range
// unmapped, the heap grown and shrunk, a stack grown by a fault below it,
// and mremap moving pages with their contents.
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/timex.h>
#include <asm/user_runner.h>
#include <uapi/varno/mman.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/memory.h>
#include <varno/printk.h>
#include <varno/mm.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/uaccess.h>

extern "C" const char blob_vm_mappings[], blob_vm_mappings_end[];

namespace {

// Each in a top-level slot of its own, away from the runner's pages.
constexpr unsigned long REGION = 0x100000000000UL;
constexpr unsigned long HEAP = 0x180000000000UL;
constexpr unsigned long STACK = 0x200000000000UL;
constexpr unsigned long MOVED = 0x280000000000UL;
constexpr unsigned long BLOCKER = REGION + 16 * PAGE_SIZE;

unsigned long word(const void *data, unsigned int index)
{
	return static_cast<const unsigned long *>(data)[index];
}

// In the user task: an address space of its own that shares the runner's
// tables for its pages, with the region, an empty heap and a stack.
long give_task_mappings(struct user_run *)
{
	if (int err = user_run_take_address_space())
		return err;

	const unsigned long anon = MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED;
	if (vm_mmap(nullptr, REGION, 16 * PAGE_SIZE, PROTF_READ | PROTF_WRITE, anon, 0) != REGION)
		return -ENOMEM;
	if (vm_mmap(nullptr, STACK, 2 * PAGE_SIZE, PROTF_READ | PROTF_WRITE, anon | MAPF_GROWSDOWN, 0) != STACK)
		return -ENOMEM;
	current->mm->start_brk = current->mm->brk = HEAP;
	const unsigned long params[] = {REGION, HEAP, STACK, MOVED, BLOCKER};
	if (copy_to_user(reinterpret_cast<void __user *>(USER_RUN_DATA), params, sizeof(params)))
		return -EFAULT;
	return 0;
}

} // namespace

KTEST(mmap_user, touch_unmap_brk_stack_and_mremap)
{
	auto *data = static_cast<unsigned long *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(data);
	struct user_run run = user_run_blob(blob_vm_mappings, blob_vm_mappings_end, data);
	run.before_user = give_task_mappings;
	KT_EXPECT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(run.before_user_result, 0L);
	KT_EXPECT_EQ(run.exit_code, 0L);
	KT_EXPECT_EQ(word(data, 8), 6UL);                    // touched page reads back
	KT_EXPECT_EQ(word(data, 9), 0UL);                    // munmap of the middle
	KT_EXPECT_EQ(word(data, 10), 4UL);                   // the page below kept
	KT_EXPECT_EQ(word(data, 11), 9UL);                   // the page above kept
	KT_EXPECT_EQ(word(data, 12), HEAP);                  // brk(0)
	KT_EXPECT_EQ(word(data, 13), HEAP + 3 * PAGE_SIZE);  // grown
	KT_EXPECT_EQ(word(data, 14), 0x77UL);                // heap memory works
	KT_EXPECT_EQ(word(data, 15), HEAP);                  // shrunk
	KT_EXPECT_EQ(word(data, 16), 0UL);                   // grown again: fresh pages
	KT_EXPECT_EQ(word(data, 17), 0x55UL);                // the stack grew
	KT_EXPECT_EQ(word(data, 18), MOVED);                 // fixed move
	KT_EXPECT_EQ(word(data, 19), 3UL);                   // contents moved along
	KT_EXPECT_EQ(word(data, 20), BLOCKER);               // blocker mapped
	KT_EXPECT(word(data, 21) != REGION + 8 * PAGE_SIZE); // the grow had to move
	KT_EXPECT(!IS_ERR_VALUE(word(data, 21)));
	KT_EXPECT_EQ(word(data, 22), 10UL);                  // contents moved along
	KT_EXPECT_EQ(word(data, 23), 0UL);                   // the new part is zero
	kfree(data);
}

namespace {

constexpr unsigned long BENCH_BYTES = 16UL << 20;
constexpr int BENCH_FORKS = 8;
unsigned long fork_cycles;

// In the user task, on its own address space: 16 MiB mapped and touched,
// then the address-space copy of fork and its release, timed. User mode
// is skipped.
long time_forks(struct user_run *run)
{
	const long err = give_task_mappings(run);
	if (err)
		return err;
	const unsigned long base = MOVED;
	if (vm_mmap(nullptr, base, BENCH_BYTES, PROTF_READ | PROTF_WRITE, MAPF_PRIVATE | MAPF_ANONYMOUS | MAPF_FIXED,
		    0) != base)
		return -ENOMEM;
	for (unsigned long off = 0; off < BENCH_BYTES; off += PAGE_SIZE)
		if (put_user(1UL, reinterpret_cast<unsigned long __user *>(base + off)))
			return -EFAULT;
	const cycles_t start = get_cycles();
	for (int i = 0; i < BENCH_FORKS; i++) {
		struct mm_struct *child = dup_mm(current);
		if (!child)
			return -ENOMEM;
		mmput(child);
	}
	fork_cycles = static_cast<unsigned long>(get_cycles() - start) / BENCH_FORKS;
	return 1;
}

} // namespace

// Guest instructions (under -icount) per copy and release of an address
// space with 16 MiB of touched anonymous memory, as fork and the child's
// exit do.
KTEST(mmap_bench, fork_with_16_mib_mapped)
{
	struct user_run run = user_run_blob(blob_vm_mappings, blob_vm_mappings_end, nullptr);
	run.before_user = time_forks;
	KT_ASSERT_EQ(run_user_blob(&run), 0);
	KT_EXPECT_EQ(run.before_user_result, 1L);
	printk(KERN_INFO "bench: fork copy and release of an address space with 16 MiB touched: %lu instructions\n",
	       fork_cycles);
	KT_EXPECT(fork_cycles > 0);
}
