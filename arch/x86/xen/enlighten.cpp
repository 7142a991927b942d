// The way into the kernel as a Xen guest, and what the guest keeps of the
// hypervisor: the kind of domain, the start-of-day page, the shared-info
// page and each CPU's information record, reboot, halt, power-off and
// panic under Xen.
//
// A paravirtual guest enters at startup_xen (xen-head.S), which calls
// xen_start_kernel: it replaces the exchangeable CPU, MMU, interrupt-flag,
// APIC and machine operations with Xen's, builds the physical-to-machine
// map and the kernel page tables, and goes on in the ordinary start-up.
// A hardware-virtual guest boots as a PC; the hypervisor detection finds
// Xen through x86_hyper_xen_hvm, whose set-up installs the hypercall page
// and the shared-info page.
#include "cpu.h"
#include "enlighten.h"
#include "enlighten_rules.h"
#include "mmu.h"

#include <acpi/acpiosxf.h>
#include <asm/acpi_sleep.h>
#include <asm/apic.h>
#include <asm/cacheflush.h>
#include <asm/desc.h>
#include <asm/fixmap.h>
#include <asm/hypervisor.h>
#include <asm/irqflags.h>
#include <asm/page.h>
#include <asm/paravirt.h>
#include <asm/pat.h>
#include <asm/pci_x86.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/reboot.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <asm/xen/hypercall.h>
#include <varno/bug.h>
#include <varno/console.h>
#include <varno/cpu.h>
#include <varno/export.h>
#include <varno/hvc_xen.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/pci.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/hooks.h>
#include <varno/xen/interface/physdev.h>
#include <varno/xen/interface/platform.h>
#include <varno/xen/interface/sched.h>
#include <varno/xen/interface/memory.h>
#include <varno/xen/interface/vcpu.h>
#include <varno/xen/interface/version.h>
#include <varno/xen/page.h>

// The NUMA set-up's SRAT switch (arch/x86/mm keeps its declaration in a
// private header): -1 makes it ignore the firmware's affinity table.
extern "C" {
extern int acpi_numa;
}

// The services of later Xen areas this start calls. Until those areas are
// built these defaults keep the native behaviour, which is what a
// hardware-virtual guest over a PC-like platform needs: native SMP start,
// native clocks, no PCI interrupt routing through the hypervisor. Each is
// replaced by the area's own definition when it is linked in.
extern "C" {
__attribute__((weak)) void xen_smp_init(void) {}
__attribute__((weak)) void xen_hvm_smp_init(void) {}
__attribute__((weak)) void xen_init_time_ops(void) {}
__attribute__((weak)) void xen_hvm_init_time_ops(void) {}
__attribute__((weak)) void xen_setup_runstate_info(int) {}
__attribute__((weak)) void xen_setup_timer(int) {}
__attribute__((weak)) int pci_xen_init(void) { return 0; }
// The paravirtual inter-processor interrupts of the SMP area: absent
// (null) until it is linked in, and then installed in the APIC driver.
__attribute__((weak)) void xen_send_IPI_mask(const struct cpumask *mask, int vector);
__attribute__((weak)) void xen_send_IPI_mask_allbutself(const struct cpumask *mask, int vector);
__attribute__((weak)) void xen_send_IPI_allbutself(int vector);
__attribute__((weak)) void xen_send_IPI_all(int vector);
__attribute__((weak)) void xen_send_IPI_self(int vector);
}

