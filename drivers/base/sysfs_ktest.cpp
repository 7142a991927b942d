// The device model in sysfs: bus, driver and class links, probe deferral
// retried after another bind, and failed registrations that unwind
// without a "remove" event for an "add" never sent.
#include "base.h"
#include "sysfs_mount_ktest.h"

#include <varno/err.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/kdev_t.h>
#include <varno/kernfs.h>
#include <varno/kobject.h>
#include <varno/ktest.h>
#include <varno/ktest_sysfs.h>
#include <varno/module.h>
#include <varno/mount.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>

#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>

namespace {

int released;

void count_release(struct device *)
{
	released++;
}

// The node `name` in `dir`, or the target of the link of that name.
struct kernfs_node *child(struct kernfs_node *dir, const char *name) { return ktest_sysfs_child(dir, name); }

struct kernfs_node *link_target(struct kernfs_node *dir, const char *name)
{
	struct kernfs_node *kn = child(dir, name);
	if (!kn || kernfs_type(kn) != KERNFS_LINK)
		return nullptr;
	return kn->symlink.target_kn;
}

ssize_t name_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", dev_name(dev));
}

struct device_attribute bus_dev_attrs[] = {
	{{"ktname", 0444}, name_show, nullptr},
	{{nullptr, 0}, nullptr, nullptr},
};

int match_by_name(struct device *dev, struct device_driver *drv)
{
	return strncmp(dev_name(dev), drv->name, strlen(drv->name)) == 0;
}

} // namespace

KTEST(device_sysfs, bus_driver_and_class_links)
{
	struct bus_type bus = {};
	bus.name = "ktsysbus";
	bus.match = match_by_name;
	bus.dev_attrs = bus_dev_attrs;
	KT_ASSERT_EQ(bus_register(&bus), 0);
	released = 0;
	struct device dev = {};
	device_initialize(&dev);
	dev.init_name = "ktsys0";
	dev.bus = &bus;
	dev.release = count_release;
	KT_ASSERT_EQ(device_add(&dev), 0);

	// /sys/devices/ktsys0 with its uevent file, linked from the bus.
	KT_ASSERT(dev.kobj.sd != nullptr);
	KT_EXPECT(child(devices_kset->kobj.sd, "ktsys0") == dev.kobj.sd);
	KT_EXPECT(child(dev.kobj.sd, "uevent") != nullptr);
	KT_EXPECT(child(dev.kobj.sd, "dev") == nullptr);
	KT_EXPECT(child(dev.kobj.sd, "ktname") != nullptr);
	KT_EXPECT(link_target(bus.p->devices_kset->kobj.sd, "ktsys0") == dev.kobj.sd);
	KT_EXPECT(link_target(dev.kobj.sd, "subsystem") == bus.p->subsys.kobj.sd);
	KT_EXPECT(child(bus.p->subsys.kobj.sd, "drivers_autoprobe") != nullptr);

	// Binding links both ways; unbinding takes them away.
	struct device_driver drv = {};
	drv.name = "ktsys";
	drv.bus = &bus;
	KT_ASSERT_EQ(driver_register(&drv), 0);
	KT_EXPECT(dev.driver == &drv);
	KT_EXPECT(child(bus.p->drivers_kset->kobj.sd, "ktsys") == drv.p->kobj.sd);
	KT_EXPECT(link_target(dev.kobj.sd, "driver") == drv.p->kobj.sd);
	KT_EXPECT(link_target(drv.p->kobj.sd, "ktsys0") == dev.kobj.sd);
	driver_unregister(&drv);
	KT_EXPECT(dev.driver == nullptr);
	KT_EXPECT(child(dev.kobj.sd, "driver") == nullptr);
	KT_EXPECT(child(bus.p->drivers_kset->kobj.sd, "ktsys") == nullptr);

	// A class device under a parent of another kind sits in a directory
	// named after the class; the class links to it, /sys/dev too.
	struct class_ *cls = class_create(nullptr, "ktsysclass");
	KT_ASSERT(!IS_ERR(cls));
	struct device *member = device_create(cls, &dev, MKDEV(250, 7), nullptr, "ktmember");
	KT_ASSERT(!IS_ERR(member));
	struct kernfs_node *glue = child(dev.kobj.sd, "ktsysclass");
	KT_ASSERT(glue != nullptr);
	KT_EXPECT(child(glue, "ktmember") == member->kobj.sd);
	KT_EXPECT(link_target(cls->p->subsys.kobj.sd, "ktmember") == member->kobj.sd);
	KT_EXPECT(link_target(member->kobj.sd, "device") == dev.kobj.sd);
	KT_EXPECT(link_target(sysfs_dev_char_kobj->sd, "250:7") == member->kobj.sd);
	KT_EXPECT(child(member->kobj.sd, "dev") != nullptr);
	device_destroy(cls, MKDEV(250, 7));
	// The empty class directory goes with its last member.
	KT_EXPECT(child(dev.kobj.sd, "ktsysclass") == nullptr);
	KT_EXPECT(child(sysfs_dev_char_kobj->sd, "250:7") == nullptr);
	class_destroy(cls);

	device_unregister(&dev);
	KT_EXPECT_EQ(released, 1);
	KT_EXPECT(child(devices_kset->kobj.sd, "ktsys0") == nullptr);
	bus_unregister(&bus);
}

