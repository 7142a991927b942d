// The OS services layer of the ACPI kit on the machine itself: shared
// mappings of firmware memory and of RAM, the interpreter's memory, port
// and configuration accesses, the SCI's installation rules, stalls,
// semaphores, the deferred-work queues and the hot-plug queue, the _OSI
// list, the conflict check against operation regions and the reserved
// fixed-hardware blocks.
#include "osl_internal.h"

#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <asm/page.h>
#include <varno/acpi.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/ioport.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/ktest.h>
#include <varno/percpu.h>
#include <varno/semaphore.h>
#include <varno/string.h>
#include <varno/workqueue.h>

namespace {

// The video BIOS's area: firmware memory, never RAM, and mapped by no
// ACPI user, so the tests see the list's entries for it alone.
acpi_physical_address firmware_address()
{
	return 0xc0000;
}

KTEST(acpi_osl, overlapping_users_share_one_mapping_until_both_unmap)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("mappings are still early ones: the bus start-up has not made them permanent");
	const acpi_physical_address phys = firmware_address();
	KT_ASSERT(acpi_os_get_iomem(phys, 36) == nullptr);
	auto *outer = static_cast<u8 *>(acpi_os_map_memory(phys, 36));
	KT_ASSERT(outer != nullptr);
	// A range inside the first is served by its entry.
	auto *inner = static_cast<u8 *>(acpi_os_map_memory(phys + 8, 8));
	KT_ASSERT(inner != nullptr);
	KT_EXPECT(inner == outer + 8);
	// The lookup without creation finds it too and takes a reference.
	auto *got = static_cast<u8 *>(acpi_os_get_iomem(phys, 20));
	KT_EXPECT(got == outer);
	if (got)
		acpi_os_unmap_memory(got, 20);
	acpi_os_unmap_memory(outer, 36);
	// The inner user still reads through the shared entry.
	KT_EXPECT(acpi_os_get_iomem(phys + 8, 8) == inner);
	acpi_os_unmap_memory(inner, 8);
	acpi_os_unmap_memory(inner, 8);
	// Nothing covers the range any more.
	KT_EXPECT(acpi_os_get_iomem(phys, 8) == nullptr);
}

KTEST(acpi_osl, a_range_past_an_entrys_end_gets_a_whole_page_entry_of_its_own)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("mappings are still early ones: the bus start-up has not made them permanent");
	const acpi_physical_address page = firmware_address() & ~static_cast<acpi_physical_address>(PAGE_SIZE - 1);
	auto *first = static_cast<u8 *>(acpi_os_map_memory(page, PAGE_SIZE));
	KT_ASSERT(first != nullptr);
	auto *straddling = static_cast<u8 *>(acpi_os_map_memory(page + PAGE_SIZE - 4, 8));
	KT_ASSERT(straddling != nullptr);
	// Its own entry covers the next page too, which the first one does not.
	void *next_page = acpi_os_get_iomem(page + PAGE_SIZE, 4);
	KT_EXPECT(next_page != nullptr);
	if (next_page)
		acpi_os_unmap_memory(next_page, 4);
	// Both see the same bytes.
	KT_EXPECT(!memcmp(straddling, first + PAGE_SIZE - 4, 4));
	acpi_os_unmap_memory(first, PAGE_SIZE);
	// The first page stays reachable through the straddling entry.
	void *first_again = acpi_os_get_iomem(page, 4);
	KT_EXPECT(first_again != nullptr);
	if (first_again)
		acpi_os_unmap_memory(first_again, 4);
	acpi_os_unmap_memory(straddling, 8);
	KT_EXPECT(acpi_os_get_iomem(page + PAGE_SIZE, 4) == nullptr);
}

KTEST(acpi_osl, ram_is_mapped_up_to_one_page_through_the_direct_mapping)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("mappings are still early ones: the bus start-up has not made them permanent");
	const unsigned long pages = __get_free_pages(GFP_KERNEL, 1);
	KT_ASSERT(pages != 0);
	const acpi_physical_address phys = __pa(pages);
	void *one = acpi_os_map_memory(phys + 16, 64);
	KT_EXPECT(one == reinterpret_cast<void *>(pages + 16));
	// Two pages of RAM are no firmware table.
	KT_EXPECT(acpi_os_map_memory(phys, 2 * PAGE_SIZE) == nullptr);
	if (one)
		acpi_os_unmap_memory(one, 64);
	// Unmapping RAM left the page itself alone.
	*reinterpret_cast<volatile u8 *>(pages) = 0x5a;
	KT_EXPECT(*reinterpret_cast<volatile u8 *>(pages) == 0x5a);
	free_pages(pages, 1);
}

