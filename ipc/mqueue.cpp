// POSIX message queues: the mqueue file system (one instance per IPC
// namespace) and mq_open, mq_unlink, mq_timedsend, mq_timedreceive,
// mq_notify, mq_getsetattr.
//
// Each queue is an inode of the file system; a queue descriptor is an
// open file of it. Messages are stored with the System V storage routines
// in a tree of per-priority lists. Waiting senders and receivers are
// handed their free slot or message under the queue lock; a waiter always
// takes the lock again before it reads what it was handed, so its entry
// on the stack stays valid until then.
#include <varno/audit.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/fs_struct.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/libfs.h>
#include <varno/lockdep.h>
#include <varno/mount.h>
#include <varno/msg.h>
#include <varno/mutex.h>
#include <varno/netlink.h>
#include <varno/namei.h>
#include <varno/pid.h>
#include <varno/poll.h>
#include <varno/printk.h>
#include <varno/rbtree.h>
#include <varno/sched.h>
#include <varno/sched/signal.h>
#include <varno/signal.h>
#include <varno/skbuff.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <uapi/varno/stat.h>
#include <varno/string.h>
#include <varno/sysctl.h>
#include <varno/time.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <varno/wait.h>
#include <uapi/varno/fcntl.h>
#include <uapi/varno/fs.h>
#include <uapi/varno/mqueue.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/sigevent.h>

#include "util.h"

extern const struct file_operations mqueue_file_operations;
extern const struct inode_operations mqueue_dir_inode_operations;
extern const struct super_operations mqueue_super_ops;

namespace {
constexpr unsigned long MQUEUE_MAGIC = 0x19800202;
constexpr int MQ_PRIO_MAX = 32768;
constexpr long HARD_MSGMAX = 65536;
constexpr long HARD_MSGSIZEMAX = 16777216;
constexpr int DFLT_QUEUESMAX = 256;
constexpr int DFLT_MSG = 10;
constexpr int DFLT_MSGMAX = 10;
constexpr int DFLT_MSGSIZE = 8192;
constexpr int DFLT_MSGSIZEMAX = 8192;
constexpr loff_t DIRENT_SIZE = 20;
constexpr loff_t FILENT_SIZE = 80;
constexpr int SEND = 0;
constexpr int RECV = 1;
constexpr int STATE_NONE = 0;
constexpr int STATE_READY = 2;

struct posix_msg_tree_node {
	struct rb_node rb_node;
	struct list_head msg_list; // oldest first
	int priority;
};
static_assert(sizeof(posix_msg_tree_node) == 48);

// A waiting sender or receiver, on its stack.
struct ext_wait_queue {
	struct task_struct *task;
	struct list_head list;
	struct msg_msg *msg; // the message to insert, or the one handed over
	int state;
};

struct mqueue_inode_info {
	spinlock_t lock; // guards everything below but vfs_inode
	struct inode vfs_inode;
	wait_queue_head_t wait_q;
	struct rb_root msg_tree;
	struct posix_msg_tree_node *node_cache;
	struct mq_attr attr;
	struct sigevent notify;
	struct pid *notify_owner;
	struct user_namespace *notify_user_ns;
	// A SIGEV_THREAD registration: the netlink socket and the prepared
	// cookie message sent on it.
	struct sock *notify_sock;
	struct sk_buff *notify_cookie;
	struct user_struct *user; // charged for the queue
	struct list_head e_wait_q[2];
	unsigned long qsize;
};

// Guards each namespace's queue count, users' mq_bytes and the link
// between a namespace and its superblock.
DEFINE_SPINLOCK(mq_lock);
struct kmem_cache *mqueue_inode_cachep;

struct mqueue_inode_info *MQUEUE_I(struct inode *inode)
{
	return container_of(inode, struct mqueue_inode_info, vfs_inode);
}

struct ipc_namespace *get_ns_from_inode(struct inode *inode)
{
	SpinLockGuard guard(mq_lock);
	return get_ipc_ns(static_cast<struct ipc_namespace *>(inode->i_sb->s_fs_info));
}

void put_ipc_ns_ref(struct ipc_namespace *ns)
{
	if (ns)
		put_ipc_ns(ns);
}

unsigned long mq_charge(const struct mq_attr &attr)
{
	unsigned long tree = static_cast<unsigned long>(min(attr.mq_maxmsg, static_cast<long>(MQ_PRIO_MAX))) *
			     sizeof(struct posix_msg_tree_node);
	return static_cast<unsigned long>(attr.mq_maxmsg) * sizeof(struct msg_msg) + tree +
	       static_cast<unsigned long>(attr.mq_maxmsg) * static_cast<unsigned long>(attr.mq_msgsize);
}

struct inode *mqueue_get_inode(struct super_block *sb, struct ipc_namespace *ns, umode_t mode,
			       const struct mq_attr *attr)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return ERR_PTR<struct inode>(-ENOMEM);
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_mtime = inode->i_ctime = inode->i_atime = current_fs_time(sb);
	if (S_ISDIR(mode)) {
		inc_nlink(inode);
		inode->i_size = 2 * DIRENT_SIZE;
		inode->i_op = &mqueue_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
		return inode;
	}
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	inode->i_fop = &mqueue_file_operations;
	inode->i_size = FILENT_SIZE;
	spin_lock_init(&info->lock);
	init_waitqueue_head(&info->wait_q);
	INIT_LIST_HEAD(&info->e_wait_q[SEND]);
	INIT_LIST_HEAD(&info->e_wait_q[RECV]);
	info->msg_tree = RB_ROOT;
	info->node_cache = nullptr;
	info->qsize = 0;
	info->notify_owner = nullptr;
	info->notify_user_ns = nullptr;
	info->user = nullptr;
	info->attr = {};
	info->notify = {};
	info->attr.mq_maxmsg = min(ns->mq_msg_max, ns->mq_msg_default);
	info->attr.mq_msgsize = min(ns->mq_msgsize_max, ns->mq_msgsize_default);
	if (attr) {
		info->attr.mq_maxmsg = attr->mq_maxmsg;
		info->attr.mq_msgsize = attr->mq_msgsize;
	}
	unsigned long bytes = mq_charge(info->attr);
	struct user_struct *u = current_user();
	{
		SpinLockGuard guard(mq_lock);
		if (u->mq_bytes + bytes < u->mq_bytes || u->mq_bytes + bytes > rlimit(RLIMIT_MSGQUEUE)) {
			// iput below must not uncharge what was never charged.
			info->user = nullptr;
		} else {
			u->mq_bytes += bytes;
			info->user = get_uid(u);
		}
	}
	if (!info->user) {
		iput(inode);
		return ERR_PTR<struct inode>(-EMFILE);
	}
	return inode;
}

