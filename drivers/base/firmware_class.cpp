// The firmware loader: images asked for by file name, answered from the
// linked-in table, from an image already held for the same name, or read
// from a fixed list of directories; concurrent requests for one name
// share one buffer and one load.
//
// When no file answers, a request that allows it falls back to a user-space
// helper: a device of class "firmware" named after the image appears with
// the files "loading" and "data", announced by an "add" uevent carrying
// FIRMWARE, TIMEOUT and ASYNC. The helper writes 1 to "loading", the image
// to "data", then 0 to "loading"; -1 aborts, and so does the class timeout
// ("timeout" under /sys/class/firmware, seconds, 0 for none).
//
// A name must be a relative path of at most 255 bytes without empty, "."
// or ".." components: anything else is refused with -EINVAL before any
// lookup, so that no request reads outside the firmware directories.
//
// The images are not cached across system sleep.
#include "base.h"

#include <varno/completion.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/file.h>
#include <varno/firmware.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kmod.h>
#include <varno/kref.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/mm.h>
#include <varno/moduleparam.h>
#include <varno/notifier.h>
#include <varno/printk.h>
#include <varno/reboot.h>
#include <varno/scope_exit.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
#include <varno/sysfs.h>
#include <varno/vmalloc.h>
#include <varno/workqueue.h>

#include <generated/compile.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/limits.h>

#include "firmware_name_rules.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "firmware_class."

