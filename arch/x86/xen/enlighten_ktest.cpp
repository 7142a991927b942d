// The Xen guest's start over the stand-in hypervisor: the CPUID search,
// the hardware-virtual set-up (hypercall page, shared-info page, version
// line), the vCPU information placement and its fallback, the shutdown
// requests and the panic hook, the banner, the paravirtual CPUID filter
// and MONITOR decision, the initial domain's firmware queries, console
// record and sleep and debug-port hooks, emulated-device unplug, block
// merging. Outside Xen each case
// checks the "not a Xen guest" answer or skips.
#include "cpu.h"
#include "enlighten.h"
#include "standin/standin_start.h"
#include "platform_pci_unplug_rules.h"

#include <asm/cacheflush.h>
#include <asm/hypervisor.h>
#include <asm/paravirt.h>
#include <asm/reboot.h>
#include <asm/setup.h>
#include <asm/x86_init.h>
#include <varno/bvec.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/mm.h>
#include <varno/panic.h>
#include <varno/pci.h>
#include <varno/reboot.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/hooks.h>
#include <varno/xen/interface/sched.h>
#include <varno/xen/interface/vcpu.h>
#include <varno/xen_standin.h>


namespace {

using namespace xen_standin_start;

// The hypervisor's answers while a case pretends to be the initial
// domain: a start-of-day page with the initial-domain flag, and the
// stand-in's platform requests allowed. Restored on leaving.
class InitialDomain {
public:
	[[nodiscard]] InitialDomain() : saved_info_(xen_start_info), saved_standin_(xen_standin_initial_domain)
	{
		memset(&page_, 0, sizeof(page_));
		page_.flags = SIF_INITDOMAIN;
		xen_start_info = &page_;
		xen_standin_initial_domain = true;
	}
	~InitialDomain()
	{
		xen_start_info = saved_info_;
		xen_standin_initial_domain = saved_standin_;
		set_platform({});
	}
	InitialDomain(const InitialDomain &) = delete;
	InitialDomain &operator=(const InitialDomain &) = delete;

private:
	struct start_info page_;
	struct start_info *saved_info_;
	bool saved_standin_;
};

constinit u32 reasons[8];
constinit unsigned int nr_reasons;

long record_shutdown(u32 reason)
{
	if (nr_reasons < ARRAY_SIZE(reasons))
		reasons[nr_reasons] = reason;
	nr_reasons++;
	return 0;
}

class ShutdownRecorded {
public:
	[[nodiscard]] ShutdownRecorded()
	{
		nr_reasons = 0;
		on_shutdown(record_shutdown);
	}
	~ShutdownRecorded() { on_shutdown(nullptr); }
	ShutdownRecorded(const ShutdownRecorded &) = delete;
	ShutdownRecorded &operator=(const ShutdownRecorded &) = delete;
};

// Page-aligned, as the start-of-day page is.
alignas(4096) constinit unsigned char scratch_page[4096];
constinit struct boot_params scratch_params;

} // namespace

KTEST(xen_start, start_kernel_without_start_of_day_page_returns_at_once)
{
	if (xen_start_info)
		KT_SKIP("booted with a start-of-day page");
	const struct pv_info info = pv_info;
	const auto cpuid = pv_cpu_ops.cpuid;
	const auto patch = pv_init_ops.patch;
	const auto banner = x86_init.oem.banner;
	const auto restart = machine_ops.restart;
	const enum xen_domain kind = xen_domain_type;
	xen_start_kernel();
	KT_EXPECT(pv_info.name == info.name);
	KT_EXPECT_EQ(pv_info.paravirt_enabled, info.paravirt_enabled);
	KT_EXPECT(pv_cpu_ops.cpuid == cpuid);
	KT_EXPECT(pv_init_ops.patch == patch);
	KT_EXPECT(x86_init.oem.banner == banner);
	KT_EXPECT(machine_ops.restart == restart);
	KT_EXPECT(xen_domain_type == kind);
}

