// Device power states and power resources on definition blocks the tests
// build: each block's methods keep count of their calls, and record their
// order in a sequence word, four bits per call, so that a test sees what
// the firmware was asked to do and in which order.
#include "acpi_ktest_tables.h"

#include <acpi/acpi_bus.h>
#include <acpi/aml_ktest.h>
#include <initializer_list>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/ktest_sysfs.h>
#include <varno/string.h>

namespace {

namespace t = acpi_ktest_tables;

// Store (Or (ShiftLeft (seq, 4), code), seq).
void record(aml::Builder &b, const char *seq, u8 code)
{
	b.store([&] { b.or_([&] { b.shift_left(seq, 4); }, code); }, seq);
}

// A power resource whose "_STA" reads `st` and whose "_ON" and "_OFF"
// count in `on` and `off` and record their codes in seq.
void power_resource(aml::Builder &b, const char *name, u16 order, const char *st, const char *on, const char *off,
		    const char *seq, u8 on_code, u8 off_code, u8 system_level = 0)
{
	b.name(st, 0);
	b.name(on, 0);
	b.name(off, 0);
	b.power_resource(name, system_level, order, [&] {
		b.method("_STA", 0, false, [&] { b.ret(st); });
		b.method("_ON", 0, false, [&] {
			b.increment(on);
			b.store(1, st);
			record(b, seq, on_code);
		});
		b.method("_OFF", 0, false, [&] {
			b.increment(off);
			b.store(0, st);
			record(b, seq, off_code);
		});
	});
}

// Package () { names... } as the value of `name`.
void resource_list(aml::Builder &b, const char *name, const char *r1, const char *r2 = nullptr)
{
	b.name_package(name, [&] {
		b.path(r1);
		if (r2)
			b.path(r2);
	});
}

// A method that only records its code.
void recording_method(aml::Builder &b, const char *name, const char *seq, u8 code)
{
	b.method(name, 0, false, [&] { record(b, seq, code); });
}

} // namespace