namespace {

enum : unsigned long {
	FW_STATUS_LOADING = 0x1,
	FW_STATUS_DONE = 0x2,
	FW_STATUS_ABORT = 0x4,
};

enum : unsigned int {
	FWREQ_UEVENT = 0x1,
	FWREQ_NOWAIT = 0x2,
	FWREQ_USERHELPER = 0x4,
};

// One per firmware name currently held, shared by its requesters.
struct firmware_buf {
	struct kref ref;
	struct list_head list; // in fw_cache.head, under fw_cache.lock
	struct completion completion;
	unsigned long status; // under fw_lock
	void *data;
	size_t size;
	// An image written through the user helper, page by page (under
	// fw_lock while the load runs).
	bool is_paged_buf;
	bool need_uevent;
	struct page **pages;
	int nr_pages;
	int page_array_size;
	struct list_head pending_list; // in pending_fw_head, under fw_lock
	char fw_id[];
};

struct firmware_cache {
	spinlock_t lock; // the buffer list and reference drops
	struct list_head head;
};

constinit struct firmware_cache fw_cache = {__SPIN_LOCK_UNLOCKED(fw_cache.lock), LIST_HEAD_INIT(fw_cache.head)};

DEFINE_MUTEX(fw_lock); // buffer status, completion and the user-helper state
LIST_HEAD(pending_fw_head); // buffers waiting for the user helper

// Linked-in images: none in this system.
struct builtin_fw {
	const char *name;
	const void *data;
	size_t size;
};
constinit const struct builtin_fw builtin_fws[] = {{nullptr, nullptr, 0}};

char fw_path_para[256];
module_param_string(path, fw_path_para, sizeof(fw_path_para), 0644);

int loading_timeout = 60; // seconds; shown by /sys/class/firmware/timeout

const char *const fw_path[] = {
	fw_path_para,
	"/lib/firmware/updates/" UTS_RELEASE,
	"/lib/firmware/updates",
	"/lib/firmware/" UTS_RELEASE,
	"/lib/firmware",
};

// A resource on a device that loaded firmware, naming the image.
struct fw_name_devm {
	unsigned long magic;
	char name[];
};

void fw_name_devm_release(struct device *dev, void *res)
{
	auto *fwn = static_cast<struct fw_name_devm *>(res);
	if (fwn->magic == reinterpret_cast<unsigned long>(&fw_cache))
		pr_debug("%s: fw_name-%s devm-%p released\n", __func__, fwn->name, res);
	(void)dev;
}

int fw_devm_match(struct device *, void *res, void *match_data)
{
	auto *fwn = static_cast<struct fw_name_devm *>(res);
	return fwn->magic == reinterpret_cast<unsigned long>(&fw_cache) &&
	       !strcmp(fwn->name, static_cast<const char *>(match_data));
}

void fw_add_devm_name(struct device *dev, const char *name)
{
	if (devres_find(dev, fw_name_devm_release, fw_devm_match, const_cast<char *>(name)))
		return;
	auto *fwn = static_cast<struct fw_name_devm *>(
		devres_alloc(fw_name_devm_release, sizeof(struct fw_name_devm) + strlen(name) + 1, GFP_KERNEL));
	if (!fwn)
		return;
	fwn->magic = reinterpret_cast<unsigned long>(&fw_cache);
	strcpy(fwn->name, name);
	devres_add(dev, fwn);
}

struct firmware_buf *fw_lookup_locked(const char *fw_name)
{
	lockdep_assert_held(&fw_cache.lock);
	struct firmware_buf *buf;
	list_for_each_entry(buf, &fw_cache.head, list)
		if (!strcmp(buf->fw_id, fw_name))
			return buf;
	return nullptr;
}

// The shared buffer of `name`, with a reference: 1 when it existed, 0 when
// it was made, or -ENOMEM.
int fw_lookup_and_allocate_buf(const char *fw_name, struct firmware_buf **pbuf)
{
	auto *new_buf = static_cast<struct firmware_buf *>(
		kzalloc(sizeof(struct firmware_buf) + strlen(fw_name) + 1, GFP_KERNEL));
	// Made before the lock (allocation may sleep); freed if not needed.
	SpinLockGuard guard(fw_cache.lock);
	struct firmware_buf *buf = fw_lookup_locked(fw_name);
	if (buf) {
		kref_get(&buf->ref);
		*pbuf = buf;
		kfree(new_buf); // does not sleep
		return 1;
	}
	if (!new_buf)
		return -ENOMEM;
	kref_init(&new_buf->ref);
	strcpy(new_buf->fw_id, fw_name);
	init_completion(&new_buf->completion);
	INIT_LIST_HEAD(&new_buf->pending_list);
	list_add_tail(&new_buf->list, &fw_cache.head);
	pr_debug("%s: fw-%s buf=%p\n", "__allocate_fw_buf", fw_name, new_buf);
	*pbuf = new_buf;
	return 0;
}

void fw_free_buf(struct firmware_buf *buf)
{
	bool last;
	{
		SpinLockGuard guard(fw_cache.lock);
		last = atomic_dec_and_test(&buf->ref.refcount);
		if (last)
			list_del(&buf->list);
	}
	if (!last)
		return;
	pr_debug("%s: fw-%s buf=%p data=%p size=%u\n", "__fw_free_buf", buf->fw_id, buf, buf->data,
		 static_cast<unsigned int>(buf->size));
	if (buf->is_paged_buf) {
		vunmap(buf->data);
		for (int i = 0; i < buf->nr_pages; i++)
			__free_page(buf->pages[i]);
		kfree(buf->pages);
	} else {
		vfree(buf->data);
	}
	kfree(buf);
}

// The file's size: -ENOTTY for a file that is not regular, -EFBIG when it
// does not fit in an int.
long fw_file_size(struct file *file)
{
	struct kstat st;
	int err = vfs_getattr(&file->f_path, &st);
	if (err)
		return err;
	if (!S_ISREG(st.mode))
		return -ENOTTY;
	if (st.size != static_cast<long>(static_cast<int>(st.size)))
		return -EFBIG;
	return static_cast<long>(st.size);
}

int fw_read_file_contents(struct file *file, struct firmware_buf *fw_buf)
{
	const long size = fw_file_size(file);
	if (size <= 0)
		return size ? static_cast<int>(size) : -EINVAL;
	char *buf = static_cast<char *>(vmalloc(static_cast<unsigned long>(size)));
	if (!buf)
		return -ENOMEM;
	const int rc = kernel_read(file, 0, buf, static_cast<unsigned long>(size));
	if (rc != size) {
		vfree(buf);
		return rc < 0 ? rc : -EIO;
	}
	fw_buf->data = buf;
	fw_buf->size = static_cast<size_t>(size);
	return 0;
}

int fw_get_filesystem_firmware(struct firmware_buf *buf)
{
	char *path = static_cast<char *>(kmalloc(PATH_MAX, GFP_KERNEL));
	if (!path)
		return -ENOMEM;
	int rc = -ENOENT;
	for (const char *dir : fw_path) {
		if (!dir[0])
			continue;
		snprintf(path, PATH_MAX, "%s/%s", dir, buf->fw_id);
		struct file *file = filp_open(path, O_RDONLY, 0);
		if (IS_ERR(file)) {
			rc = static_cast<int>(PTR_ERR(file));
			continue;
		}
		rc = fw_read_file_contents(file, buf);
		fput(file);
		if (!rc)
			break;
		pr_debug("firmware, attempted to load %s, but failed with error %d\n", path, rc);
	}
	kfree(path);
	if (!rc) {
		printk(KERN_INFO "firmware: direct-loading firmware %s\n", buf->fw_id);
		MutexGuard guard(fw_lock);
		buf->status |= FW_STATUS_DONE;
		complete_all(&buf->completion);
	}
	return rc;
}

// Ends a load that is not done as failed: the requester and every waiter
// on the same name wake and fail. Under fw_lock.
void __fw_load_abort(struct firmware_buf *buf)
{
	lockdep_assert_held(&fw_lock);
	if (!buf || (buf->status & FW_STATUS_DONE))
		return;
	list_del_init(&buf->pending_list);
	buf->status |= FW_STATUS_ABORT;
	complete_all(&buf->completion);
}

// Aborts a load that ended without data, so that waiters on the same name
// fail too.
void fw_abort_unfinished(struct firmware_buf *buf)
{
	MutexGuard guard(fw_lock);
	__fw_load_abort(buf);
}


// ---- The user-helper fallback ----

// The temporary device through which a helper writes one image.
struct firmware_priv {
	struct delayed_work timeout_work;
	bool nowait;
	struct device dev;
	struct firmware_buf *buf; // under fw_lock; null once the request is gone
	struct firmware *fw;
};

struct firmware_priv *to_firmware_priv(struct device *dev)
{
	return container_of(dev, struct firmware_priv, dev);
}

// The device's buffer while its load can still change, else null. Under
// fw_lock.
struct firmware_buf *fw_live_buf(struct firmware_priv *fw_priv)
{
	lockdep_assert_held(&fw_lock);
	struct firmware_buf *buf = fw_priv->buf;
	if (!buf || (buf->status & (FW_STATUS_DONE | FW_STATUS_ABORT)))
		return nullptr;
	return buf;
}

// Under fw_lock: the load fails and the device forgets its buffer.
void fw_load_abort(struct firmware_priv *fw_priv)
{
	__fw_load_abort(fw_priv->buf);
	fw_priv->buf = nullptr;
}

void fw_dev_release(struct device *dev)
{
	kfree(to_firmware_priv(dev));
}

int firmware_uevent(struct device *dev, struct kobj_uevent_env *env)
{
	struct firmware_priv *fw_priv = to_firmware_priv(dev);
	MutexGuard guard(fw_lock);
	if (!fw_priv->buf)
		return 0; // the request is gone: only the standard variables
	if (add_uevent_var(env, "FIRMWARE=%s", fw_priv->buf->fw_id))
		return -ENOMEM;
	if (add_uevent_var(env, "TIMEOUT=%i", READ_ONCE(loading_timeout)))
		return -ENOMEM;
	if (add_uevent_var(env, "ASYNC=%d", fw_priv->nowait))
		return -ENOMEM;
	return 0;
}

void fw_free_pages(struct firmware_buf *buf)
{
	for (int i = 0; i < buf->nr_pages; i++)
		__free_page(buf->pages[i]);
	buf->nr_pages = 0;
	buf->size = 0;
}

// One read-only virtual area over the written pages, as the image.
int fw_map_pages_buf(struct firmware_buf *buf)
{
	vunmap(buf->data);
	buf->data = nullptr;
	if (!buf->nr_pages)
		return 0; // nothing written: the request fails for want of data
	buf->data = vmap(buf->pages, static_cast<unsigned int>(buf->nr_pages), 0, PAGE_KERNEL_RO);
	return buf->data ? 0 : -ENOMEM;
}

ssize_t firmware_loading_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct firmware_priv *fw_priv = to_firmware_priv(dev);
	int loading = 0;
	{
		MutexGuard guard(fw_lock);
		if (fw_priv->buf)
			loading = (fw_priv->buf->status & FW_STATUS_LOADING) ? 1 : 0;
	}
	return sprintf(buf, "%d\n", loading);
}

