// Tests of the device model: naming, release, class devices and
// interfaces, binding on a test bus, and platform devices and drivers.
#include <varno/err.h>
#include <varno/ioport.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/ktest.h>
#include <varno/platform_device.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/kobject.h>
#include <varno/net_namespace.h>
#include <varno/netdevice.h>
#include <varno/sprintf.h>
#include <varno/sock.h>
#include <varno/uidgid.h>

#include <varno/kernfs.h>

#include "base.h"

namespace {

int released;

void count_release(struct device *)
{
	released++;
}

} // namespace

KTEST(device, init_name_becomes_the_name)
{
	released = 0;
	struct device dev = {};
	device_initialize(&dev);
	dev.init_name = "foo";
	dev.release = count_release;
	KT_ASSERT_EQ(device_add(&dev), 0);
	KT_EXPECT_STREQ(dev_name(&dev), "foo");
	KT_EXPECT(dev.init_name == nullptr);
	device_unregister(&dev);
	KT_EXPECT_EQ(released, 1);
}

KTEST(device, name_set_before_registration_is_kept)
{
	released = 0;
	struct device dev = {};
	KT_ASSERT_EQ(dev_set_name(&dev, "early%d", 7), 0);
	dev.release = count_release;
	KT_ASSERT_EQ(device_register(&dev), 0);
	KT_EXPECT_STREQ(dev_name(&dev), "early7");
	device_unregister(&dev);
	KT_EXPECT_EQ(released, 1);
}

KTEST(device, bus_names_nameless_devices)
{
	struct bus_type bus = {};
	bus.name = "ktestbus";
	bus.dev_name = "cpu";
	KT_ASSERT_EQ(bus_register(&bus), 0);
	released = 0;
	struct device dev = {};
	device_initialize(&dev);
	dev.bus = &bus;
	dev.id = 3;
	dev.release = count_release;
	KT_ASSERT_EQ(device_add(&dev), 0);
	KT_EXPECT_STREQ(dev_name(&dev), "cpu3");
	device_unregister(&dev);

	// Neither a name nor a bus name: refused, and nothing is left behind.
	struct device anon = {};
	device_initialize(&anon);
	anon.release = count_release;
	KT_EXPECT_EQ(device_add(&anon), -EINVAL);
	KT_EXPECT(anon.p == nullptr);
	put_device(&anon);
	KT_EXPECT_EQ(released, 2);
	bus_unregister(&bus);
}

namespace {

int class_released;
void class_dev_release(struct device *dev)
{
	class_released++;
	kfree(dev);
}

struct interface_log {
	struct class_interface intf;
	struct device *seen[4];
	int added, removed;
};

int log_add(struct device *dev, struct class_interface *intf)
{
	auto *log = container_of(intf, struct interface_log, intf);
	if (log->added < 4)
		log->seen[log->added] = dev;
	log->added++;
	return 0;
}

void log_remove(struct device *, struct class_interface *intf)
{
	container_of(intf, struct interface_log, intf)->removed++;
}

int match_name(struct device *dev, const void *name)
{
	return strcmp(dev_name(dev), static_cast<const char *>(name)) == 0;
}

int stop_at_second(struct device *, void *data)
{
	return ++*static_cast<int *>(data) == 2 ? 42 : 0;
}

} // namespace

KTEST(device, class_devices_interfaces_and_lookup)
{
	struct class_ *cls = class_create(nullptr, "ktestclass");
	KT_ASSERT(!IS_ERR(cls));
	struct device *devs[3];
	for (unsigned int i = 0; i < 3; i++) {
		devs[i] = device_create(cls, nullptr, MKDEV(240u, i), &devs[i], "kt%u", i);
		KT_ASSERT(!IS_ERR(devs[i]));
		KT_EXPECT(dev_get_drvdata(devs[i]) == &devs[i]);
	}
	KT_EXPECT_STREQ(dev_name(devs[2]), "kt2");

	struct interface_log log = {};
	log.intf.class_ = cls;
	log.intf.add_dev = log_add;
	log.intf.remove_dev = log_remove;
	KT_ASSERT_EQ(class_interface_register(&log.intf), 0);
	KT_EXPECT_EQ(log.added, 3);
	for (int i = 0; i < 3; i++)
		KT_EXPECT(log.seen[i] == devs[i]);

	struct device *found = class_find_device(cls, nullptr, "kt1", match_name);
	KT_EXPECT(found == devs[1]);
	put_device(found);
	KT_EXPECT(class_find_device(cls, devs[1], "kt1", match_name) == nullptr);
	int visits = 0;
	KT_EXPECT_EQ(class_for_each_device(cls, nullptr, &visits, stop_at_second), 42);
	KT_EXPECT_EQ(visits, 2);

	// The class's own release frees a device made without one.
	struct device *extra = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL));
	KT_ASSERT(extra);
	cls->dev_release = class_dev_release;
	class_released = 0;
	device_initialize(extra);
	extra->class_ = cls;
	KT_ASSERT_EQ(dev_set_name(extra, "extra"), 0);
	KT_ASSERT_EQ(device_add(extra), 0);
	KT_EXPECT_EQ(log.added, 4);
	device_unregister(extra);
	KT_EXPECT_EQ(class_released, 1);
	KT_EXPECT_EQ(log.removed, 1);

	for (unsigned int i = 0; i < 3; i++)
		device_destroy(cls, MKDEV(240u, i));
	KT_EXPECT_EQ(log.removed, 4);
	KT_EXPECT(class_find_device(cls, nullptr, "kt1", match_name) == nullptr);
	class_interface_unregister(&log.intf);
	class_destroy(cls);
	// Error pointers and null are ignored.
	class_destroy(ERR_PTR<struct class_>(-ENOMEM));
	class_destroy(nullptr);
	KT_EXPECT(IS_ERR(device_create(nullptr, nullptr, 0, nullptr, "none")));
}

