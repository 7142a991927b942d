// Binding drivers to devices: unbinding order, probes of devices that are
// not registered, the count of probes in progress, and the events of a
// bus's notifier chain.
#include "base.h"

#include <varno/kernel.h>
#include <varno/kernfs.h>
#include <varno/ktest.h>
#include <varno/notifier.h>
#include <varno/string.h>

namespace {

int released;

void count_release(struct device *)
{
	released++;
}

// The order in which devices left their driver.
struct device *removed_order[4];
int removed_count;

int log_remove(struct device *dev)
{
	if (removed_count < 4)
		removed_order[removed_count] = dev;
	removed_count++;
	return 0;
}

// What driver_probe_done said while a probe ran.
int probe_done_during_probe;

int plain_probe(struct device *)
{
	probe_done_during_probe = driver_probe_done();
	return 0;
}

// A bus named name, to register.
struct bus_type test_bus(const char *name)
{
	struct bus_type bus = {};
	bus.name = name;
	return bus;
}

// A driver named name on bus with the probe and remove given, to register.
struct device_driver test_driver(const char *name, struct bus_type *bus, decltype(device_driver::probe) probe,
				 decltype(device_driver::remove) remove = nullptr)
{
	struct device_driver drv = {};
	drv.name = name;
	drv.bus = bus;
	drv.probe = probe;
	drv.remove = remove;
	return drv;
}

struct Registered {
	struct device dev = {};
	explicit Registered(struct bus_type *bus, const char *name)
	{
		device_initialize(&dev);
		dev.init_name = name;
		dev.bus = bus;
		dev.release = count_release;
	}
};

} // namespace

KTEST(driver_binding, a_driver_unbinds_its_devices_newest_first)
{
	struct bus_type bus = test_bus("ktbindorder");
	KT_ASSERT_EQ(bus_register(&bus), 0);
	released = 0;
	removed_count = 0;
	Registered first(&bus, "ktorder0"), second(&bus, "ktorder1");
	KT_ASSERT_EQ(device_add(&first.dev), 0);
	KT_ASSERT_EQ(device_add(&second.dev), 0);

	struct device_driver drv = test_driver("ktorder", &bus, plain_probe, log_remove);
	KT_ASSERT_EQ(driver_register(&drv), 0);
	KT_ASSERT(first.dev.driver == &drv && second.dev.driver == &drv);
	// The driver's walks see its devices in binding order.
	int visits = 0;
	KT_EXPECT_EQ(driver_for_each_device(&drv, nullptr, &visits,
					    [](struct device *, void *data) { return ++*static_cast<int *>(data) == 2 ? 9 : 0; }),
		     9);
	KT_EXPECT_EQ(visits, 2);
	struct device *found = driver_find_device(&drv, &first.dev, nullptr, [](struct device *, void *) { return 1; });
	KT_EXPECT(found == &second.dev);
	put_device(found);
	KT_EXPECT_EQ(driver_for_each_device(nullptr, nullptr, nullptr, nullptr), -EINVAL);
	KT_EXPECT(driver_find_device(nullptr, nullptr, nullptr, nullptr) == nullptr);
	driver_unregister(&drv);
	KT_EXPECT_EQ(driver_for_each_device(&drv, nullptr, nullptr, nullptr), -EINVAL);
	KT_EXPECT_EQ(removed_count, 2);
	KT_EXPECT(removed_order[0] == &second.dev);
	KT_EXPECT(removed_order[1] == &first.dev);
	KT_EXPECT(first.dev.driver == nullptr && second.dev.driver == nullptr);

	device_unregister(&first.dev);
	device_unregister(&second.dev);
	KT_EXPECT_EQ(released, 2);
	bus_unregister(&bus);
}

