// The files below /sys/hypervisor that describe the Xen hypervisor the
// kernel runs on: its kind, version, build, domain handle and properties,
// each read from the hypervisor (xen_version) when the file is read.
#include <asm/xen/hypercall.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kobject.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/xen.h>
#include <varno/xen/interface/version.h>
#include <varno/xen/xenbus.h>

struct hyp_sysfs_attr {
	struct attribute attr;
	ssize_t (*show)(struct hyp_sysfs_attr *attr, char *buffer);
	ssize_t (*store)(struct hyp_sysfs_attr *attr, const char *buffer, size_t len);
	void *hyp_attr_data;
};

namespace {

// A hypervisor answer of `Size` bytes in an allocated buffer for the
// scope; ok() is false when it could not be allocated.
template <size_t Size>
class Answer {
public:
	Answer() : buf_(static_cast<char *>(kzalloc(Size + 1, GFP_KERNEL))) {}
	~Answer() { kfree(buf_); }
	Answer(const Answer &) = delete;
	Answer &operator=(const Answer &) = delete;
	bool ok() const { return buf_ != nullptr; }
	char *get() { return buf_; }

private:
	char *buf_;
};

// A string answer of the hypervisor's, printed "%s\n".
template <int Cmd, size_t Size>
ssize_t string_show(struct hyp_sysfs_attr *, char *buffer)
{
	Answer<Size> answer;
	if (!answer.ok())
		return -ENOMEM;
	const int ret = HYPERVISOR_xen_version(Cmd, answer.get());
	if (ret)
		return ret;
	return sprintf(buffer, "%s\n", answer.get());
}

ssize_t type_show(struct hyp_sysfs_attr *, char *buffer) { return sprintf(buffer, "xen\n"); }

ssize_t major_show(struct hyp_sysfs_attr *, char *buffer)
{
	const int version = HYPERVISOR_xen_version(XENVER_version, nullptr);
	if (!version)
		return -ENODEV;
	return sprintf(buffer, "%d\n", version >> 16);
}

ssize_t minor_show(struct hyp_sysfs_attr *, char *buffer)
{
	const int version = HYPERVISOR_xen_version(XENVER_version, nullptr);
	if (!version)
		return -ENODEV;
	return sprintf(buffer, "%d\n", version & 0xff);
}

// One member of the compile information (`Size` bytes at `Offset`, which
// it may fill without a terminator), printed "%s\n".
template <size_t Offset, size_t Size>
ssize_t compile_show(struct hyp_sysfs_attr *, char *buffer)
{
	Answer<sizeof(struct xen_compile_info)> answer;
	if (!answer.ok())
		return -ENOMEM;
	const int ret = HYPERVISOR_xen_version(XENVER_compile_info, answer.get());
	if (ret)
		return ret;
	return sprintf(buffer, "%.*s\n", static_cast<int>(Size), answer.get() + Offset);
}

#define XEN_COMPILE_FIELD(field) \
	__builtin_offsetof(xen_compile_info, field), sizeof(static_cast<xen_compile_info *>(nullptr)->field)

// The domain's UUID from the store, for a hypervisor without domain
// handles: the path under node "vm", and its node "uuid".
ssize_t uuid_show_fallback(char *buffer)
{
	if (!xenstored_ready)
		return -EBUSY;
	char *vm = static_cast<char *>(xenbus_read(XBT_NIL, "vm", "", nullptr));
	if (IS_ERR(vm))
		return PTR_ERR(vm);
	char *val = static_cast<char *>(xenbus_read(XBT_NIL, vm, "uuid", nullptr));
	kfree(vm);
	if (IS_ERR(val))
		return PTR_ERR(val);
	const ssize_t ret = sprintf(buffer, "%s\n", val);
	kfree(val);
	return ret;
}

ssize_t uuid_show(struct hyp_sysfs_attr *, char *buffer)
{
	xen_domain_handle_t handle;
	if (HYPERVISOR_xen_version(XENVER_guest_handle, handle))
		return uuid_show_fallback(buffer);
	return sprintf(buffer, "%pU\n", handle);
}

ssize_t virtual_start_show(struct hyp_sysfs_attr *, char *buffer)
{
	struct xen_platform_parameters parms = {};
	const int ret = HYPERVISOR_xen_version(XENVER_platform_parameters, &parms);
	if (ret)
		return ret;
	return sprintf(buffer, "%lx\n", static_cast<unsigned long>(parms.virt_start));
}

ssize_t pagesize_show(struct hyp_sysfs_attr *, char *buffer)
{
	const int ret = HYPERVISOR_xen_version(XENVER_pagesize, nullptr);
	if (ret <= 0)
		return ret;
	return sprintf(buffer, "%x\n", ret);
}

ssize_t features_show(struct hyp_sysfs_attr *, char *buffer)
{
	struct xen_feature_info info = {0, 0};
	const int ret = HYPERVISOR_xen_version(XENVER_get_features, &info);
	if (ret)
		return ret;
	return sprintf(buffer, "%08x\n", info.submap);
}

constexpr u16 MODE = 0444;

constinit struct hyp_sysfs_attr type_attr = {{"type", MODE}, type_show, nullptr, nullptr};

constinit struct hyp_sysfs_attr major_attr = {{"major", MODE}, major_show, nullptr, nullptr};
constinit struct hyp_sysfs_attr minor_attr = {{"minor", MODE}, minor_show, nullptr, nullptr};
constinit struct hyp_sysfs_attr extra_attr = {
	{"extra", MODE}, string_show<XENVER_extraversion, XEN_EXTRAVERSION_LEN>, nullptr, nullptr};
constinit struct attribute *version_attrs[] = {&major_attr.attr, &minor_attr.attr, &extra_attr.attr, nullptr};
constinit const struct attribute_group version_group = {"version", nullptr, version_attrs, nullptr};

constinit struct hyp_sysfs_attr compiler_attr = {
	{"compiler", MODE}, compile_show<XEN_COMPILE_FIELD(compiler)>, nullptr, nullptr};
constinit struct hyp_sysfs_attr compiled_by_attr = {
	{"compiled_by", MODE}, compile_show<XEN_COMPILE_FIELD(compile_by)>, nullptr, nullptr};
constinit struct hyp_sysfs_attr compile_date_attr = {
	{"compile_date", MODE}, compile_show<XEN_COMPILE_FIELD(compile_date)>, nullptr, nullptr};
constinit struct attribute *compilation_attrs[] = {&compiler_attr.attr, &compiled_by_attr.attr,
						   &compile_date_attr.attr, nullptr};
constinit const struct attribute_group compilation_group = {"compilation", nullptr, compilation_attrs, nullptr};

constinit struct hyp_sysfs_attr uuid_attr = {{"uuid", MODE}, uuid_show, nullptr, nullptr};

constinit struct hyp_sysfs_attr capabilities_attr = {
	{"capabilities", MODE}, string_show<XENVER_capabilities, XEN_CAPABILITIES_INFO_LEN>, nullptr, nullptr};
constinit struct hyp_sysfs_attr changeset_attr = {
	{"changeset", MODE}, string_show<XENVER_changeset, XEN_CHANGESET_INFO_LEN>, nullptr, nullptr};
constinit struct hyp_sysfs_attr virtual_start_attr = {{"virtual_start", MODE}, virtual_start_show, nullptr, nullptr};
constinit struct hyp_sysfs_attr pagesize_attr = {{"pagesize", MODE}, pagesize_show, nullptr, nullptr};
constinit struct hyp_sysfs_attr features_attr = {{"features", MODE}, features_show, nullptr, nullptr};
constinit struct attribute *properties_attrs[] = {&capabilities_attr.attr, &changeset_attr.attr,
						  &virtual_start_attr.attr, &pagesize_attr.attr,
						  &features_attr.attr, nullptr};
constinit const struct attribute_group properties_group = {"properties", nullptr, properties_attrs, nullptr};

// The directory's operations route to the attribute's own.
ssize_t hyp_sysfs_show(struct kobject *, struct attribute *attr, char *buffer)
{
	auto *hyp_attr = container_of(attr, struct hyp_sysfs_attr, attr);
	return hyp_attr->show ? hyp_attr->show(hyp_attr, buffer) : 0;
}

ssize_t hyp_sysfs_store(struct kobject *, struct attribute *attr, const char *buffer, size_t len)
{
	auto *hyp_attr = container_of(attr, struct hyp_sysfs_attr, attr);
	return hyp_attr->store ? hyp_attr->store(hyp_attr, buffer, len) : 0;
}

constinit const struct sysfs_ops hyp_sysfs_ops = {hyp_sysfs_show, hyp_sysfs_store};
// The directory's type: its release stays the device model's (copied in
// at set-up), its attribute operations are ours.
constinit struct kobj_type hyp_sysfs_kobj_type;

// Creation steps in order, each with its undo; a failing step undoes the
// ones before it in reverse order.
struct sysfs_step {
	int (*make)(void);
	void (*remove)(void);
};

int make_type(void) { return sysfs_create_file(hypervisor_kobj, &type_attr.attr); }
void remove_type(void) { sysfs_remove_file(hypervisor_kobj, &type_attr.attr); }
int make_version(void) { return sysfs_create_group(hypervisor_kobj, &version_group); }
void remove_version(void) { sysfs_remove_group(hypervisor_kobj, &version_group); }
int make_compilation(void) { return sysfs_create_group(hypervisor_kobj, &compilation_group); }
void remove_compilation(void) { sysfs_remove_group(hypervisor_kobj, &compilation_group); }
int make_uuid(void) { return sysfs_create_file(hypervisor_kobj, &uuid_attr.attr); }
void remove_uuid(void) { sysfs_remove_file(hypervisor_kobj, &uuid_attr.attr); }
int make_properties(void) { return sysfs_create_group(hypervisor_kobj, &properties_group); }
void remove_properties(void) { sysfs_remove_group(hypervisor_kobj, &properties_group); }

constexpr sysfs_step steps[] = {
	{make_type, remove_type},	  {make_version, remove_version}, {make_compilation, remove_compilation},
	{make_uuid, remove_uuid},	  {make_properties, remove_properties},
};
constexpr size_t NR_STEPS = sizeof(steps) / sizeof(steps[0]);

} // namespace

