// The hotplug core with a driver of the test's own: registration and its
// refusals, the slot files its operation table earns and what reads and
// writes of them do, deregistration, a hot-added bridge with no bus
// number left, and the settings a new card is given.
#include <varno/errno.h>
#include <varno/kobject.h>
#include <varno/ktest.h>
#include <varno/pci.h>
#include <varno/pci_hotplug.h>
#include <varno/string.h>

#include "../pci_ktest_files.h"
#include "../standin_ktest.h"

namespace {

constexpr u8 TEST_BUS = 0x7c;

// What the test driver's operations saw.
struct Calls {
	int enable, disable, release;
	int attention_set, test_value;
	int result; // returned by enable and disable
};
constinit Calls calls;

int t_enable(struct hotplug_slot *) { calls.enable++; return calls.result; }
int t_disable(struct hotplug_slot *) { calls.disable++; return calls.result; }
int t_set_attention(struct hotplug_slot *, u8 v) { calls.attention_set = v; return 0; }
int t_test(struct hotplug_slot *, u32 v) { calls.test_value = static_cast<int>(v); return 0; }
int t_get_attention(struct hotplug_slot *, u8 *v) { *v = 7; return 0; }
int t_get_latch(struct hotplug_slot *, u8 *) { return -EIO; }
void t_release(struct hotplug_slot *) { calls.release++; }

// A bus of the test's own to put slots on.
class TestBus {
public:
	TestBus()
	{
		sysdata_.node = -1;
		pci_standin::init_bus(&bus_, &pci_standin::ops, TEST_BUS, &sysdata_);
		INIT_LIST_HEAD(&bus_.slots);
	}
	struct pci_bus *bus() { return &bus_; }

private:
	struct pci_sysdata sysdata_ = {};
	struct pci_bus bus_ = {};
};

// A hotplug slot whose records live in the test.
struct TestSlot {
	struct hotplug_slot_ops ops = {};
	struct hotplug_slot_info info = {};
	struct hotplug_slot slot = {};
	TestSlot()
	{
		slot.ops = &ops;
		slot.info = &info;
		slot.release = t_release;
	}
	struct kobject *dir() { return &slot.pci_slot->kobj; }
};

bool slot_dir_exists(const char *name)
{
	struct kobject *kobj = kset_find_obj(pci_slots_kset, name);
	if (kobj)
		kobject_put(kobj);
	return kobj != nullptr;
}

ssize_t read_file(struct kobject *dir, const char *name, char *buf) { return pci_ktest::read_text(dir, name, buf); }

} // namespace

KTEST(pci_hotplug, registration_refuses_incomplete_slots)
{
	TestBus bus;
	TestSlot t;
	KT_EXPECT_EQ(__pci_hp_register(nullptr, bus.bus(), 1, "hp-ktest", nullptr, "t"), -ENODEV);
	t.slot.info = nullptr;
	KT_EXPECT_EQ(__pci_hp_register(&t.slot, bus.bus(), 1, "hp-ktest", nullptr, "t"), -EINVAL);
	t.slot.info = &t.info;
	t.slot.ops = nullptr;
	KT_EXPECT_EQ(__pci_hp_register(&t.slot, bus.bus(), 1, "hp-ktest", nullptr, "t"), -EINVAL);
	t.slot.ops = &t.ops;
	t.slot.release = nullptr;
	KT_EXPECT_EQ(__pci_hp_register(&t.slot, bus.bus(), 1, "hp-ktest", nullptr, "t"), -EINVAL);
	KT_EXPECT(!slot_dir_exists("hp-ktest"));
	KT_EXPECT_EQ(pci_hp_deregister(nullptr), -ENODEV);
}

