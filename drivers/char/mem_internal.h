// The memory devices' operations, for their own files and tests.
#pragma once

#include <varno/compiler.h>
#include <varno/types.h>

struct backing_dev_info;
struct class_;
struct device;
struct file;
struct file_operations;
struct inode;

constexpr unsigned int MEM_MAJOR = 1;

extern "C" {
// The operations of the kernel log device (1:11), from the kernel log.
extern const struct file_operations kmsg_fops __attribute__((weak));
// Offered to drivers whose memory can be mapped directly.
extern struct backing_dev_info directly_mappable_cdev_bdi;
int chr_dev_init(void);
}

extern struct class_ *mem_class;

int memory_open(struct inode *inode, struct file *filp);
char *mem_devnode(struct device *dev, umode_t *mode);
loff_t memory_lseek(struct file *file, loff_t offset, int orig);
ssize_t read_mem(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t write_mem(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
ssize_t read_port(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t write_port(struct file *file, const char __user *buf, size_t count, loff_t *ppos);
ssize_t read_zero(struct file *file, char __user *buf, size_t count, loff_t *ppos);