ssize_t firmware_loading_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	struct firmware_priv *fw_priv = to_firmware_priv(dev);
	const int loading = static_cast<int>(simple_strtol(buf, nullptr, 10));
	MutexGuard guard(fw_lock);
	struct firmware_buf *fw_buf = fw_priv->buf;
	if (!fw_buf || (fw_buf->status & FW_STATUS_ABORT))
		return static_cast<ssize_t>(count);
	switch (loading) {
	case 1:
		// A new image starts.
		if (!(fw_buf->status & FW_STATUS_DONE)) {
			fw_free_pages(fw_buf);
			fw_buf->status |= FW_STATUS_LOADING;
		}
		return static_cast<ssize_t>(count);
	case 0:
		if (fw_buf->status & FW_STATUS_LOADING) {
			fw_buf->status |= FW_STATUS_DONE;
			fw_buf->status &= ~FW_STATUS_LOADING;
			if (fw_map_pages_buf(fw_buf))
				dev_err(dev, "%s: map pages failed\n", __func__);
			list_del_init(&fw_buf->pending_list);
			complete_all(&fw_buf->completion);
			return static_cast<ssize_t>(count);
		}
		[[fallthrough]];
	default:
		dev_err(dev, "%s: unexpected value (%d)\n", __func__, loading);
		[[fallthrough]];
	case -1:
		fw_load_abort(fw_priv);
		return static_cast<ssize_t>(count);
	}
}

