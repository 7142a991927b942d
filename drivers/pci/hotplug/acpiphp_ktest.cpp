// ACPI PCI hot-plug on a namespace and a PCI hierarchy of the tests'
// own, beside QEMU's slots: each test makes the namespace nodes of a
// host bridge and its slots, whose methods answer from the records here
// ("_STA", "_EJ0", "_PS0", "_REG", "_OST", "_HPP", "_HPX", "_OSC",
// "OSHP"), and a device object for each. Boards appear and vanish in
// the configuration spaces of hotplug_ktest.h; the ACPI events are
// raised through the ACPI core's hot-plug flow, the user requests
// through the slots' operations. The driver, the PCI core and the
// hotplug core are the kernel's own.
#include "acpiphp.h"
#include "hotplug_ktest.h"

#include <acpi/acnamesp.h>
#include <initializer_list>
#include <varno/errno.h>
#include <varno/ktest.h>
#include <varno/kobject.h>
#include <varno/ktest_module.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/pci_hotplug.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

namespace {

using namespace hp_ktest;

constexpr u8 ROOT = 0x50;
constexpr u64 STA_ON = 0x0f;
constexpr int MAX_OBJECTS = 14;

// A namespace node of a test with its objects, what its firmware side
// answers and saw, and its device object.
struct TestNode {
	struct acpi_namespace_node node; // methods find their record from it
	struct acpi_node_object objects[MAX_OBJECTS];
	u64 sta;
	int fn = -1; // the function its "_EJ0" takes away
	bool ej0_fails;
	int ej0_calls, ps0_calls, ps3_calls, reg_calls, ost_calls, oshp_calls, osc_calls;
	u64 reg_space, reg_connect;
	u32 ost_event, ost_status;
	acpi_status oshp_status;
	// "_HPX" records (a package of packages) and "_HPP".
	union acpi_object hpx_records[3];
	union acpi_object hpx_fields[3][18];
	u32 hpx_count;
	union acpi_object hpp_fields[4];
	// "_OSC": the control bits granted, the words of the last request and
	// the answer.
	u32 osc_grant;
	u32 osc_request[3];
	u32 osc_reply[3];
	// A scripted "_OSC": the first word of its answer and the answer's
	// length in bytes (0: it returns nothing).
	u32 osc_first;
	u32 osc_length;
	// "_PSC": the state the device is in, or a failing evaluation.
	u64 psc;
	acpi_status psc_status;
	struct acpi_hardware_id root_id;
	struct acpi_device adev;
	bool registered;
	struct TestNode *next; // in the namespace's list, newest first

	void add(const char *name, u64 value, acpi_method_handler method = nullptr)
	{
		struct acpi_node_object &o = objects[node.object_count++];
		memset(&o, 0, sizeof(o));
		memcpy(o.name, name, ACPI_NAME_SIZE);
		o.type = ACPI_TYPE_INTEGER;
		o.integer = value;
		o.method = method;
	}
};

TestNode *of(struct acpi_namespace_node *node) { return container_of(node, TestNode, node); }

void integer_result(union acpi_object *result, u64 value)
{
	result->integer.type = ACPI_TYPE_INTEGER;
	result->integer.value = value;
}

acpi_status sta_method(struct acpi_namespace_node *node, const struct acpi_object_list *, union acpi_object *result)
{
	integer_result(result, of(node)->sta);
	return AE_OK;
}

// The firmware's eject: the board is switched off and goes.
acpi_status ej0_method(struct acpi_namespace_node *node, const struct acpi_object_list *args, union acpi_object *)
{
	TestNode *t = of(node);
	if (!args || args->count != 1 || args->pointer[0].integer.value != 1)
		return AE_BAD_PARAMETER;
	t->ej0_calls++;
	if (t->ej0_fails)
		return AE_ERROR;
	t->sta = 0;
	if (t->fn >= 0)
		fns[t->fn].present = false;
	return AE_OK;
}

acpi_status ps0_method(struct acpi_namespace_node *node, const struct acpi_object_list *, union acpi_object *)
{
	of(node)->ps0_calls++;
	return AE_OK;
}

acpi_status ps3_method(struct acpi_namespace_node *node, const struct acpi_object_list *, union acpi_object *)
{
	of(node)->ps3_calls++;
	return AE_OK;
}

acpi_status reg_method(struct acpi_namespace_node *node, const struct acpi_object_list *args, union acpi_object *)
{
	TestNode *t = of(node);
	t->reg_calls++;
	if (args && args->count == 2) {
		t->reg_space = args->pointer[0].integer.value;
		t->reg_connect = args->pointer[1].integer.value;
	}
	return AE_OK;
}

acpi_status ost_method(struct acpi_namespace_node *node, const struct acpi_object_list *args, union acpi_object *)
{
	TestNode *t = of(node);
	t->ost_calls++;
	t->ost_event = static_cast<u32>(args->pointer[0].integer.value);
	t->ost_status = static_cast<u32>(args->pointer[1].integer.value);
	return AE_OK;
}

acpi_status hpx_method(struct acpi_namespace_node *node, const struct acpi_object_list *, union acpi_object *result)
{
	TestNode *t = of(node);
	result->package.type = ACPI_TYPE_PACKAGE;
	result->package.count = t->hpx_count;
	result->package.elements = t->hpx_records;
	return AE_OK;
}

acpi_status hpp_method(struct acpi_namespace_node *node, const struct acpi_object_list *, union acpi_object *result)
{
	result->package.type = ACPI_TYPE_PACKAGE;
	result->package.count = 4;
	result->package.elements = of(node)->hpp_fields;
	return AE_OK;
}

acpi_status oshp_method(struct acpi_namespace_node *node, const struct acpi_object_list *, union acpi_object *)
{
	of(node)->oshp_calls++;
	return of(node)->oshp_status;
}

// A PCI host bridge's "_OSC": grants what it was asked for of osc_grant,
// and reports the rest masked.
acpi_status osc_method(struct acpi_namespace_node *node, const struct acpi_object_list *args, union acpi_object *result)
{
	TestNode *t = of(node);
	t->osc_calls++;
	if (!args || args->count != 4 || args->pointer[3].buffer.length != sizeof(t->osc_request))
		return AE_BAD_PARAMETER;
	memcpy(t->osc_request, args->pointer[3].buffer.pointer, sizeof(t->osc_request));
	t->osc_reply[0] = t->osc_request[0];
	if (t->osc_request[2] & ~t->osc_grant)
		t->osc_reply[0] |= ACPI_OSC_CAPABILITIES_MASKED;
	t->osc_reply[1] = t->osc_request[1];
	t->osc_reply[2] = t->osc_request[2] & t->osc_grant;
	result->buffer.type = ACPI_TYPE_BUFFER;
	result->buffer.length = sizeof(t->osc_reply);
	result->buffer.pointer = reinterpret_cast<u8 *>(t->osc_reply);
	return AE_OK;
}

// An "_OSC" that answers what the test scripted: osc_first, then the
// capability words sent, cut to osc_length bytes.
acpi_status scripted_osc_method(struct acpi_namespace_node *node, const struct acpi_object_list *args,
				union acpi_object *result)
{
	TestNode *t = of(node);
	t->osc_calls++;
	if (!args || args->count != 4 || args->pointer[3].buffer.length != sizeof(t->osc_request))
		return AE_BAD_PARAMETER;
	memcpy(t->osc_request, args->pointer[3].buffer.pointer, sizeof(t->osc_request));
	if (!t->osc_length)
		return AE_OK;
	t->osc_reply[0] = t->osc_first;
	t->osc_reply[1] = t->osc_request[1];
	t->osc_reply[2] = t->osc_request[2];
	result->buffer.type = ACPI_TYPE_BUFFER;
	result->buffer.length = t->osc_length;
	result->buffer.pointer = reinterpret_cast<u8 *>(t->osc_reply);
	return AE_OK;
}

acpi_status psc_method(struct acpi_namespace_node *node, const struct acpi_object_list *, union acpi_object *result)
{
	TestNode *t = of(node);
	if (t->psc_status != AE_OK)
		return t->psc_status;
	integer_result(result, t->psc);
	return AE_OK;
}

void release_test_device(struct device *) {}

} // namespace