namespace {

bool supplier_ready;
int deferring_probes;

int deferring_probe(struct device *)
{
	deferring_probes++;
	return supplier_ready ? 0 : -EPROBE_DEFER;
}

int plain_probe(struct device *)
{
	return 0;
}

} // namespace

KTEST(device_sysfs, a_deferred_probe_is_retried_after_another_bind)
{
	struct bus_type bus = {};
	bus.name = "ktdeferbus";
	bus.match = match_by_name;
	KT_ASSERT_EQ(bus_register(&bus), 0);
	supplier_ready = false;
	deferring_probes = 0;
	released = 0;

	struct device_driver consumer_drv = {};
	consumer_drv.name = "consumer";
	consumer_drv.bus = &bus;
	consumer_drv.probe = deferring_probe;
	KT_ASSERT_EQ(driver_register(&consumer_drv), 0);

	struct device consumer = {};
	device_initialize(&consumer);
	consumer.init_name = "consumer0";
	consumer.bus = &bus;
	consumer.release = count_release;
	KT_ASSERT_EQ(device_add(&consumer), 0);
	KT_EXPECT_EQ(deferring_probes, 1);
	KT_EXPECT(consumer.driver == nullptr);
	KT_EXPECT(child(consumer.kobj.sd, "driver") == nullptr);
	KT_EXPECT(!list_empty(&consumer.p->deferred_probe));

	// What the consumer waits for comes; nothing retries until a bind.
	supplier_ready = true;
	driver_deferred_probe_flush();
	KT_EXPECT(consumer.driver == nullptr);

	struct device_driver supplier_drv = {};
	supplier_drv.name = "supplier";
	supplier_drv.bus = &bus;
	supplier_drv.probe = plain_probe;
	KT_ASSERT_EQ(driver_register(&supplier_drv), 0);
	struct device supplier = {};
	device_initialize(&supplier);
	supplier.init_name = "supplier0";
	supplier.bus = &bus;
	supplier.release = count_release;
	KT_ASSERT_EQ(device_add(&supplier), 0);
	KT_EXPECT(supplier.driver == &supplier_drv);
	driver_deferred_probe_flush();
	KT_EXPECT(consumer.driver == &consumer_drv);
	KT_EXPECT_EQ(deferring_probes, 2);
	KT_EXPECT(list_empty(&consumer.p->deferred_probe));
	KT_EXPECT(link_target(consumer.kobj.sd, "driver") == consumer_drv.p->kobj.sd);

	device_unregister(&supplier);
	device_unregister(&consumer);
	driver_unregister(&supplier_drv);
	driver_unregister(&consumer_drv);
	KT_EXPECT_EQ(released, 2);
	bus_unregister(&bus);
}

