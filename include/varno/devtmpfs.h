// devtmpfs: the file system in which the device model makes a node for
// every device with a device number, and removes it again.
#pragma once

struct device;

extern "C" {
int devtmpfs_init(void);
int devtmpfs_create_node(struct device *dev);
int devtmpfs_delete_node(struct device *dev);
int devtmpfs_mount(const char *mntdir);
}
