// System V message queues: msgget, msgsnd, msgrcv, msgctl.
#include <asm/processor.h>
#include <varno/audit.h>
#include <varno/atomic.h>
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/lockdep.h>
#include <varno/mmzone.h>
#include <varno/msg.h>
#include <varno/printk.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

#include "util.h"

namespace {
constexpr int MSGMNI_MAX = IPCMNI;
constexpr int MSGMNI_MIN = 16;
constexpr int MSGMAX = 8192;
constexpr int MSGMNB = 16384;
constexpr int MSGPOOL = 256;
constexpr int MSGMAP = 16384;
constexpr int MSGTQL = 16384;
constexpr int MSGSSZ = 16;
constexpr int MSGSEG = 16384;
constexpr long NOERROR_MAXSIZE = 2147483647;

enum class SearchMode { any = 1, equal, notequal, lessequal, number };

} // namespace

// Global, not file-local: the security module's hooks name it.
struct msg_queue {
	struct kern_ipc_perm q_perm;
	long q_stime; // the fields below: q_perm.lock
	long q_rtime;
	long q_ctime;
	unsigned long q_cbytes;
	unsigned long q_qnum;
	unsigned long q_qbytes;
	pid_t q_lspid;
	pid_t q_lrpid;
	struct list_head q_messages;
	struct list_head q_receivers;
	struct list_head q_senders;
};