KTEST(driver_binding, probes_are_counted_and_unregistered_devices_refused)
{
	struct bus_type bus = test_bus("ktprobecount");
	KT_ASSERT_EQ(bus_register(&bus), 0);
	struct device_driver drv = test_driver("ktcount", &bus, plain_probe);
	KT_ASSERT_EQ(driver_register(&drv), 0);
	released = 0;

	// Never added: refused before any probe is counted or run.
	Registered loose(&bus, "ktloose");
	probe_done_during_probe = 1;
	{
		MutexGuard guard(loose.dev.mutex);
		KT_EXPECT_EQ(driver_probe_device(&drv, &loose.dev), -ENODEV);
	}
	KT_EXPECT_EQ(probe_done_during_probe, 1);
	KT_EXPECT(loose.dev.driver == nullptr);
	put_device(&loose.dev);

	// A probe in progress is seen; none once it is over.
	Registered dev(&bus, "ktcounted");
	probe_done_during_probe = 0;
	KT_ASSERT_EQ(device_add(&dev.dev), 0);
	KT_EXPECT(dev.dev.driver == &drv);
	KT_EXPECT_EQ(probe_done_during_probe, -EBUSY);
	wait_for_device_probe();
	KT_EXPECT_EQ(driver_probe_done(), 0);

	// Deleted but still referenced: no driver binds to it again.
	device_del(&dev.dev);
	KT_EXPECT(dev.dev.driver == nullptr);
	KT_EXPECT_EQ(device_attach(&dev.dev), 0);
	KT_EXPECT(dev.dev.driver == nullptr);
	put_device(&dev.dev);
	KT_EXPECT_EQ(released, 2);
	driver_unregister(&drv);
	bus_unregister(&bus);
}

namespace {

int log_event(struct notifier_block *nb, unsigned long event, void *data);

// The bus events of one device, in order; static, since the bus chain
// keeps its notifier block until it is unregistered.
struct EventLog {
	struct notifier_block nb;
	struct device *dev;
	unsigned long events[8];
	int count;

	// Starts afresh and listens on bus for dev's events.
	int listen(struct bus_type *bus, struct device *d)
	{
		*this = {};
		nb.notifier_call = log_event;
		dev = d;
		return bus_register_notifier(bus, &nb);
	}
	template <size_t N>
	void expect(struct ktest *__kt, const unsigned long (&expected)[N]) const
	{
		KT_EXPECT_EQ(count, static_cast<int>(N));
		for (size_t i = 0; i < N && i < static_cast<size_t>(count); i++)
			KT_EXPECT_EQ(events[i], expected[i]);
	}
};

int log_event(struct notifier_block *nb, unsigned long event, void *data)
{
	auto *log = container_of(nb, EventLog, nb);
	if (data == log->dev && log->count < 8)
		log->events[log->count++] = event;
	return NOTIFY_DONE;
}

} // namespace

KTEST(driver_binding, the_bus_chain_hears_adds_binds_unbinds_and_removals)
{
	struct bus_type bus = test_bus("ktnotifybus");
	KT_ASSERT_EQ(bus_register(&bus), 0);
	struct device_driver drv = test_driver("ktnotify", &bus, plain_probe);
	KT_ASSERT_EQ(driver_register(&drv), 0);
	released = 0;
	Registered dev(&bus, "ktnotify0");
	static EventLog log;
	KT_ASSERT_EQ(log.listen(&bus, &dev.dev), 0);

	KT_ASSERT_EQ(device_add(&dev.dev), 0);
	KT_EXPECT(dev.dev.driver == &drv);
	device_unregister(&dev.dev);
	static const unsigned long expected[] = {
		BUS_EVENT_DEVICE_ADDED,	  BUS_EVENT_BINDING_DRIVER,   BUS_EVENT_BOUND_DRIVER,
		BUS_EVENT_DEVICE_REMOVED, BUS_EVENT_UNBINDING_DRIVER, BUS_EVENT_UNBOUND_DRIVER,
	};
	log.expect(KT_CURRENT, expected);
	KT_EXPECT_EQ(released, 1);

	KT_EXPECT_EQ(bus_unregister_notifier(&bus, &log.nb), 0);
	driver_unregister(&drv);
	bus_unregister(&bus);
}

