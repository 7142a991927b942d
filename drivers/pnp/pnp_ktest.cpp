// The PnP layer against a protocol of the tests' own, whose get, set and
// disable only count: protocol numbers, attach and binding, automatic
// configuration with the preference orders and the reserved tables, the
// sysfs files and their commands, and the system-board reservations.
#include "../../kernel/resource_listing.h"

#include <varno/errno.h>
#include <varno/ioport.h>
#include <varno/ktest.h>
#include <varno/ktest_files.h>
#include <varno/ktest_kthread.h>
#include <varno/ktest_pnp.h>
#include <varno/ktest_sysfs.h>
#include <varno/pnp.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

namespace {

struct ProbeSeen {
	int probes;
	int active_at_probe;
	const struct pnp_device_id *id;
} probe_seen;

int recording_probe(struct pnp_dev *dev, const struct pnp_device_id *id)
{
	probe_seen.probes++;
	probe_seen.active_at_probe = dev->active;
	probe_seen.id = id;
	return 0;
}

constinit const struct pnp_device_id ktest_ids[] = {
	{"KTS0cXX", 1},
	{"KTS0c01", 2},
	{"", 0},
};

// A driver registered for a scope.
class TestDriver {
public:
	explicit TestDriver(unsigned int flags)
	{
		probe_seen = {};
		drv_.name = "pnp_ktest";
		drv_.id_table = ktest_ids;
		drv_.flags = flags;
		drv_.probe = recording_probe;
		registered_ = pnp_register_driver(&drv_) == 0;
	}
	~TestDriver()
	{
		if (registered_)
			pnp_unregister_driver(&drv_);
	}
	TestDriver(const TestDriver &) = delete;
	TestDriver &operator=(const TestDriver &) = delete;
	bool ok() const { return registered_; }
	struct pnp_driver *get() { return &drv_; }

private:
	struct pnp_driver drv_ = {};
	bool registered_ = false;
};

// Adds a device of the protocol whose current resources are ports
// first..last, so that automatic configuration finds them taken.
bool add_port_holder(PnpTestProtocol &protocol, const char *id, resource_size_t first, resource_size_t last)
{
	struct pnp_dev *holder = protocol.alloc(id);
	if (!holder)
		return false;
	if (!pnp_add_io_resource(holder, first, last, 0) || pnp_add_device(holder) != 0) {
		put_device(&holder->dev);
		return false;
	}
	return true;
}

template <size_t N>
pnp_irq_mask_t irq_map(const unsigned (&irqs)[N])
{
	pnp_irq_mask_t map{};
	for (unsigned irq : irqs)
		pnp_irq_mask_set(map, irq);
	return map;
}

} // namespace

KTEST(pnp, id_chain_matches_by_vendor_exactly_and_digits_ignoring_case)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	PnpTestDevice dev(protocol, "PNP0C01");
	KT_ASSERT(dev);
	KT_ASSERT(pnp_add_id(dev, "PNP0C02"));
	KT_EXPECT_STREQ(dev->id->id, "PNP0c01");
	struct Case {
		const char *id;
		int match;
	};
	constexpr Case cases[] = {
		{"PNP0c01", 1}, {"PNP0CXX", 1}, {"PNP0c02", 1}, {"pnp0c01", 0}, {"PNP0c0", 0},
		{"PNP0c011", 0}, {"ANYDEVS", 1}, {"PNP0c03", 0},
	};
	for (const Case &c : cases)
		KT_EXPECT_EQ(compare_pnp_id(dev->id, c.id), c.match);
	KT_EXPECT_EQ(compare_pnp_id(dev->id, nullptr), 0);
}

KTEST(pnp, protocol_takes_the_smallest_unused_number)
{
	// Protocols of the platform may hold the lowest numbers already.
	PnpTestProtocol a, b;
	KT_ASSERT(a.ok() && b.ok());
	KT_EXPECT_EQ(b.get()->number, static_cast<u8>(a.get()->number + 1));
	PnpTestProtocol c;
	KT_ASSERT(c.ok());
	KT_EXPECT_EQ(c.get()->number, static_cast<u8>(b.get()->number + 1));
	char name[8];
	snprintf(name, sizeof(name), "pnp%d", c.get()->number);
	KT_EXPECT_STREQ(dev_name(&c.get()->dev), name);
}

KTEST(pnp, protocol_registered_between_two_others_takes_the_gap)
{
	PnpTestProtocol a;
	KT_ASSERT(a.ok());
	PnpTestProtocol middle;
	KT_ASSERT(middle.ok());
	PnpTestProtocol c;
	KT_ASSERT(c.ok());
	const u8 gap = middle.get()->number;
	middle.finish();
	PnpTestProtocol d;
	KT_ASSERT(d.ok());
	KT_EXPECT_EQ(gap, static_cast<u8>(a.get()->number + 1));
	KT_EXPECT_EQ(c.get()->number, static_cast<u8>(a.get()->number + 2));
	KT_EXPECT_EQ(d.get()->number, gap);
}

namespace {

void release_blocker(struct device *) {}

bool protocol_listed(const struct pnp_protocol *wanted)
{
	SpinLockGuard guard(pnp_lock);
	const struct pnp_protocol *protocol;
	list_for_each_entry(protocol, &pnp_protocols, protocol_list)
		if (protocol == wanted)
			return true;
	return false;
}

} // namespace

