// The extended (XSAVE-managed) processor state: which components are
// enabled, where each lies in the state area, the initial-state image, and
// the eager-switching set-up that depends on them.
#include <asm/fpu/internal.h>
#include <asm/fpu/regset.h>
#include <asm/fpu/xstate.h>
#include <asm/processor.h>
#include <varno/bootmem.h>
#include <varno/bug.h>
#include <varno/init.h>
#include <varno/irqflags.h>
#include <varno/printk.h>
#include <varno/sched.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <uapi/asm/sigcontext.h>

extern "C" {
u64 pcntxt_mask;
unsigned int xstate_features;
unsigned int *xstate_offsets;
unsigned int *xstate_sizes;
union thread_xstate *init_xstate_buf;
struct _fpx_sw_bytes fx_sw_reserved;
struct _fpx_sw_bytes fx_sw_reserved_ia32;
}

static constexpr unsigned int XSTATE_CPUID = 0xd;

static inline void xsetbv(u32 index, u64 value)
{
	asm volatile("xsetbv" : : "c"(index), "a"(static_cast<u32>(value)),
		     "d"(static_cast<u32>(value >> 32)));
}

// Per processor: XSAVE on, and the enabled components in XCR0.
extern "C" void xstate_enable(void)
{
	set_in_cr4(X86_CR4_OSXSAVE);
	xsetbv(0, pcntxt_mask);
}

// The signal-frame descriptors: 64-bit and x32 frames end their FP area
// with the second magic word; 32-bit frames carry the 112-byte FNSAVE
// header before the image as well.
static void prepare_fx_sw_frame()
{
	memset(&fx_sw_reserved, 0, sizeof(fx_sw_reserved));
	fx_sw_reserved.magic1 = FP_XSTATE_MAGIC1;
	fx_sw_reserved.extended_size = xstate_size + FP_XSTATE_MAGIC2_SIZE;
	fx_sw_reserved.xstate_bv = pcntxt_mask;
	fx_sw_reserved.xstate_size = xstate_size;
	fx_sw_reserved_ia32 = fx_sw_reserved;
	fx_sw_reserved_ia32.extended_size += sizeof(struct i387_fsave_struct);
}

extern "C" void __init setup_init_fpu_buf(void)
{
	init_xstate_buf = static_cast<union thread_xstate *>(__alloc_bootmem(xstate_size, 64, 0));
	memset(init_xstate_buf, 0, xstate_size);
	init_xstate_buf->fxsave.cwd = FCW_DEFAULT;
	init_xstate_buf->fxsave.mxcsr = MXCSR_DEFAULT;
	if (!use_xsave())
		return;

	xstate_features = xstate_feature_slots(pcntxt_mask);
	xstate_offsets = static_cast<unsigned int *>(
		__alloc_bootmem(xstate_features * sizeof(unsigned int), sizeof(unsigned int), 0));
	xstate_sizes = static_cast<unsigned int *>(
		__alloc_bootmem(xstate_features * sizeof(unsigned int), sizeof(unsigned int), 0));
	xstate_read_layout(xstate_features, xstate_offsets, xstate_sizes);

	// The zero header puts every component in its initial state; saving it
	// back captures the initial values that are not all zeros.
	(void)xrstor_checking(&init_xstate_buf->xsave, ~0ULL);
	xsave_state(&init_xstate_buf->xsave, ~0ULL);
}

static void __init xstate_enable_boot_cpu()
{
	if (boot_cpu_data.cpuid_level < static_cast<int>(XSTATE_CPUID)) {
		WARN(1, KERN_ERR "XSTATE_CPUID missing\n");
		return;
	}

	u32 eax, ebx, ecx, edx;
	cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
	pcntxt_mask = eax + (static_cast<u64>(edx) << 32);
	if ((pcntxt_mask & XSTATE_FPSSE) != XSTATE_FPSSE) {
		pr_err("xsave: FP/SSE not shown under xsave features 0x%llx\n", static_cast<unsigned long long>(pcntxt_mask));
		BUG();
	}

	pcntxt_mask &= XCNTXT_MASK;
	xstate_enable();

	// The size for the components just enabled.
	cpuid_count(XSTATE_CPUID, 0, &eax, &ebx, &ecx, &edx);
	xstate_size = ebx;
	update_regset_xstate_info(xstate_size, pcntxt_mask);
	prepare_fx_sw_frame();
	setup_init_fpu_buf();

	if (boot_cpu_has(X86_FEATURE_XSAVEOPT) && fpu_eagerfpu() != eagerfpu_setting::DISABLE)
		fpu_set_eagerfpu(eagerfpu_setting::ENABLE);

	if (pcntxt_mask & XSTATE_EAGER) {
		if (fpu_eagerfpu() == eagerfpu_setting::DISABLE) {
			pr_err("xsave: eagerfpu not present, disabling some xstate features: 0x%llx\n",
			       static_cast<unsigned long long>(pcntxt_mask & XSTATE_EAGER));
			pcntxt_mask &= ~XSTATE_EAGER;
		} else {
			fpu_set_eagerfpu(eagerfpu_setting::ENABLE);
		}
	}

	pr_info("xsave: enabled xstate_bv 0x%llx, cntxt size 0x%x\n", static_cast<unsigned long long>(pcntxt_mask), xstate_size);
}