// Two devices sharing one resource: the first to enter D0 runs "_ON", the
// second only counts, and "_OFF" runs when both have left D0.
KTEST(acpi_device_power, shared_resource_follows_its_last_user)
{
	u8 room[1024];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "PMSHARE");
	b.scope("\\_SB_", [&] {
		b.name("SASQ", 0);
		power_resource(b, "SAPR", 0, "SAST", "SAON", "SAOF", "SASQ", 1, 2);
		for (const char *dev : {"SAD1", "SAD2"})
			b.device(dev, [&] {
				resource_list(b, "_PR0", "\\_SB_.SAPR");
				b.method("_PS0", 0, false, [] {});
				b.method("_PS3", 0, false, [] {});
			});
	});
	KT_ASSERT(t::load(b));
	struct acpi_device *d1 = t::scan("\\_SB_.SAD1"), *d2 = t::scan("\\_SB_.SAD2");
	KT_ASSERT(d1 && d2);
	KT_ASSERT(d1->flags.power_manageable && d1->power.flags.power_resources);
	KT_ASSERT_EQ(acpi_device_set_power(d1, ACPI_STATE_D3_COLD), 0);
	KT_ASSERT_EQ(acpi_device_set_power(d2, ACPI_STATE_D3_COLD), 0);
	const u64 on = t::read("\\_SB_.SAON"), off = t::read("\\_SB_.SAOF");
	KT_EXPECT_EQ(t::read("\\_SB_.SAST"), 0u);

	KT_ASSERT_EQ(acpi_device_set_power(d1, ACPI_STATE_D0), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.SAON"), on + 1);
	KT_ASSERT_EQ(acpi_device_set_power(d2, ACPI_STATE_D0), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.SAON"), on + 1);
	int state = -1;
	KT_ASSERT_EQ(acpi_device_get_power(d2, &state), 0);
	KT_EXPECT_EQ(state, ACPI_STATE_D0);

	KT_ASSERT_EQ(acpi_device_set_power(d1, ACPI_STATE_D3_COLD), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.SAOF"), off);
	KT_EXPECT_EQ(t::read("\\_SB_.SAST"), 1u);
	KT_ASSERT_EQ(acpi_device_set_power(d2, ACPI_STATE_D3_COLD), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.SAOF"), off + 1);
	KT_EXPECT_EQ(d2->power.state, ACPI_STATE_D3_COLD);

	// The resource's list is shown on the device.
	struct kernfs_node *group = ktest_sysfs_child(d1->dev.kobj.sd, "power_resources_D0");
	KT_EXPECT(group != nullptr);
	KT_EXPECT(!ktest_sysfs_has(d1->dev.kobj.sd, "power_resources_D1"));
}

// A list is switched in declared resource order (equal orders in package
// order) and off in reverse; a transition between two states that share a
// resource leaves it on.
KTEST(acpi_device_power, lists_switch_in_resource_order)
{
	u8 room[1536];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "PMORDER");
	b.scope("\\_SB_", [&] {
		b.name("ORSQ", 0);
		power_resource(b, "ORPA", 2, "ORSA", "ORNA", "ORFA", "ORSQ", 1, 2);
		power_resource(b, "ORPB", 1, "ORSB", "ORNB", "ORFB", "ORSQ", 3, 4);
		b.device("ORD0", [&] {
			resource_list(b, "_PR0", "\\_SB_.ORPA", "\\_SB_.ORPB");
			resource_list(b, "_PR3", "\\_SB_.ORPB");
			b.method("_PS0", 0, false, [] {});
			b.method("_PS3", 0, false, [] {});
		});
		b.method("ORRS", 0, false, [&] { b.store(0, "\\_SB_.ORSQ"); });
	});
	KT_ASSERT(t::load(b));
	struct acpi_device *d = t::scan("\\_SB_.ORD0");
	KT_ASSERT(d != nullptr);
	KT_ASSERT_EQ(acpi_device_set_power(d, ACPI_STATE_D3_COLD), 0);
	KT_ASSERT(t::run("\\_SB_.ORRS"));
	KT_ASSERT_EQ(acpi_device_set_power(d, ACPI_STATE_D0), 0);
	// B (order 1) before A (order 2).
	KT_EXPECT_EQ(t::read("\\_SB_.ORSQ"), 0x31u);
	KT_ASSERT(t::run("\\_SB_.ORRS"));
	// To D3hot: B is in both lists and stays on; A goes off.
	KT_ASSERT_EQ(acpi_device_set_power(d, ACPI_STATE_D3_HOT), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.ORSQ"), 0x2u);
	KT_EXPECT_EQ(t::read("\\_SB_.ORSB"), 1u);
	int state = -1;
	KT_ASSERT_EQ(acpi_power_get_inferred_state(d, &state), 0);
	KT_EXPECT_EQ(state, ACPI_STATE_D3_HOT);
	KT_ASSERT_EQ(acpi_device_set_power(d, ACPI_STATE_D0), 0);
	KT_ASSERT(t::run("\\_SB_.ORRS"));
	// Off in reverse order: A, then B.
	KT_ASSERT_EQ(acpi_device_set_power(d, ACPI_STATE_D3_COLD), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.ORSQ"), 0x24u);
}

// With "_PR3" and "_PS3", D3cold goes through D3hot: the D3hot resources
// go on and the D0 ones off, "_PS3" runs, and then the D3hot resources go
// off too.
KTEST(acpi_device_power, d3cold_through_d3hot_then_power_cut)
{
	u8 room[1536];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "PMCOLD");
	b.scope("\\_SB_", [&] {
		b.name("CDSQ", 0);
		power_resource(b, "CDP0", 0, "CDS0", "CDN0", "CDF0", "CDSQ", 1, 6);
		power_resource(b, "CDP3", 0, "CDS3", "CDN3", "CDF3", "CDSQ", 4, 5);
		b.device("CDD0", [&] {
			resource_list(b, "_PR0", "\\_SB_.CDP0");
			resource_list(b, "_PR3", "\\_SB_.CDP3");
			recording_method(b, "_PS0", "\\_SB_.CDSQ", 2);
			recording_method(b, "_PS3", "\\_SB_.CDSQ", 3);
		});
		b.method("CDRS", 0, false, [&] { b.store(0, "\\_SB_.CDSQ"); });
	});
	KT_ASSERT(t::load(b));
	struct acpi_device *d = t::scan("\\_SB_.CDD0");
	KT_ASSERT(d != nullptr);
	KT_ASSERT(d->power.states[ACPI_STATE_D3_COLD].flags.os_accessible);
	KT_ASSERT_EQ(acpi_device_set_power(d, ACPI_STATE_D0), 0);
	KT_ASSERT(t::run("\\_SB_.CDRS"));
	KT_ASSERT_EQ(acpi_device_set_power(d, ACPI_STATE_D3_COLD), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.CDSQ"), 0x4635u);
	KT_EXPECT_EQ(d->power.state, ACPI_STATE_D3_COLD);
	int state = -1;
	KT_ASSERT_EQ(acpi_device_get_power(d, &state), 0);
	KT_EXPECT_EQ(state, ACPI_STATE_D3_COLD);
}

// From D3hot only D0 may be entered; a child may not be shallower than its
// parent unless it ignores its parent.
KTEST(acpi_device_power, refused_transitions)
{
	u8 room[1536];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "PMREFUSE");
	b.scope("\\_SB_", [&] {
		// D3hot is a state of its own only with "_PR3".
		b.name("RFSQ", 0);
		power_resource(b, "RFPR", 0, "RFST", "RFON", "RFOF", "RFSQ", 1, 2);
		b.device("RFPA", [&] {
			b.method("_PS0", 0, false, [] {});
			b.method("_PS3", 0, false, [] {});
			resource_list(b, "_PR3", "\\_SB_.RFPR");
			b.device("RFCH", [&] {
				b.name("_ADR", 0);
				b.method("_PS0", 0, false, [] {});
				b.method("_PS1", 0, false, [] {});
				b.method("_PS3", 0, false, [] {});
				resource_list(b, "_PR3", "\\_SB_.RFPR");
			});
		});
	});
	KT_ASSERT(t::load(b));
	struct acpi_device *parent = t::scan("\\_SB_.RFPA");
	struct acpi_device *child = nullptr;
	acpi_bus_get_device(t::handle_of("\\_SB_.RFPA.RFCH"), &child);
	KT_ASSERT(parent && child);
	KT_ASSERT_EQ(acpi_device_set_power(parent, ACPI_STATE_D0), 0);
	KT_ASSERT_EQ(acpi_device_set_power(child, ACPI_STATE_D0), 0);
	KT_ASSERT_EQ(acpi_device_set_power(child, ACPI_STATE_D3_HOT), 0);

	const int refused = ktest_log_count("Cannot transition to non-D0 state from D3");
	KT_EXPECT_EQ(acpi_device_set_power(child, ACPI_STATE_D1), -ENODEV);
	KT_EXPECT_EQ(ktest_log_count("Cannot transition to non-D0 state from D3"), refused + 1);
	KT_EXPECT_EQ(child->power.state, ACPI_STATE_D3_HOT);

	KT_ASSERT_EQ(acpi_device_set_power(parent, ACPI_STATE_D3_HOT), 0);
	KT_EXPECT_EQ(acpi_device_set_power(child, ACPI_STATE_D0), -ENODEV);
	KT_EXPECT(ktest_log_count("Cannot transition to power state D0 for parent in D3hot") >= 1);
	child->power.flags.ignore_parent = 1;
	KT_EXPECT_EQ(acpi_device_set_power(child, ACPI_STATE_D0), 0);
	child->power.flags.ignore_parent = 0;
	KT_EXPECT_EQ(acpi_device_set_power(parent, ACPI_STATE_D0), 0);
	// Out of range and unsupported targets.
	KT_EXPECT_EQ(acpi_device_set_power(child, 5), -EINVAL);
	KT_EXPECT_EQ(acpi_device_set_power(child, ACPI_STATE_D2), -ENODEV);
	KT_EXPECT(ktest_log_count("Power state D2 not supported") >= 1);
}

// "_PSC" of 3 without power resources reads as D3cold; a device with
// neither "_PSC" nor resources starts in D0 without "_PS0" being run.
KTEST(acpi_device_power, state_read_without_resources)
{
	u8 room[768];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "PMPSC");
	b.scope("\\_SB_", [&] {
		b.name("PCN0", 0);
		b.device("PCD0", [&] {
			b.method("_PSC", 0, false, [&] { b.ret(3); });
			b.method("_PS0", 0, false, [] {});
			b.method("_PS3", 0, false, [] {});
		});
		b.device("PCD1", [&] {
			b.method("_PS0", 0, false, [&] { b.increment("\\_SB_.PCN0"); });
			b.method("_PS3", 0, false, [] {});
		});
	});
	KT_ASSERT(t::load(b));
	struct acpi_device *psc = t::scan("\\_SB_.PCD0"), *plain = t::scan("\\_SB_.PCD1");
	KT_ASSERT(psc && plain);
	int state = -1;
	KT_ASSERT_EQ(acpi_device_get_power(psc, &state), 0);
	KT_EXPECT_EQ(state, ACPI_STATE_D3_COLD);
	KT_ASSERT_EQ(acpi_bus_init_power(plain), 0);
	KT_EXPECT_EQ(plain->power.state, ACPI_STATE_D0);
	KT_EXPECT_EQ(t::read("\\_SB_.PCN0"), 0u);

	// A physical device joins the power domain once.
	struct device dev = {};
	dev.acpi_node = plain;
	KT_EXPECT_EQ(acpi_dev_pm_attach(&dev, true), 0);
	KT_EXPECT(dev.pm_domain != nullptr);
	KT_EXPECT_EQ(acpi_dev_pm_attach(&dev, true), -EEXIST);
	acpi_dev_pm_detach(&dev, false);
	KT_EXPECT(dev.pm_domain == nullptr);
	KT_EXPECT(!plain->wakeup.flags.notifier_present);
	struct device lone = {};
	KT_EXPECT_EQ(acpi_dev_pm_attach(&lone, true), -ENODEV);
}

// Wake-up power is counted: the second enable only counts, and the
// resources stay on until the last disable. A device with "_PSW" but no
// "_DSW" gets "_PSW" with 1 and 0.
KTEST(acpi_device_power, wakeup_power_is_counted)
{
	u8 room[1024];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "PMWAKE");
	b.scope("\\_SB_", [&] {
		b.name("WKSQ", 0);
		b.name("WKPS", 0xff);
		b.name("WKPN", 0);
		power_resource(b, "WKPR", 0, "WKST", "WKON", "WKOF", "WKSQ", 1, 2, 4); // on down to S4
		b.device("WKD0", [&] {
			b.name_package("_PRW", [&] {
				b.integer(0x0d);
				b.integer(3);
				b.path("\\_SB_.WKPR");
			});
			b.method("_PSW", 1, false, [&] {
				b.store(aml::Arg{0}, "\\_SB_.WKPS");
				b.increment("\\_SB_.WKPN");
			});
		});
	});
	KT_ASSERT(t::load(b));
	struct acpi_device *d = t::scan("\\_SB_.WKD0");
	KT_ASSERT(d != nullptr);
	KT_ASSERT(d->wakeup.flags.valid);
	KT_EXPECT_EQ(d->wakeup.sleep_state, 3u);
	KT_EXPECT_EQ(d->wakeup.gpe_number, 0x0du);
	const u64 on = t::read("\\_SB_.WKON"), off = t::read("\\_SB_.WKOF"), psw = t::read("\\_SB_.WKPN");

	KT_ASSERT_EQ(acpi_enable_wakeup_device_power(d, 3), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.WKON"), on + 1);
	KT_EXPECT_EQ(t::read("\\_SB_.WKPS"), 1u);
	KT_ASSERT_EQ(acpi_enable_wakeup_device_power(d, 3), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.WKPN"), psw + 1);
	KT_EXPECT_EQ(d->wakeup.prepare_count, 2);

	KT_ASSERT_EQ(acpi_disable_wakeup_device_power(d), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.WKST"), 1u);
	KT_EXPECT_EQ(t::read("\\_SB_.WKOF"), off);
	KT_ASSERT_EQ(acpi_disable_wakeup_device_power(d), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.WKOF"), off + 1);
	KT_EXPECT_EQ(t::read("\\_SB_.WKPS"), 0u);
	KT_EXPECT_EQ(t::read("\\_SB_.WKPN"), psw + 2);
	KT_EXPECT_EQ(d->wakeup.prepare_count, 0);
}

// After a resume, a referenced resource found off is turned on and an
// unreferenced one found on is turned off; the counts stay.
KTEST(acpi_device_power, resume_brings_resources_back_in_line)
{
	u8 room[1536];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "PMRESUME");
	b.scope("\\_SB_", [&] {
		b.name("RSSQ", 0);
		power_resource(b, "RSP1", 0, "RSS1", "RSN1", "RSF1", "RSSQ", 1, 2);
		power_resource(b, "RSP2", 0, "RSS2", "RSN2", "RSF2", "RSSQ", 3, 4);
		b.device("RSD0", [&] {
			resource_list(b, "_PR0", "\\_SB_.RSP1");
			resource_list(b, "_PR1", "\\_SB_.RSP2");
			b.method("_PS0", 0, false, [] {});
			b.method("_PS3", 0, false, [] {});
		});
		// What a sleep does behind the system's back.
		b.method("RSLP", 0, false, [&] {
			b.store(0, "\\_SB_.RSS1");
			b.store(1, "\\_SB_.RSS2");
		});
	});
	KT_ASSERT(t::load(b));
	struct acpi_device *d = t::scan("\\_SB_.RSD0");
	KT_ASSERT(d != nullptr);
	KT_ASSERT_EQ(acpi_device_set_power(d, ACPI_STATE_D0), 0);
	KT_ASSERT_EQ(t::read("\\_SB_.RSS1"), 1u);
	KT_ASSERT(t::run("\\_SB_.RSLP"));
	const u64 on = t::read("\\_SB_.RSN1"), off = t::read("\\_SB_.RSF2");
	const int turned_on = ktest_log_count("Turning ON"), turned_off = ktest_log_count("Turning OFF");
	acpi_resume_power_resources();
	KT_EXPECT_EQ(t::read("\\_SB_.RSN1"), on + 1);
	KT_EXPECT_EQ(t::read("\\_SB_.RSF2"), off + 1);
	KT_EXPECT_EQ(ktest_log_count("Turning ON"), turned_on + 1);
	KT_EXPECT_EQ(ktest_log_count("Turning OFF"), turned_off + 1);
	// The count still says one user: leaving D0 turns the resource off.
	KT_ASSERT_EQ(acpi_device_set_power(d, ACPI_STATE_D3_COLD), 0);
	KT_EXPECT_EQ(t::read("\\_SB_.RSS1"), 0u);
}

// A node that is no power resource makes no resource object.
KTEST(acpi_device_power, non_power_resource_node_is_refused)
{
	u8 room[256];
	aml::Builder b(room, sizeof(room));
	b.table("SSDT", "PMNOTPR");
	b.scope("\\_SB_", [&] { b.device("NPR0", [&] { b.name("_UID", 7); }); });
	KT_ASSERT(t::load(b));
	acpi_handle handle = t::handle_of("\\_SB_.NPR0");
	KT_ASSERT(handle != nullptr);
	KT_EXPECT_EQ(acpi_add_power_resource(handle), -ENODEV);
	struct acpi_device *adev = nullptr;
	KT_EXPECT_EQ(acpi_bus_get_device(handle, &adev), -ENODEV);
}