KTEST(driver_binding, devices_and_drivers_hold_their_bus)
{
	struct bus_type bus = test_bus("ktbusrefs");
	KT_ASSERT_EQ(bus_register(&bus), 0);
	struct kobject *bus_kobj = &bus.p->subsys.kobj;
	const int refs = atomic_read(&bus_kobj->kref.refcount);
	released = 0;
	Registered dev(&bus, "ktbusref0");
	KT_ASSERT_EQ(device_add(&dev.dev), 0);
	KT_EXPECT_EQ(atomic_read(&bus_kobj->kref.refcount), refs + 1);
	struct device_driver drv = test_driver("ktbusref", &bus, nullptr);
	KT_ASSERT_EQ(driver_register(&drv), 0);
	KT_EXPECT_EQ(atomic_read(&bus_kobj->kref.refcount), refs + 2);
	driver_unregister(&drv);
	device_unregister(&dev.dev);
	KT_EXPECT_EQ(atomic_read(&bus_kobj->kref.refcount), refs);
	KT_EXPECT_EQ(released, 1);
	bus_unregister(&bus);
	// The last reference went with the unregistration.
	KT_EXPECT(bus.p == nullptr);
}

namespace {

int match_prefix(struct device *dev, struct device_driver *drv)
{
	return strncmp(dev_name(dev), drv->name, strlen(drv->name)) == 0;
}

} // namespace

KTEST(driver_binding, lookups_by_name_rescans_and_reprobes)
{
	struct bus_type bus = test_bus("ktlookupbus");
	bus.match = match_prefix;
	KT_ASSERT_EQ(bus_register(&bus), 0);
	released = 0;
	Registered dev(&bus, "ktlook0");
	KT_ASSERT_EQ(device_add(&dev.dev), 0);
	struct device *found = bus_find_device_by_name(&bus, nullptr, "ktlook0\n");
	KT_EXPECT(found == &dev.dev);
	put_device(found);
	KT_EXPECT(bus_find_device_by_name(&bus, nullptr, "ktlook") == nullptr);
	KT_EXPECT(driver_find("ktlook", &bus) == nullptr);

	// Automatic binding off: the driver binds only when asked.
	bus.p->drivers_autoprobe = false;
	struct device_driver drv = test_driver("ktlook", &bus, plain_probe);
	KT_ASSERT_EQ(driver_register(&drv), 0);
	KT_EXPECT(driver_find("ktlook", &bus) == &drv);
	KT_EXPECT(dev.dev.driver == nullptr);
	KT_EXPECT_EQ(bus_rescan_devices(&bus), 0);
	KT_EXPECT(dev.dev.driver == &drv);
	removed_count = 0;
	drv.remove = log_remove;
	KT_EXPECT_EQ(device_reprobe(&dev.dev), 0);
	KT_EXPECT_EQ(removed_count, 1);
	KT_EXPECT(dev.dev.driver == &drv);
	KT_EXPECT_EQ(bus_rescan_devices(nullptr), -EINVAL);

	driver_unregister(&drv);
	KT_EXPECT(driver_find("ktlook", &bus) == nullptr);
	device_unregister(&dev.dev);
	KT_EXPECT_EQ(released, 1);
	bus_unregister(&bus);
}

namespace {

struct InterfaceLog {
	struct subsys_interface sif;
	int added, removed;
};

int note_add(struct device *, struct subsys_interface *sif)
{
	container_of(sif, InterfaceLog, sif)->added++;
	return 0;
}

void note_remove(struct device *, struct subsys_interface *sif)
{
	container_of(sif, InterfaceLog, sif)->removed++;
}

int all_equal(const struct device *, const struct device *)
{
	return 0;
}

} // namespace