// A protocol whose device cannot be registered (its name is taken) is
// taken off the protocol list and its device's reference dropped, so its
// back end may free the record.
KTEST(pnp, failed_protocol_registration_leaves_it_unlisted_and_unreferenced)
{
	u8 number;
	{
		PnpTestProtocol next;
		KT_ASSERT(next.ok());
		number = next.get()->number;
	}
	struct device blocker = {};
	device_initialize(&blocker);
	blocker.release = release_blocker;
	ScopeExit put_blocker([&blocker] { put_device(&blocker); });
	KT_ASSERT_EQ(dev_set_name(&blocker, "pnp%d", number), 0);
	KT_ASSERT_EQ(device_add(&blocker), 0);
	ScopeExit del_blocker([&blocker] { device_del(&blocker); });

	auto *protocol = static_cast<struct pnp_protocol *>(kzalloc(sizeof(struct pnp_protocol), GFP_KERNEL));
	KT_ASSERT(protocol);
	ScopeExit free_protocol([protocol] { kfree(protocol); });
	protocol->name = "ktest";
	KT_EXPECT_EQ(pnp_register_protocol(protocol), -EEXIST);
	const bool listed = protocol_listed(protocol);
	if (listed) {
		// Keep the record off the list before it is freed.
		SpinLockGuard guard(pnp_lock);
		list_del(&protocol->protocol_list);
	}
	KT_EXPECT(!listed);
	KT_EXPECT_EQ(atomic_read(&protocol->dev.kobj.kref.refcount), 0);
}

KTEST(pnp, second_attach_without_detach_is_busy)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	struct pnp_dev *dev = protocol.alloc("KTS0001");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(pnp_add_device(dev), 0);
	KT_EXPECT_EQ(pnp_device_attach(dev), 0);
	KT_EXPECT_EQ(pnp_device_attach(dev), -EBUSY);
	pnp_device_detach(dev);
	KT_EXPECT_EQ(pnp_device_attach(dev), 0);
	pnp_device_detach(dev);
}

KTEST(pnp, device_added_twice_to_a_card_less_list_is_refused_for_a_card_device)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	PnpTestDevice dev(protocol, "KTS0001");
	KT_ASSERT(dev);
	struct pnp_card card = {};
	dev->card = &card;
	KT_EXPECT_EQ(pnp_add_device(dev), -EINVAL);
	dev->card = nullptr;
}

// A never-added device that a case adds after all leaves its fixture to
// the protocol's removal, which drops its one reference; the fixture does
// not drop it a second time.
KTEST(pnp, a_never_added_device_that_is_added_is_released_once)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	struct pnp_dev *held;
	int references;
	{
		PnpTestDevice dev(protocol, "KTS0a01");
		KT_ASSERT(dev);
		KT_ASSERT_EQ(pnp_add_device(dev), 0);
		held = dev;
		get_device(&held->dev);
		references = atomic_read(&held->dev.kobj.kref.refcount);
	}
	ScopeExit put_held([held] { put_device(&held->dev); });
	KT_EXPECT_EQ(atomic_read(&held->dev.kobj.kref.refcount), references);
	protocol.finish();
	KT_EXPECT_EQ(atomic_read(&held->dev.kobj.kref.refcount), 1);
}

KTEST(pnp, keep_resources_driver_binds_an_inactive_device_without_activating)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	TestDriver driver(PNP_DRIVER_KEEP_RESOURCES);
	KT_ASSERT(driver.ok());
	struct pnp_dev *dev = protocol.alloc("KTS0c01");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(pnp_add_device(dev), 0);
	KT_EXPECT_EQ(probe_seen.probes, 1);
	KT_EXPECT_EQ(probe_seen.active_at_probe, 0);
	KT_EXPECT_EQ(pnp_test_calls.sets, 0);
	KT_EXPECT(dev->driver == driver.get());
	KT_EXPECT_EQ(dev->status, PNP_STATUS_ATTACHED);
	// The first entry of the table that matches is handed to probe.
	KT_ASSERT(probe_seen.id);
	KT_EXPECT_EQ(probe_seen.id->driver_data, 1UL);
}

KTEST(pnp, binding_activates_through_the_protocol_and_unbinding_disables)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	struct pnp_dev *dev = protocol.alloc("KTS0c02");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(pnp_register_port_resource(dev, 0, 0xe820, 0xe820, 0, 8, PNP_PORT_16BIT), 0);
	KT_ASSERT_EQ(pnp_add_device(dev), 0);
	{
		TestDriver driver(0);
		KT_ASSERT(driver.ok());
		KT_EXPECT_EQ(probe_seen.probes, 1);
		KT_EXPECT_EQ(probe_seen.active_at_probe, 1);
		KT_EXPECT_EQ(pnp_test_calls.sets, 1);
		struct resource *res = pnp_get_resource(dev, RESF_IO, 0);
		KT_ASSERT(res);
		KT_EXPECT_EQ(res->start, 0xe820ULL);
		KT_EXPECT_EQ(res->end, 0xe827ULL);
		KT_EXPECT(res->flags & RESF_AUTO);
	}
	// Unbinding detached and disabled it, dropping what was assigned.
	KT_EXPECT_EQ(dev->active, 0);
	KT_EXPECT_EQ(pnp_test_calls.disables, 1);
	KT_EXPECT_EQ(dev->status, PNP_STATUS_READY);
	KT_EXPECT(!pnp_get_resource(dev, RESF_IO, 0));
}

