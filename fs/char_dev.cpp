// Character device numbers: drivers claim ranges of numbers in a table of
// 255 buckets (major mod 255) and attach cdevs with their file
// operations; opening a character-device inode finds the cdev of its
// number and switches the open file to the driver's operations.
#include <varno/backing-dev.h>
#include <varno/bug.h>
#include <varno/cdev.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kdev_t.h>
#include <varno/kernel.h>
#include <varno/kmod.h>
#include <varno/kobj_map.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/panic.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

static DEFINE_MUTEX(chrdevs_lock);

static struct char_device_struct {
	struct char_device_struct *next;
	unsigned int major;
	unsigned int baseminor;
	int minorct;
	char name[64];
	struct cdev *cdev;
} *chrdevs[CHRDEV_MAJOR_HASH_SIZE];

static inline unsigned int major_to_index(unsigned int major)
{
	return major % CHRDEV_MAJOR_HASH_SIZE;
}

// The device-number map of character devices. An unclaimed number runs
// the default probe, which may load a driver that registers it.
static struct kobj_map *cdev_map;

static struct kobject *base_probe(dev_t dev, int *, void *)
{
	if (request_module("char-major-%d-%d", MAJOR(dev), MINOR(dev)) > 0)
		// Old style: the driver may go by its major alone.
		request_module("char-major-%d", MAJOR(dev));
	return nullptr;
}

// ---- Regions ----


// Whether the minor range [new_min, new_max] meets [old_min, old_max]: its
// end inside the old one, its start inside it, or it encloses the old one.
static bool minor_ranges_meet(unsigned int old_min, unsigned int old_max, unsigned int new_min, unsigned int new_max)
{
	return (new_max >= old_min && new_max <= old_max) || (new_min <= old_max && new_min >= old_min) ||
	       (new_min <= old_min && new_max >= old_max);
}

// Links cd (major 0: the highest free bucket) into the table; the lock
// held. 0 or -EBUSY.
static int insert_chrdev_region_locked(struct char_device_struct *cd, unsigned int major, unsigned int baseminor,
				       int minorct)
{
	lockdep_assert_held(&chrdevs_lock);
	if (major == 0) {
		// The highest free bucket: 254, 253, ...
		int i;
		for (i = static_cast<int>(CHRDEV_MAJOR_HASH_SIZE) - 1; i > 0; i--)
			if (chrdevs[i] == nullptr)
				break;
		if (i == 0)
			return -EBUSY;
		major = static_cast<unsigned int>(i);
	}
	cd->major = major;
	cd->baseminor = baseminor;
	cd->minorct = minorct;

	struct char_device_struct **cp;
	for (cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next)
		if ((*cp)->major > major ||
		    ((*cp)->major == major && (((*cp)->baseminor >= baseminor) ||
					       ((*cp)->baseminor + static_cast<unsigned>((*cp)->minorct) > baseminor))))
			break;
	if (*cp && (*cp)->major == major &&
	    minor_ranges_meet((*cp)->baseminor, (*cp)->baseminor + static_cast<unsigned>((*cp)->minorct) - 1,
			      baseminor, baseminor + static_cast<unsigned>(minorct) - 1))
		return -EBUSY;
	cd->next = *cp;
	*cp = cd;
	return 0;
}

static struct char_device_struct *__register_chrdev_region(unsigned int major, unsigned int baseminor,
							    int minorct, const char *name)
{
	auto *cd = static_cast<struct char_device_struct *>(kzalloc(sizeof(struct char_device_struct), GFP_KERNEL));
	if (!cd)
		return ERR_PTR<struct char_device_struct>(-ENOMEM);
	strlcpy(cd->name, name, sizeof(cd->name));
	int ret;
	{
		MutexGuard guard(chrdevs_lock);
		ret = insert_chrdev_region_locked(cd, major, baseminor, minorct);
	}
	if (ret) {
		kfree(cd);
		return ERR_PTR<struct char_device_struct>(ret);
	}
	return cd;
}

static struct char_device_struct *__unregister_chrdev_region(unsigned major, unsigned baseminor, int minorct)
{
	MutexGuard guard(chrdevs_lock);
	struct char_device_struct **cp;
	for (cp = &chrdevs[major_to_index(major)]; *cp; cp = &(*cp)->next)
		if ((*cp)->major == major && (*cp)->baseminor == baseminor && (*cp)->minorct == minorct)
			break;
	struct char_device_struct *cd = *cp;
	if (cd)
		*cp = cd->next;
	return cd;
}

// One past the last device number: ranges are counted in 64 bits, so the
// last major's end does not wrap to 0.
constexpr u64 DEV_NUMBERS_END = u64{1} << 32;