namespace {

// The software bit of a page-table entry that marks an I/O mapping (a
// machine frame, not a guest one) in a paravirtual guest.
constexpr pteval_t XEN_PAGE_IOMAP = 1UL << 10;
// The boot block's loader type of a kernel started by the hypervisor.
constexpr u8 XEN_LOADER_TYPE = 0x90;
// The page-table allocation flag of high memory, which a paravirtual
// guest's page tables may not use.
constexpr int XEN_GFP_HIGHMEM = 0x2;
// The user code segment the hypervisor sets up for 64-bit user space.
constexpr u16 FLAT_USER_CS64 = 0xe033;

// A disk's record in the boot block's disk-information area.
struct edd_info {
	u8 device;
	u8 version;
	u16 interface_support;
	u16 legacy_max_cylinder;
	u8 legacy_max_head;
	u8 legacy_sectors_per_track;
	u8 params[74]; // the firmware's parameter block; its length first
} __attribute__((packed));
static_assert(sizeof(edd_info) == 82);
static_assert(__builtin_offsetof(edd_info, legacy_max_cylinder) == 4);
static_assert(__builtin_offsetof(edd_info, params) == 8);
constexpr u16 EDD_PARAMS_LENGTH = sizeof(edd_info::params);

// The shared-info page of a hardware-virtual guest, taken once from the
// early break area and placed again after a resume.
constinit struct shared_info *hvm_shared_info_page;

void cpuid_through_pv(u32 leaf, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = leaf;
	*ecx = 0;
	pv_cpu_ops.cpuid(eax, ebx, ecx, edx);
}

void clamp_max_cpus()
{
	if (setup_max_cpus > MAX_VIRT_CPUS)
		setup_max_cpus = MAX_VIRT_CPUS;
}

constinit struct notifier_block xen_panic_block = {xen_panic_event, nullptr, INT_MIN};
constinit struct notifier_block xen_hvm_cpu_notifier = {xen_hvm_cpu_notify, nullptr, 0};

bool xen_pvh_domain()
{
	return xen_pv_domain() && xen_feature(XENFEAT_auto_translated_physmap) && xen_have_vector_callback;
}

} // namespace

extern "C" {

constinit enum xen_domain xen_domain_type = xen_domain::none;
EXPORT_SYMBOL(xen_domain_type);
constinit struct start_info *xen_start_info;
EXPORT_SYMBOL(xen_start_info);
constinit bool xen_have_vector_callback;
EXPORT_SYMBOL(xen_have_vector_callback);

// The shared-info record until the real page is mapped: event masking and
// the wall clock work on its zeros meanwhile.
constinit struct shared_info xen_dummy_shared_info;
constinit struct shared_info *HYPERVISOR_shared_info = &xen_dummy_shared_info;
EXPORT_SYMBOL(HYPERVISOR_shared_info);

DEFINE_PER_CPU(struct vcpu_info *, xen_vcpu);
// 64-byte aligned, so that the record never crosses a page.
DEFINE_PER_CPU_ALIGNED(struct vcpu_info, xen_vcpu_info);
constinit int have_vcpu_info_placement = 1;
constinit struct gdt_page *xen_initial_gdt;

const struct hypervisor_x86 x86_hyper_xen_hvm = {
	"Xen HVM", xen_hvm_platform, nullptr, xen_hvm_guest_init, xen_x2apic_para_available,
};
EXPORT_SYMBOL(x86_hyper_xen_hvm);

u32 hypervisor_cpuid_base(void) { return xen_start_rules::find_cpuid_base(cpuid_through_pv); }

u32 xen_hvm_platform(void)
{
	if (xen_pv_domain())
		return 0;
	return hypervisor_cpuid_base();
}

bool xen_hvm_need_lapic(void)
{
	if (!xen_hvm_domain())
		return false;
	if (!xen_feature(XENFEAT_hvm_pirqs))
		return true;
	return !xen_have_vector_callback;
}
EXPORT_SYMBOL_GPL(xen_hvm_need_lapic);

bool xen_x2apic_para_available(void) { return xen_hvm_need_lapic(); }

bool xen_running_on_version_or_later(unsigned int major, unsigned int minor)
{
	if (!xen_domain())
		return false;
	const u32 version = static_cast<u32>(HYPERVISOR_xen_version(XENVER_version, nullptr));
	return xen_start_rules::version_at_least(version, major, minor);
}

// ---------------------------------------------------------------- shared info and vCPU records

void xen_hvm_init_shared_info(void)
{
	if (!hvm_shared_info_page)
		hvm_shared_info_page = static_cast<struct shared_info *>(extend_brk(PAGE_SIZE, PAGE_SIZE));
	struct xen_add_to_physmap xatp = {};
	xatp.domid = DOMID_SELF;
	xatp.space = XENMAPSPACE_shared_info;
	xatp.idx = 0;
	xatp.gpfn = __pa(hvm_shared_info_page) >> PAGE_SHIFT;
	if (HYPERVISOR_memory_op(XENMEM_add_to_physmap, &xatp))
		BUG();
	HYPERVISOR_shared_info = hvm_shared_info_page;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu < MAX_VIRT_CPUS)
			per_cpu(xen_vcpu, cpu) = &HYPERVISOR_shared_info->vcpu_info[cpu];
	}
}

