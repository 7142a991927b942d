// The backlight class: registration of backlight devices, their sysfs
// files and uevents, system sleep, and following the blanking of the
// framebuffers they light.
//
// A record lives from registration to the release of its class device's
// last reference. ops is written only under ops_lock: registration sets
// it once the files are live, unregistration clears it, and from then on
// the files, framebuffer events and sleep calls find no driver and do
// nothing (or give -ENXIO).
//
// Lock order: backlight_dev_list_mutex and ops_lock are never held
// together; ops_lock, then update_lock.
#include <varno/backlight.h>
#include <varno/bug.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fb.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

extern "C" {
struct class_ *backlight_class;
EXPORT_SYMBOL_GPL(backlight_class);
}

namespace {

LIST_HEAD(backlight_dev_list);
DEFINE_MUTEX(backlight_dev_list_mutex); // guards backlight_dev_list
BLOCKING_NOTIFIER_HEAD(backlight_notifier);

const char *const backlight_types[] = {"raw", "platform", "firmware"};

// Switches the backlight on with the first of its framebuffers to
// unblank and off with the last to blank; repeated events for one
// framebuffer change nothing.
int fb_notifier_callback(struct notifier_block *self, unsigned long event, void *data)
{
	if (event != FB_NOTIFY_BLANK && event != FB_NOTIFY_CONSOLE_BLANK)
		return 0;
	struct backlight_device *bd = container_of(self, struct backlight_device, fb_notif);
	auto *evdata = static_cast<struct fb_event *>(data);
	struct fb_info *info = evdata->info;

	MutexGuard guard(bd->ops_lock);
	if (!bd->ops)
		return 0;
	if (bd->ops->check_fb && !bd->ops->check_fb(bd, info))
		return 0;
	const int node = info->node;
	if (node < 0 || node >= fb_device::registry_size)
		return 0;
	const int fb_blank = *static_cast<int *>(evdata->data);
	if (fb_blank == FB_BLANK_UNBLANK && !bd->fb_bl_on[node]) {
		bd->fb_bl_on[node] = true;
		if (bd->use_count++ == 0) {
			bd->props.state &= ~backlight_state::framebuffer_blanked;
			bd->props.fb_blank = FB_BLANK_UNBLANK;
			backlight_update_status(bd);
		}
	} else if (fb_blank != FB_BLANK_UNBLANK && bd->fb_bl_on[node]) {
		bd->fb_bl_on[node] = false;
		if (--bd->use_count == 0) {
			bd->props.state |= backlight_state::framebuffer_blanked;
			bd->props.fb_blank = fb_blank;
			backlight_update_status(bd);
		}
	}
	return 0;
}

char source_hotkey[] = "SOURCE=hotkey";
char source_sysfs[] = "SOURCE=sysfs";
char source_unknown[] = "SOURCE=unknown";

void backlight_generate_event(struct backlight_device *bd, enum backlight_update_reason reason)
{
	char *envp[2] = {source_unknown, nullptr};
	if (reason == BACKLIGHT_UPDATE_HOTKEY)
		envp[0] = source_hotkey;
	else if (reason == BACKLIGHT_UPDATE_SYSFS)
		envp[0] = source_sysfs;
	kobject_uevent_env(&bd->dev.kobj, KOBJ_CHANGE, envp);
	sysfs_notify(&bd->dev.kobj, nullptr, "actual_brightness");
}

ssize_t bl_power_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_backlight_device(dev)->props.power);
}

ssize_t bl_power_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct backlight_device *bd = to_backlight_device(dev);
	unsigned long power;
	if (int rc = kstrtoul(buf, 0, &power))
		return rc;

	MutexGuard guard(bd->ops_lock);
	if (!bd->ops)
		return -ENXIO;
	pr_debug("backlight: set power to %lu\n", power);
	if (static_cast<unsigned long>(static_cast<long>(bd->props.power)) != power) {
		bd->props.power = static_cast<int>(power);
		backlight_update_status(bd);
	}
	return static_cast<ssize_t>(count);
}

ssize_t brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_backlight_device(dev)->props.brightness);
}

