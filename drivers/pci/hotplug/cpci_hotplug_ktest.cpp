// The CompactPCI hotplug core with a chassis of the tests' own: no such
// hardware exists here, so a stand-in controller answers ENUM# from the
// boards' HS_CSR registers (asserted while a present board shows INS or
// EXT), masks and unmasks its interrupt and switches slot power in
// memory; the boards are functions of hotplug_ktest.h on bus 02 with the
// hot-swap capability. The interrupt mode runs on an interrupt line of
// the test's own, fired as a hard interrupt. The service thread works on
// its own; the tests wait for the states it brings about.
#include "cpci_hotplug.h"
#include "cpci_hotplug_rules.h"
#include "hotplug_ktest.h"

#include <varno/errno.h>
#include <varno/hardirq.h>
#include <varno/interrupt.h>
#include <varno/irq.h>
#include <varno/irqdesc.h>
#include <varno/irqflags.h>
#include <varno/ktest.h>
#include <varno/ktest_wait.h>
#include <varno/pci_hotplug.h>
#include <varno/string.h>

namespace {

using namespace hp_ktest;
using namespace cpci_rules;

constexpr u8 BUS = 0x02;
constexpr int HS_CAP = 0x50;
constexpr int HS_CSR = HS_CAP + HS_CSR_OFFSET;
constexpr u8 FIRST = 0x0a, LAST = 0x0b;

// What the stand-in controller answers and saw.
struct chassis_state {
	bool irq_enabled;
	int enable_irq_calls, disable_irq_calls, check_irq_calls;
	bool ours; // check_irq's answer
	bool enum_forced; // ENUM# asserted whatever the boards say
	u8 power[32];
	int set_power_calls;
};
chassis_state chassis;

// A board in the slot of `device`: function 0 with the hot-swap
// capability, a memory BAR and INS and EXT write-one-to-clear.
Fn &board(int index, u8 device, bool present)
{
	Fn &f = add_fn(index, ON_ROOT, PCI_DEVFN(device, 0), 0x020000, PCI_HEADER_TYPE_NORMAL, present);
	f.cfg.add_capability(HS_CAP, PCI_CAP_ID_CHSWP);
	f.rw1c_pos = HS_CSR;
	f.rw1c_bits = HS_CSR_INS | HS_CSR_EXT;
	set_mem_bar(f, 0, 0x1000);
	return f;
}

u16 hs_csr(const Fn &f) { return static_cast<u16>(f.cfg.get(HS_CSR, 2)); }
void raise(Fn &f, u16 bits) { f.cfg.put(HS_CSR, 2, hs_csr(f) | bits); }

int query_enum()
{
	if (READ_ONCE(chassis.enum_forced))
		return 1;
	for (const Fn &f : fns)
		if (f.present && f.rw1c_pos && (hs_csr(f) & (HS_CSR_INS | HS_CSR_EXT)))
			return 1;
	return 0;
}
int enable_irq()
{
	chassis.irq_enabled = true;
	chassis.enable_irq_calls++;
	return 0;
}
int disable_irq()
{
	chassis.irq_enabled = false;
	chassis.disable_irq_calls++;
	return 0;
}
int check_irq(void *)
{
	chassis.check_irq_calls++;
	return chassis.ours;
}
u8 get_power(cpci::slot *slot) { return chassis.power[slot->number]; }
int set_power(cpci::slot *slot, int value)
{
	chassis.set_power_calls++;
	chassis.power[slot->number] = static_cast<u8>(value);
	return 0;
}

struct cpci_hp_controller_ops chassis_ops = {query_enum, enable_irq, disable_irq, check_irq, nullptr, get_power,
					     set_power};
char chassis_name[] = "ktest chassis";

// The hotplug slot registered for a device number of the bus.
struct hotplug_slot *hotplug_slot_of(struct pci_bus *bus, u8 device)
{
	struct pci_slot *slot;
	list_for_each_entry(slot, &bus->slots, list) {
		if (slot->number == device)
			return slot->hotplug;
	}
	return nullptr;
}

// Runs the line's flow handler as a hard interrupt on this processor.
void fire(unsigned int irq)
{
	IrqSaveGuard irqs_off;
	irq_enter();
	generic_handle_irq(irq);
	irq_exit();
}

// Unregisters whatever a test left registered.
struct CoreCleanup {
	struct pci_bus *bus;
	~CoreCleanup()
	{
		cpci_hp_stop();
		if (bus)
			cpci_hp_unregister_bus(bus);
		cpci_hp_unregister_controller(nullptr);
	}
};

} // namespace

