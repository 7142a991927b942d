// Kernel objects: names, parents, reference counts whose last put calls
// the type's release, their sysfs directories while added, sets of them,
// and the registry of namespace types.
#include <varno/errno.h>
#include <varno/scope_exit.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/kernfs.h>
#include <varno/kobject.h>
#include <varno/lockdep.h>
#include <varno/dump_stack.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stdarg.h>
#include <varno/string.h>

namespace {

const void *kobj_ns_current(struct kobject *kobj)
{
	return kobject_namespace(kobj);
}

// The type's default files; the first failure is returned.
int populate_dir(struct kobject *kobj)
{
	const struct kobj_type *t = get_ktype(kobj);
	if (!t || !t->default_attrs)
		return 0;
	for (int i = 0; struct attribute *attr = t->default_attrs[i]; i++) {
		int error = sysfs_create_file(kobj, attr);
		if (error)
			return error;
	}
	return 0;
}

int create_dir(struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ops;
	int error = sysfs_create_dir_ns(kobj, kobj_ns_current(kobj));
	if (error)
		return error;
	error = populate_dir(kobj);
	if (error) {
		sysfs_remove_dir(kobj);
		return error;
	}
	// The node outlives an ancestor's removal until kobject_del.
	kernfs_get(kobj->sd);
	ops = kobj_child_ns_ops(kobj);
	if (ops) {
		BUG_ON(ops->type != KOBJ_NS_TYPE_NET);
		BUG_ON(!kobj_ns_type_registered(ops->type));
		kernfs_enable_ns(kobj->sd);
	}
	return 0;
}

void kobj_kset_join(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	kset_get(kobj->kset);
	SpinLockGuard guard(kobj->kset->list_lock);
	list_add_tail(&kobj->entry, &kobj->kset->list);
}

void kobj_kset_leave(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	{
		SpinLockGuard guard(kobj->kset->list_lock);
		list_del_init(&kobj->entry);
	}
	kset_put(kobj->kset);
}

void kobject_init_internal(struct kobject *kobj)
{
	kref_init(&kobj->kref);
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
}

int kobject_add_internal(struct kobject *kobj)
{
	if (!kobj)
		return -ENOENT;
	if (!kobj->name || !kobj->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", kobj);
		return -EINVAL;
	}
	struct kobject *parent = kobject_get(kobj->parent);
	if (kobj->kset) {
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kobj_kset_join(kobj);
		kobj->parent = parent;
	}
	int error = create_dir(kobj);
	if (error) {
		kobj_kset_leave(kobj);
		kobj->parent = nullptr;
		// The warning names the parent: its reference goes only after it.
		ScopeExit drop_parent([parent] { kobject_put(parent); });
		if (error == -EEXIST)
			WARN(1,
			     "%s failed for %s with -EEXIST, don't try to register things with the same name in the same directory.\n",
			     "kobject_add_internal", kobject_name(kobj));
		else
			WARN(1, "%s failed for %s (error: %d parent: %s)\n", "kobject_add_internal", kobject_name(kobj),
			     error, parent ? kobject_name(parent) : "'none'");
		return error;
	}
	kobj->state_in_sysfs = 1;
	return 0;
}

int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list vargs)
{
	int retval = kobject_set_name_vargs(kobj, fmt, vargs);
	if (retval) {
		printk(KERN_ERR "kobject: can not set name properly!\n");
		return retval;
	}
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

void kobject_cleanup(struct kobject *kobj)
{
	const struct kobj_type *t = get_ktype(kobj);
	const char *name = kobj->name;
	if (t && !t->release)
		pr_debug("kobject: '%s' (%p): does not have a release() function, it is broken and must be fixed.\n",
			 kobject_name(kobj), kobj);
	// An "add" was announced: announce the "remove" too.
	if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
		kobject_uevent(kobj, KOBJ_REMOVE);
	if (kobj->state_in_sysfs)
		kobject_del(kobj);
	if (t && t->release)
		t->release(kobj);
	kfree(name);
}

void kobject_release(struct kref *kref)
{
	kobject_cleanup(container_of(kref, struct kobject, kref));
}

void dynamic_kobj_release(struct kobject *kobj)
{
	kfree(kobj);
}

ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	auto *kattr = container_of(attr, struct kobj_attribute, attr);
	return kattr->show ? kattr->show(kobj, kattr, buf) : -EIO;
}

ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	auto *kattr = container_of(attr, struct kobj_attribute, attr);
	return kattr->store ? kattr->store(kobj, kattr, buf, count) : -EIO;
}

