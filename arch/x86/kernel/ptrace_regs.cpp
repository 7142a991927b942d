// The saved register frame read by name and by stack slot, for probes
// whose arguments name registers and stack words.
#include <asm/page.h>
#include <asm/ptrace.h>
#include <varno/errno.h>
#include <varno/string.h>

namespace {

struct register_name {
	const char *name;
	unsigned int offset;
};

constexpr register_name register_names[] = {
	{"r15", PTREGS_R15},	 {"r14", PTREGS_R14}, {"r13", PTREGS_R13}, {"r12", PTREGS_R12},
	{"bp", PTREGS_RBP},	 {"bx", PTREGS_RBX},  {"r11", PTREGS_R11}, {"r10", PTREGS_R10},
	{"r9", PTREGS_R9},	 {"r8", PTREGS_R8},   {"ax", PTREGS_RAX},  {"cx", PTREGS_RCX},
	{"dx", PTREGS_RDX},	 {"si", PTREGS_RSI},  {"di", PTREGS_RDI},  {"orig_ax", PTREGS_ORIG_RAX},
	{"ip", PTREGS_RIP},	 {"cs", PTREGS_CS},   {"flags", PTREGS_EFLAGS}, {"sp", PTREGS_RSP},
	{"ss", PTREGS_SS},
};
static_assert(sizeof(register_names) / sizeof(register_names[0]) == PTREGS_SIZE / sizeof(unsigned long));

} // namespace

extern "C" int regs_query_register_offset(const char *name)
{
	for (const register_name &r : register_names) {
		if (!strcmp(name, r.name))
			return static_cast<int>(r.offset);
	}
	return -EINVAL;
}

extern "C" bool regs_within_kernel_stack(const struct pt_regs *regs, unsigned long addr)
{
	return (addr & ~(THREAD_SIZE - 1)) == (kernel_stack_pointer(regs) & ~(THREAD_SIZE - 1));
}

extern "C" unsigned long regs_get_kernel_stack_nth(const struct pt_regs *regs, unsigned int n)
{
	const unsigned long addr = kernel_stack_pointer(regs) + n * sizeof(unsigned long);
	if (!regs_within_kernel_stack(regs, addr))
		return 0;
	return *reinterpret_cast<const unsigned long *>(addr);
}
