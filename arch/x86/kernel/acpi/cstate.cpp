// C-states whose ACPI entry method is functional fixed hardware: on Intel
// processors MONITOR/MWAIT with the hint the firmware gives in the state's
// address. The ACPI processor driver asks here whether a state can be used
// on a CPU, enters it, and asks how bus-master activity is handled before
// C3-type states.
//
// A probe runs the CPUID check on the target CPU and fills that CPU's
// entry; enter reads the entry of the CPU it runs on, from the idle loop.
#include "cstate_internal.h"
#include "cstate_rules.h"
#include <acpi/processor.h>
#include <asm/cacheflush.h>
#include <asm/cpufeature.h>
#include <asm/mwait.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <varno/atomic.h>
#include <varno/cpumask.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/workqueue.h>

namespace {

void cpuid_mwait_leaf(u32 *ecx, u32 *edx)
{
	u32 eax, ebx;
	cpuid(5, &eax, &ebx, ecx, edx);
}

// Per C-state type: whether its first use was told. Probes of different
// CPUs may race on a slot; the worst is a repeated message.
constinit short mwait_supported[cstate_rules::MWAIT_TYPES];

struct cstate_probe_args {
	struct acpi_processor_cx *cx;
};

long acpi_processor_ffh_cstate_probe_cpu(void *data)
{
	using namespace cstate_rules;
	struct acpi_processor_cx *cx = static_cast<cstate_probe_args *>(data)->cx;
	u32 ecx = 0, edx = 0;
	ffh_mwait_leaf(&ecx, &edx);
	const mwait_hint_check check = mwait_check(cx->address, ecx, edx);
	switch (check.result) {
	case MwaitCheck::no_substates:
		printk(KERN_WARNING "[Firmware Bug]: ACPI MWAIT C-state 0x%x not supported by HW (0x%x)\n",
		       cx->address, check.edx_shifted);
		return -1;
	case MwaitCheck::no_extensions:
	case MwaitCheck::type_too_large:
		return -1;
	case MwaitCheck::usable:
		break;
	}
	if (!mwait_supported[check.type]) {
		mwait_supported[check.type] = 1;
		printk(KERN_DEBUG "Monitor-Mwait will be used to enter C-%d state\n", cx->type);
	}
	snprintf(cx->desc, ACPI_CX_DESC_LEN, "ACPI FFH INTEL MWAIT 0x%x", cx->address);
	return 0;
}

} // namespace

extern "C" {

constinit struct cstate_entry *cpu_cstate_entry;
void (*ffh_mwait_leaf)(u32 *ecx, u32 *edx) = cpuid_mwait_leaf;

void ffh_cstate_forget_told(void)
{
	for (short &told : mwait_supported)
		told = 0;
}

int acpi_processor_ffh_cstate_probe(unsigned int cpu, struct acpi_processor_cx *cx, struct acpi_power_register *reg)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	if (!cpu_cstate_entry || c->cpuid_level < 5)
		return -1;
	if (reg->bit_offset != 2)
		return -1;
	if (cx->index >= 8)
		return -1;
	auto &state = per_cpu_ptr(cpu_cstate_entry, cpu)->states[cx->index];
	state.eax = 0;
	state.ecx = 0;
	cstate_probe_args args{cx};
	const long ret = work_on_cpu(static_cast<int>(cpu), acpi_processor_ffh_cstate_probe_cpu, &args);
	if (ret == 0) {
		state.eax = cx->address;
		state.ecx = cstate_rules::MWAIT_ECX_INTERRUPT_BREAK;
	}
	// Bus-master status need not be checked for this state, whatever the
	// probe found.
	if (c->x86_vendor == X86_VENDOR_INTEL && !(reg->access_size & 0x2))
		cx->bm_sts_skip = 1;
	return static_cast<int>(ret);
}
EXPORT_SYMBOL_GPL(acpi_processor_ffh_cstate_probe);

void acpi_processor_ffh_cstate_enter(struct acpi_processor_cx *cx)
{
	const auto &state = per_cpu_ptr(cpu_cstate_entry, smp_processor_id())->states[cx->index];
	// Entered with interrupts off and left so: the state's extensions let
	// an interrupt end the wait all the same.
	mwait_on_thread_flags([&] { mwait_with(state.eax, state.ecx); }, [] {});
}
EXPORT_SYMBOL_GPL(acpi_processor_ffh_cstate_enter);

void acpi_processor_power_init_bm_check(struct acpi_processor_flags *flags, unsigned int cpu)
{
	struct cpuinfo_x86 *c = &cpu_data(cpu);
	const bool intel = c->x86_vendor == X86_VENDOR_INTEL;
	flags->bm_check = 0;
	if (num_online_cpus() == 1 || intel)
		flags->bm_check = 1;
	if (cstate_rules::bm_control_unneeded(intel, c->x86, c->x86_model))
		flags->bm_control = 0;
}
EXPORT_SYMBOL(acpi_processor_power_init_bm_check);

} // extern "C"

static int __init ffh_cstate_init(void)
{
	if (boot_cpu_data.x86_vendor != X86_VENDOR_INTEL)
		return -1;
	cpu_cstate_entry = static_cast<struct cstate_entry *>(
		__alloc_percpu(sizeof(struct cstate_entry), alignof(struct cstate_entry)));
	return 0;
}
arch_initcall(ffh_cstate_init);

// The entries go with the ACPI processor driver's last user; built in,
// nothing calls this.
[[maybe_unused]] static void __exit ffh_cstate_exit(void)
{
	free_percpu(cpu_cstate_entry);
	cpu_cstate_entry = nullptr;
}