// Registration: one controller, with its operations, and with both ENUM#
// masking operations when it has an interrupt (else nothing is
// requested); bus slots need a controller; start needs slots.
KTEST(cpci, controller_and_bus_registration_refusals)
{
	memset(&chassis, 0, sizeof(chassis));
	reset_fns();
	Root root(BUS);
	KT_ASSERT(root.bus() != nullptr);
	CoreCleanup cleanup{nullptr};

	KT_EXPECT_EQ(cpci_hp_register_bus(root.bus(), FIRST, LAST), -ENODEV);
	KT_EXPECT_EQ(cpci_hp_start(), -ENODEV);
	KT_EXPECT_EQ(cpci_hp_stop(), -ENODEV);
	KT_EXPECT_EQ(cpci_hp_unregister_controller(nullptr), -ENODEV);
	KT_EXPECT_EQ(cpci_hp_register_controller(nullptr), -EINVAL);
	struct cpci_hp_controller no_ops = {};
	KT_EXPECT_EQ(cpci_hp_register_controller(&no_ops), -EINVAL);

	const int irq = irq_alloc_desc(0);
	KT_ASSERT(irq > 0);
	const unsigned int n = static_cast<unsigned int>(irq);
	irq_set_chip_and_handler(n, &dummy_irq_chip, handle_simple_irq);
	struct cpci_hp_controller_ops no_disable = chassis_ops;
	no_disable.disable_irq = nullptr;
	struct cpci_hp_controller half = {n, 0, chassis_name, chassis_name, nullptr, &no_disable};
	KT_EXPECT_EQ(cpci_hp_register_controller(&half), -EINVAL);
	KT_EXPECT(!irq_has_action(n));
	irq_free_desc(n);

	struct cpci_hp_controller polled = {0, 0, chassis_name, chassis_name, nullptr, &chassis_ops};
	KT_ASSERT_EQ(cpci_hp_register_controller(&polled), 0);
	KT_EXPECT_EQ(cpci_hp_register_controller(&polled), -1);
	KT_EXPECT_EQ(cpci_hp_start(), -ENODEV); // no slots yet
	KT_EXPECT_EQ(cpci_hp_unregister_bus(root.bus()), -1);
	KT_EXPECT_EQ(cpci_hp_register_bus(nullptr, FIRST, LAST), -ENODEV);
}