void kset_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct kset, kobj));
}

constinit DEFINE_SPINLOCK(kobj_ns_type_lock);
constinit const struct kobj_ns_type_operations *kobj_ns_ops_tbl[KOBJ_NS_TYPES]; // under kobj_ns_type_lock

const struct kobj_ns_type_operations *ns_ops_locked(enum kobj_ns_type type)
{
	lockdep_assert_held(&kobj_ns_type_lock);
	if (type <= KOBJ_NS_TYPE_NONE || type >= KOBJ_NS_TYPES)
		return nullptr;
	return kobj_ns_ops_tbl[type];
}

} // namespace

extern "C" const struct sysfs_ops kobj_sysfs_ops = {
	.show = kobj_attr_show,
	.store = kobj_attr_store,
};
EXPORT_SYMBOL_GPL(kobj_sysfs_ops);

static constinit const struct kobj_type dynamic_kobj_ktype = {
	.release = dynamic_kobj_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

static constinit const struct kobj_type kset_ktype = {
	.release = kset_release,
	.sysfs_ops = &kobj_sysfs_ops,
};

extern "C" void kobject_init(struct kobject *kobj, const struct kobj_type *ktype)
{
	const char *err_str = !kobj ? "invalid kobject pointer!"
			      : !ktype ? "must have a ktype to be initialized properly!\n"
				       : nullptr;
	if (err_str) {
		// The object is left as it was.
		printk(KERN_ERR "kobject (%p): %s\n", kobj, err_str);
		dump_stack();
		return;
	}
	if (kobj->state_initialized) {
		printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
		       kobj);
		dump_stack();
	}
	kobject_init_internal(kobj);
	kobj->ktype = ktype;
}
EXPORT_SYMBOL(kobject_init);

extern "C" int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
	// A null format keeps the name; with no name there is nothing to keep.
	if (!fmt)
		return kobj->name ? 0 : -EINVAL;
	char *name = kvasprintf(GFP_KERNEL, fmt, vargs);
	if (!name)
		return -ENOMEM;
	// A name never makes a subdirectory.
	for (char *s = name; (s = strchr(s, '/'));)
		*s = '!';
	kfree(kobj->name);
	kobj->name = name;
	return 0;
}
EXPORT_SYMBOL(kobject_set_name_vargs);

extern "C" int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	const int err = kobject_set_name_vargs(kobj, fmt, args);
	va_end(args);
	return err;
}
EXPORT_SYMBOL(kobject_set_name);

extern "C" int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	if (!kobj)
		return -EINVAL;
	if (!kobj->state_initialized) {
		printk(KERN_ERR "kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
		       kobject_name(kobj) ? kobject_name(kobj) : "", kobj);
		dump_stack();
		return -EINVAL;
	}
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}
EXPORT_SYMBOL(kobject_add);

extern "C" int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
				    const char *fmt, ...)
{
	kobject_init(kobj, ktype);
	// An object the init refused (none, or no type) is not added: naming
	// a null object would fault, and a typeless one has no count to hold.
	if (!kobj || !ktype)
		return -EINVAL;
	va_list args;
	va_start(args, fmt);
	int retval = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return retval;
}
EXPORT_SYMBOL_GPL(kobject_init_and_add);

// Only an object in sysfs holds a directory, a place in its set and a
// parent reference; a second delete, or one after a failed add, would drop
// references someone else holds.
extern "C" void kobject_del(struct kobject *kobj)
{
	if (!kobj || !kobj->state_in_sysfs)
		return;
	struct kernfs_node *sd = kobj->sd;
	sysfs_remove_dir(kobj);
	kernfs_put(sd);
	kobj->state_in_sysfs = 0;
	kobj_kset_leave(kobj);
	kobject_put(kobj->parent);
	kobj->parent = nullptr;
}
EXPORT_SYMBOL(kobject_del);

extern "C" struct kobject *kobject_create(void)
{
	auto *kobj = static_cast<struct kobject *>(kzalloc(sizeof(struct kobject), GFP_KERNEL));
	if (!kobj)
		return nullptr;
	kobject_init(kobj, &dynamic_kobj_ktype);
	return kobj;
}