KTEST(pnp, failed_activation_leaves_the_device_unbound_and_ready)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	pnp_test_calls.set_result = -EIO;
	struct pnp_dev *dev = protocol.alloc("KTS0c02");
	KT_ASSERT(dev);
	KT_ASSERT_EQ(pnp_add_device(dev), 0);
	TestDriver driver(0);
	KT_ASSERT(driver.ok());
	KT_EXPECT_EQ(probe_seen.probes, 0);
	KT_EXPECT(!dev->driver);
	KT_EXPECT_EQ(dev->status, PNP_STATUS_READY);
	KT_EXPECT_EQ(dev->active, 0);
}

KTEST(pnp, reserved_irqs_are_skipped_in_the_preference_order)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	PnpTestDevice dev(protocol, "KTS0003");
	KT_ASSERT(dev);
	// 7 is reserved, 5 is left (QEMU's parallel port takes 7), 10 is
	// reserved.
	constexpr unsigned irqs[] = {7, 5, 10};
	const pnp_irq_mask_t map = irq_map(irqs);
	KT_ASSERT_EQ(pnp_register_irq_resource(dev, 0, &map, PNP_IRQ_HIGHEDGE), 0);
	int saved[16];
	memcpy(saved, pnp_reserve_irq, sizeof(saved));
	ScopeExit restore([&saved] { memcpy(pnp_reserve_irq, saved, sizeof(saved)); });
	pnp_reserve_irq[0] = 7;
	pnp_reserve_irq[1] = 10;
	KT_ASSERT_EQ(pnp_auto_config_dev(dev), 0);
	struct resource *res = pnp_get_resource(dev, RESF_IRQ, 0);
	KT_ASSERT(res);
	KT_EXPECT_EQ(res->start, 5ULL);
	KT_EXPECT_EQ(pnp_possible_config(dev, RESF_IRQ, 5, 1), 1);
	KT_EXPECT_EQ(pnp_possible_config(dev, RESF_IRQ, 6, 1), 0);
}

KTEST(pnp, irq_taken_by_other_devices_fails_the_set_unless_optional)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	struct pnp_dev *holder = protocol.alloc("KTS0004");
	KT_ASSERT(holder);
	KT_ASSERT(pnp_add_irq_resource(holder, 3, 0));
	KT_ASSERT(pnp_add_irq_resource(holder, 4, 0));
	KT_ASSERT_EQ(pnp_add_device(holder), 0);
	constexpr unsigned irqs[] = {3, 4};
	const pnp_irq_mask_t map = irq_map(irqs);
	struct Case {
		u8 flags;
		int result;
	};
	constexpr Case cases[] = {{0, -EBUSY}, {PNP_IRQ_OPTIONAL, 0}};
	for (const Case &c : cases) {
		PnpTestDevice dev(protocol, "KTS0005");
		KT_ASSERT(dev);
		KT_ASSERT_EQ(pnp_register_irq_resource(dev, 0, &map, c.flags), 0);
		KT_EXPECT_EQ(pnp_auto_config_dev(dev), c.result);
		struct resource *res = pnp_get_resource(dev, RESF_IRQ, 0);
		if (c.result == 0) {
			KT_ASSERT(res);
			KT_EXPECT(res->flags & RESF_DISABLED);
			KT_EXPECT_EQ(res->start, static_cast<resource_size_t>(-1));
		} else {
			KT_EXPECT(!res);
		}
	}
}

KTEST(pnp, port_search_steps_by_alignment_up_to_the_maximum)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	KT_ASSERT(add_port_holder(protocol, "KTS0006", 0xe900, 0xe96f));
	struct Case {
		resource_size_t max, align;
		int result;
		resource_size_t start;
	};
	constexpr Case cases[] = {
		{0xe980, 0x20, 0, 0xe980},
		{0xe960, 0x20, -EBUSY, 0},
		{0xe980, 0, -EBUSY, 0},
	};
	for (const Case &c : cases) {
		PnpTestDevice dev(protocol, "KTS0007");
		KT_ASSERT(dev);
		KT_ASSERT_EQ(pnp_register_port_resource(dev, 0, 0xe920, c.max, c.align, 16, 0), 0);
		KT_EXPECT_EQ(pnp_auto_config_dev(dev), c.result);
		struct resource *res = pnp_get_resource(dev, RESF_IO, 0);
		if (c.result == 0) {
			KT_ASSERT(res);
			KT_EXPECT_EQ(res->start, c.start);
			KT_EXPECT_EQ(res->end, c.start + 15);
		} else {
			KT_EXPECT(!res);
		}
	}
}

