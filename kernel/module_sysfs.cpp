// The directories of loadable modules under /sys/module: their attributes,
// holders, parameters, notes and sections, made when a module loads and
// removed when it goes.
//
// Lock order: module_mutex, then the sysfs locks.
#include "module_parts.h"
#include <asm/cacheflush.h>
#include <asm/page.h>
#include <varno/async.h>
#include <varno/bsearch.h>
#include <varno/capability.h>
#include <varno/completion.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/extable.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jump_label.h>
#include <varno/dynamic_debug.h>
#include <varno/jiffies.h>
#include <varno/kallsyms.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/panic.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/rculist.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/err.h>
#include <varno/dump_stack.h>
#include <varno/binfmts.h>
#include <varno/stat.h>
#include <varno/stop_machine.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/uaccess.h>
#include <varno/vmalloc.h>
#include <varno/wait.h>
#include <varno/vermagic.h>

// ---------------------------------------------------------------- sysfs

namespace {

ssize_t show_initstate(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	const char *state = "unknown";
	switch (mk->mod->state) {
	case MODULE_STATE_LIVE:
		state = "live";
		break;
	case MODULE_STATE_COMING:
		state = "coming";
		break;
	case MODULE_STATE_GOING:
		state = "going";
		break;
	case MODULE_STATE_UNFORMED:
		BUG();
	}
	return sprintf(buf, "%s\n", state);
}

ssize_t store_uevent(struct module_attribute *, struct module_kobject *mk, const char *buf, size_t count)
{
	enum kobject_action action;
	if (kobject_action_type(buf, count, &action) == 0)
		kobject_uevent(&mk->kobj, action);
	return static_cast<ssize_t>(count);
}

ssize_t show_coresize(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	return sprintf(buf, "%u\n", mk->mod->core_size);
}

ssize_t show_initsize(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	return sprintf(buf, "%u\n", mk->mod->init_size);
}

ssize_t show_taint(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	size_t l = module_flags_taint(mk->mod, buf);
	buf[l++] = '\n';
	return static_cast<ssize_t>(l);
}

ssize_t show_refcnt(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	return sprintf(buf, "%lu\n", module_refcount(mk->mod));
}

template <const char *module::*Field>
ssize_t show_modinfo(struct module_attribute *, struct module_kobject *mk, char *buf)
{
	return sprintf(buf, "%s\n", mk->mod->*Field);
}

template <const char *module::*Field>
void setup_modinfo(struct module *mod, const char *s)
{
	mod->*Field = s ? kstrdup(s, GFP_KERNEL) : nullptr;
}

template <const char *module::*Field>
int modinfo_exists(struct module *mod)
{
	return mod->*Field != nullptr;
}

template <const char *module::*Field>
void free_modinfo(struct module *mod)
{
	kfree(mod->*Field);
	mod->*Field = nullptr;
}

} // namespace

// The files every module directory may carry, in order.
constinit struct module_attribute modinfo_attrs[MODINFO_ATTRS] = {
	{{"uevent", 0200}, nullptr, store_uevent, nullptr, nullptr, nullptr},
	{{"version", 0444}, show_modinfo<&module::version>, nullptr, setup_modinfo<&module::version>,
	 modinfo_exists<&module::version>, free_modinfo<&module::version>},
	{{"srcversion", 0444}, show_modinfo<&module::srcversion>, nullptr, setup_modinfo<&module::srcversion>,
	 modinfo_exists<&module::srcversion>, free_modinfo<&module::srcversion>},
	{{"initstate", 0444}, show_initstate, nullptr, nullptr, nullptr, nullptr},
	{{"coresize", 0444}, show_coresize, nullptr, nullptr, nullptr, nullptr},
	{{"initsize", 0444}, show_initsize, nullptr, nullptr, nullptr, nullptr},
	{{"taint", 0444}, show_taint, nullptr, nullptr, nullptr, nullptr},
	{{"refcnt", 0444}, show_refcnt, nullptr, nullptr, nullptr, nullptr},
};

static void mod_kobject_put(struct module *mod)
{
	DECLARE_COMPLETION_ONSTACK(released);
	mod->mkobj.kobj_completion = &released;
	kobject_put(&mod->mkobj.kobj);
	wait_for_completion(&released);
}

static void module_remove_modinfo_attrs(struct module *mod)
{
	if (!mod->modinfo_attrs)
		return;
	for (unsigned int i = 0; i < MODINFO_ATTRS; i++) {
		struct module_attribute *attr = &mod->modinfo_attrs[i];
		if (!attr->attr.name)
			break;
		sysfs_remove_file(&mod->mkobj.kobj, &attr->attr);
		if (attr->free)
			attr->free(mod);
	}
	kfree(mod->modinfo_attrs);
	mod->modinfo_attrs = nullptr;
}