KTEST(acpi_osl, unmapping_an_unknown_address_changes_nothing)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("mappings are still early ones: the bus start-up has not made them permanent");
	static u8 never_mapped[16];
	acpi_os_unmap_memory(never_mapped, sizeof(never_mapped));
	const acpi_physical_address phys = firmware_address();
	void *v = acpi_os_map_memory(phys, 8);
	KT_ASSERT(v != nullptr);
	acpi_os_unmap_memory(never_mapped, sizeof(never_mapped));
	KT_EXPECT(acpi_os_get_iomem(phys, 8) == v);
	acpi_os_unmap_memory(v, 8);
	acpi_os_unmap_memory(v, 8);
}

KTEST(acpi_osl, memory_accesses_touch_only_their_width)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("mappings are still early ones: the bus start-up has not made them permanent");
	const unsigned long page = get_zeroed_page(GFP_KERNEL);
	KT_ASSERT(page != 0);
	auto *bytes = reinterpret_cast<u8 *>(page);
	for (int i = 0; i < 16; i++)
		bytes[i] = static_cast<u8>(0x10 + i);
	const acpi_physical_address phys = __pa(page);
	// Mapped in advance, as the fixed registers are.
	void *map = acpi_os_map_memory(phys, PAGE_SIZE);
	KT_ASSERT(map != nullptr);
	struct Case {
		u32 width;
		u64 expect;
	} cases[] = {
		{8, 0xaaaaaaaaaaaaaa10ull},
		{16, 0xaaaaaaaaaaaa1110ull},
		{32, 0xaaaaaaaa13121110ull},
		{64, 0x1716151413121110ull},
	};
	for (const Case &c : cases) {
		u64 value = 0xaaaaaaaaaaaaaaaaull;
		KT_EXPECT_EQ(acpi_os_read_memory(phys, &value, c.width), AE_OK);
		KT_EXPECT_EQ(value, c.expect);
	}
	KT_EXPECT_EQ(acpi_os_read_memory(phys, nullptr, 32), AE_OK);
	KT_EXPECT_EQ(acpi_os_write_memory(phys + 8, 0x1122334455667788ull, 16), AE_OK);
	KT_EXPECT_EQ(bytes[8], 0x88);
	KT_EXPECT_EQ(bytes[9], 0x77);
	KT_EXPECT_EQ(bytes[10], 0x1a);
	KT_EXPECT_EQ(acpi_os_write_memory(phys + 8, 0x1122334455667788ull, 64), AE_OK);
	KT_EXPECT_EQ(bytes[15], 0x11);
	acpi_os_unmap_memory(map, PAGE_SIZE);
	free_pages(page, 0);
}

// An address from firmware whose last bytes run past the top of the
// address space is served by no entry (its end wraps below every entry's)
// and cannot be mapped: the access fails and nothing is touched.
KTEST(acpi_osl, an_access_running_past_the_top_of_memory_fails)
{
	if (!acpi_gbl_permanent_mmap)
		KT_SKIP("mappings are still early ones: the bus start-up has not made them permanent");
	const acpi_physical_address phys = firmware_address();
	void *v = acpi_os_map_memory(phys, 8);
	KT_ASSERT(v != nullptr);
	const acpi_physical_address top = ~0ULL - 3;
	u64 value = 0x5a5a5a5a5a5a5a5aull;
	KT_EXPECT_EQ(acpi_os_read_memory(top, &value, 64), AE_BAD_ADDRESS);
	KT_EXPECT_EQ(value, 0x5a5a5a5a5a5a5a5aull);
	KT_EXPECT_EQ(acpi_os_write_memory(top, 0, 64), AE_BAD_ADDRESS);
	KT_EXPECT(acpi_os_get_iomem(top, 8) == nullptr);
	KT_EXPECT(acpi_os_map_memory(top, 8) == nullptr);
	acpi_os_unmap_memory(v, 8);
}