namespace {

// A sleeping receiver, on its stack. A sender or the queue's removal
// unlinks it and hands it its result under the queue lock (msg_handoff);
// a receiver that finds a message or a final error in r_msg takes it
// without the lock, so the giver must not touch the entry afterwards.
struct msg_receiver {
	struct list_head r_list;
	struct task_struct *r_tsk;
	SearchMode r_mode;
	long r_msgtype;
	long r_maxsize;
	struct msg_msg *r_msg; // ERR_PTR(-EAGAIN) while waiting, NULL during a hand-off
};

// Gives a receiver, already unlinked, its message or error. r_msg is
// NULL while the giver still needs the entry (for the wake-up), so the
// receiver, which may be running already, waits for the final value
// before it leaves and its stack goes away.
void msg_handoff(struct msg_receiver *r, struct msg_msg *result)
{
	WRITE_ONCE(r->r_msg, static_cast<struct msg_msg *>(nullptr));
	wake_up_process(r->r_tsk);
	smp_mb();
	WRITE_ONCE(r->r_msg, result);
}

// The receiver's side: the value handed over, waiting out a hand-off in
// progress.
struct msg_msg *msg_handed(struct msg_receiver *r)
{
	struct msg_msg *got = READ_ONCE(r->r_msg);
	while (!got) {
		cpu_relax();
		got = READ_ONCE(r->r_msg);
	}
	smp_rmb(); // the message's contents after the pointer
	return got;
}

struct msg_sender {
	struct list_head list;
	struct task_struct *tsk;
};

struct msg_queue *msq_of(struct kern_ipc_perm *perm) { return container_of(perm, struct msg_queue, q_perm); }

// The last reference: the module's blob goes with the memory.
void msg_rcu_free(struct callback_head *head)
{
	security_msg_queue_free(static_cast<struct msg_queue *>(ipc_rcu_object(head)));
	ipc_rcu_free(head);
}

using MsgRef = IpcRef<struct msg_queue, msg_rcu_free>;

struct ipc_ids &msg_ids(struct ipc_namespace *ns) { return ns->ids[IPC_MSG_IDS]; }

long now_seconds() { return static_cast<long>(get_seconds()); }

int newque(struct ipc_namespace *ns, struct ipc_params *params)
{
	auto *msq = static_cast<struct msg_queue *>(ipc_rcu_alloc(sizeof(struct msg_queue)));
	if (!msq)
		return -ENOMEM;
	msq->q_perm.mode = static_cast<umode_t>(params->flg & 0777);
	msq->q_perm.key = params->key;
	msq->q_perm.security = nullptr;
	if (int err = security_msg_queue_alloc(msq)) {
		ipc_rcu_putref(msq, ipc_rcu_free);
		return err;
	}
	msq->q_stime = msq->q_rtime = 0;
	msq->q_ctime = now_seconds();
	msq->q_cbytes = msq->q_qnum = 0;
	msq->q_qbytes = ns->msg_ctlmnb;
	msq->q_lspid = msq->q_lrpid = 0;
	INIT_LIST_HEAD(&msq->q_messages);
	INIT_LIST_HEAD(&msq->q_receivers);
	INIT_LIST_HEAD(&msq->q_senders);
	int index = ipc_addid(&msg_ids(ns), &msq->q_perm, static_cast<int>(ns->msg_ctlmni));
	if (index < 0) {
		ipc_rcu_putref(msq, msg_rcu_free);
		return index;
	}
	return msq->q_perm.id;
}

// Hands every sleeping receiver the result (an error) and unlinks it.
void expunge_all_locked(struct msg_queue *msq, long result)
{
	lockdep_assert_held(&msq->q_perm.lock);
	struct msg_receiver *r, *t;
	list_for_each_entry_safe(r, t, &msq->q_receivers, r_list)
	{
		list_del_init(&r->r_list);
		msg_handoff(r, ERR_PTR<struct msg_msg>(result));
	}
}

// Wakes every sleeping sender; each tests the queue again itself.
void ss_wakeup_locked(struct msg_queue *msq)
{
	lockdep_assert_held(&msq->q_perm.lock);
	struct msg_sender *s;
	list_for_each_entry(s, &msq->q_senders, list)
		wake_up_process(s->tsk);
}

// With the table written-locked.
void freeque(struct ipc_namespace *ns, struct msg_queue *msq)
{
	struct list_head messages;
	INIT_LIST_HEAD(&messages);
	{
		SpinLockGuard guard(msq->q_perm.lock);
		expunge_all_locked(msq, -EIDRM);
		ss_wakeup_locked(msq);
		ipc_rmid(&msg_ids(ns), &msq->q_perm);
		list_splice_init(&msq->q_messages, &messages);
	}
	struct msg_msg *msg, *t;
	list_for_each_entry_safe(msg, t, &messages, m_list)
	{
		atomic_dec(&ns->msg_hdrs);
		free_msg(msg);
	}
	atomic_sub(static_cast<int>(msq->q_cbytes), &ns->msg_bytes);
	ipc_rcu_putref(msq, msg_rcu_free);
}

bool testmsg(const struct msg_msg *msg, long type, SearchMode mode)
{
	switch (mode) {
	case SearchMode::any:
	case SearchMode::number:
		return true;
	case SearchMode::lessequal:
		return msg->m_type <= type;
	case SearchMode::equal:
		return msg->m_type == type;
	case SearchMode::notequal:
		return msg->m_type != type;
	}
	return false;
}

// Gives the message to the first waiting receiver that accepts it.
bool pipelined_send_locked(struct msg_queue *msq, struct msg_msg *msg)
{
	lockdep_assert_held(&msq->q_perm.lock);
	struct msg_receiver *r, *t;
	list_for_each_entry_safe(r, t, &msq->q_receivers, r_list)
	{
		if (!testmsg(msg, r->r_msgtype, r->r_mode) ||
		    security_msg_queue_msgrcv(msq, msg, r->r_tsk, r->r_msgtype, static_cast<int>(r->r_mode)))
			continue;
		list_del_init(&r->r_list);
		if (r->r_maxsize < static_cast<long>(msg->m_ts)) {
			msg_handoff(r, ERR_PTR<struct msg_msg>(-E2BIG));
			continue;
		}
		msq->q_lrpid = task_pid_vnr(r->r_tsk);
		msq->q_rtime = now_seconds();
		msg_handoff(r, msg);
		return true;
	}
	return false;
}

struct msg_msg *find_msg_locked(struct msg_queue *msq, long *msgtyp, SearchMode mode)
{
	lockdep_assert_held(&msq->q_perm.lock);
	struct msg_msg *found = nullptr;
	long count = 0;
	struct msg_msg *msg;
	list_for_each_entry(msg, &msq->q_messages, m_list)
	{
		if (!testmsg(msg, *msgtyp, mode) ||
		    security_msg_queue_msgrcv(msq, msg, current, *msgtyp, static_cast<int>(mode)))
			continue;
		if (mode == SearchMode::lessequal && msg->m_type != 1) {
			// The lowest type wins, the oldest among equals.
			*msgtyp = msg->m_type - 1;
			found = msg;
		} else if (mode == SearchMode::number) {
			if (*msgtyp == count)
				return msg;
		} else {
			return msg;
		}
		count++;
	}
	return found;
}

} // namespace

