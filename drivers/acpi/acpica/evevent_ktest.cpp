// The kit's fixed hardware and events on QEMU's own FADT (pc and q35):
// the PM timer, register access, ACPI mode, the sleep type values, the
// fixed events through the SCI, the GPE blocks and their API, the global
// lock; and notifications and region handlers over blocks the tests
// build.
#include <acpi/acpiosxf.h>
#include <acpi/acpixf.h>
#include <acpi/aml_ktest.h>
#include <acpi/aml_ktest_block.h>
#include <asm/page.h>
#include <varno/acpi.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/slab.h>
#include <varno/string.h>

#include "hwregs_rules.h"

namespace {

using aml::Arg;

using aml::TestBlock;

u64 integer_of(const char *path, struct acpi_object_list *args = nullptr)
{
	union acpi_object object;
	struct acpi_buffer buffer = {sizeof(object), &object};
	if (ACPI_FAILURE(acpi_evaluate_object(nullptr, path, args, &buffer)) || object.type != ACPI_TYPE_INTEGER)
		return ~0ull;
	return object.integer.value;
}

acpi_status call_with(const char *path, u64 value)
{
	union acpi_object arg;
	arg.integer.type = ACPI_TYPE_INTEGER;
	arg.integer.value = value;
	struct acpi_object_list args = {1, &arg};
	return acpi_evaluate_object(nullptr, path, &args, nullptr);
}

// The kit brought up as start-up does (a second call changes nothing).
bool kit_started()
{
	if (acpi_disabled || !acpi_gbl_FADT_loaded())
		return false;
	return ACPI_SUCCESS(acpi_enable_subsystem(ACPI_FULL_INITIALIZATION));
}

KTEST(acpi_kit_hardware, pm_timer_advances_and_measures)
{
	if (!kit_started())
		KT_SKIP("no ACPI hardware on this boot");
	u32 bits = 0;
	KT_ASSERT_EQ(acpi_get_timer_resolution(&bits), AE_OK);
	KT_EXPECT(bits == 24 || bits == 32);
	u32 start = 0, end = 0, elapsed = 0;
	KT_ASSERT_EQ(acpi_get_timer(&start), AE_OK);
	acpi_os_stall(2000);
	KT_ASSERT_EQ(acpi_get_timer(&end), AE_OK);
	KT_ASSERT_EQ(acpi_get_timer_duration(start, end, &elapsed), AE_OK);
	KT_EXPECT(elapsed >= 1900 && elapsed < 2000000);
	// Over one wrap of a 24-bit counter.
	if (bits == 24) {
		KT_ASSERT_EQ(acpi_get_timer_duration(0xfffff0, 0x10, &elapsed), AE_OK);
		KT_EXPECT_EQ(elapsed, 8u); // 32 ticks
	}
	KT_EXPECT_EQ(acpi_get_timer(nullptr), AE_BAD_PARAMETER);
}

KTEST(acpi_kit_hardware, generic_addresses_are_checked_before_access)
{
	if (!kit_started())
		KT_SKIP("no ACPI hardware on this boot");
	struct acpi_generic_address reg = acpi_gbl_FADT.xpm_timer_block;
	reg.bit_width = 32;
	u64 value = 0;
	KT_EXPECT_EQ(acpi_read(&value, &reg), AE_OK);
	struct acpi_generic_address bad = reg;
	bad.address = 0;
	KT_EXPECT_EQ(acpi_read(&value, &bad), AE_BAD_ADDRESS);
	bad = reg;
	bad.space_id = ACPI_ADR_SPACE_PCI_CONFIG;
	KT_EXPECT_EQ(acpi_read(&value, &bad), AE_SUPPORT);
	bad = reg;
	bad.bit_width = 12;
	KT_EXPECT_EQ(acpi_write(0, &bad), AE_SUPPORT);
	KT_EXPECT_EQ(acpi_read(&value, nullptr), AE_BAD_PARAMETER);
	u32 bit = 0;
	KT_EXPECT_EQ(acpi_read_bit_register(ACPI_BITREG_MAX + 1, &bit), AE_BAD_PARAMETER);
	KT_EXPECT_EQ(acpi_write_bit_register(ACPI_BITREG_MAX + 1, 1), AE_BAD_PARAMETER);
}

KTEST(acpi_kit_hardware, acpi_mode_is_on)
{
	if (!kit_started())
		KT_SKIP("no ACPI hardware on this boot");
	KT_ASSERT_EQ(acpi_enable(), AE_OK);
	u32 sci_enabled = 0;
	KT_ASSERT_EQ(acpi_read_bit_register(ACPI_BITREG_SCI_ENABLE, &sci_enabled), AE_OK);
	KT_EXPECT_EQ(sci_enabled, 1u);
}

KTEST(acpi_kit_hardware, sleep_type_values_come_from_the_firmware)
{
	if (!kit_started())
		KT_SKIP("no ACPI hardware on this boot");
	u8 a = 0xff, b = 0xff;
	KT_ASSERT_EQ(acpi_get_sleep_type_data(ACPI_STATE_S5, &a, &b), AE_OK);
	KT_EXPECT(a <= 7 && b <= 7);
	// QEMU defines no S2.
	KT_EXPECT_EQ(acpi_get_sleep_type_data(ACPI_STATE_S2, &a, &b), AE_NOT_FOUND);
	KT_EXPECT_EQ(acpi_get_sleep_type_data(6, &a, &b), AE_BAD_PARAMETER);
	KT_EXPECT_EQ(acpi_get_sleep_type_data(ACPI_STATE_S5, nullptr, &b), AE_BAD_PARAMETER);
	// A state that was never prepared is not entered.
	KT_EXPECT_EQ(acpi_enter_sleep_state(ACPI_STATE_S0), AE_BAD_PARAMETER);
}

KTEST(acpi_kit_hardware, malformed_sleep_packages_are_refused)
{
	TestBlock t("\\KSLP");
	aml::Builder &b = t.b();
	b.table("SSDT", "KTSLEEP");
	b.device("\\KSLP", [&] {
		b.name_package("PKG0", [&] {});
		b.name_package("PKG1", [&] { b.string("x"); b.integer(1); });
		b.name_package("PKG2", [&] { b.integer(0x0305); });
	});
	KT_ASSERT_EQ(t.load(), AE_OK);
	// The rule acpi_get_sleep_type_data applies, on packages of a block.
	struct Case {
		const char *path;
		acpi_status want;
		u8 a, b;
	} cases[] = {
		{"\\KSLP.PKG0", AE_AML_OPERAND_VALUE, 0, 0},
		{"\\KSLP.PKG1", AE_AML_OPERAND_TYPE, 0, 0},
		{"\\KSLP.PKG2", AE_OK, 5, 3},
	};
	for (const Case &c : cases) {
		struct acpi_buffer result = {ACPI_ALLOCATE_BUFFER, nullptr};
		KT_ASSERT_EQ(acpi_evaluate_object(nullptr, c.path, nullptr, &result), AE_OK);
		u8 a = 0, bb = 0;
		KT_EXPECT_EQ(acpi_hw_rules::sleep_type_from_package(static_cast<const union acpi_object *>(result.pointer),
								     &a, &bb),
			     c.want);
		if (c.want == AE_OK) {
			KT_EXPECT_EQ(a, c.a);
			KT_EXPECT_EQ(bb, c.b);
		}
		kfree(result.pointer);
	}
}

// The PM timer's overflow is a fixed event: its handler runs from the SCI
// within one period of the counter (4.7 s for 24 bits).
unsigned int timer_events;
u32 count_timer_event(void *)
{
	__atomic_add_fetch(&timer_events, 1, __ATOMIC_RELAXED);
	return ACPI_INTERRUPT_HANDLED;
}

KTEST(acpi_kit_events, fixed_event_reaches_its_handler_through_the_sci)
{
	if (!kit_started())
		KT_SKIP("no ACPI hardware on this boot");
	timer_events = 0;
	KT_ASSERT_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_PMTIMER, count_timer_event, nullptr), AE_OK);
	KT_EXPECT_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_PMTIMER, count_timer_event, nullptr),
		     AE_ALREADY_EXISTS);
	acpi_event_status status = 0;
	KT_EXPECT_EQ(acpi_get_event_status(ACPI_EVENT_PMTIMER, &status), AE_OK);
	KT_EXPECT(status & ACPI_EVENT_FLAG_ENABLED);
	KT_EXPECT(status & ACPI_EVENT_FLAG_HAS_HANDLER);
	const bool fired = ktest_wait_bounded([] { return __atomic_load_n(&timer_events, __ATOMIC_RELAXED) > 0; });
	KT_EXPECT_EQ(acpi_remove_fixed_event_handler(ACPI_EVENT_PMTIMER, count_timer_event), AE_OK);
	KT_EXPECT(fired);
	KT_EXPECT_EQ(acpi_get_event_status(ACPI_EVENT_PMTIMER, &status), AE_OK);
	KT_EXPECT(!(status & ACPI_EVENT_FLAG_ENABLED));
	KT_EXPECT(!(status & ACPI_EVENT_FLAG_HAS_HANDLER));
	KT_EXPECT_EQ(acpi_remove_fixed_event_handler(ACPI_EVENT_PMTIMER, count_timer_event), AE_NOT_EXIST);
	KT_EXPECT_EQ(acpi_install_fixed_event_handler(ACPI_EVENT_MAX + 1, count_timer_event, nullptr),
		     AE_BAD_PARAMETER);
	KT_EXPECT_EQ(acpi_enable_event(ACPI_EVENT_MAX + 1, 0), AE_BAD_PARAMETER);
}