KTEST(xen_start, cpuid_base_is_found_only_over_the_hypervisor)
{
	if (!xen_domain()) {
		KT_EXPECT_EQ(hypervisor_cpuid_base(), 0u);
		KT_EXPECT_EQ(xen_hvm_platform(), 0u);
		KT_EXPECT(x86_hyper != &x86_hyper_xen_hvm);
		KT_EXPECT(!xen_hvm_need_lapic());
		return;
	}
	KT_EXPECT_EQ(hypervisor_cpuid_base(), XEN_STANDIN_CPUID_BASE);
	KT_EXPECT_EQ(xen_hvm_platform(), XEN_STANDIN_CPUID_BASE);
	KT_EXPECT(x86_hyper == &x86_hyper_xen_hvm);
	KT_EXPECT(xen_running_on_version_or_later(4, 2));
	KT_EXPECT(!xen_running_on_version_or_later(5, 0));
}

KTEST(xen_start, hvm_guest_placed_its_shared_info_page)
{
	if (!xen_hvm_domain())
		KT_SKIP("not a Xen guest");
	KT_EXPECT_EQ(strcmp(pv_info.name, "Xen HVM"), 0);
	KT_ASSERT(HYPERVISOR_shared_info != &xen_dummy_shared_info);
	// The hypervisor's view and the guest's may be two mappings of the
	// one page.
	KT_ASSERT(xen_standin_shared_info);
	KT_EXPECT_EQ(slow_virt_to_phys(HYPERVISOR_shared_info), slow_virt_to_phys(xen_standin_shared_info));
	KT_EXPECT(xen_standin_page_filled());
	// The version line itself is the boot row's to see.
	KT_EXPECT(xen_running_on_version_or_later(4, 4));
	KT_EXPECT(xen_have_vector_callback == xen_feature(XENFEAT_hvm_callback_vector));
	// Without physical-interrupt channels the local APIC stays in use.
	KT_EXPECT(xen_hvm_need_lapic() == (!xen_feature(XENFEAT_hvm_pirqs) || !xen_have_vector_callback));
	// The boot CPU reads its slot of the page until it registers a
	// record of its own; every other online CPU registered one.
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		struct vcpu_info *mine = per_cpu(xen_vcpu, cpu);
		KT_EXPECT(mine == &HYPERVISOR_shared_info->vcpu_info[cpu] || mine == &per_cpu(xen_vcpu_info, cpu));
		KT_ASSERT(xen_standin_vcpu_info(cpu));
		KT_EXPECT_EQ(slow_virt_to_phys(xen_standin_vcpu_info(cpu)), slow_virt_to_phys(mine));
		if (cpu != 0)
			KT_EXPECT(mine == &per_cpu(xen_vcpu_info, cpu));
	}
}

// Runs fn(cpu) on this CPU, interrupts off, with its record back in its
// shared-info slot and its registration forgotten, and puts the state
// back: no other processor reads the record while it moves, and a CPU
// that had its own record registers it again.
template <typename Fn>
void with_this_cpu_unregistered(Fn fn)
{
	IrqSaveGuard irqs;
	const int cpu = smp_processor_id();
	struct vcpu_info *const saved = per_cpu(xen_vcpu, cpu);
	struct vcpu_info *const slot = &HYPERVISOR_shared_info->vcpu_info[cpu];
	const int saved_placement = have_vcpu_info_placement;
	const unsigned int saved_max = setup_max_cpus;
	per_cpu(xen_vcpu, cpu) = slot;
	forget_vcpu_info(cpu);
	have_vcpu_info_placement = 1;
	fn(cpu);
	fail_vcpu_info(0);
	forget_vcpu_info(cpu);
	have_vcpu_info_placement = saved_placement;
	setup_max_cpus = saved_max;
	// From the slot, so that the set-up asks the hypervisor again.
	per_cpu(xen_vcpu, cpu) = slot;
	if (saved == &per_cpu(xen_vcpu_info, cpu))
		xen_vcpu_setup(cpu);
	per_cpu(xen_vcpu, cpu) = saved;
}

KTEST(xen_start, vcpu_setup_registers_the_cpus_own_record)
{
	if (!xen_hvm_domain())
		KT_SKIP("not a Xen guest");
	struct vcpu_info *got = nullptr, *own = nullptr, *seen = nullptr;
	unsigned int registrations = 0;
	with_this_cpu_unregistered([&](int cpu) {
		const unsigned int before = vcpu_info_registrations();
		xen_vcpu_setup(cpu);
		got = per_cpu(xen_vcpu, cpu);
		own = &per_cpu(xen_vcpu_info, cpu);
		seen = xen_standin_vcpu_info(cpu);
		registrations = vcpu_info_registrations() - before;
		// A second set-up of a registered CPU asks nothing.
		xen_vcpu_setup(cpu);
		registrations += 10 * (vcpu_info_registrations() - before - 1);
	});
	KT_EXPECT(got == own);
	KT_ASSERT(seen);
	KT_EXPECT_EQ(slow_virt_to_phys(seen), slow_virt_to_phys(got));
	KT_EXPECT_EQ(registrations, 1u);
}

