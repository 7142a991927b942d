// Where mappings go on x86-64: the task's address limit, the choice
// between the top-down layout (below the stack, with a randomised gap) and
// the legacy bottom-up one, the two placement policies, the 32-bit
// placement window, the instruction-cache alignment some AMD processors
// need, and the 64-bit mmap entry.
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/random.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/string.h>
#include <asm/thread_info.h>
#include <uapi/varno/mman.h>
#include <uapi/varno/personality.h>
#include <uapi/varno/resource.h>

// The instruction-cache alignment of file mappings: flags -1 when the
// processor does not need it, else bit 0 for 32-bit and bit 1 for 64-bit
// tasks.
struct va_alignment {
	int flags;
	unsigned long mask;
};
inline constexpr int ALIGN_VA_32 = 1 << 0;
inline constexpr int ALIGN_VA_64 = 1 << 1;

extern "C" {
constinit struct va_alignment va_align = {-1, 0};
int sysctl_legacy_va_layout;
}

// The 32-bit placement window of 64-bit tasks.
inline constexpr unsigned long MAP32_WINDOW_START = 0x40000000UL;
inline constexpr unsigned long MAP32_WINDOW_END = 0x80000000UL;
inline constexpr unsigned long MAP32_RANDOM_END = 0x42000000UL;
inline constexpr unsigned long MIN_GAP = 128UL << 20;

static bool task_is_addr32(const struct task_struct *tsk)
{
	return test_ti_thread_flag(static_cast<const struct thread_info *>(tsk->stack), TIF_ADDR32);
}

static bool randomizes()
{
	return (current->flags & PF_RANDOMIZE) != 0;
}

// A 32-bit task's space ends at 3 GiB when the personality given (its
// own, or that of a reader looking at it) carries the 3 GiB limit.
extern "C" unsigned long task_size_for(const struct task_struct *tsk, unsigned int personality)
{
	if (!task_is_addr32(tsk))
		return TASK_SIZE_MAX_64;
	return (personality & ADDR_LIMIT_3GB) ? 0xc0000000UL : 0xffffe000UL;
}

extern "C" unsigned long task_size_current(void)
{
	return task_size_for(current, current->personality);
}

extern "C" unsigned long get_align_mask(void)
{
	if (va_align.flags < 0 || !(va_align.flags & (task_is_addr32(current) ? ALIGN_VA_32 : ALIGN_VA_64)))
		return 0;
	if (!randomizes())
		return 0;
	return va_align.mask;
}

extern "C" unsigned long align_vdso_addr(unsigned long addr)
{
	const unsigned long align_mask = get_align_mask();
	return (addr + align_mask) & ~align_mask;
}

static int __init control_va_addr_alignment(char *str)
{
	// Not needed on this processor: accepted and ignored.
	if (va_align.flags < 0)
		return 1;
	if (*str == 0)
		return 1;
	if (*str == '=')
		str++;
	if (!strcmp(str, "32"))
		va_align.flags = ALIGN_VA_32;
	else if (!strcmp(str, "64"))
		va_align.flags = ALIGN_VA_64;
	else if (!strcmp(str, "off"))
		va_align.flags = 0;
	else if (!strcmp(str, "on"))
		va_align.flags = ALIGN_VA_32 | ALIGN_VA_64;
	else
		return 0;
	return 1;
}
__setup("align_va_addr", control_va_addr_alignment);

// The range searched bottom-up.
static void find_start_end(unsigned long flags, unsigned long *begin, unsigned long *end)
{
	if (!task_is_addr32(current) && (flags & MAPF_32BIT)) {
		*begin = MAP32_WINDOW_START;
		if (randomizes()) {
			*begin = randomize_range(*begin, MAP32_RANDOM_END, 0);
			if (!*begin)
				*begin = MAP32_WINDOW_START;
		}
		*end = MAP32_WINDOW_END;
	} else {
		*begin = current->mm->mmap_legacy_base;
		*end = task_size_current();
	}
}

// The hint, rounded up to a page, when the range fits below end and the
// next mapping starts at or after its end; else 0.
static unsigned long free_hint(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long end)
{
	addr = PAGE_ALIGN(addr);
	if (!addr || end - len < addr)
		return 0;
	struct vm_area_struct *vma = find_vma(mm, addr);
	return !vma || addr + len <= vma->vm_start ? addr : 0;
}

