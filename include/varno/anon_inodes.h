// Open files without a name or storage: epoll instances, event, signal and
// timer descriptors and the like. They all share one inode of the internal
// file system "anon_inodefs"; each file has a dentry of its own that
// carries its display name ("[eventfd]", ...).
#pragma once

struct file;
struct file_operations;

extern "C" {
// A new open file on the shared inode with the given name, operations and
// private data; the access mode and O_NONBLOCK come from flags. An error
// pointer on failure, with nothing left allocated.
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags);
// The same, installed in a new descriptor (close-on-exec from flags): the
// descriptor, or a negative error.
int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags);
}
