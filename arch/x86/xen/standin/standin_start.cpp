// The stand-in hypervisor the kernel runs over under QEMU: its answers to
// the guest's start. A shutdown request really ends the QEMU machine (a
// reset through the machine's own reset chain, which QEMU run with
// -no-reboot leaves on; a power-off, crash or watchdog end through QEMU's
// debug-exit device); a vCPU information record is registered where the
// guest asks, after the hypervisor's checks; the initial domain's
// platform requests are answered from a small table the tests set; I/O
// privilege and debug-port requests are recorded.
#include "standin_start.h"

#include <asm/io.h>
#include <asm/page.h>
#include <asm/processor.h>
#include <asm/qemu_debug_exit.h>
#include <asm/reboot.h>
#include <asm/xen/hypercall.h>
#include <varno/cpumask.h>
#include <varno/errno.h>
#include <varno/mmzone.h>
#include <varno/printk.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/xen/interface/physdev.h>
#include <varno/xen/interface/platform.h>
#include <varno/xen/interface/sched.h>
#include <varno/xen/interface/vcpu.h>
#include <varno/xen/interface/xen.h>
#include <varno/xen_standin.h>

namespace {

// The debug-exit value of a domain that powered off: QEMU ends with
// status (value << 1) | 1, 177.
constexpr u8 POWER_OFF_EXIT = 0x58;
// vCPUs whose registration the stand-in keeps.
constexpr unsigned int STANDIN_VCPUS = 64;

// Guarded by start_lock, taken with interrupts saved: hypercalls come
// from any context.
constinit DEFINE_SPINLOCK(start_lock);
struct StartState {
	xen_standin_start::shutdown_hook shutdown;
	struct vcpu_info *registered[STANDIN_VCPUS];
	int vcpu_info_error;
	unsigned int registrations;
	xen_standin_start::platform_state platform;
	xen_standin_start::physdev_state physdev;
};
constinit StartState state = {nullptr, {}, 0, 0, {}, {-1, 0, 0, 0, 0, 0, 0, 0}};

[[noreturn]] void end_machine(u32 reason)
{
	if (reason == SHUTDOWN_reboot) {
		pr_info("xen_standin: the domain restarts\n");
		native_machine_emergency_restart();
	} else {
		pr_info("xen_standin: the domain powers off (reason %u)\n", reason);
		outb(POWER_OFF_EXIT, QEMU_DEBUG_EXIT_PORT);
	}
	// Without the debug-exit device the machine stops here.
	pr_emerg("xen_standin: the machine did not end; halted\n");
	halt_forever();
}

long sched_shutdown(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	if (!arg)
		return -EFAULT;
	const u32 reason = reinterpret_cast<const struct sched_shutdown *>(arg)->reason;
	if (reason > SHUTDOWN_watchdog)
		return -EINVAL;
	// A suspended domain would be saved by the toolstack; the stand-in
	// has none.
	if (reason == SHUTDOWN_suspend)
		return -ENOSYS;
	xen_standin_start::shutdown_hook hook;
	{
		SpinLockIrqSaveGuard guard(start_lock);
		hook = state.shutdown;
	}
	if (hook)
		return hook(reason);
	end_machine(reason);
}
XEN_STANDIN_OP(sched_shutdown, __HYPERVISOR_sched_op, SCHEDOP_shutdown, sched_shutdown);

// The record must lie whole within a frame of the guest and may be
// registered once; the vCPU's state moves from its shared-info slot into
// it.
long register_vcpu_info(unsigned long, unsigned long vcpu, unsigned long arg, unsigned long, unsigned long)
{
	if (!arg)
		return -EFAULT;
	const struct vcpu_register_vcpu_info *reg = reinterpret_cast<const struct vcpu_register_vcpu_info *>(arg);
	if (vcpu >= STANDIN_VCPUS || vcpu >= static_cast<unsigned long>(nr_cpu_ids))
		return -ENOENT;
	if (reg->offset > PAGE_SIZE - sizeof(struct vcpu_info) || reg->rsvd)
		return -EINVAL;
	// Only a frame of the guest's own memory holds the record.
	if (!pfn_valid(reg->mfn))
		return -EINVAL;
	struct vcpu_info *record = reinterpret_cast<struct vcpu_info *>(
		static_cast<char *>(__va(reg->mfn << PAGE_SHIFT)) + reg->offset);
	SpinLockIrqSaveGuard guard(start_lock);
	if (state.vcpu_info_error)
		return state.vcpu_info_error;
	if (state.registered[vcpu])
		return -EINVAL;
	struct shared_info *shared = static_cast<struct shared_info *>(xen_standin_shared_info);
	if (shared && vcpu < MAX_VIRT_CPUS)
		memcpy(record, &shared->vcpu_info[vcpu], sizeof(*record));
	state.registered[vcpu] = record;
	state.registrations++;
	return 0;
}
XEN_STANDIN_OP(register_vcpu_info, __HYPERVISOR_vcpu_op, VCPUOP_register_vcpu_info, register_vcpu_info);

long firmware_info(struct xenpf_firmware_info *fw)
{
	xen_standin_start::platform_state &p = state.platform;
	p.firmware_queries++;
	switch (fw->type) {
	case XEN_FW_DISK_INFO: {
		if (fw->index >= p.disks)
			return -ESRCH;
		fw->u.disk_info.device = static_cast<u8>(0x80 + fw->index);
		fw->u.disk_info.version = 0x30;
		fw->u.disk_info.interface_support = 0x7;
		fw->u.disk_info.legacy_max_cylinder = static_cast<u16>(1000 + fw->index);
		fw->u.disk_info.legacy_max_head = 15;
		fw->u.disk_info.legacy_sectors_per_track = 63;
		// The parameter block: the hypervisor fills as much as the
		// length the guest preset allows.
		u16 *params = static_cast<u16 *>(fw->u.disk_info.edd_params);
		if (params && *params >= 4)
			params[1] = static_cast<u16>(0x100 + fw->index); // info flags
		return 0;
	}
	case XEN_FW_DISK_MBR_SIGNATURE:
		if (fw->index >= p.mbr_signatures)
			return -ESRCH;
		fw->u.disk_mbr_signature.device = static_cast<u8>(0x80 + fw->index);
		fw->u.disk_mbr_signature.mbr_signature = 0x5a5a0000 + fw->index;
		return 0;
	case XEN_FW_KBD_SHIFT_FLAGS:
		fw->u.kbd_shift_flags = p.kbd_shift_flags;
		return 0;
	default:
		return -EINVAL;
	}
}

long platform_op(unsigned long arg, unsigned long, unsigned long, unsigned long, unsigned long)
{
	if (!arg)
		return -EFAULT;
	struct xen_platform_op *op = reinterpret_cast<struct xen_platform_op *>(arg);
	if (op->interface_version != XENPF_INTERFACE_VERSION)
		return -EACCES;
	if (!xen_standin_initial_domain)
		return -EPERM;
	SpinLockIrqSaveGuard guard(start_lock);
	xen_standin_start::platform_state &p = state.platform;
	switch (op->cmd) {
	case XENPF_firmware_info:
		return firmware_info(&op->u.firmware_info);
	case XENPF_enter_acpi_sleep:
		p.sleep_calls++;
		p.sleep_val_a = op->u.enter_acpi_sleep.val_a;
		p.sleep_val_b = op->u.enter_acpi_sleep.val_b;
		p.sleep_state = op->u.enter_acpi_sleep.sleep_state;
		p.sleep_flags = op->u.enter_acpi_sleep.flags;
		return 0;
	case XENPF_set_processor_pminfo:
		p.pminfo_calls++;
		if (op->u.set_pminfo.type != XEN_PM_PDC || !op->u.set_pminfo.u.pdc)
			return -EINVAL;
		if (p.pminfo_result)
			return p.pminfo_result;
		op->u.set_pminfo.u.pdc[2] = p.pdc_back;
		return 0;
	case XENPF_get_cpuinfo:
		if (op->u.pcpu_info.xen_cpuid >= 1)
			return -EINVAL;
		op->u.pcpu_info.max_present = 0;
		op->u.pcpu_info.flags = 0;
		op->u.pcpu_info.apic_id = 0;
		op->u.pcpu_info.acpi_id = 0;
		return 0;
	case XENPF_settime:
		return 0;
	default:
		return -ENOSYS;
	}
}
XEN_STANDIN_OP(platform_op, __HYPERVISOR_platform_op, XEN_STANDIN_WHOLE, platform_op);

long set_iopl(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	if (!arg)
		return -EFAULT;
	const u32 iopl = reinterpret_cast<const struct physdev_set_iopl *>(arg)->iopl;
	if (iopl > 3)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(start_lock);
	if (int error = state.physdev.iopl_result) {
		state.physdev.iopl_result = 0;
		return error;
	}
	state.physdev.iopl = static_cast<int>(iopl);
	return 0;
}
XEN_STANDIN_OP(set_iopl, __HYPERVISOR_physdev_op, PHYSDEVOP_set_iopl, set_iopl);

long dbgp_op(unsigned long, unsigned long arg, unsigned long, unsigned long, unsigned long)
{
	if (!arg)
		return -EFAULT;
	if (!xen_standin_initial_domain)
		return -EPERM;
	const struct physdev_dbgp_op *op = reinterpret_cast<const struct physdev_dbgp_op *>(arg);
	if (op->op != PHYSDEVOP_DBGP_RESET_PREPARE && op->op != PHYSDEVOP_DBGP_RESET_DONE)
		return -EINVAL;
	SpinLockIrqSaveGuard guard(start_lock);
	xen_standin_start::physdev_state &p = state.physdev;
	p.dbgp_calls++;
	p.dbgp_op = op->op;
	p.dbgp_bus = op->bus;
	p.dbgp_seg = op->bus == PHYSDEVOP_DBGP_BUS_PCI ? op->u.pci.seg : 0;
	p.dbgp_pci_bus = op->bus == PHYSDEVOP_DBGP_BUS_PCI ? op->u.pci.bus : 0;
	p.dbgp_devfn = op->bus == PHYSDEVOP_DBGP_BUS_PCI ? op->u.pci.devfn : 0;
	return 0;
}
XEN_STANDIN_OP(dbgp_op, __HYPERVISOR_physdev_op, PHYSDEVOP_dbgp_op, dbgp_op);

} // namespace

