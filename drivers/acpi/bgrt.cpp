// /sys/firmware/acpi/bgrt: the fields of the firmware's boot graphics
// table and the logo it drew, so that a graphical boot program can carry
// the firmware's picture on without a flicker. Made once at boot from what
// the EFI start-up kept; the files stay for the life of the system.
#include <varno/acpi.h>
#include <varno/efi-bgrt.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

extern "C" {
extern struct kobject *acpi_kobj;
}

namespace {

constinit struct kobject *bgrt_kobj;

// The fields shown as signed decimal numbers of their stored values.
template <typename Field>
ssize_t show_field(char *buf, Field field)
{
	return sprintf(buf, "%d\n", static_cast<int>(field));
}

ssize_t show_version(struct kobject *, struct kobj_attribute *, char *buf) { return show_field(buf, bgrt_tab->version); }
ssize_t show_status(struct kobject *, struct kobj_attribute *, char *buf) { return show_field(buf, bgrt_tab->status); }
ssize_t show_type(struct kobject *, struct kobj_attribute *, char *buf) { return show_field(buf, bgrt_tab->image_type); }
ssize_t show_xoffset(struct kobject *, struct kobj_attribute *, char *buf)
{
	return show_field(buf, bgrt_tab->image_offset_x);
}
ssize_t show_yoffset(struct kobject *, struct kobj_attribute *, char *buf)
{
	return show_field(buf, bgrt_tab->image_offset_y);
}

ssize_t image_read(struct file *, struct kobject *, struct bin_attribute *attr, char *buf, loff_t off, size_t count)
{
	if (off < 0 || static_cast<size_t>(off) >= attr->size)
		return 0;
	if (count > attr->size - static_cast<size_t>(off))
		count = attr->size - static_cast<size_t>(off);
	memcpy(buf, static_cast<const u8 *>(attr->private_) + off, count);
	return static_cast<ssize_t>(count);
}

constinit struct kobj_attribute bgrt_attr_version = {{"version", 0444}, show_version, nullptr};
constinit struct kobj_attribute bgrt_attr_status = {{"status", 0444}, show_status, nullptr};
constinit struct kobj_attribute bgrt_attr_type = {{"type", 0444}, show_type, nullptr};
constinit struct kobj_attribute bgrt_attr_xoffset = {{"xoffset", 0444}, show_xoffset, nullptr};
constinit struct kobj_attribute bgrt_attr_yoffset = {{"yoffset", 0444}, show_yoffset, nullptr};
constinit struct bin_attribute image_attr = {{"image", 0444}, 0, nullptr, image_read, nullptr, nullptr};

constinit struct attribute *bgrt_attributes[] = {
	&bgrt_attr_version.attr, &bgrt_attr_status.attr, &bgrt_attr_type.attr,
	&bgrt_attr_xoffset.attr, &bgrt_attr_yoffset.attr, nullptr,
};
constinit struct bin_attribute *bgrt_bin_attributes[] = {&image_attr, nullptr};
constinit const struct attribute_group bgrt_attribute_group = {nullptr, nullptr, bgrt_attributes,
							       bgrt_bin_attributes};

} // namespace

extern "C" int bgrt_publish(void)
{
	if (!bgrt_image || !bgrt_tab)
		return -ENODEV;
	if (bgrt_kobj)
		return -EBUSY;
	image_attr.private_ = bgrt_image;
	image_attr.size = bgrt_image_size;
	bgrt_kobj = kobject_create_and_add("bgrt", acpi_kobj);
	if (!bgrt_kobj)
		return -EINVAL;
	if (int ret = sysfs_create_group(bgrt_kobj, &bgrt_attribute_group)) {
		kobject_put(bgrt_kobj);
		bgrt_kobj = nullptr;
		return ret;
	}
	return 0;
}

extern "C" void bgrt_unpublish(void)
{
	if (!bgrt_kobj)
		return;
	sysfs_remove_group(bgrt_kobj, &bgrt_attribute_group);
	kobject_put(bgrt_kobj);
	bgrt_kobj = nullptr;
}

static int __init bgrt_init(void)
{
	return bgrt_publish();
}
device_initcall(bgrt_init);
