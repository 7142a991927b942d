// The start-up root file system ("rootfs"), the root= family of options,
// and mounting the real root when the initial RAM file system holds no
// /init.
#include <varno/kdev_t.h>
#include <varno/devtmpfs.h>
#include <varno/async.h>
#include <varno/atomic.h>
#include <varno/ctype.h>
#include <varno/dcache.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/genhd.h>
#include <varno/initrd.h>
#include <varno/sched.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/mm.h>
#include <varno/mount.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/ramfs.h>
#include <varno/shmem_fs.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/timer.h>
#include <varno/uaccess.h>

#include <uapi/varno/fs.h>
#include <uapi/varno/stat.h>

extern "C" {
// Flags of the root mount: read-only and quiet unless "rw" says otherwise.
int root_mountflags = MS_RDONLY | MS_SILENT;
// The root device: major in the upper 12 bits, minor in the lower 20 (the
// architecture set-up takes the boot loader's value).
extern unsigned int ROOT_DEV;
}

namespace {

constexpr unsigned int mkdev(unsigned int ma, unsigned int mi)
{
	return MKDEV(ma, mi);
}
constexpr unsigned int dev_major(unsigned int dev)
{
	return MAJOR(dev);
}
constexpr unsigned int dev_minor(unsigned int dev)
{
	return MINOR(dev);
}
constexpr unsigned int Root_NFS = mkdev(0, 255);
constexpr unsigned int Root_RAM0 = mkdev(1, 0);

__initdata char saved_root_name[64];
__initdata char *root_device_name;
__initdata char *root_mount_data;
__initdata char *root_fs_names;
__initdata int root_delay;
// Kept after start-up: a bad PARTUUID= in the resume file clears it too.
bool root_wait;
__initdata int rd_doload;
__initdata bool is_tmpfs;

int __init root_dev_setup(char *line)
{
	strlcpy(saved_root_name, line, sizeof(saved_root_name));
	return 1;
}
__setup("root=", root_dev_setup);

int __init fs_names_setup(char *str)
{
	root_fs_names = str;
	return 1;
}
__setup("rootfstype=", fs_names_setup);

int __init root_data_setup(char *str)
{
	root_mount_data = str;
	return 1;
}
__setup("rootflags=", root_data_setup);

int __init root_delay_setup(char *str)
{
	root_delay = static_cast<int>(simple_strtoul(str, nullptr, 0));
	return 1;
}
__setup("rootdelay=", root_delay_setup);

int __init rootwait_setup(char *str)
{
	if (*str)
		return 0;
	root_wait = true;
	return 1;
}
__setup("rootwait", rootwait_setup);

int __init readonly(char *str)
{
	if (*str)
		return 0;
	root_mountflags |= MS_RDONLY;
	return 1;
}
__setup("ro", readonly);

int __init readwrite(char *str)
{
	if (*str)
		return 0;
	root_mountflags &= ~static_cast<int>(MS_RDONLY);
	return 1;
}
__setup("rw", readwrite);

int __init load_ramdisk(char *str)
{
	rd_doload = static_cast<int>(simple_strtol(str, nullptr, 0)) & 3;
	return 1;
}
__setup("load_ramdisk=", load_ramdisk);

// ------------------------------------------------------------ rootfs

atomic_t rootfs_mounted = ATOMIC_INIT(0);

struct dentry *rootfs_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
	// Only one rootfs ever exists.
	if (atomic_xchg(&rootfs_mounted, 1))
		return static_cast<struct dentry *>(ERR_PTR(-ENODEV));
	return mount_nodev(fs_type, flags, data, is_tmpfs ? shmem_fill_super : ramfs_fill_super);
}

struct file_system_type rootfs_fs_type = {
	.name = "rootfs",
	.mount = rootfs_mount,
	.kill_sb = kill_litter_super,
};

} // namespace

extern "C" int __init init_rootfs(void)
{
	int err = register_filesystem(&rootfs_fs_type);
	if (err)
		return err;
	// tmpfs unless a root device is named or another type is asked for.
	if (!saved_root_name[0] && (!root_fs_names || strstr(root_fs_names, "tmpfs"))) {
		err = shmem_init();
		is_tmpfs = true;
	} else {
		err = init_ramfs_fs();
	}
	if (err)
		unregister_filesystem(&rootfs_fs_type);
	return err;
}

// ------------------------------------------------------------ root=