KTEST(pnp, dependent_sets_are_tried_in_order_and_hand_set_resources_stay)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	KT_ASSERT(add_port_holder(protocol, "KTS0008", 0xea00, 0xea0f));
	PnpTestDevice dev(protocol, "KTS0009");
	KT_ASSERT(dev);
	// A memory option without the writable bit, and a hand-set DMA.
	KT_ASSERT_EQ(pnp_register_mem_resource(dev, 0, 0xfeb00000, 0xfeb00000, 0, 0x1000, 0), 0);
	KT_ASSERT(pnp_add_dma_resource(dev, 3, 0));
	KT_ASSERT_EQ(pnp_register_dma_resource(dev, 0, 0x0a, 0), 0);
	KT_ASSERT_EQ(pnp_register_port_resource(dev, pnp_rules::dependent_option_flags(0, 0), 0xea00, 0xea00, 0, 16, 0),
		     0);
	KT_ASSERT_EQ(pnp_register_port_resource(dev, pnp_rules::dependent_option_flags(1, 1), 0xea40, 0xea40, 0, 16, 0),
		     0);
	dev->num_dependent_sets = 2;
	KT_ASSERT_EQ(pnp_auto_config_dev(dev), 0);
	struct resource *port = pnp_get_resource(dev, RESF_IO, 0);
	KT_ASSERT(port);
	KT_EXPECT_EQ(port->start, 0xea40ULL);
	struct resource *mem = pnp_get_resource(dev, RESF_MEM, 0);
	KT_ASSERT(mem);
	KT_EXPECT(mem->flags & RESF_READONLY);
	struct resource *dma = pnp_get_resource(dev, RESF_DMA, 0);
	KT_ASSERT(dma);
	KT_EXPECT_EQ(dma->start, 3ULL);
	KT_EXPECT(!(dma->flags & RESF_AUTO));
	KT_EXPECT(!pnp_get_resource(dev, RESF_DMA, 1));
}

namespace {

// A device "KTS0100" of the protocol, added, with its sysfs directory
// under the mount.
struct SysfsDevice {
	char path[96];
	struct pnp_dev *dev = nullptr;
	bool add(PnpTestProtocol &protocol, const char *mount)
	{
		dev = protocol.alloc("KTS0100");
		if (!dev)
			return false;
		snprintf(path, sizeof(path), "%s/bus/pnp/devices/%s", mount, dev_name(&dev->dev));
		return pnp_add_device(dev) == 0;
	}
	long read(const char *file, char *buf, unsigned long len)
	{
		char name[128];
		snprintf(name, sizeof(name), "%s/%s", path, file);
		memset(buf, 0, len);
		return ktest_read_file(name, buf, len - 1);
	}
	long write(const char *text)
	{
		char name[128];
		snprintf(name, sizeof(name), "%s/resources", path);
		KernelAddrLimitGuard kds;
		return ktest_write_text(name, text);
	}
};

} // namespace

