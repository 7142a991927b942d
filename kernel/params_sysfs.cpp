// /sys/module for built-in code: a directory per module name with a
// "parameters" group holding a file for every parameter with a mode.
#include <varno/bug.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kobject.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysfs.h>

struct param_attribute {
	struct module_attribute mattr;
	const struct kernel_param *param;
};

struct module_param_attrs {
	unsigned int num;
	struct attribute_group grp;
	struct param_attribute attrs[];
};

extern "C" {
struct kset *module_kset = nullptr;
// Set once /sys/module exists; modules can be given directories from then.
bool module_sysfs_initialized;
// The version records of built-in code, from the linker script.
extern const struct module_version_attribute *const __start___modver[], *const __stop___modver[];
}

static ssize_t param_attr_show(struct module_attribute *mattr, struct module_kobject *, char *buf)
{
	auto *attribute = container_of(mattr, struct param_attribute, mattr);
	if (!attribute->param->ops->get)
		return -EPERM;
	int count;
	{
		ParamLockGuard guard;
		count = attribute->param->ops->get(buf, attribute->param);
	}
	if (count > 0) {
		strcat(buf, "\n");
		++count;
	}
	return count;
}

static ssize_t param_attr_store(struct module_attribute *mattr, struct module_kobject *, const char *buf,
				size_t len)
{
	auto *attribute = container_of(mattr, struct param_attribute, mattr);
	if (!attribute->param->ops->set)
		return -EPERM;
	int err;
	{
		ParamLockGuard guard;
		err = attribute->param->ops->set(buf, attribute->param);
	}
	if (!err)
		return static_cast<ssize_t>(len);
	return err;
}

static ssize_t module_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *attribute = container_of(attr, struct module_attribute, attr);
	if (!attribute->show)
		return -EIO;
	return attribute->show(attribute, container_of(kobj, struct module_kobject, kobj), buf);
}

static ssize_t module_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t len)
{
	auto *attribute = container_of(attr, struct module_attribute, attr);
	if (!attribute->store)
		return -EIO;
	return attribute->store(attribute, container_of(kobj, struct module_kobject, kobj), buf, len);
}

static constinit const struct sysfs_ops module_sysfs_ops = {
	.show = module_attr_show,
	.store = module_attr_store,
};

// Whoever drops the last reference of a loaded module's directory waits
// for this before freeing the record the kobject lives in.
static void module_kobj_release(struct kobject *kobj)
{
	auto *mk = container_of(kobj, struct module_kobject, kobj);
	if (mk->kobj_completion)
		complete(mk->kobj_completion);
}

extern "C" constinit const struct kobj_type module_ktype = {
	.release = module_kobj_release,
	.sysfs_ops = &module_sysfs_ops,
};

static int uevent_filter(struct kset *, struct kobject *kobj)
{
	return get_ktype(kobj) == &module_ktype;
}

static constinit const struct kset_uevent_ops module_uevent_ops = {
	.filter = uevent_filter,
};

// Grows the group by one file for kp named `name`; on failure the records
// are freed and *mpp cleared. param_lock is not needed: start-up only.
static int add_sysfs_param(struct module_kobject *mk, const struct kernel_param *kp, const char *name)
{
	struct module_param_attrs *old = mk->mp;
	struct attribute **old_attrs = old ? old->grp.attrs : nullptr;
	const unsigned int num = old ? old->num : 0;
	auto *mp = static_cast<struct module_param_attrs *>(
		krealloc(old, sizeof(*old) + sizeof(old->attrs[0]) * (num + 1), GFP_KERNEL));
	if (!mp) {
		kfree(old_attrs);
		kfree(old);
		mk->mp = nullptr;
		return -ENOMEM;
	}
	if (!old) {
		memset(mp, 0, sizeof(*mp));
		mp->grp.name = "parameters";
	}
	mk->mp = mp;
	auto **attrs = static_cast<struct attribute **>(krealloc(old_attrs, sizeof(struct attribute *) * (num + 2),
								  GFP_KERNEL));
	if (!attrs) {
		kfree(old_attrs);
		kfree(mp);
		mk->mp = nullptr;
		return -ENOMEM;
	}
	mp->grp.attrs = attrs;
	struct param_attribute *pa = &mp->attrs[num];
	memset(pa, 0, sizeof(*pa));
	pa->param = kp;
	pa->mattr.show = param_attr_show;
	pa->mattr.store = param_attr_store;
	pa->mattr.attr.name = name;
	pa->mattr.attr.mode = kp->perm;
	mp->num = num + 1;
	// The records may have moved: point every entry again.
	for (unsigned int i = 0; i < mp->num; i++)
		attrs[i] = &mp->attrs[i].mattr.attr;
	attrs[mp->num] = nullptr;
	return 0;
}