struct device_attribute dev_attr_loading = {{"loading", 0644}, firmware_loading_show, firmware_loading_store};

// The largest image a helper may write: its size must fit in an int.
constexpr loff_t fw_max_image = INT_MAX & ~static_cast<loff_t>(PAGE_SIZE - 1);

ssize_t firmware_data_read(struct file *, struct kobject *kobj, struct bin_attribute *, char *buffer, loff_t offset,
			   size_t count)
{
	struct firmware_priv *fw_priv = to_firmware_priv(kobj_to_dev(kobj));
	MutexGuard guard(fw_lock);
	struct firmware_buf *buf = fw_live_buf(fw_priv);
	if (!buf)
		return -ENODEV;
	if (offset < 0 || offset >= static_cast<loff_t>(buf->size))
		return 0;
	if (count > buf->size - static_cast<size_t>(offset))
		count = buf->size - static_cast<size_t>(offset);
	const ssize_t ret = static_cast<ssize_t>(count);
	while (count) {
		const unsigned long page_nr = static_cast<unsigned long>(offset) >> PAGE_SHIFT;
		const size_t page_ofs = static_cast<size_t>(offset) & (PAGE_SIZE - 1);
		const size_t n = count < PAGE_SIZE - page_ofs ? count : PAGE_SIZE - page_ofs;
		memcpy(buffer, static_cast<char *>(page_address(buf->pages[page_nr])) + page_ofs, n);
		buffer += n;
		offset += static_cast<loff_t>(n);
		count -= n;
	}
	return ret;
}