int mqueue_fill_super(struct super_block *sb, void *data, int)
{
	auto *ns = static_cast<struct ipc_namespace *>(data);
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = MQUEUE_MAGIC;
	sb->s_op = &mqueue_super_ops;
	struct inode *inode = mqueue_get_inode(sb, ns, S_IFDIR | S_ISVTX | 0777, nullptr);
	if (IS_ERR(inode))
		return static_cast<int>(PTR_ERR(inode));
	sb->s_root = d_make_root(inode);
	return sb->s_root ? 0 : -ENOMEM;
}

struct dentry *mqueue_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
	if (!(flags & MS_KERNMOUNT)) {
		struct ipc_namespace *ns = current_ipc_ns();
		if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN))
			return ERR_PTR<struct dentry>(-EPERM);
		data = ns;
	}
	return mount_ns(fs_type, flags, data, mqueue_fill_super);
}

struct inode *mqueue_alloc_inode(struct super_block *)
{
	auto *ei = static_cast<struct mqueue_inode_info *>(kmem_cache_alloc(mqueue_inode_cachep, GFP_KERNEL));
	if (!ei)
		return nullptr;
	return &ei->vfs_inode;
}

void mqueue_i_callback(struct callback_head *head)
{
	struct inode *inode = container_of(head, struct inode, i_rcu);
	kmem_cache_free(mqueue_inode_cachep, MQUEUE_I(inode));
}

void mqueue_destroy_inode(struct inode *inode) { call_rcu(&inode->i_rcu, mqueue_i_callback); }

// Each inconsistency report is printed once.
bool tree_empty_reported;
bool leaf_empty_reported;

// Takes an empty priority node out of the tree: kept as the queue's spare
// when it has none, else freed.
void retire_leaf_locked(struct mqueue_inode_info *info, struct posix_msg_tree_node *leaf)
{
	lockdep_assert_held(&info->lock);
	rb_erase(&leaf->rb_node, &info->msg_tree);
	if (info->node_cache) {
		info->qsize -= sizeof(*leaf);
		kfree(leaf);
	} else {
		info->node_cache = leaf;
	}
}

// Takes the highest-priority oldest message; with the queue locked.
struct msg_msg *msg_get_locked(struct mqueue_inode_info *info)
{
	lockdep_assert_held(&info->lock);
	for (;;) {
		struct rb_node *parent = rb_last(&info->msg_tree);
		if (!parent) {
			if (info->attr.mq_curmsgs) {
				if (!__atomic_exchange_n(&tree_empty_reported, true, __ATOMIC_RELAXED))
					pr_warn("Inconsistency in POSIX message queue, no tree element, but supposedly "
					     "messages should exist!\n");
				info->attr.mq_curmsgs = 0;
			}
			return nullptr;
		}
		auto *leaf = rb_entry(parent, struct posix_msg_tree_node, rb_node);
		if (list_empty(&leaf->msg_list)) {
			if (!__atomic_exchange_n(&leaf_empty_reported, true, __ATOMIC_RELAXED))
				pr_warn("Inconsistency in POSIX message queue, empty leaf node but we haven't "
				     "implemented lazy leaf delete!\n");
			retire_leaf_locked(info, leaf);
			continue;
		}
		struct msg_msg *msg = list_first_entry(&leaf->msg_list, struct msg_msg, m_list);
		list_del(&msg->m_list);
		if (list_empty(&leaf->msg_list)) {
			retire_leaf_locked(info, leaf);
		}
		info->attr.mq_curmsgs--;
		info->qsize -= msg->m_ts;
		return msg;
	}
}

int msg_insert_locked(struct msg_msg *msg, struct mqueue_inode_info *info)
{
	lockdep_assert_held(&info->lock);
	struct rb_node **p = &info->msg_tree.rb_node;
	struct rb_node *parent = nullptr;
	struct posix_msg_tree_node *leaf;
	while (*p) {
		parent = *p;
		leaf = rb_entry(parent, struct posix_msg_tree_node, rb_node);
		if (leaf->priority == msg->m_type)
			goto insert_msg;
		p = msg->m_type < leaf->priority ? &(*p)->rb_left : &(*p)->rb_right;
	}
	if (info->node_cache) {
		leaf = info->node_cache;
		info->node_cache = nullptr;
	} else {
		leaf = static_cast<struct posix_msg_tree_node *>(kmalloc(sizeof(*leaf), GFP_ATOMIC));
		if (!leaf)
			return -ENOMEM;
		info->qsize += sizeof(*leaf);
	}
	INIT_LIST_HEAD(&leaf->msg_list);
	leaf->priority = static_cast<int>(msg->m_type);
	rb_link_node(&leaf->rb_node, parent, p);
	rb_insert_color(&leaf->rb_node, &info->msg_tree);
insert_msg:
	info->attr.mq_curmsgs++;
	info->qsize += msg->m_ts;
	list_add_tail(&msg->m_list, &leaf->msg_list);
	return 0;
}