static struct module_kobject *__init locate_module_kobject(const char *name)
{
	struct kobject *kobj = kset_find_obj(module_kset, name);
	if (kobj)
		return container_of(kobj, struct module_kobject, kobj);
	auto *mk = static_cast<struct module_kobject *>(kzalloc(sizeof(struct module_kobject), GFP_KERNEL));
	if (!mk)
		return nullptr;
	mk->mod = THIS_MODULE;
	mk->kobj.kset = module_kset;
	int err = kobject_init_and_add(&mk->kobj, &module_ktype, nullptr, "%s", name);
	if (err) {
		kobject_put(&mk->kobj);
		printk(KERN_CRIT "Adding module '%s' to sysfs failed (%d), the system may be unstable.\n", name, err);
		return nullptr;
	}
	// The caller drops one reference.
	kobject_get(&mk->kobj);
	return mk;
}

static void __init kernel_add_sysfs_param(const char *name, const struct kernel_param *kparam,
					  unsigned int name_skip)
{
	struct module_kobject *mk = locate_module_kobject(name);
	if (!mk)
		return;
	if (mk->mp)
		sysfs_remove_group(&mk->kobj, &mk->mp->grp);
	int err = add_sysfs_param(mk, kparam, kparam->name + name_skip);
	BUG_ON(err);
	err = sysfs_create_group(&mk->kobj, &mk->mp->grp);
	BUG_ON(err);
	kobject_uevent(&mk->kobj, KOBJ_ADD);
	kobject_put(&mk->kobj);
}

extern "C" ssize_t __modver_version_show(struct module_attribute *mattr, struct module_kobject *, char *buf)
{
	auto *vattr = container_of(mattr, struct module_version_attribute, mattr);
	return scnprintf(buf, PAGE_SIZE, "%s\n", vattr->version);
}

// A "version" file in the directory of each built-in piece of code that
// names its version.
static void __init version_sysfs_builtin()
{
	for (auto *p = __start___modver; p < __stop___modver; p++) {
		const struct module_version_attribute *vattr = *p;
		struct module_kobject *mk = locate_module_kobject(vattr->module_name);
		if (!mk)
			continue;
		// Fatal, like a parameter file that cannot be made: at start-up
		// only a fault of the kernel itself can make it fail.
		int err = sysfs_create_file(&mk->kobj, &vattr->mattr.attr);
		BUG_ON(err);
		kobject_uevent(&mk->kobj, KOBJ_ADD);
		kobject_put(&mk->kobj);
	}
}

static int __init param_sysfs_init(void)
{
	module_kset = kset_create_and_add("module", &module_uevent_ops, nullptr);
	if (!module_kset) {
		printk(KERN_WARNING "%s (%d): error creating kset\n", "kernel/params", __LINE__);
		return -ENOMEM;
	}
	module_sysfs_initialized = true;

	version_sysfs_builtin();
	char modname[64];
	for (const struct kernel_param *kp = __start___param; kp < __stop___param; kp++) {
		if (!kp->perm)
			continue;
		const char *dot = strchr(kp->name, '.');
		size_t name_len;
		if (!dot) {
			strcpy(modname, "kernel");
			name_len = 0;
		} else {
			name_len = static_cast<size_t>(dot - kp->name) + 1;
			if (name_len > sizeof(modname))
				continue;
			strlcpy(modname, kp->name, name_len);
		}
		kernel_add_sysfs_param(modname, kp, static_cast<unsigned int>(name_len));
	}
	return 0;
}
subsys_initcall(param_sysfs_init);

// The "parameters" group of a loaded module: one file per parameter with
// a mode.
extern "C" int module_param_sysfs_setup(struct module *mod, const struct kernel_param *kparam,
					unsigned int num_params)
{
	bool params = false;
	for (unsigned int i = 0; i < num_params; i++) {
		if (kparam[i].perm == 0)
			continue;
		int err = add_sysfs_param(&mod->mkobj, &kparam[i], kparam[i].name);
		if (err)
			return err;
		params = true;
	}
	if (!params)
		return 0;
	int err = sysfs_create_group(&mod->mkobj.kobj, &mod->mkobj.mp->grp);
	if (err) {
		kfree(mod->mkobj.mp->grp.attrs);
		kfree(mod->mkobj.mp);
		mod->mkobj.mp = nullptr;
	}
	return err;
}

extern "C" void module_param_sysfs_remove(struct module *mod)
{
	struct module_param_attrs *mp = mod->mkobj.mp;
	if (!mp)
		return;
	sysfs_remove_group(&mod->mkobj.kobj, &mp->grp);
	kfree(mp->grp.attrs);
	kfree(mp);
	mod->mkobj.mp = nullptr;
}