KTEST(device, children_are_walked_and_found)
{
	released = 0;
	struct device parent = {}, a = {}, b = {};
	device_initialize(&parent);
	parent.init_name = "ktparent";
	parent.release = count_release;
	KT_ASSERT_EQ(device_add(&parent), 0);
	struct device *kids[] = {&a, &b};
	const char *names[] = {"kta", "ktb"};
	for (int i = 0; i < 2; i++) {
		device_initialize(kids[i]);
		kids[i]->init_name = names[i];
		kids[i]->parent = &parent;
		kids[i]->release = count_release;
		KT_ASSERT_EQ(device_add(kids[i]), 0);
	}
	struct device *found = device_find_child(&parent, const_cast<char *>("ktb"),
						 [](struct device *dev, void *name) {
							 return match_name(dev, name);
						 });
	KT_EXPECT(found == &b);
	put_device(found);
	int visits = 0;
	KT_EXPECT_EQ(device_for_each_child(&parent, &visits, stop_at_second), 42);
	device_unregister(&a);
	visits = 0;
	KT_EXPECT_EQ(device_for_each_child(&parent, &visits, stop_at_second), 0);
	KT_EXPECT_EQ(visits, 1);
	device_unregister(&b);
	device_unregister(&parent);
	KT_EXPECT_EQ(released, 3);
}

namespace {

char *owned_node(struct device *, u16 *mode, kuid_t *uid, kgid_t *gid)
{
	if (mode)
		*mode = 0660;
	if (uid)
		*uid = KUIDT_INIT(5);
	if (gid)
		*gid = KGIDT_INIT(6);
	return kstrdup("kt/owned", GFP_KERNEL);
}

int failing_bus_uevent(struct device *, struct kobj_uevent_env *)
{
	return -EIO;
}

int class_adds_a_variable(struct device *, struct kobj_uevent_env *env)
{
	return add_uevent_var(env, "KTCLASS=1");
}

bool has_var(const struct kobj_uevent_env *env, const char *var)
{
	for (int i = 0; i < env->envp_idx; i++)
		if (strcmp(env->envp[i], var) == 0)
			return true;
	return false;
}

} // namespace

KTEST(device, uevent_variables_name_the_node_and_call_every_hook)
{
	struct bus_type bus = {};
	bus.name = "ktueventbus";
	bus.uevent = failing_bus_uevent;
	struct class_ cls = {};
	cls.name = "ktueventclass";
	cls.dev_uevent = class_adds_a_variable;
	const struct device_type type = {"kttype", nullptr, nullptr, owned_node, nullptr, nullptr};
	released = 0;
	struct device dev = {};
	device_initialize(&dev);
	KT_ASSERT_EQ(dev_set_name(&dev, "ktnode"), 0);
	dev.devt = MKDEV(4u, 64u);
	dev.bus = &bus;
	dev.class_ = &cls;
	dev.type = &type;
	dev.release = count_release;

	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	KT_ASSERT(env);
	// The class hook runs although the bus hook failed, and being the last
	// one called, gives the result.
	KT_EXPECT_EQ(devices_kset->uevent_ops->uevent(devices_kset, &dev.kobj, env), 0);
	static const char *const expected[] = {"MAJOR=4",   "MINOR=64",	   "DEVNAME=kt/owned", "DEVMODE=0660",
					       "DEVUID=5",  "DEVGID=6",	   "DEVTYPE=kttype",   "KTCLASS=1"};
	for (const char *var : expected)
		KT_EXPECT(has_var(env, var));
	kfree(env);
	put_device(&dev);
	KT_EXPECT_EQ(released, 1);
}

