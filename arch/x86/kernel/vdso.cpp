// The vDSO: the vvar page and the time data update_vsyscall publishes in
// it, the five images linked into the kernel (the 64-bit, the x32 and the
// three 32-bit ones, which differ in how __kernel_vsyscall enters the
// kernel), the choice of the 32-bit one, and their mapping into each new
// program next to the vvar page.
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/vdso.h>
#include <asm/vgtod_rules.h>
#include <asm/vvar.h>
#include <varno/binfmts.h>
#include <varno/bug.h>
#include <varno/clocksource.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/mm.h>
#include <varno/mm_types.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/rwsem.h>
#include <varno/sprintf.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include "../../../kernel/time/timekeeping_internal.h"

namespace {

// The vvar page: mapped read-only into every process with a vDSO.
alignas(PAGE_SIZE) unsigned char vvar_page_data[PAGE_SIZE];

volatile vsyscall_gtod_data &vsyscall_gtod()
{
	return *reinterpret_cast<volatile vsyscall_gtod_data *>(vvar_page_data + VVAR_GTOD_DATA);
}

struct page *vvar_pages[2];
const struct vm_special_mapping vvar_mapping = {"[vvar]", vvar_pages};

constexpr unsigned long vdso_text_flags = VMA_READ | VMA_EXEC | VMA_MAY_READ | VMA_MAY_WRITE | VMA_MAY_EXEC;
constexpr unsigned long vdso_top_limit = 0x7ffffffff000UL;

// A randomised address within the 2 MiB after the stack's top page (the
// stack sits below the vDSO), as mmap placement would align it.
unsigned long vdso_addr(unsigned long start, unsigned long len)
{
	start = PAGE_ALIGN(start);
	unsigned long end = (start + len + (2UL << 20) - 1) & ~((2UL << 20) - 1);
	if (end > vdso_top_limit)
		end = vdso_top_limit;
	end -= len;
	unsigned long addr = start;
	if (end > start)
		addr = start + ((get_random_int() % (((end - start) >> PAGE_SHIFT) + 1)) << PAGE_SHIFT);
	return align_vdso_addr(addr);
}

} // namespace