extern "C" struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	struct kobject *kobj = kobject_create();
	if (!kobj)
		return nullptr;
	int retval = kobject_add(kobj, parent, "%s", name);
	if (retval) {
		printk(KERN_WARNING "%s: kobject_add error: %d\n", "kobject_create_and_add", retval);
		kobject_put(kobj);
		return nullptr;
	}
	return kobj;
}
EXPORT_SYMBOL_GPL(kobject_create_and_add);

extern "C" struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
			     kobject_name(kobj) ? kobject_name(kobj) : "", kobj);
		kref_get(&kobj->kref);
	}
	return kobj;
}
EXPORT_SYMBOL(kobject_get);

extern "C" struct kobject *kobject_get_unless_zero(struct kobject *kobj)
{
	if (!kobj || !kref_get_unless_zero(&kobj->kref))
		return nullptr;
	return kobj;
}

extern "C" void kobject_put(struct kobject *kobj)
{
	if (!kobj)
		return;
	if (!kobj->state_initialized)
		WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
		     kobject_name(kobj) ? kobject_name(kobj) : "", kobj);
	kref_put(&kobj->kref, kobject_release);
}
EXPORT_SYMBOL(kobject_put);

extern "C" char *kobject_get_path(struct kobject *kobj, gfp_t gfp_mask)
{
	size_t len = 1;
	for (struct kobject *parent = kobj; parent; parent = parent->parent) {
		if (!kobject_name(parent))
			return nullptr;
		len += strlen(kobject_name(parent)) + 1;
	}
	char *path = static_cast<char *>(kzalloc(len, gfp_mask));
	if (!path)
		return nullptr;
	--len;
	for (struct kobject *parent = kobj; parent; parent = parent->parent) {
		const size_t cur = strlen(kobject_name(parent));
		len -= cur;
		memcpy(path + len, kobject_name(parent), cur);
		*(path + --len) = '/';
	}
	return path;
}
EXPORT_SYMBOL_GPL(kobject_get_path);

namespace {

// Makes a change that moves kobj in sysfs (change() gives 0 or an error)
// and, once it is made, announces KOBJ_MOVE with the path kobj had before
// as DEVPATH_OLD. Without memory for that path nothing is changed:
// -ENOMEM.
template <typename Change>
int kobject_move_announced(struct kobject *kobj, Change change)
{
	char *devpath = kobject_get_path(kobj, GFP_KERNEL);
	if (!devpath)
		return -ENOMEM;
	ScopeExit free_devpath([devpath] { kfree(devpath); });
	auto *devpath_string = static_cast<char *>(kmalloc(strlen(devpath) + 15, GFP_KERNEL));
	if (!devpath_string)
		return -ENOMEM;
	ScopeExit free_devpath_string([devpath_string] { kfree(devpath_string); });
	sprintf(devpath_string, "DEVPATH_OLD=%s", devpath);
	char *envp[2] = {devpath_string, nullptr};
	const int error = change();
	if (!error)
		kobject_uevent_env(kobj, KOBJ_MOVE, envp);
	return error;
}

} // namespace

extern "C" int kobject_rename(struct kobject *kobj, const char *new_name)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	ScopeExit put_kobj([kobj] { kobject_put(kobj); });
	if (!kobj->parent)
		return -EINVAL;
	char *name = kstrdup(new_name, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	const int error = kobject_move_announced(kobj, [&] {
		const int err = sysfs_rename_dir_ns(kobj, new_name, kobject_namespace(kobj));
		if (!err) {
			const char *old_name = kobj->name;
			kobj->name = name;
			name = nullptr;
			kfree(old_name);
		}
		return err;
	});
	kfree(name);
	return error;
}
EXPORT_SYMBOL_GPL(kobject_rename);

extern "C" int kobject_move(struct kobject *kobj, struct kobject *new_parent)
{
	kobj = kobject_get(kobj);
	if (!kobj)
		return -EINVAL;
	ScopeExit put_kobj([kobj] { kobject_put(kobj); });
	new_parent = kobject_get(new_parent);
	if (!new_parent && kobj->kset)
		new_parent = kobject_get(&kobj->kset->kobj);
	const int error = kobject_move_announced(kobj, [&] {
		const int err = sysfs_move_dir_ns(kobj, new_parent, kobject_namespace(kobj));
		if (!err) {
			struct kobject *old_parent = kobj->parent;
			kobj->parent = new_parent;
			new_parent = nullptr;
			kobject_put(old_parent);
		}
		return err;
	});
	kobject_put(new_parent);
	return error;
}
EXPORT_SYMBOL_GPL(kobject_move);