void xen_setup_shared_info(void)
{
	if (xen_feature(XENFEAT_auto_translated_physmap)) {
		HYPERVISOR_shared_info = static_cast<struct shared_info *>(__va(xen_start_info->shared_info));
	} else {
		pv_mmu_ops.set_fixmap(FIX_PARAVIRT_BOOTMAP, xen_start_info->shared_info,
				      static_cast<unsigned long>(pgprot_val(PAGE_KERNEL)));
		HYPERVISOR_shared_info = reinterpret_cast<struct shared_info *>(fix_to_virt(FIX_PARAVIRT_BOOTMAP));
	}
	xen_setup_mfn_list_list();
}

void xen_vcpu_setup(int cpu)
{
	BUG_ON(HYPERVISOR_shared_info == &xen_dummy_shared_info);
	struct vcpu_info *own = &per_cpu(xen_vcpu_info, cpu);
	if (xen_hvm_domain() && per_cpu(xen_vcpu, cpu) == own)
		return;
	if (static_cast<unsigned int>(cpu) < MAX_VIRT_CPUS)
		per_cpu(xen_vcpu, cpu) = &HYPERVISOR_shared_info->vcpu_info[cpu];
	if (!have_vcpu_info_placement) {
		if (static_cast<unsigned int>(cpu) >= MAX_VIRT_CPUS)
			clamp_max_cpus();
		return;
	}
	struct vcpu_register_vcpu_info info = {};
	info.mfn = pfn_to_mfn(static_cast<unsigned long>(slow_virt_to_phys(own) >> PAGE_SHIFT));
	info.offset = static_cast<u32>(reinterpret_cast<unsigned long>(own) & ~PAGE_MASK);
	const int err = HYPERVISOR_vcpu_op(VCPUOP_register_vcpu_info, cpu, &info);
	if (err) {
		printk(KERN_DEBUG "register_vcpu_info failed: err=%d\n", err);
		have_vcpu_info_placement = 0;
		clamp_max_cpus();
		return;
	}
	per_cpu(xen_vcpu, cpu) = own;
}

void xen_setup_vcpu_info_placement(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		xen_vcpu_setup(static_cast<int>(cpu));
	// The direct routines read this CPU's own record at a fixed per-CPU
	// offset, which only a registered record has.
	if (have_vcpu_info_placement && !xen_pvh_domain()) {
		pv_irq_ops.save_fl = xen_save_fl_direct;
		pv_irq_ops.restore_fl = xen_restore_fl_direct;
		pv_irq_ops.irq_disable = xen_irq_disable_direct;
		pv_irq_ops.irq_enable = xen_irq_enable_direct;
		pv_mmu_ops.read_cr2 = xen_read_cr2_direct;
	}
}

void xen_vcpu_restore(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		const bool other = cpu != static_cast<unsigned int>(smp_processor_id());
		const bool up = HYPERVISOR_vcpu_op(VCPUOP_is_up, static_cast<int>(cpu), nullptr) > 0;
		if (other && up && HYPERVISOR_vcpu_op(VCPUOP_down, static_cast<int>(cpu), nullptr))
			BUG();
		xen_setup_runstate_info(static_cast<int>(cpu));
		if (have_vcpu_info_placement)
			xen_vcpu_setup(static_cast<int>(cpu));
		if (other && up && HYPERVISOR_vcpu_op(VCPUOP_up, static_cast<int>(cpu), nullptr))
			BUG();
	}
}

int xen_hvm_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
	const int cpu = static_cast<int>(reinterpret_cast<long>(hcpu));
	if (action == CPU_EV_UP_PREPARE) {
		xen_vcpu_setup(cpu);
		if (xen_have_vector_callback && xen_feature(XENFEAT_hvm_safe_pvclock))
			xen_setup_timer(cpu);
	}
	return NOTIFY_OK;
}