void free_all_messages_locked(struct mqueue_inode_info *info)
{
	lockdep_assert_held(&info->lock);
	while (struct msg_msg *msg = msg_get_locked(info))
		free_msg(msg);
	kfree(info->node_cache);
	info->node_cache = nullptr;
}

void mqueue_evict_inode(struct inode *inode)
{
	clear_inode(inode);
	if (S_ISDIR(inode->i_mode))
		return;
	struct ipc_namespace *ns = get_ns_from_inode(inode);
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	{
		SpinLockGuard guard(info->lock);
		free_all_messages_locked(info);
	}
	if (struct user_struct *user = info->user) {
		unsigned long bytes = mq_charge(info->attr);
		{
			SpinLockGuard guard(mq_lock);
			user->mq_bytes -= bytes;
			// The namespace may be on its way out: its count is kept
			// with the superblock link.
			if (ns)
				ns->mq_queues_count--;
		}
		free_uid(user);
	}
	put_ipc_ns_ref(ns);
}

int mqueue_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	auto *attr = static_cast<const struct mq_attr *>(dentry->d_fsdata);
	struct ipc_namespace *ns = get_ns_from_inode(dir);
	if (!ns)
		return -EACCES;
	struct Ref {
		struct ipc_namespace *ns;
		~Ref() { put_ipc_ns_ref(ns); }
	} ref{ns};
	{
		SpinLockGuard guard(mq_lock);
		if (ns->mq_queues_count >= ns->mq_queues_max && !capable(CAP_SYS_RESOURCE))
			return -ENOSPC;
		ns->mq_queues_count++;
	}
	struct inode *inode = mqueue_get_inode(dir->i_sb, ns, static_cast<umode_t>(mode), attr);
	if (IS_ERR(inode)) {
		SpinLockGuard guard(mq_lock);
		ns->mq_queues_count--;
		return static_cast<int>(PTR_ERR(inode));
	}
	dir->i_size += DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = dir->i_atime = current_fs_time(dir->i_sb);
	d_instantiate(dentry, inode);
	// The entry stays until it is unlinked.
	dget(dentry);
	return 0;
}

int mqueue_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	dir->i_ctime = dir->i_mtime = dir->i_atime = current_fs_time(dir->i_sb);
	dir->i_size -= DIRENT_SIZE;
	drop_nlink(inode);
	dput(dentry);
	return 0;
}

// ---------------------------------------------------------- queue files

// The cookie of a SIGEV_THREAD registration: 32 bytes from the user whose
// last byte says why it is sent.
constexpr size_t NOTIFY_COOKIE_LEN = 32;
constexpr u8 NOTIFY_WOKENUP = 1;
constexpr u8 NOTIFY_REMOVED = 2;

void send_cookie_locked(struct mqueue_inode_info *info, u8 why)
{
	lockdep_assert_held(&info->lock);
	info->notify_cookie->data[NOTIFY_COOKIE_LEN - 1] = why;
	netlink_sendskb(info->notify_sock, info->notify_cookie);
	info->notify_sock = nullptr;
	info->notify_cookie = nullptr;
}

void remove_notification_locked(struct mqueue_inode_info *info)
{
	lockdep_assert_held(&info->lock);
	// A cookie already sent as "woken up" is not sent again.
	if (info->notify_owner && info->notify.sigev_notify == SIGEV_THREAD && info->notify_cookie)
		send_cookie_locked(info, NOTIFY_REMOVED);
	put_pid(info->notify_owner);
	put_user_ns(info->notify_user_ns);
	info->notify_owner = nullptr;
	info->notify_user_ns = nullptr;
}

ssize_t mqueue_read_file(struct file *filp, char __user *u_data, size_t count, loff_t *off)
{
	struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
	char buffer[FILENT_SIZE];
	{
		SpinLockGuard guard(info->lock);
		snprintf(buffer, sizeof(buffer), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", info->qsize,
			 info->notify_owner ? info->notify.sigev_notify : 0,
			 (info->notify_owner && info->notify.sigev_notify == SIGEV_SIGNAL) ? info->notify.sigev_signo : 0,
			 pid_vnr(info->notify_owner));
	}
	buffer[sizeof(buffer) - 1] = '\0';
	ssize_t ret = simple_read_from_buffer(u_data, count, off, buffer, strlen(buffer));
	if (ret <= 0)
		return ret;
	struct inode *inode = file_inode(filp);
	inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
	return ret;
}

int mqueue_flush_file(struct file *filp, fl_owner_t)
{
	struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
	SpinLockGuard guard(info->lock);
	if (info->notify_owner && task_tgid(current) == info->notify_owner)
		remove_notification_locked(info);
	return 0;
}