// Every write that parses is reported to user space, refused ones too.
ssize_t brightness_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct backlight_device *bd = to_backlight_device(dev);
	unsigned long brightness;
	if (int rc = kstrtoul(buf, 0, &brightness))
		return rc;

	ssize_t rc = -ENXIO;
	{
		MutexGuard guard(bd->ops_lock);
		if (bd->ops) {
			if (bd->props.max_brightness < 0 ||
			    brightness > static_cast<unsigned long>(bd->props.max_brightness)) {
				rc = -EINVAL;
			} else {
				pr_debug("backlight: set brightness to %lu\n", brightness);
				bd->props.brightness = static_cast<int>(brightness);
				backlight_update_status(bd);
				rc = static_cast<ssize_t>(count);
			}
		}
	}
	backlight_generate_event(bd, BACKLIGHT_UPDATE_SYSFS);
	return rc;
}

ssize_t type_show(struct device *dev, struct device_attribute *, char *buf)
{
	int type = to_backlight_device(dev)->props.type;
	// Registration keeps the type in range; a driver may not.
	if (type < BACKLIGHT_RAW || type >= BACKLIGHT_TYPE_MAX)
		type = BACKLIGHT_RAW;
	return sprintf(buf, "%s\n", backlight_types[type - BACKLIGHT_RAW]);
}

ssize_t max_brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", to_backlight_device(dev)->props.max_brightness);
}

ssize_t actual_brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct backlight_device *bd = to_backlight_device(dev);
	MutexGuard guard(bd->ops_lock);
	if (!bd->ops || !bd->ops->get_brightness)
		return -ENXIO;
	return sprintf(buf, "%d\n", bd->ops->get_brightness(bd));
}

DEVICE_ATTR(bl_power, 0644, bl_power_show, bl_power_store);
DEVICE_ATTR(brightness, 0644, brightness_show, brightness_store);
DEVICE_ATTR(actual_brightness, 0444, actual_brightness_show, nullptr);
DEVICE_ATTR(max_brightness, 0444, max_brightness_show, nullptr);
DEVICE_ATTR(type, 0444, type_show, nullptr);

struct attribute *bl_device_attrs[] = {
	&dev_attr_bl_power.attr,
	&dev_attr_brightness.attr,
	&dev_attr_actual_brightness.attr,
	&dev_attr_max_brightness.attr,
	&dev_attr_type.attr,
	nullptr,
};

struct attribute_group bl_device_group = {
	.name = nullptr, .is_visible = nullptr, .attrs = bl_device_attrs, .bin_attrs = nullptr};
const struct attribute_group *bl_device_groups[] = {&bl_device_group, nullptr};

// System sleep, for drivers whose operations ask for it: the suspended
// bit is set or cleared and the hardware updated.
template <bool Suspended>
int backlight_sleep(struct device *dev)
{
	struct backlight_device *bd = to_backlight_device(dev);
	MutexGuard guard(bd->ops_lock);
	if (bd->ops && (bd->ops->options & backlight_option::update_on_suspend_resume)) {
		if (Suspended)
			bd->props.state |= backlight_state::system_suspended;
		else
			bd->props.state &= ~backlight_state::system_suspended;
		backlight_update_status(bd);
	}
	return 0;
}

constinit const struct dev_pm_ops backlight_class_dev_pm_ops = {
	.suspend = backlight_sleep<true>,
	.resume = backlight_sleep<false>,
	.freeze = backlight_sleep<true>,
	.thaw = backlight_sleep<false>,
	.poweroff = backlight_sleep<true>,
	.restore = backlight_sleep<false>,
};

void bl_device_release(struct device *dev)
{
	kfree(to_backlight_device(dev));
}

} // namespace