KTEST(driver_binding, subsystem_interfaces_ids_and_breadth_first_order)
{
	struct bus_type bus = test_bus("ktsubsysbus");
	bus.dev_name = "ktsub";
	KT_ASSERT_EQ(bus_register(&bus), 0);
	released = 0;
	struct device devs[3] = {};
	for (unsigned int i = 0; i < 3; i++) {
		device_initialize(&devs[i]);
		devs[i].bus = &bus;
		devs[i].id = i;
		devs[i].release = count_release;
	}
	KT_ASSERT_EQ(device_add(&devs[0]), 0);
	KT_ASSERT_EQ(device_add(&devs[1]), 0);

	static InterfaceLog log;
	log = {};
	log.sif.name = "ktsif";
	log.sif.add_dev = note_add;
	log.sif.remove_dev = note_remove;
	KT_EXPECT_EQ(subsys_interface_register(nullptr), -ENODEV);
	KT_EXPECT_EQ(subsys_interface_register(&log.sif), -ENODEV);
	log.sif.subsys = &bus;
	KT_ASSERT_EQ(subsys_interface_register(&log.sif), 0);
	KT_EXPECT_EQ(log.added, 2);
	KT_ASSERT_EQ(device_add(&devs[2]), 0);
	KT_EXPECT_EQ(log.added, 3);

	struct device *found = subsys_find_device_by_id(&bus, 2, &devs[1]);
	KT_EXPECT(found == &devs[2]);
	put_device(found);
	found = subsys_find_device_by_id(&bus, 0, &devs[2]);
	KT_EXPECT(found == &devs[0]);
	put_device(found);
	KT_EXPECT(subsys_find_device_by_id(&bus, 7, nullptr) == nullptr);

	// All equal: each goes before the first placed, so the order reverses.
	bus_sort_breadthfirst(&bus, all_equal);
	struct device *order[3] = {};
	for (unsigned int i = 0; i < 3; i++) {
		found = bus_find_device(&bus, i ? order[i - 1] : nullptr, nullptr,
					[](struct device *, void *) { return 1; });
		order[i] = found;
		put_device(found);
	}
	KT_EXPECT(order[0] == &devs[2] && order[1] == &devs[1] && order[2] == &devs[0]);

	device_unregister(&devs[1]);
	KT_EXPECT_EQ(log.removed, 1);
	subsys_interface_unregister(&log.sif);
	KT_EXPECT_EQ(log.removed, 3);
	device_unregister(&devs[0]);
	device_unregister(&devs[2]);
	KT_EXPECT_EQ(log.removed, 3);
	KT_EXPECT_EQ(released, 3);
	bus_unregister(&bus);
}

namespace {

int probe_calls;

int counting_probe(struct device *)
{
	probe_calls++;
	return 0;
}

bool driver_has_file(struct device_driver *drv, const char *name)
{
	struct kernfs_node *kn = kernfs_find_and_get(drv->p->kobj.sd, name);
	kernfs_put(kn);
	return kn != nullptr;
}

} // namespace

// A device named like one of its driver's files cannot get its link there:
// it stays unbound, its driver is neither probed nor later removed from it,
// and the driver's file of that name survives.
KTEST(driver_binding, a_device_whose_links_fail_stays_unbound_and_unprobed)
{
	struct bus_type bus = test_bus("ktlinkfail");
	KT_ASSERT_EQ(bus_register(&bus), 0);
	struct device_driver drv = test_driver("ktlinkfail", &bus, counting_probe, log_remove);
	KT_ASSERT_EQ(driver_register(&drv), 0);
	KT_ASSERT(driver_has_file(&drv, "bind"));
	released = 0;
	probe_calls = 0;
	removed_count = 0;
	Registered dev(&bus, "bind");
	static EventLog log;
	KT_ASSERT_EQ(log.listen(&bus, &dev.dev), 0);

	KT_ASSERT_EQ(device_add(&dev.dev), 0);
	KT_EXPECT(dev.dev.driver == nullptr);
	KT_EXPECT_EQ(probe_calls, 0);
	KT_EXPECT(driver_has_file(&drv, "bind"));
	KT_EXPECT(driver_find_device(&drv, nullptr, nullptr, [](struct device *, void *) { return 1; }) == nullptr);
	device_unregister(&dev.dev);
	KT_EXPECT_EQ(removed_count, 0);
	static const unsigned long expected[] = {
		BUS_EVENT_DEVICE_ADDED,
		BUS_EVENT_BINDING_DRIVER,
		BUS_EVENT_DEVICE_REMOVED,
	};
	log.expect(KT_CURRENT, expected);
	KT_EXPECT_EQ(released, 1);

	KT_EXPECT_EQ(bus_unregister_notifier(&bus, &log.nb), 0);
	driver_unregister(&drv);
	bus_unregister(&bus);
}