unsigned int mqueue_poll_file(struct file *filp, struct poll_table_struct *poll_tab)
{
	struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
	poll_wait(filp, &info->wait_q, poll_tab);
	unsigned int mask = 0;
	SpinLockGuard guard(info->lock);
	if (info->attr.mq_curmsgs)
		mask = POLLIN | POLLRDNORM;
	if (info->attr.mq_curmsgs < info->attr.mq_maxmsg)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

// Sends the registered notification: a message arrived in an empty queue.
void do_notify_locked(struct mqueue_inode_info *info)
{
	lockdep_assert_held(&info->lock);
	if (info->notify_owner && info->attr.mq_curmsgs == 1) {
		if (info->notify.sigev_notify == SIGEV_SIGNAL && info->notify.sigev_signo) {
			struct siginfo sig = {};
			sig.si_signo = info->notify.sigev_signo;
			sig.si_errno = 0;
			sig.si_code = SI_MESGQ_KERNEL;
			sig._sifields._rt._sigval = info->notify.sigev_value;
			// The sender as the registrant sees it: 0 when the sender
			// lives outside the registrant's pid namespace.
			{
				RcuReadGuard rcu;
				sig._sifields._rt._pid = task_tgid_nr_ns(current, ns_of_pid(info->notify_owner));
				sig._sifields._rt._uid = from_kuid_munged(info->notify_user_ns, current_uid());
			}
			kill_pid_info(info->notify.sigev_signo, &sig, info->notify_owner);
		} else if (info->notify.sigev_notify == SIGEV_THREAD) {
			send_cookie_locked(info, NOTIFY_WOKENUP);
		}
		remove_notification_locked(info);
	}
	wake_up(&info->wait_q);
}

// The message goes straight to the first waiting receiver of info.
void pipelined_send_locked(struct mqueue_inode_info *info, struct msg_msg *msg, struct ext_wait_queue *receiver)
{
	lockdep_assert_held(&info->lock);
	receiver->msg = msg;
	list_del_init(&receiver->list);
	receiver->state = STATE_READY;
	wake_up_process(receiver->task);
}

// After a message was taken: a waiting sender's message takes the slot.
void pipelined_receive_locked(struct mqueue_inode_info *info)
{
	lockdep_assert_held(&info->lock);
	if (list_empty(&info->e_wait_q[SEND])) {
		wake_up_interruptible(&info->wait_q);
		return;
	}
	struct ext_wait_queue *sender = list_last_entry(&info->e_wait_q[SEND], struct ext_wait_queue, list);
	if (msg_insert_locked(sender->msg, info))
		return;
	list_del_init(&sender->list);
	sender->state = STATE_READY;
	wake_up_process(sender->task);
}

// Queues the caller by its static priority (list runs from lowest to
// highest; the last entry is served first) and sleeps until handed its
// result, a signal or the absolute time-out. With the queue locked on
// entry (through guard) and on return.
template <typename Guard>
int wq_sleep(struct mqueue_inode_info *info, int sr, ktime_t *timeout, struct ext_wait_queue *ewp, Guard &relock)
{
	ewp->task = current;
	struct ext_wait_queue *walk;
	struct list_head *pos = &info->e_wait_q[sr];
	list_for_each_entry(walk, &info->e_wait_q[sr], list)
	{
		if (walk->task->static_prio <= current->static_prio) {
			pos = &walk->list;
			break;
		}
	}
	list_add_tail(&ewp->list, pos);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		relock.unlock();
		int timed_out = 0;
		if (timeout)
			timed_out = schedule_hrtimeout_range_clock(timeout, 0, HRTIMER_MODE_ABS, CLOCK_REALTIME) == 0;
		else
			schedule();
		relock.lock();
		if (ewp->state == STATE_READY)
			return 0;
		if (signal_pending(current) || timed_out) {
			list_del(&ewp->list);
			return signal_pending(current) ? -ERESTARTSYS : -ETIMEDOUT;
		}
	}
}

// The queue lock, released around sleeps.
class QueueLock {
public:
	[[nodiscard]] explicit QueueLock(spinlock_t &lock) : lock_(&lock) { lock_guard_ops::Spin::lock(lock_); }
	~QueueLock()
	{
		if (held_)
			lock_guard_ops::Spin::unlock(lock_);
	}
	QueueLock(const QueueLock &) = delete;
	QueueLock &operator=(const QueueLock &) = delete;
	void unlock()
	{
		lock_guard_ops::Spin::unlock(lock_);
		held_ = false;
	}
	void lock()
	{
		lock_guard_ops::Spin::lock(lock_);
		held_ = true;
	}

private:
	spinlock_t *lock_;
	bool held_ = true;
};

// The absolute time-out a call was given: *timeout points at *expires, or
// is null when the call has none.
int prepare_timeout(const struct timespec __user *u_abs_timeout, ktime_t *expires, ktime_t **timeout)
{
	*timeout = nullptr;
	if (!u_abs_timeout)
		return 0;
	struct timespec ts;
	if (copy_from_user(&ts, u_abs_timeout, sizeof(ts)))
		return -EFAULT;
	if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1000000000L)
		return -EINVAL;
	*expires = timespec_to_ktime(ts);
	*timeout = expires;
	return 0;
}

// A spare tree node allocated before the lock is taken.
struct posix_msg_tree_node *prepare_spare_node(struct mqueue_inode_info *info)
{
	if (info->node_cache)
		return nullptr;
	return static_cast<struct posix_msg_tree_node *>(kmalloc(sizeof(struct posix_msg_tree_node), GFP_KERNEL));
}

