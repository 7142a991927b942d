// /sys/kernel: small files that show or set kernel-wide state, and the
// directory other subsystems hang their own trees below.
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernfs.h>
#include <varno/kexec.h>
#include <varno/kobject.h>
#include <varno/kstrtox.h>
#include <varno/minmax.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/profile.h>
#include <varno/rcupdate.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

extern "C" {
struct kobject *kernel_kobj = nullptr;
// The image's note section, from the linker script.
extern const char __start_notes[], __stop_notes[];
}
EXPORT_SYMBOL_GPL(kernel_kobj);

namespace {

ssize_t fscaps_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", file_caps_enabled);
}

ssize_t uevent_seqnum_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%llu\n", static_cast<unsigned long long>(READ_ONCE(uevent_seqnum)));
}

ssize_t uevent_helper_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%s\n", uevent_helper);
}

ssize_t uevent_helper_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	if (count + 1 > uevent_helper_size)
		return -ENOENT;
	memcpy(uevent_helper, buf, count);
	uevent_helper[count] = '\0';
	if (count && uevent_helper[count - 1] == '\n')
		uevent_helper[count - 1] = '\0';
	return static_cast<ssize_t>(count);
}

ssize_t rcu_expedited_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", READ_ONCE(rcu_expedited));
}

ssize_t rcu_expedited_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	int value;
	if (kstrtoint(buf, 0, &value))
		return -EINVAL;
	WRITE_ONCE(rcu_expedited, value);
	return static_cast<ssize_t>(count);
}

ssize_t profiling_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", READ_ONCE(prof_on));
}

// Turns profiling on once, as the profile= option would have.
ssize_t profiling_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	static DEFINE_MUTEX(profiling_mutex);
	MutexGuard guard(profiling_mutex);
	if (prof_on)
		return -EEXIST;
	// The parser takes a string it may read to its end.
	char text[64];
	size_t len = count < sizeof(text) - 1 ? count : sizeof(text) - 1;
	memcpy(text, buf, len);
	text[len] = '\0';
	if (len && text[len - 1] == '\n')
		text[len - 1] = '\0';
	profile_setup(text);
	int error = profile_init();
	if (error)
		return error;
	error = create_proc_profile();
	if (error)
		return error;
	return static_cast<ssize_t>(count);
}

ssize_t kexec_loaded_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", !!__atomic_load_n(&kexec_image, __ATOMIC_RELAXED));
}

ssize_t kexec_crash_loaded_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", !!__atomic_load_n(&kexec_crash_image, __ATOMIC_RELAXED));
}

ssize_t kexec_crash_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%zu\n", crash_get_memory_size());
}

ssize_t kexec_crash_size_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	unsigned long cnt;
	if (kstrtoul(buf, 0, &cnt))
		return -EINVAL;
	int ret = crash_shrink_memory(cnt);
	return ret < 0 ? ret : static_cast<ssize_t>(count);
}

ssize_t vmcoreinfo_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "%lx %x\n", paddr_vmcoreinfo_note(), static_cast<unsigned int>(sizeof(vmcoreinfo_note)));
}

struct kobj_attribute profiling_attr = {{"profiling", 0644}, profiling_show, profiling_store};
struct kobj_attribute kexec_loaded_attr = {{"kexec_loaded", 0444}, kexec_loaded_show, nullptr};
struct kobj_attribute kexec_crash_loaded_attr = {{"kexec_crash_loaded", 0444}, kexec_crash_loaded_show, nullptr};
struct kobj_attribute kexec_crash_size_attr = {{"kexec_crash_size", 0644}, kexec_crash_size_show,
						kexec_crash_size_store};
struct kobj_attribute vmcoreinfo_attr = {{"vmcoreinfo", 0444}, vmcoreinfo_show, nullptr};
struct kobj_attribute fscaps_attr = {{"fscaps", 0444}, fscaps_show, nullptr};
struct kobj_attribute uevent_seqnum_attr = {{"uevent_seqnum", 0444}, uevent_seqnum_show, nullptr};
struct kobj_attribute uevent_helper_attr = {{"uevent_helper", 0644}, uevent_helper_show, uevent_helper_store};
struct kobj_attribute rcu_expedited_attr = {{"rcu_expedited", 0644}, rcu_expedited_show, rcu_expedited_store};

struct attribute *kernel_attrs[] = {
	&fscaps_attr.attr,
	&uevent_seqnum_attr.attr,
	&uevent_helper_attr.attr,
	&rcu_expedited_attr.attr,
	&profiling_attr.attr,
	&kexec_loaded_attr.attr,
	&kexec_crash_loaded_attr.attr,
	&kexec_crash_size_attr.attr,
	&vmcoreinfo_attr.attr,
	nullptr,
};

constinit const struct attribute_group kernel_attr_group = {
	.attrs = kernel_attrs,
};

// The file's size is the note section's length, but a size of 0 means an
// unbounded file to sysfs, so the read keeps inside the section itself.
ssize_t notes_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	const loff_t len = __stop_notes - __start_notes;
	if (off < 0 || off >= len)
		return 0;
	count = min_t(size_t, count, static_cast<size_t>(len - off));
	memcpy(buf, __start_notes + off, count);
	return static_cast<ssize_t>(count);
}

struct bin_attribute notes_attr = {
	.attr = {"notes", 0444},
	.size = 0,
	.private_ = nullptr,
	.read = notes_read,
	.write = nullptr,
	.mmap = nullptr,
};

} // namespace

extern "C" int __init ksysfs_init(void)
{
	kernel_kobj = kobject_create_and_add("kernel", nullptr);
	if (!kernel_kobj)
		return -ENOMEM;
	int error = sysfs_create_group(kernel_kobj, &kernel_attr_group);
	if (!error) {
		notes_attr.size = static_cast<size_t>(__stop_notes - __start_notes);
		error = sysfs_create_bin_file(kernel_kobj, &notes_attr);
		if (!error)
			return 0;
		sysfs_remove_group(kernel_kobj, &kernel_attr_group);
	}
	kobject_put(kernel_kobj);
	kernel_kobj = nullptr;
	return error;
}
core_initcall(ksysfs_init);
