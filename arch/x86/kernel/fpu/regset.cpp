// The debugger's views of a task's FPU state (32-bit i387 layout, FXSAVE
// layout, whole XSAVE area), the core-dump copy, and the conversions
// between the FXSAVE image and the 32-bit FNSAVE layout.
#include <asm/fpu/internal.h>
#include <asm/fpu/regset.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <varno/errno.h>
#include <varno/regset.h>
#include <varno/sched.h>
#include <varno/string.h>

extern "C" {
extern u64 xstate_fx_sw_bytes[6];
}

// The state area as memory: current, and complete where XSAVEOPT skipped
// components. 0 or -ENOMEM.
static int prepare_area(struct task_struct *target)
{
	int ret = init_fpu(target);
	if (ret)
		return ret;
	if (use_xsaveopt())
		__sanitize_i387_state(target);
	return 0;
}

// The XSAVE image as memory (prepare_area); -ENODEV without XSAVE.
static int prepare_xsave_area(struct task_struct *target, struct xsave_struct **xs)
{
	if (!use_xsave())
		return -ENODEV;
	if (const int ret = prepare_area(target))
		return ret;
	*xs = &target->thread.fpu.state->xsave;
	return 0;
}

extern "C" int fpregs_active(struct task_struct *target, const struct user_regset *regset)
{
	return tsk_used_math(target) ? static_cast<int>(regset->n) : 0;
}

extern "C" int xfpregs_active(struct task_struct *target, const struct user_regset *regset)
{
	return tsk_used_math(target) ? static_cast<int>(regset->n) : 0;
}

extern "C" int xfpregs_get(struct task_struct *target, const struct user_regset *, unsigned int pos,
			   unsigned int count, void *kbuf, void __user *ubuf)
{
	int ret = prepare_area(target);
	if (ret)
		return ret;
	return user_regset_copyout(&pos, &count, &kbuf, &ubuf, &target->thread.fpu.state->fxsave, 0,
				   sizeof(struct i387_fxsave_struct));
}

extern "C" int xfpregs_set(struct task_struct *target, const struct user_regset *, unsigned int pos,
			   unsigned int count, const void *kbuf, const void __user *ubuf)
{
	int ret = prepare_area(target);
	if (ret)
		return ret;
	struct i387_fxsave_struct *fx = &target->thread.fpu.state->fxsave;
	ret = user_regset_copyin(&pos, &count, &kbuf, &ubuf, fx, 0, sizeof(*fx));
	// MXCSR bits the processor lacks would fault at the next restore.
	fx->mxcsr &= mxcsr_feature_mask;
	if (use_xsave())
		target->thread.fpu.state->xsave.xsave_hdr.xstate_bv |= XSTATE_FPSSE;
	return ret;
}

extern "C" int xstateregs_get(struct task_struct *target, const struct user_regset *, unsigned int pos,
			      unsigned int count, void *kbuf, void __user *ubuf)
{
	struct xsave_struct *xs;
	int ret = prepare_xsave_area(target, &xs);
	if (ret)
		return ret;
	memcpy(xs->i387.sw_reserved, xstate_fx_sw_bytes, sizeof(xstate_fx_sw_bytes));
	return user_regset_copyout(&pos, &count, &kbuf, &ubuf, xs, 0, static_cast<int>(xstate_size));
}

extern "C" int xstateregs_set(struct task_struct *target, const struct user_regset *, unsigned int pos,
			      unsigned int count, const void *kbuf, const void __user *ubuf)
{
	struct xsave_struct *xs;
	int ret = prepare_xsave_area(target, &xs);
	if (ret)
		return ret;
	ret = user_regset_copyin(&pos, &count, &kbuf, &ubuf, xs, 0, static_cast<int>(xstate_size));
	// Nothing a restore would refuse: implemented MXCSR bits, enabled
	// components, zero reserved header words.
	xs->i387.mxcsr &= mxcsr_feature_mask;
	xs->xsave_hdr.xstate_bv &= pcntxt_mask;
	xs->xsave_hdr.reserved1[0] = xs->xsave_hdr.reserved1[1] = 0;
	return ret;
}

// The full tag word from the abridged one: an occupied register's tag
// comes from the value in it (TOP rotates physical registers onto stack
// slots).
extern "C" u32 twd_fxsr_to_i387(const struct i387_fxsave_struct *fxsave)
{
	u32 tos = (fxsave->swd >> 11) & 7;
	u32 twd = fxsave->twd;
	u32 ret = 0xffff0000U;
	for (u32 i = 0; i < 8; i++, twd >>= 1) {
		u32 tag = 3; // empty
		if (twd & 1) {
			const u8 *reg = reinterpret_cast<const u8 *>(fxsave->st_space) + ((i - tos) & 7) * 16;
			u16 sig[4], exponent;
			memcpy(sig, reg, sizeof(sig));
			memcpy(&exponent, reg + 8, sizeof(exponent));
			exponent &= 0x7fff;
			if (exponent == 0x7fff)
				tag = 2; // special
			else if (exponent == 0)
				tag = (sig[0] | sig[1] | sig[2] | sig[3]) ? 2 : 1; // denormal or zero
			else
				tag = (sig[3] & 0x8000) ? 0 : 2; // valid, or unnormal
		}
		ret |= tag << (2 * i);
	}
	return ret;
}