namespace {

struct PartuuidMatch {
	const char *uuid;
	size_t len;
};

// A partition of any disk whose table identifier starts with the given
// one, case aside.
int match_dev_by_uuid(struct device *dev, const void *data)
{
	auto *m = static_cast<const PartuuidMatch *>(data);
	auto *info = static_cast<struct partition_meta_info *>(dev_to_part(dev)->info);
	return info && !strncasecmp(m->uuid, info->uuid, m->len);
}

unsigned int devt_from_partuuid(const char *uuid_str)
{
	const char *slash = strchr(uuid_str, '/');
	unsigned long uuid_len = slash ? static_cast<unsigned long>(slash - uuid_str) : strlen(uuid_str);
	int offset = 0;
	bool bad = uuid_len == 0;
	if (slash && !bad) {
		char c = 0;
		if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &c) != 1)
			bad = true;
	}
	if (bad) {
		pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
		if (root_wait)
			pr_err("Disabling rootwait; root= is invalid.\n");
		root_wait = false;
		return 0;
	}
	PartuuidMatch want = {uuid_str, uuid_len};
	struct device *dev = class_find_device(&block_class, nullptr, &want, match_dev_by_uuid);
	if (!dev)
		return 0;
	unsigned int res = dev->devt;
	if (offset) {
		// The partition that many numbers further on the same disk.
		struct hd_struct *part = disk_get_part(dev_to_disk(dev), dev_to_part(dev)->partno + offset);
		res = part ? part_devt(part) : 0;
		disk_put_part(part);
	}
	put_device(dev);
	return res;
}

} // namespace

extern "C" unsigned int name_to_dev_t(const char *name)
{
	char s[32];
	char *p;
	unsigned int res = 0;
	int part;

	if (strncmp(name, "PARTUUID=", 9) == 0)
		return devt_from_partuuid(name + 9);

	if (strncmp(name, "/dev/", 5) != 0) {
		unsigned int maj, min;
		char dummy;
		if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2) {
			res = mkdev(maj, min);
			if (maj != dev_major(res) || min != dev_minor(res))
				return 0;
		} else {
			char *end;
			unsigned long v = simple_strtoul(name, &end, 16);
			if (*end || end == name)
				return 0;
			// The old encoding: major in bits 8-19, minor in bits
			// 0-7 and 20-31.
			res = mkdev(static_cast<unsigned>((v >> 8) & 0xfff),
				    static_cast<unsigned>((v & 0xff) | ((v >> 12) & 0xfff00)));
		}
		return res;
	}
	name += 5;
	if (strcmp(name, "nfs") == 0)
		return Root_NFS;
	if (strcmp(name, "ram") == 0)
		return Root_RAM0;
	if (strlen(name) > 31)
		return 0;
	strcpy(s, name);
	for (p = s; *p; p++)
		if (*p == '/')
			*p = '!';
	res = blk_lookup_devt(s, 0);
	if (res)
		return res;

	// A partition: the trailing digits, which neither make the whole
	// name nor start with 0.
	while (p > s && isdigit(p[-1]))
		p--;
	if (p == s || !*p || *p == '0')
		return 0;
	part = static_cast<int>(simple_strtoul(p, nullptr, 10));
	*p = '\0';
	res = blk_lookup_devt(s, part);
	if (res)
		return res;
	// A disk whose name ends in a digit names partitions with a 'p'.
	if (p < s + 2 || !isdigit(p[-2]) || p[-1] != 'p')
		return 0;
	p[-1] = '\0';
	return blk_lookup_devt(s, part);
}

// ------------------------------------------------------------ mounting the root

namespace {

void __init get_fs_names(char *page)
{
	char *s = page;
	if (root_fs_names) {
		strcpy(page, root_fs_names);
		while (*s++) {
			if (s[-1] == ',')
				s[-1] = '\0';
		}
	} else {
		int len = get_filesystem_list(page);
		char *p, *next;
		page[len] = '\0';
		for (p = page - 1; p; p = next) {
			next = strchr(++p, '\n');
			if (*p++ != '\t')
				continue;
			while ((*s = *p++) != '\n')
				s++;
			*s++ = '\0';
		}
	}
	*s = '\0';
}

int __init do_mount_root(char *name, char *fs, int flags, void *data)
{
	int err = static_cast<int>(sys_mount(name, const_cast<char *>("/root"), fs, static_cast<unsigned long>(flags), data));
	if (err)
		return err;
	sys_chdir("/root");
	struct super_block *s = current->fs->pwd.dentry->d_sb;
	ROOT_DEV = s->s_dev;
	printk(KERN_INFO "VFS: Mounted root (%s filesystem)%s on device %u:%u.\n", s->s_type->name,
	       (s->s_flags & MS_RDONLY) ? " readonly" : "", dev_major(ROOT_DEV), dev_minor(ROOT_DEV));
	return 0;
}

} // namespace