u32 gpe_handler_calls;
u32 test_gpe_handler(acpi_handle, u32, void *)
{
	gpe_handler_calls++;
	return ACPI_INTERRUPT_HANDLED;
}
u32 other_gpe_handler(acpi_handle, u32, void *)
{
	return ACPI_INTERRUPT_HANDLED;
}

KTEST(acpi_kit_events, gpe_blocks_of_the_fadt_are_counted_and_served)
{
	if (!kit_started())
		KT_SKIP("no ACPI hardware on this boot");
	KT_ASSERT(acpi_current_gpe_count > 0);
	KT_EXPECT_EQ(acpi_current_gpe_count % 8, 0u);
	acpi_handle device = reinterpret_cast<acpi_handle>(1);
	KT_EXPECT_EQ(acpi_get_gpe_device(0, &device), AE_OK);
	KT_EXPECT(device == nullptr);
	KT_EXPECT_EQ(acpi_get_gpe_device(acpi_current_gpe_count, &device), AE_NOT_EXIST);

	// QEMU's \_GPE has methods (the hot-plug ones): after the update
	// some GPE is served by one.
	KT_ASSERT_EQ(acpi_update_all_gpes(), AE_OK);
	bool some_method = false;
	for (u32 n = 0; n < acpi_current_gpe_count; n++) {
		acpi_event_status s = 0;
		KT_ASSERT_EQ(acpi_get_gpe_status(nullptr, n, &s), AE_OK);
		some_method |= (s & ACPI_EVENT_FLAG_HAS_HANDLER) && (s & ACPI_EVENT_FLAG_ENABLED);
	}
	KT_EXPECT(some_method);
	acpi_event_status s = 0;
	KT_EXPECT_EQ(acpi_get_gpe_status(nullptr, acpi_current_gpe_count + 8, &s), AE_BAD_PARAMETER);
}