// The device model's platform hooks.
extern "C" {
extern int (*platform_notify)(struct device *dev);
extern int (*platform_notify_remove)(struct device *dev);
}

namespace {

// The ACPI core's binding of companions as devices are added is not in
// the tree (nothing makes device objects from the namespace): while a test
// runs, the functions of its domain are bound to the object below their
// parent's companion whose "_ADR" names them, as that binding would.
struct pci_dev *test_function(struct device *dev)
{
	if (dev->bus != &pci_bus_type)
		return nullptr;
	struct pci_dev *pdev = to_pci_dev(dev);
	return pci_domain_nr(pdev->bus) == DOMAIN ? pdev : nullptr;
}

int bind_test_function(struct device *dev)
{
	struct pci_dev *pdev = test_function(dev);
	if (!pdev || !dev->parent)
		return 0;
	const u64 adr = static_cast<u64>(PCI_SLOT(pdev->devfn)) << 16 | PCI_FUNC(pdev->devfn);
	struct acpi_device *adev = acpi_find_child_device(ACPI_COMPANION(dev->parent), adr, pci_dev_is_bridge(pdev));
	return adev ? acpi_bind_one(dev, adev) : 0;
}

int unbind_test_function(struct device *dev) { return test_function(dev) ? acpi_unbind_one(dev) : 0; }

class CompanionBinding {
public:
	CompanionBinding() : saved_notify_(platform_notify), saved_remove_(platform_notify_remove)
	{
		platform_notify = bind_test_function;
		platform_notify_remove = unbind_test_function;
	}
	~CompanionBinding()
	{
		platform_notify = saved_notify_;
		platform_notify_remove = saved_remove_;
	}
	CompanionBinding(const CompanionBinding &) = delete;
	CompanionBinding &operator=(const CompanionBinding &) = delete;

private:
	int (*saved_notify_)(struct device *);
	int (*saved_remove_)(struct device *);
};

// The nodes of a test: "\\", "\\_SB_" and the host bridge "HPB0" below
// it, with device objects; freed, children first, with the object.
class Namespace {
public:
	Namespace()
	{
		root_ = make(nullptr, "\\___");
		sb_ = make(root_, "_SB_");
		host_ = make(sb_, "HPB0");
	}
	~Namespace()
	{
		while (TestNode *t = newest_) {
			newest_ = t->next;
			if (t->node.parent)
				acpi_ns_withdraw_node(&t->node);
			acpi_detach_data(&t->node, acpi_bus_data_handler);
			list_del(&t->adev.node);
			if (t->registered)
				device_del(&t->adev.dev);
			put_device(&t->adev.dev);
			kfree(t);
		}
	}
	Namespace(const Namespace &) = delete;
	Namespace &operator=(const Namespace &) = delete;

	bool ok() const { return root_ && sb_ && host_ && !failed_; }
	TestNode *sb() const { return sb_; }
	TestNode *host() const { return host_; }

	// A node named `name` below parent, published, with a device object.
	TestNode *make(TestNode *parent, const char *name)
	{
		auto *t = static_cast<TestNode *>(kzalloc(sizeof(TestNode), GFP_KERNEL));
		if (!t) {
			failed_ = true;
			return nullptr;
		}
		t->fn = -1;
		memcpy(t->node.name, name, ACPI_NAME_SIZE);
		t->node.parent = parent ? &parent->node : nullptr;
		t->node.objects = t->objects;
		struct acpi_device *adev = &t->adev;
		adev->handle = &t->node;
		adev->parent = parent ? &parent->adev : nullptr;
		INIT_LIST_HEAD(&adev->children);
		INIT_LIST_HEAD(&adev->node);
		INIT_LIST_HEAD(&adev->pnp.ids);
		INIT_LIST_HEAD(&adev->physical_node_list);
		mutex_init(&adev->physical_node_lock);
		adev->power.state = ACPI_STATE_UNKNOWN;
		device_initialize(&adev->dev);
		adev->dev.release = release_test_device;
		t->registered = !dev_set_name(&adev->dev, "acpiphp-ktest:%s", name) && !device_add(&adev->dev);
		if (parent)
			list_add_tail(&adev->node, &parent->adev.children);
		acpi_attach_data(&t->node, acpi_bus_data_handler, adev);
		if (parent)
			acpi_ns_publish_node(&t->node);
		t->next = newest_;
		newest_ = t;
		return t;
	}

	// A slot object for (device, function) below parent (the host bridge
	// by default), with "_ADR", "_STA" (sta), "_EJ0" when ejectable, and
	// "_SUN" when sun is not 0.
	TestNode *slot(const char *name, unsigned int device, unsigned int function, bool ejectable, u64 sun,
		       TestNode *parent = nullptr)
	{
		TestNode *t = make(parent ? parent : host_, name);
		if (!t)
			return nullptr;
		t->add("_ADR", static_cast<u64>(device) << 16 | function);
		t->add("_STA", 0, sta_method);
		if (ejectable)
			t->add("_EJ0", 0, ej0_method);
		if (sun)
			t->add("_SUN", sun);
		return t;
	}

private:
	CompanionBinding binding_;
	TestNode *root_ = nullptr, *sb_ = nullptr, *host_ = nullptr;
	TestNode *newest_ = nullptr;
	bool failed_ = false;
};

// Brings an ACPI notification in as the ACPI core's hot-plug work does
// (which drops the reference the notification took).
void notify(TestNode *t, u32 event)
{
	get_device(&t->adev.dev);
	acpi_device_hotplug(&t->adev, event);
}

// The bridge's slots in order, and the one for a device number.
struct acpiphp_slot *slot_of(struct acpiphp_bridge *bridge, unsigned int device)
{
	struct acpiphp_slot *slot;
	list_for_each_entry(slot, &bridge->slots, node) {
		if (slot->device == device)
			return slot;
	}
	return nullptr;
}

int slot_count(struct acpiphp_bridge *bridge)
{
	int n = 0;
	struct acpiphp_slot *slot;
	list_for_each_entry(slot, &bridge->slots, node)
		n++;
	return n;
}

int func_count(struct acpiphp_slot *slot)
{
	int n = 0;
	struct acpiphp_func *func;
	list_for_each_entry(func, &slot->funcs, sibling)
		n++;
	return n;
}

struct acpiphp_context *context_of(TestNode *t)
{
	MutexGuard guard(acpi_hp_context_lock);
	return t->adev.hp ? container_of(t->adev.hp, struct acpiphp_context, hp) : nullptr;
}

unsigned int refcount_of(TestNode *t)
{
	MutexGuard guard(acpi_hp_context_lock);
	return t->adev.hp ? container_of(t->adev.hp, struct acpiphp_context, hp)->refcount : 0;
}

struct hotplug_slot *user_slot(struct acpiphp_slot *slot) { return slot && slot->slot ? slot->slot->hotplug_slot : nullptr; }

u8 read_status(struct hotplug_slot *hs, int (*hotplug_slot_ops::*op)(struct hotplug_slot *, u8 *))
{
	u8 value = 0xee;
	return (hs->ops->*op)(hs, &value) ? 0xee : value;
}

// Whether a slot of this name was there before the test's bus came.
bool machine_slot_named(const char *name)
{
	if (!pci_slots_kset)
		return false;
	struct kobject *kobj = kset_find_obj(pci_slots_kset, name);
	if (!kobj)
		return false;
	kobject_put(kobj);
	return true;
}

} // namespace

