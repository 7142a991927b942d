// SEVarno's security blobs: the records hung on the security pointers of
// credentials, inodes, open files, superblocks, IPC objects, messages, keys,
// sockets and tunnel devices, and the helpers that read a subject's SID.
// Every blob is owned by the object it hangs on and freed with it.
#pragma once

#include <varno/cred.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/spinlock.h>
#include <varno/types.h>

struct dentry;
struct inode;
struct kmem_cache;
struct super_block;

// The extended attribute that holds a file's context, and its name under
// the "security." prefix.
inline constexpr char XATTR_SEVARNO_SUFFIX[] = "sevarno";
inline constexpr char XATTR_NAME_SEVARNO[] = "security.sevarno";
static_assert(sizeof(XATTR_NAME_SEVARNO) == 17);
// The first read of an inode's attribute: this many bytes and a NUL.
inline constexpr size_t INITCONTEXTLEN = 255;

// Credential blob (cred->security). The boot task's has osid = sid = 1
// ("kernel") and the rest 0; a zero in the last four means "computed" (or,
// for keycreate_sid, the task's own SID).
struct task_security_struct {
	u32 osid;           // SID before the last program execution
	u32 sid;            // current SID
	u32 exec_sid;       // SID to take at the next execution
	u32 create_sid;     // SID for new files
	u32 keycreate_sid;  // SID for new keys
	u32 sockcreate_sid; // SID for new sockets
};

// Inode blob (inode->i_security), from the "sevarno_inode_security" cache.
// Labelled once: initialized never returns to 0; later relabelling only
// replaces sid and sclass. Freed after an RCU-sched grace period, since a
// path walk under RCU may still read it.
struct inode_security_struct {
	struct inode *inode; // back pointer
	union {
		// Link in the superblock's list of inodes waiting for the
		// superblock's set-up; the superblock blob's isec_lock.
		struct list_head list;
		// Deferred free, once the inode is gone.
		struct callback_head rcu;
	};
	u32 task_sid;            // SID of the task that allocated the inode
	u32 sid;                 // the inode's SID; 3 ("unlabeled") until labelled
	u16 sclass;              // object class; `file` until labelled
	unsigned char initialized; // 1 once labelled
	struct mutex lock;       // serialises labelling ("&isec->lock")
};

// Open-file blob (file->f_security).
struct file_security_struct {
	u32 sid;      // SID of the opening task
	u32 fown_sid; // SID of the task that set the owner for signals
	u32 isid;     // inode SID at open or last revalidation
	u32 pseqno;   // policy sequence number at open or last revalidation
};

// Superblock blob (sb->s_security).
struct superblock_security_struct {
	struct super_block *sb; // back pointer
	u32 sid;                // SID of the file system; 3 until set up
	u32 def_sid;            // SID of files without a label; 5 ("file")
	u32 mntpoint_sid;       // SID given by "context="; 3
	u16 behavior;           // labelling behaviour SECURITY_FS_USE_*; 0 until decided
	u16 flags;              // SEVARNO_*_MNT option bits and SEVARNO_SB_* state
	struct mutex lock;      // serialises set-up and cloning ("&sbsec->lock")
	// Inode blobs waiting for this superblock's set-up.
	struct list_head isec_head; // isec_lock
	spinlock_t isec_lock;
};

// superblock_security_struct.flags and the option bits of
// security_mnt_opts.mnt_opts_flags.
inline constexpr u16 SEVARNO_CONTEXT_MNT = 0x01;
inline constexpr u16 SEVARNO_FSCONTEXT_MNT = 0x02;
inline constexpr u16 SEVARNO_ROOTCONTEXT_MNT = 0x04;
inline constexpr u16 SEVARNO_DEFCONTEXT_MNT = 0x08;
// Files of this superblock carry SEVarno labels ("seclabel").
inline constexpr u16 SEVARNO_SBLABEL_MNT = 0x10;
// The four context options.
inline constexpr u16 SEVARNO_MNTMASK = 0x0f;
// Options applied, labelling behaviour known.
inline constexpr u16 SEVARNO_SB_INITIALIZED = 0x100;
// A "proc" file system (labelled from the genfs rules by path).
inline constexpr u16 SEVARNO_SB_PROC = 0x200;
static_assert((SEVARNO_CONTEXT_MNT | SEVARNO_FSCONTEXT_MNT | SEVARNO_ROOTCONTEXT_MNT |
	       SEVARNO_DEFCONTEXT_MNT) == SEVARNO_MNTMASK);

// The most options one mount can carry: the four contexts and "seclabel".
inline constexpr int SEVARNO_NUM_MNT_OPTS = 5;

// Kernel flag of the set-options hook, both as request and as answer: the
// file system supplies its own labels.
inline constexpr unsigned long SECURITY_LSM_NATIVE_LABELS = 1;

// IPC blob (kern_ipc_perm->security): zero-filled, sleeping allocation.
struct ipc_security_struct {
	u16 sclass; // `msgq`, `sem` or `shm`
	u32 sid;    // SID of the creating task
};

// Message blob (msg_msg->security).
struct msg_security_struct {
	u32 sid; // 3 ("unlabeled") until the message is first sent
};

// Key blob (key->security).
struct key_security_struct {
	u32 sid;
};

// Protocol-side socket blob (sock->sk_security): zero-filled with the
// caller's allocation flags; sid and peer_sid start at 3.
struct sk_security_struct {
	u32 sid;      // the socket's SID
	u32 peer_sid; // SID of the connected peer
	u16 sclass;   // the socket's class
};

// Tunnel device queue-set blob.
struct tun_security_struct {
	u32 sid;
};

// The SID of a credential.
static inline u32 cred_sid(const struct cred *cred)
{
	return static_cast<const struct task_security_struct *>(cred->security)->sid;
}

// The SID of a task's real (objective) credential.
static inline u32 task_sid(const struct task_struct *task)
{
	RcuReadGuard rcu;
	return cred_sid(__task_cred(task));
}

// The SID of the current task's subjective credential.
static inline u32 current_sid(void)
{
	return cred_sid(current_cred());
}

extern "C" {
// Inode labelling shared by the hooks (inode_labels.cpp). Both label an
// inode once; 0 also when the inode must wait for its superblock or for
// a dentry. May sleep.
int inode_doinit_with_dentry(struct inode *inode, struct dentry *opt_dentry);
int inode_doinit(struct inode *inode);
// The SID of a /proc entry from the "proc" genfs rules. May sleep.
int sevarno_proc_get_sid(struct dentry *dentry, u16 tclass, u32 *sid);
// The object class of an inode mode.
u16 inode_mode_to_security_class(umode_t mode);

// The inode blob cache, created at start-up.
extern struct kmem_cache *sel_inode_cache;
}