extern "C" {

int hypervisor_subsys_init(void)
{
	if (!xen_domain())
		return -ENODEV;
	if (!hypervisor_kobj)
		return -ENODEV;
	if (hypervisor_kobj->ktype == &hyp_sysfs_kobj_type)
		return 0;
	hyp_sysfs_kobj_type = *hypervisor_kobj->ktype;
	hyp_sysfs_kobj_type.sysfs_ops = &hyp_sysfs_ops;
	hypervisor_kobj->ktype = &hyp_sysfs_kobj_type;
	return 0;
}

int hyper_sysfs_init(void)
{
	if (!xen_domain() || !hypervisor_kobj || hypervisor_kobj->ktype != &hyp_sysfs_kobj_type)
		return -ENODEV;
	for (size_t i = 0; i < NR_STEPS; i++) {
		if (const int ret = steps[i].make()) {
			pr_warn("xen: the hypervisor files could not be made: %d\n", ret);
			while (i--)
				steps[i].remove();
			return ret;
		}
	}
	return 0;
}

// At device level: the directory's operations first, then its files.
static int __init hypervisor_files_init(void)
{
	if (const int ret = hypervisor_subsys_init())
		return ret;
	return hyper_sysfs_init();
}
device_initcall(hypervisor_files_init);

// Removal: properties, compilation, uuid, version, type.
void hyper_sysfs_exit(void)
{
	remove_properties();
	remove_compilation();
	remove_uuid();
	remove_version();
	remove_type();
}

} // extern "C"