KTEST(device_sysfs, a_deferred_device_removed_leaves_the_list)
{
	struct bus_type bus = {};
	bus.name = "ktdeferbus2";
	bus.match = match_by_name;
	KT_ASSERT_EQ(bus_register(&bus), 0);
	supplier_ready = false;
	struct device_driver drv = {};
	drv.name = "waiter";
	drv.bus = &bus;
	drv.probe = deferring_probe;
	KT_ASSERT_EQ(driver_register(&drv), 0);
	released = 0;
	struct device dev = {};
	device_initialize(&dev);
	dev.init_name = "waiter0";
	dev.bus = &bus;
	dev.release = count_release;
	KT_ASSERT_EQ(device_add(&dev), 0);
	KT_EXPECT(!list_empty(&dev.p->deferred_probe));
	device_del(&dev);
	KT_EXPECT(list_empty(&dev.p->deferred_probe));
	put_device(&dev);
	KT_EXPECT_EQ(released, 1);
	driver_unregister(&drv);
	bus_unregister(&bus);
}

namespace {

// A group with neither files nor binary files is refused (-EINVAL).
const struct attribute_group empty_group = {.name = "broken"};
const struct attribute_group *broken_groups[] = {&empty_group, nullptr};

enum class FailAt { name, device_groups, bus_groups };

} // namespace

KTEST(device_sysfs, a_failed_add_unwinds_without_a_remove_event)
{
	struct bus_type bus = {};
	bus.name = "ktfailbus";
	KT_ASSERT_EQ(bus_register(&bus), 0);
	struct bus_type bad_bus = {};
	bad_bus.name = "ktfailbus2";
	bad_bus.dev_groups = broken_groups;
	KT_ASSERT_EQ(bus_register(&bad_bus), 0);

	struct device first = {};
	device_initialize(&first);
	first.init_name = "ktfail";
	first.bus = &bus;
	first.release = count_release;
	KT_ASSERT_EQ(device_add(&first), 0);

	struct Case {
		FailAt where;
		int error;
	};
	const Case cases[] = {
		{FailAt::name, -EEXIST},
		{FailAt::device_groups, -EINVAL},
		{FailAt::bus_groups, -EINVAL},
	};
	for (const Case &c : cases) {
		released = 0;
		struct device dev = {};
		device_initialize(&dev);
		dev.init_name = c.where == FailAt::name ? "ktfail" : "ktfail2";
		dev.bus = c.where == FailAt::bus_groups ? &bad_bus : &bus;
		if (c.where == FailAt::device_groups)
			dev.groups = broken_groups;
		dev.release = count_release;
		const u64 seqnum = READ_ONCE(uevent_seqnum);
		KT_EXPECT_EQ(device_add(&dev), c.error);
		// Neither an "add" nor a "remove" went out.
		KT_EXPECT_EQ(READ_ONCE(uevent_seqnum), seqnum);
		KT_EXPECT(!dev.kobj.state_add_uevent_sent && !dev.kobj.state_remove_uevent_sent);
		KT_EXPECT(!dev.kobj.state_in_sysfs && dev.kobj.sd == nullptr);
		KT_EXPECT(dev.p == nullptr);
		KT_EXPECT(child(devices_kset->kobj.sd, "ktfail2") == nullptr);
		KT_EXPECT(child(bus.p->devices_kset->kobj.sd, "ktfail2") == nullptr);
		put_device(&dev);
		KT_EXPECT_EQ(released, 1);
	}
	// The first device is untouched, and its removal is announced once.
	KT_EXPECT(child(devices_kset->kobj.sd, "ktfail") == first.kobj.sd);
	KT_EXPECT(first.kobj.state_add_uevent_sent);
	const u64 seqnum = READ_ONCE(uevent_seqnum);
	device_unregister(&first);
	KT_EXPECT_EQ(READ_ONCE(uevent_seqnum), seqnum + 1);
	bus_unregister(&bad_bus);
	bus_unregister(&bus);
}

// ---- The control files, through a mount of sysfs ----

using ktest_sysfs::SysfsMount;