long do_msgsnd(int msqid, long mtype, const void __user *mtext, long msgsz, int msgflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if (msgsz > static_cast<long>(ns->msg_ctlmax) || msgsz < 0 || msqid < 0)
		return -EINVAL;
	if (mtype < 1)
		return -EINVAL;
	struct msg_msg *msg = load_msg(mtext, static_cast<size_t>(msgsz));
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	msg->m_type = mtype;
	msg->m_ts = static_cast<size_t>(msgsz);

	struct kern_ipc_perm *perm = ipc_get_object(&msg_ids(ns), msqid, true);
	if (IS_ERR(perm)) {
		free_msg(msg);
		return PTR_ERR(perm);
	}
	MsgRef msq(msq_of(perm));
	long err = 0;
	for (;;) {
		struct msg_sender s;
		{
			SpinLockGuard guard(msq->q_perm.lock);
			if (ipcperms(ns, &msq->q_perm, 0222)) {
				err = -EACCES;
				break;
			}
			if (msq->q_perm.deleted) {
				err = -EIDRM;
				break;
			}
			err = security_msg_queue_msgsnd(msq.get(), msg, msgflg);
			if (err)
				break;
			if (static_cast<unsigned long>(msgsz) + msq->q_cbytes <= msq->q_qbytes &&
			    msq->q_qnum + 1 <= msq->q_qbytes) {
				msq->q_lspid = task_tgid_vnr(current);
				msq->q_stime = now_seconds();
				if (!pipelined_send_locked(msq.get(), msg)) {
					list_add_tail(&msg->m_list, &msq->q_messages);
					msq->q_cbytes += static_cast<unsigned long>(msgsz);
					msq->q_qnum++;
					atomic_add(static_cast<int>(msgsz), &ns->msg_bytes);
					atomic_inc(&ns->msg_hdrs);
				}
				return 0;
			}
			if (msgflg & IPC_NOWAIT) {
				err = -EAGAIN;
				break;
			}
			s.tsk = current;
			list_add_tail(&s.list, &msq->q_senders);
			set_current_state(TASK_INTERRUPTIBLE);
		}
		schedule();
		SpinLockGuard guard(msq->q_perm.lock);
		if (msq->q_perm.deleted) {
			err = -EIDRM;
			break;
		}
		list_del(&s.list);
		if (signal_pending(current)) {
			err = -ERESTARTNOHAND;
			break;
		}
	}
	free_msg(msg);
	return err;
}

long do_msg_fill(void __user *dest, struct msg_msg *msg, size_t bufsz)
{
	auto *buf = static_cast<char __user *>(dest);
	if (put_user(msg->m_type, reinterpret_cast<long __user *>(buf)))
		return -EFAULT;
	size_t len = min(bufsz, msg->m_ts);
	if (store_msg(buf + sizeof(long), msg, len))
		return -EFAULT;
	return static_cast<long>(len);
}