extern "C" {

struct backlight_device *backlight_device_register(const char *name, struct device *parent, void *devdata,
						   const struct backlight_ops *ops,
						   const struct backlight_properties *props)
{
	pr_debug("backlight: backlight_device_register: name=%s\n", name);
	if (!backlight_class)
		return ERR_PTR<struct backlight_device>(-ENODEV);

	auto *new_bd = static_cast<struct backlight_device *>(kzalloc(sizeof(struct backlight_device), GFP_KERNEL));
	if (!new_bd)
		return ERR_PTR<struct backlight_device>(-ENOMEM);
	mutex_init(&new_bd->update_lock);
	mutex_init(&new_bd->ops_lock);
	new_bd->dev.class_ = backlight_class;
	new_bd->dev.parent = parent;
	new_bd->dev.release = bl_device_release;
	dev_set_name(&new_bd->dev, "%s", name);
	dev_set_drvdata(&new_bd->dev, devdata);

	if (props) {
		new_bd->props = *props;
		if (props->type <= 0 || props->type >= BACKLIGHT_TYPE_MAX) {
			WARN(1, "%s: invalid backlight type", name);
			new_bd->props.type = BACKLIGHT_RAW;
		}
	} else {
		new_bd->props.type = BACKLIGHT_RAW;
	}

	if (int rc = device_register(&new_bd->dev)) {
		// The release frees the record.
		put_device(&new_bd->dev);
		return ERR_PTR<struct backlight_device>(rc);
	}
	new_bd->fb_notif.notifier_call = fb_notifier_callback;
	if (int rc = fb_register_client(&new_bd->fb_notif)) {
		device_unregister(&new_bd->dev);
		return ERR_PTR<struct backlight_device>(rc);
	}

	// The files and the framebuffer events are live by now: ops is set
	// under the lock they read it with, as unregistration clears it.
	{
		MutexGuard guard(new_bd->ops_lock);
		new_bd->ops = ops;
	}
	{
		MutexGuard guard(backlight_dev_list_mutex);
		list_add(&new_bd->entry, &backlight_dev_list);
	}
	blocking_notifier_call_chain(&backlight_notifier, BACKLIGHT_REGISTERED, new_bd);
	return new_bd;
}
EXPORT_SYMBOL(backlight_device_register);

void backlight_device_unregister(struct backlight_device *bd)
{
	if (!bd)
		return;
	{
		MutexGuard guard(backlight_dev_list_mutex);
		list_del(&bd->entry);
	}
	blocking_notifier_call_chain(&backlight_notifier, BACKLIGHT_UNREGISTERED, bd);
	{
		MutexGuard guard(bd->ops_lock);
		bd->ops = nullptr;
	}
	fb_unregister_client(&bd->fb_notif);
	device_unregister(&bd->dev);
}
EXPORT_SYMBOL(backlight_device_unregister);

bool backlight_device_registered(enum backlight_type type)
{
	MutexGuard guard(backlight_dev_list_mutex);
	struct backlight_device *bd;
	list_for_each_entry(bd, &backlight_dev_list, entry) {
		if (bd->props.type == type)
			return true;
	}
	return false;
}
EXPORT_SYMBOL(backlight_device_registered);

void backlight_force_update(struct backlight_device *bd, enum backlight_update_reason reason)
{
	{
		MutexGuard guard(bd->ops_lock);
		if (bd->ops && bd->ops->get_brightness)
			bd->props.brightness = bd->ops->get_brightness(bd);
	}
	backlight_generate_event(bd, reason);
}
EXPORT_SYMBOL(backlight_force_update);

int backlight_register_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&backlight_notifier, nb);
}
EXPORT_SYMBOL(backlight_register_notifier);

int backlight_unregister_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&backlight_notifier, nb);
}
EXPORT_SYMBOL(backlight_unregister_notifier);

} // extern "C"

namespace {

void devm_backlight_device_release(struct device *, void *res)
{
	backlight_device_unregister(*static_cast<struct backlight_device **>(res));
}

int devm_backlight_device_match(struct device *, void *res, void *data)
{
	return *static_cast<struct backlight_device **>(res) == data;
}

} // namespace

extern "C" {

struct backlight_device *devm_backlight_device_register(struct device *dev, const char *name,
							struct device *parent, void *devdata,
							const struct backlight_ops *ops,
							const struct backlight_properties *props)
{
	auto **ptr = static_cast<struct backlight_device **>(
		devres_alloc(devm_backlight_device_release, sizeof(struct backlight_device *), GFP_KERNEL));
	if (!ptr)
		return ERR_PTR<struct backlight_device>(-ENOMEM);
	struct backlight_device *bd = backlight_device_register(name, parent, devdata, ops, props);
	if (IS_ERR(bd)) {
		devres_free(ptr);
		return bd;
	}
	*ptr = bd;
	devres_add(dev, ptr);
	return bd;
}
EXPORT_SYMBOL(devm_backlight_device_register);

void devm_backlight_device_unregister(struct device *dev, struct backlight_device *bd)
{
	WARN_ON(devres_release(dev, devm_backlight_device_release, devm_backlight_device_match, bd));
}
EXPORT_SYMBOL(devm_backlight_device_unregister);

} // extern "C"

static int __init backlight_class_init(void)
{
	backlight_class = class_create(nullptr, "backlight");
	if (IS_ERR(backlight_class)) {
		const long err = PTR_ERR(backlight_class);
		pr_warn("backlight: Unable to create backlight class; errno = %ld\n", err);
		backlight_class = nullptr;
		return static_cast<int>(err);
	}
	backlight_class->dev_groups = bl_device_groups;
	backlight_class->pm = &backlight_class_dev_pm_ops;
	return 0;
}
postcore_initcall(backlight_class_init);