KTEST(device_sysfs, bind_unbind_probe_and_uevent_files)
{
	SysfsMount sysfs;
	KT_ASSERT(sysfs.ready());
	struct bus_type bus = {};
	bus.name = "ktbindbus";
	bus.match = match_by_name;
	KT_ASSERT_EQ(bus_register(&bus), 0);
	struct device_driver drv = {};
	drv.name = "ktbind";
	drv.bus = &bus;
	KT_ASSERT_EQ(driver_register(&drv), 0);
	released = 0;
	struct device dev = {};
	device_initialize(&dev);
	dev.init_name = "ktbind0";
	dev.bus = &bus;
	dev.release = count_release;
	KT_ASSERT_EQ(device_add(&dev), 0);
	KT_EXPECT(dev.driver == &drv);

	const char *unbind = "bus/ktbindbus/drivers/ktbind/unbind";
	const char *bind = "bus/ktbindbus/drivers/ktbind/bind";
	KT_EXPECT_EQ(sysfs.write(unbind, "ktbind0\n"), 8);
	KT_EXPECT(dev.driver == nullptr);
	KT_EXPECT_EQ(sysfs.write(unbind, "ktbind0"), -ENODEV);
	KT_EXPECT_EQ(sysfs.write(bind, "ktbind0"), 7);
	KT_EXPECT(dev.driver == &drv);
	KT_EXPECT(link_target(dev.kobj.sd, "driver") == drv.p->kobj.sd);
	KT_EXPECT_EQ(sysfs.write(bind, "ktbind0"), -ENODEV); // already bound
	KT_EXPECT_EQ(sysfs.write(bind, "nosuchdevice"), -ENODEV);
	KT_EXPECT_EQ(sysfs.write(unbind, "ktbind0"), 7);

	// drivers_probe offers an unbound device to the drivers again.
	KT_EXPECT_EQ(sysfs.write("bus/ktbindbus/drivers_probe", "ktbind0\n"), 8);
	KT_EXPECT(dev.driver == &drv);
	KT_EXPECT_EQ(sysfs.write("bus/ktbindbus/drivers_probe", "nosuchdevice"), -ENODEV);

	// An action word sends that event; another word is ignored.
	u64 seqnum = READ_ONCE(uevent_seqnum);
	KT_EXPECT_EQ(sysfs.write("bus/ktbindbus/uevent", "change\n"), 7);
	KT_EXPECT_EQ(READ_ONCE(uevent_seqnum), seqnum + 1);
	KT_EXPECT_EQ(sysfs.write("bus/ktbindbus/uevent", "chan"), 4);
	KT_EXPECT_EQ(READ_ONCE(uevent_seqnum), seqnum + 1);
	KT_EXPECT_EQ(sysfs.write("bus/ktbindbus/drivers/ktbind/uevent", "change"), 6);

	device_unregister(&dev);
	driver_unregister(&drv);
	KT_EXPECT_EQ(released, 1);
	bus_unregister(&bus);
}

namespace {

int bus_onlines, bus_offlines;

int count_online(struct device *)
{
	bus_onlines++;
	return 0;
}

int count_offline(struct device *)
{
	bus_offlines++;
	return 0;
}

} // namespace