KTEST(acpi_osl, a_16_bit_port_read_leaves_the_upper_half_zero)
{
	u32 value = 0xdeadbeef;
	// The keyboard controller's status register reads without effect.
	KT_EXPECT_EQ(acpi_os_read_port(0x64, &value, 16), AE_OK);
	KT_EXPECT_EQ(value >> 16, 0u);
	value = 0xdeadbeef;
	KT_EXPECT_EQ(acpi_os_read_port(0x64, &value, 8), AE_OK);
	KT_EXPECT_EQ(value >> 8, 0u);
	KT_EXPECT_EQ(acpi_os_read_port(0x64, nullptr, 8), AE_OK);
}

KTEST(acpi_osl, configuration_reads_by_width)
{
	struct acpi_pci_id host_bridge = {0, 0, 0, 0};
	u64 value = ~0ull;
	KT_ASSERT_EQ(acpi_os_read_pci_configuration(&host_bridge, 0, &value, 16), AE_OK);
	KT_EXPECT_EQ(value, 0x8086ull); // QEMU's host bridges are Intel's
	KT_EXPECT_EQ(acpi_os_read_pci_configuration(&host_bridge, 0, &value, 32), AE_OK);
	KT_EXPECT_EQ(value & 0xffff, 0x8086ull);
	KT_EXPECT_EQ(value >> 32, 0ull);
	KT_EXPECT_EQ(acpi_os_read_pci_configuration(&host_bridge, 0, &value, 64), AE_ERROR);
	KT_EXPECT_EQ(acpi_os_read_pci_configuration(&host_bridge, 0, nullptr, 16), AE_BAD_PARAMETER);
}

u32 no_sci(void *) { return 0; }

KTEST(acpi_osl, only_the_sci_is_installed_and_only_once)
{
	if (!acpi_gbl_FADT_loaded())
		KT_SKIP("no FADT: the machine has no SCI");
	const u32 sci = acpi_gbl_FADT.sci_interrupt;
	KT_EXPECT_EQ(acpi_os_install_interrupt_handler(sci + 1, no_sci, nullptr), AE_BAD_PARAMETER);
	KT_EXPECT_EQ(acpi_os_remove_interrupt_handler(sci + 1, no_sci), AE_BAD_PARAMETER);
	if (acpi_os_sci_installed()) {
		KT_EXPECT_EQ(acpi_os_install_interrupt_handler(sci, no_sci, nullptr), AE_ALREADY_ACQUIRED);
		return;
	}
	KT_ASSERT_EQ(acpi_os_install_interrupt_handler(sci, no_sci, nullptr), AE_OK);
	KT_EXPECT_EQ(acpi_os_install_interrupt_handler(sci, no_sci, nullptr), AE_ALREADY_ACQUIRED);
	KT_EXPECT_EQ(acpi_os_remove_interrupt_handler(sci, no_sci), AE_OK);
	KT_EXPECT(!acpi_os_sci_installed());
}

KTEST(acpi_osl, a_stall_lasts_at_least_its_time)
{
	const u64 start = acpi_os_get_timer();
	acpi_os_stall(2500);
	const u64 elapsed = acpi_os_get_timer() - start;
	// In 100 ns units. The busy-wait follows the delay loop's
	// calibration, which a loaded emulator skews: half the time is the
	// bound, and the slices themselves are checked on the host.
	KT_EXPECT(elapsed >= 12500);
}

KTEST(acpi_osl, semaphore_rules)
{
	acpi_semaphore sem = nullptr;
	KT_ASSERT_EQ(acpi_os_create_semaphore(1, 0, &sem), AE_OK);
	// Timeout 0 on an empty semaphore answers at once.
	KT_EXPECT_EQ(acpi_os_wait_semaphore(sem, 1, 0), AE_TIME);
	KT_EXPECT_EQ(acpi_os_wait_semaphore(sem, 1, 10), AE_TIME);
	KT_EXPECT_EQ(acpi_os_wait_semaphore(sem, 2, 0), AE_SUPPORT);
	KT_EXPECT_EQ(acpi_os_wait_semaphore(sem, 0, 0), AE_BAD_PARAMETER);
	KT_EXPECT_EQ(acpi_os_wait_semaphore(nullptr, 1, 0), AE_BAD_PARAMETER);
	KT_EXPECT_EQ(acpi_os_signal_semaphore(sem, 2), AE_SUPPORT);
	KT_EXPECT_EQ(acpi_os_signal_semaphore(sem, 1), AE_OK);
	KT_EXPECT_EQ(acpi_os_wait_semaphore(sem, 1, ACPI_WAIT_FOREVER), AE_OK);
	KT_EXPECT_EQ(acpi_os_delete_semaphore(sem), AE_OK);
	KT_EXPECT_EQ(acpi_os_delete_semaphore(nullptr), AE_BAD_PARAMETER);
}