long do_msgrcv(int msqid, void __user *buf, long bufsz, long msgtyp, int msgflg, msg_fill_t msg_fill)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if (msqid < 0 || bufsz < 0)
		return -EINVAL;
	SearchMode mode;
	struct msg_msg *copy = nullptr;
	if (msgflg & MSG_COPY) {
		if ((msgflg & MSG_EXCEPT) || !(msgflg & IPC_NOWAIT))
			return -EINVAL;
		size_t size = min(static_cast<size_t>(bufsz), static_cast<size_t>(ns->msg_ctlmax));
		copy = load_msg(static_cast<char __user *>(buf) + sizeof(long), size);
		if (IS_ERR(copy))
			return PTR_ERR(copy);
		copy->m_ts = size;
		mode = SearchMode::number;
	} else if (msgtyp == 0) {
		mode = SearchMode::any;
	} else if (msgtyp < 0) {
		mode = SearchMode::lessequal;
		msgtyp = msgtyp == LONG_MIN ? LONG_MAX : -msgtyp;
	} else {
		mode = (msgflg & MSG_EXCEPT) ? SearchMode::notequal : SearchMode::equal;
	}

	struct kern_ipc_perm *perm = ipc_get_object(&msg_ids(ns), msqid, true);
	if (IS_ERR(perm)) {
		if (copy)
			free_msg(copy);
		return PTR_ERR(perm);
	}
	MsgRef msq(msq_of(perm));
	struct msg_msg *msg = nullptr;
	long err = 0;
	for (;;) {
		struct msg_receiver r;
		{
			SpinLockGuard guard(msq->q_perm.lock);
			if (ipcperms(ns, &msq->q_perm, 0444)) {
				err = -EACCES;
				break;
			}
			if (msq->q_perm.deleted) {
				err = -EIDRM;
				break;
			}
			long type = msgtyp;
			struct msg_msg *found = find_msg_locked(msq.get(), &type, mode);
			if (found) {
				if (bufsz < static_cast<long>(found->m_ts) && !(msgflg & MSG_NOERROR)) {
					err = -E2BIG;
					break;
				}
				if (copy) {
					msg = copy_msg(found, copy);
					if (IS_ERR(msg)) {
						err = PTR_ERR(msg);
						msg = nullptr;
					}
					break;
				}
				list_del(&found->m_list);
				msq->q_qnum--;
				msq->q_rtime = now_seconds();
				msq->q_lrpid = task_tgid_vnr(current);
				msq->q_cbytes -= found->m_ts;
				atomic_sub(static_cast<int>(found->m_ts), &ns->msg_bytes);
				atomic_dec(&ns->msg_hdrs);
				ss_wakeup_locked(msq.get());
				msg = found;
				break;
			}
			if (msgflg & IPC_NOWAIT) {
				err = -ENOMSG;
				break;
			}
			r.r_tsk = current;
			r.r_mode = mode;
			r.r_msgtype = msgtyp;
			r.r_maxsize = (msgflg & MSG_NOERROR) ? NOERROR_MAXSIZE : bufsz;
			r.r_msg = ERR_PTR<struct msg_msg>(-EAGAIN);
			list_add_tail(&r.r_list, &msq->q_receivers);
			set_current_state(TASK_INTERRUPTIBLE);
		}
		schedule();
		// A message or a final error is taken without the queue lock:
		// the giver unlinked the entry and is done with it. The queue
		// stays allocated meanwhile: msq holds a reference.
		struct msg_msg *got = msg_handed(&r);
		if (got == ERR_PTR<struct msg_msg>(-EAGAIN)) {
			SpinLockGuard guard(msq->q_perm.lock);
			got = r.r_msg;
			if (got == ERR_PTR<struct msg_msg>(-EAGAIN)) {
				// Nothing handed over, or told to search again.
				if (!list_empty(&r.r_list))
					list_del(&r.r_list);
				if (signal_pending(current)) {
					err = -ERESTARTNOHAND;
					break;
				}
				continue;
			}
		}
		if (IS_ERR(got))
			err = PTR_ERR(got);
		else
			msg = got;
		break;
	}
	if (err) {
		if (copy)
			free_msg(copy);
		return err;
	}
	long result = msg_fill(buf, msg, static_cast<size_t>(bufsz));
	free_msg(msg);
	return result;
}