KTEST(acpi_kit_events, gpe_handlers_enables_and_wake_masks)
{
	if (!kit_started())
		KT_SKIP("no ACPI hardware on this boot");
	// The last GPE: no method of QEMU's serves it.
	const u32 gpe = acpi_current_gpe_count - 1;
	acpi_event_status s = 0;
	KT_ASSERT_EQ(acpi_get_gpe_status(nullptr, gpe, &s), AE_OK);
	if (s & ACPI_EVENT_FLAG_HAS_HANDLER)
		KT_SKIP("the last GPE is in use");
	KT_EXPECT_EQ(acpi_enable_gpe(nullptr, gpe), AE_NO_HANDLER);
	KT_ASSERT_EQ(acpi_install_gpe_handler(nullptr, gpe, ACPI_GPE_EDGE_TRIGGERED, test_gpe_handler, nullptr), AE_OK);
	KT_EXPECT_EQ(acpi_install_gpe_handler(nullptr, gpe, ACPI_GPE_EDGE_TRIGGERED, other_gpe_handler, nullptr),
		     AE_ALREADY_EXISTS);
	KT_ASSERT_EQ(acpi_get_gpe_status(nullptr, gpe, &s), AE_OK);
	KT_EXPECT(s & ACPI_EVENT_FLAG_HAS_HANDLER);
	KT_EXPECT(!(s & ACPI_EVENT_FLAG_ENABLED));
	// Enables are counted: two enables need two disables.
	KT_EXPECT_EQ(acpi_enable_gpe(nullptr, gpe), AE_OK);
	KT_EXPECT_EQ(acpi_enable_gpe(nullptr, gpe), AE_OK);
	KT_EXPECT_EQ(acpi_disable_gpe(nullptr, gpe), AE_OK);
	KT_ASSERT_EQ(acpi_get_gpe_status(nullptr, gpe, &s), AE_OK);
	KT_EXPECT(s & ACPI_EVENT_FLAG_ENABLED);
	KT_EXPECT_EQ(acpi_disable_gpe(nullptr, gpe), AE_OK);
	KT_ASSERT_EQ(acpi_get_gpe_status(nullptr, gpe, &s), AE_OK);
	KT_EXPECT(!(s & ACPI_EVENT_FLAG_ENABLED));
	KT_EXPECT_EQ(acpi_disable_gpe(nullptr, gpe), AE_LIMIT);
	KT_EXPECT_EQ(acpi_clear_gpe(nullptr, gpe), AE_OK);
	// Wake-up: only a GPE marked for it takes the mask.
	KT_EXPECT_EQ(acpi_set_gpe_wake_mask(nullptr, gpe, ACPI_GPE_ENABLE), AE_TYPE);
	KT_EXPECT_EQ(acpi_mark_gpe_for_wake(nullptr, gpe), AE_OK);
	KT_EXPECT_EQ(acpi_set_gpe_wake_mask(nullptr, gpe, ACPI_GPE_ENABLE), AE_OK);
	KT_ASSERT_EQ(acpi_get_gpe_status(nullptr, gpe, &s), AE_OK);
	KT_EXPECT(s & ACPI_EVENT_FLAG_WAKE_ENABLED);
	KT_EXPECT_EQ(acpi_set_gpe_wake_mask(nullptr, gpe, ACPI_GPE_DISABLE), AE_OK);
	KT_EXPECT_EQ(acpi_remove_gpe_handler(nullptr, gpe, other_gpe_handler), AE_NOT_EXIST);
	KT_EXPECT_EQ(acpi_remove_gpe_handler(nullptr, gpe, test_gpe_handler), AE_OK);
	KT_ASSERT_EQ(acpi_get_gpe_status(nullptr, gpe, &s), AE_OK);
	KT_EXPECT(!(s & ACPI_EVENT_FLAG_HAS_HANDLER));
	KT_EXPECT_EQ(gpe_handler_calls, 0u);
	KT_EXPECT_EQ(acpi_install_gpe_handler(nullptr, gpe, 5, test_gpe_handler, nullptr), AE_BAD_PARAMETER);
}