namespace {

const void *initial_namespace(struct device *) { return &init_net; }
const void *netlink_ns_of(struct sock *sk) { return sock_net(sk); }
const void *initial_ns() { return &init_net; }

constinit const struct kobj_ns_type_operations kt_net_ns_ops = {
	.type = KOBJ_NS_TYPE_NET,
	.current_may_mount = nullptr,
	.grab_current_ns = nullptr,
	.netlink_ns = netlink_ns_of,
	.initial_ns = initial_ns,
	.drop_ns = nullptr,
};

} // namespace

KTEST(device, a_namespaced_class_device_under_a_class_parent_gets_a_glue_directory)
{
	if (!kobj_ns_type_registered(KOBJ_NS_TYPE_NET))
		KT_SKIP("no network namespace type is registered");
	struct class_ *plain = class_create(nullptr, "ktglueplain");
	KT_ASSERT(!IS_ERR(plain));
	static struct class_ tagged;
	tagged = {};
	tagged.name = "ktgluetagged";
	tagged.ns_type = &kt_net_ns_ops;
	tagged.namespace_ = initial_namespace;
	KT_ASSERT_EQ(class_register(&tagged), 0);

	struct device *parent = device_create(plain, nullptr, 0, nullptr, "ktglueparent");
	KT_ASSERT(!IS_ERR(parent));
	struct device *untagged = device_create(plain, parent, 0, nullptr, "ktglueuntagged");
	struct device *child = device_create(&tagged, parent, 0, nullptr, "ktgluechild");
	KT_ASSERT(!IS_ERR(untagged) && !IS_ERR(child));
	// A class without a namespace type sits in its class parent's own
	// directory; one with a type needs a directory that can be tagged.
	KT_EXPECT(untagged->kobj.parent == &parent->kobj);
	struct kobject *glue = child->kobj.parent;
	KT_ASSERT(glue && glue != &parent->kobj);
	KT_EXPECT_STREQ(kobject_name(glue), "ktgluetagged");
	KT_EXPECT(glue->parent == &parent->kobj);

	device_unregister(child);
	device_unregister(untagged);
	device_unregister(parent);
	class_unregister(&tagged);
	class_destroy(plain);
}

namespace {

struct probe_log {
	int probed, removed;
	int result; // what probe returns
};
struct probe_log plog;

int kt_probe(struct platform_device *pdev)
{
	plog.probed++;
	if (plog.result == 0)
		platform_set_drvdata(pdev, &plog);
	return plog.result;
}

int kt_remove(struct platform_device *)
{
	plog.removed++;
	return 0;
}

} // namespace

KTEST(platform, device_names_and_automatic_ids)
{
	struct {
		int id;
		const char *name;
	} cases[] = {
		{PLATFORM_DEVID_NONE, "ktplat"},
		{0, "ktplat.0"},
		{PLATFORM_DEVID_AUTO, "ktplat.0.auto"},
	};
	for (auto &c : cases) {
		struct platform_device *pdev = platform_device_alloc("ktplat", c.id);
		KT_ASSERT(pdev);
		KT_ASSERT_EQ(platform_device_add(pdev), 0);
		KT_EXPECT_STREQ(dev_name(&pdev->dev), c.name);
		KT_EXPECT(pdev->dev.parent == &platform_bus);
		platform_device_unregister(pdev);
	}
	// The automatic id went back: the next one is 0 again.
	struct platform_device *first = platform_device_alloc("ktplat", PLATFORM_DEVID_AUTO);
	struct platform_device *second = platform_device_alloc("ktplat", PLATFORM_DEVID_AUTO);
	KT_ASSERT(first && second);
	KT_ASSERT_EQ(platform_device_add(first), 0);
	KT_ASSERT_EQ(platform_device_add(second), 0);
	KT_EXPECT_STREQ(dev_name(&first->dev), "ktplat.0.auto");
	KT_EXPECT_STREQ(dev_name(&second->dev), "ktplat.1.auto");
	platform_device_del(first);
	KT_EXPECT_EQ(first->id, PLATFORM_DEVID_AUTO);
	platform_device_put(first);
	platform_device_unregister(second);
}