static int module_add_modinfo_attrs(struct module *mod)
{
	mod->modinfo_attrs = static_cast<struct module_attribute *>(
		kzalloc(sizeof(struct module_attribute) * (MODINFO_ATTRS + 1), GFP_KERNEL));
	if (!mod->modinfo_attrs)
		return -ENOMEM;
	struct module_attribute *temp = mod->modinfo_attrs;
	for (const struct module_attribute &attr : modinfo_attrs) {
		if (attr.test && !attr.test(mod))
			continue;
		*temp = attr;
		int err = sysfs_create_file(&mod->mkobj.kobj, &temp->attr);
		if (err)
			return err;
		temp++;
	}
	return 0;
}

static void del_usage_links(struct module *mod)
{
	MutexGuard guard(module_mutex);
	struct module_use *use;
	list_for_each_entry(use, &mod->target_list, target_list)
		sysfs_remove_link(use->target->holders_dir, mod->name);
}

static void add_usage_links(struct module *mod)
{
	MutexGuard guard(module_mutex);
	struct module_use *use;
	list_for_each_entry(use, &mod->target_list, target_list)
		sysfs_create_link(use->target->holders_dir, &mod->mkobj.kobj, mod->name);
}

static int mod_sysfs_init(struct module *mod)
{
	if (!module_sysfs_initialized) {
		printk(KERN_ERR "%s: module sysfs not initialized\n", mod->name);
		return -EINVAL;
	}
	struct kobject *kobj = kset_find_obj(module_kset, mod->name);
	if (kobj) {
		printk(KERN_ERR "%s: module is already loaded\n", mod->name);
		kobject_put(kobj);
		return -EINVAL;
	}
	mod->mkobj.mod = mod;
	memset(&mod->mkobj.kobj, 0, sizeof(mod->mkobj.kobj));
	mod->mkobj.kobj.kset = module_kset;
	int err = kobject_init_and_add(&mod->mkobj.kobj, &module_ktype, nullptr, "%s", mod->name);
	if (err)
		mod_kobject_put(mod);
	return err;
}

// /sys/module/NAME/sections: the address of every allocated section.
struct module_sect_attr {
	struct module_attribute mattr;
	char *name;
	unsigned long address;
};

struct module_sect_attrs {
	struct attribute_group grp;
	unsigned int nsections;
	struct module_sect_attr attrs[];
};

// /sys/module/NAME/notes: the bytes of every allocated note section.
struct module_notes_attrs {
	struct kobject *dir;
	unsigned int notes;
	struct bin_attribute attrs[];
};

static bool sect_shown(const Elf64_Shdr &sh)
{
	return (sh.sh_flags & SHF_ALLOC) && sh.sh_size;
}

static ssize_t module_sect_show(struct module_attribute *mattr, struct module_kobject *, char *buf)
{
	auto *sattr = container_of(mattr, struct module_sect_attr, mattr);
	return snprintf(buf, PAGE_SIZE, "0x%pK\n", reinterpret_cast<void *>(sattr->address));
}

static void free_sect_attrs(struct module_sect_attrs *sect_attrs)
{
	for (unsigned int i = 0; i < sect_attrs->nsections; i++)
		kfree(sect_attrs->attrs[i].name);
	kfree(sect_attrs);
}

// Failures leave the group out; the module loads all the same.
static void add_sect_attrs(struct module *mod, const struct load_info *info)
{
	const unsigned int nsect = info->hdr->e_shnum;
	unsigned int nloaded = 0;
	for (unsigned int i = 0; i < nsect; i++)
		if (sect_shown(info->sechdrs[i]))
			nloaded++;
	const size_t records = sizeof(struct module_sect_attrs) + nloaded * sizeof(struct module_sect_attr);
	auto *sect_attrs = static_cast<struct module_sect_attrs *>(
		kzalloc(records + (nloaded + 1) * sizeof(struct attribute *), GFP_KERNEL));
	if (!sect_attrs)
		return;
	// The group's list follows the records.
	auto **gattr = reinterpret_cast<struct attribute **>(reinterpret_cast<char *>(sect_attrs) + records);
	sect_attrs->grp.name = "sections";
	sect_attrs->grp.attrs = gattr;
	for (unsigned int i = 0; i < nsect; i++) {
		const Elf64_Shdr &sh = info->sechdrs[i];
		if (!sect_shown(sh))
			continue;
		struct module_sect_attr *sattr = &sect_attrs->attrs[sect_attrs->nsections];
		sattr->address = sh.sh_addr;
		sattr->name = kstrdup(info->secstrings + sh.sh_name, GFP_KERNEL);
		if (!sattr->name) {
			free_sect_attrs(sect_attrs);
			return;
		}
		sect_attrs->nsections++;
		sattr->mattr.show = module_sect_show;
		sattr->mattr.attr.name = sattr->name;
		sattr->mattr.attr.mode = 0444;
		*gattr++ = &sattr->mattr.attr;
	}
	*gattr = nullptr;
	if (sysfs_create_group(&mod->mkobj.kobj, &sect_attrs->grp)) {
		free_sect_attrs(sect_attrs);
		return;
	}
	mod->sect_attrs = sect_attrs;
}

