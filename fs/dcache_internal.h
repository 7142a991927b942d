// What the name-cache files share beyond the public interface: the core
// step of instantiation, for callers that must attach an inode while they
// already hold its i_lock.
#pragma once

#include <varno/dcache.h>

struct inode;

extern "C" {
// Attaches inode (or nothing) to dentry: type bits, alias link, d_inode and
// a d_seq step, all under d_lock. The caller holds inode->i_lock when an
// inode is given, so that no second alias can be added meanwhile.
void __d_instantiate(struct dentry *dentry, struct inode *inode);
}