extern "C" {

unsigned int vdso64_enabled = 1;
unsigned int vdso32_enabled = 1;
const struct vdso_image *selected_vdso32;

void update_vsyscall(struct timekeeper *tk)
{
	struct clocksource *clock = tk->clock;
	int mode = clock->archdata.vclock_mode;
	// Only the time-stamp counter is readable from user mode here: the
	// HPET's counter page is not mapped, so its readers take the call.
	if (mode != VCLOCK_MODE_TSC)
		mode = VCLOCK_MODE_NONE;
	const vgtod_source src = {
		mode,
		tk->cycle_last,
		clock->mask,
		tk->mult,
		tk->shift,
		static_cast<__INT64_TYPE__>(tk->xtime_sec),
		tk->xtime_nsec,
		tk->wall_to_monotonic.tv_sec,
		tk->wall_to_monotonic.tv_nsec,
	};
	vgtod_update(vsyscall_gtod(), src, [] { __atomic_thread_fence(__ATOMIC_RELEASE); });
	*reinterpret_cast<volatile u64 *>(vvar_page_data + VVAR_JIFFIES) = jiffies;
}

void update_vsyscall_tz(void)
{
	vsyscall_gtod().tz_minuteswest = sys_tz.tz_minuteswest;
	vsyscall_gtod().tz_dsttime = sys_tz.tz_dsttime;
}

void init_vdso_image(struct vdso_image *image)
{
	BUG_ON(image->size % PAGE_SIZE != 0);
	const unsigned long npages = image->size / PAGE_SIZE;
	for (unsigned long i = 0; i < npages; i++)
		image->text_mapping.pages[i] =
			virt_to_page(static_cast<const char *>(image->data) + i * PAGE_SIZE);
	image->text_mapping.pages[npages] = nullptr;
	// The images' code reads the counter with one fence for every
	// processor: their alternative tables are empty.
	WARN_ON(image->alt_len != 0);
}

int map_vdso(const struct vdso_image *image, bool randomize)
{
	struct mm_struct *mm = current->mm;
	const unsigned long len = static_cast<unsigned long>(image->sym_end_mapping);
	unsigned long addr = randomize ? vdso_addr(mm->start_stack, len) : 0;

	WriteSemGuard guard(mm->mmap_sem);
	addr = get_unmapped_area(nullptr, addr, len, 0, 0);
	if (IS_ERR_VALUE(addr))
		return static_cast<int>(addr);
	mm->context.vdso = reinterpret_cast<void __user *>(addr);

	struct vm_area_struct *vma =
		_install_special_mapping(mm, addr, image->size, vdso_text_flags, &image->text_mapping);
	if (IS_ERR(vma)) {
		mm->context.vdso = nullptr;
		return static_cast<int>(PTR_ERR(vma));
	}
	// The rest: the vvar page (where the image has it) and the HPET slot,
	// read-only. Only the vvar page has a page behind it.
	vma = _install_special_mapping(mm, addr + image->size, len - image->size, VMA_READ | VMA_MAY_READ,
				       &vvar_mapping);
	if (IS_ERR(vma)) {
		mm->context.vdso = nullptr;
		return static_cast<int>(PTR_ERR(vma));
	}
	return 0;
}

int arch_setup_additional_pages(struct varno_binprm *, int)
{
	if (!vdso64_enabled)
		return 0;
	return map_vdso(&vdso_image_64, true);
}

int compat_arch_setup_additional_pages(struct varno_binprm *, int)
{
	if (test_ti_thread_flag(current_thread_info(), TIF_X32)) {
		if (!vdso64_enabled)
			return 0;
		return map_vdso(&vdso_image_x32, true);
	}
	if (vdso32_enabled != 1 || !selected_vdso32)
		return 0;
	const int ret = map_vdso(selected_vdso32, false);
	if (ret)
		return ret;
	if (selected_vdso32->sym_VDSO32_SYSENTER_RETURN)
		current_thread_info()->sysenter_return = static_cast<u32>(
			reinterpret_cast<unsigned long>(current->mm->context.vdso) +
			static_cast<unsigned long>(selected_vdso32->sym_VDSO32_SYSENTER_RETURN));
	return 0;
}

} // extern "C"

namespace {

int __init init_vdso()
{
	init_vdso_image(&vdso_image_64);
	init_vdso_image(&vdso_image_x32);
	vvar_pages[0] = virt_to_page(vvar_page_data);
	vvar_pages[1] = nullptr;
	return 0;
}
subsys_initcall(init_vdso);

// The 32-bit image whose __kernel_vsyscall the boot processor runs best.
int __init sysenter_setup()
{
	if (boot_cpu_has(X86_FEATURE_SYSCALL32))
		selected_vdso32 = &vdso_image_32_syscall;
	else if (boot_cpu_has(X86_FEATURE_SYSENTER32))
		selected_vdso32 = &vdso_image_32_sysenter;
	else
		selected_vdso32 = &vdso_image_32_int80;
	init_vdso_image(const_cast<struct vdso_image *>(selected_vdso32));
	return 0;
}
subsys_initcall(sysenter_setup);

// "abi/vsyscall32": whether 32-bit programs started from now on get the
// vDSO (exactly 1) or go without.
struct ctl_table abi_table[] = {
	{"vsyscall32", &vdso32_enabled, sizeof(vdso32_enabled), 0644, nullptr, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{},
};
static_assert(sizeof(vdso32_enabled) == sizeof(int));

int __init ia32_binfmt_init()
{
	register_sysctl("abi", abi_table);
	return 0;
}
device_initcall(ia32_binfmt_init);

int __init vdso_setup(char *s)
{
	vdso64_enabled = static_cast<unsigned int>(simple_strtoul(s, nullptr, 0));
	// Not consumed: the first program sees the option too.
	return 0;
}
__setup("vdso=", vdso_setup);

int __init vdso32_setup(char *s)
{
	vdso32_enabled = static_cast<unsigned int>(simple_strtoul(s, nullptr, 0));
	if (vdso32_enabled > 1)
		printk(KERN_WARNING "vdso32 values other than 0 and 1 are no longer allowed; vdso disabled\n");
	return 1;
}
__setup("vdso32=", vdso32_setup);

} // namespace
