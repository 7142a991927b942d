// Direct access to I/O ports from user mode: per port through the task's
// I/O permission bitmap (copied into the processor's TSS while the task
// runs), or wholesale through the I/O privilege level in the flags.
#include <asm/io_bitmap.h>
#include <asm/processor.h>
#include <asm/syscall.h>
#include <asm/thread_info.h>
#include <varno/bitmap.h>
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// The I/O privilege level's bits in the flags register.
constexpr unsigned long eflags_iopl = 0x3000;
constexpr unsigned int iopl_shift = 12;

} // namespace

extern "C" {

// Grants (turn_on) or withdraws the ports from..from + num - 1.
long sys_ioperm(unsigned long from, unsigned long num, int turn_on)
{
	if (from + num <= from || from + num > IO_BITMAP_BITS)
		return -EINVAL;
	if (turn_on && !capable(CAP_SYS_RAWIO))
		return -EPERM;

	struct thread_struct *t = &current->thread;
	if (!t->io_bitmap_ptr) {
		auto *bitmap = static_cast<unsigned long *>(kmalloc(IO_BITMAP_BYTES, GFP_KERNEL));
		if (!bitmap)
			return -ENOMEM;
		memset(bitmap, 0xff, IO_BITMAP_BYTES);
		t->io_bitmap_ptr = bitmap;
		set_ti_thread_flag(current_thread_info(), TIF_IO_BITMAP);
	}

	// The TSS copy must match the task on this processor.
	preempt_disable();
	struct tss_struct *tss = this_cpu_ptr(&init_tss);
	if (turn_on)
		bitmap_clear(t->io_bitmap_ptr, static_cast<unsigned int>(from),
			     static_cast<unsigned int>(num));
	else
		bitmap_set(t->io_bitmap_ptr, static_cast<unsigned int>(from),
			   static_cast<unsigned int>(num));

	// Only the leading words that grant something need copying at a switch;
	// bytes that went back to all ones are refreshed this once.
	unsigned int last = 0;
	for (unsigned int i = 0; i < IO_BITMAP_LONGS; i++)
		if (t->io_bitmap_ptr[i] != ~0UL)
			last = i;
	unsigned int bytes = (last + 1) * sizeof(unsigned long);
	unsigned int copy = bytes > t->io_bitmap_max ? bytes : t->io_bitmap_max;
	memcpy(tss->io_bitmap, t->io_bitmap_ptr, copy);
	t->io_bitmap_max = bytes;
	preempt_enable();
	return 0;
}

// Reached through stub_iopl, which completed the frame: the new level in
// the saved flags reaches the user on the way out.
long sys_iopl(unsigned int level)
{
	struct pt_regs *regs = current_pt_regs();
	unsigned int old = static_cast<unsigned int>((regs->flags >> iopl_shift) & 3);
	if (level > 3)
		return -EINVAL;
	if (level > old && !capable(CAP_SYS_RAWIO))
		return -EPERM;
	regs->flags = (regs->flags & ~eflags_iopl) | (static_cast<unsigned long>(level) << iopl_shift);
	current->thread.iopl = static_cast<unsigned long>(level) << iopl_shift;
	return 0;
}

// At thread exit: the bitmap goes, and the TSS denies every port again.
void exit_thread_io_bitmap(void)
{
	struct thread_struct *t = &current->thread;
	unsigned long *bitmap = t->io_bitmap_ptr;
	if (!bitmap)
		return;
	preempt_disable();
	t->io_bitmap_ptr = nullptr;
	clear_ti_thread_flag(current_thread_info(), TIF_IO_BITMAP);
	memset(this_cpu_ptr(&init_tss)->io_bitmap, 0xff, t->io_bitmap_max);
	t->io_bitmap_max = 0;
	preempt_enable();
	kfree(bitmap);
}

} // extern "C"