// Calls step(major, first minor, count) for each part of [from, from +
// count) that lies within one major number, in order, until a step fails
// (its error pointer is returned) or all are done (nullptr). The range
// ends at the last device number at most.
template <typename Step>
static struct char_device_struct *for_each_major_part(dev_t from, unsigned count, Step step)
{
	const u64 to = min(u64{from} + count, DEV_NUMBERS_END);
	for (u64 n = from, next; n < to; n = next) {
		next = min(((n >> MINORBITS) + 1) << MINORBITS, to);
		const auto dev = static_cast<dev_t>(n);
		struct char_device_struct *cd = step(MAJOR(dev), MINOR(dev), static_cast<int>(next - n));
		if (IS_ERR(cd))
			return cd;
	}
	return nullptr;
}

extern "C" int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
	// A range past the last device number cannot be claimed whole.
	if (u64{from} + count > DEV_NUMBERS_END)
		return -EINVAL;
	dev_t failed_at = from;
	struct char_device_struct *err =
		for_each_major_part(from, count, [&](unsigned major, unsigned minor, int n) {
			struct char_device_struct *cd = __register_chrdev_region(major, minor, n, name);
			if (IS_ERR(cd))
				failed_at = MKDEV(major, minor);
			return cd;
		});
	if (!err)
		return 0;
	unregister_chrdev_region(from, failed_at - from);
	return static_cast<int>(PTR_ERR(err));
}
EXPORT_SYMBOL(register_chrdev_region);

extern "C" int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
	struct char_device_struct *cd = __register_chrdev_region(0, baseminor, static_cast<int>(count), name);
	if (IS_ERR(cd))
		return static_cast<int>(PTR_ERR(cd));
	*dev = MKDEV(cd->major, cd->baseminor);
	return 0;
}
EXPORT_SYMBOL(alloc_chrdev_region);

extern "C" void unregister_chrdev_region(dev_t from, unsigned count)
{
	for_each_major_part(from, count, [](unsigned major, unsigned minor, int n) {
		kfree(__unregister_chrdev_region(major, minor, n));
		return static_cast<struct char_device_struct *>(nullptr);
	});
}
EXPORT_SYMBOL(unregister_chrdev_region);

extern "C" int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
				 const char *name, const struct file_operations *fops)
{
	struct char_device_struct *cd;
	struct cdev *cdev;
	int err = -ENOMEM;

	cd = __register_chrdev_region(major, baseminor, static_cast<int>(count), name);
	if (IS_ERR(cd))
		return static_cast<int>(PTR_ERR(cd));
	cdev = cdev_alloc();
	if (!cdev)
		goto out2;
	cdev->owner = fops->owner;
	cdev->ops = fops;
	kobject_set_name(&cdev->kobj, "%s", name);
	err = cdev_add(cdev, MKDEV(cd->major, baseminor), count);
	if (err)
		goto out;
	cd->cdev = cdev;
	return major ? 0 : static_cast<int>(cd->major);
out:
	kobject_put(&cdev->kobj);
out2:
	kfree(__unregister_chrdev_region(cd->major, baseminor, static_cast<int>(count)));
	return err;
}
EXPORT_SYMBOL(__register_chrdev);

extern "C" void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
				    const char *)
{
	struct char_device_struct *cd = __unregister_chrdev_region(major, baseminor, static_cast<int>(count));
	if (cd && cd->cdev)
		cdev_del(cd->cdev);
	kfree(cd);
}
EXPORT_SYMBOL(__unregister_chrdev);

// ---- Objects ----

static DEFINE_SPINLOCK(cdev_lock);

extern "C" struct kobject *cdev_get(struct cdev *p)
{
	struct module *owner = p->owner;
	if (owner && !try_module_get(owner))
		return nullptr;
	struct kobject *kobj = kobject_get(&p->kobj);
	if (!kobj)
		module_put(owner);
	return kobj;
}

extern "C" void cdev_put(struct cdev *p)
{
	if (p) {
		struct module *owner = p->owner;
		kobject_put(&p->kobj);
		module_put(owner);
	}
}

static void cdev_purge(struct cdev *cdev)
{
	SpinLockGuard guard(cdev_lock);
	while (!list_empty(&cdev->list)) {
		struct inode *inode = container_of(cdev->list.next, struct inode, i_devices);
		list_del_init(&inode->i_devices);
		inode->i_cdev = nullptr;
	}
}

static void cdev_default_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;
	cdev_purge(p);
	kobject_put(parent);
}

static void cdev_dynamic_release(struct kobject *kobj)
{
	struct cdev *p = container_of(kobj, struct cdev, kobj);
	struct kobject *parent = kobj->parent;
	cdev_purge(p);
	kfree(p);
	kobject_put(parent);
}

static const struct kobj_type ktype_cdev_default = {.release = cdev_default_release};
static const struct kobj_type ktype_cdev_dynamic = {.release = cdev_dynamic_release};