// Slots are named by bus and device number ("02:0a"); a board present at
// start is taken as configured; the polling thread configures an inserted
// board (INS cleared, LED off, latch and adapter shown), reports a second
// INS as "already inserted", follows an extraction request until the user
// disables the slot (unconfigured, EXT cleared, LED on, power off), and
// notices a board pulled while its extraction was pending.
KTEST(cpci, polling_thread_follows_boards_in_and_out)
{
	memset(&chassis, 0, sizeof(chassis));
	reset_fns();
	Fn &a = board(0, FIRST, false);
	Fn &b = board(1, LAST, true);
	Root root(BUS);
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	KT_ASSERT(root.dev(BUS, PCI_DEVFN(LAST, 0)) != nullptr);
	CoreCleanup cleanup{root.bus()};

	struct cpci_hp_controller polled = {0, 0, chassis_name, chassis_name, nullptr, &chassis_ops};
	KT_ASSERT_EQ(cpci_hp_register_controller(&polled), 0);
	chassis.power[FIRST] = 1;
	KT_ASSERT_EQ(cpci_hp_register_bus(root.bus(), FIRST, LAST), 0);
	struct hotplug_slot *hs_a = hotplug_slot_of(root.bus(), FIRST);
	struct hotplug_slot *hs_b = hotplug_slot_of(root.bus(), LAST);
	KT_ASSERT(hs_a && hs_b);
	KT_EXPECT_STREQ(hotplug_slot_name(hs_a), "02:0a");
	KT_EXPECT_STREQ(hotplug_slot_name(hs_b), "02:0b");
	KT_EXPECT_EQ(hs_a->info->power_status, 1);
	KT_EXPECT_EQ(hs_b->info->power_status, 0);
	KT_EXPECT(hs_a->ops->hardware_test == nullptr && hs_a->ops->reset_slot == nullptr);

	KT_ASSERT_EQ(cpci_hp_start(), 0);
	KT_EXPECT(!cpci::cpci_thread_finished());
	KT_EXPECT_EQ(hs_b->info->adapter_status, 1);
	KT_EXPECT_EQ(hs_b->info->latch_status, 1);
	KT_EXPECT_EQ(hs_a->info->adapter_status, 0);

	// A board goes into slot 0a. The thread is done with it once its
	// LED is off, the last step after the adapter is shown.
	a.present = true;
	raise(a, HS_CSR_INS | HS_CSR_LOO);
	KT_ASSERT(ktest_wait_bounded(
		[&] { return hs_a->info->adapter_status == 1 && !(READ_ONCE(a.cfg.bytes[HS_CSR]) & HS_CSR_LOO); }));
	struct pci_dev *dev = root.dev(BUS, PCI_DEVFN(FIRST, 0));
	KT_ASSERT(dev != nullptr);
	KT_EXPECT(dev->is_added);
	KT_EXPECT(dev->resource[0].start >= mem_window.start && dev->resource[0].end <= mem_window.end);
	KT_EXPECT_EQ(hs_a->info->latch_status, 1);
	KT_EXPECT_EQ(hs_csr(a) & (HS_CSR_INS | HS_CSR_LOO), 0);

	// INS a second time: reported, not configured again.
	const int already = ktest_log_count("cpci_hotplug: slot 02:0a already inserted");
	raise(a, HS_CSR_INS);
	KT_ASSERT(ktest_wait_bounded(
		[&] { return ktest_log_count("cpci_hotplug: slot 02:0a already inserted") == already + 1; }));
	KT_EXPECT(root.dev(BUS, PCI_DEVFN(FIRST, 0)) == dev);
	KT_EXPECT(!(hs_csr(a) & HS_CSR_INS));

	// The operator asks to pull it: latch open, extraction pending until
	// the user disables the slot. Switching the LED meanwhile keeps EXT.
	raise(a, HS_CSR_EXT);
	KT_ASSERT(ktest_wait_bounded([&] { return cpci::cpci_extracting_count() == 1; }));
	KT_EXPECT_EQ(hs_a->info->latch_status, 0);
	KT_EXPECT_EQ(hs_a->ops->set_attention_status(hs_a, 1), 0);
	u8 value = 0;
	KT_EXPECT_EQ(hs_a->ops->get_attention_status(hs_a, &value), 0);
	KT_EXPECT_EQ(value, 1);
	KT_EXPECT(hs_csr(a) & HS_CSR_EXT);
	KT_EXPECT_EQ(hs_a->ops->set_attention_status(hs_a, 0), 0);
	KT_EXPECT_EQ(hs_a->ops->disable_slot(hs_a), 0);
	KT_EXPECT(root.dev(BUS, PCI_DEVFN(FIRST, 0)) == nullptr);
	KT_EXPECT_EQ(hs_csr(a) & (HS_CSR_EXT | HS_CSR_LOO), HS_CSR_LOO);
	KT_EXPECT_EQ(chassis.power[FIRST], 0);
	KT_EXPECT_EQ(hs_a->info->adapter_status, 0);
	KT_EXPECT_EQ(cpci::cpci_extracting_count(), 0);
	KT_EXPECT_EQ(hs_a->ops->get_power_status(hs_a, &value), 0);
	KT_EXPECT_EQ(value, 0);
	// Disabling an unconfigured slot fails.
	KT_EXPECT_EQ(hs_a->ops->disable_slot(hs_a), -ENODEV);
	// The user powers it again; configuring waits for the next INS.
	KT_EXPECT_EQ(hs_a->ops->enable_slot(hs_a), 0);
	KT_EXPECT_EQ(chassis.power[FIRST], 1);
	KT_EXPECT(root.dev(BUS, PCI_DEVFN(FIRST, 0)) == nullptr);

	// In again, an extraction asked for, and the board pulled without a
	// disable: noticed, the adapter shown absent; with nothing left to
	// explain ENUM#, the thread stops.
	raise(a, HS_CSR_INS);
	KT_ASSERT(ktest_wait_bounded(
		[&] { return hs_a->info->adapter_status == 1 && !(READ_ONCE(a.cfg.bytes[HS_CSR]) & HS_CSR_LOO); }));
	raise(a, HS_CSR_EXT);
	KT_ASSERT(ktest_wait_bounded([&] { return cpci::cpci_extracting_count() == 1; }));
	const int pulled = ktest_log_count("cpci_hotplug: card in slot 02:0a was improperly removed");
	a.present = false;
	KT_ASSERT(ktest_wait_bounded([&] { return cpci::cpci_extracting_count() == 0; }));
	KT_EXPECT_EQ(ktest_log_count("cpci_hotplug: card in slot 02:0a was improperly removed"), pulled + 1);
	KT_EXPECT_EQ(hs_a->info->adapter_status, 0);
	KT_ASSERT(ktest_wait_bounded([] { return cpci::cpci_thread_finished(); }));

	// Stopped and started again, the thread serves the boards again.
	KT_EXPECT_EQ(cpci_hp_stop(), 0);
	KT_ASSERT_EQ(cpci_hp_start(), 0);
	KT_EXPECT(!cpci::cpci_thread_finished());
	raise(b, HS_CSR_EXT);
	KT_ASSERT(ktest_wait_bounded([&] { return cpci::cpci_extracting_count() == 1; }));
	KT_EXPECT_EQ(hs_b->ops->disable_slot(hs_b), 0);
	KT_EXPECT(root.dev(BUS, PCI_DEVFN(LAST, 0)) == nullptr);
	KT_EXPECT_EQ(cpci_hp_stop(), 0);
	KT_EXPECT_EQ(cpci_hp_unregister_bus(root.bus()), 0);
	KT_EXPECT(hotplug_slot_of(root.bus(), FIRST) == nullptr);
	KT_EXPECT_EQ(cpci_hp_unregister_controller(&polled), 0);
}