// The boot processor discovers; every later one only switches XSAVE on.
extern "C" void xsave_init(void)
{
	static bool boot_done;
	if (!boot_cpu_has(X86_FEATURE_XSAVE))
		return;
	if (!boot_done) {
		boot_done = true;
		xstate_enable_boot_cpu();
		return;
	}
	xstate_enable();
}

// The boot task gets its state area before the slab cache exists.
static void __init eager_fpu_init_bp()
{
	current->thread.fpu.state =
		static_cast<union thread_xstate *>(__alloc_bootmem(xstate_size, 64, 0));
	if (!init_xstate_buf)
		setup_init_fpu_buf();
}

// Per processor, last step of fpu_init.
extern "C" void eager_fpu_init(void)
{
	static bool boot_done;

	clear_tsk_used_math(current);
	task_thread_info(current)->status = 0;

	if (fpu_eagerfpu() == eagerfpu_setting::ENABLE)
		setup_force_cpu_cap(X86_FEATURE_EAGER_FPU);

	if (!use_eager_fpu()) {
		stts();
		return;
	}

	if (!boot_done) {
		boot_done = true;
		eager_fpu_init_bp();
	}

	// The current task's area is there already, so nothing sleeps.
	WARN_ON_ONCE(init_fpu(current));
	__thread_fpu_begin(current);
	restore_init_xstate();
}

// XSAVEOPT leaves components that are in their initial state unwritten:
// before the area is read as memory, those parts are filled in.
extern "C" void __sanitize_i387_state(struct task_struct *tsk)
{
	if (!fpu_allocated(&tsk->thread.fpu))
		return;
	struct i387_fxsave_struct *fx = &tsk->thread.fpu.state->fxsave;
	u64 xstate_bv = tsk->thread.fpu.state->xsave.xsave_hdr.xstate_bv;

	// Every enabled component written: nothing to fill.
	if ((xstate_bv & pcntxt_mask) == pcntxt_mask)
		return;

	if (!(xstate_bv & XSTATE_FP)) {
		fx->cwd = FCW_DEFAULT;
		fx->swd = 0;
		fx->twd = 0;
		fx->fop = 0;
		fx->rip = 0;
		fx->rdp = 0;
		memset(&fx->st_space[0], 0, 128);
	}
	if (!(xstate_bv & XSTATE_SSE))
		memset(&fx->xmm_space[0], 0, 256);

	auto *area = reinterpret_cast<u8 *>(tsk->thread.fpu.state);
	const auto *init = reinterpret_cast<const u8 *>(init_xstate_buf);
	for (unsigned int k = 2; k < xstate_features; k++) {
		u64 bit = 1ULL << k;
		if (!(pcntxt_mask & bit) || (xstate_bv & bit))
			continue;
		memcpy(area + xstate_offsets[k], init + xstate_offsets[k], xstate_sizes[k]);
	}
}

// The FP area of a signal frame: -EACCES when it is not all user memory,
// -1 when a 32-bit frame's image does not follow its FNSAVE header. 64-bit
// and x32 frames: the area is the image (buf_fx is buf). 32-bit frames:
// the FNSAVE header, then the image.
static int check_sig_frame_area(void __user *buf, void __user *buf_fx, int size)
{
	const unsigned long start = reinterpret_cast<unsigned long>(buf);
	const unsigned long end = start + static_cast<unsigned long>(size);
	if (size < 0 || end < start || end > user_addr_max())
		return -EACCES;
	if (buf != buf_fx && static_cast<char __user *>(buf) + sizeof(struct i387_fsave_struct) != buf_fx)
		return -1;
	return 0;
}