KTEST(device_sysfs, online_file_and_offlining_through_the_bus)
{
	SysfsMount sysfs;
	KT_ASSERT(sysfs.ready());
	struct bus_type bus = {};
	bus.name = "ktonlinebus";
	bus.online = count_online;
	bus.offline = count_offline;
	KT_ASSERT_EQ(bus_register(&bus), 0);
	bus_onlines = bus_offlines = 0;
	released = 0;

	struct device parent = {};
	device_initialize(&parent);
	parent.init_name = "ktonline0";
	parent.bus = &bus;
	parent.release = count_release;
	KT_ASSERT_EQ(device_add(&parent), 0);
	struct device kid = {};
	device_initialize(&kid);
	kid.init_name = "ktonline1";
	kid.parent = &parent;
	kid.bus = &bus;
	kid.release = count_release;
	KT_ASSERT_EQ(device_add(&kid), 0);
	// Offlining cannot be disabled for this one: it gets no file.
	struct device fixed = {};
	device_initialize(&fixed);
	fixed.init_name = "ktonline2";
	fixed.bus = &bus;
	fixed.offline_disabled = true;
	fixed.release = count_release;
	KT_ASSERT_EQ(device_add(&fixed), 0);

	KT_EXPECT(child(parent.kobj.sd, "online") != nullptr);
	KT_EXPECT(child(fixed.kobj.sd, "online") == nullptr);
	KT_EXPECT_EQ(device_offline(&fixed), -EPERM);

	const char *parent_online = "devices/ktonline0/online";
	const char *kid_online = "devices/ktonline0/ktonline1/online";
	struct {
		const char *text;
		long result;
	} const bad[] = {{"2", -EINVAL}, {"x", -EINVAL}, {"-1", -EINVAL}};
	for (const auto &c : bad)
		KT_EXPECT_EQ(sysfs.write(parent_online, c.text), c.result);

	// An online child that can go offline keeps its parent online.
	KT_EXPECT_EQ(sysfs.write(parent_online, "0\n"), -EBUSY);
	KT_EXPECT_EQ(bus_offlines, 0);
	KT_EXPECT(!parent.offline);

	u64 seqnum = READ_ONCE(uevent_seqnum);
	KT_EXPECT_EQ(sysfs.write(kid_online, "0\n"), 2);
	KT_EXPECT(kid.offline);
	KT_EXPECT_EQ(sysfs.write(parent_online, "n"), 1);
	KT_EXPECT(parent.offline);
	KT_EXPECT_EQ(bus_offlines, 2);
	KT_EXPECT_EQ(READ_ONCE(uevent_seqnum), seqnum + 2);

	// Already offline: 1, no call and no event; the file still succeeds.
	KT_EXPECT_EQ(device_offline(&parent), 1);
	KT_EXPECT_EQ(sysfs.write(parent_online, "0"), 1);
	KT_EXPECT_EQ(bus_offlines, 2);
	KT_EXPECT_EQ(READ_ONCE(uevent_seqnum), seqnum + 2);

	KT_EXPECT_EQ(sysfs.write(parent_online, "1"), 1);
	KT_EXPECT(!parent.offline);
	KT_EXPECT_EQ(bus_onlines, 1);
	KT_EXPECT_EQ(device_online(&parent), 1);
	KT_EXPECT_EQ(bus_onlines, 1);
	KT_EXPECT_EQ(READ_ONCE(uevent_seqnum), seqnum + 3);

	device_unregister(&fixed);
	device_unregister(&kid);
	device_unregister(&parent);
	KT_EXPECT_EQ(released, 3);
	bus_unregister(&bus);
}

namespace {

ssize_t bus_name_show(struct bus_type *bus, char *buf)
{
	return sprintf(buf, "%s\n", bus->name);
}

ssize_t driver_name_show(struct device_driver *drv, char *buf)
{
	return sprintf(buf, "%s\n", drv->name);
}

const struct bus_attribute bus_attr_ktname = {{"ktname", 0444}, bus_name_show, nullptr};
const struct bus_attribute bus_attr_ktmute = {{"ktmute", 0644}, nullptr, nullptr};
const struct driver_attribute driver_attr_ktname = {{"ktname", 0444}, driver_name_show, nullptr};

} // namespace