KTEST(acpi_kit_events, gpe_block_device_adds_its_gpes)
{
	if (!kit_started())
		KT_SKIP("no ACPI hardware on this boot");
	TestBlock t("\\KGPB");
	aml::Builder &b = t.b();
	b.table("SSDT", "KTGPEBL");
	b.device("\\KGPB", [&] {
		b.name("_HID", aml::Str{"ACPI0006"});
		b.method("_L02", 0, false, [&] { b.noop(); });
	});
	KT_ASSERT_EQ(t.load(), AE_OK);
	acpi_handle dev = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\KGPB", &dev), AE_OK);
	// A block of one register pair in memory of the test's own.
	u8 *registers = static_cast<u8 *>(kzalloc(2, GFP_KERNEL));
	KT_ASSERT(registers);
	struct acpi_generic_address gas = {};
	gas.space_id = ACPI_ADR_SPACE_SYSTEM_MEMORY;
	gas.bit_width = 8;
	gas.address = __pa(registers);
	// Memory accesses reach RAM through a mapping made in advance.
	void *mapping = acpi_os_map_memory(gas.address, 2);
	KT_ASSERT(mapping);
	const u32 before = acpi_current_gpe_count;
	KT_ASSERT_EQ(acpi_install_gpe_block(dev, &gas, 1, acpi_gbl_FADT.sci_interrupt), AE_OK);
	KT_EXPECT_EQ(acpi_current_gpe_count, before + 8);
	KT_EXPECT_EQ(acpi_install_gpe_block(dev, &gas, 1, acpi_gbl_FADT.sci_interrupt), AE_ALREADY_EXISTS);
	KT_EXPECT_EQ(acpi_install_gpe_block(dev, &gas, 1, acpi_gbl_FADT.sci_interrupt + 1), AE_SUPPORT);
	acpi_handle found = nullptr;
	KT_EXPECT_EQ(acpi_get_gpe_device(before, &found), AE_OK);
	KT_EXPECT(found == dev);
	// Memory does not clear a status bit written with a one: GPE 2 is kept
	// from run time (a wake-up GPE) so that it never fires here.
	KT_EXPECT_EQ(acpi_mark_gpe_for_wake(dev, 2), AE_OK);
	KT_EXPECT_EQ(acpi_update_all_gpes(), AE_OK);
	acpi_event_status s = 0;
	KT_ASSERT_EQ(acpi_get_gpe_status(dev, 2, &s), AE_OK);
	KT_EXPECT(s & ACPI_EVENT_FLAG_HAS_HANDLER);
	KT_EXPECT(!(s & ACPI_EVENT_FLAG_ENABLED));
	KT_EXPECT_EQ(registers[1], 0);
	KT_ASSERT_EQ(acpi_get_gpe_status(dev, 3, &s), AE_OK);
	KT_EXPECT(!(s & ACPI_EVENT_FLAG_HAS_HANDLER));
	KT_EXPECT_EQ(acpi_get_gpe_status(dev, 8, &s), AE_BAD_PARAMETER);
	KT_EXPECT_EQ(acpi_remove_gpe_block(dev), AE_OK);
	KT_EXPECT_EQ(acpi_current_gpe_count, before);
	KT_EXPECT_EQ(acpi_remove_gpe_block(dev), AE_NOT_FOUND);
	acpi_os_unmap_memory(mapping, 2);
	kfree(registers);
}