// The abridged tag word: one bit per register that is not empty (11).
extern "C" u16 twd_i387_to_fxsr(u16 twd)
{
	u16 abridged = 0;
	for (unsigned int i = 0; i < 8; i++)
		if (((twd >> (2 * i)) & 3) != 3)
			abridged |= static_cast<u16>(1U << i);
	return abridged;
}

extern "C" void convert_from_fxsr(struct user_i387_ia32_struct *env, struct task_struct *tsk)
{
	const struct i387_fxsave_struct *fx = &tsk->thread.fpu.state->fxsave;

	env->cwd = fx->cwd | 0xffff0000U;
	env->swd = fx->swd | 0xffff0000U;
	env->twd = twd_fxsr_to_i387(fx);
	env->fip = static_cast<u32>(fx->rip);
	env->foo = static_cast<u32>(fx->rdp);
	// The selectors are not in the 64-bit image: the saved code selector,
	// and the data selector of the task (live for the current one).
	env->fcs = static_cast<u32>(task_pt_regs(tsk)->cs);
	u32 ds;
	if (tsk == current)
		asm("movl %%ds, %0" : "=r"(ds));
	else
		ds = tsk->thread.ds;
	env->fos = ds | 0xffff0000U;

	auto *to = reinterpret_cast<u8 *>(env->st_space);
	const auto *from = reinterpret_cast<const u8 *>(fx->st_space);
	for (unsigned int i = 0; i < 8; i++)
		memcpy(to + i * 10, from + i * 16, 10);
}

extern "C" void convert_to_fxsr(struct task_struct *tsk, const struct user_i387_ia32_struct *env)
{
	struct i387_fxsave_struct *fx = &tsk->thread.fpu.state->fxsave;

	fx->cwd = static_cast<u16>(env->cwd);
	fx->swd = static_cast<u16>(env->swd);
	fx->twd = twd_i387_to_fxsr(static_cast<u16>(env->twd));
	fx->fop = static_cast<u16>(env->fcs >> 16);
	fx->rip = env->fip;
	fx->rdp = env->foo;
	// The segment fields have no place in the 64-bit image.

	auto *to = reinterpret_cast<u8 *>(fx->st_space);
	const auto *from = reinterpret_cast<const u8 *>(env->st_space);
	for (unsigned int i = 0; i < 8; i++)
		memcpy(to + i * 16, from + i * 10, 10);
}

extern "C" int fpregs_get(struct task_struct *target, const struct user_regset *, unsigned int pos,
			  unsigned int count, void *kbuf, void __user *ubuf)
{
	int ret = prepare_area(target);
	if (ret)
		return ret;
	// The whole view into a kernel buffer: converted in place.
	if (kbuf && pos == 0 && count == sizeof(struct user_i387_ia32_struct)) {
		convert_from_fxsr(static_cast<struct user_i387_ia32_struct *>(kbuf), target);
		return 0;
	}
	struct user_i387_ia32_struct env;
	convert_from_fxsr(&env, target);
	return user_regset_copyout(&pos, &count, &kbuf, &ubuf, &env, 0, sizeof(env));
}

extern "C" int fpregs_set(struct task_struct *target, const struct user_regset *, unsigned int pos,
			  unsigned int count, const void *kbuf, const void __user *ubuf)
{
	int ret = prepare_area(target);
	if (ret)
		return ret;
	struct user_i387_ia32_struct env;
	// A partial write keeps the rest of the current state.
	if (pos > 0 || count < sizeof(env))
		convert_from_fxsr(&env, target);
	ret = user_regset_copyin(&pos, &count, &kbuf, &ubuf, &env, 0, sizeof(env));
	if (!ret)
		convert_to_fxsr(target, &env);
	if (use_xsave())
		target->thread.fpu.state->xsave.xsave_hdr.xstate_bv |= XSTATE_FP;
	return ret;
}

// Core dumps: the current task's state in the 32-bit layout; 1 when
// stored.
extern "C" int dump_fpu(struct pt_regs *, struct user_i387_ia32_struct *ufpu)
{
	struct task_struct *tsk = current;
	if (!tsk_used_math(tsk))
		return 0;
	return fpregs_get(tsk, nullptr, 0, sizeof(struct user_i387_ia32_struct), ufpu, nullptr) == 0;
}