// Slots come from the objects with "_ADR" directly below the bus's
// companion: one per device number, shown to users when the first
// function is ejectable ("_EJ0", or "_RMV" nonzero) or a dock, numbered
// by "_SUN" or else by the count of slots shown so far.
KTEST(acpiphp, slots_come_from_the_namespace_below_a_bus)
{
	reset_fns();
	Namespace ns;
	KT_ASSERT(ns.ok());
	TestNode *a = ns.slot("SA__", 1, 0, true, 71);
	TestNode *b0 = ns.slot("SB0_", 2, 0, false, 0);
	TestNode *b1 = ns.slot("SB1_", 2, 1, true, 79);
	TestNode *c = ns.slot("SC__", 3, 0, false, 0);
	TestNode *d = ns.make(ns.host(), "SD__");
	TestNode *e = ns.slot("SE__", 4, 0, true, 0);
	KT_ASSERT(ns.ok() && a && b0 && b1 && c && d && e);
	b0->add("_RMV", 1);
	c->add("_RMV", 0);
	d->add("_EJ0", 0, ej0_method); // no "_ADR": not a slot
	e->adev.flags.is_dock_station = 1;
	a->sta = STA_ON;
	add_fn(0, ON_ROOT, PCI_DEVFN(1, 0), 0x020000, PCI_HEADER_TYPE_NORMAL);

	// A slot of the machine's own named "3" (QEMU's bus 0 has one) makes
	// the name of the third slot shown unique with "-1".
	const char *const e_name = machine_slot_named("3") ? "3-1" : "3";
	const unsigned long long seq = ktest_log_seq();
	Root root(ROOT, &ns.host()->adev);
	KT_ASSERT(root.bus() != nullptr);
	struct acpiphp_bridge *bridge = acpiphp_find_bridge(root.bus());
	KT_ASSERT(bridge != nullptr);
	KT_EXPECT(bridge->context == nullptr); // a root bus
	KT_EXPECT_EQ(slot_count(bridge), 4);
	KT_EXPECT_EQ(bridge->nr_slots, 3);

	struct acpiphp_slot *sa = slot_of(bridge, 1), *sb = slot_of(bridge, 2), *sc = slot_of(bridge, 3),
			    *se = slot_of(bridge, 4);
	KT_ASSERT(sa && sb && sc && se);
	// A function answered at build time: the slot counts as enabled.
	KT_EXPECT(sa->flags & ACPIPHP_SLOT_ENABLED);
	KT_EXPECT(!(sb->flags & ACPIPHP_SLOT_ENABLED));
	KT_ASSERT(user_slot(sa) != nullptr);
	KT_EXPECT_STREQ(hotplug_slot_name(user_slot(sa)), "71");
	// The second function's "_SUN" and "_EJ0" decide nothing.
	KT_EXPECT_EQ(func_count(sb), 2);
	KT_ASSERT(user_slot(sb) != nullptr);
	KT_EXPECT_STREQ(hotplug_slot_name(user_slot(sb)), "2");
	// "_RMV" of 0 and no "_EJ0": kept for ACPI events, not shown.
	KT_EXPECT(sc->slot == nullptr);
	KT_EXPECT(context_of(c) != nullptr);
	KT_ASSERT(user_slot(se) != nullptr);
	KT_EXPECT_STREQ(hotplug_slot_name(user_slot(se)), e_name);
	KT_EXPECT(d->adev.hp == nullptr);

	// A dock's "_EJ0" is the dock driver's to run.
	struct acpiphp_context *ca = context_of(a), *ce = context_of(e), *cb1 = context_of(b1);
	KT_ASSERT(ca && ce && cb1);
	KT_EXPECT_EQ(ca->func.flags, ACPIPHP_FUNC_HAS_EJ0 | ACPIPHP_FUNC_HAS_STA);
	KT_EXPECT_EQ(ce->func.flags, ACPIPHP_FUNC_HAS_STA);
	KT_EXPECT_EQ(cb1->func.function, 1);
	KT_EXPECT(cb1->func.slot == sb);
	KT_EXPECT_EQ(refcount_of(a), 1u);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "acpiphp: Slot [71] registered"), 1);
	char e_registered[40];
	snprintf(e_registered, sizeof(e_registered), "acpiphp: Slot [%s] registered", e_name);
	KT_EXPECT_EQ(ktest_log_records_since(seq, e_registered), 1);

	// The user-visible status: a present board, latch closed while shown.
	struct hotplug_slot *hs = user_slot(sa);
	KT_EXPECT_EQ(read_status(hs, &hotplug_slot_ops::get_power_status), 1);
	KT_EXPECT_EQ(read_status(hs, &hotplug_slot_ops::get_adapter_status), 1);
	KT_EXPECT_EQ(read_status(hs, &hotplug_slot_ops::get_latch_status), 0);
	KT_EXPECT(hs->ops->hardware_test == nullptr && hs->ops->reset_slot == nullptr);

	// The slot not shown still takes bus checks: a board there is enabled.
	add_fn(1, ON_ROOT, PCI_DEVFN(3, 0), 0x020000, PCI_HEADER_TYPE_NORMAL);
	c->sta = STA_ON;
	notify(c, ACPI_NOTIFY_BUS_CHECK);
	KT_ASSERT(root.dev(ROOT, PCI_DEVFN(3, 0)) != nullptr);
	KT_EXPECT(root.dev(ROOT, PCI_DEVFN(3, 0))->is_added);
	KT_EXPECT(sc->flags & ACPIPHP_SLOT_ENABLED);
	acpiphp_put_bridge(bridge);

	// The bus goes: its slots are unregistered and every context freed.
	root.remove();
	KT_EXPECT_EQ(ktest_log_records_since(seq, "acpiphp: Slot [71] unregistered"), 1);
	for (TestNode *t : {a, b0, b1, c, e})
		KT_EXPECT(t->adev.hp == nullptr);
	KT_EXPECT(ns.host()->adev.hp == nullptr);
}