KTEST(platform, resources_irqs_and_claims)
{
	// An I/O range nobody uses, then one that overlaps it partly.
	struct resource res[] = {
		{0xe800, 0xe80f, nullptr, RESF_IO, nullptr, nullptr, nullptr},
		{9, 9, "wake", RESF_IRQ, nullptr, nullptr, nullptr},
	};
	struct platform_device *pdev = platform_device_alloc("ktres", PLATFORM_DEVID_NONE);
	KT_ASSERT(pdev);
	KT_ASSERT_EQ(platform_device_add_resources(pdev, res, 2), 0);
	KT_ASSERT_EQ(platform_device_add(pdev), 0);
	struct resource *io = platform_get_resource(pdev, RESF_IO, 0);
	KT_ASSERT(io);
	// Claimed in the I/O tree, maybe inside a host bridge's window.
	KT_ASSERT(io->parent);
	struct resource *top = io->parent;
	while (top->parent)
		top = top->parent;
	KT_EXPECT(top == &ioport_resource);
	KT_EXPECT_STREQ(io->name, "ktres");
	KT_EXPECT(platform_get_resource(pdev, RESF_MEM, 0) == nullptr);
	KT_EXPECT_EQ(platform_get_irq(pdev, 0), 9);
	KT_EXPECT_EQ(platform_get_irq(pdev, 1), -ENXIO);
	KT_EXPECT_EQ(platform_get_irq_byname(pdev, "wake"), 9);
	KT_EXPECT_EQ(platform_get_irq_byname(pdev, "sleep"), -ENXIO);

	struct resource clash[] = {
		{0xe808, 0xe817, nullptr, RESF_IO, nullptr, nullptr, nullptr},
	};
	struct platform_device *other = platform_device_alloc("ktclash", PLATFORM_DEVID_NONE);
	KT_ASSERT(other);
	KT_ASSERT_EQ(platform_device_add_resources(other, clash, 1), 0);
	KT_EXPECT_EQ(platform_device_add(other), -EBUSY);
	KT_EXPECT(other->resource[0].parent == nullptr);
	platform_device_put(other);

	platform_device_unregister(pdev);

	// A count without an array leaves the device with no resources.
	struct platform_device *bare = platform_device_alloc("ktbare", PLATFORM_DEVID_NONE);
	KT_ASSERT(bare);
	KT_ASSERT_EQ(platform_device_add_resources(bare, nullptr, 3), 0);
	KT_EXPECT_EQ(bare->num_resources, 0u);
	KT_ASSERT_EQ(platform_device_add(bare), 0);
	KT_EXPECT(platform_get_resource(bare, RESF_MEM, 0) == nullptr);
	KT_EXPECT_EQ(platform_get_irq(bare, 0), -ENXIO);
	platform_device_unregister(bare);
	// Released from the tree: the range can be claimed again.
	struct resource *again = request_region(0xe800, 16, "ktagain");
	KT_EXPECT(again != nullptr);
	if (again)
		release_region(0xe800, 16);
}

KTEST(platform, drivers_bind_by_name_or_id_table)
{
	plog = {};
	struct platform_driver drv = {};
	drv.probe = kt_probe;
	drv.remove = kt_remove;
	drv.driver.name = "ktdrv";
	KT_ASSERT_EQ(platform_driver_register(&drv), 0);

	// A device registered after the driver binds on registration.
	struct platform_device *pdev = platform_device_alloc("ktdrv", 1);
	KT_ASSERT(pdev);
	KT_ASSERT_EQ(platform_device_add(pdev), 0);
	KT_EXPECT_EQ(plog.probed, 1);
	KT_EXPECT(pdev->dev.driver == &drv.driver);
	KT_EXPECT(platform_get_drvdata(pdev) == &plog);
	KT_EXPECT_STREQ(dev_driver_string(&pdev->dev), "ktdrv");

	// Unregistering the driver unbinds the device.
	platform_driver_unregister(&drv);
	KT_EXPECT_EQ(plog.removed, 1);
	KT_EXPECT(pdev->dev.driver == nullptr);
	KT_EXPECT(platform_get_drvdata(pdev) == nullptr);

	// With an id table the driver name no longer matches.
	static const struct platform_device_id ids[] = {{"ktother", 7}, {"", 0}};
	drv.id_table = ids;
	KT_ASSERT_EQ(platform_driver_register(&drv), 0);
	KT_EXPECT(pdev->dev.driver == nullptr);
	struct platform_device *other = platform_device_alloc("ktother", PLATFORM_DEVID_NONE);
	KT_ASSERT(other);
	KT_ASSERT_EQ(platform_device_add(other), 0);
	KT_EXPECT(other->dev.driver == &drv.driver);
	KT_EXPECT(other->id_entry == &ids[0]);

	// A failing probe leaves the device unbound.
	plog.result = -EIO;
	struct platform_device *failing = platform_device_alloc("ktother", 2);
	KT_ASSERT(failing);
	KT_ASSERT_EQ(platform_device_add(failing), 0);
	KT_EXPECT(failing->dev.driver == nullptr);

	platform_device_unregister(failing);
	platform_device_unregister(other);
	platform_device_unregister(pdev);
	KT_EXPECT_EQ(plog.removed, 2);
	platform_driver_unregister(&drv);
}