// ---------------------------------------------------------------- shutdown

void xen_reboot(int reason)
{
	struct sched_shutdown r = {static_cast<u32>(reason)};
	if (HYPERVISOR_sched_op(SCHEDOP_shutdown, &r))
		BUG();
}

void xen_restart(char *) { xen_reboot(SHUTDOWN_reboot); }
void xen_emergency_restart(void) { xen_reboot(SHUTDOWN_reboot); }
void xen_machine_halt(void) { xen_reboot(SHUTDOWN_poweroff); }

void xen_machine_power_off(void)
{
	if (pm_power_off)
		pm_power_off();
	xen_reboot(SHUTDOWN_poweroff);
}

void xen_crash_shutdown(struct pt_regs *) { xen_reboot(SHUTDOWN_crash); }

int xen_panic_event(struct notifier_block *, unsigned long, void *)
{
	xen_reboot(SHUTDOWN_crash);
	return NOTIFY_DONE;
}

int xen_panic_handler_init(void)
{
	atomic_notifier_chain_register(&panic_notifier_list, &xen_panic_block);
	return 0;
}

// ---------------------------------------------------------------- banner and CPUID

void xen_banner(void)
{
	const u32 version = static_cast<u32>(HYPERVISOR_xen_version(XENVER_version, nullptr));
	// The hypervisor's string need not end within its 16 bytes.
	char extra[XEN_EXTRAVERSION_LEN + 1] = {};
	if (HYPERVISOR_xen_version(XENVER_extraversion, extra) < 0)
		extra[0] = '\0';
	extra[XEN_EXTRAVERSION_LEN] = '\0';
	printk(KERN_INFO "Booting paravirtualized kernel %son %s\n",
	       xen_feature(XENFEAT_auto_translated_physmap) ? "with PVH extensions " : "", pv_info.name);
	printk(KERN_INFO "Xen version: %d.%d%s%s\n", static_cast<int>(xen_start_rules::version_major(version)),
	       static_cast<int>(xen_start_rules::version_minor(version)), extra,
	       xen_feature(XENFEAT_mmu_pt_update_preserve_ad) ? " (preserve-AD)" : "");
}

bool xen_check_mwait_leaves(u32 leaf1_ecx, u32 leaf5_ecx, u32 leaf5_edx)
{
	if (!xen_initial_domain())
		return false;
	const u32 version = static_cast<u32>(HYPERVISOR_xen_version(XENVER_version, nullptr));
	if (!xen_start_rules::mwait_possible(true, version, leaf1_ecx))
		return false;
	u32 pdc[3] = {xen_start_rules::PDC_REVISION, xen_start_rules::PDC_COUNT, xen_start_rules::PDC_CAPABILITIES};
	struct xen_platform_op op = {};
	op.cmd = XENPF_set_processor_pminfo;
	op.interface_version = XENPF_INTERFACE_VERSION;
	op.u.set_pminfo.id = static_cast<u32>(-1);
	op.u.set_pminfo.type = XEN_PM_PDC;
	op.u.set_pminfo.u.pdc = pdc;
	if (HYPERVISOR_platform_op(&op) == 0 && xen_start_rules::mwait_states_confirmed(pdc[2])) {
		cpuid_leaf5_ecx_val = leaf5_ecx;
		cpuid_leaf5_edx_val = leaf5_edx;
	}
	return true;
}

bool xen_check_mwait(void)
{
	if (!xen_initial_domain())
		return false;
	u32 ax = 1, bx = 0, cx = 0, dx = 0;
	native_cpuid(&ax, &bx, &cx, &dx);
	const u32 leaf1_ecx = cx;
	ax = 5;
	cx = 0;
	native_cpuid(&ax, &bx, &cx, &dx);
	return xen_check_mwait_leaves(leaf1_ecx, cx, dx);
}

