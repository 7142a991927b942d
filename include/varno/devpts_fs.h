// devpts: the file system of pseudo-terminal slave nodes. The pty driver
// asks it for indexes and nodes; each call takes an inode of the instance
// (its "ptmx" node, a slave node, or a ptmx device node elsewhere, which
// stands for the initial instance).
#pragma once

#include <varno/types.h>

struct inode;

inline constexpr unsigned long DEVPTS_SUPER_MAGIC = 0x1cd1;

extern "C" {
int devpts_new_index(struct inode *ptmx_inode);
void devpts_kill_index(struct inode *ptmx_inode, int idx);
// The new slave node's inode, or an ERR_PTR.
struct inode *devpts_pty_new(struct inode *ptmx_inode, dev_t device, int index, void *priv);
void *devpts_get_priv(struct inode *pts_inode);
void devpts_pty_kill(struct inode *inode);

// /proc/sys/kernel/pty.
extern int pty_limit;
extern int pty_reserve;
extern int pty_count;
}