namespace {

// ------------------------------------------------------------- control

long msgctl_info(struct ipc_namespace *ns, int cmd, struct msginfo __user *buf)
{
	if (!buf)
		return -EFAULT;
	if (int err = security_msg_queue_msgctl(nullptr, cmd))
		return err;
	struct msginfo info = {};
	info.msgmni = static_cast<int>(ns->msg_ctlmni);
	info.msgmax = static_cast<int>(ns->msg_ctlmax);
	info.msgmnb = static_cast<int>(ns->msg_ctlmnb);
	info.msgssz = MSGSSZ;
	info.msgseg = MSGSEG;
	int max_id;
	{
		ReadSemGuard table(msg_ids(ns).rwsem);
		if (cmd == MSG_INFO) {
			info.msgpool = msg_ids(ns).in_use;
			info.msgmap = atomic_read(&ns->msg_hdrs);
			info.msgtql = atomic_read(&ns->msg_bytes);
		} else {
			info.msgmap = MSGMAP;
			info.msgpool = MSGPOOL;
			info.msgtql = MSGTQL;
		}
		max_id = ipc_get_maxid(&msg_ids(ns));
	}
	if (copy_to_user(buf, &info, sizeof(info)))
		return -EFAULT;
	return max_id < 0 ? 0 : max_id;
}

long msgctl_stat(struct ipc_namespace *ns, int msqid, int cmd, struct msqid64_ds __user *buf)
{
	if (!buf)
		return -EFAULT;
	struct msqid64_ds out = {};
	int result = 0;
	{
		ReadSemGuard table(msg_ids(ns).rwsem);
		struct kern_ipc_perm *perm = cmd == MSG_STAT ? ipc_obtain_object(&msg_ids(ns), msqid)
							     : ipc_obtain_object_check(&msg_ids(ns), msqid);
		if (IS_ERR(perm))
			return PTR_ERR(perm);
		if (ipcperms(ns, perm, 0444))
			return -EACCES;
		struct msg_queue *msq = msq_of(perm);
		if (int err = security_msg_queue_msgctl(msq, cmd))
			return err;
		SpinLockGuard guard(perm->lock);
		kernel_to_ipc64_perm(perm, &out.msg_perm);
		out.msg_stime = msq->q_stime;
		out.msg_rtime = msq->q_rtime;
		out.msg_ctime = msq->q_ctime;
		out.msg_cbytes = msq->q_cbytes;
		out.msg_qnum = msq->q_qnum;
		out.msg_qbytes = msq->q_qbytes;
		out.msg_lspid = msq->q_lspid;
		out.msg_lrpid = msq->q_lrpid;
		if (cmd == MSG_STAT)
			result = perm->id;
	}
	if (copy_to_user(buf, &out, sizeof(out)))
		return -EFAULT;
	return result;
}

// The commands that only read: the table's read lock at most.
long msgctl_nolock(struct ipc_namespace *ns, int msqid, int cmd, void __user *buf)
{
	if (cmd == IPC_INFO || cmd == MSG_INFO)
		return msgctl_info(ns, cmd, static_cast<struct msginfo __user *>(buf));
	return msgctl_stat(ns, msqid, cmd, static_cast<struct msqid64_ds __user *>(buf));
}

long msgctl_down(struct ipc_namespace *ns, int msqid, int cmd, struct msqid64_ds __user *buf)
{
	struct msqid64_ds in;
	if (cmd == IPC_SET && copy_from_user(&in, buf, sizeof(in)))
		return -EFAULT;
	WriteSemGuard table(msg_ids(ns).rwsem);
	struct kern_ipc_perm *perm =
		ipcctl_pre_down_nolock(ns, &msg_ids(ns), msqid, cmd, &in.msg_perm, cmd == IPC_SET ? in.msg_qbytes : 0);
	if (IS_ERR(perm))
		return PTR_ERR(perm);
	struct msg_queue *msq = msq_of(perm);
	if (int err = security_msg_queue_msgctl(msq, cmd))
		return err;
	if (cmd == IPC_RMID) {
		freeque(ns, msq);
		return 0;
	}
	if (in.msg_qbytes > ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	SpinLockGuard guard(perm->lock);
	int err = ipc_update_perm(&in.msg_perm, perm);
	if (err)
		return err;
	msq->q_qbytes = in.msg_qbytes;
	msq->q_ctime = now_seconds();
	// Receivers search again under the new permissions; senders re-test
	// the new limit.
	expunge_all_locked(msq, -EAGAIN);
	ss_wakeup_locked(msq);
	return 0;
}

// Owners are shown as the file's opener sees them.
void sysvipc_msg_proc_show(struct seq_file *s, struct kern_ipc_perm *perm)
{
	struct user_namespace *user_ns = seq_user_ns(s);
	struct msg_queue *msq = msq_of(perm);
	seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10lu %10lu %10lu\n", perm->key,
		   perm->id, perm->mode, msq->q_cbytes, msq->q_qnum, msq->q_lspid, msq->q_lrpid,
		   from_kuid_munged(user_ns, perm->uid), from_kgid_munged(user_ns, perm->gid),
		   from_kuid_munged(user_ns, perm->cuid), from_kgid_munged(user_ns, perm->cgid),
		   static_cast<unsigned long>(msq->q_stime), static_cast<unsigned long>(msq->q_rtime),
		   static_cast<unsigned long>(msq->q_ctime));
}

int msg_security(struct kern_ipc_perm *perm, int flg) { return security_msg_queue_associate(msq_of(perm), flg); }

const struct ipc_ops msg_ops = {newque, msg_security, nullptr};
} // namespace