// Grows the page array and the pages to hold `min_size` bytes. Under
// fw_lock; a failure aborts the load.
int fw_realloc_buffer(struct firmware_priv *fw_priv, loff_t min_size)
{
	struct firmware_buf *buf = fw_priv->buf;
	if (min_size > fw_max_image) {
		fw_load_abort(fw_priv);
		return -ENOMEM;
	}
	const int pages_needed = static_cast<int>((min_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
	if (buf->page_array_size < pages_needed) {
		const int new_array_size = 2 * buf->page_array_size > pages_needed ? 2 * buf->page_array_size
										 : pages_needed;
		auto **new_pages = static_cast<struct page **>(
			kmalloc(static_cast<size_t>(new_array_size) * sizeof(struct page *), GFP_KERNEL));
		if (!new_pages) {
			fw_load_abort(fw_priv);
			return -ENOMEM;
		}
		if (buf->pages)
			memcpy(new_pages, buf->pages, static_cast<size_t>(buf->page_array_size) * sizeof(struct page *));
		memset(&new_pages[buf->page_array_size], 0,
		       static_cast<size_t>(new_array_size - buf->page_array_size) * sizeof(struct page *));
		kfree(buf->pages);
		buf->pages = new_pages;
		buf->page_array_size = new_array_size;
	}
	while (buf->nr_pages < pages_needed) {
		// Zeroed: bytes the helper skips never show old memory.
		struct page *page = alloc_page(gfp_t(GFP_KERNEL) | gfp_t(GFP_HIGHMEM) | gfp_t(GFP_ZERO));
		if (!page) {
			fw_load_abort(fw_priv);
			return -ENOMEM;
		}
		buf->pages[buf->nr_pages++] = page;
	}
	return 0;
}

ssize_t firmware_data_write(struct file *, struct kobject *kobj, struct bin_attribute *, char *buffer, loff_t offset,
			    size_t count)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	struct firmware_priv *fw_priv = to_firmware_priv(kobj_to_dev(kobj));
	MutexGuard guard(fw_lock);
	struct firmware_buf *buf = fw_live_buf(fw_priv);
	if (!buf)
		return -ENODEV;
	if (offset < 0 || count > static_cast<size_t>(fw_max_image)) {
		fw_load_abort(fw_priv);
		return -ENOMEM;
	}
	const loff_t end = offset + static_cast<loff_t>(count);
	if (int err = fw_realloc_buffer(fw_priv, end))
		return err;
	const ssize_t ret = static_cast<ssize_t>(count);
	while (count) {
		const unsigned long page_nr = static_cast<unsigned long>(offset) >> PAGE_SHIFT;
		const size_t page_ofs = static_cast<size_t>(offset) & (PAGE_SIZE - 1);
		const size_t n = count < PAGE_SIZE - page_ofs ? count : PAGE_SIZE - page_ofs;
		memcpy(static_cast<char *>(page_address(buf->pages[page_nr])) + page_ofs, buffer, n);
		buffer += n;
		offset += static_cast<loff_t>(n);
		count -= n;
	}
	if (static_cast<size_t>(end) > buf->size)
		buf->size = static_cast<size_t>(end);
	return ret;
}

struct bin_attribute firmware_attr_data = {
	.attr = {"data", 0644},
	.size = 0,
	.private_ = nullptr,
	.read = firmware_data_read,
	.write = firmware_data_write,
	.mmap = nullptr,
};

void firmware_class_timeout_work(struct work_struct *work)
{
	struct firmware_priv *fw_priv = container_of(to_delayed_work(work), struct firmware_priv, timeout_work);
	MutexGuard guard(fw_lock);
	fw_load_abort(fw_priv);
}

ssize_t timeout_show(struct class_ *, struct class_attribute *, char *buf)
{
	return sprintf(buf, "%d\n", READ_ONCE(loading_timeout));
}

ssize_t timeout_store(struct class_ *, struct class_attribute *, const char *buf, size_t count)
{
	long value = simple_strtol(buf, nullptr, 10);
	WRITE_ONCE(loading_timeout, value < 0 ? 0 : static_cast<int>(value));
	return static_cast<ssize_t>(count);
}

struct class_attribute firmware_class_attrs[] = {
	{{"timeout", 0644}, timeout_show, timeout_store},
	{{nullptr, 0}, nullptr, nullptr},
};

struct class_ firmware_class = {
	.name = "firmware",
	.class_attrs = firmware_class_attrs,
	.dev_uevent = firmware_uevent,
	.dev_release = fw_dev_release,
};

struct firmware_priv *fw_create_instance(struct firmware *firmware, const char *fw_name, struct device *device,
					 unsigned int opt_flags)
{
	auto *fw_priv = static_cast<struct firmware_priv *>(kzalloc(sizeof(struct firmware_priv), GFP_KERNEL));
	if (!fw_priv) {
		dev_err(device, "%s: kmalloc failed\n", __func__);
		return static_cast<struct firmware_priv *>(ERR_PTR(-ENOMEM));
	}
	fw_priv->nowait = !!(opt_flags & FWREQ_NOWAIT);
	fw_priv->fw = firmware;
	INIT_DELAYED_WORK(&fw_priv->timeout_work, firmware_class_timeout_work);
	struct device *f_dev = &fw_priv->dev;
	device_initialize(f_dev);
	dev_set_name(f_dev, "%s", fw_name);
	f_dev->parent = device;
	f_dev->class_ = &firmware_class;
	return fw_priv;
}

int _request_firmware_load(struct firmware_priv *fw_priv, unsigned int opt_flags, long timeout)
{
	struct device *f_dev = &fw_priv->dev;
	struct firmware_buf *buf = fw_priv->buf;
	int retval;

	buf->is_paged_buf = true;
	f_dev->kobj.uevent_suppress = 1;
	retval = device_add(f_dev);
	if (retval) {
		dev_err(f_dev, "%s: device_register failed\n", __func__);
		put_device(f_dev);
		return retval;
	}
	retval = sysfs_create_bin_file(&f_dev->kobj, &firmware_attr_data);
	if (retval) {
		dev_err(f_dev, "%s: sysfs_create_bin_file failed\n", __func__);
		device_del(f_dev);
		put_device(f_dev);
		return retval;
	}
	{
		MutexGuard guard(fw_lock);
		list_add(&buf->pending_list, &pending_fw_head);
	}
	retval = device_create_file(f_dev, &dev_attr_loading);
	if (retval) {
		{
			MutexGuard guard(fw_lock);
			list_del_init(&buf->pending_list);
		}
		dev_err(f_dev, "%s: device_create_file failed\n", __func__);
		sysfs_remove_bin_file(&f_dev->kobj, &firmware_attr_data);
		device_del(f_dev);
		put_device(f_dev);
		return retval;
	}

	if (opt_flags & FWREQ_UEVENT) {
		buf->need_uevent = true;
		f_dev->kobj.uevent_suppress = 0;
		dev_dbg(f_dev, "firmware: requesting %s\n", buf->fw_id);
		if (timeout != MAX_SCHEDULE_TIMEOUT)
			queue_delayed_work(system_power_efficient_wq, &fw_priv->timeout_work,
					   static_cast<unsigned long>(timeout));
		kobject_uevent(&f_dev->kobj, KOBJ_ADD);
	}

	wait_for_completion(&buf->completion);
	cancel_delayed_work_sync(&fw_priv->timeout_work);
	{
		MutexGuard guard(fw_lock);
		if (!buf->data)
			retval = -ENOMEM;
	}

	device_remove_file(f_dev, &dev_attr_loading);
	sysfs_remove_bin_file(&f_dev->kobj, &firmware_attr_data);
	device_del(f_dev);
	put_device(f_dev);
	return retval;
}

int fw_load_from_user_helper(struct firmware *firmware, const char *name, struct device *device,
			     unsigned int opt_flags, long timeout)
{
	struct firmware_priv *fw_priv = fw_create_instance(firmware, name, device, opt_flags);
	if (IS_ERR(fw_priv))
		return static_cast<int>(PTR_ERR(fw_priv));
	fw_priv->buf = static_cast<struct firmware_buf *>(firmware->priv);
	return _request_firmware_load(fw_priv, opt_flags, timeout);
}

// Aborts every load still waiting for the helper, so that no requester
// sleeps through a reboot.
int fw_shutdown_notify(struct notifier_block *, unsigned long, void *)
{
	MutexGuard guard(fw_lock);
	while (!list_empty(&pending_fw_head))
		__fw_load_abort(list_first_entry(&pending_fw_head, struct firmware_buf, pending_list));
	return 0;
}

struct notifier_block fw_shutdown_nb = {.notifier_call = fw_shutdown_notify};

// 1: built in, 0: buffer bound (*fw->priv), <0: error.
int request_firmware_prepare(struct firmware **firmware_p, const char *name, struct device *device)
{
	auto *firmware = static_cast<struct firmware *>(kzalloc(sizeof(struct firmware), GFP_KERNEL));
	*firmware_p = firmware;
	if (!firmware) {
		dev_err(device, "%s: kmalloc(struct firmware) failed\n", "_request_firmware_prepare");
		return -ENOMEM;
	}
	for (const struct builtin_fw *b = builtin_fws; b->name; b++) {
		if (!strcmp(name, b->name)) {
			printk(KERN_INFO "firmware: using built-in firmware %s\n", name);
			firmware->size = b->size;
			firmware->data = static_cast<const u8 *>(b->data);
			return 1;
		}
	}
	struct firmware_buf *buf;
	int ret = fw_lookup_and_allocate_buf(name, &buf);
	if (ret < 0)
		return ret;
	firmware->priv = buf;
	if (ret == 0)
		return 0;
	// Another request loads it: wait for its end.
	wait_for_completion(&buf->completion);
	MutexGuard guard(fw_lock);
	// A helper load that ended without an image fails its sharers too.
	if ((buf->status & FW_STATUS_ABORT) || !buf->data || !buf->size)
		return -ENOENT;
	firmware->size = buf->size;
	firmware->data = static_cast<const u8 *>(buf->data);
	firmware->pages = buf->pages;
	return 1;
}

int assign_firmware_buf(struct firmware *fw, struct device *device, unsigned int opt_flags)
{
	auto *buf = static_cast<struct firmware_buf *>(fw->priv);
	MutexGuard guard(fw_lock);
	if (!buf->size || (buf->status & FW_STATUS_ABORT))
		return -ENOENT;
	if (device && (opt_flags & FWREQ_UEVENT))
		fw_add_devm_name(device, buf->fw_id);
	fw->size = buf->size;
	fw->data = static_cast<const u8 *>(buf->data);
	fw->pages = buf->pages;
	pr_debug("%s: fw-%s buf=%p data=%p size=%u\n", "fw_set_page_data", buf->fw_id, buf, buf->data,
		 static_cast<unsigned int>(buf->size));
	return 0;
}

// Loads a new buffer: from the file system, else through the user helper
// when the request allows it. Runs with user-mode helpers held enabled.
int request_firmware_load(struct firmware *fw, const char *name, struct device *device, unsigned int opt_flags)
{
	auto *buf = static_cast<struct firmware_buf *>(fw->priv);
	const int secs = READ_ONCE(loading_timeout);
	long timeout = secs > 0 ? static_cast<long>(secs) * HZ : MAX_SCHEDULE_TIMEOUT;
	int ret;
	if (opt_flags & FWREQ_NOWAIT) {
		timeout = usermodehelper_read_lock_wait(timeout);
		if (!timeout) {
			printk(KERN_ERR "firmware: %s loading timed out\n", name);
			fw_abort_unfinished(buf);
			return -EBUSY;
		}
	} else {
		ret = usermodehelper_read_trylock();
		if (WARN_ON(ret)) {
			printk(KERN_ERR "firmware: %s will not be loaded\n", name);
			fw_abort_unfinished(buf);
			return ret;
		}
	}
	ScopeExit helpers_unlock([] { usermodehelper_read_unlock(); });

	ret = fw_get_filesystem_firmware(buf);
	if (ret) {
		printk(KERN_ERR "firmware: failed to load %s (%d)\n", name, ret);
		if (opt_flags & FWREQ_USERHELPER) {
			dev_warn(device, "Direct firmware load failed with error %d\n", ret);
			dev_warn(device, "Falling back to user helper\n");
			ret = fw_load_from_user_helper(fw, name, device, opt_flags, timeout);
		}
	}
	if (ret) {
		// Whatever the way it failed, sharers of the name fail too.
		fw_abort_unfinished(buf);
		return ret;
	}
	return assign_firmware_buf(fw, device, opt_flags);
}

int _request_firmware(const struct firmware **firmware_p, const char *name, struct device *device,
		      unsigned int opt_flags)
{
	if (!firmware_p)
		return -EINVAL;
	*firmware_p = nullptr;
	if (!firmware_name_rules::name_ok(name))
		return -EINVAL;
	struct firmware *fw;
	int ret = request_firmware_prepare(&fw, name, device);
	if (ret == 0)
		ret = request_firmware_load(fw, name, device, opt_flags);
	else if (ret > 0)
		ret = 0;
	if (ret < 0) {
		release_firmware(fw);
		fw = nullptr;
	}
	*firmware_p = fw;
	return ret;
}

struct firmware_work {
	struct work_struct work;
	struct module *module;
	const char *name;
	struct device *device;
	void *context;
	void (*cont)(const struct firmware *fw, void *context);
	unsigned int opt_flags;
};

void request_firmware_work_func(struct work_struct *work)
{
	auto *fw_work = container_of(work, struct firmware_work, work);
	const struct firmware *fw;
	_request_firmware(&fw, fw_work->name, fw_work->device, fw_work->opt_flags);
	fw_work->cont(fw, fw_work->context);
	put_device(fw_work->device);
	module_put(fw_work->module);
	kfree(fw_work);
}

} // namespace