namespace {

struct device_driver *walked_driver;
int bound_seen_by_probe;
struct device *found_by_notifier;

int count_bound(struct device *, void *data)
{
	++*static_cast<int *>(data);
	return 0;
}

int walking_probe(struct device *)
{
	bound_seen_by_probe = 0;
	driver_for_each_device(walked_driver, nullptr, &bound_seen_by_probe, count_bound);
	return 0;
}

int find_on_bound(struct notifier_block *, unsigned long event, void *data)
{
	auto *dev = static_cast<struct device *>(data);
	if (event != BUS_EVENT_BOUND_DRIVER)
		return NOTIFY_DONE;
	put_device(found_by_notifier);
	found_by_notifier = driver_find_device(dev->driver, nullptr, dev,
					       [](struct device *d, void *want) { return d == want ? 1 : 0; });
	return NOTIFY_DONE;
}

} // namespace

// Probes and the bound event run with the bus's driver list held; walking
// a driver's devices from them must not wait for it.
KTEST(driver_binding, a_probe_and_the_bound_event_may_walk_the_drivers_devices)
{
	struct bus_type bus = test_bus("ktwalkbus");
	KT_ASSERT_EQ(bus_register(&bus), 0);
	struct device_driver drv = test_driver("ktwalk", &bus, walking_probe);
	walked_driver = &drv;
	found_by_notifier = nullptr;
	static struct notifier_block nb;
	nb = {};
	nb.notifier_call = find_on_bound;
	KT_ASSERT_EQ(bus_register_notifier(&bus, &nb), 0);
	KT_ASSERT_EQ(driver_register(&drv), 0);
	released = 0;
	Registered first(&bus, "ktwalk0"), second(&bus, "ktwalk1");
	KT_ASSERT_EQ(device_add(&first.dev), 0);
	KT_EXPECT(found_by_notifier == &first.dev);
	KT_ASSERT_EQ(device_add(&second.dev), 0);
	KT_EXPECT(second.dev.driver == &drv);
	// The first is bound; the second is not yet while its probe runs.
	KT_EXPECT_EQ(bound_seen_by_probe, 1);
	KT_EXPECT(found_by_notifier == &second.dev);
	put_device(found_by_notifier);
	found_by_notifier = nullptr;

	KT_EXPECT_EQ(bus_unregister_notifier(&bus, &nb), 0);
	driver_unregister(&drv);
	device_unregister(&first.dev);
	device_unregister(&second.dev);
	KT_EXPECT_EQ(released, 2);
	bus_unregister(&bus);
}

namespace {

struct device_driver *leaving_driver;
// Which of the driver's files were still there when its device was removed.
bool files_seen_at_remove[4];
constexpr const char *leaving_files[] = {"bind", "unbind", "uevent", "ktgroup"};

int look_at_files(struct device *)
{
	for (size_t i = 0; i < ARRAY_SIZE(leaving_files); i++)
		files_seen_at_remove[i] = driver_has_file(leaving_driver, leaving_files[i]);
	return 0;
}

struct attribute group_attr = {"ktgroupfile", 0444};
struct attribute *group_attrs[] = {&group_attr, nullptr};
const struct attribute_group driver_group = {"ktgroup", nullptr, group_attrs, nullptr};
const struct attribute_group *driver_groups[] = {&driver_group, nullptr};

} // namespace

// A "bind" written while the driver's devices are being unbound would bind
// one to a driver about to be freed: its files are gone before the unbind.
KTEST(driver_binding, an_unregistering_driver_loses_its_files_before_its_devices)
{
	struct bus_type bus = test_bus("ktleavebus");
	bus.drv_groups = driver_groups;
	KT_ASSERT_EQ(bus_register(&bus), 0);
	struct device_driver drv = test_driver("ktleave", &bus, nullptr, look_at_files);
	leaving_driver = &drv;
	KT_ASSERT_EQ(driver_register(&drv), 0);
	for (const char *name : leaving_files)
		KT_EXPECT(driver_has_file(&drv, name));
	released = 0;
	Registered dev(&bus, "ktleave0");
	KT_ASSERT_EQ(device_add(&dev.dev), 0);
	KT_ASSERT(dev.dev.driver == &drv);
	for (bool &seen : files_seen_at_remove)
		seen = true;
	driver_unregister(&drv);
	KT_EXPECT(dev.dev.driver == nullptr);
	for (size_t i = 0; i < ARRAY_SIZE(leaving_files); i++)
		KT_EXPECT(!files_seen_at_remove[i]);
	device_unregister(&dev.dev);
	KT_EXPECT_EQ(released, 1);
	bus_unregister(&bus);
}