KTEST(xen_start, failed_registration_uses_the_shared_slot_and_caps_cpus_at_32)
{
	if (!xen_hvm_domain())
		KT_SKIP("not a Xen guest");
	struct vcpu_info *got = nullptr, *slot = nullptr;
	int placement = 1;
	unsigned int max_cpus = 0;
	const int logged = ktest_log_count("register_vcpu_info failed: err=-38");
	with_this_cpu_unregistered([&](int cpu) {
		// As on a guest of 40 virtual CPUs.
		setup_max_cpus = 40;
		fail_vcpu_info(-ENOSYS);
		xen_vcpu_setup(cpu);
		got = per_cpu(xen_vcpu, cpu);
		slot = &HYPERVISOR_shared_info->vcpu_info[cpu];
		placement = have_vcpu_info_placement;
		max_cpus = setup_max_cpus;
	});
	KT_EXPECT(got == slot);
	KT_EXPECT_EQ(placement, 0);
	KT_EXPECT_EQ(max_cpus, 32u);
	KT_EXPECT_EQ(ktest_log_count("register_vcpu_info failed: err=-38"), logged + 1);
}

KTEST(xen_start, registration_outside_the_guests_vcpus_or_frames_is_refused)
{
	if (!xen_hvm_domain())
		KT_SKIP("not a Xen guest");
	// A vCPU the guest has not.
	struct vcpu_register_vcpu_info info = {};
	info.mfn = __pa(scratch_page) >> PAGE_SHIFT;
	const int absent = nr_cpu_ids;
	const int err_vcpu = HYPERVISOR_vcpu_op(VCPUOP_register_vcpu_info, absent, &info);
	forget_vcpu_info(static_cast<unsigned int>(absent));
	KT_EXPECT_EQ(err_vcpu, -ENOENT);
	// A frame beyond the guest's memory.
	int err_frame = 0;
	with_this_cpu_unregistered([&](int cpu) {
		struct vcpu_register_vcpu_info beyond = {};
		beyond.mfn = 1ul << 40;
		err_frame = HYPERVISOR_vcpu_op(VCPUOP_register_vcpu_info, cpu, &beyond);
	});
	KT_EXPECT_EQ(err_frame, -EINVAL);
}

KTEST(xen_start, shutdown_requests_carry_their_reason)
{
	if (!xen_domain())
		KT_SKIP("not a Xen guest");
	{
		ShutdownRecorded recorded;
		void (*const saved_power_off)(void) = pm_power_off;
		pm_power_off = nullptr;
		xen_restart(nullptr);
		xen_emergency_restart();
		xen_machine_halt();
		xen_machine_power_off();
		xen_crash_shutdown(nullptr);
		KT_EXPECT_EQ(xen_panic_event(nullptr, 0, nullptr), NOTIFY_DONE);
		pm_power_off = saved_power_off;
	}
	KT_ASSERT_EQ(nr_reasons, 6u);
	const u32 want[] = {SHUTDOWN_reboot, SHUTDOWN_reboot, SHUTDOWN_poweroff,
			    SHUTDOWN_poweroff, SHUTDOWN_crash, SHUTDOWN_crash};
	for (unsigned int i = 0; i < ARRAY_SIZE(want); i++)
		KT_EXPECT_EQ(reasons[i], want[i]);
}

KTEST(xen_start, panic_hook_runs_last)
{
	if (!xen_domain())
		KT_SKIP("not a Xen guest");
	const struct notifier_block *found = nullptr, *last = nullptr;
	for (const struct notifier_block *nb = panic_notifier_list.head; nb; nb = nb->next) {
		if (nb->notifier_call == xen_panic_event)
			found = nb;
		last = nb;
	}
	KT_ASSERT(found);
	KT_EXPECT_EQ(found->priority, INT_MIN);
	KT_EXPECT(last == found || last->priority == INT_MIN);
}

