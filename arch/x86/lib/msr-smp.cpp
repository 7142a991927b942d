// MSR reads and writes on a chosen processor or a set of them. Each form
// runs a small function on the target through a cross-processor call and
// waits for it, so the request lives on the caller's stack.
#include <asm/msr.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/smp.h>

namespace {

// The value slot of the running processor: its entry of the per-CPU array
// when the request has one, else the request's own.
struct msr *request_slot(struct msr_info *rv)
{
	return rv->msrs ? per_cpu_ptr(rv->msrs, smp_processor_id()) : &rv->reg;
}

} // namespace

// Run on the target processor. The plain forms ignore faults; the safe
// forms record the error in the request.
extern "C" void __rdmsr_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_info *>(info);
	struct msr *reg = request_slot(rv);
	rdmsr(rv->msr_no, reg->l, reg->h);
}

extern "C" void __wrmsr_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_info *>(info);
	const struct msr *reg = request_slot(rv);
	wrmsr(rv->msr_no, reg->l, reg->h);
}

extern "C" void __rdmsr_safe_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_info *>(info);
	struct msr *reg = request_slot(rv);
	rv->err = rdmsr_safe(rv->msr_no, &reg->l, &reg->h);
}

extern "C" void __wrmsr_safe_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_info *>(info);
	const struct msr *reg = request_slot(rv);
	rv->err = wrmsr_safe(rv->msr_no, reg->l, reg->h);
}

extern "C" void __rdmsr_safe_regs_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_regs_info *>(info);
	rv->err = rdmsr_safe_regs(rv->regs);
}

extern "C" void __wrmsr_safe_regs_on_cpu(void *info)
{
	auto *rv = static_cast<struct msr_regs_info *>(info);
	rv->err = wrmsr_safe_regs(rv->regs);
}

namespace {

// One processor: the call's error. `rv` carries the value both ways.
int on_cpu(unsigned int cpu, smp_call_func_t fn, struct msr_info *rv)
{
	return smp_call_function_single(static_cast<int>(cpu), fn, rv, 1);
}

// The safe forms: the call's error, else the access's.
int safe_on_cpu(unsigned int cpu, smp_call_func_t fn, struct msr_info *rv)
{
	int err = on_cpu(cpu, fn, rv);
	return err ? err : rv->err;
}

// Every processor of the mask, each with its own slot of `msrs`. The
// many-processor call skips the caller, so the caller (when in the mask)
// runs the function itself; preemption stays off so that it is the
// caller's slot it fills. Interrupts must be on.
void rwmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs, smp_call_func_t fn)
{
	struct msr_info rv = {};
	rv.msr_no = msr_no;
	rv.msrs = msrs;
	PreemptDisableGuard pin;
	if (cpumask_test_cpu(smp_processor_id(), mask))
		fn(&rv);
	smp_call_function_many(mask, fn, &rv, true);
}


// One access on one processor through `call` (on_cpu or safe_on_cpu),
// starting from the value `q`: the call's result, and in `q` the value
// the target left.
template <typename Call>
int access_on_cpu(Call call, unsigned int cpu, smp_call_func_t fn, u32 msr_no, u64 *q)
{
	struct msr_info rv = {};
	rv.msr_no = msr_no;
	rv.reg.q = *q;
	const int err = call(cpu, fn, &rv);
	*q = rv.reg.q;
	return err;
}

// The same in two halves.
template <typename Call>
int access_on_cpu(Call call, unsigned int cpu, smp_call_func_t fn, u32 msr_no, u32 *l, u32 *h)
{
	u64 q = static_cast<u64>(*h) << 32 | *l;
	const int err = access_on_cpu(call, cpu, fn, msr_no, &q);
	*l = static_cast<u32>(q);
	*h = static_cast<u32>(q >> 32);
	return err;
}

} // namespace

extern "C" {

int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	*l = *h = 0;
	return access_on_cpu(on_cpu, cpu, __rdmsr_on_cpu, msr_no, l, h);
}
EXPORT_SYMBOL(rdmsr_on_cpu);

int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	*q = 0;
	return access_on_cpu(on_cpu, cpu, __rdmsr_on_cpu, msr_no, q);
}
EXPORT_SYMBOL(rdmsrl_on_cpu);

int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	return access_on_cpu(on_cpu, cpu, __wrmsr_on_cpu, msr_no, &l, &h);
}
EXPORT_SYMBOL(wrmsr_on_cpu);

int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	return access_on_cpu(on_cpu, cpu, __wrmsr_on_cpu, msr_no, &q);
}
EXPORT_SYMBOL(wrmsrl_on_cpu);

int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	*l = *h = 0;
	return access_on_cpu(safe_on_cpu, cpu, __rdmsr_safe_on_cpu, msr_no, l, h);
}
EXPORT_SYMBOL(rdmsr_safe_on_cpu);

int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	*q = 0;
	return access_on_cpu(safe_on_cpu, cpu, __rdmsr_safe_on_cpu, msr_no, q);
}
EXPORT_SYMBOL(rdmsrl_safe_on_cpu);

int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	return access_on_cpu(safe_on_cpu, cpu, __wrmsr_safe_on_cpu, msr_no, &l, &h);
}
EXPORT_SYMBOL(wrmsr_safe_on_cpu);

int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	return access_on_cpu(safe_on_cpu, cpu, __wrmsr_safe_on_cpu, msr_no, &q);
}
EXPORT_SYMBOL(wrmsrl_safe_on_cpu);

// The register forms: the result is -EIO until the target has run the
// access, so a call that never ran cannot pass for a success.
int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	struct msr_regs_info rv = {regs, -EIO};
	int err = smp_call_function_single(static_cast<int>(cpu), __rdmsr_safe_regs_on_cpu, &rv, 1);
	return err ? err : rv.err;
}
EXPORT_SYMBOL(rdmsr_safe_regs_on_cpu);

int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	struct msr_regs_info rv = {regs, -EIO};
	int err = smp_call_function_single(static_cast<int>(cpu), __wrmsr_safe_regs_on_cpu, &rv, 1);
	return err ? err : rv.err;
}
EXPORT_SYMBOL(wrmsr_safe_regs_on_cpu);

void rdmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
	rwmsr_on_cpus(mask, msr_no, msrs, __rdmsr_on_cpu);
}
EXPORT_SYMBOL(rdmsr_on_cpus);

void wrmsr_on_cpus(const struct cpumask *mask, u32 msr_no, struct msr *msrs)
{
	rwmsr_on_cpus(mask, msr_no, msrs, __wrmsr_on_cpu);
}
EXPORT_SYMBOL(wrmsr_on_cpus);

} // extern "C"