void xen_init_cpuid_mask(void)
{
	cpuid_leaf1_edx_mask = xen_start_rules::leaf1_edx_mask(xen_initial_domain());
	u32 ax, bx, cx, dx;
	cpuid_through_pv(1, &ax, &bx, &cx, &dx);
	cpuid_leaf1_ecx_mask = xen_start_rules::leaf1_ecx_mask(cx);
	if (xen_check_mwait())
		cpuid_leaf1_ecx_set_mask = xen_start_rules::MWAIT_ECX_SET_MASK;
}

// ---------------------------------------------------------------- the initial domain's firmware

void xen_read_edd(struct boot_params *bp)
{
	struct edd_info *disks = reinterpret_cast<struct edd_info *>(bp->eddbuf);
	u8 nr = 0;
	for (; nr < EDDMAXNR; nr++) {
		struct edd_info *disk = &disks[nr];
		memcpy(disk->params, &EDD_PARAMS_LENGTH, sizeof(EDD_PARAMS_LENGTH));
		struct xen_platform_op op = {};
		op.cmd = XENPF_firmware_info;
		op.interface_version = XENPF_INTERFACE_VERSION;
		op.u.firmware_info.type = XEN_FW_DISK_INFO;
		op.u.firmware_info.index = nr;
		op.u.firmware_info.u.disk_info.edd_params = disk->params;
		if (HYPERVISOR_platform_op(&op))
			break;
		disk->device = op.u.firmware_info.u.disk_info.device;
		disk->version = op.u.firmware_info.u.disk_info.version;
		disk->interface_support = op.u.firmware_info.u.disk_info.interface_support;
		disk->legacy_max_cylinder = op.u.firmware_info.u.disk_info.legacy_max_cylinder;
		disk->legacy_max_head = op.u.firmware_info.u.disk_info.legacy_max_head;
		disk->legacy_sectors_per_track = op.u.firmware_info.u.disk_info.legacy_sectors_per_track;
	}
	bp->eddbuf_entries = nr;

	u8 sigs = 0;
	for (; sigs < EDD_MBR_SIG_MAX; sigs++) {
		struct xen_platform_op op = {};
		op.cmd = XENPF_firmware_info;
		op.interface_version = XENPF_INTERFACE_VERSION;
		op.u.firmware_info.type = XEN_FW_DISK_MBR_SIGNATURE;
		op.u.firmware_info.index = sigs;
		if (HYPERVISOR_platform_op(&op))
			break;
		bp->edd_mbr_sig_buffer[sigs] = op.u.firmware_info.u.disk_mbr_signature.mbr_signature;
	}
	bp->edd_mbr_sig_buf_entries = sigs;
}

void __init xen_boot_params_init_edd(void) { xen_read_edd(&boot_params); }

void xen_start_console(const struct start_info *info)
{
	const u32 off = info->console.dom0.info_off;
	const u32 size = info->console.dom0.info_size;
	// The record lies within the start-of-day page or is not read.
	if (off < sizeof(*info) || off >= PAGE_SIZE || size > PAGE_SIZE - off) {
		printk(KERN_WARNING "Xen: the console record at %u (%u bytes) lies outside the start-of-day page\n",
		       off, size);
		return;
	}
	xen_init_vga(reinterpret_cast<const struct dom0_vga_console_info *>(
			     reinterpret_cast<const char *>(info) + off),
		     size);
}

// ---------------------------------------------------------------- hardware-virtual start

void __init xen_hvm_guest_init(void)
{
	const u32 base = hypervisor_cpuid_base();
	u32 eax, ebx, ecx, edx;
	cpuid_through_pv(base + 1, &eax, &ebx, &ecx, &edx);
	printk(KERN_INFO "Xen version %d.%d.\n", static_cast<int>(xen_start_rules::version_major(eax)),
	       static_cast<int>(xen_start_rules::version_minor(eax)));
	cpuid_through_pv(base + 2, &eax, &ebx, &ecx, &edx);
	const u64 page = __pa_symbol(hypercall_page);
	pv_cpu_ops.write_msr(ebx, static_cast<u32>(page), static_cast<u32>(page >> 32));

	xen_setup_features();
	pv_info.name = "Xen HVM";
	xen_domain_type = xen_domain::hvm;

	xen_hvm_init_shared_info();
	xen_panic_handler_init();
	if (xen_feature(XENFEAT_hvm_callback_vector))
		xen_have_vector_callback = true;
	xen_hvm_smp_init();
	register_cpu_notifier(&xen_hvm_cpu_notifier);
	xen_unplug_emulated_devices();
	x86_init.irqs.intr_init = xen_init_IRQ;
	xen_hvm_init_time_ops();
	xen_hvm_init_mmu_ops();
}

} // extern "C"