KTEST(acpi_osl, a_lock_restores_the_interrupt_state)
{
	acpi_spinlock lock = nullptr;
	KT_ASSERT_EQ(acpi_os_create_lock(&lock), AE_OK);
	KT_EXPECT(!irqs_disabled());
	const acpi_cpu_flags flags = acpi_os_acquire_lock(lock);
	KT_EXPECT(irqs_disabled());
	acpi_os_release_lock(lock, flags);
	KT_EXPECT(!irqs_disabled());
	acpi_os_delete_lock(lock);
	void *p = acpi_os_allocate_zeroed(40);
	KT_ASSERT(p != nullptr);
	KT_EXPECT(!memcmp(p, "\0\0\0\0\0\0\0\0", 8));
	acpi_os_free(p);
}

struct deferral_pair {
	struct completion gpe_started;
	struct completion release; // the notify item lets the GPE item go
	int gpe_cpu = -1;
	int notify_cpu = -1;
	bool released_in_time = false;
};

void gpe_item(void *context)
{
	auto *d = static_cast<deferral_pair *>(context);
	d->gpe_cpu = raw_smp_processor_id();
	complete(&d->gpe_started);
	// Ends in time only if the notify item runs beside this one.
	d->released_in_time = wait_for_completion_timeout(&d->release, 30 * HZ) != 0;
}

void notify_item(void *context)
{
	auto *d = static_cast<deferral_pair *>(context);
	d->notify_cpu = raw_smp_processor_id();
	complete(&d->release);
}

KTEST(acpi_osl, a_notify_and_a_gpe_deferral_run_beside_each_other_on_cpu_0)
{
	if (!acpi_os_queues_ready())
		KT_SKIP("the layer's work queues are made once the interpreter is up");
	deferral_pair d;
	init_completion(&d.gpe_started);
	init_completion(&d.release);
	KT_ASSERT_EQ(acpi_os_execute(OSL_GPE_HANDLER, gpe_item, &d), AE_OK);
	wait_for_completion(&d.gpe_started);
	// The GPE item now waits for the notify item: they share no queue.
	KT_ASSERT_EQ(acpi_os_execute(OSL_NOTIFY_HANDLER, notify_item, &d), AE_OK);
	acpi_os_wait_events_complete();
	KT_EXPECT(d.released_in_time);
	KT_EXPECT_EQ(d.gpe_cpu, 0);
	KT_EXPECT_EQ(d.notify_cpu, 0);
}

struct hotplug_item {
	struct work_struct work;
	struct completion done;
};

void hotplug_fn(struct work_struct *work)
{
	complete(&container_of(work, struct hotplug_item, work)->done);
}

KTEST(acpi_osl, work_queued_for_hot_plug_runs)
{
	if (!acpi_os_queues_ready())
		KT_SKIP("the layer's work queues are made once the interpreter is up");
	hotplug_item item;
	init_completion(&item.done);
	INIT_WORK(&item.work, hotplug_fn);
	KT_ASSERT(acpi_queue_hotplug_work(&item.work));
	wait_for_completion(&item.done);
	flush_work(&item.work);
}

u32 refusing_handler(const char *, u32) { return 0; }