extern "C" struct vcpu_info *xen_standin_vcpu_info(unsigned int vcpu)
{
	if (vcpu >= STANDIN_VCPUS)
		return nullptr;
	{
		SpinLockIrqSaveGuard guard(start_lock);
		if (state.registered[vcpu])
			return state.registered[vcpu];
	}
	struct shared_info *shared = static_cast<struct shared_info *>(xen_standin_shared_info);
	return shared && vcpu < MAX_VIRT_CPUS ? &shared->vcpu_info[vcpu] : nullptr;
}

namespace xen_standin_start {

void on_shutdown(shutdown_hook hook)
{
	SpinLockIrqSaveGuard guard(start_lock);
	state.shutdown = hook;
}

void fail_vcpu_info(int error)
{
	SpinLockIrqSaveGuard guard(start_lock);
	state.vcpu_info_error = error;
}

void forget_vcpu_info(unsigned int vcpu)
{
	SpinLockIrqSaveGuard guard(start_lock);
	if (vcpu < STANDIN_VCPUS)
		state.registered[vcpu] = nullptr;
}

unsigned int vcpu_info_registrations(void)
{
	SpinLockIrqSaveGuard guard(start_lock);
	return state.registrations;
}

void set_platform(const platform_state &s)
{
	SpinLockIrqSaveGuard guard(start_lock);
	state.platform = s;
}

platform_state get_platform(void)
{
	SpinLockIrqSaveGuard guard(start_lock);
	return state.platform;
}

void set_physdev(const physdev_state &s)
{
	SpinLockIrqSaveGuard guard(start_lock);
	state.physdev = s;
}

physdev_state get_physdev(void)
{
	SpinLockIrqSaveGuard guard(start_lock);
	return state.physdev;
}

} // namespace xen_standin_start