KTEST(platform, one_shot_probe_without_devices_fails)
{
	plog = {};
	struct platform_driver drv = {};
	drv.driver.name = "ktnobody";
	KT_EXPECT_EQ(platform_driver_probe(&drv, kt_probe), -ENODEV);
	// Unregistered again: a later device of that name stays unbound.
	struct platform_device *pdev = platform_device_alloc("ktnobody", PLATFORM_DEVID_NONE);
	KT_ASSERT(pdev);
	KT_ASSERT_EQ(platform_device_add(pdev), 0);
	KT_EXPECT(pdev->dev.driver == nullptr);
	KT_EXPECT_EQ(plog.probed, 0);
	platform_device_unregister(pdev);
}

namespace {

int legacy_event; // the event the legacy suspend saw, -1 before any
int pm_calls;

int legacy_suspend(struct platform_device *, pm_message_t state)
{
	legacy_event = state.event;
	return 0;
}

int legacy_resume(struct platform_device *)
{
	pm_calls++;
	return 0;
}

int table_freeze(struct device *)
{
	pm_calls += 10;
	return 0;
}

} // namespace

// Every platform device shows "platform:<name>" as its alias, in sysfs and
// in its events.
KTEST(platform, modalias_file_and_event)
{
	struct platform_device *pdev = platform_device_alloc("ktalias", 3);
	KT_ASSERT(pdev);
	KT_ASSERT_EQ(platform_device_add(pdev), 0);
	struct kernfs_node *kn = kernfs_find_and_get(pdev->dev.kobj.sd, "modalias");
	KT_EXPECT(kn != nullptr);
	kernfs_put(kn);
	auto *attr = container_of(platform_bus_type.dev_groups[0]->attrs[0], struct device_attribute, attr);
	KT_EXPECT_STREQ(attr->attr.name, "modalias");
	char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(buf);
	KT_EXPECT_EQ(attr->show(&pdev->dev, attr, buf), 17);
	KT_EXPECT_STREQ(buf, "platform:ktalias\n");
	kfree(buf);

	auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL));
	KT_ASSERT(env);
	KT_EXPECT_EQ(platform_bus_type.uevent(&pdev->dev, env), 0);
	KT_EXPECT(has_var(env, "MODALIAS=platform:ktalias"));
	kfree(env);
	platform_device_unregister(pdev);
}

// System sleep goes to the driver's operation table when it has one, else
// to its legacy suspend with the event of the transition; an unbound
// device has nothing to do.
KTEST(platform, sleep_callbacks_reach_the_table_or_the_legacy_hooks)
{
	const struct dev_pm_ops *ops = platform_bus_type.pm;
	KT_ASSERT(ops != nullptr);
	KT_EXPECT(ops->runtime_suspend == pm_generic_runtime_suspend);
	struct platform_driver drv = {};
	drv.probe = kt_probe;
	drv.suspend = legacy_suspend;
	drv.resume = legacy_resume;
	drv.driver.name = "ktsleep";
	plog = {};
	KT_ASSERT_EQ(platform_driver_register(&drv), 0);
	struct platform_device *pdev = platform_device_alloc("ktsleep", PLATFORM_DEVID_NONE);
	KT_ASSERT(pdev);
	KT_ASSERT_EQ(platform_device_add(pdev), 0);
	KT_ASSERT(pdev->dev.driver == &drv.driver);

	struct {
		int (*dev_pm_ops::*op)(struct device *);
		int event;
	} legacy[] = {
		{&dev_pm_ops::suspend, 2},
		{&dev_pm_ops::freeze, 1},
		{&dev_pm_ops::poweroff, 4},
	};
	for (const auto &c : legacy) {
		legacy_event = -1;
		KT_EXPECT_EQ((ops->*c.op)(&pdev->dev), 0);
		KT_EXPECT_EQ(legacy_event, c.event);
	}
	pm_calls = 0;
	KT_EXPECT_EQ(ops->resume(&pdev->dev), 0);
	KT_EXPECT_EQ(ops->thaw(&pdev->dev), 0);
	KT_EXPECT_EQ(ops->restore(&pdev->dev), 0);
	KT_EXPECT_EQ(pm_calls, 3);

	// With a table only the table counts; what it lacks is a success.
	static struct dev_pm_ops table = {};
	table.freeze = table_freeze;
	drv.driver.pm = &table;
	pm_calls = 0;
	legacy_event = -1;
	KT_EXPECT_EQ(ops->freeze(&pdev->dev), 0);
	KT_EXPECT_EQ(ops->suspend(&pdev->dev), 0);
	KT_EXPECT_EQ(ops->resume(&pdev->dev), 0);
	KT_EXPECT_EQ(pm_calls, 10);
	KT_EXPECT_EQ(legacy_event, -1);
	drv.driver.pm = nullptr;

	platform_driver_unregister(&drv);
	KT_EXPECT(pdev->dev.driver == nullptr);
	KT_EXPECT_EQ(ops->suspend(&pdev->dev), 0);
	platform_device_unregister(pdev);
}