KTEST(device_sysfs, bus_and_driver_files_are_called_with_their_owner)
{
	SysfsMount sysfs;
	KT_ASSERT(sysfs.ready());
	struct bus_type bus = {};
	bus.name = "ktfilebus";
	KT_ASSERT_EQ(bus_register(&bus), 0);
	struct device_driver drv = {};
	drv.name = "ktfiledrv";
	drv.bus = &bus;
	KT_ASSERT_EQ(driver_register(&drv), 0);
	KT_EXPECT_EQ(bus_create_file(nullptr, &bus_attr_ktname), -EINVAL);
	KT_EXPECT_EQ(driver_create_file(nullptr, &driver_attr_ktname), -EINVAL);
	KT_ASSERT_EQ(bus_create_file(&bus, &bus_attr_ktname), 0);
	KT_ASSERT_EQ(bus_create_file(&bus, &bus_attr_ktmute), 0);
	KT_ASSERT_EQ(driver_create_file(&drv, &driver_attr_ktname), 0);

	char buf[32] = {};
	KT_EXPECT_EQ(sysfs.read("bus/ktfilebus/ktname", buf, sizeof(buf) - 1), 10);
	KT_EXPECT_STREQ(buf, "ktfilebus\n");
	memset(buf, 0, sizeof(buf));
	KT_EXPECT_EQ(sysfs.read("bus/ktfilebus/drivers/ktfiledrv/ktname", buf, sizeof(buf) - 1), 10);
	KT_EXPECT_STREQ(buf, "ktfiledrv\n");
	// A bus file without the operation reads and takes nothing.
	KT_EXPECT_EQ(sysfs.read("bus/ktfilebus/ktmute", buf, sizeof(buf) - 1), 0);
	KT_EXPECT_EQ(sysfs.write("bus/ktfilebus/ktmute", "1"), 0);
	memset(buf, 0, sizeof(buf));
	KT_EXPECT_EQ(sysfs.read("bus/ktfilebus/drivers_autoprobe", buf, sizeof(buf) - 1), 2);
	KT_EXPECT_STREQ(buf, "1\n");
	KT_EXPECT_EQ(sysfs.write("bus/ktfilebus/drivers_autoprobe", "0"), 1);
	KT_EXPECT(!bus.p->drivers_autoprobe);
	KT_EXPECT_EQ(sysfs.write("bus/ktfilebus/drivers_autoprobe", "yes"), 3);
	KT_EXPECT(bus.p->drivers_autoprobe);

	driver_remove_file(&drv, &driver_attr_ktname);
	bus_remove_file(&bus, &bus_attr_ktmute);
	bus_remove_file(&bus, &bus_attr_ktname);
	KT_EXPECT(child(bus.p->subsys.kobj.sd, "ktname") == nullptr);
	driver_unregister(&drv);
	bus_unregister(&bus);
}

namespace {

char compat_text[] = "kttext";
struct class_attribute_string version_attr = {{{"ktversion", 0444}, show_class_attr_string, nullptr}, compat_text};

int noop_add(struct device *, struct class_interface *)
{
	return 0;
}

} // namespace