KTEST(acpi_kit_events, global_lock_is_taken_and_given_back)
{
	if (!kit_started())
		KT_SKIP("no ACPI hardware on this boot");
	u32 handle = 0;
	const acpi_status status = acpi_acquire_global_lock(100, &handle);
	if (status == AE_NO_GLOBAL_LOCK)
		KT_SKIP("the firmware has no global lock");
	KT_ASSERT_EQ(status, AE_OK);
	KT_EXPECT(handle != 0);
	u32 second = 0;
	KT_EXPECT_EQ(acpi_acquire_global_lock(100, &second), AE_ALREADY_ACQUIRED);
	// The interpreter's holds nest inside.
	KT_EXPECT_EQ(acpi_ev_acquire_global_lock(100), AE_OK);
	KT_EXPECT_EQ(acpi_ev_release_global_lock(), AE_OK);
	KT_EXPECT_EQ(acpi_release_global_lock(handle + 1), AE_NOT_ACQUIRED);
	KT_EXPECT_EQ(acpi_release_global_lock(handle), AE_OK);
	KT_EXPECT_EQ(acpi_release_global_lock(handle), AE_NOT_ACQUIRED);
	if (acpi_gbl_FACS)
		KT_EXPECT_EQ(acpi_gbl_FACS->global_lock & (ACPI_GLOCK_OWNED | ACPI_GLOCK_PENDING), 0u);
	KT_EXPECT_EQ(acpi_acquire_global_lock(100, nullptr), AE_BAD_PARAMETER);
}