void recompute_msgmni(struct ipc_namespace *ns)
{
	unsigned long allowed = totalram_pages / 32 * PAGE_SIZE / MSGMNB;
	allowed /= static_cast<unsigned long>(atomic_read(&nr_ipc_ns));
	unsigned long cap = static_cast<unsigned long>(MSGMNI_MAX / atomic_read(&nr_ipc_ns));
	if (allowed < MSGMNI_MIN)
		ns->msg_ctlmni = MSGMNI_MIN;
	else if (allowed > cap)
		ns->msg_ctlmni = static_cast<unsigned int>(cap);
	else
		ns->msg_ctlmni = static_cast<unsigned int>(allowed);
}

void msg_exit_ns(struct ipc_namespace *ns)
{
	free_ipcs(ns, &msg_ids(ns), [](struct ipc_namespace *ns, struct kern_ipc_perm *perm) {
		freeque(ns, msq_of(perm));
	});
}

void msg_init_ns(struct ipc_namespace *ns)
{
	ns->msg_ctlmax = MSGMAX;
	ns->msg_ctlmnb = MSGMNB;
	recompute_msgmni(ns);
	atomic_set(&ns->msg_bytes, 0);
	atomic_set(&ns->msg_hdrs, 0);
}

void msg_init(void)
{
	msg_init_ns(&init_ipc_ns);
	pr_info("msgmni has been set to %d\n", init_ipc_ns.msg_ctlmni);
	ipc_init_proc_interface("sysvipc/msg",
				"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid "
				"     stime      rtime      ctime\n",
				IPC_MSG_IDS, sysvipc_msg_proc_show);
}

extern "C" long sys_msgget(key_t key, int msgflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	struct ipc_params params = {};
	params.key = key;
	params.flg = msgflg;
	return ipcget(ns, &msg_ids(ns), &msg_ops, &params);
}

extern "C" long sys_msgsnd(int msqid, void __user *msgp, long msgsz, int msgflg)
{
	long mtype;
	if (get_user(mtype, static_cast<long __user *>(msgp)))
		return -EFAULT;
	return do_msgsnd(msqid, mtype, static_cast<char __user *>(msgp) + sizeof(long), msgsz, msgflg);
}

extern "C" long sys_msgrcv(int msqid, void __user *msgp, long msgsz, long msgtyp, int msgflg)
{
	return do_msgrcv(msqid, msgp, msgsz, msgtyp, msgflg, do_msg_fill);
}

extern "C" long sys_msgctl(int msqid, int cmd, void __user *buf)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if (msqid < 0 || cmd < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO:
	case MSG_INFO:
	case MSG_STAT:
	case IPC_STAT:
		return msgctl_nolock(ns, msqid, cmd, buf);
	case IPC_SET:
	case IPC_RMID:
		return msgctl_down(ns, msqid, cmd, static_cast<struct msqid64_ds __user *>(buf));
	default:
		return -EINVAL;
	}
}