// A bus check on a slot object brings a new board into use: scanned,
// given its BAR, programmed with the platform's "_HPP" settings, "_REG"
// run, powered to D0 and added; an eject request removes it and runs
// "_EJ0"; the user's "power" file does the same through the slot's
// operations. Every event ends with a successful "_OST".
KTEST(acpiphp, bus_check_enables_a_slot_and_eject_request_removes_it)
{
	reset_fns();
	Namespace ns;
	KT_ASSERT(ns.ok());
	TestNode *a = ns.slot("SA__", 1, 0, true, 72);
	KT_ASSERT(a != nullptr);
	a->add("_PS0", 0, ps0_method);
	a->add("_PS3", 0, ps3_method);
	a->add("_PSC", 0, psc_method);
	a->psc = ACPI_STATE_D3_HOT; // off until the enable powers it
	a->add("_REG", 0, reg_method);
	a->add("_OST", 0, ost_method);
	TestNode *host = ns.host();
	host->hpp_fields[0].integer = {ACPI_TYPE_INTEGER, 0x10};
	host->hpp_fields[1].integer = {ACPI_TYPE_INTEGER, 0x30};
	host->hpp_fields[2].integer = {ACPI_TYPE_INTEGER, 1};
	host->hpp_fields[3].integer = {ACPI_TYPE_INTEGER, 1};
	host->add("_HPP", 0, hpp_method);
	const unsigned int devfn = PCI_DEVFN(1, 0);
	Fn &f = add_fn(0, ON_ROOT, devfn, 0x020000, PCI_HEADER_TYPE_NORMAL, false);
	set_mem_bar(f, 0, 0x1000);
	a->fn = 0;

	Root root(ROOT, &host->adev);
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	KT_EXPECT(root.dev(ROOT, devfn) == nullptr);
	struct acpiphp_bridge *bridge = acpiphp_find_bridge(root.bus());
	KT_ASSERT(bridge != nullptr);
	struct acpiphp_slot *slot = slot_of(bridge, 1);
	KT_ASSERT(slot != nullptr && user_slot(slot) != nullptr);
	struct hotplug_slot *hs = user_slot(slot);
	KT_EXPECT_EQ(read_status(hs, &hotplug_slot_ops::get_adapter_status), 0);
	KT_EXPECT_EQ(read_status(hs, &hotplug_slot_ops::get_latch_status), 1);

	// The board is inserted and the firmware says so.
	f.present = true;
	a->sta = STA_ON;
	notify(a, ACPI_NOTIFY_BUS_CHECK);
	struct pci_dev *dev = root.dev(ROOT, devfn);
	KT_ASSERT(dev != nullptr);
	KT_EXPECT(dev->is_added);
	KT_EXPECT(ACPI_COMPANION(&dev->dev) == &a->adev);
	KT_EXPECT(dev->resource[0].start >= mem_window.start && dev->resource[0].end <= mem_window.end);
	KT_EXPECT_EQ(f.cfg.get(PCI_BASE_ADDRESS_0, 4), static_cast<u32>(dev->resource[0].start));
	KT_EXPECT_EQ(f.cfg.get(PCI_CACHE_LINE_SIZE, 1), 0x10u);
	KT_EXPECT_EQ(f.cfg.get(PCI_LATENCY_TIMER, 1), 0x30u);
	KT_EXPECT_EQ(f.cfg.get(PCI_COMMAND, 2) & (PCI_COMMAND_SERR | PCI_COMMAND_PARITY),
		     static_cast<u32>(PCI_COMMAND_SERR | PCI_COMMAND_PARITY));
	KT_EXPECT_EQ(a->reg_calls, 1);
	KT_EXPECT_EQ(a->reg_space, 2u);
	KT_EXPECT_EQ(a->reg_connect, 1u);
	KT_EXPECT_EQ(a->ps0_calls, 1);
	KT_EXPECT_EQ(a->adev.power.state, ACPI_STATE_D0);
	KT_EXPECT(slot->flags & ACPIPHP_SLOT_ENABLED);
	KT_EXPECT_EQ(a->ost_event, ACPI_NOTIFY_BUS_CHECK);
	KT_EXPECT_EQ(a->ost_status, ACPI_OST_SC_SUCCESS);
	KT_EXPECT_EQ(read_status(hs, &hotplug_slot_ops::get_power_status), 1);
	KT_EXPECT_EQ(read_status(hs, &hotplug_slot_ops::get_adapter_status), 1);
	KT_EXPECT_EQ(read_status(hs, &hotplug_slot_ops::get_latch_status), 0);

	// A second bus check with nothing changed keeps the one device.
	notify(a, ACPI_NOTIFY_BUS_CHECK);
	KT_EXPECT(root.dev(ROOT, devfn) == dev);

	notify(a, ACPI_NOTIFY_EJECT_REQUEST);
	KT_EXPECT(root.dev(ROOT, devfn) == nullptr);
	KT_EXPECT_EQ(a->ej0_calls, 1);
	// Trimmed before the eject: switched off and no longer initialised.
	KT_EXPECT_EQ(a->ps3_calls, 1);
	KT_EXPECT_EQ(a->adev.power.state, ACPI_STATE_D3_COLD);
	KT_EXPECT(!a->adev.flags.initialized && !a->adev.flags.visited);
	KT_EXPECT_EQ(a->ps0_calls, 1);
	KT_EXPECT(!(slot->flags & ACPIPHP_SLOT_ENABLED));
	KT_EXPECT_EQ(a->ost_event, ACPI_NOTIFY_EJECT_REQUEST);
	KT_EXPECT_EQ(a->ost_status, ACPI_OST_SC_SUCCESS);
	KT_EXPECT_EQ(read_status(hs, &hotplug_slot_ops::get_power_status), 0);
	KT_EXPECT_EQ(read_status(hs, &hotplug_slot_ops::get_adapter_status), 0);

	// The user powers the slot: the board (back in) is enabled; powering
	// it off disables and ejects it.
	f.present = true;
	a->sta = STA_ON;
	KT_EXPECT_EQ(hs->ops->enable_slot(hs), 0);
	KT_ASSERT(root.dev(ROOT, devfn) != nullptr);
	KT_EXPECT(root.dev(ROOT, devfn)->is_added);
	KT_EXPECT_EQ(a->ps0_calls, 2);
	KT_EXPECT_EQ(hs->ops->disable_slot(hs), 0);
	KT_EXPECT(root.dev(ROOT, devfn) == nullptr);
	KT_EXPECT_EQ(a->ej0_calls, 2);
	KT_EXPECT_EQ(a->ps3_calls, 2);
	KT_EXPECT(!mutex_is_locked(&pci_rescan_remove_lock));

	// A failing "_EJ0" is logged; the slot stays disabled.
	f.present = true;
	a->sta = STA_ON;
	KT_EXPECT_EQ(hs->ops->enable_slot(hs), 0);
	a->ej0_fails = true;
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(hs->ops->disable_slot(hs), 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "ACPI: \\_SB_.HPB0.SA__: _EJ0 failed"), 1);
	KT_EXPECT(!(slot->flags & ACPIPHP_SLOT_ENABLED));
	acpiphp_put_bridge(bridge);
}

// A device check on a slot finds a function that appeared beside one in
// use and adds it; a function that is gone (its "_STA" and its
// configuration space say so) is trimmed while its sibling stays; a slot
// whose status goes invalid is disabled without an eject, unless one of
// its devices asked to be left alone.
KTEST(acpiphp, checks_add_new_functions_and_trim_stale_ones)
{
	reset_fns();
	Namespace ns;
	KT_ASSERT(ns.ok());
	TestNode *a0 = ns.slot("SA0_", 1, 0, true, 73);
	TestNode *a1 = ns.slot("SA1_", 1, 1, false, 0);
	KT_ASSERT(a0 && a1);
	a0->sta = STA_ON;
	a1->sta = 0;
	const unsigned int fn0 = PCI_DEVFN(1, 0), fn1 = PCI_DEVFN(1, 1);
	add_fn(0, ON_ROOT, fn0, 0x020000, PCI_HEADER_TYPE_NORMAL | 0x80);
	add_fn(1, ON_ROOT, fn1, 0x020000, PCI_HEADER_TYPE_NORMAL, false);

	Root root(ROOT, &ns.host()->adev);
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	KT_ASSERT(root.dev(ROOT, fn0) != nullptr);
	KT_EXPECT(root.dev(ROOT, fn1) == nullptr);

	fns[1].present = true;
	a1->sta = STA_ON;
	notify(a0, ACPI_NOTIFY_DEVICE_CHECK);
	KT_ASSERT(root.dev(ROOT, fn1) != nullptr);
	KT_EXPECT(root.dev(ROOT, fn1)->is_added);
	KT_EXPECT(root.dev(ROOT, fn0) != nullptr);

	// Function 1 is pulled; the slot (function 0's status) is still there.
	fns[1].present = false;
	a1->sta = 0;
	{
		AcpiScanLockGuard scan_guard;
		acpiphp_check_host_bridge(&ns.host()->adev);
	}
	KT_EXPECT(root.dev(ROOT, fn1) == nullptr);
	KT_EXPECT(root.dev(ROOT, fn0) != nullptr);

	// The slot's status goes invalid, but its device asked to be ignored.
	a0->sta = 0;
	root.dev(ROOT, fn0)->ignore_hotplug = 1;
	{
		AcpiScanLockGuard scan_guard;
		acpiphp_check_host_bridge(&ns.host()->adev);
	}
	KT_ASSERT(root.dev(ROOT, fn0) != nullptr);
	root.dev(ROOT, fn0)->ignore_hotplug = 0;
	{
		AcpiScanLockGuard scan_guard;
		acpiphp_check_host_bridge(&ns.host()->adev);
	}
	KT_EXPECT(root.dev(ROOT, fn0) == nullptr);
	KT_EXPECT_EQ(a0->ej0_calls, 0);
}

// A function whose BAR nothing places (a classless function, whose
// resources the PCI core leaves alone) is removed after the enable, and
// the slot stays not enabled.
KTEST(acpiphp, a_function_left_without_resources_is_removed)
{
	reset_fns();
	Namespace ns;
	KT_ASSERT(ns.ok());
	TestNode *a = ns.slot("SA__", 1, 0, true, 74);
	KT_ASSERT(a != nullptr);
	Fn &f = add_fn(0, ON_ROOT, PCI_DEVFN(1, 0), 0x000000, PCI_HEADER_TYPE_NORMAL, false);
	set_mem_bar(f, 0, 0x1000);
	Root root(ROOT, &ns.host()->adev);
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	f.present = true;
	a->sta = STA_ON;
	notify(a, ACPI_NOTIFY_BUS_CHECK);
	KT_EXPECT(root.dev(ROOT, PCI_DEVFN(1, 0)) == nullptr);
	struct acpiphp_bridge *bridge = acpiphp_find_bridge(root.bus());
	KT_ASSERT(bridge != nullptr);
	KT_EXPECT(!(slot_of(bridge, 1)->flags & ACPIPHP_SLOT_ENABLED));
	acpiphp_put_bridge(bridge);
}