void install_spare_node_locked(struct mqueue_inode_info *info, struct posix_msg_tree_node *node)
{
	lockdep_assert_held(&info->lock);
	if (!node)
		return;
	if (!info->node_cache) {
		info->node_cache = node;
		info->qsize += sizeof(*node);
	} else {
		kfree(node);
	}
}

// The open queue file of a descriptor, with the access it needs.
struct file *queue_file(struct file *file, fmode_t need)
{
	if (!file || file->f_op != &mqueue_file_operations)
		return ERR_PTR<struct file>(-EBADF);
	if (need && !(file->f_mode & need))
		return ERR_PTR<struct file>(-EBADF);
	return file;
}

int mq_attr_ok(struct ipc_namespace *ns, const struct mq_attr *attr)
{
	if (attr->mq_maxmsg <= 0 || attr->mq_msgsize <= 0)
		return -EINVAL;
	if (capable(CAP_SYS_RESOURCE)) {
		if (attr->mq_maxmsg > HARD_MSGMAX || attr->mq_msgsize > HARD_MSGSIZEMAX)
			return -EINVAL;
	} else if (attr->mq_maxmsg > static_cast<long>(ns->mq_msg_max) ||
		   attr->mq_msgsize > static_cast<long>(ns->mq_msgsize_max)) {
		return -EINVAL;
	}
	if (static_cast<unsigned long>(attr->mq_msgsize) > ULONG_MAX / static_cast<unsigned long>(attr->mq_maxmsg))
		return -EOVERFLOW;
	unsigned long tree = static_cast<unsigned long>(min(attr->mq_maxmsg, static_cast<long>(MQ_PRIO_MAX))) *
			     sizeof(struct posix_msg_tree_node);
	unsigned long total = static_cast<unsigned long>(attr->mq_maxmsg) * static_cast<unsigned long>(attr->mq_msgsize);
	if (total + tree < total)
		return -EOVERFLOW;
	return 0;
}

struct file *do_open(struct path *path, int oflag)
{
	static const int oflag2acc[O_ACCMODE] = {MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE};
	if ((oflag & O_ACCMODE) == (O_RDWR | O_WRONLY))
		return ERR_PTR<struct file>(-EINVAL);
	if (inode_permission(d_inode(path->dentry), oflag2acc[oflag & O_ACCMODE]))
		return ERR_PTR<struct file>(-EACCES);
	return dentry_open(path, oflag, current_cred());
}

struct file *do_create(struct ipc_namespace *ns, struct inode *dir, struct path *path, int oflag, umode_t mode,
		       struct mq_attr *attr)
{
	struct mq_attr defaults = {};
	if (!attr) {
		defaults.mq_maxmsg = min(ns->mq_msg_max, ns->mq_msg_default);
		defaults.mq_msgsize = min(ns->mq_msgsize_max, ns->mq_msgsize_default);
		attr = &defaults;
	}
	int ret = mq_attr_ok(ns, attr);
	if (ret)
		return ERR_PTR<struct file>(ret);
	path->dentry->d_fsdata = attr;
	mode = static_cast<umode_t>((mode & ~current_umask()) & 07777);
	ret = vfs_create(dir, path->dentry, static_cast<umode_t>(S_IFREG | mode), true);
	path->dentry->d_fsdata = nullptr;
	if (ret)
		return ERR_PTR<struct file>(ret);
	return dentry_open(path, oflag, current_cred());
}

int mqueue_init_ns_limits(struct ipc_namespace *ns)
{
	ns->mq_queues_count = 0;
	ns->mq_queues_max = DFLT_QUEUESMAX;
	ns->mq_msg_max = DFLT_MSGMAX;
	ns->mq_msgsize_max = DFLT_MSGSIZEMAX;
	ns->mq_msg_default = DFLT_MSG;
	ns->mq_msgsize_default = DFLT_MSGSIZE;
	return 0;
}

struct file_system_type mqueue_fs_type = {
	.name = "mqueue",
	.fs_flags = FS_USERNS_MOUNT,
	.mount = mqueue_mount,
	.kill_sb = kill_litter_super,
};

void init_once(void *foo)
{
	auto *p = static_cast<struct mqueue_inode_info *>(foo);
	inode_init_once(&p->vfs_inode);
}

// ------------------------------------------------------------- sysctls
int msg_max_limit_min = 1;
int msg_max_limit_max = HARD_MSGMAX;
int msg_maxsize_limit_min = 128;
int msg_maxsize_limit_max = HARD_MSGSIZEMAX;

int proc_mq_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table copy = ipc_table_for_current(table);
	return proc_dointvec(&copy, write, buffer, lenp, ppos);
}

int proc_mq_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table copy = ipc_table_for_current(table);
	return proc_dointvec_minmax(&copy, write, buffer, lenp, ppos);
}

constexpr struct ctl_table mq_entry(const char *name, unsigned int *data, proc_handler_fn *handler,
				    int *min = nullptr, int *max = nullptr)
{
	return {name, data, sizeof(int), 0644, nullptr, handler, nullptr, min, max};
}

struct ctl_table mq_sysctls[] = {
	mq_entry("queues_max", &init_ipc_ns.mq_queues_max, proc_mq_dointvec),
	mq_entry("msg_max", &init_ipc_ns.mq_msg_max, proc_mq_dointvec_minmax, &msg_max_limit_min,
		 &msg_max_limit_max),
	mq_entry("msgsize_max", &init_ipc_ns.mq_msgsize_max, proc_mq_dointvec_minmax, &msg_maxsize_limit_min,
		 &msg_maxsize_limit_max),
	mq_entry("msg_default", &init_ipc_ns.mq_msg_default, proc_mq_dointvec_minmax, &msg_max_limit_min,
		 &msg_max_limit_max),
	mq_entry("msgsize_default", &init_ipc_ns.mq_msgsize_default, proc_mq_dointvec_minmax,
		 &msg_maxsize_limit_min, &msg_maxsize_limit_max),
	{},
};