KTEST(xen_start, banner_names_the_guest_and_the_version)
{
	if (!xen_domain())
		KT_SKIP("not a Xen guest");
	const unsigned long long seq = ktest_log_seq();
	xen_banner();
	// A translated physical map is named as the PVH extensions.
	KT_EXPECT_EQ(ktest_log_records_since(seq, xen_feature(XENFEAT_auto_translated_physmap)
							  ? "Booting paravirtualized kernel with PVH extensions on Xen HVM"
							  : "Booting paravirtualized kernel on Xen HVM"),
		     1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "Xen version: 4.4"), 1);
}

// The filter words, put back after a case that sets them.
class CpuidFilterSaved {
public:
	[[nodiscard]] CpuidFilterSaved()
		: edx_(cpuid_leaf1_edx_mask), ecx_(cpuid_leaf1_ecx_mask), set_(cpuid_leaf1_ecx_set_mask),
		  l5c_(cpuid_leaf5_ecx_val), l5d_(cpuid_leaf5_edx_val)
	{
	}
	~CpuidFilterSaved()
	{
		cpuid_leaf1_edx_mask = edx_;
		cpuid_leaf1_ecx_mask = ecx_;
		cpuid_leaf1_ecx_set_mask = set_;
		cpuid_leaf5_ecx_val = l5c_;
		cpuid_leaf5_edx_val = l5d_;
	}
	CpuidFilterSaved(const CpuidFilterSaved &) = delete;
	CpuidFilterSaved &operator=(const CpuidFilterSaved &) = delete;

private:
	u32 edx_, ecx_, set_, l5c_, l5d_;
};

KTEST(xen_start, cpuid_filter_never_shows_x2apic_mtrr_thermal_and_outside_dom0_acpi)
{
	constexpr u32 mtrr = 1u << 12, tm = 1u << 29, acpi = 1u << 22, x2apic = 1u << 21;
	CpuidFilterSaved saved;
	xen_init_cpuid_mask();
	u32 ax = 1, bx = 0, cx = 0, dx = 0;
	xen_cpuid(&ax, &bx, &cx, &dx);
	KT_EXPECT_EQ(dx & (mtrr | tm | acpi), 0u);
	KT_EXPECT_EQ(cx & x2apic, 0u);
	KT_EXPECT_EQ(cpuid_leaf1_edx_mask, 0xdfbfefffu);
	if (!xen_domain())
		return;
	InitialDomain dom0;
	xen_init_cpuid_mask();
	KT_EXPECT_EQ(cpuid_leaf1_edx_mask, 0xdfffefffu);
	ax = 1;
	cx = 0;
	xen_cpuid(&ax, &bx, &cx, &dx);
	KT_EXPECT_EQ(dx & (mtrr | tm), 0u);
	KT_EXPECT_EQ(cx & x2apic, 0u);
}

KTEST(xen_start, mwait_offered_to_an_initial_domain_on_4_2_with_monitor)
{
	if (!xen_domain())
		KT_SKIP("not a Xen guest");
	CpuidFilterSaved saved;
	KT_EXPECT(!xen_check_mwait_leaves(0x88, 0x11, 0x22)); // not the initial domain
	InitialDomain dom0;
	platform_state p = {};
	p.pminfo_result = -EINVAL;
	set_platform(p);
	cpuid_leaf5_ecx_val = cpuid_leaf5_edx_val = 0;
	// The power-information call failing still offers MWAIT, without the
	// leaf-5 values.
	KT_EXPECT(xen_check_mwait_leaves(0x88, 0x11, 0x22));
	KT_EXPECT_EQ(cpuid_leaf5_ecx_val, 0u);
	KT_EXPECT_EQ(get_platform().pminfo_calls, 1u);
	p.pminfo_result = 0;
	p.pdc_back = 0x300;
	set_platform(p);
	KT_EXPECT(xen_check_mwait_leaves(0x88, 0x11, 0x22));
	KT_EXPECT_EQ(cpuid_leaf5_ecx_val, 0x11u);
	KT_EXPECT_EQ(cpuid_leaf5_edx_val, 0x22u);
	// Without enhanced SpeedStep nothing is asked.
	KT_EXPECT(!xen_check_mwait_leaves(0x08, 0x11, 0x22));
	KT_EXPECT_EQ(get_platform().pminfo_calls, 1u);
}