// A bridge inserted in a slot is scanned behind a free bus number, marked
// a hot-plug bridge, and gets a bridge record of its own for the slots
// below its object, linked to its function's context; a dock's bad
// rewrite of its bus numbers is mended; ejecting it takes the whole
// subtree, and the nested record goes with the contexts it held.
KTEST(acpiphp, a_bridge_in_a_slot_gets_slots_of_its_own)
{
	reset_fns();
	Namespace ns;
	KT_ASSERT(ns.ok());
	TestNode *br = ns.slot("SBR_", 5, 0, true, 75);
	KT_ASSERT(br != nullptr);
	TestNode *below = ns.slot("SL0_", 0, 0, true, 76, br);
	KT_ASSERT(below != nullptr);
	below->sta = STA_ON;
	Fn &bridge_fn = add_fn(0, ON_ROOT, PCI_DEVFN(5, 0), 0x060400, PCI_HEADER_TYPE_BRIDGE, false);
	Fn &leaf = add_fn(1, 0, PCI_DEVFN(0, 0), 0x020000, PCI_HEADER_TYPE_NORMAL);
	set_mem_bar(leaf, 0, 0x1000);
	br->fn = 0;

	Root root(ROOT, &ns.host()->adev);
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	bridge_fn.present = true;
	br->sta = STA_ON;
	notify(br, ACPI_NOTIFY_BUS_CHECK);
	struct pci_dev *bridge_dev = root.dev(ROOT, PCI_DEVFN(5, 0));
	KT_ASSERT(bridge_dev != nullptr);
	KT_ASSERT(bridge_dev->subordinate != nullptr);
	KT_EXPECT(bridge_dev->is_hotplug_bridge);
	struct pci_bus *child = bridge_dev->subordinate;
	KT_EXPECT(child->number > ROOT);
	struct pci_dev *leaf_dev = root.dev(child->number, PCI_DEVFN(0, 0));
	KT_ASSERT(leaf_dev != nullptr);
	KT_EXPECT(leaf_dev->is_added);
	KT_EXPECT(leaf_dev->resource[0].start >= mem_window.start && leaf_dev->resource[0].end <= mem_window.end);

	struct acpiphp_bridge *nested = acpiphp_find_bridge(child);
	KT_ASSERT(nested != nullptr);
	KT_EXPECT(nested->context == context_of(br));
	KT_EXPECT(context_of(br)->bridge == nested);
	KT_EXPECT_EQ(refcount_of(br), 2u); // its slot's and the nested bridge's
	KT_ASSERT(slot_of(nested, 0) != nullptr && user_slot(slot_of(nested, 0)) != nullptr);
	KT_EXPECT_STREQ(hotplug_slot_name(user_slot(slot_of(nested, 0))), "76");

	// A dock rewrote the bridge's secondary number; the fix-up puts
	// primary, secondary and subordinate back and keeps the top byte.
	bridge_fn.cfg.put(PCI_PRIMARY_BUS + 3, 1, 0x44); // the secondary latency timer
	bridge_fn.cfg.put(PCI_SECONDARY_BUS, 1, 0x7a);
	acpiphp_post_dock_fixup(&below->adev);
	const u32 expected = 0x44000000u | ROOT | static_cast<u32>(child->busn_res.start) << 8 |
			     static_cast<u32>(child->busn_res.end) << 16;
	KT_EXPECT_EQ(bridge_fn.cfg.get(PCI_PRIMARY_BUS, 4), expected);
	acpiphp_put_bridge(nested);

	const unsigned long long seq = ktest_log_seq();
	notify(br, ACPI_NOTIFY_EJECT_REQUEST);
	KT_EXPECT(root.dev(ROOT, PCI_DEVFN(5, 0)) == nullptr);
	KT_EXPECT_EQ(br->ej0_calls, 1);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "acpiphp: Slot [76] unregistered"), 1);
	KT_EXPECT(below->adev.hp == nullptr);
	KT_EXPECT_EQ(refcount_of(br), 1u);
	KT_EXPECT(context_of(br)->bridge == nullptr);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "WARNING"), 0);
}

// Once its bridge is going away, a function's notifications are refused
// with -ENODATA (its context's count unchanged) and user requests fail
// with -ENODEV, leaving the rescan-and-remove lock free.
KTEST(acpiphp, a_bridge_going_away_refuses_events_and_requests)
{
	reset_fns();
	Namespace ns;
	KT_ASSERT(ns.ok());
	TestNode *a = ns.slot("SA__", 1, 0, true, 77);
	KT_ASSERT(a != nullptr);
	Root root(ROOT, &ns.host()->adev);
	KT_ASSERT(root.bus() != nullptr);
	struct acpiphp_bridge *bridge = acpiphp_find_bridge(root.bus());
	KT_ASSERT(bridge != nullptr);
	struct acpiphp_slot *slot = slot_of(bridge, 1);
	KT_ASSERT(slot != nullptr);
	struct hotplug_slot *hs = user_slot(slot);
	KT_ASSERT(hs != nullptr);

	// The window in which the bridge is being removed while its slot is
	// still shown: writing 1 to "power" fails and leaves the lock free.
	{
		MutexGuard guard(pci_rescan_remove_lock);
		slot->flags |= ACPIPHP_SLOT_GOING_AWAY;
	}
	KT_EXPECT_EQ(hs->ops->enable_slot(hs), -ENODEV);
	KT_EXPECT(!mutex_is_locked(&pci_rescan_remove_lock));
	{
		MutexGuard guard(pci_rescan_remove_lock);
		slot->flags &= ~ACPIPHP_SLOT_GOING_AWAY;
	}

	// The bus goes; the test's reference keeps the record.
	root.remove();
	KT_EXPECT(bridge->is_going_away);
	KT_EXPECT(slot->flags & ACPIPHP_SLOT_GOING_AWAY);
	KT_EXPECT_EQ(refcount_of(a), 1u);
	KT_EXPECT_EQ(acpiphp_hotplug_notify(&a->adev, ACPI_NOTIFY_BUS_CHECK), -ENODATA);
	KT_EXPECT_EQ(refcount_of(a), 1u);
	// The ACPI core no longer routes its events here.
	KT_EXPECT(a->adev.hp->notify == nullptr && a->adev.hp->fixup == nullptr);
	KT_EXPECT_EQ(acpiphp_enable_slot(slot), -ENODEV);
	KT_EXPECT(!mutex_is_locked(&pci_rescan_remove_lock));
	KT_EXPECT_EQ(acpiphp_disable_slot(slot), -ENODEV);
	KT_EXPECT(!mutex_is_locked(&pci_rescan_remove_lock));
	acpiphp_put_bridge(bridge);
	KT_EXPECT(a->adev.hp == nullptr);
}

namespace {

int attn_calls;
u8 attn_value;

int test_set_attn(struct hotplug_slot *, u8 status)
{
	attn_calls++;
	attn_value = status;
	return 0;
}

int test_get_attn(struct hotplug_slot *, u8 *status)
{
	attn_calls++;
	*status = attn_value;
	return 0;
}

} // namespace

