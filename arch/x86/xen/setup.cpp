// The memory map and architecture set-up of a Xen guest: the two start-up
// hooks the paravirtual start installs. The memory-set-up hook builds the
// kernel's memory map from the hypervisor's (the arithmetic is in
// setup_rules.h); the architecture hook registers the entry points with
// the hypervisor and turns off what a guest cannot use (ACPI outside the
// initial domain, CPU idle and frequency scaling, NUMA).
#include "mmu.h"

#include "../mm/numa_internal.h"
#include "cpu.h"
#include "enlighten.h"
#include "setup_rules.h"

#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <asm/idle.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/xen/hypercall.h>
#include <varno/acpi.h>
#include <varno/bug.h>
#include <varno/cpufreq.h>
#include <varno/cpuidle.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/memblock.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/string.h>
#include <varno/xen.h>
#include <varno/xen/features.h>
#include <varno/xen/interface/memory.h>
#include <varno/xen/interface/vcpu.h>
#include <varno/xen/page.h>

extern "C" {
struct xen_memory_region xen_extra_mem[XEN_EXTRA_MEM_MAX_REGIONS];
unsigned long xen_released_pages;
}

namespace {

using namespace xen_setup_rules;

// The hypervisor's map; start-up data, filled once on the boot CPU.
struct e820entry hypervisor_map[MAP_ROOM];
u32 hypervisor_map_entries;

// The kernel map's room while it is sorted.
constexpr int KERNEL_MAP_ROOM = 320;
static_assert(KERNEL_MAP_ROOM <= E820_X_MAX);

// Asks the hypervisor for a map: 0 and the count, or its error. A count
// beyond the room offered is cut to the room.
int get_memory_map(int op, struct e820entry *map, u32 *nr_entries)
{
	struct xen_memory_map memmap = {};
	memmap.nr_entries = MAP_ROOM;
	memmap.buffer = reinterpret_cast<u64>(map);
	const int rc = HYPERVISOR_memory_op(op, &memmap);
	if (rc)
		return rc;
	*nr_entries = memmap.nr_entries < MAP_ROOM ? memmap.nr_entries : MAP_ROOM;
	return 0;
}

void sort_and_merge(struct e820entry *map, int room, u32 *nr_entries)
{
	// Fewer than two entries, or an entry whose end overflows, stays as it is.
	(void)sanitize_e820_map(map, room, nr_entries);
}

void reserve_boot_area()
{
	// The builder placed the frame list, the start-of-day page and its
	// tables in a row: all of it stays out of the allocator.
	const u64 start = __pa(xen_start_info->mfn_list);
	const u64 end = __pa(xen_start_info->pt_base);
	if (end > start && memblock_reserve(start, end - start))
		BUG();
}

long reservation_op(bool release, unsigned long *frame)
{
	struct xen_memory_reservation reservation = {};
	reservation.extent_start = reinterpret_cast<u64>(frame);
	reservation.nr_extents = 1;
	reservation.extent_order = 0;
	reservation.address_bits = 0;
	reservation.domid = DOMID_SELF;
	return HYPERVISOR_memory_op(release ? XENMEM_decrease_reservation : XENMEM_populate_physmap, &reservation);
}

// The start-up environment of the memory-map arithmetic.
struct KernelEnv {
	unsigned long pfn_to_mfn(unsigned long pfn) { return ::pfn_to_mfn(pfn); }
	unsigned long mfn_to_pfn(unsigned long mfn) { return ::mfn_to_pfn(mfn); }
	long reservation(bool release, unsigned long *frame) { return reservation_op(release, frame); }
	bool early_set_p2m(unsigned long pfn, unsigned long mfn) { return early_set_phys_to_machine(pfn, mfn); }
	void chunk_failed(bool release, unsigned long pfn, long result)
	{
		WARN(1, "Failed to %s pfn %lx err=%d\n", release ? "release" : "populate", pfn, static_cast<int>(result));
	}

	bool initial_domain() { return xen_initial_domain(); }
	long max_reservation()
	{
		domid_t domid = DOMID_SELF;
		return HYPERVISOR_memory_op(XENMEM_maximum_reservation, &domid);
	}
	unsigned long max_pfn_mapped() { return ::max_pfn_mapped; }
	void remap_direct(unsigned long pfn, bool identity)
	{
		const u64 pte = identity ? (static_cast<u64>(pfn) << PAGE_SHIFT) | massage_pgprot(pgprot_t{XEN_PAGE_KERNEL_IO})
					 : 0;
		(void)HYPERVISOR_update_va_mapping(reinterpret_cast<unsigned long>(__va(static_cast<u64>(pfn) << PAGE_SHIFT)),
						  pte, UVMF_NONE);
	}
	unsigned long do_chunk(unsigned long start, unsigned long end, bool release)
	{
		return xen_do_chunk(start, end, release);
	}
	unsigned long set_identity(unsigned long start, unsigned long end) { return set_phys_range_identity(start, end); }
	void add_region(u64 start, u64 size, u32 type) { e820_add_region(start, size, static_cast<int>(type)); }
	void add_extra(u64 start, u64 size) { xen_add_extra_mem(start, size); }
};

} // namespace