// A bundle is a device named after its driver, bound once; without a
// device to bind (the name taken by another driver's table) nothing stays.
KTEST(platform, create_bundle_binds_its_own_device)
{
	plog = {};
	static const struct resource res[] = {
		{5, 5, "ktirq", RESF_IRQ, nullptr, nullptr, nullptr},
	};
	const int data = 77;
	struct platform_driver drv = {};
	drv.driver.name = "ktbundle";
	struct platform_device *pdev =
		platform_create_bundle(&drv, kt_probe, const_cast<struct resource *>(res), 1, &data, sizeof(data));
	KT_ASSERT(!IS_ERR(pdev));
	KT_EXPECT_STREQ(dev_name(&pdev->dev), "ktbundle");
	KT_EXPECT(pdev->dev.driver == &drv.driver);
	KT_EXPECT_EQ(platform_get_irq(pdev, 0), 5);
	KT_EXPECT_EQ(*static_cast<const int *>(pdev->dev.platform_data), 77);
	platform_device_unregister(pdev);
	platform_driver_unregister(&drv);

	// A probe that fails leaves no device and no driver.
	plog.result = -EIO;
	struct platform_driver failing = {};
	failing.driver.name = "ktbundle";
	struct platform_device *none = platform_create_bundle(&failing, kt_probe, nullptr, 0, nullptr, 0);
	KT_EXPECT(IS_ERR(none));
	if (IS_ERR(none))
		KT_EXPECT_EQ(PTR_ERR(none), -ENODEV);
	plog.result = 0;
}

namespace {

char early_probed[4][24];
int early_probes;

int early_probe(struct platform_device *pdev)
{
	if (early_probes < 4)
		strlcpy(early_probed[early_probes], pdev->dev.init_name, sizeof(early_probed[0]));
	early_probes++;
	return 0;
}

// The early driver list holds its entries for good: they live as long.
struct platform_driver early_a = {};
struct platform_driver early_b = {};
struct platform_driver early_c = {};
char early_b_options[8];
struct early_platform_driver early_drivers[3] = {};

} // namespace

// Early drivers named on the command line go first with the id asked for;
// then passes with ids -1, 0, 1, ... probe what is left, skipping the id
// already handled, until nothing is left or enough were probed.
KTEST(platform, early_drivers_probe_requested_ids_first)
{
	early_a.probe = early_probe;
	early_a.driver.name = "ktearlya";
	early_b.probe = early_probe;
	early_b.driver.name = "ktearlyb";
	early_c.probe = early_probe;
	early_c.driver.name = "ktearlyc";
	struct platform_driver *pdrvs[] = {&early_a, &early_b, &early_c};
	for (int i = 0; i < 3; i++) {
		early_drivers[i].class_str = "ktearly";
		early_drivers[i].pdrv = pdrvs[i];
	}
	early_drivers[1].buffer = early_b_options;
	early_drivers[1].bufsize = sizeof(early_b_options);

	char none[] = "ktother";
	char b_text[] = "ktearlyb.3,baud=115200";
	char c_text[] = "ktearlycx";
	KT_EXPECT_EQ(early_platform_driver_register(&early_drivers[0], none), 0);
	KT_EXPECT_EQ(early_drivers[0].requested_id, EARLY_PLATFORM_ID_UNSET);
	KT_EXPECT_EQ(early_platform_driver_register(&early_drivers[1], b_text), 0);
	KT_EXPECT_EQ(early_drivers[1].requested_id, 3);
	// The options, cut to the buffer and terminated.
	KT_EXPECT_STREQ(early_b_options, "baud=11");
	KT_EXPECT_EQ(early_platform_driver_register(&early_drivers[2], c_text), 0);
	KT_EXPECT_EQ(early_drivers[2].requested_id, EARLY_PLATFORM_ID_ERROR);
	// A second registration does not add the driver twice.
	KT_EXPECT_EQ(early_platform_driver_register(&early_drivers[0], nullptr), 0);
	char a_text[] = "ktearlya";
	KT_EXPECT_EQ(early_platform_driver_register(&early_drivers[0], a_text), 0);
	KT_EXPECT_EQ(early_drivers[0].requested_id, -1);
	early_drivers[0].requested_id = EARLY_PLATFORM_ID_UNSET;

	static struct platform_device devs[4] = {};
	const struct {
		const char *name;
		int id;
	} made[] = {{"ktearlya", 0}, {"ktearlya", 1}, {"ktearlyb", 3}, {"ktearlyb", 0}};
	struct platform_device *list[4];
	for (int i = 0; i < 4; i++) {
		devs[i] = {};
		devs[i].name = made[i].name;
		devs[i].id = made[i].id;
		list[i] = &devs[i];
	}
	early_platform_add_devices(list, 4);
	early_platform_add_devices(list, 1); // already on the list: kept once

	char cls[] = "ktearly";
	early_probes = 0;
	KT_EXPECT_EQ(early_platform_driver_probe(cls, 10, 1), 1);
	KT_EXPECT_STREQ(early_probed[0], "ktearlyb.3");

	early_probes = 0;
	KT_EXPECT_EQ(early_platform_driver_probe(cls, 10, 0), 4);
	KT_EXPECT_EQ(early_probes, 4);
	const char *order[] = {"ktearlyb.3", "ktearlya.0", "ktearlyb.0", "ktearlya.1"};
	for (int i = 0; i < 4; i++)
		KT_EXPECT_STREQ(early_probed[i], order[i]);

	early_probes = 0;
	KT_EXPECT_EQ(early_platform_driver_probe(cls, 2, 0), 2);
	char nothing[] = "ktnoclass";
	KT_EXPECT_EQ(early_platform_driver_probe(nothing, 5, 0), 0);

	early_platform_cleanup();
	for (auto &dev : devs) {
		KT_EXPECT(dev.dev.devres_head.next == nullptr);
		kfree(dev.dev.init_name);
		dev.dev.init_name = nullptr;
	}
	// With the devices gone nothing more is probed.
	early_probes = 0;
	KT_EXPECT_EQ(early_platform_driver_probe(cls, 5, 0), 0);
	KT_EXPECT_EQ(early_probes, 0);
}