// Notifications from a method's Notify, to a node's system and device
// handlers.
struct notify_seen {
	unsigned int calls;
	u32 value;
	acpi_handle device;
};

void record_notify(acpi_handle device, u32 value, void *context)
{
	auto *seen = static_cast<notify_seen *>(context);
	seen->device = device;
	seen->value = value;
	__atomic_add_fetch(&seen->calls, 1, __ATOMIC_RELEASE);
}

KTEST(acpi_kit_events, notify_opcode_reaches_the_handlers_on_the_notify_queue)
{
	TestBlock t("\\KEV0");
	aml::Builder &b = t.b();
	b.table("SSDT", "KTNOTIF");
	b.device("\\KEV0", [&] {
		b.name("_HID", aml::EisaId{"PNP0C02"});
		b.method("NTFY", 1, false, [&] { b.notify("\\KEV0", Arg{0}); });
	});
	KT_ASSERT_EQ(t.load(), AE_OK);
	acpi_handle dev = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\KEV0", &dev), AE_OK);
	notify_seen sys_seen = {}, device = {};
	KT_EXPECT_EQ(acpi_ev_queue_notify_request(dev, 0x80), AE_NOT_EXIST);
	KT_ASSERT_EQ(acpi_install_notify_handler(dev, ACPI_SYSTEM_NOTIFY, record_notify, &sys_seen), AE_OK);
	KT_ASSERT_EQ(acpi_install_notify_handler(dev, ACPI_DEVICE_NOTIFY, record_notify, &device), AE_OK);
	KT_EXPECT_EQ(acpi_install_notify_handler(dev, ACPI_ALL_NOTIFY, record_notify, &device), AE_ALREADY_EXISTS);

	KT_ASSERT_EQ(call_with("\\KEV0.NTFY", 0x80), AE_OK);
	KT_ASSERT(ktest_wait_bounded([&] { return __atomic_load_n(&device.calls, __ATOMIC_ACQUIRE) == 1; }));
	KT_EXPECT_EQ(device.value, 0x80u);
	KT_EXPECT(device.device == dev);
	KT_ASSERT_EQ(call_with("\\KEV0.NTFY", 0x01), AE_OK);
	KT_ASSERT(ktest_wait_bounded([&] { return __atomic_load_n(&sys_seen.calls, __ATOMIC_ACQUIRE) == 1; }));
	KT_EXPECT_EQ(sys_seen.value, 0x01u);
	KT_EXPECT_EQ(device.calls, 1u);

	KT_EXPECT_EQ(acpi_remove_notify_handler(dev, ACPI_DEVICE_NOTIFY, record_notify), AE_OK);
	KT_EXPECT_EQ(acpi_remove_notify_handler(dev, ACPI_DEVICE_NOTIFY, record_notify), AE_BAD_PARAMETER);
	KT_EXPECT_EQ(acpi_ev_queue_notify_request(dev, 0x81), AE_NOT_EXIST);
	KT_EXPECT_EQ(acpi_remove_notify_handler(dev, ACPI_SYSTEM_NOTIFY, record_notify), AE_OK);
	KT_EXPECT_EQ(acpi_install_notify_handler(dev, 0x4, record_notify, &device), AE_BAD_PARAMETER);
}