KTEST(xen_start, edd_is_read_until_the_first_refusal)
{
	if (!xen_domain())
		KT_SKIP("not a Xen guest");
	InitialDomain dom0;
	struct {
		unsigned int disks, sigs;
		u8 want_disks, want_sigs;
	} cases[] = {{0, 0, 0, 0}, {2, 3, 2, 3}, {9, 20, EDDMAXNR, EDD_MBR_SIG_MAX}};
	for (const auto &c : cases) {
		platform_state p = {};
		p.disks = c.disks;
		p.mbr_signatures = c.sigs;
		set_platform(p);
		memset(&scratch_params, 0xee, sizeof(scratch_params));
		xen_read_edd(&scratch_params);
		KT_EXPECT_EQ(scratch_params.eddbuf_entries, c.want_disks);
		KT_EXPECT_EQ(scratch_params.edd_mbr_sig_buf_entries, c.want_sigs);
		for (unsigned int i = 0; i < c.want_disks; i++) {
			const u8 *disk = scratch_params.eddbuf + 82 * i;
			KT_EXPECT_EQ(disk[0], 0x80 + i);
			u16 cylinders, length, flags;
			memcpy(&cylinders, disk + 4, 2);
			memcpy(&length, disk + 8, 2);
			memcpy(&flags, disk + 10, 2);
			KT_EXPECT_EQ(cylinders, 1000 + i);
			KT_EXPECT_EQ(length, 74);
			KT_EXPECT_EQ(flags, 0x100 + i);
		}
		for (unsigned int i = 0; i < c.want_sigs; i++)
			KT_EXPECT_EQ(scratch_params.edd_mbr_sig_buffer[i], 0x5a5a0000u + i);
	}
}

KTEST(xen_start, initial_domain_console_record_is_read_only_inside_the_page)
{
	u8 saved[sizeof(boot_params.screen_info)];
	memcpy(saved, boot_params.screen_info, sizeof(saved));
	struct start_info *info = reinterpret_cast<struct start_info *>(scratch_page);
	memset(scratch_page, 0, sizeof(scratch_page));
	struct dom0_vga_console_info *vga = reinterpret_cast<struct dom0_vga_console_info *>(scratch_page + 2048);
	vga->video_type = XEN_VGATYPE_TEXT_MODE_3;
	vga->u.text_mode_3 = {16, 5, 9, 50, 132};
	struct {
		u32 off, size;
		bool read;
	} cases[] = {{2048, 14, true}, {4090, 14, false}, {2048, 4000, false}, {16, 14, false}};
	for (const auto &c : cases) {
		memset(boot_params.screen_info, 0, sizeof(boot_params.screen_info));
		info->console.dom0.info_off = c.off;
		info->console.dom0.info_size = c.size;
		xen_start_console(info);
		struct screen_info si;
		memcpy(&si, boot_params.screen_info, sizeof(si));
		KT_EXPECT_EQ(si.orig_video_cols, c.read ? 132 : 0);
		KT_EXPECT_EQ(si.orig_video_lines, c.read ? 50 : 0);
	}
	memcpy(boot_params.screen_info, saved, sizeof(saved));
}

KTEST(xen_start, acpi_sleep_values_go_to_the_hypervisor)
{
	if (!xen_domain())
		KT_SKIP("not a Xen guest");
	InitialDomain dom0;
	KT_EXPECT_EQ(xen_acpi_notify_hypervisor_sleep(3, 0x1234, 0x0), 1);
	platform_state p = get_platform();
	KT_EXPECT_EQ(p.sleep_calls, 1u);
	KT_EXPECT_EQ(p.sleep_val_a, 0x1234);
	KT_EXPECT_EQ(p.sleep_val_b, 0);
	KT_EXPECT_EQ(p.sleep_state, 3u);
	KT_EXPECT_EQ(p.sleep_flags, 0u);
	KT_EXPECT_EQ(xen_acpi_notify_hypervisor_extended_sleep(3, 0x5, 0x7), 1);
	p = get_platform();
	KT_EXPECT_EQ(p.sleep_calls, 2u);
	KT_EXPECT_EQ(p.sleep_flags, 1u);
	// Too wide for the record: a warning and no call.
	const int warned = ktest_log_count("bits of sleep control values");
	KT_EXPECT_EQ(xen_acpi_notify_hypervisor_extended_sleep(3, 0x100, 0), -1);
	KT_EXPECT_EQ(xen_acpi_notify_hypervisor_sleep(3, 0x10000, 0), -1);
	KT_EXPECT_EQ(get_platform().sleep_calls, 2u);
	KT_EXPECT_EQ(ktest_log_count("bits of sleep control values"), warned + 2);
}