namespace {

ssize_t read_nothing(struct file *, struct kobject *, struct bin_attribute *, char *, loff_t, size_t)
{
	return 0;
}

} // namespace

KTEST(device, binary_files_come_and_go_with_the_device)
{
	static struct bin_attribute blob = {};
	blob.attr.name = "ktblob";
	blob.attr.mode = 0444;
	blob.size = 16;
	blob.read = read_nothing;
	KT_EXPECT_EQ(device_create_bin_file(nullptr, &blob), -EINVAL);
	device_remove_bin_file(nullptr, &blob);

	released = 0;
	struct device dev = {};
	device_initialize(&dev);
	dev.init_name = "ktblobdev";
	dev.release = count_release;
	KT_ASSERT_EQ(device_add(&dev), 0);
	KT_ASSERT_EQ(device_create_bin_file(&dev, &blob), 0);
	struct kernfs_node *kn = kernfs_find_and_get(dev.kobj.sd, "ktblob");
	KT_EXPECT(kn != nullptr);
	kernfs_put(kn);
	device_remove_bin_file(&dev, &blob);
	kn = kernfs_find_and_get(dev.kobj.sd, "ktblob");
	KT_EXPECT(kn == nullptr);
	kernfs_put(kn);
	device_unregister(&dev);
	KT_EXPECT_EQ(released, 1);
}

