// Stack traces of the running kernel, walked along the frame-pointer chain
// (the kernel is built with frame pointers), and the assertion-site check.
//
// Addresses are printed with "%pS": the formatter prints them as symbol and
// offset once a symbol table exists, as raw addresses until then.
#include <asm/page.h>
#include <varno/bug.h>
#include <varno/dump_stack.h>
#include <varno/init.h>
#include <varno/printk.h>

namespace {

// Frame records as the compiler lays them out: the caller's frame pointer,
// then the return address.
struct stack_frame {
	const stack_frame *next_frame;
	unsigned long return_address;
};

// Enough for any sane kernel call chain; a corrupted chain stops here.
constexpr int max_frames = 64;

bool kernel_text_address(unsigned long addr)
{
	auto in = [addr](const char *start, const char *end) {
		return addr >= reinterpret_cast<unsigned long>(start) &&
		       addr < reinterpret_cast<unsigned long>(end);
	};
	return in(_stext, _etext) || in(_sinittext, _einittext);
}

// Every frame must lie inside the stack the walk started on, above the
// previous one: a broken chain ends the walk instead of faulting.
void print_frame_chain(const stack_frame *frame, unsigned long stack_base)
{
	unsigned long stack_end = stack_base + THREAD_SIZE;
	unsigned long prev = 0;

	for (int depth = 0; depth < max_frames; depth++) {
		unsigned long f = reinterpret_cast<unsigned long>(frame);
		if (f <= prev || f < stack_base || f + sizeof(*frame) > stack_end ||
		    (f & (sizeof(long) - 1)))
			break;
		unsigned long ret = frame->return_address;
		if (!kernel_text_address(ret))
			break;
		printk(KERN_DEFAULT " [<%p>] %pS\n", reinterpret_cast<void *>(ret),
		       reinterpret_cast<void *>(ret));
		prev = f;
		frame = frame->next_frame;
	}
}

} // namespace

extern "C" {

// There is no task other than the running one yet: a given stack pointer
// only tells which stack to walk; the walk starts from this function's
// own frame when the pointer lies on the current stack, which is the case
// for every caller today.
void show_stack(struct task_struct *, unsigned long *sp)
{
	auto *frame = static_cast<const stack_frame *>(__builtin_frame_address(0));
	unsigned long here = reinterpret_cast<unsigned long>(frame);
	unsigned long base = here & ~(THREAD_SIZE - 1);

	if (sp && (reinterpret_cast<unsigned long>(sp) & ~(THREAD_SIZE - 1)) != base)
		return;
	printk(KERN_DEFAULT "Call Trace:\n");
	print_frame_chain(frame, base);
}

int is_valid_bugaddr(unsigned long addr)
{
	if (!kernel_text_address(addr) || !kernel_text_address(addr + 1))
		return 0;
	const u8 *insn = reinterpret_cast<const u8 *>(addr);
	return insn[0] == 0x0f && insn[1] == 0x0b;
}

} // extern "C"
