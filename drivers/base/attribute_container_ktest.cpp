// Attribute containers and transport classes: matching devices get one
// class device per container, carrying its files; a container with class
// devices left cannot go; a transport's hooks run through its device's
// life, and an anonymous transport makes and deletes nothing.
#include <varno/attribute_container.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/kernfs.h>
#include <varno/ktest.h>
#include <varno/ktest_sysfs.h>
#include <varno/sprintf.h>
#include <varno/transport_class.h>

namespace {

int released;
void count_release(struct device *) { released++; }

// The tests' devices, and which of them each container matches.
struct device *matched_device;

int match_one(struct attribute_container *, struct device *dev) { return dev == matched_device; }

bool has_file(struct device *dev, const char *name) { return ktest_sysfs_has(dev->kobj.sd, name); }

ssize_t color_show(struct device *, struct device_attribute *, char *buf) { return sprintf(buf, "blue\n"); }
struct device_attribute dev_attr_color = {{"color", 0444}, color_show, nullptr};
struct device_attribute *color_attrs[] = {&dev_attr_color, nullptr};

ssize_t frames_show(struct device *, struct device_attribute *, char *buf) { return sprintf(buf, "0\n"); }
struct device_attribute dev_attr_frames = {{"frames", 0444}, frames_show, nullptr};
struct attribute *statistics_attrs[] = {&dev_attr_frames.attr, nullptr};
const struct attribute_group statistics_group = {.name = "statistics", .attrs = statistics_attrs};

int triggered;
int triggered_with_classdev;
int count_device_trigger(struct attribute_container *, struct device *, struct device *classdev)
{
	triggered++;
	if (classdev)
		triggered_with_classdev++;
	return 0;
}
int count_trigger(struct attribute_container *, struct device *)
{
	triggered++;
	return 0;
}

struct hook_counts {
	int setup, configure, remove;
	int with_classdev;
};
hook_counts hooks;

int note_hook(int *counter, struct device *classdev)
{
	(*counter)++;
	if (classdev)
		hooks.with_classdev++;
	return 0;
}
int test_setup(struct transport_container *, struct device *, struct device *classdev)
{
	return note_hook(&hooks.setup, classdev);
}
int test_configure(struct transport_container *, struct device *, struct device *classdev)
{
	return note_hook(&hooks.configure, classdev);
}
int test_remove(struct transport_container *, struct device *, struct device *classdev)
{
	return note_hook(&hooks.remove, classdev);
}

// A registered device for the containers to match.
bool register_target(struct device *dev, const char *name)
{
	device_initialize(dev);
	dev->init_name = name;
	dev->release = count_release;
	if (device_add(dev)) {
		put_device(dev);
		return false;
	}
	return true;
}

} // namespace

KTEST(attribute_container, class_device_per_matching_device)
{
	struct class_ cls = {};
	cls.name = "ktest_attrc";
	KT_ASSERT_EQ(class_register(&cls), 0);
	struct attribute_container cont = {};
	cont.class_ = &cls;
	cont.attrs = color_attrs;
	cont.match = match_one;
	KT_ASSERT_EQ(attribute_container_register(&cont), 0);
	// A second container, in a class of its own, describing its files by
	// a group: the device gets one class device from each.
	struct class_ group_cls = {};
	group_cls.name = "ktest_attrc_group";
	KT_ASSERT_EQ(class_register(&group_cls), 0);
	struct attribute_container group_cont = {};
	group_cont.class_ = &group_cls;
	group_cont.grp = &statistics_group;
	group_cont.match = match_one;
	KT_ASSERT_EQ(attribute_container_register(&group_cont), 0);

	released = 0;
	struct device dev = {}, other = {};
	KT_ASSERT(register_target(&dev, "ktac0"));
	KT_ASSERT(register_target(&other, "ktac1"));
	matched_device = &dev;
	attribute_container_add_device(&dev, nullptr);
	attribute_container_add_device(&other, nullptr);

	struct device *classdev = attribute_container_find_class_device(&cont, &dev);
	KT_ASSERT(classdev != nullptr);
	KT_EXPECT(attribute_container_find_class_device(&cont, &other) == nullptr);
	KT_EXPECT(classdev->parent == &dev);
	KT_EXPECT(classdev->class_ == &cls);
	KT_EXPECT_STREQ(dev_name(classdev), "ktac0");
	KT_EXPECT(attribute_container_classdev_to_container(classdev) == &cont);
	KT_EXPECT(has_file(classdev, "color"));
	struct device *group_classdev = attribute_container_find_class_device(&group_cont, &dev);
	KT_ASSERT(group_classdev != nullptr && group_classdev != classdev);
	KT_EXPECT(group_classdev->class_ == &group_cls);
	KT_EXPECT(has_file(group_classdev, "statistics"));
	KT_EXPECT(!has_file(group_classdev, "color"));

	triggered = triggered_with_classdev = 0;
	attribute_container_device_trigger(&dev, count_device_trigger);
	KT_EXPECT_EQ(triggered, 2);
	KT_EXPECT_EQ(triggered_with_classdev, 2);
	triggered = 0;
	attribute_container_trigger(&dev, count_trigger);
	attribute_container_trigger(&other, count_trigger);
	KT_EXPECT_EQ(triggered, 2);

	// The class devices keep their containers registered.
	KT_EXPECT_EQ(attribute_container_unregister(&cont), -EBUSY);
	KT_EXPECT_EQ(attribute_container_unregister(&group_cont), -EBUSY);

	attribute_container_remove_device(&dev, nullptr);
	KT_EXPECT(attribute_container_find_class_device(&cont, &dev) == nullptr);
	KT_EXPECT(attribute_container_find_class_device(&group_cont, &dev) == nullptr);
	KT_EXPECT_EQ(attribute_container_unregister(&cont), 0);
	KT_EXPECT_EQ(attribute_container_unregister(&group_cont), 0);
	// The class device's release dropped its reference on the parent, so
	// both devices go at once.
	device_unregister(&dev);
	device_unregister(&other);
	KT_EXPECT_EQ(released, 2);
	class_unregister(&group_cls);
	class_unregister(&cls);
}