extern "C" struct cdev *cdev_alloc(void)
{
	auto *p = static_cast<struct cdev *>(kzalloc(sizeof(struct cdev), GFP_KERNEL));
	if (p) {
		INIT_LIST_HEAD(&p->list);
		kobject_init(&p->kobj, &ktype_cdev_dynamic);
	}
	return p;
}
EXPORT_SYMBOL(cdev_alloc);

extern "C" void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	memset(cdev, 0, sizeof *cdev);
	INIT_LIST_HEAD(&cdev->list);
	kobject_init(&cdev->kobj, &ktype_cdev_default);
	cdev->ops = fops;
}
EXPORT_SYMBOL(cdev_init);

static struct kobject *exact_match(dev_t, int *, void *data)
{
	struct cdev *p = static_cast<struct cdev *>(data);
	return &p->kobj;
}

static int exact_lock(dev_t, void *data)
{
	struct cdev *p = static_cast<struct cdev *>(data);
	return cdev_get(p) ? 0 : -1;
}

extern "C" int cdev_add(struct cdev *p, dev_t dev, unsigned count)
{
	p->dev = dev;
	p->count = count;
	int error = kobj_map(cdev_map, dev, count, nullptr, exact_match, exact_lock, p);
	if (error)
		return error;
	kobject_get(p->kobj.parent);
	return 0;
}
EXPORT_SYMBOL(cdev_add);

extern "C" void cdev_del(struct cdev *p)
{
	kobj_unmap(cdev_map, p->dev, p->count);
	kobject_put(&p->kobj);
}
EXPORT_SYMBOL(cdev_del);

extern "C" void cd_forget(struct inode *inode)
{
	SpinLockGuard guard(cdev_lock);
	list_del_init(&inode->i_devices);
	inode->i_cdev = nullptr;
}

// ---- Open ----

// The inode's character device, referenced: looked up in the device map
// on the first open and kept in the inode. NULL when there is none.
static struct cdev *chrdev_get_cdev(struct inode *inode)
{
	{
		SpinLockGuard guard(cdev_lock);
		if (struct cdev *p = inode->i_cdev)
			return cdev_get(p) ? p : nullptr;
	}
	int idx;
	struct kobject *kobj = kobj_lookup(cdev_map, inode->i_rdev, &idx);
	if (!kobj)
		return nullptr;
	struct cdev *new_cdev = container_of(kobj, struct cdev, kobj);
	struct cdev *p;
	{
		SpinLockGuard guard(cdev_lock);
		// Another open may have set it meanwhile.
		p = inode->i_cdev;
		if (!p) {
			inode->i_cdev = new_cdev;
			list_add(&inode->i_devices, &new_cdev->list);
			return new_cdev;
		}
		if (!cdev_get(p))
			p = nullptr;
	}
	cdev_put(new_cdev);
	return p;
}

extern "C" int chrdev_open(struct inode *inode, struct file *filp)
{
	struct cdev *p = chrdev_get_cdev(inode);
	if (!p)
		return -ENXIO;
	const struct file_operations *fops = p->ops;
	if (!fops || (fops->owner && !try_module_get(fops->owner))) {
		cdev_put(p);
		return -ENXIO;
	}
	if (filp->f_op && filp->f_op->owner)
		module_put(filp->f_op->owner);
	filp->f_op = fops;
	if (filp->f_op->open) {
		if (const int ret = filp->f_op->open(inode, filp)) {
			cdev_put(p);
			return ret;
		}
	}
	return 0;
}

extern "C" const struct file_operations def_chr_fops = {
	.owner = nullptr,
	.open = chrdev_open,
};

// Offered to drivers whose memory can be mapped directly: copy, direct,
// read, write and execute mapping, no dirty accounting, no writeback.
struct backing_dev_info directly_mappable_cdev_bdi;

extern "C" void __init chrdev_init(void)
{
	cdev_map = kobj_map_init(base_probe, &chrdevs_lock);
	if (!cdev_map)
		panic("Failed to allocate the character device map");
	directly_mappable_cdev_bdi.name = "char";
	directly_mappable_cdev_bdi.capabilities = 0xff;
	if (bdi_init(&directly_mappable_cdev_bdi))
		panic("Failed to init directly mappable cdev bdi");
}

// The character-device part of /proc/devices: every region of bucket
// offset in list order, "%3d %s" each. A bucket also holds the majors
// above 254 that hash to it; each must be listed, or a driver with such a
// major would be missing from the file.
extern "C" void chrdev_show(struct seq_file *f, long offset)
{
	if (offset < 0 || offset >= CHRDEV_MAJOR_HASH_SIZE)
		return;
	MutexGuard guard(chrdevs_lock);
	for (struct char_device_struct *cd = chrdevs[offset]; cd; cd = cd->next)
		seq_printf(f, "%3d %s\n", cd->major, cd->name);
}