KTEST(pnp_sysfs, set_command_fills_an_inactive_device_and_resources_shows_it)
{
	KtestSysfsMount sysfs("/kpnp_sys");
	KT_ASSERT(sysfs.mounted());
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	SysfsDevice d;
	KT_ASSERT(d.add(protocol, "/kpnp_sys"));
	KT_ASSERT(pnp_add_id(d.dev, "KTS0101"));
	char buf[256];
	KT_EXPECT_EQ(d.read("id", buf, sizeof(buf)), 16);
	KT_EXPECT_STREQ(buf, "KTS0100\nKTS0101\n");
	constexpr char command[] = "  SET io 0x3f8-0x3ff irq 4";
	KT_EXPECT_EQ(d.write(command), static_cast<long>(strlen(command)));
	KT_ASSERT(d.read("resources", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "state = disabled\nio 0x3f8-0x3ff\nirq 4\n");
	KT_EXPECT_EQ(d.write("set io 0x300 dma 010"), 20);
	KT_ASSERT(d.read("resources", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "state = disabled\nio 0x300-0x300\ndma 8\n");
	KT_EXPECT_EQ(d.write("clear"), 5);
	KT_ASSERT(d.read("resources", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "state = disabled\n");
	// An unknown command does nothing and reports the whole count.
	KT_EXPECT_EQ(d.write("frobnicate"), 10);
	KT_EXPECT_EQ(d.write("get"), 3);
	KT_EXPECT_EQ(pnp_test_calls.gets, 1);
}

KTEST(pnp_sysfs, commands_on_an_attached_device_are_busy_and_auto_on_active_is_a_no_op)
{
	KtestSysfsMount sysfs("/kpnp_sys");
	KT_ASSERT(sysfs.mounted());
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	SysfsDevice d;
	KT_ASSERT(d.add(protocol, "/kpnp_sys"));
	KT_ASSERT_EQ(pnp_register_port_resource(d.dev, 0, 0xeb00, 0xeb00, 0, 4, 0), 0);
	KT_EXPECT_EQ(d.write("activate"), 8);
	KT_EXPECT_EQ(d.dev->active, 1);
	KT_EXPECT_EQ(pnp_test_calls.sets, 1);
	char buf[256];
	KT_ASSERT(d.read("resources", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "state = active\nio 0xeb00-0xeb03\n");
	KT_EXPECT_EQ(d.write("auto"), 4);
	KT_ASSERT(d.read("resources", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "state = active\nio 0xeb00-0xeb03\n");
	KT_ASSERT_EQ(pnp_device_attach(d.dev), 0);
	KT_EXPECT_EQ(d.write("disable"), -EBUSY);
	pnp_device_detach(d.dev);
	KT_EXPECT_EQ(d.dev->active, 0);
	KT_EXPECT_EQ(pnp_test_calls.disables, 1);
}

namespace {

struct ClearWriter {
	SysfsDevice *device;
	long result;
	atomic_t done;
};

int clear_writer(void *arg)
{
	auto *w = static_cast<ClearWriter *>(arg);
	w->result = w->device->write("clear");
	atomic_set(&w->done, 1);
	ktest_sleep_until_stopped();
	return 0;
}

bool has_mutex_waiter(struct mutex *m)
{
	return READ_ONCE(m->wait_list.next) != &m->wait_list;
}

} // namespace

// A command changes the resource list only under pnp_res_mutex: while the
// mutex is held elsewhere, "clear" waits and the list stays whole.
KTEST(pnp_sysfs, resources_command_waits_for_the_resource_mutex)
{
	KtestSysfsMount sysfs("/kpnp_sys");
	KT_ASSERT(sysfs.mounted());
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	SysfsDevice d;
	KT_ASSERT(d.add(protocol, "/kpnp_sys"));
	KT_ASSERT(pnp_add_io_resource(d.dev, 0x300, 0x307, 0));
	ClearWriter w = {&d, 0, ATOMIC_INIT(0)};
	struct task_struct *task;
	{
		MutexGuard guard(pnp_res_mutex);
		task = kthread_create(clear_writer, &w, "kpnp_clear");
		KT_ASSERT(!IS_ERR(task));
		get_task_struct(task);
		wake_up_process(task);
		// Either the writer sleeps on the mutex, or it got past it.
		ktest_wait_until([&w] { return atomic_read(&w.done) || has_mutex_waiter(&pnp_res_mutex); });
		KT_EXPECT_EQ(atomic_read(&w.done), 0);
		KT_EXPECT(pnp_get_resource(d.dev, RESF_IO, 0) != nullptr);
	}
	ktest_wait_until([&w] { return atomic_read(&w.done) != 0; });
	kthread_stop(task);
	put_task_struct(task);
	KT_EXPECT_EQ(w.result, 5);
	KT_EXPECT(pnp_get_resource(d.dev, RESF_IO, 0) == nullptr);
}

KTEST(pnp_sysfs, options_show_sets_priorities_and_irq_lists)
{
	KtestSysfsMount sysfs("/kpnp_sys");
	KT_ASSERT(sysfs.mounted());
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	SysfsDevice d;
	KT_ASSERT(d.add(protocol, "/kpnp_sys"));
	constexpr unsigned irqs[] = {2, 5, 9};
	const pnp_irq_mask_t map = irq_map(irqs);
	KT_ASSERT_EQ(pnp_register_irq_resource(d.dev, 0, &map, PNP_IRQ_HIGHEDGE | PNP_IRQ_OPTIONAL), 0);
	KT_ASSERT_EQ(pnp_register_port_resource(d.dev, pnp_rules::dependent_option_flags(0, 0), 0x220, 0x280, 8,
						16, PNP_PORT_16BIT),
		     0);
	KT_ASSERT_EQ(pnp_register_dma_resource(d.dev, pnp_rules::dependent_option_flags(1, 2), 0x0a,
					       PNP_DMA_MASTER | 0x40 | 1),
		     0);
	KT_ASSERT_EQ(pnp_register_mem_resource(d.dev, pnp_rules::dependent_option_flags(1, 2), 0xc8000, 0xcffff,
					       0x800, 0x800, PNP_MEM_WRITEABLE | 0x18),
		     0);
	char buf[512];
	KT_ASSERT(d.read("options", buf, sizeof(buf)) > 0);
	KT_EXPECT_STREQ(buf, "irq 2/9,5,2/9 High-Edge (optional)\n"
			     "Dependent: 00 - Priority preferred\n"
			     "  port 0x220-0x280, align 0x7, size 0x10, 16-bit address decoding\n"
			     "Dependent: 01 - Priority functional\n"
			     "  dma 1,3 8-bit&16-bit master type-A\n"
			     "  Memory 0xc8000-0xcffff, align 0x800, size 0x800, writeable, 32-bit\n");
}

KTEST(pnp_sysfs, resource_list_longer_than_a_page_ends_at_the_last_whole_line)
{
	KtestSysfsMount sysfs("/kpnp_sys");
	KT_ASSERT(sysfs.mounted());
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	SysfsDevice d;
	KT_ASSERT(d.add(protocol, "/kpnp_sys"));
	// "io" and " 0x1000-0x1000\n" are two pieces of 17 bytes together:
	// 300 of them pass a page, and the text stops after a whole piece.
	for (int i = 0; i < 300; i++)
		KT_ASSERT(pnp_add_io_resource(d.dev, 0x1000, 0x1000, 0));
	auto *buf = static_cast<char *>(kzalloc(8192, GFP_KERNEL));
	KT_ASSERT(buf);
	ScopeExit free_buf([buf] { kfree(buf); });
	const long n = d.read("resources", buf, 8192);
	KT_ASSERT(n > 0);
	KT_EXPECT(n < 4096);
	KT_EXPECT(n >= 4096 - 17);
	const long tail = (n - 17) % 17;
	KT_EXPECT(tail == 0 || tail == 2);
	KT_EXPECT_EQ(buf[n - 1], tail == 0 ? '\n' : 'o');
	KT_EXPECT_EQ(strncmp(buf, "state = disabled\nio 0x1000-0x1000\n", 34), 0);
}

namespace {

// The I/O resource starting at `start` with the name `name`, at any depth
// of the tree.
struct resource *io_resource_named(resource_size_t start, const char *name)
{
	resource_list_lock();
	ScopeExit unlock([] { resource_list_unlock(); });
	for (struct resource *p = ioport_resource.child; p; p = resource_list_next(p))
		if (p->start == start && p->name && strcmp(p->name, name) == 0)
			return p;
	return nullptr;
}

} // namespace

KTEST(pnp_system, reserves_ranges_above_the_pc_devices_without_marking_them_busy)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	struct pnp_dev *dev = protocol.alloc("PNP0C02");
	KT_ASSERT(dev);
	KT_ASSERT(pnp_add_io_resource(dev, 0x20, 0x21, 0));
	KT_ASSERT(pnp_add_io_resource(dev, 0xec00, 0xec0f, 0));
	// Busy already: reserving it fails, and the driver binds all the same.
	struct resource *taken = request_mem_region(0xfeb40000, 0x1000, "pnp ktest");
	KT_ASSERT(taken);
	ScopeExit release([] { release_mem_region(0xfeb40000, 0x1000); });
	KT_ASSERT(pnp_add_mem_resource(dev, 0xfeb40000, 0xfeb4ffff, 0));
	dev->active = 1;
	const int refused = ktest_log_count("could not be reserved");
	KT_ASSERT_EQ(pnp_add_device(dev), 0);
	KT_EXPECT(dev->driver != nullptr);
	char name[16];
	snprintf(name, sizeof(name), "pnp %s", dev_name(&dev->dev));
	// The reservation may sit inside a host bridge's window.
	struct resource *reserved = io_resource_named(0xec00, name);
	KT_ASSERT(reserved);
	KT_EXPECT_EQ(reserved->end, 0xec0fULL);
	KT_EXPECT(!(reserved->flags & RESF_BUSY));
	KT_EXPECT(io_resource_named(0x20, name) == nullptr);
	KT_EXPECT_EQ(ktest_log_count("could not be reserved"), refused + 1);
	// Not busy: a driver can still claim a piece of the reserved range.
	struct resource *piece = request_region(0xec04, 4, "pnp ktest piece");
	KT_EXPECT(piece != nullptr);
	if (piece)
		release_region(0xec04, 4);
	KT_EXPECT_EQ(pnp_test_calls.sets, 0);
}

namespace {

struct CardSeen {
	int probes;
	int removes;
	unsigned long entry;
	struct pnp_dev *claimed;
	struct pnp_dev *second;
} card_seen;

int card_driver_probe(struct pnp_card_link *link, const struct pnp_card_device_id *id)
{
	card_seen.probes++;
	card_seen.entry = id->driver_data;
	card_seen.claimed = pnp_request_card_device(link, "KTS0201", nullptr);
	// The one device of that id is claimed already.
	card_seen.second = pnp_request_card_device(link, "KTS0201", nullptr);
	return card_seen.claimed ? 0 : -ENODEV;
}

void card_driver_remove(struct pnp_card_link *) { card_seen.removes++; }

constinit const struct pnp_card_device_id ktest_card_ids[] = {
	{"KTC0001", 1, {{"KTS0201"}, {"KTS0299"}}},
	{"KTC0001", 2, {{"KTS0201"}, {"KTS0202"}}},
	{"", 0, {}},
};

// A card "KTC0001" numbered number on the protocol holding *a ("KTS0201")
// and *b ("KTS0202"), the card itself not added yet; nullptr when any of
// it could not be made.
struct pnp_card *two_device_card(PnpTestProtocol &protocol, int number, struct pnp_dev **a, struct pnp_dev **b)
{
	struct pnp_card *card = pnp_alloc_card(protocol.get(), number, "KTC0001");
	if (!card)
		return nullptr;
	*a = protocol.alloc("KTS0201");
	*b = protocol.alloc("KTS0202");
	if (!*a || !*b || pnp_add_card_device(card, *a) || pnp_add_card_device(card, *b))
		return nullptr;
	return card;
}

} // namespace

KTEST(pnp_card, card_driver_skips_entries_naming_a_missing_device_and_claims_through_its_link)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	struct pnp_dev *a, *b;
	struct pnp_card *card = two_device_card(protocol, 3, &a, &b);
	KT_ASSERT(card);
	KT_EXPECT_EQ(pnp_add_device(a), -EINVAL);
	KT_ASSERT_EQ(pnp_add_card(card), 0);
	char name[16];
	snprintf(name, sizeof(name), "%02x:03.00", protocol.get()->number);
	KT_EXPECT_STREQ(dev_name(&a->dev), name);
	card_seen = {};
	struct pnp_card_driver drv = {};
	drv.name = "pnp_ktest_card";
	drv.id_table = ktest_card_ids;
	drv.flags = PNP_DRIVER_KEEP_RESOURCES;
	drv.probe = card_driver_probe;
	drv.remove = card_driver_remove;
	KT_ASSERT_EQ(pnp_register_card_driver(&drv), 0);
	KT_EXPECT_EQ(card_seen.probes, 1);
	KT_EXPECT_EQ(card_seen.entry, 2UL);
	KT_EXPECT(card_seen.claimed == a);
	KT_EXPECT(card_seen.second == nullptr);
	KT_EXPECT(a->driver == &drv.link);
	KT_EXPECT(a->card_link != nullptr);
	KT_EXPECT(b->driver == nullptr);
	// The embedded driver has no id table: it never takes a device alone.
	KT_EXPECT(drv.link.id_table == nullptr);
	pnp_unregister_card_driver(&drv);
	KT_EXPECT_EQ(card_seen.removes, 1);
	KT_EXPECT(a->card_link == nullptr);
	KT_EXPECT(a->driver == nullptr);
	KT_EXPECT_EQ(a->status, PNP_STATUS_READY);
	pnp_remove_card(card);
	KT_EXPECT(list_empty(&protocol.get()->devices));
	KT_EXPECT(list_empty(&protocol.get()->cards));
}

namespace {

struct pnp_dev *bind_refused_claim;

int claim_once_probe(struct pnp_card_link *link, const struct pnp_card_device_id *)
{
	bind_refused_claim = pnp_request_card_device(link, "KTS0201", nullptr);
	return bind_refused_claim ? 0 : -ENODEV;
}

} // namespace

// The bus probe takes the device (attached, activated, its driver set)
// but binding it fails: the claim hands all of it back.
KTEST(pnp_card, claim_whose_binding_fails_leaves_the_device_unbound_ready_and_disabled)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	struct pnp_dev *a, *b;
	struct pnp_card *card = two_device_card(protocol, 4, &a, &b);
	KT_ASSERT(card);
	KT_ASSERT_EQ(pnp_add_card(card), 0);
	ScopeExit remove_card([card] { pnp_remove_card(card); });
	// A "driver" entry already in the device's directory makes the
	// binding's link fail.
	KT_ASSERT_EQ(sysfs_create_link(&a->dev.kobj, &b->dev.kobj, "driver"), 0);
	ScopeExit remove_link([a] { sysfs_remove_link(&a->dev.kobj, "driver"); });
	bind_refused_claim = nullptr;
	pnp_test_calls = {};
	struct pnp_card_driver drv = {};
	drv.name = "pnp_ktest_card";
	drv.id_table = ktest_card_ids;
	drv.probe = claim_once_probe;
	drv.remove = card_driver_remove;
	KT_ASSERT_EQ(pnp_register_card_driver(&drv), 0);
	ScopeExit unregister([&drv] { pnp_unregister_card_driver(&drv); });
	KT_EXPECT(bind_refused_claim == nullptr);
	// The bus probe did activate it before the binding failed.
	KT_EXPECT_EQ(pnp_test_calls.sets, 1);
	KT_EXPECT(a->driver == nullptr);
	KT_EXPECT(a->dev.driver == nullptr);
	KT_EXPECT(a->card_link == nullptr);
	KT_EXPECT_EQ(a->status, PNP_STATUS_READY);
	KT_EXPECT_EQ(a->active, 0);
	KT_EXPECT_EQ(pnp_test_calls.disables, 1);
}

KTEST(pnp_card, request_from_a_device_of_another_card_finds_nothing)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	struct pnp_card *card = pnp_alloc_card(protocol.get(), 1, "KTC0002");
	KT_ASSERT(card);
	ScopeExit put([card] { put_device(&card->dev); });
	PnpTestDevice stray(protocol, "KTS0201");
	KT_ASSERT(stray);
	struct pnp_card_driver drv = {};
	struct pnp_card_link link = {card, &drv, nullptr, {PMEV_ON}};
	KT_EXPECT(pnp_request_card_device(&link, "KTS0201", stray) == nullptr);
	KT_EXPECT(pnp_request_card_device(&link, nullptr, nullptr) == nullptr);
	KT_EXPECT(pnp_request_card_device(nullptr, "KTS0201", nullptr) == nullptr);
}

namespace {

// The option at index of the device's list.
struct pnp_option *option_at(struct pnp_dev *dev, unsigned int index)
{
	struct pnp_option *option;
	list_for_each_entry(option, &dev->options, list)
		if (index-- == 0)
			return option;
	return nullptr;
}

unsigned int option_count(struct pnp_dev *dev)
{
	unsigned int n = 0;
	struct pnp_option *option;
	list_for_each_entry(option, &dev->options, list)
		n++;
	return n;
}

} // namespace

KTEST(pnp_quirks, sound_card_option_lists_are_repaired_when_added)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	const unsigned set0 = pnp_rules::dependent_option_flags(0, 0);
	const unsigned set1 = pnp_rules::dependent_option_flags(1, 1);

	// The third port of each set, a single address, gets 0x70 more room.
	struct pnp_dev *sb16 = protocol.alloc("CTL0031");
	KT_ASSERT(sb16);
	constexpr resource_size_t sb16_ports[] = {0x220, 0x330, 0x388};
	for (resource_size_t base : sb16_ports)
		KT_ASSERT_EQ(pnp_register_port_resource(sb16, set0, base, base, 1, 4, 0), 0);
	KT_ASSERT_EQ(pnp_add_device(sb16), 0);
	KT_EXPECT_EQ(option_at(sb16, 2)->u.port.max, 0x388ULL + 0x70);
	KT_EXPECT_EQ(option_at(sb16, 1)->u.port.max, 0x330ULL);

	// The one independent IRQ becomes optional.
	struct pnp_dev *ad1815 = protocol.alloc("ADS7151");
	KT_ASSERT(ad1815);
	constexpr unsigned irqs[] = {5, 7};
	const pnp_irq_mask_t map = irq_map(irqs);
	KT_ASSERT_EQ(pnp_register_irq_resource(ad1815, 0, &map, 0), 0);
	KT_ASSERT_EQ(pnp_add_device(ad1815), 0);
	KT_EXPECT(option_at(ad1815, 0)->u.irq.flags & PNP_IRQ_OPTIONAL);

	// Each set gets a copy, of functional priority, whose IRQ is optional.
	struct pnp_dev *azt = protocol.alloc("AZT0002");
	KT_ASSERT(azt);
	KT_ASSERT_EQ(pnp_register_irq_resource(azt, set0, &map, 0), 0);
	KT_ASSERT_EQ(pnp_register_port_resource(azt, set0, 0x300, 0x300, 0, 8, 0), 0);
	KT_ASSERT_EQ(pnp_register_irq_resource(azt, set1, &map, 0), 0);
	azt->num_dependent_sets = 2;
	KT_ASSERT_EQ(pnp_add_device(azt), 0);
	KT_EXPECT_EQ(azt->num_dependent_sets, 4u);
	KT_ASSERT_EQ(option_count(azt), 6u);
	struct pnp_option *copy = option_at(azt, 3);
	KT_EXPECT_EQ(copy->flags, pnp_rules::dependent_option_flags(2, pnp_rules::PRIORITY_FUNCTIONAL));
	KT_EXPECT(copy->u.irq.flags & PNP_IRQ_OPTIONAL);
	KT_EXPECT_EQ(option_at(azt, 4)->type, static_cast<unsigned long>(RESF_IO));
	KT_EXPECT_EQ(pnp_rules::option_set(option_at(azt, 5)->flags), 3u);
	KT_EXPECT(!(option_at(azt, 0)->u.irq.flags & PNP_IRQ_OPTIONAL));

	// The first port of each set gains two windows 0x400 and 0x800 up.
	struct pnp_dev *awe = protocol.alloc("CTL0021");
	KT_ASSERT(awe);
	KT_ASSERT_EQ(pnp_register_port_resource(awe, set0, 0x620, 0x620, 0, 4, 0), 0);
	KT_ASSERT_EQ(pnp_add_device(awe), 0);
	KT_ASSERT_EQ(option_count(awe), 3u);
	KT_EXPECT_EQ(option_at(awe, 1)->u.port.min, 0xa20ULL);
	KT_EXPECT_EQ(option_at(awe, 2)->u.port.min, 0xe20ULL);

	// IRQs 5, 7 and 10, and 8-bit DMA on channels 1 and 3.
	struct pnp_dev *cmi = protocol.alloc("@X@0001");
	KT_ASSERT(cmi);
	KT_ASSERT_EQ(pnp_register_irq_resource(cmi, set0, &map, 0), 0);
	KT_ASSERT_EQ(pnp_register_dma_resource(cmi, set0, 0x01, 0), 0);
	KT_ASSERT_EQ(pnp_register_dma_resource(cmi, set0, 0x20, 2), 0);
	KT_ASSERT_EQ(pnp_add_device(cmi), 0);
	KT_EXPECT(pnp_irq_mask_test(option_at(cmi, 0)->u.irq.map, 10));
	KT_EXPECT_EQ(option_at(cmi, 1)->u.dma.map, 0x0a);
	KT_EXPECT_EQ(option_at(cmi, 2)->u.dma.map, 0x20);
}