KTEST(xen_start, debug_port_requests_name_the_pci_controller)
{
	if (!xen_domain()) {
		KT_EXPECT_EQ(xen_dbgp_reset_prep(nullptr), 0);
		return;
	}
	set_physdev({-1, 0, 0, 0, 0, 0, 0, 0});
	// Outside the initial domain nothing is asked.
	KT_EXPECT_EQ(xen_dbgp_reset_prep(nullptr), 0);
	KT_EXPECT_EQ(get_physdev().dbgp_calls, 0u);
	InitialDomain dom0;
	KT_EXPECT_EQ(xen_dbgp_reset_prep(nullptr), 0);
	physdev_state p = get_physdev();
	KT_EXPECT_EQ(p.dbgp_calls, 1u);
	KT_EXPECT_EQ(p.dbgp_op, 1);
	KT_EXPECT_EQ(p.dbgp_bus, 0);
	struct pci_dev *pdev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr);
	KT_ASSERT(pdev);
	KT_EXPECT_EQ(xen_dbgp_external_startup(&pdev->dev), 0);
	p = get_physdev();
	KT_EXPECT_EQ(p.dbgp_op, 2);
	KT_EXPECT_EQ(p.dbgp_bus, 1);
	KT_EXPECT_EQ(p.dbgp_pci_bus, pdev->bus->number);
	KT_EXPECT_EQ(p.dbgp_devfn, pdev->devfn);
	pci_dev_put(pdev);
}

KTEST(xen_start, absent_platform_device_unplugs_nothing)
{
	if (!xen_hvm_domain()) {
		KT_EXPECT(!xen_has_pv_devices());
		KT_EXPECT(!xen_has_pv_disk_devices());
		return;
	}
	using namespace xen_unplug_rules;
	// QEMU has no Xen platform device: the magic is absent, so only
	// "unnecessary" records a value, and then both kinds of disk run.
	if (xen_platform_pci_unplug == 0) {
		KT_EXPECT(!xen_has_pv_devices());
		KT_EXPECT(!xen_has_pv_nic_devices());
		KT_EXPECT(!xen_has_pv_and_legacy_disk_devices());
		return;
	}
	KT_EXPECT(xen_platform_pci_unplug & XEN_UNPLUG_UNNECESSARY);
	KT_EXPECT(xen_has_pv_devices());
	KT_EXPECT(xen_has_pv_disk_devices());
	KT_EXPECT(xen_has_pv_and_legacy_disk_devices());
}

KTEST(xen_start, segments_merge_only_over_following_frames)
{
	struct page *pages = alloc_pages(GFP_KERNEL, 2);
	KT_ASSERT(pages);
	struct bio_vec a = {pages, 4096, 0}, b = {nth_page(pages, 1), 512, 0};
	KT_EXPECT(xen_biovec_phys_mergeable(&a, &b));
	struct bio_vec gap = {nth_page(pages, 2), 512, 0};
	KT_EXPECT(!xen_biovec_phys_mergeable(&a, &gap));
	struct bio_vec short_a = {pages, 2048, 0}, rest = {pages, 2048, 2048};
	KT_EXPECT(xen_biovec_phys_mergeable(&short_a, &rest));
	struct bio_vec skip = {pages, 1024, 3072};
	KT_EXPECT(!xen_biovec_phys_mergeable(&short_a, &skip));
	__free_pages(pages, 2);
}

// The ends of the machine through the hypervisor: each is its own boot.
KTEST_MANUAL(xen_start, restart_ends_the_machine_through_the_hypervisor)
{
	if (!xen_domain())
		KT_SKIP("not a Xen guest");
	xen_restart(nullptr);
	KT_EXPECT(!"the restart returned");
}

KTEST_MANUAL(xen_start, power_off_ends_the_machine_through_the_hypervisor)
{
	if (!xen_domain())
		KT_SKIP("not a Xen guest");
	pm_power_off = nullptr;
	xen_machine_power_off();
	KT_EXPECT(!"the power-off returned");
}
