// Per-processor state that the entry code relies on from its first
// instruction: the GDT and the per-CPU block holding the stack canary.
#include <asm/desc.h>
#include <varno/percpu.h>
#include <varno/sched.h>

// Flat 64-bit kernel code and data, 32-bit and 64-bit user code and data.
static constexpr u64 gdt_entry(u16 flags, u32 base, u32 limit)
{
	return (u64(base & 0xff000000) << 32) | (u64(base & 0x00ffffff) << 16) |
	       (u64(limit & 0x000f0000) << 32) | (u64(limit & 0x0000ffff)) |
	       (u64(flags & 0xf0ff) << 40);
}

DEFINE_PER_CPU_SECTION(struct gdt_page, gdt_page, "..page_aligned") = {{
	{0},
	{gdt_entry(0xc09b, 0, 0xfffff)}, // 32-bit kernel code
	{gdt_entry(0xa09b, 0, 0xfffff)}, // 64-bit kernel code, selector 0x10
	{gdt_entry(0xc093, 0, 0xfffff)}, // kernel data
	{gdt_entry(0xc0fb, 0, 0xfffff)}, // 32-bit user code
	{gdt_entry(0xc0f3, 0, 0xfffff)}, // user data
	{gdt_entry(0xa0fb, 0, 0xfffff)}, // 64-bit user code
}};

// First in every per-CPU area: the interrupt stack, whose bytes 40 to 47
// hold the stack-protector canary that compiled code reads at %gs:40.
union irq_stack_union {
	char irq_stack[16384];
	struct {
		char gs_base[40];
		unsigned long stack_canary;
	};
};
static_assert(__builtin_offsetof(irq_stack_union, stack_canary) == 40);

extern "C" {
DEFINE_PER_CPU_FIRST(union irq_stack_union, irq_stack_union) __aligned(4096);
}
DEFINE_PER_CPU_READ_MOSTLY(int, cpu_number);

// The boot processor runs the boot task until the scheduler switches.
DEFINE_PER_CPU(struct task_struct *, current_task) = &init_task;