// One attention provider at a time, complete, removed only by itself;
// the slots' attention operations call it while its module lives and
// forget it when the module is going away.
KTEST(acpiphp, attention_provider_is_used_while_its_module_lives)
{
	TestModule module;
	KT_ASSERT(module.get() != nullptr);
	struct acpiphp_attention_info info = {test_set_attn, test_get_attn, module.get()};
	struct acpiphp_attention_info no_owner = {test_set_attn, test_get_attn, nullptr};
	struct acpiphp_attention_info no_get = {test_set_attn, nullptr, module.get()};
	KT_EXPECT_EQ(acpiphp_register_attention(nullptr), -EINVAL);
	KT_EXPECT_EQ(acpiphp_register_attention(&no_owner), -EINVAL);
	KT_EXPECT_EQ(acpiphp_register_attention(&no_get), -EINVAL);
	KT_EXPECT_EQ(acpiphp_unregister_attention(&info), -EINVAL);

	reset_fns();
	Namespace ns;
	KT_ASSERT(ns.ok());
	KT_ASSERT(ns.slot("SA__", 1, 0, true, 78) != nullptr);
	Root root(ROOT, &ns.host()->adev);
	KT_ASSERT(root.bus() != nullptr);
	struct acpiphp_bridge *bridge = acpiphp_find_bridge(root.bus());
	KT_ASSERT(bridge != nullptr);
	struct hotplug_slot *hs = user_slot(slot_of(bridge, 1));
	acpiphp_put_bridge(bridge);
	KT_ASSERT(hs != nullptr);

	u8 value = 0;
	KT_EXPECT_EQ(hs->ops->get_attention_status(hs, &value), -EINVAL);
	KT_EXPECT_EQ(hs->ops->set_attention_status(hs, 1), -ENODEV);

	KT_ASSERT_EQ(acpiphp_register_attention(&info), 0);
	KT_EXPECT_EQ(acpiphp_register_attention(&info), -EINVAL);
	attn_calls = 0;
	KT_EXPECT_EQ(hs->ops->set_attention_status(hs, 1), 0);
	KT_EXPECT_EQ(hs->ops->get_attention_status(hs, &value), 0);
	KT_EXPECT_EQ(value, 1);
	KT_EXPECT_EQ(attn_calls, 2);
	KT_EXPECT_EQ(module_refcount(module.get()), 0ul);
	KT_EXPECT_EQ(acpiphp_unregister_attention(&no_owner), -EINVAL);

	// The provider's module is going away: forgotten, not called.
	module.get()->state = MODULE_STATE_GOING;
	KT_EXPECT_EQ(hs->ops->set_attention_status(hs, 0), -ENODEV);
	module.get()->state = MODULE_STATE_LIVE;
	KT_EXPECT_EQ(hs->ops->get_attention_status(hs, &value), -EINVAL);
	KT_EXPECT_EQ(attn_calls, 2);
	KT_EXPECT_EQ(acpiphp_unregister_attention(&info), -EINVAL);

	KT_ASSERT_EQ(acpiphp_register_attention(&info), 0);
	KT_EXPECT_EQ(acpiphp_unregister_attention(&info), 0);
}

// The ejectable test: "_ADR" and either "_EJ0" or "_RMV" nonzero; for a
// bus, only objects directly below its bridge's object count; a search
// below an object stops at the first ejectable child.
KTEST(acpi_pcihp, ejectable_slot_objects)
{
	reset_fns();
	Namespace ns;
	KT_ASSERT(ns.ok());
	TestNode *ej0 = ns.slot("SEJ_", 1, 0, true, 0);
	TestNode *rmv = ns.slot("SRM_", 2, 0, false, 0);
	TestNode *fixed = ns.slot("SFX_", 3, 0, false, 0);
	TestNode *no_adr = ns.make(ns.host(), "SNA_");
	TestNode *deeper = ns.slot("SDP_", 0, 0, true, 0, fixed);
	TestNode *other = ns.make(ns.sb(), "OTHR");
	KT_ASSERT(ns.ok() && ej0 && rmv && fixed && no_adr && deeper && other);
	rmv->add("_RMV", 1);
	fixed->add("_RMV", 0);
	no_adr->add("_EJ0", 0, ej0_method);
	Root root(ROOT, &ns.host()->adev);
	KT_ASSERT(root.bus() != nullptr);

	struct {
		TestNode *node;
		int ejectable;
	} const rows[] = {{ej0, 1}, {rmv, 1}, {fixed, 0}, {no_adr, 0}, {deeper, 0}};
	for (const auto &r : rows)
		KT_EXPECT_EQ(acpi_pci_check_ejectable(root.bus(), &r.node->node), r.ejectable);
	KT_EXPECT_EQ(acpi_pci_detect_ejectable(&ns.host()->node), 1);
	KT_EXPECT_EQ(acpi_pci_detect_ejectable(&fixed->node), 1); // its child SDP_
	KT_EXPECT_EQ(acpi_pci_detect_ejectable(&other->node), 0);
	KT_EXPECT_EQ(acpi_pci_detect_ejectable(nullptr), 0);
}

namespace {

void set_integers(union acpi_object *fields, std::initializer_list<u64> values)
{
	u32 i = 0;
	for (u64 v : values)
		fields[i++].integer = {ACPI_TYPE_INTEGER, v};
}

void set_hpx_record(TestNode *t, u32 index, std::initializer_list<u64> values)
{
	set_integers(t->hpx_fields[index], values);
	t->hpx_records[index].package = {ACPI_TYPE_PACKAGE, static_cast<u32>(values.size()), t->hpx_fields[index]};
	if (index >= t->hpx_count)
		t->hpx_count = index + 1;
}

} // namespace

// The platform's parameters: "_HPX" first, "_HPP" when "_HPX" fails (a
// record of an unsupported revision or type ends it), on the device's
// bridge object and then up the namespace, stopping at a root bridge.
KTEST(acpi_pcihp, hotplug_parameters_from_hpx_or_hpp_up_the_namespace)
{
	reset_fns();
	Namespace ns;
	KT_ASSERT(ns.ok());
	TestNode *host = ns.host();
	TestNode *a = ns.slot("SA__", 1, 0, false, 0);
	KT_ASSERT(a != nullptr);
	add_fn(0, ON_ROOT, PCI_DEVFN(1, 0), 0x020000, PCI_HEADER_TYPE_NORMAL);
	Root root(ROOT, &host->adev);
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	struct pci_dev *dev = root.dev(ROOT, PCI_DEVFN(1, 0));
	KT_ASSERT(dev != nullptr);

	// Nothing anywhere up to the root: no parameters.
	struct hotplug_params hpp;
	KT_EXPECT_EQ(pci_get_hp_params(dev, &hpp), -ENODEV);

	// "_HPX" on the host bridge's parent: found going up.
	set_hpx_record(ns.sb(), 0, {0, 1, 0x08, 0x40, 1, 0});
	set_hpx_record(ns.sb(), 1, {1, 1, 2, 3, 4});
	ns.sb()->add("_HPX", 0, hpx_method);
	KT_ASSERT_EQ(pci_get_hp_params(dev, &hpp), 0);
	KT_ASSERT(hpp.t0 == &hpp.type0_data && hpp.t1 == &hpp.type1_data);
	KT_EXPECT(hpp.t2 == nullptr);
	KT_EXPECT_EQ(hpp.t0->cache_line_size, 0x08);
	KT_EXPECT_EQ(hpp.t0->enable_serr, 1);
	KT_EXPECT_EQ(hpp.t1->tot_max_split, 4);

	// On the bridge itself: a type 0 record of revision 2 is refused and
	// "_HPP" of the same object is used.
	set_hpx_record(host, 0, {0, 2, 0x20, 0x20, 0, 0});
	host->add("_HPX", 0, hpx_method);
	set_integers(host->hpp_fields, {0x10, 0x30, 0, 1});
	host->add("_HPP", 0, hpp_method);
	unsigned long long seq = ktest_log_seq();
	KT_ASSERT_EQ(pci_get_hp_params(dev, &hpp), 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "decode_type0_hpx_record: Type 0 Revision 2 record not supported"),
		     1);
	KT_ASSERT(hpp.t0 != nullptr);
	KT_EXPECT(hpp.t1 == nullptr);
	KT_EXPECT_EQ(hpp.t0->revision, 1u);
	KT_EXPECT_EQ(hpp.t0->cache_line_size, 0x10);
	KT_EXPECT_EQ(hpp.t0->latency_timer, 0x30);
	KT_EXPECT_EQ(hpp.t0->enable_perr, 1);

	// An unknown record type: refused the same way.
	set_hpx_record(host, 0, {3, 1, 0, 0});
	seq = ktest_log_seq();
	KT_ASSERT_EQ(pci_get_hp_params(dev, &hpp), 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "acpi_run_hpx: Type 3 record not supported"), 1);
	KT_EXPECT_EQ(hpp.t0->latency_timer, 0x30);

	// A root bridge ends the walk: the parent's "_HPX" is not reached.
	host->node.object_count = 0;
	host->root_id.id = const_cast<char *>("PNP0A08");
	list_add_tail(&host->root_id.list, &host->adev.pnp.ids);
	KT_EXPECT(acpi_is_root_bridge(&host->node));
	KT_EXPECT_EQ(pci_get_hp_params(dev, &hpp), -ENODEV);
	list_del(&host->root_id.list);
}

