// The firmware loader: images asked for by file name, answered from the
// linked-in table, from an image already held for the same name, or read
// from a fixed list of directories; concurrent requests for one name
// share one buffer and one load.
//
// A name must be a relative path of at most 255 bytes without empty, "."
// or ".." components: anything else is refused with -EINVAL before any
// lookup, so that no request reads outside the firmware directories.
//
// Present form: no user-space helper can run yet, so a request that finds
// no file fails with the direct load's error instead of falling back to a
// helper device; the images are not cached across system sleep.
#include "base.h"

#include <varno/completion.h>
#include <varno/devres.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/binfmts.h>
#include <varno/file.h>
#include <varno/firmware.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kref.h>
#include <varno/lockdep.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/stat.h>
#include <varno/string.h>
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
	char fw_id[];
};

struct firmware_cache {
	spinlock_t lock; // the buffer list and reference drops
	struct list_head head;
};

constinit struct firmware_cache fw_cache = {__SPIN_LOCK_UNLOCKED(fw_cache.lock), LIST_HEAD_INIT(fw_cache.head)};

DEFINE_MUTEX(fw_lock); // buffer status and completion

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
	vfree(buf->data);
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

// Aborts a load that ended without data, so that waiters on the same name
// fail too.
void fw_load_abort(struct firmware_buf *buf)
{
	MutexGuard guard(fw_lock);
	if (buf->status & FW_STATUS_DONE)
		return;
	buf->status |= FW_STATUS_ABORT;
	complete_all(&buf->completion);
}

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
	if (buf->status & FW_STATUS_ABORT)
		return -ENOENT;
	firmware->size = buf->size;
	firmware->data = static_cast<const u8 *>(buf->data);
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
	pr_debug("%s: fw-%s buf=%p data=%p size=%u\n", "fw_set_page_data", buf->fw_id, buf, buf->data,
		 static_cast<unsigned int>(buf->size));
	return 0;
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
	if (ret <= 0) {
		if (ret == 0) {
			ret = fw_get_filesystem_firmware(static_cast<struct firmware_buf *>(fw->priv));
			if (ret) {
				printk(KERN_ERR "firmware: failed to load %s (%d)\n", name, ret);
				// No user-space helper can answer yet: the direct
				// error stands, whatever the request allows.
				fw_load_abort(static_cast<struct firmware_buf *>(fw->priv));
			} else {
				ret = assign_firmware_buf(fw, device, opt_flags);
			}
		}
	} else {
		ret = 0;
	}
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
};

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
	return class_register(&firmware_class);
}
fs_initcall(firmware_class_init);