extern "C" const struct kobj_ns_type_operations *kobj_child_ns_ops(struct kobject *parent)
{
	if (parent && parent->ktype && parent->ktype->child_ns_type)
		return parent->ktype->child_ns_type(parent);
	return nullptr;
}

extern "C" const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj)
{
	return kobj_child_ns_ops(kobj->parent);
}

extern "C" const void *kobject_namespace(struct kobject *kobj)
{
	const struct kobj_ns_type_operations *ns_ops = kobj_ns_ops(kobj);
	if (!ns_ops || ns_ops->type == KOBJ_NS_TYPE_NONE)
		return nullptr;
	return kobj->ktype->namespace_ ? kobj->ktype->namespace_(kobj) : nullptr;
}

// ---- Sets ----

extern "C" void kset_init(struct kset *k)
{
	kobject_init_internal(&k->kobj);
	INIT_LIST_HEAD(&k->list);
	spin_lock_init(&k->list_lock);
}

extern "C" int kset_register(struct kset *k)
{
	if (!k)
		return -EINVAL;
	kset_init(k);
	int err = kobject_add_internal(&k->kobj);
	if (err)
		return err;
	kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}
EXPORT_SYMBOL(kset_register);

extern "C" void kset_unregister(struct kset *k)
{
	if (!k)
		return;
	kobject_del(&k->kobj);
	kobject_put(&k->kobj);
}
EXPORT_SYMBOL(kset_unregister);

extern "C" struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
	SpinLockGuard guard(kset->list_lock);
	struct kobject *k;
	list_for_each_entry(k, &kset->list, entry) {
		if (kobject_name(k) && strcmp(kobject_name(k), name) == 0)
			return kobject_get_unless_zero(k);
	}
	return nullptr;
}

extern "C" struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *uevent_ops,
					    struct kobject *parent_kobj)
{
	auto *kset = static_cast<struct kset *>(kzalloc(sizeof(struct kset), GFP_KERNEL));
	if (!kset)
		return nullptr;
	if (kobject_set_name(&kset->kobj, "%s", name)) {
		kfree(kset);
		return nullptr;
	}
	kset->uevent_ops = uevent_ops;
	kset->kobj.parent = parent_kobj;
	kset->kobj.ktype = &kset_ktype;
	kset->kobj.kset = nullptr;
	if (kset_register(kset)) {
		kfree(kset->kobj.name);
		kfree(kset);
		return nullptr;
	}
	return kset;
}
EXPORT_SYMBOL_GPL(kset_create_and_add);

// ---- Namespace types ----

extern "C" int kobj_ns_type_register(const struct kobj_ns_type_operations *ops)
{
	const enum kobj_ns_type type = ops->type;
	if (type <= KOBJ_NS_TYPE_NONE || type >= KOBJ_NS_TYPES)
		return -EINVAL;
	SpinLockGuard guard(kobj_ns_type_lock);
	if (kobj_ns_ops_tbl[type])
		return -EBUSY;
	kobj_ns_ops_tbl[type] = ops;
	return 0;
}

extern "C" int kobj_ns_type_registered(enum kobj_ns_type type)
{
	SpinLockGuard guard(kobj_ns_type_lock);
	return ns_ops_locked(type) != nullptr;
}

extern "C" bool kobj_ns_current_may_mount(enum kobj_ns_type type)
{
	SpinLockGuard guard(kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = ns_ops_locked(type);
	return ops ? ops->current_may_mount() : true;
}

extern "C" void *kobj_ns_grab_current(enum kobj_ns_type type)
{
	SpinLockGuard guard(kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = ns_ops_locked(type);
	return ops ? ops->grab_current_ns() : nullptr;
}

extern "C" const void *kobj_ns_netlink(enum kobj_ns_type type, struct sock *sk)
{
	SpinLockGuard guard(kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = ns_ops_locked(type);
	return ops && ops->netlink_ns ? ops->netlink_ns(sk) : nullptr;
}

extern "C" const void *kobj_ns_initial(enum kobj_ns_type type)
{
	SpinLockGuard guard(kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = ns_ops_locked(type);
	return ops && ops->initial_ns ? ops->initial_ns() : nullptr;
}

extern "C" void kobj_ns_drop(enum kobj_ns_type type, void *ns)
{
	SpinLockGuard guard(kobj_ns_type_lock);
	const struct kobj_ns_type_operations *ops = ns_ops_locked(type);
	if (ops && ops->drop_ns)
		ops->drop_ns(ns);
}