// The search both policies make when the hint is not free: [low, high),
// files aligned as their page offset asks.
static struct vm_unmapped_area_info search_info(struct file *filp, unsigned long len, unsigned long pgoff,
						 unsigned long low, unsigned long high)
{
	struct vm_unmapped_area_info info = {};
	info.length = len;
	info.low_limit = low;
	info.high_limit = high;
	info.align_mask = filp ? get_align_mask() : 0;
	info.align_offset = pgoff << PAGE_SHIFT;
	return info;
}

extern "C" unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
						unsigned long pgoff, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long begin, end;

	if (flags & MAPF_FIXED)
		return addr;

	find_start_end(flags, &begin, &end);
	if (len > end)
		return -ENOMEM;

	if (const unsigned long hint = free_hint(mm, addr, len, end))
		return hint;
	struct vm_unmapped_area_info info = search_info(filp, len, pgoff, begin, end);
	return unmapped_area(&info);
}

extern "C" unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr0, unsigned long len,
							unsigned long pgoff, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	const unsigned long task_size = task_size_current();

	if (len > task_size)
		return -ENOMEM;
	if (flags & MAPF_FIXED)
		return addr0;

	// 32-bit placement for a 64-bit task is a bottom-up search.
	if (!task_is_addr32(current) && (flags & MAPF_32BIT))
		return arch_get_unmapped_area(filp, addr0, len, pgoff, flags);

	if (const unsigned long hint = free_hint(mm, addr0, len, task_size))
		return hint;
	struct vm_unmapped_area_info info = search_info(filp, len, pgoff, PAGE_SIZE, mm->mmap_base);
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	const unsigned long addr = unmapped_area_topdown(&info);
	if (!(addr & ~PAGE_MASK))
		return addr;

	// No room below the stack: search upwards instead.
	return arch_get_unmapped_area(filp, addr0, len, pgoff, flags);
}

// Page-granular randomisation of the mmap bases.
static unsigned long mmap_rnd()
{
	if (!randomizes())
		return 0;
	const unsigned long bits = task_is_addr32(current) ? (1UL << 8) : (1UL << 28);
	return (get_random_int() % bits) << PAGE_SHIFT;
}

static unsigned long stack_maxrandom_size()
{
	if (!randomizes() || (current->personality & ADDR_NO_RANDOMIZE))
		return 0;
	return task_is_addr32(current) ? 0x7ff000UL : 0x3fffff000UL;
}

static unsigned long mmap_base()
{
	const unsigned long task_size = task_size_current();
	const unsigned long min_gap = MIN_GAP + stack_maxrandom_size();
	const unsigned long max_gap = task_size / 6 * 5;
	unsigned long gap = rlimit(RLIMIT_STACK);
	if (gap < min_gap)
		gap = min_gap;
	else if (gap > max_gap)
		gap = max_gap;
	return PAGE_ALIGN(task_size - gap - mmap_rnd());
}

static unsigned long unmapped_base()
{
	return PAGE_ALIGN(task_size_current() / 3);
}

static bool mmap_is_legacy()
{
	if (current->personality & ADDR_COMPAT_LAYOUT)
		return true;
	if (rlimit(RLIMIT_STACK) == RLIM_INFINITY)
		return true;
	return sysctl_legacy_va_layout != 0;
}

extern "C" void arch_pick_mmap_layout(struct mm_struct *mm)
{
	mm->mmap_legacy_base = unmapped_base();
	if (!task_is_addr32(current))
		mm->mmap_legacy_base += mmap_rnd();

	if (mmap_is_legacy()) {
		mm->mmap_base = mm->mmap_legacy_base;
		mm->get_unmapped_area = arch_get_unmapped_area;
	} else {
		mm->mmap_base = mmap_base();
		mm->get_unmapped_area = arch_get_unmapped_area_topdown;
	}
}

extern "C" long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
			 unsigned long fd, unsigned long off)
{
	if (off & ~PAGE_MASK)
		return -EINVAL;
	return sys_mmap_pgoff(addr, len, prot, flags, fd, off >> PAGE_SHIFT);
}