// An address space of the test's own (OEM space 0x80) on a device: _REG
// tells the firmware when the handler comes and goes, fields reach it
// with their addresses and widths.
struct space_log {
	u32 reads, writes;
	u64 last_address;
	u32 last_width;
	u64 last_value;
};

acpi_status test_space_handler(u32 function, acpi_physical_address address, u32 bit_width, u64 *value,
			       void *handler_context, void *)
{
	auto *log = static_cast<space_log *>(handler_context);
	log->last_address = address;
	log->last_width = bit_width;
	if (function == ACPI_READ) {
		log->reads++;
		*value = 0x12345678;
	} else {
		log->writes++;
		log->last_value = *value;
	}
	return AE_OK;
}

KTEST(acpi_kit_events, region_handler_gets_reg_and_the_field_accesses)
{
	TestBlock t("\\KRG0");
	aml::Builder &b = t.b();
	b.table("SSDT", "KTREGIO");
	b.device("\\KRG0", [&] {
		b.name("REGC", 0xff);
		b.operation_region("VREG", static_cast<aml::Space>(0x80), 0x1000, 0x10);
		b.field("VREG", aml::field::DWordAcc, [&] {
			b.field_unit("FLD0", 32);
			b.field_unit("FLD1", 32);
		});
		b.method("_REG", 2, false, [&] {
			b.if_([&] { b.lequal(Arg{0}, 0x80); }, [&] { b.store(Arg{1}, "REGC"); });
		});
		b.method("RD01", 0, false, [&] { b.ret("FLD1"); });
		b.method("WR00", 1, false, [&] { b.store(Arg{0}, "FLD0"); });
	});
	KT_ASSERT_EQ(t.load(), AE_OK);
	acpi_handle dev = nullptr;
	KT_ASSERT_EQ(acpi_get_handle(nullptr, "\\KRG0", &dev), AE_OK);
	space_log log = {};
	KT_ASSERT_EQ(acpi_install_address_space_handler(dev, 0x80, test_space_handler, nullptr, &log), AE_OK);
	KT_EXPECT_EQ(integer_of("\\KRG0.REGC"), 1u);
	KT_EXPECT_EQ(acpi_install_address_space_handler(dev, 0x80, test_space_handler, nullptr, &log),
		     AE_ALREADY_EXISTS);
	KT_EXPECT_EQ(integer_of("\\KRG0.RD01"), 0x12345678u);
	KT_EXPECT_EQ(log.reads, 1u);
	KT_EXPECT_EQ(log.last_address, 0x1004u);
	KT_EXPECT_EQ(log.last_width, 32u);
	KT_ASSERT_EQ(call_with("\\KRG0.WR00", 0xabcd), AE_OK);
	KT_EXPECT_EQ(log.writes, 1u);
	KT_EXPECT_EQ(log.last_address, 0x1000u);
	KT_EXPECT_EQ(log.last_value, 0xabcdu);
	KT_EXPECT_EQ(acpi_remove_address_space_handler(dev, 0x80, test_space_handler), AE_OK);
	KT_EXPECT_EQ(integer_of("\\KRG0.REGC"), 0u);
	KT_EXPECT_EQ(acpi_remove_address_space_handler(dev, 0x80, test_space_handler), AE_NOT_EXIST);
	// With no handler the access fails and the method with it.
	KT_EXPECT(integer_of("\\KRG0.RD01") == ~0ull);
	KT_EXPECT_EQ(log.reads, 1u);
	// The kit's own handlers serve the root's spaces.
	KT_EXPECT_EQ(acpi_install_address_space_handler(dev, 0x80, ACPI_DEFAULT_HANDLER, nullptr, nullptr),
		     AE_BAD_PARAMETER);
}

} // namespace