// The generic attributes over one variable: automatic base, the int range
// and 64-bit overflow refused, whole writes consumed, and the show forms.
KTEST(device, generic_variable_attributes)
{
	int int_var = 7;
	unsigned long ulong_var = 0;
	bool bool_var = false;
	struct dev_ext_attribute int_attr = {{{"ktint", 0644}, device_show_int, device_store_int}, &int_var};
	struct dev_ext_attribute ulong_attr = {{{"ktulong", 0644}, device_show_ulong, device_store_ulong}, &ulong_var};
	struct dev_ext_attribute bool_attr = {{{"ktbool", 0644}, device_show_bool, device_store_bool}, &bool_var};

	struct IntCase {
		const char *text;
		ssize_t result; // the count, or the error
		int value;	// stored when the result is the count
	};
	const IntCase int_cases[] = {
		{"0x10", 4, 16},	  {"010", 3, 8},	     {"-42\n", 4, -42},	      {"12abc", 5, 12},
		{"2147483647", 10, INT_MAX}, {"-2147483648", 11, INT_MIN}, {"3000000000", -EINVAL, 0},
		{"2147483648", -EINVAL, 0}, {"-2147483649", -EINVAL, 0}, {"99999999999999999999", -EINVAL, 0},
		{"", -EINVAL, 0},	  {"abc", -EINVAL, 0},	     {"-", -EINVAL, 0},
	};
	for (const IntCase &c : int_cases) {
		int_var = 7;
		const ssize_t ret = device_store_int(nullptr, &int_attr.attr, c.text, strlen(c.text));
		KT_EXPECT_EQ(ret, c.result);
		KT_EXPECT_EQ(int_var, c.result < 0 ? 7 : c.value);
	}

	struct UlongCase {
		const char *text;
		ssize_t result;
		unsigned long value;
	};
	const UlongCase ulong_cases[] = {
		{"0x10", 4, 16},
		{"18446744073709551615", 20, ~0UL},
		{"18446744073709551616", -EINVAL, 0},
		{"-1", -EINVAL, 0},
		{"x", -EINVAL, 0},
	};
	for (const UlongCase &c : ulong_cases) {
		ulong_var = 3;
		const ssize_t ret = device_store_ulong(nullptr, &ulong_attr.attr, c.text, strlen(c.text));
		KT_EXPECT_EQ(ret, c.result);
		KT_EXPECT_EQ(ulong_var, c.result < 0 ? 3UL : c.value);
	}

	KT_EXPECT_EQ(device_store_bool(nullptr, &bool_attr.attr, "Y\n", 2), 2);
	KT_EXPECT(bool_var);
	KT_EXPECT_EQ(device_store_bool(nullptr, &bool_attr.attr, "2", 1), -EINVAL);
	KT_EXPECT(bool_var);
	KT_EXPECT_EQ(device_store_bool(nullptr, &bool_attr.attr, "n", 1), 1);
	KT_EXPECT(!bool_var);

	char *buf = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(buf != nullptr);
	int_var = -5;
	KT_EXPECT_EQ(device_show_int(nullptr, &int_attr.attr, buf), 3);
	KT_EXPECT(strcmp(buf, "-5\n") == 0);
	ulong_var = 255;
	KT_EXPECT_EQ(device_show_ulong(nullptr, &ulong_attr.attr, buf), 3);
	KT_EXPECT(strcmp(buf, "ff\n") == 0);
	bool_var = true;
	KT_EXPECT_EQ(device_show_bool(nullptr, &bool_attr.attr, buf), 2);
	KT_EXPECT(strcmp(buf, "1\n") == 0);
	kfree(buf);
}

// The dictionary of a device message names the subsystem and the device:
// by number (b for block), by interface index for the net class, else by
// name; a device with neither class nor bus gets none.
KTEST(device, message_dictionary_names_the_device)
{
	struct class_ block_class_stub = {};
	block_class_stub.name = "block";
	struct class_ net_class_stub = {};
	net_class_stub.name = "net";
	struct class_ other_class_stub = {};
	other_class_stub.name = "ktdict";

	struct device disk = {};
	disk.init_name = "ktdisk";
	disk.class_ = &block_class_stub;
	disk.devt = MKDEV(8, 1);
	auto *net = static_cast<struct net_device *>(kzalloc(sizeof(struct net_device), GFP_KERNEL));
	KT_ASSERT(net != nullptr);
	net->dev.init_name = "ktnet";
	net->dev.class_ = &net_class_stub;
	net->ifindex = 42;
	struct device other = {};
	other.init_name = "ktother";
	other.class_ = &other_class_stub;
	struct device lone = {};
	lone.init_name = "ktlone";

	struct Case {
		const struct device *dev;
		const char *device_entry; // null: no dictionary
	};
	const Case cases[] = {
		{&disk, "DEVICE=b8:1"},
		{&net->dev, "DEVICE=n42"},
		{&other, "DEVICE=+ktdict:ktother"},
		{&lone, nullptr},
	};
	for (const Case &c : cases) {
		const unsigned long long seq = ktest_log_seq();
		dev_info(c.dev, "ktest dictionary\n");
		char prefix[64];
		snprintf(prefix, sizeof(prefix), "%s %s: ktest dictionary", dev_driver_string(c.dev), dev_name(c.dev));
		KT_EXPECT_EQ(ktest_log_records_since(seq, prefix), 1);
		if (!c.device_entry) {
			KT_EXPECT_EQ(ktest_log_records_with_dict_since(seq, prefix, "SUBSYSTEM=ktdict"), 0);
			continue;
		}
		char subsystem[32];
		snprintf(subsystem, sizeof(subsystem), "SUBSYSTEM=%s", c.dev->class_->name);
		KT_EXPECT_EQ(ktest_log_records_with_dict_since(seq, prefix, subsystem), 1);
		KT_EXPECT_EQ(ktest_log_records_with_dict_since(seq, prefix, c.device_entry), 1);
	}
	kfree(net);
}