KTEST(transport_class, hooks_follow_the_device)
{
	struct transport_class tclass = {};
	tclass.class_.name = "ktest_transport";
	tclass.setup = test_setup;
	tclass.configure = test_configure;
	tclass.remove = test_remove;
	KT_ASSERT_EQ(transport_class_register(&tclass), 0);
	struct transport_container tcont = {};
	tcont.ac.class_ = &tclass.class_;
	tcont.ac.attrs = color_attrs;
	tcont.ac.match = match_one;
	tcont.statistics = &statistics_group;
	KT_ASSERT_EQ(attribute_container_register(&tcont.ac), 0);

	released = 0;
	hooks = {};
	struct device dev = {};
	KT_ASSERT(register_target(&dev, "kttr0"));
	matched_device = &dev;

	transport_setup_device(&dev);
	KT_EXPECT_EQ(hooks.setup, 1);
	struct device *classdev = attribute_container_find_class_device(&tcont.ac, &dev);
	KT_ASSERT(classdev != nullptr);
	// Set up, not yet in sysfs.
	KT_EXPECT(!has_file(classdev, "color"));

	transport_add_device(&dev);
	KT_EXPECT(has_file(classdev, "color"));
	KT_EXPECT(has_file(classdev, "statistics"));
	transport_configure_device(&dev);
	KT_EXPECT_EQ(hooks.configure, 1);

	transport_remove_device(&dev);
	KT_EXPECT_EQ(hooks.remove, 1);
	KT_EXPECT(classdev->kobj.sd == nullptr);
	KT_EXPECT_EQ(hooks.with_classdev, 3);
	transport_destroy_device(&dev);
	KT_EXPECT(attribute_container_find_class_device(&tcont.ac, &dev) == nullptr);
	KT_EXPECT_EQ(attribute_container_unregister(&tcont.ac), 0);
	device_unregister(&dev);
	KT_EXPECT_EQ(released, 1);
	transport_class_unregister(&tclass);
}

KTEST(transport_class, anonymous_class_makes_and_deletes_nothing)
{
	struct anon_transport_class atc = {};
	atc.tclass.class_.name = "ktest_anon_transport";
	atc.tclass.configure = test_configure;
	atc.container.match = match_one;
	KT_ASSERT_EQ(anon_transport_class_register(&atc), 0);
	KT_EXPECT(attribute_container_no_classdevs(&atc.container));
	KT_EXPECT(atc.tclass.setup != nullptr);
	KT_EXPECT(atc.tclass.remove != nullptr);

	released = 0;
	hooks = {};
	struct device dev = {};
	KT_ASSERT(register_target(&dev, "ktanon0"));
	matched_device = &dev;

	transport_setup_device(&dev);
	KT_EXPECT(attribute_container_find_class_device(&atc.container, &dev) == nullptr);
	// The add routine runs once, without a class device, and adds nothing.
	triggered = triggered_with_classdev = 0;
	attribute_container_device_trigger(&dev, count_device_trigger);
	KT_EXPECT_EQ(triggered, 1);
	KT_EXPECT_EQ(triggered_with_classdev, 0);
	transport_add_device(&dev);
	KT_EXPECT(list_empty(&atc.container.containers.k_list));
	transport_configure_device(&dev);
	KT_EXPECT_EQ(hooks.configure, 1);
	KT_EXPECT_EQ(hooks.with_classdev, 0);
	transport_remove_device(&dev);
	transport_destroy_device(&dev);

	anon_transport_class_unregister(&atc);
	device_unregister(&dev);
	KT_EXPECT_EQ(released, 1);
}