// The name getname copied from the user, put when the scope ends.
struct NameGuard {
	struct filename *n;
	~NameGuard() { putname(n); }
};

} // namespace

const struct inode_operations mqueue_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = mqueue_create,
	.unlink = mqueue_unlink,
};

const struct file_operations mqueue_file_operations = {
	.llseek = default_llseek,
	.read = mqueue_read_file,
	.poll = mqueue_poll_file,
	.flush = mqueue_flush_file,
};

const struct super_operations mqueue_super_ops = {
	.alloc_inode = mqueue_alloc_inode,
	.destroy_inode = mqueue_destroy_inode,
	.evict_inode = mqueue_evict_inode,
	.statfs = simple_statfs,
};

extern "C" long sys_mq_open(const char __user *u_name, int oflag, umode_t mode, struct mq_attr __user *u_attr)
{
	struct mq_attr attr;
	if (u_attr && copy_from_user(&attr, u_attr, sizeof(attr)))
		return -EFAULT;
	audit_mq_open(oflag, mode, u_attr ? &attr : nullptr);
	struct filename *name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	NameGuard name_guard{name};
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct ipc_namespace *ns = current_ipc_ns();
	struct vfsmount *mnt = ns->mq_mnt;
	struct dentry *root = mnt->mnt_root;
	int ro = mnt_want_write(mnt);
	struct file *filp;
	{
		MutexGuard dir_lock(d_inode(root)->i_mutex);
		struct path path;
		path.dentry = lookup_one_len(name->name, root, static_cast<int>(strlen(name->name)));
		if (IS_ERR(path.dentry)) {
			filp = ERR_CAST<struct file>(path.dentry);
		} else {
			path.mnt = mntget(mnt);
			if (oflag & O_CREAT) {
				if (d_really_is_positive(path.dentry)) {
					filp = (oflag & O_EXCL) ? ERR_PTR<struct file>(-EEXIST) : do_open(&path, oflag);
				} else if (ro) {
					filp = ERR_PTR<struct file>(ro);
				} else {
					filp = do_create(ns, d_inode(root), &path, oflag, mode, u_attr ? &attr : nullptr);
				}
			} else if (d_really_is_negative(path.dentry)) {
				filp = ERR_PTR<struct file>(-ENOENT);
			} else {
				filp = do_open(&path, oflag);
			}
			path_put(&path);
		}
	}
	if (!ro)
		mnt_drop_write(mnt);
	if (IS_ERR(filp)) {
		put_unused_fd(static_cast<unsigned int>(fd));
		return PTR_ERR(filp);
	}
	fd_install(static_cast<unsigned int>(fd), filp);
	return fd;
}

extern "C" long sys_mq_unlink(const char __user *u_name)
{
	struct filename *name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	NameGuard name_guard{name};
	struct ipc_namespace *ns = current_ipc_ns();
	struct vfsmount *mnt = ns->mq_mnt;
	int err = mnt_want_write(mnt);
	if (err)
		return err;
	struct inode *inode = nullptr;
	{
		MutexGuard dir_lock(d_inode(mnt->mnt_root)->i_mutex);
		struct dentry *dentry = lookup_one_len(name->name, mnt->mnt_root, static_cast<int>(strlen(name->name)));
		if (IS_ERR(dentry)) {
			err = static_cast<int>(PTR_ERR(dentry));
		} else {
			inode = d_inode(dentry);
			if (!inode) {
				err = -ENOENT;
			} else {
				ihold(inode);
				err = vfs_unlink(d_inode(dentry->d_parent), dentry, nullptr);
			}
			dput(dentry);
		}
	}
	// The queue lives on while descriptors are open.
	if (inode)
		iput(inode);
	mnt_drop_write(mnt);
	return err;
}

// The send or receive as the audit record shows it, with the deadline
// given (none when the call waits without one).
static void audit_mq_timeout(int mqdes, size_t msg_len, unsigned int msg_prio, const ktime_t *timeout)
{
	if (!timeout) {
		audit_mq_sendrecv(mqdes, msg_len, msg_prio, nullptr);
		return;
	}
	const struct timespec ts = ktime_to_timespec(*timeout);
	audit_mq_sendrecv(mqdes, msg_len, msg_prio, &ts);
}