extern "C" {

unsigned long xen_do_chunk(unsigned long start, unsigned long end, bool release)
{
	KernelEnv env;
	const unsigned long done = xen_setup_rules::do_chunk(env, start, end, release);
	if (done)
		pr_info("%s %lx-%lx pfn range: %lu pages %s\n", release ? "Freeing" : "Populating", start, end, done,
			release ? "freed" : "added");
	return done;
}

void xen_add_extra_mem(u64 start, u64 size)
{
	if (!add_extra_region(xen_extra_mem, XEN_EXTRA_MEM_MAX_REGIONS, start, size))
		pr_warn("Warning: not enough extra memory regions\n");
	if (memblock_reserve(start, size))
		BUG();
	xen_max_p2m_pfn = pfn_down(start + size);
	for (unsigned long pfn = pfn_down(start); pfn < xen_max_p2m_pfn; pfn++) {
		const unsigned long mfn = pfn_to_mfn(pfn);
		if (WARN_ONCE(mfn == pfn, "Trying to over-write 1-1 mapping (pfn: %lx)\n", pfn))
			continue;
		WARN_ONCE(mfn != INVALID_P2M_ENTRY, "Trying to remove %lx which has %lx mfn!\n", pfn, mfn);
		__set_phys_to_machine(pfn, INVALID_P2M_ENTRY);
	}
}

const char *xen_memory_setup(void)
{
	const unsigned long max_pfn = capped_domain_pages(static_cast<unsigned long>(xen_start_info->nr_pages));
	const int op = xen_initial_domain() ? XENMEM_machine_memory_map : XENMEM_memory_map;
	int rc = get_memory_map(op, hypervisor_map, &hypervisor_map_entries);
	if (rc == -ENOSYS) {
		BUG_ON(xen_initial_domain());
		fallback_map(hypervisor_map, &hypervisor_map_entries, max_pfn);
		rc = 0;
	}
	BUG_ON(rc);

	if (xen_initial_domain())
		xen_ignore_unusable(hypervisor_map, hypervisor_map_entries);
	sort_and_merge(hypervisor_map, MAP_ROOM, &hypervisor_map_entries);

	KernelEnv env;
	const MemorySetupResult r = memory_setup(env, hypervisor_map, hypervisor_map_entries, max_pfn);
	if (r.released)
		pr_info("Released %lu pages of unused memory\n", r.released);
	if (r.identity)
		pr_info("Set %ld page(s) to 1-1 mapping\n", static_cast<long>(r.identity));
	xen_released_pages = r.released_left;

	// Whatever lies past the map's last entry may be a device's window.
	if (hypervisor_map_entries)
		set_phys_range_identity(pfn_down(hypervisor_map[hypervisor_map_entries - 1].addr), ~0ul);
	// Too much code pokes about in the ISA range for it to be RAM.
	e820_add_region(ISA_START_ADDRESS, ISA_END_ADDRESS - ISA_START_ADDRESS, E820_RESERVED);
	reserve_boot_area();
	sort_and_merge(e820.map, KERNEL_MAP_ROOM, &e820.nr_map);
	return "Xen";
}

const char *xen_auto_xlated_memory_setup(void)
{
	const int rc = get_memory_map(XENMEM_memory_map, hypervisor_map, &hypervisor_map_entries);
	if (rc < 0)
		panic("No memory map (%d)\n", rc);
	sort_and_merge(hypervisor_map, MAP_ROOM, &hypervisor_map_entries);
	for (u32 i = 0; i < hypervisor_map_entries; i++)
		e820_add_region(hypervisor_map[i].addr, hypervisor_map[i].size, static_cast<int>(hypervisor_map[i].type));
	reserve_boot_area();
	return "Xen";
}

} // extern "C"

namespace {

int register_callback(u16 type, void (*func)(void))
{
	struct callback_register callback = {};
	callback.type = type;
	callback.flags = CALLBACKF_mask_events;
	callback.address = reinterpret_cast<u64>(func);
	return HYPERVISOR_callback_op(CALLBACKOP_register, &callback);
}

void xen_pvmmu_arch_setup()
{
	HYPERVISOR_vm_assist(VMASST_CMD_enable, VMASST_TYPE_4gb_segments);
	HYPERVISOR_vm_assist(VMASST_CMD_enable, VMASST_TYPE_writable_pagetables);
	HYPERVISOR_vm_assist(VMASST_CMD_enable, VMASST_TYPE_pae_extended_cr3);
	if (register_callback(CALLBACKTYPE_event, xen_hypervisor_callback) ||
	    register_callback(CALLBACKTYPE_failsafe, xen_failsafe_callback))
		BUG();
	xen_enable_sysenter();
	xen_enable_syscall();
}

} // namespace

extern "C" {

void xen_enable_sysenter(void)
{
	if (!boot_cpu_has(X86_FEATURE_SYSENTER32))
		return;
	if (register_callback(CALLBACKTYPE_sysenter, xen_sysenter_target) != 0)
		setup_clear_cpu_cap(X86_FEATURE_SYSENTER32);
}

void xen_enable_syscall(void)
{
	const int ret = register_callback(CALLBACKTYPE_syscall, xen_syscall_target);
	if (ret != 0)
		pr_err("Failed to set syscall callback: %d\n", ret);
	if (boot_cpu_has(X86_FEATURE_SYSCALL32)) {
		if (register_callback(CALLBACKTYPE_syscall32, xen_syscall32_target) != 0)
			setup_clear_cpu_cap(X86_FEATURE_SYSCALL32);
	}
}

void xen_arch_setup(void)
{
	xen_panic_handler_init();
	if (!xen_feature(XENFEAT_auto_translated_physmap))
		xen_pvmmu_arch_setup();

	if (!xen_initial_domain()) {
		pr_info("ACPI in unprivileged domain disabled\n");
		disable_acpi();
	}

	// The start-of-day command line holds 1024 bytes and need not end in
	// a NUL: the copy always does.
	constexpr size_t guest_line = sizeof(xen_start_info->cmd_line);
	static_assert(guest_line < COMMAND_LINE_SIZE);
	memcpy(boot_command_line, xen_start_info->cmd_line, guest_line);
	boot_command_line[guest_line] = '\0';

	disable_cpuidle();
	disable_cpufreq();
	WARN_ON(xen_set_default_idle());
	numa_off = 1;
}

} // extern "C"