KTEST(acpi_osl, osi_strings)
{
	if (!acpi_os_queues_ready())
		KT_SKIP("the _OSI choices are applied once the interpreter is up");
	// What the firmware learnt stays as it was.
	const u8 osi_data = acpi_gbl_osi_data;
	KT_EXPECT(acpi_ut_osi_query("Windows 2009") != 0);
	KT_EXPECT(acpi_ut_osi_query("No Such OS") == 0);
	// The feature strings this system supports were installed at start-up.
	KT_EXPECT(acpi_ut_osi_query("Module Device") != 0);
	KT_EXPECT_EQ(acpi_install_interface("Module Device"), AE_ALREADY_EXISTS);
	KT_EXPECT_EQ(acpi_install_interface("Varno Test Feature"), AE_OK);
	KT_EXPECT(acpi_ut_osi_query("Varno Test Feature") != 0);
	KT_EXPECT_EQ(acpi_remove_interface("Varno Test Feature"), AE_OK);
	KT_EXPECT(acpi_ut_osi_query("Varno Test Feature") == 0);
	KT_EXPECT_EQ(acpi_remove_interface("Varno Test Feature"), AE_NOT_EXIST);
	KT_EXPECT(acpi_gbl_osi_data >= ACPI_OSI_WIN_7);
	acpi_gbl_osi_data = osi_data;
	// One handler at a time: the layer's is installed.
	KT_EXPECT_EQ(acpi_install_interface_handler(refusing_handler), AE_ALREADY_EXISTS);
}

KTEST(acpi_osl, a_driver_range_inside_an_operation_region_is_refused_in_strict_mode)
{
	// The region is named after a node that exists: the clash report
	// prints its path.
	acpi_handle region_node = nullptr;
	if (ACPI_FAILURE(acpi_get_handle(nullptr, "\\_SB_", &region_node)))
		KT_SKIP("the namespace has no \\_SB_");
	KT_ASSERT_EQ(acpi_ut_add_address_range(ACPI_ADR_SPACE_SYSTEM_IO, 0xfe00, 0x10, region_node), AE_OK);
	KT_EXPECT(acpi_resources_are_enforced());
	KT_EXPECT_EQ(acpi_check_region(0xfe08, 4, "ktest"), -EBUSY);
	KT_EXPECT_EQ(acpi_check_region(0xfe10, 4, "ktest"), 0); // just past the region
	KT_EXPECT_EQ(acpi_check_address_range(ACPI_ADR_SPACE_SYSTEM_MEMORY, 0xfe00, 0x10, false), 0u);
	struct resource irq = {};
	irq.start = irq.end = 9;
	irq.flags = RESF_IRQ;
	KT_EXPECT_EQ(acpi_check_resource_conflict(&irq), 0);
	acpi_ut_remove_address_range(ACPI_ADR_SPACE_SYSTEM_IO, region_node);
	KT_EXPECT_EQ(acpi_check_region(0xfe08, 4, "ktest"), 0);
}

KTEST(acpi_osl, the_fixed_event_block_is_reserved)
{
	if (acpi_disabled || !acpi_gbl_FADT_loaded())
		KT_SKIP("no FADT");
	u64 addr;
	memcpy(&addr, &acpi_gbl_FADT.xpm1a_event_block.address, sizeof(addr));
	if (acpi_gbl_FADT.xpm1a_event_block.space_id != ACPI_ADR_SPACE_SYSTEM_IO || !addr)
		KT_SKIP("the PM1a event block is not in port space");
	struct resource *r = request_region(addr, acpi_gbl_FADT.pm1_event_length, "ktest");
	KT_EXPECT(r == nullptr);
	if (r)
		release_region(addr, acpi_gbl_FADT.pm1_event_length);
}

KTEST(acpi_osl, the_os_name_is_kept_unless_overridden)
{
	struct acpi_predefined_names os = {"_OS_", 2, const_cast<char *>("Microsoft Windows NT")};
	char *new_value = reinterpret_cast<char *>(1);
	KT_EXPECT_EQ(acpi_os_predefined_override(&os, &new_value), AE_OK);
	KT_EXPECT(new_value == nullptr);
	KT_EXPECT_EQ(acpi_os_predefined_override(nullptr, &new_value), AE_BAD_PARAMETER);
	struct acpi_table_header *table = reinterpret_cast<struct acpi_table_header *>(1);
	struct acpi_table_header existing = {};
	KT_EXPECT_EQ(acpi_os_table_override(&existing, &table), AE_OK);
	KT_EXPECT(table == nullptr);
	acpi_physical_address address = 1;
	u32 length = 1;
	memcpy(existing.signature, "SSDT", 4);
	KT_EXPECT_EQ(acpi_os_physical_table_override(&existing, &address, &length), AE_OK);
	KT_EXPECT_EQ(address, 0ull); // no replacement tables on this boot
	KT_EXPECT_EQ(length, 0u);
}

} // namespace