extern "C" int request_firmware(const struct firmware **firmware_p, const char *name, struct device *device)
{
	return _request_firmware(firmware_p, name, device, FWREQ_UEVENT | FWREQ_USERHELPER);
}
EXPORT_SYMBOL(request_firmware);

extern "C" int request_firmware_direct(const struct firmware **firmware_p, const char *name, struct device *device)
{
	return _request_firmware(firmware_p, name, device, FWREQ_UEVENT);
}
EXPORT_SYMBOL_GPL(request_firmware_direct);

extern "C" void release_firmware(const struct firmware *fw)
{
	if (!fw)
		return;
	if (fw->priv)
		fw_free_buf(static_cast<struct firmware_buf *>(fw->priv));
	kfree(fw);
}
EXPORT_SYMBOL(release_firmware);

extern "C" int request_firmware_nowait(struct module *module, bool uevent, const char *name, struct device *device,
				       gfp_t gfp, void *context, void (*cont)(const struct firmware *fw, void *context))
{
	auto *fw_work = static_cast<struct firmware_work *>(kzalloc(sizeof(struct firmware_work), gfp));
	if (!fw_work)
		return -ENOMEM;
	fw_work->module = module;
	fw_work->name = name;
	fw_work->device = device;
	fw_work->context = context;
	fw_work->cont = cont;
	fw_work->opt_flags = FWREQ_NOWAIT | FWREQ_USERHELPER;
	if (uevent)
		fw_work->opt_flags |= FWREQ_UEVENT;
	if (!try_module_get(module)) {
		kfree(fw_work);
		return -EFAULT;
	}
	get_device(fw_work->device);
	INIT_WORK(&fw_work->work, request_firmware_work_func);
	schedule_work(&fw_work->work);
	return 0;
}
EXPORT_SYMBOL(request_firmware_nowait);

static int __init firmware_class_init(void)
{
	register_reboot_notifier(&fw_shutdown_nb);
	return class_register(&firmware_class);
}
fs_initcall(firmware_class_init);
