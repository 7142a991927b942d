// FPU detection and the per-processor FPU set-up: control registers, the
// MXCSR mask, the extended state, and the choice between eager and lazy
// switching.
#include <asm/fpu/internal.h>
#include <asm/processor.h>
#include <varno/bootmem.h>
#include <varno/init.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/string.h>

DEFINE_PER_CPU(struct task_struct *, fpu_owner_task);

extern "C" {
unsigned int mxcsr_feature_mask = 0xffffffffU;
unsigned int xstate_size;
}

// The boot option "eagerfpu=" and what set-up made of it.
static eagerfpu_setting eagerfpu = eagerfpu_setting::AUTO;

// Called by the extended-state set-up when the processor decides.
void fpu_set_eagerfpu(eagerfpu_setting setting)
{
	eagerfpu = setting;
}

eagerfpu_setting fpu_eagerfpu(void)
{
	return eagerfpu;
}

extern "C" int __init eager_fpu_setup(char *s)
{
	if (!s)
		return 1;
	if (!strcmp(s, "on"))
		eagerfpu = eagerfpu_setting::ENABLE;
	else if (!strcmp(s, "off"))
		eagerfpu = eagerfpu_setting::DISABLE;
	else if (!strcmp(s, "auto"))
		eagerfpu = eagerfpu_setting::AUTO;
	return 1;
}
__setup("eagerfpu=", eager_fpu_setup);

extern "C" int __init no_387(char *)
{
	setup_clear_cpu_cap(X86_FEATURE_FPU);
	return 1;
}
__setup("no387", no_387);

// FNINIT leaves status word 0 and control word 0x037f: a present FPU
// overwrites the all-ones values stored first.
extern "C" void fpu_detect(struct cpuinfo_x86 *c)
{
	unsigned long cr0 = read_cr0();
	cr0 &= ~(X86_CR0_TS | X86_CR0_EM);
	write_cr0(cr0);

	u16 fsw = 0xffff, fcw = 0xffff;
	asm volatile("fninit\n\tfnstsw %[fsw]\n\tfnstcw %[fcw]" : [fsw] "+m"(fsw), [fcw] "+m"(fcw));
	if (fsw == 0 && (fcw & 0x103f) == 0x003f)
		set_cpu_cap(c, X86_FEATURE_FPU);
	else
		clear_cpu_cap(c, X86_FEATURE_FPU);
}

// The MXCSR bits the processor implements; a zero mask in the FXSAVE image
// means the processor predates the field and implements 0xffbf.
static void mxcsr_feature_mask_init()
{
	if (!use_fxsr())
		return;
	static struct i387_fxsave_struct fx_scratch;
	memset(&fx_scratch, 0, sizeof(fx_scratch));
	fpu_fxsave(&fx_scratch);
	unsigned int mask = fx_scratch.mxcsr_mask;
	if (mask == 0)
		mask = 0x0000ffbf;
	mxcsr_feature_mask &= mask;
}

static void init_thread_xstate()
{
	// The extended-state set-up replaces this when the processor has
	// XSAVE.
	xstate_size = sizeof(struct i387_fxsave_struct);
}

// Per-processor set-up, at the end of each processor's cpu_init.
extern "C" void fpu_init(void)
{
	// Every 64-bit processor has FXSAVE and SSE.
	set_in_cr4(X86_CR4_OSFXSR | X86_CR4_OSXMMEXCPT);

	unsigned long cr0 = read_cr0();
	cr0 &= ~(X86_CR0_TS | X86_CR0_EM);
	write_cr0(cr0);

	// Only the boot processor sizes the state.
	if (!xstate_size)
		init_thread_xstate();

	mxcsr_feature_mask_init();
	xsave_init();
	eager_fpu_init();
}