KTEST(pci_hotplug, slot_files_read_and_write_through_the_operations)
{
	TestBus bus;
	TestSlot t;
	t.ops.enable_slot = t_enable;
	t.ops.disable_slot = t_disable;
	t.ops.set_attention_status = t_set_attention;
	t.ops.hardware_test = t_test;
	t.ops.get_latch_status = t_get_latch;
	t.info = {1, 3, 0, 1};
	calls = {};
	KT_ASSERT_EQ(__pci_hp_register(&t.slot, bus.bus(), 1, "hp-ktest", nullptr, "hp_ktest_module"), 0);
	KT_EXPECT(t.ops.mod_name != nullptr && strcmp(t.ops.mod_name, "hp_ktest_module") == 0);
	KT_EXPECT(t.slot.pci_slot->hotplug == &t.slot);
	KT_EXPECT_STREQ(hotplug_slot_name(&t.slot), "hp-ktest");
	struct kobject *dir = t.dir();
	// No such module: no link.
	KT_EXPECT(!pci_ktest::has_file(dir, "module"));
	const char *const files[] = {"power", "attention", "latch", "test"};
	for (const char *name : files)
		KT_EXPECT(pci_ktest::has_file(dir, name));
	KT_EXPECT(!pci_ktest::has_file(dir, "adapter"));

	pci_ktest::Page page;
	KT_ASSERT(page.get() != nullptr);
	// No "get" operations: the cached bytes.
	KT_EXPECT_EQ(read_file(dir, "power", page.get()), 2);
	KT_EXPECT_STREQ(page.get(), "1\n");
	KT_EXPECT_EQ(read_file(dir, "attention", page.get()), 2);
	KT_EXPECT_STREQ(page.get(), "3\n");
	// The operation's error comes back unchanged.
	KT_EXPECT_EQ(read_file(dir, "latch", page.get()), -EIO);
	// "test" cannot be read.
	KT_EXPECT_EQ(read_file(dir, "test", page.get()), -EIO);

	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(pci_ktest::write_text(dir, "power", "2"), -EINVAL);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "pci_hotplug: Illegal value specified for power"), 1);
	KT_EXPECT_EQ(calls.enable + calls.disable, 0);
	// 256 is 0 in the low eight bits; trailing text is ignored.
	KT_EXPECT_EQ(pci_ktest::write_text(dir, "power", "256\n"), 4);
	KT_EXPECT_EQ(calls.disable, 1);
	KT_EXPECT_EQ(pci_ktest::write_text(dir, "power", "1 please"), 8);
	KT_EXPECT_EQ(calls.enable, 1);
	calls.result = -EBUSY;
	KT_EXPECT_EQ(pci_ktest::write_text(dir, "power", "1"), -EBUSY);
	calls.result = 0;
	KT_EXPECT_EQ(pci_ktest::write_text(dir, "attention", "258"), 3);
	KT_EXPECT_EQ(calls.attention_set, 2);
	KT_EXPECT_EQ(pci_ktest::write_text(dir, "test", "4294967301"), 10);
	KT_EXPECT_EQ(calls.test_value, 5);
	// Read-only files take no writes.
	KT_EXPECT_EQ(pci_ktest::write_text(dir, "latch", "1"), -EIO);

	// The cached bytes change through the core.
	struct hotplug_slot_info changed = {0, 2, 1, 1};
	KT_EXPECT_EQ(pci_hp_change_slot_info(&t.slot, nullptr), -ENODEV);
	KT_EXPECT_EQ(pci_hp_change_slot_info(nullptr, &changed), -ENODEV);
	KT_EXPECT_EQ(pci_hp_change_slot_info(&t.slot, &changed), 0);
	KT_EXPECT_EQ(read_file(dir, "power", page.get()), 2);
	KT_EXPECT_STREQ(page.get(), "0\n");

	KT_EXPECT_EQ(pci_hp_deregister(&t.slot), 0);
	KT_EXPECT_EQ(calls.release, 1);
	KT_EXPECT(!slot_dir_exists("hp-ktest"));
}

