// Namespace-file inode numbers.
#pragma once

extern "C" {
// Allocates a namespace-file inode number: 0 or a negative error.
int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
}
