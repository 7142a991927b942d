// Clone flags as user programs see them. The low byte is the signal the
// parent gets when the child exits; the others are single bits.
#pragma once

#define CSIGNAL 0x000000ffUL
#define CLONE_VM 0x00000100UL             // share the address space
#define CLONE_FS 0x00000200UL             // share root, cwd and umask
#define CLONE_FILES 0x00000400UL          // share the open-file table
#define CLONE_SIGHAND 0x00000800UL        // share the signal handlers
#define CLONE_PTRACE 0x00002000UL         // a traced parent's tracer traces the child too
#define CLONE_VFORK 0x00004000UL          // the parent sleeps until the child execs or exits
#define CLONE_PARENT 0x00008000UL         // the child's parent is the caller's parent
#define CLONE_THREAD 0x00010000UL         // the child joins the caller's thread group
#define CLONE_NEWNS 0x00020000UL          // new mount namespace
#define CLONE_SYSVSEM 0x00040000UL        // share System V semaphore undo state
#define CLONE_SETTLS 0x00080000UL         // set the child's thread-pointer base
#define CLONE_PARENT_SETTID 0x00100000UL  // store the child's PID at the parent's pointer
#define CLONE_CHILD_CLEARTID 0x00200000UL // clear-on-exit thread-ID word of the child
#define CLONE_DETACHED 0x00400000UL       // accepted and ignored
#define CLONE_UNTRACED 0x00800000UL       // no tracing event for this creation
#define CLONE_CHILD_SETTID 0x01000000UL   // word to receive the child's PID when it first runs
#define CLONE_NEWUTS 0x04000000UL         // new UTS namespace
#define CLONE_NEWIPC 0x08000000UL         // new IPC namespace
#define CLONE_NEWUSER 0x10000000UL        // new user namespace
#define CLONE_NEWPID 0x20000000UL         // new PID namespace for the children
#define CLONE_NEWNET 0x40000000UL         // new network namespace
#define CLONE_IO 0x80000000UL             // share the I/O context