namespace {

// Writes `text` to the named file of a driver's directory, as a write(2)
// to it would: -ENOENT when the file is not there.
ssize_t write_driver_file(struct device_driver *drv, const char *name, const char *text)
{
	struct kernfs_node *kn = kernfs_find_and_get(drv->p->kobj.sd, name);
	if (!kn)
		return -ENOENT;
	const ssize_t ret = drv->p->kobj.ktype->sysfs_ops->store(&drv->p->kobj, static_cast<struct attribute *>(kn->priv),
								 text, strlen(text));
	kernfs_put(kn);
	return ret;
}

} // namespace

// "bind" and "unbind" take the written name whole, with or without its
// newline, however long it is.
KTEST(driver_binding, bind_and_unbind_files_take_long_written_names)
{
	struct bus_type bus = test_bus("ktbindname");
	KT_ASSERT_EQ(bus_register(&bus), 0);
	bus.p->drivers_autoprobe = false;
	struct device_driver drv = test_driver("ktbindname", &bus, plain_probe);
	KT_ASSERT_EQ(driver_register(&drv), 0);
	released = 0;
	static const char long_name[] = "ktbindname-a-device-whose-name-is-longer-than-sixty-four-characters-0";
	static_assert(sizeof(long_name) > 64);
	Registered dev(&bus, long_name);
	KT_ASSERT_EQ(device_add(&dev.dev), 0);
	KT_ASSERT(dev.dev.driver == nullptr);

	char written[sizeof(long_name) + 1];
	memcpy(written, long_name, sizeof(long_name) - 1);
	memcpy(written + sizeof(long_name) - 1, "\n", 2);
	const ssize_t whole = static_cast<ssize_t>(strlen(written));
	KT_EXPECT_EQ(write_driver_file(&drv, "bind", "ktbindname-a-device"), -ENODEV);
	KT_EXPECT_EQ(write_driver_file(&drv, "bind", written), whole);
	KT_EXPECT(dev.dev.driver == &drv);
	KT_EXPECT_EQ(write_driver_file(&drv, "bind", written), -ENODEV);
	KT_EXPECT_EQ(write_driver_file(&drv, "unbind", long_name), static_cast<ssize_t>(sizeof(long_name) - 1));
	KT_EXPECT(dev.dev.driver == nullptr);
	KT_EXPECT_EQ(write_driver_file(&drv, "unbind", long_name), -ENODEV);

	driver_unregister(&drv);
	device_unregister(&dev.dev);
	KT_EXPECT_EQ(released, 1);
	bus_unregister(&bus);
}

// A device still on a bus when it is unregistered (which warns) keeps the
// old record; registering the bus again makes a new one, and the device's
// removal gives its reference back to the record it took it on.
KTEST(driver_binding, a_device_kept_over_bus_re_registration_releases_its_own_record)
{
	struct bus_type bus = test_bus("ktrereg");
	KT_ASSERT_EQ(bus_register(&bus), 0);
	released = 0;
	Registered dev(&bus, "ktrereg0");
	KT_ASSERT_EQ(device_add(&dev.dev), 0);
	struct subsys_private *old = bus.p;
	bus_unregister(&bus);
	KT_ASSERT(bus.p == old);
	KT_ASSERT_EQ(bus_register(&bus), 0);
	KT_ASSERT(bus.p != old);
	struct kobject *bus_kobj = &bus.p->subsys.kobj;
	const int refs = atomic_read(&bus_kobj->kref.refcount);
	device_unregister(&dev.dev);
	KT_EXPECT_EQ(atomic_read(&bus_kobj->kref.refcount), refs);
	KT_EXPECT_EQ(released, 1);
	bus_unregister(&bus);
	KT_EXPECT(bus.p == nullptr);
}