// Control of hotplug hardware: only the SHPC bit may be asked for; the
// root bridge's "_OSC" grants it, or refuses it (then nothing else is
// tried); without "_OSC" "OSHP" is run on the device's object and up to
// the root bridge.
KTEST(acpi_pcihp, hotplug_control_from_osc_or_oshp)
{
	reset_fns();
	Namespace ns;
	KT_ASSERT(ns.ok());
	TestNode *host = ns.host();
	TestNode *a = ns.slot("SA__", 1, 0, false, 0);
	KT_ASSERT(a != nullptr);
	add_fn(0, ON_ROOT, PCI_DEVFN(1, 0), 0x020000, PCI_HEADER_TYPE_NORMAL);
	Root root(ROOT, &host->adev);
	KT_ASSERT(root.bus() != nullptr);
	root.scan();
	struct pci_dev *dev = root.dev(ROOT, PCI_DEVFN(1, 0));
	KT_ASSERT(dev != nullptr);
	KT_ASSERT(ACPI_COMPANION(&dev->dev) == &a->adev);

	KT_EXPECT_EQ(acpi_get_hp_hw_control_from_firmware(dev, ACPI_OSC_PCIE_HOTPLUG_CONTROL), -EINVAL);

	// The host bridge is an attached root bridge with an "_OSC".
	struct acpi_pci_root root_record = {};
	root_record.device = &host->adev;
	host->adev.driver_data = &root_record;
	host->root_id.id = const_cast<char *>("PNP0A08");
	list_add_tail(&host->root_id.list, &host->adev.pnp.ids);
	host->add("_OSC", 0, osc_method);
	host->osc_grant = ACPI_OSC_SHPC_HOTPLUG_CONTROL;
	KT_EXPECT_EQ(acpi_get_hp_hw_control_from_firmware(dev, ACPI_OSC_SHPC_HOTPLUG_CONTROL), 0);
	KT_EXPECT_EQ(root_record.osc_control_set, ACPI_OSC_SHPC_HOTPLUG_CONTROL);
	KT_EXPECT_EQ(host->osc_calls, 2); // the query, then the request
	KT_EXPECT_EQ(host->osc_request[0], 0u);
	// Granted bits stay granted: nothing is evaluated again.
	KT_EXPECT_EQ(acpi_get_hp_hw_control_from_firmware(dev, ACPI_OSC_SHPC_HOTPLUG_CONTROL), 0);
	KT_EXPECT_EQ(host->osc_calls, 2);

	// A platform that refuses: no "OSHP" is tried.
	root_record.osc_control_set = 0;
	host->osc_grant = 0;
	host->osc_calls = 0;
	a->add("OSHP", 0, oshp_method);
	const int refusals = ktest_log_count("_OSC: not requesting control; platform does not support [SHPCHotplug]");
	KT_EXPECT_EQ(acpi_get_hp_hw_control_from_firmware(dev, ACPI_OSC_SHPC_HOTPLUG_CONTROL), -ENODEV);
	KT_EXPECT_EQ(host->osc_calls, 1);
	KT_EXPECT_EQ(a->oshp_calls, 0);
	KT_EXPECT_EQ(root_record.osc_control_set, 0u);
	KT_EXPECT_EQ(ktest_log_count("_OSC: not requesting control; platform does not support [SHPCHotplug]"),
		     refusals + 1);

	// No "_OSC": "OSHP" on the device's own object succeeds.
	host->node.object_count = 0;
	KT_EXPECT_EQ(acpi_get_hp_hw_control_from_firmware(dev, ACPI_OSC_SHPC_HOTPLUG_CONTROL), 0);
	KT_EXPECT_EQ(a->oshp_calls, 1);
	// A failing "OSHP" is logged and the walk goes on to the root bridge.
	a->oshp_status = AE_ERROR;
	host->add("OSHP", 0, oshp_method);
	const unsigned long long seq = ktest_log_seq();
	KT_EXPECT_EQ(acpi_get_hp_hw_control_from_firmware(dev, ACPI_OSC_SHPC_HOTPLUG_CONTROL), 0);
	KT_EXPECT_EQ(ktest_log_records_since(seq, "acpi_run_oshp:\\_SB_.HPB0.SA__ OSHP fails=0x1"), 1);
	KT_EXPECT_EQ(host->oshp_calls, 1);
	// Nothing grants it: the root bridge ends the walk.
	host->oshp_status = AE_ERROR;
	ns.sb()->add("OSHP", 0, oshp_method);
	KT_EXPECT_EQ(acpi_get_hp_hw_control_from_firmware(dev, ACPI_OSC_SHPC_HOTPLUG_CONTROL), -ENODEV);
	KT_EXPECT_EQ(ns.sb()->oshp_calls, 0);
	list_del(&host->root_id.list);
	host->adev.driver_data = nullptr;
}

// A bus removed while an event still holds its bridge record, then built
// again: when the old record finally goes, the new contexts stay on the
// objects and the slot still takes ACPI events.
KTEST(acpiphp, a_bus_built_again_keeps_its_new_contexts)
{
	reset_fns();
	Namespace ns;
	KT_ASSERT(ns.ok());
	TestNode *a = ns.slot("SA__", 1, 0, true, 80);
	KT_ASSERT(a != nullptr);
	const unsigned int devfn = PCI_DEVFN(1, 0);
	Fn &f = add_fn(0, ON_ROOT, devfn, 0x020000, PCI_HEADER_TYPE_NORMAL, false);
	set_mem_bar(f, 0, 0x1000);
	a->fn = 0;
	struct acpiphp_bridge *old_bridge = nullptr;
	{
		Root first(ROOT, &ns.host()->adev);
		KT_ASSERT(first.bus() != nullptr);
		old_bridge = acpiphp_find_bridge(first.bus());
		KT_ASSERT(old_bridge != nullptr);
	}
	KT_EXPECT(old_bridge->is_going_away);
	Root root(ROOT, &ns.host()->adev);
	KT_ASSERT(root.bus() != nullptr);
	struct acpi_hotplug_context *hp = a->adev.hp;
	KT_ASSERT(hp != nullptr);
	KT_EXPECT(hp->notify != nullptr);
	acpiphp_put_bridge(old_bridge);
	KT_EXPECT(a->adev.hp == hp);
	KT_EXPECT_EQ(refcount_of(a), 1u);

	f.present = true;
	a->sta = STA_ON;
	notify(a, ACPI_NOTIFY_BUS_CHECK);
	KT_ASSERT(root.dev(ROOT, devfn) != nullptr);
	KT_EXPECT(root.dev(ROOT, devfn)->is_added);
}