namespace {

// The mount error that ends the search: the device itself cannot be
// opened, whatever the type.
[[noreturn]] void __init cannot_open_root(int err)
{
	char b[32];
	__bdevname(ROOT_DEV, b);
	printk("VFS: Cannot open root device \"%s\" or %s: error %d\n", root_device_name, b, err);
	printk("Please append a correct \"root=\" boot option; here are the available partitions:\n");
	printk_all_partitions();
	panic("VFS: Unable to mount root fs on %s", b);
}

// No listed type took the device.
[[noreturn]] void __init no_filesystem_could_mount(const char *fs_names)
{
	char b[32];
	printk("List of all partitions:\n");
	printk_all_partitions();
	printk("No filesystem could mount root, tried: ");
	for (const char *p = fs_names; *p; p += strlen(p) + 1)
		printk(" %s", p);
	printk("\n");
	__bdevname(ROOT_DEV, b);
	panic("VFS: Unable to mount root fs on %s", b);
}

} // namespace

extern "C" void __init mount_block_root(char *name, int flags)
{
	char *fs_names = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!fs_names)
		panic("VFS: Unable to mount root fs on %s", name);
	get_fs_names(fs_names);

	// A type that refuses a writable mount (-EACCES) starts the list
	// again read-only, once: a second refusal ends the search as the end
	// of the list does, instead of starting it again for ever.
	for (int pass = 0; pass < 2; pass++) {
		bool refused_writable = false;
		for (char *p = fs_names; *p && !refused_writable; p += strlen(p) + 1) {
			const int err = do_mount_root(name, p, flags, root_mount_data);
			if (err == 0) {
				kfree(fs_names);
				return;
			}
			if (err == -EACCES)
				refused_writable = true;
			else if (err != -EINVAL)
				cannot_open_root(err);
		}
		if (!refused_writable)
			break;
		flags |= MS_RDONLY;
	}
	no_filesystem_could_mount(fs_names);
}

extern "C" void __init mount_root(void)
{
	sys_unlink("/dev/root");
	sys_mknod("/dev/root", S_IFBLK | 0600, new_encode_dev(ROOT_DEV));
	mount_block_root(const_cast<char *>("/dev/root"), root_mountflags);
}

namespace {

// Mounts the real root on /root and makes /root the current directory;
// false when no root device is named, so that rootfs stays the root.
bool __init mount_real_root()
{
	if (saved_root_name[0]) {
		root_device_name = saved_root_name;
		if (!strncmp(root_device_name, "mtd", 3) || !strncmp(root_device_name, "ubi", 3)) {
			mount_block_root(root_device_name, root_mountflags);
			return true;
		}
		ROOT_DEV = name_to_dev_t(root_device_name);
		if (strncmp(root_device_name, "/dev/", 5) == 0)
			root_device_name += 5;
	}

	if (initrd_load())
		return true;

	if (!ROOT_DEV && root_wait) {
		printk(KERN_INFO "Waiting for root device %s...\n", saved_root_name);
		// The device may come with a probe still running: look again
		// once probing is over, without a limit, as rootwait asks.
		while (driver_probe_done() != 0 || !(ROOT_DEV = name_to_dev_t(saved_root_name)))
			msleep(100);
		async_synchronize_full();
	}

	// With no root device named there is nothing to mount: the initial
	// root file system stays the root, and the search for a first
	// program says what is missing.
	if (!saved_root_name[0]) {
		pr_info("VFS: no root device to mount: staying on rootfs\n");
		return false;
	}
	mount_root();
	return true;
}

} // namespace

// Runs in process 1 when the initial RAM file system has no /init.
extern "C" void __init prepare_namespace(void)
{
	KernelAddrLimitGuard kernel_limit;

	// rootdelay= above the largest int reads as negative and is no wait.
	if (root_delay > 0) {
		printk(KERN_INFO "Waiting %d sec before mounting root device...\n", root_delay);
		// A second at a time: the whole wait in milliseconds does not
		// fit in msleep's argument for long delays.
		for (int second = 0; second < root_delay; second++)
			msleep(1000);
	}
	// Probes already started may still be bringing the root device up.
	wait_for_device_probe();

	if (!mount_real_root())
		return;
	devtmpfs_mount("dev");
	sys_mount(const_cast<char *>("."), const_cast<char *>("/"), nullptr, MS_MOVE, nullptr);
	sys_chroot(".");
}
