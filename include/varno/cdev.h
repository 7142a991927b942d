// Character devices: drivers claim ranges of device numbers and attach a
// cdev with their file operations; opening a character-device inode finds
// the cdev of its number and switches the file to the driver's operations.
#pragma once

#include <varno/kobject.h>
#include <varno/list.h>
#include <varno/types.h>

struct file_operations;
struct inode;
struct file;
struct module;
struct seq_file;

struct cdev {
	struct kobject kobj;
	struct module *owner;
	const struct file_operations *ops;
	// Inodes pointing at this cdev through i_cdev, linked by i_devices.
	struct list_head list;
	// First device number and the count of consecutive numbers.
	dev_t dev;
	unsigned int count;
};

// Dynamic majors are handed out from CHRDEV_MAJOR_HASH_SIZE - 1 down.
inline constexpr unsigned int CHRDEV_MAJOR_HASH_SIZE = 255;

extern "C" {
extern const struct file_operations def_chr_fops;

[[nodiscard]] int register_chrdev_region(dev_t from, unsigned count, const char *name);
[[nodiscard]] int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name);
void unregister_chrdev_region(dev_t from, unsigned count);
// 0, the chosen major when major is 0, or an error.
int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name,
		      const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count, const char *name);

struct cdev *cdev_alloc(void);
void cdev_init(struct cdev *p, const struct file_operations *fops);
int cdev_add(struct cdev *p, dev_t dev, unsigned count);
void cdev_del(struct cdev *p);
struct kobject *cdev_get(struct cdev *p);
void cdev_put(struct cdev *p);

int chrdev_open(struct inode *inode, struct file *filp);
// Inode eviction: unlink the inode from its cdev.
void cd_forget(struct inode *inode);
// One bucket (offset 0 to 254) of the character part of /proc/devices.
void chrdev_show(struct seq_file *f, long offset);
void chrdev_init(void);
}

static inline int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops)
{
	return __register_chrdev(major, 0, 256, name, fops);
}
static inline void unregister_chrdev(unsigned int major, const char *name)
{
	__unregister_chrdev(major, 0, 256, name);
}