// With an interrupt, the handler masks ENUM# and wakes the event thread,
// which unmasks it after its pass; a shared interrupt that check_irq says
// is not ours is left alone; ENUM# with no INS, no EXT and no extraction
// pending stops the thread, which leaves ENUM# masked.
KTEST(cpci, event_thread_serves_the_enum_interrupt)
{
	memset(&chassis, 0, sizeof(chassis));
	reset_fns();
	Fn &a = board(0, FIRST, false);
	Root root(BUS);
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	const int irq = irq_alloc_desc(0);
	KT_ASSERT(irq > 0);
	const unsigned int n = static_cast<unsigned int>(irq);
	irq_set_chip_and_handler(n, &dummy_irq_chip, handle_simple_irq);
	int cookie = 0;
	struct cpci_hp_controller wired = {n, IRQH_SHARED, chassis_name, chassis_name, &cookie, &chassis_ops};
	{
		CoreCleanup cleanup{root.bus()};
		KT_ASSERT_EQ(cpci_hp_register_controller(&wired), 0);
		KT_EXPECT(irq_has_action(n));
		KT_ASSERT_EQ(cpci_hp_register_bus(root.bus(), FIRST, FIRST), 0);
		struct hotplug_slot *hs = hotplug_slot_of(root.bus(), FIRST);
		KT_ASSERT(hs != nullptr);
		KT_ASSERT_EQ(cpci_hp_start(), 0);
		KT_EXPECT(chassis.irq_enabled);

		// Another device's interrupt on the shared line.
		chassis.ours = false;
		fire(n);
		KT_EXPECT_EQ(chassis.check_irq_calls, 1);
		KT_EXPECT_EQ(chassis.disable_irq_calls, 0);

		chassis.ours = true;
		a.present = true;
		raise(a, HS_CSR_INS);
		const int enables = chassis.enable_irq_calls;
		fire(n);
		KT_EXPECT_EQ(chassis.disable_irq_calls, 1);
		KT_ASSERT(ktest_wait_bounded([&] { return chassis.enable_irq_calls == enables + 1; }));
		KT_EXPECT(chassis.irq_enabled);
		KT_ASSERT(root.dev(BUS, PCI_DEVFN(FIRST, 0)) != nullptr);
		KT_EXPECT_EQ(hs->info->adapter_status, 1);

		// ENUM# with nothing to explain it.
		const int shutdowns = ktest_log_count("cpci_hotplug: cannot find ENUM# source, shutting down");
		fire(n);
		KT_ASSERT(ktest_wait_bounded([] { return cpci::cpci_thread_finished(); }));
		KT_EXPECT_EQ(ktest_log_count("cpci_hotplug: cannot find ENUM# source, shutting down"), shutdowns + 1);
		KT_EXPECT(!chassis.irq_enabled);
		KT_EXPECT_EQ(chassis.enable_irq_calls, enables + 1);

		KT_EXPECT_EQ(cpci_hp_stop(), 0);
		KT_EXPECT_EQ(cpci_hp_unregister_controller(&wired), 0);
		KT_EXPECT(!irq_has_action(n));
		KT_EXPECT(hotplug_slot_of(root.bus(), FIRST) == nullptr);
	}
	irq_free_desc(n);
}