extern "C" long sys_mq_timedsend(int mqdes, const char __user *u_msg_ptr, size_t msg_len, unsigned int msg_prio,
				 const struct timespec __user *u_abs_timeout)
{
	ktime_t expires;
	ktime_t *timeout;
	if (const int err = prepare_timeout(u_abs_timeout, &expires, &timeout))
		return err;
	audit_mq_timeout(mqdes, msg_len, msg_prio, timeout);
	if (msg_prio >= static_cast<unsigned int>(MQ_PRIO_MAX))
		return -EINVAL;
	FdGuard f(static_cast<unsigned int>(mqdes));
	struct file *filp = queue_file(f.file(), FMODE_WRITE);
	if (IS_ERR(filp))
		return PTR_ERR(filp);
	struct inode *inode = file_inode(filp);
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	if (static_cast<long>(msg_len) > info->attr.mq_msgsize || static_cast<long>(msg_len) < 0)
		return -EMSGSIZE;
	struct msg_msg *msg_ptr = load_msg(u_msg_ptr, msg_len);
	if (IS_ERR(msg_ptr))
		return PTR_ERR(msg_ptr);
	msg_ptr->m_ts = msg_len;
	msg_ptr->m_type = msg_prio;
	struct posix_msg_tree_node *spare = prepare_spare_node(info);
	int ret = 0;
	{
		QueueLock lock(info->lock);
		install_spare_node_locked(info, spare);
		if (info->attr.mq_curmsgs == info->attr.mq_maxmsg) {
			if (filp->f_flags & O_NONBLOCK) {
				ret = -EAGAIN;
			} else {
				struct ext_wait_queue wait = {};
				wait.msg = msg_ptr;
				wait.state = STATE_NONE;
				ret = wq_sleep(info, SEND, timeout, &wait, lock);
				// On success a receiver inserted the message.
				if (!ret)
					msg_ptr = nullptr;
			}
		} else {
			if (!list_empty(&info->e_wait_q[RECV])) {
				pipelined_send_locked(info, msg_ptr,
						      list_last_entry(&info->e_wait_q[RECV], struct ext_wait_queue, list));
				msg_ptr = nullptr;
			} else {
				ret = msg_insert_locked(msg_ptr, info);
				if (!ret) {
					msg_ptr = nullptr;
					do_notify_locked(info);
				}
			}
			inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
		}
	}
	if (msg_ptr)
		free_msg(msg_ptr);
	return ret;
}

extern "C" long sys_mq_timedreceive(int mqdes, char __user *u_msg_ptr, size_t msg_len,
				    unsigned int __user *u_msg_prio, const struct timespec __user *u_abs_timeout)
{
	ktime_t expires;
	ktime_t *timeout;
	if (const int err = prepare_timeout(u_abs_timeout, &expires, &timeout))
		return err;
	audit_mq_timeout(mqdes, msg_len, 0, timeout);
	FdGuard f(static_cast<unsigned int>(mqdes));
	struct file *filp = queue_file(f.file(), FMODE_READ);
	if (IS_ERR(filp))
		return PTR_ERR(filp);
	struct inode *inode = file_inode(filp);
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	if (msg_len < static_cast<size_t>(info->attr.mq_msgsize))
		return -EMSGSIZE;
	struct posix_msg_tree_node *spare = prepare_spare_node(info);
	struct msg_msg *msg_ptr = nullptr;
	long ret = 0;
	{
		QueueLock lock(info->lock);
		install_spare_node_locked(info, spare);
		if (info->attr.mq_curmsgs == 0) {
			if (filp->f_flags & O_NONBLOCK) {
				ret = -EAGAIN;
			} else {
				struct ext_wait_queue wait = {};
				wait.state = STATE_NONE;
				ret = wq_sleep(info, RECV, timeout, &wait, lock);
				msg_ptr = wait.msg;
			}
		} else {
			msg_ptr = msg_get_locked(info);
			inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
			pipelined_receive_locked(info);
		}
	}
	if (ret)
		return ret;
	ret = static_cast<long>(msg_ptr->m_ts);
	if ((u_msg_prio && put_user(static_cast<unsigned int>(msg_ptr->m_type), u_msg_prio)) ||
	    store_msg(u_msg_ptr, msg_ptr, msg_ptr->m_ts))
		ret = -EFAULT;
	free_msg(msg_ptr);
	return ret;
}

namespace {

// The socket and cookie of a SIGEV_THREAD request, given back unless the
// registration takes them.
struct ThreadNotification {
	struct sock *sock = nullptr;
	struct sk_buff *cookie = nullptr;
	~ThreadNotification()
	{
		if (sock)
			netlink_detachskb(sock, cookie);
		else if (cookie)
			kfree_skb(cookie);
	}
};

// Copies the cookie and attaches it to the netlink socket the descriptor
// names, waiting for room; 0 or the error.
long prepare_thread_notification(const struct sigevent &notification, ThreadNotification &tn)
{
	tn.cookie = alloc_skb(NOTIFY_COOKIE_LEN, GFP_KERNEL);
	if (!tn.cookie)
		return -ENOMEM;
	if (copy_from_user(skb_put(tn.cookie, NOTIFY_COOKIE_LEN), notification.sigev_value.sival_ptr,
			   NOTIFY_COOKIE_LEN))
		return -EFAULT;
	for (;;) {
		struct sock *sock;
		{
			FdGuard f(static_cast<unsigned int>(notification.sigev_signo));
			if (!f.file())
				return -EBADF;
			sock = netlink_getsockbyfilp(f.file());
		}
		if (IS_ERR(sock))
			return PTR_ERR(sock);
		long timeo = MAX_SCHEDULE_TIMEOUT;
		int ret = netlink_attachskb(sock, tn.cookie, &timeo, nullptr);
		if (ret == 1)
			continue; // it slept and let go of the socket: look again
		if (ret) {
			// The buffer and the reference are gone with the failure.
			tn.cookie = nullptr;
			return ret;
		}
		tn.sock = sock;
		return 0;
	}
}

} // namespace