static void remove_sect_attrs(struct module *mod)
{
	if (!mod->sect_attrs)
		return;
	sysfs_remove_group(&mod->mkobj.kobj, &mod->sect_attrs->grp);
	free_sect_attrs(mod->sect_attrs);
	mod->sect_attrs = nullptr;
}

static ssize_t module_notes_read(struct file *, struct kobject *, struct bin_attribute *battr, char *buf, loff_t pos,
				 size_t count)
{
	// The sysfs layer keeps the request inside the note's size.
	memcpy(buf, static_cast<const char *>(battr->private_) + pos, count);
	return static_cast<ssize_t>(count);
}

static void free_notes_attrs(struct module_notes_attrs *notes_attrs, unsigned int created)
{
	if (notes_attrs->dir) {
		while (created-- > 0)
			sysfs_remove_bin_file(notes_attrs->dir, &notes_attrs->attrs[created]);
		kobject_put(notes_attrs->dir);
	}
	kfree(notes_attrs);
}

// Named like their entries in "sections", whose names they share.
static void add_notes_attrs(struct module *mod, const struct load_info *info)
{
	if (!mod->sect_attrs)
		return;
	const unsigned int nsect = info->hdr->e_shnum;
	unsigned int notes = 0;
	for (unsigned int i = 0; i < nsect; i++)
		if (sect_shown(info->sechdrs[i]) && info->sechdrs[i].sh_type == SHT_NOTE)
			notes++;
	if (!notes)
		return;
	auto *notes_attrs = static_cast<struct module_notes_attrs *>(
		kzalloc(sizeof(struct module_notes_attrs) + notes * sizeof(struct bin_attribute), GFP_KERNEL));
	if (!notes_attrs)
		return;
	notes_attrs->notes = notes;
	struct bin_attribute *nattr = notes_attrs->attrs;
	for (unsigned int i = 0, loaded = 0; i < nsect; i++) {
		const Elf64_Shdr &sh = info->sechdrs[i];
		if (!sect_shown(sh))
			continue;
		if (sh.sh_type == SHT_NOTE) {
			nattr->attr.name = mod->sect_attrs->attrs[loaded].name;
			nattr->attr.mode = 0444;
			nattr->size = sh.sh_size;
			nattr->private_ = reinterpret_cast<void *>(sh.sh_addr);
			nattr->read = module_notes_read;
			nattr++;
		}
		loaded++;
	}
	notes_attrs->dir = kobject_create_and_add("notes", &mod->mkobj.kobj);
	if (!notes_attrs->dir) {
		free_notes_attrs(notes_attrs, 0);
		return;
	}
	for (unsigned int i = 0; i < notes; i++) {
		if (sysfs_create_bin_file(notes_attrs->dir, &notes_attrs->attrs[i])) {
			free_notes_attrs(notes_attrs, i);
			return;
		}
	}
	mod->notes_attrs = notes_attrs;
}

static void remove_notes_attrs(struct module *mod)
{
	if (!mod->notes_attrs)
		return;
	free_notes_attrs(mod->notes_attrs, mod->notes_attrs->notes);
	mod->notes_attrs = nullptr;
}

int mod_sysfs_setup(struct module *mod, const struct load_info *info, const struct kernel_param *kparam,
		    unsigned int num_params)
{
	int err = mod_sysfs_init(mod);
	if (err)
		return err;
	mod->holders_dir = kobject_create_and_add("holders", &mod->mkobj.kobj);
	if (!mod->holders_dir) {
		mod_kobject_put(mod);
		return -ENOMEM;
	}
	err = module_param_sysfs_setup(mod, kparam, num_params);
	if (!err)
		err = module_add_modinfo_attrs(mod);
	if (err) {
		module_remove_modinfo_attrs(mod);
		module_param_sysfs_remove(mod);
		kobject_put(mod->holders_dir);
		mod_kobject_put(mod);
		return err;
	}
	add_usage_links(mod);
	add_sect_attrs(mod, info);
	add_notes_attrs(mod, info);
	kobject_uevent(&mod->mkobj.kobj, KOBJ_ADD);
	return 0;
}

void mod_sysfs_teardown(struct module *mod)
{
	del_usage_links(mod);
	module_remove_modinfo_attrs(mod);
	module_param_sysfs_remove(mod);
	remove_notes_attrs(mod);
	remove_sect_attrs(mod);
	kobject_put(mod->mkobj.drivers_dir);
	kobject_put(mod->holders_dir);
	mod_kobject_put(mod);
}