namespace {

// The order of the callbacks of a suspend and a resume.
char pm_trace[16];
unsigned int pm_len;
void pm_mark(char c)
{
	if (pm_len + 1 < sizeof(pm_trace))
		pm_trace[pm_len++] = c;
	pm_trace[pm_len] = '\0';
}

int pm_driver_suspend(struct pnp_dev *, pm_message_t) { return pm_mark('s'), 0; }
int pm_driver_resume(struct pnp_dev *) { return pm_mark('r'), 0; }
int pm_protocol_disable(struct pnp_dev *) { return pm_mark('d'), 0; }
int pm_protocol_set(struct pnp_dev *) { return pm_mark('a'), 0; }
int pm_protocol_suspend(struct pnp_dev *, pm_message_t) { return pm_mark('S'), 0; }
int pm_protocol_resume(struct pnp_dev *) { return pm_mark('R'), 0; }
int pm_probe(struct pnp_dev *, const struct pnp_device_id *) { return 0; }

} // namespace

KTEST(pnp, bus_suspend_stops_the_device_and_resume_starts_it_in_order)
{
	PnpTestProtocol protocol;
	KT_ASSERT(protocol.ok());
	protocol.get()->disable = pm_protocol_disable;
	protocol.get()->set = pm_protocol_set;
	protocol.get()->suspend = pm_protocol_suspend;
	protocol.get()->resume = pm_protocol_resume;
	struct pnp_dev *dev = protocol.alloc("KTS0c01");
	KT_ASSERT(dev);
	dev->active = 1;
	KT_ASSERT_EQ(pnp_add_device(dev), 0);
	// Unbound: nothing happens.
	pm_len = 0;
	pm_trace[0] = '\0';
	KT_EXPECT_EQ(pnp_bus_type.pm->suspend(&dev->dev), 0);
	KT_EXPECT_STREQ(pm_trace, "");
	struct pnp_driver drv = {};
	drv.name = "pnp_ktest_pm";
	drv.id_table = ktest_ids;
	drv.flags = PNP_DRIVER_KEEP_RESOURCES;
	drv.probe = pm_probe;
	drv.suspend = pm_driver_suspend;
	drv.resume = pm_driver_resume;
	KT_ASSERT_EQ(pnp_register_driver(&drv), 0);
	ScopeExit unregister([&drv] { pnp_unregister_driver(&drv); });
	KT_ASSERT(dev->driver == &drv);
	KT_EXPECT_EQ(pnp_bus_type.pm->suspend(&dev->dev), 0);
	KT_EXPECT_EQ(pnp_bus_type.pm->resume(&dev->dev), 0);
	KT_EXPECT_STREQ(pm_trace, "sdSRar");
}