extern "C" long sys_mq_notify(int mqdes, const struct sigevent __user *u_notification)
{
	struct sigevent notification;
	ThreadNotification tn;
	if (u_notification) {
		if (copy_from_user(&notification, u_notification, sizeof(notification)))
			return -EFAULT;
		if (notification.sigev_notify != SIGEV_NONE && notification.sigev_notify != SIGEV_SIGNAL &&
		    notification.sigev_notify != SIGEV_THREAD)
			return -EINVAL;
		if (notification.sigev_notify == SIGEV_SIGNAL &&
		    (notification.sigev_signo < 0 || notification.sigev_signo > _NSIG))
			return -EINVAL;
		if (notification.sigev_notify == SIGEV_THREAD) {
			long ret = prepare_thread_notification(notification, tn);
			if (ret)
				return ret;
		}
	}
	audit_mq_notify(mqdes, u_notification ? &notification : nullptr);
	FdGuard f(static_cast<unsigned int>(mqdes));
	struct file *filp = queue_file(f.file(), 0);
	if (IS_ERR(filp))
		return PTR_ERR(filp);
	struct inode *inode = file_inode(filp);
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	SpinLockGuard guard(info->lock);
	if (!u_notification) {
		if (info->notify_owner == task_tgid(current)) {
			remove_notification_locked(info);
			inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
		}
		return 0;
	}
	if (info->notify_owner)
		return -EBUSY;
	info->notify.sigev_notify = notification.sigev_notify;
	if (notification.sigev_notify == SIGEV_SIGNAL) {
		info->notify.sigev_signo = notification.sigev_signo;
		info->notify.sigev_value = notification.sigev_value;
	} else if (notification.sigev_notify == SIGEV_THREAD) {
		info->notify_sock = tn.sock;
		info->notify_cookie = tn.cookie;
		tn.sock = nullptr;
		tn.cookie = nullptr;
	}
	info->notify_owner = get_pid(task_tgid(current));
	info->notify_user_ns = get_user_ns(current_user_ns());
	inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
	return 0;
}

extern "C" long sys_mq_getsetattr(int mqdes, const struct mq_attr __user *u_mqstat, struct mq_attr __user *u_omqstat)
{
	struct mq_attr mqstat;
	if (u_mqstat) {
		if (copy_from_user(&mqstat, u_mqstat, sizeof(mqstat)))
			return -EFAULT;
		if (mqstat.mq_flags & ~O_NONBLOCK)
			return -EINVAL;
	}
	FdGuard f(static_cast<unsigned int>(mqdes));
	struct file *filp = queue_file(f.file(), 0);
	if (IS_ERR(filp))
		return PTR_ERR(filp);
	struct inode *inode = file_inode(filp);
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	if (u_mqstat)
		audit_mq_getsetattr(mqdes, &mqstat);
	struct mq_attr omqstat;
	{
		SpinLockGuard guard(info->lock);
		omqstat = info->attr;
		omqstat.mq_flags = filp->f_flags & O_NONBLOCK;
		if (u_mqstat) {
			SpinLockGuard file_lock(filp->f_lock);
			if (mqstat.mq_flags & O_NONBLOCK)
				filp->f_flags |= O_NONBLOCK;
			else
				filp->f_flags &= ~O_NONBLOCK;
			inode->i_atime = inode->i_ctime = current_fs_time(inode->i_sb);
		}
	}
	if (u_omqstat && copy_to_user(u_omqstat, &omqstat, sizeof(omqstat)))
		return -EFAULT;
	return 0;
}

static int __init init_mqueue_fs(void)
{
	mqueue_inode_cachep = kmem_cache_create("mqueue_inode_cache", sizeof(struct mqueue_inode_info), 0,
						SLAB_HWCACHE_ALIGN, init_once);
	if (!mqueue_inode_cachep)
		return -ENOMEM;
	// Without the table the default limits hold and queues still work;
	// a later failure takes the table away again.
	struct ctl_table_header *sysctls = register_sysctl("fs/mqueue", mq_sysctls);
	int error = register_filesystem(&mqueue_fs_type);
	if (error) {
		if (sysctls)
			unregister_sysctl_table(sysctls);
		kmem_cache_destroy(mqueue_inode_cachep);
		return error;
	}
	error = mq_init_ns(&init_ipc_ns);
	if (error) {
		unregister_filesystem(&mqueue_fs_type);
		if (sysctls)
			unregister_sysctl_table(sysctls);
		kmem_cache_destroy(mqueue_inode_cachep);
		return error;
	}
	return 0;
}
device_initcall(init_mqueue_fs);

// A namespace's own mount of the file system, which mq_open uses.
int mq_init_ns(struct ipc_namespace *ns)
{
	mqueue_init_ns_limits(ns);
	ns->mq_mnt = kern_mount_data(&mqueue_fs_type, ns);
	if (IS_ERR(ns->mq_mnt)) {
		int err = static_cast<int>(PTR_ERR(ns->mq_mnt));
		ns->mq_mnt = nullptr;
		return err;
	}
	return 0;
}

// The namespace's superblock no longer leads to it; with mq_lock held, so
// that an inode on its way out either finds the namespace referenced or
// finds none.
void mq_clear_sbinfo(struct ipc_namespace *ns)
{
	lockdep_assert_held(&mq_lock);
	if (ns->mq_mnt)
		ns->mq_mnt->mnt_sb->s_fs_info = nullptr;
}

// Drops a reference; true when it was the last. mq_lock is taken with the
// final decrement and the superblock link cleared under it.
bool mq_put_ns_ref_last(struct ipc_namespace *ns)
{
	if (!atomic_dec_and_lock(&ns->count, &mq_lock))
		return false;
	SpinLockGuard guard(mq_lock, adopt_lock);
	mq_clear_sbinfo(ns);
	return true;
}

void mq_put_mnt(struct ipc_namespace *ns)
{
	if (ns->mq_mnt)
		kern_unmount(ns->mq_mnt);
}