// Attaching objects in a scan: the status record is "_STA"'s low word
// bit for bit, and reading it changes nothing else; an object neither
// present nor functional is no longer initialised and nothing below it is
// attached; a new object's power state is read from "_PSC" (its parent's
// without managed power, D0 when nothing says otherwise, without running
// "_PS0"; a failing "_PSC" leaves its power unmanaged); a trim switches
// an object off and leaves it neither initialised nor visited.
KTEST(acpi_scan_hp, attach_reads_status_and_power)
{
	Namespace ns;
	KT_ASSERT(ns.ok());
	TestNode *parent = ns.slot("SP__", 1, 0, false, 0);
	KT_ASSERT(parent != nullptr);

	parent->sta = 0x11f; // a reserved bit too
	parent->adev.flags.initialized = 1;
	KT_ASSERT_EQ(acpi_bus_get_status(&parent->adev), 0);
	u32 stored = 0;
	memcpy(&stored, &parent->adev.status, sizeof(stored));
	KT_EXPECT_EQ(stored, 0x11fu);
	KT_EXPECT(parent->adev.status.battery_present);
	parent->sta = 0;
	KT_ASSERT_EQ(acpi_bus_get_status(&parent->adev), 0);
	KT_EXPECT(parent->adev.flags.initialized);
	KT_EXPECT(!acpi_device_is_present(&parent->adev));
	KT_EXPECT(!parent->adev.flags.initialized);

	struct row {
		const char *name;
		bool ps0;
		bool psc;
		u64 psc_value;
		acpi_status psc_status;
		bool manageable;
		int state;
	};
	const row rows[] = {
		{"PW0_", false, false, 0, AE_OK, false, ACPI_STATE_D0}, // the parent's state
		{"PW1_", true, false, 0, AE_OK, true, ACPI_STATE_D0},
		{"PW2_", true, true, 0, AE_OK, true, ACPI_STATE_D0},
		{"PW3_", true, true, 2, AE_OK, true, ACPI_STATE_D2},
		{"PW4_", true, true, 3, AE_OK, true, ACPI_STATE_D3_COLD},
		{"PW5_", true, true, 0, AE_ERROR, false, ACPI_STATE_UNKNOWN},
	};
	TestNode *children[sizeof(rows) / sizeof(rows[0])];
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		const row &r = rows[i];
		TestNode *t = children[i] = ns.slot(r.name, 0, i, false, 0, parent);
		KT_ASSERT(t != nullptr);
		t->sta = STA_ON;
		if (r.ps0) {
			t->add("_PS0", 0, ps0_method);
			t->add("_PS3", 0, ps3_method);
		}
		if (r.psc) {
			t->add("_PSC", 0, psc_method);
			t->psc = r.psc_value;
			t->psc_status = r.psc_status;
		}
	}

	// Absent: the children stay unattached.
	{
		AcpiScanLockGuard scan_guard;
		KT_EXPECT_EQ(acpi_bus_scan(&parent->node), 0);
	}
	KT_EXPECT(!parent->adev.flags.visited);
	for (TestNode *t : children)
		KT_EXPECT(!t->adev.flags.initialized && !t->adev.flags.visited);

	parent->sta = STA_ON;
	{
		AcpiScanLockGuard scan_guard;
		KT_EXPECT_EQ(acpi_bus_scan(&parent->node), 0);
	}
	KT_EXPECT(parent->adev.flags.initialized && parent->adev.flags.visited);
	KT_EXPECT_EQ(parent->adev.power.state, ACPI_STATE_D0);
	for (unsigned int i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
		const TestNode *t = children[i];
		KT_EXPECT(t->adev.flags.initialized && t->adev.flags.visited);
		KT_EXPECT_EQ(t->adev.flags.power_manageable, rows[i].manageable ? 1u : 0u);
		KT_EXPECT_EQ(t->adev.power.state, rows[i].state);
		KT_EXPECT_EQ(t->ps0_calls, 0);
	}

	{
		AcpiScanLockGuard scan_guard;
		acpi_bus_trim(&parent->adev);
	}
	KT_EXPECT(!parent->adev.flags.initialized && !parent->adev.flags.visited);
	KT_EXPECT_EQ(children[1]->ps3_calls, 1);
	KT_EXPECT_EQ(children[1]->adev.power.state, ACPI_STATE_D3_COLD);
	KT_EXPECT(!children[1]->adev.flags.initialized && !children[1]->adev.flags.visited);

	// No device object for the node and none can be made (its "_STA"
	// fails): nothing to scan.
	struct acpi_node_object failing_sta = {};
	memcpy(failing_sta.name, "_STA", ACPI_NAME_SIZE);
	failing_sta.type = ACPI_TYPE_INTEGER;
	failing_sta.method = [](struct acpi_namespace_node *, const struct acpi_object_list *,
				union acpi_object *) -> acpi_status { return AE_ERROR; };
	struct acpi_namespace_node bare = {};
	memcpy(bare.name, "BARE", ACPI_NAME_SIZE);
	bare.parent = &ns.host()->node;
	bare.objects = &failing_sta;
	bare.object_count = 1;
	AcpiScanLockGuard scan_guard;
	KT_EXPECT_EQ(acpi_bus_scan(&bare), -ENODEV);
}

// The generic "_OSC" call: the answer's first word, less the query bit,
// holds the errors; only masked capabilities may pass, and only for a
// query; an answer of another length, or none, is refused; success
// leaves a copy of the answer. The UUID text is checked and stored with
// its first three groups reversed.
KTEST(acpi_scan_hp, osc_answers)
{
	Namespace ns;
	KT_ASSERT(ns.ok());
	TestNode *host = ns.host();
	host->add("_OSC", 0, scripted_osc_method);
	constexpr char uuid_text[] = "33DB4D5B-1FF7-401C-9657-7441C03DD766";
	const struct {
		u32 query;
		u32 first;
		u32 length;
		acpi_status status;
	} rows[] = {
		{0, 0, 12, AE_OK},
		{ACPI_OSC_QUERY, ACPI_OSC_QUERY, 12, AE_OK},
		{ACPI_OSC_QUERY, ACPI_OSC_CAPABILITIES_MASKED, 12, AE_OK},
		{0, ACPI_OSC_CAPABILITIES_MASKED, 12, AE_SUPPORT},
		{ACPI_OSC_QUERY, ACPI_OSC_CAPABILITIES_MASKED | ACPI_OSC_REQUEST_FAILED, 12, AE_ERROR},
		{0, ACPI_OSC_REQUEST_FAILED, 12, AE_ERROR},
		{ACPI_OSC_QUERY, ACPI_OSC_INVALID_UUID, 12, AE_ERROR},
		{0, ACPI_OSC_INVALID_REVISION, 12, AE_ERROR},
		{0, 0, 8, AE_TYPE},
		{0, 0, 0, AE_NULL_OBJECT},
	};
	for (const auto &r : rows) {
		host->osc_first = r.first;
		host->osc_length = r.length;
		u32 cap[3] = {r.query, 0x1f, 0x15};
		struct acpi_osc_context context = {uuid_text, 1, {sizeof(cap), cap}, {sizeof(cap), cap}};
		KT_EXPECT_EQ(acpi_run_osc(&host->node, &context), r.status);
		if (r.status != AE_OK) {
			KT_EXPECT(context.ret.pointer == nullptr && context.ret.length == 0);
			continue;
		}
		KT_ASSERT(context.ret.pointer != nullptr && context.ret.pointer != host->osc_reply);
		KT_EXPECT_EQ(context.ret.length, sizeof(cap));
		u32 words[3];
		memcpy(words, context.ret.pointer, sizeof(words));
		kfree(context.ret.pointer);
		KT_EXPECT_EQ(words[0], r.first);
		KT_EXPECT_EQ(words[2], 0x15u);
	}
	const int calls = host->osc_calls;
	struct acpi_osc_context bad = {"33DB4D5B-1FF7-401C-9657-7441C03DD76", 1, {0, nullptr}, {0, nullptr}};
	KT_EXPECT_EQ(acpi_run_osc(&host->node, &bad), AE_ERROR);
	KT_EXPECT_EQ(acpi_run_osc(&host->node, nullptr), AE_ERROR);
	KT_EXPECT_EQ(host->osc_calls, calls);

	u8 uuid[16];
	KT_ASSERT_EQ(acpi_str_to_uuid(uuid_text, uuid), AE_OK);
	constexpr u8 expected[16] = {0x5b, 0x4d, 0xdb, 0x33, 0xf7, 0x1f, 0x1c, 0x40,
				     0x96, 0x57, 0x74, 0x41, 0xc0, 0x3d, 0xd7, 0x66};
	KT_EXPECT(!memcmp(uuid, expected, sizeof(uuid)));
	for (const char *text : {"33DB4D5B-1FF7-401C-9657-7441C03DD76", "33DB4D5B-1FF7-401C-9657-7441C03DD7661",
				 "33DB4D5B_1FF7-401C-9657-7441C03DD766", "33DB4D5G-1FF7-401C-9657-7441C03DD766"})
		KT_EXPECT_EQ(acpi_str_to_uuid(text, uuid), AE_BAD_PARAMETER);
}

// With "acpiphp.disable" no bridge is built for a bus with ACPI slots.
KTEST_MANUAL(acpiphp_disabled, no_bridges_are_built)
{
	if (!acpiphp_disabled)
		KT_SKIP("acpiphp.disable is not set");
	reset_fns();
	Namespace ns;
	KT_ASSERT(ns.ok());
	TestNode *a = ns.slot("SA__", 1, 0, true, 71);
	KT_ASSERT(a != nullptr);
	Root root(ROOT, &ns.host()->adev);
	KT_ASSERT(root.bus() != nullptr);
	KT_EXPECT(acpiphp_find_bridge(root.bus()) == nullptr);
	KT_EXPECT(a->adev.hp == nullptr);
	KT_EXPECT(ns.host()->adev.hp == nullptr);
}
