// Namespace-file inode numbers.
#pragma once

struct file;
struct inode;
struct proc_ns_operations;

// The namespace behind a namespace file (or the kind of an ns link).
struct proc_ns {
	void *ns;
	const struct proc_ns_operations *ns_ops;
};

extern "C" {
// Namespace files, as opened through /proc/PID/ns.
struct file *proc_ns_fget(int fd);
struct proc_ns *get_proc_ns(struct inode *inode);
bool proc_ns_inode(struct inode *inode);

// Allocates a namespace-file inode number: 0 or a negative error.
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
}