// ---------------------------------------------------------------- paravirtual start

namespace {

const struct machine_ops xen_machine_ops = {
	xen_restart, xen_machine_halt, xen_machine_power_off, xen_machine_halt, xen_crash_shutdown,
	xen_emergency_restart,
};

__attribute__((no_stack_protector)) notrace void set_xen_basic_apic_ops()
{
	apic->read = xen_apic_read;
	apic->write = xen_apic_write;
	apic->icr_read = xen_apic_icr_read;
	apic->icr_write = xen_apic_icr_write;
	apic->wait_icr_idle = xen_apic_wait_icr_idle;
	apic->safe_wait_icr_idle = xen_safe_apic_wait_icr_idle;
	apic->set_apic_id = xen_set_apic_id;
	apic->get_apic_id = xen_get_apic_id;
	if (xen_send_IPI_mask) {
		apic->send_IPI_mask = xen_send_IPI_mask;
		apic->send_IPI_mask_allbutself = xen_send_IPI_mask_allbutself;
		apic->send_IPI_allbutself = xen_send_IPI_allbutself;
		apic->send_IPI_all = xen_send_IPI_all;
		apic->send_IPI_self = xen_send_IPI_self;
	}
}

__attribute__((no_stack_protector)) notrace void xen_start_initial_domain()
{
	xen_start_console(xen_start_info);
	xen_start_info->console.domU.mfn = 0;
	xen_start_info->console.domU.evtchn = 0;

	struct xen_platform_op op = {};
	op.cmd = XENPF_firmware_info;
	op.interface_version = XENPF_INTERFACE_VERSION;
	op.u.firmware_info.type = XEN_FW_KBD_SHIFT_FLAGS;
	if (HYPERVISOR_platform_op(&op) == 0)
		boot_params.kbd_status = op.u.firmware_info.u.kbd_shift_flags;

	x86_io_apic_ops.read = xen_io_apic_read;
	pci_request_acs();
	acpi_os_set_prepare_sleep(xen_acpi_notify_hypervisor_sleep);
	acpi_os_set_prepare_extended_sleep(xen_acpi_notify_hypervisor_extended_sleep);
	acpi_suspend_lowlevel = xen_acpi_suspend_lowlevel;
	x86_init.mpparse.find_smp_config = x86_init_noop;
	x86_init.mpparse.get_smp_config = x86_init_uint_noop;
	xen_boot_params_init_edd();
}

} // namespace