// A class made without a /sys/dev directory of its own uses the character
// one; an interface holds the class record; a compatibility directory
// under /sys/class links to a device and gives it a "device" link.
KTEST(device_sysfs, class_defaults_interfaces_and_compat_links)
{
	struct class_ *cls = class_create(nullptr, "ktdefclass");
	KT_ASSERT(!IS_ERR(cls));
	KT_EXPECT(cls->dev_kobj == sysfs_dev_char_kobj);

	char buf[16] = {};
	KT_EXPECT_EQ(show_class_attr_string(cls, &version_attr.attr, buf), 7);
	KT_EXPECT_STREQ(buf, "kttext\n");
	KT_EXPECT_EQ(class_create_file(cls, &version_attr.attr), 0);
	KT_EXPECT(child(cls->p->subsys.kobj.sd, "ktversion") != nullptr);
	class_remove_file(cls, &version_attr.attr);
	KT_EXPECT(child(cls->p->subsys.kobj.sd, "ktversion") == nullptr);
	KT_EXPECT_EQ(class_create_file(nullptr, &version_attr.attr), -EINVAL);

	struct kobject *record = &cls->p->subsys.kobj;
	const int refs = atomic_read(&record->kref.refcount);
	struct class_interface intf = {};
	intf.class_ = cls;
	intf.add_dev = noop_add;
	KT_ASSERT_EQ(class_interface_register(&intf), 0);
	KT_EXPECT_EQ(atomic_read(&record->kref.refcount), refs + 1);
	class_interface_unregister(&intf);
	KT_EXPECT_EQ(atomic_read(&record->kref.refcount), refs);
	struct class_interface orphan = {};
	KT_EXPECT_EQ(class_interface_register(&orphan), -ENODEV);

	// An interface that outlives its class holds the class record until
	// it unregisters, and then lets it go; a second call changes nothing.
	static int pinned_released;
	static struct class_ pinned;
	pinned = {};
	pinned_released = 0;
	pinned.name = "ktpinned";
	pinned.class_release = [](struct class_ *) { pinned_released++; };
	KT_ASSERT_EQ(class_register(&pinned), 0);
	struct class_interface late = {};
	late.class_ = &pinned;
	KT_ASSERT_EQ(class_interface_register(&late), 0);
	class_unregister(&pinned);
	KT_EXPECT_EQ(pinned_released, 0);
	class_interface_unregister(&late);
	KT_EXPECT_EQ(pinned_released, 1);
	class_interface_unregister(&late);
	KT_EXPECT_EQ(pinned_released, 1);

	struct device parent = {};
	device_initialize(&parent);
	parent.release = count_release;
	KT_ASSERT_EQ(dev_set_name(&parent, "ktcompatparent"), 0);
	KT_ASSERT_EQ(device_add(&parent), 0);
	// Without a parent the member has no "device" link of its own.
	struct device *member = device_create(cls, nullptr, MKDEV(250, 9), nullptr, "ktcompat0");
	KT_ASSERT(!IS_ERR(member));
	KT_EXPECT(link_target(sysfs_dev_char_kobj->sd, "250:9") == member->kobj.sd);
	KT_EXPECT(child(member->kobj.sd, "device") == nullptr);

	struct class_compat *compat = class_compat_register("ktoldclass");
	KT_ASSERT(compat != nullptr);
	KT_EXPECT_STREQ(kobject_name(compat->kobj->parent), "class");
	KT_EXPECT_EQ(class_compat_create_link(compat, member, &parent), 0);
	KT_EXPECT(link_target(compat->kobj->sd, "ktcompat0") == member->kobj.sd);
	KT_EXPECT(link_target(member->kobj.sd, "device") == parent.kobj.sd);
	class_compat_remove_link(compat, member, &parent);
	KT_EXPECT(child(compat->kobj->sd, "ktcompat0") == nullptr);
	KT_EXPECT(child(member->kobj.sd, "device") == nullptr);
	class_compat_unregister(compat);

	device_destroy(cls, MKDEV(250, 9));
	class_destroy(cls);
	released = 0;
	device_unregister(&parent);
	KT_EXPECT_EQ(released, 1);
}

// A built-in driver naming its module gets a "module" link, and the
// module's "drivers" directory a "<bus>:<driver>" link back; both go when
// the driver is unregistered.
KTEST(device_sysfs, built_in_driver_links_to_its_module)
{
	if (!module_kset)
		KT_SKIP("no /sys/module");
	struct kobject *mod_kobj = kset_find_obj(module_kset, "firmware_class");
	if (!mod_kobj)
		KT_SKIP("no /sys/module/firmware_class");
	kobject_put(mod_kobj);

	struct bus_type bus = {};
	bus.name = "ktmodbus";
	KT_ASSERT_EQ(bus_register(&bus), 0);
	struct device_driver drv = {};
	drv.name = "ktmoddrv";
	drv.bus = &bus;
	drv.mod_name = "firmware_class";
	KT_ASSERT_EQ(driver_register(&drv), 0);
	KT_EXPECT(link_target(drv.p->kobj.sd, "module") == mod_kobj->sd);
	struct kernfs_node *drivers_dir = child(mod_kobj->sd, "drivers");
	KT_ASSERT(drivers_dir != nullptr);
	KT_EXPECT(link_target(drivers_dir, "ktmodbus:ktmoddrv") == drv.p->kobj.sd);
	driver_unregister(&drv);
	KT_EXPECT(child(drivers_dir, "ktmodbus:ktmoddrv") == nullptr);

	// A name that has no entry makes no link.
	drv.mod_name = "ktest_no_such_module";
	KT_ASSERT_EQ(driver_register(&drv), 0);
	KT_EXPECT(child(drv.p->kobj.sd, "module") == nullptr);
	driver_unregister(&drv);
	bus_unregister(&bus);
}