// Signal frames. The 64-bit frame's FP area is the FXSAVE/XSAVE image
// itself; with XSAVE the software descriptor in its reserved bytes and a
// second magic word after the image tell sigreturn how much follows.
// The image is staged in the task's own area and copied out in one piece,
// so a fault on the user stack never leaves the registers half-saved.
extern "C" int save_xstate_sig(void __user *buf, void __user *buf_fx, int size)
{
	struct task_struct *tsk = current;
	if (const int err = check_sig_frame_area(buf, buf_fx, size))
		return err;
	const bool ia32_frame = buf != buf_fx;

	union thread_xstate *state = tsk->thread.fpu.state;
	preempt_disable();
	if (__thread_has_fpu(tsk)) {
		// The live registers are stored whole and stay live.
		if (use_xsave())
			xsave_state(&state->xsave, ~0ULL);
		else
			fpu_fxsave(&state->fxsave);
	} else if (use_xsave()) {
		__sanitize_i387_state(tsk);
	}
	preempt_enable();

	auto *out = static_cast<char __user *>(buf_fx);
	if (copy_to_user(out, state, xstate_size))
		return -1;
	if (ia32_frame) {
		// The header converts the image just stored in the task's area.
		struct user_i387_ia32_struct env;
		convert_from_fxsr(&env, tsk);
		struct i387_fsave_struct header;
		static_assert(sizeof(env) == offsetof(struct i387_fsave_struct, status));
		memcpy(&header, &env, sizeof(env));
		// The status word, then 0: an FXSR image follows.
		header.status = env.swd & 0xffff;
		if (copy_to_user(buf, &header, sizeof(header)))
			return -1;
	}
	const struct _fpx_sw_bytes *sw = ia32_frame ? &fx_sw_reserved_ia32 : &fx_sw_reserved;
	if (copy_to_user(out + offsetof(struct i387_fxsave_struct, sw_reserved), sw, sizeof(*sw)))
		return -1;
	if (use_xsave()) {
		u32 magic2 = FP_XSTATE_MAGIC2;
		// The legacy FP and SSE parts are always in the image.
		u32 bv_low = static_cast<u32>(state->xsave.xsave_hdr.xstate_bv) | XSTATE_FP | XSTATE_SSE;
		if (copy_to_user(out + xstate_size, &magic2, sizeof(magic2)) ||
		    copy_to_user(out + offsetof(struct xsave_struct, xsave_hdr.xstate_bv), &bv_low, sizeof(bv_low)))
			return -1;
	}
	return 0;
}

// Gives the task the FP state of a signal frame; buf null means the frame
// carried none, and the task gets a fresh state. The image is read into
// the task's area with ownership dropped, checked so that a restore can
// never fault, and loaded at once in eager mode (lazily otherwise).
extern "C" int __restore_xstate_sig(void __user *buf, void __user *buf_fx, int size)
{
	struct task_struct *tsk = current;
	if (!buf) {
		if (used_math())
			drop_init_fpu(tsk);
		return 0;
	}
	if (const int err = check_sig_frame_area(buf, buf_fx, size))
		return err;
	const bool ia32_frame = buf != buf_fx;
	if (!used_math() && init_fpu(tsk))
		return -1;

	auto *in = static_cast<const char __user *>(buf_fx);
	unsigned int state_size = sizeof(struct i387_fxsave_struct);
	u64 requested = XSTATE_FP | XSTATE_SSE;
	bool fx_only = true;
	if (use_xsave()) {
		struct _fpx_sw_bytes sw;
		u32 magic2 = 0;
		if (!copy_from_user(&sw, in + offsetof(struct i387_fxsave_struct, sw_reserved), sizeof(sw)) &&
		    sw.magic1 == FP_XSTATE_MAGIC1 && sw.xstate_size >= offsetof(struct xsave_struct, ymmh) &&
		    sw.xstate_size <= xstate_size && sw.xstate_size <= sw.extended_size &&
		    !copy_from_user(&magic2, in + sw.xstate_size, sizeof(magic2)) && magic2 == FP_XSTATE_MAGIC2) {
			state_size = sw.xstate_size;
			requested = sw.xstate_bv;
			fx_only = false;
		}
	}

	drop_fpu(tsk);
	union thread_xstate *state = tsk->thread.fpu.state;
	int err = 0;
	if (use_xsave() && fx_only)
		memcpy(state, init_xstate_buf, xstate_size);
	struct user_i387_ia32_struct env;
	if (copy_from_user(state, in, state_size) ||
	    (ia32_frame && copy_from_user(&env, buf, sizeof(env)))) {
		fpu_finit(&tsk->thread.fpu);
		err = -1;
	} else {
		if (use_xsave()) {
			struct xsave_hdr_struct *hdr = &state->xsave.xsave_hdr;
			hdr->reserved1[0] = hdr->reserved1[1] = 0;
			if (fx_only)
				hdr->xstate_bv = XSTATE_FP | XSTATE_SSE;
			else
				hdr->xstate_bv &= pcntxt_mask & requested;
			// The rest of the header must be zero too, or the restore
			// would fault.
			memset(hdr->reserved2, 0, sizeof(hdr->reserved2));
		}
		state->fxsave.mxcsr &= mxcsr_feature_mask;
		// The header's control, status, tag, pointers and registers
		// take precedence over the image's.
		if (ia32_frame)
			convert_to_fxsr(tsk, &env);
	}
	set_tsk_used_math(tsk);
	if (use_eager_fpu()) {
		IrqSaveGuard irqs_off;
		math_state_restore();
	}
	return err;
}