// The paravirtual guest's first C code: interrupts are off, there is no
// allocator and this CPU's per-CPU area is not set up, so nothing here
// may read the stack canary.
extern "C" void xen_start_kernel(void) __attribute__((no_stack_protector));
extern "C" notrace void xen_start_kernel(void)
{
	// Not started by the domain builder: nothing to do.
	if (!xen_start_info)
		return;
	xen_domain_type = xen_domain::pv;
	xen_setup_features();
	// Translated physical map with a callback vector: a PVH guest.
	if (xen_feature(XENFEAT_auto_translated_physmap) && xen_feature(XENFEAT_hvm_callback_vector)) {
		xen_have_vector_callback = true;
		xen_pvh_set_cr_flags(0);
	}
	// Where the hypervisor keeps its machine-to-physical table.
	xen_setup_machphys_mapping();
	// The exchangeable operations: patching, APIC start-up, the CPU.
	pv_init_ops.patch = xen_patch;
	pv_apic_ops.startup_ipi_hook = reinterpret_cast<void (*)(int, unsigned long, unsigned long)>(_paravirt_nop);
	pv_info = {};
	pv_info.extra_user_64bit_cs = FLAT_USER_CS64;
	pv_info.paravirt_enabled = 1;
	pv_info.name = "Xen";
	if (!xen_pvh_domain())
		pv_cpu_ops = xen_cpu_ops;
	// The set-up hooks of the ordinary start-up, time and the MMU.
	x86_init.resources.memory_setup =
		xen_feature(XENFEAT_auto_translated_physmap) ? xen_auto_xlated_memory_setup : xen_memory_setup;
	x86_init.oem.arch_setup = xen_arch_setup;
	x86_init.oem.banner = xen_banner;
	x86_init.paging.pagetable_init = xen_pagetable_init;
	x86_init.irqs.intr_init = xen_init_IRQ;
	xen_init_time_ops();
	xen_init_mmu_ops();
	// Page-table bits the hypervisor refuses, and the I/O-mapping bit.
	__supported_pte_mask &= ~(_PAGE_GLOBAL | _PAGE_PWT | _PAGE_PCD);
	__supported_pte_mask |= XEN_PAGE_IOMAP;
	__userpte_alloc_gfp &= ~XEN_GFP_HIGHMEM;
	x86_configure_nx();
	// The physical-to-machine map, the boot descriptor table, interrupt flags.
	xen_build_dynamic_phys_to_machine();
	xen_setup_gdt(0);
	xen_init_irq_ops();
	// What CPUID shows through the Xen operation.
	xen_init_cpuid_mask();
	// APIC, preserve-AD entries, the machine, SMP.
	set_xen_basic_apic_ops();
	if (xen_feature(XENFEAT_mmu_pt_update_preserve_ad)) {
		pv_mmu_ops.ptep_modify_prot_start = xen_ptep_modify_prot_start;
		pv_mmu_ops.ptep_modify_prot_commit = xen_ptep_modify_prot_commit;
	}
	machine_ops = xen_machine_ops;
	xen_initial_gdt = &per_cpu(gdt_page, 0);
	xen_smp_init();
	// No SRAT, no PAT; CPU 0 reads its slot of the (dummy) shared page.
	acpi_numa = -1;
	pat_enabled = 0;
	per_cpu(xen_vcpu, 0) = &HYPERVISOR_shared_info->vcpu_info[0];
	local_irq_disable(); // off for good, not a section: the ordinary start-up turns them on
	early_boot_irqs_disabled = true;
	// The kernel page tables from the builder's ones.
	xen_raw_console_write("mapping kernel into physical memory\n");
	xen_setup_kernel_pagetable(reinterpret_cast<pgd_t *>(xen_start_info->pt_base), xen_start_info->nr_pages);
	xen_build_mfn_list_list();
	pv_info.kernel_rpl = 0;
	xen_reserve_top();
	// I/O privilege for the kernel.
	if (!xen_pvh_domain()) {
		struct physdev_set_iopl set_iopl = {1};
		if (int rc = HYPERVISOR_physdev_op(PHYSDEVOP_set_iopl, &set_iopl))
			xen_raw_printk("physdev_op failed %d\n", rc);
	}
	// The boot block: loader, RAM disk, command line.
	boot_params.hdr.type_of_loader = XEN_LOADER_TYPE;
	boot_params.hdr.ramdisk_image =
		xen_start_info->mod_start ? static_cast<u32>(__pa(xen_start_info->mod_start)) : 0;
	boot_params.hdr.ramdisk_size = static_cast<u32>(xen_start_info->mod_len);
	boot_params.hdr.cmd_line_ptr = static_cast<u32>(__pa(xen_start_info->cmd_line));
	// The initial domain's firmware and console, or a guest's consoles.
	if (xen_initial_domain()) {
		xen_start_initial_domain();
	} else {
		add_preferred_console(const_cast<char *>("xenboot"), 0, nullptr);
		add_preferred_console(const_cast<char *>("tty"), 0, nullptr);
		add_preferred_console(const_cast<char *>("hvc"), 0, nullptr);
		x86_init.pci.arch_init = pci_xen_init;
	}
	// On into the ordinary start-up.
	pci_probe &= ~PCI_PROBE_BIOS;
	xen_raw_console_write("about to get started...\n");
	xen_setup_runstate_info(0);
	x86_64_start_reservations(reinterpret_cast<char *>(__pa_symbol(&boot_params)));
}