KTEST(pci_hotplug, files_appear_only_for_the_operations_a_driver_has)
{
	TestBus bus;
	TestSlot t;
	// A power file from enable alone; attention from its getter alone.
	t.ops.enable_slot = t_enable;
	t.ops.get_attention_status = t_get_attention;
	t.info = {1, 0, 0, 0};
	calls = {};
	KT_ASSERT_EQ(__pci_hp_register(&t.slot, bus.bus(), 2, "hp-ktest-few", nullptr, "t"), 0);
	struct kobject *dir = t.dir();
	KT_EXPECT(pci_ktest::has_file(dir, "power"));
	KT_EXPECT(pci_ktest::has_file(dir, "attention"));
	KT_EXPECT(!pci_ktest::has_file(dir, "latch"));
	KT_EXPECT(!pci_ktest::has_file(dir, "adapter"));
	KT_EXPECT(!pci_ktest::has_file(dir, "test"));
	pci_ktest::Page page;
	KT_ASSERT(page.get() != nullptr);
	KT_EXPECT(read_file(dir, "power", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "1\n");
	KT_EXPECT(read_file(dir, "attention", page.get()) > 0);
	KT_EXPECT_STREQ(page.get(), "7\n");
	// No operation for the value: accepted, nothing done.
	KT_EXPECT_EQ(pci_ktest::write_text(dir, "power", "0"), 1);
	KT_EXPECT_EQ(pci_ktest::write_text(dir, "attention", "1"), 1);
	KT_EXPECT_EQ(calls.enable + calls.disable + calls.attention_set, 0);
	KT_EXPECT_EQ(pci_hp_deregister(&t.slot), 0);
}

KTEST(pci_hotplug, deregistering_a_slot_that_is_not_the_registered_one_fails)
{
	TestBus bus;
	TestSlot registered, stranger;
	calls = {};
	KT_ASSERT_EQ(__pci_hp_register(&registered.slot, bus.bus(), 3, "hp-ktest-same", nullptr, "t"), 0);
	// Never registered: no PCI slot object, nothing to name it by.
	KT_EXPECT_EQ(pci_hp_deregister(&stranger.slot), -ENODEV);
	// Never registered, with the registered slot's name.
	stranger.slot.pci_slot = registered.slot.pci_slot;
	KT_EXPECT_EQ(pci_hp_deregister(&stranger.slot), -ENODEV);
	KT_EXPECT_EQ(calls.release, 0);
	KT_EXPECT(slot_dir_exists("hp-ktest-same"));
	stranger.slot.pci_slot = nullptr;
	// A second registration of the same device number is refused.
	KT_EXPECT_EQ(__pci_hp_register(&stranger.slot, bus.bus(), 3, "hp-ktest-other", nullptr, "t"), -EBUSY);
	KT_EXPECT_EQ(pci_hp_deregister(&registered.slot), 0);
	KT_EXPECT_EQ(calls.release, 1);
	KT_EXPECT(!slot_dir_exists("hp-ktest-same"));
}

KTEST(pci_hotplug, a_hot_added_bridge_with_no_bus_number_left_is_refused)
{
	// The parent's range is bus 0 alone, which the root bus holds.
	struct pci_bus *root = pci_find_bus(0, 0);
	if (!root)
		KT_SKIP("no PCI bus 0000:00");
	pci_standin::Function bridge(1);
	KT_ASSERT(bridge.added());
	struct pci_bus parent = {};
	struct pci_sysdata sysdata = {};
	sysdata.node = -1;
	pci_standin::init_bus(&parent, &pci_standin::ops, 0, &sysdata);
	parent.busn_res.start = 0;
	parent.busn_res.end = 0;
	bridge.dev()->bus = &parent;
	bridge.dev()->hdr_type = PCI_HEADER_TYPE_BRIDGE;
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(pci_hp_add_bridge(bridge.dev()), -1);
	KT_EXPECT(bridge.dev()->subordinate == nullptr);
	KT_EXPECT_EQ(ktest_log_records_since(seq, " pci-standin-1: No bus number available for hot-added bridge pci-standin-1"),
		     1);
	bridge.dev()->bus = &pci_standin::bus;
}

KTEST(pci_hotplug, a_new_conventional_card_gets_the_default_settings)
{
	// A conventional function with SERR and parity response on.
	pci_standin::Function card(2);
	KT_ASSERT(card.added());
	card.dev()->hdr_type = PCI_HEADER_TYPE_NORMAL;
	card.set_config(PCI_COMMAND, 2, PCI_COMMAND_MEMORY | PCI_COMMAND_SERR | PCI_COMMAND_PARITY);
	pci_configure_slot(card.dev());
	KT_EXPECT_EQ(card.config(PCI_CACHE_LINE_SIZE, 1), 8u);
	KT_EXPECT_EQ(card.config(PCI_LATENCY_TIMER, 1), 0x40u);
	KT_EXPECT_EQ(card.config(PCI_COMMAND, 2), static_cast<u32>(PCI_COMMAND_MEMORY));

	// A PCI Express function gets no conventional settings.
	pci_standin::Function express(3);
	KT_ASSERT(express.added());
	express.dev()->hdr_type = PCI_HEADER_TYPE_NORMAL;
	pci_standin::add_capability(3, 0x40, PCI_CAP_ID_EXP);
	express.dev()->pcie_cap = 0x40;
	express.set_config(PCI_COMMAND, 2, PCI_COMMAND_SERR);
	pci_configure_slot(express.dev());
	KT_EXPECT_EQ(express.config(PCI_LATENCY_TIMER, 1), 0u);
	KT_EXPECT_EQ(express.config(PCI_COMMAND, 2), static_cast<u32>(PCI_COMMAND_SERR));

	// Neither a normal function nor a PCI-to-PCI bridge: left alone.
	pci_standin::Function cardbus(4);
	KT_ASSERT(cardbus.added());
	cardbus.dev()->hdr_type = PCI_HEADER_TYPE_CARDBUS;
	pci_configure_slot(cardbus.dev());
	KT_EXPECT_EQ(cardbus.config(PCI_LATENCY_TIMER, 1), 0u);
}

KTEST(pci_hotplug, a_bridge_and_the_card_behind_it_are_both_configured)
{
	pci_standin::Function bridge(5), below(6);
	KT_ASSERT(bridge.added() && below.added());
	bridge.dev()->hdr_type = PCI_HEADER_TYPE_BRIDGE;
	bridge.dev()->class_ = PCI_CLASS_BRIDGE_PCI << 8;
	bridge.set_config(PCI_BRIDGE_CONTROL, 2, PCI_BRIDGE_CTL_SERR | PCI_BRIDGE_CTL_PARITY | PCI_BRIDGE_CTL_VGA);
	below.dev()->hdr_type = PCI_HEADER_TYPE_NORMAL;
	// The card's function sits on the bridge's secondary bus.
	struct pci_bus secondary = {};
	pci_standin::init_bus(&secondary, &pci_standin::ops, TEST_BUS, nullptr);
	secondary.self = bridge.dev();
	bridge.dev()->subordinate = &secondary;
	list_add_tail(&below.dev()->bus_list, &secondary.devices);
	pci_configure_slot(bridge.dev());
	list_del_init(&below.dev()->bus_list);
	bridge.dev()->subordinate = nullptr;

	KT_EXPECT_EQ(bridge.config(PCI_LATENCY_TIMER, 1), 0x40u);
	KT_EXPECT_EQ(bridge.config(PCI_SEC_LATENCY_TIMER, 1), 0x40u);
	KT_EXPECT_EQ(bridge.config(PCI_BRIDGE_CONTROL, 2), static_cast<u32>(PCI_BRIDGE_CTL_VGA));
	KT_EXPECT_EQ(below.config(PCI_CACHE_LINE_SIZE, 1), 8u);
	KT_EXPECT_EQ(below.config(PCI_LATENCY_TIMER, 1), 0x40u);
}
