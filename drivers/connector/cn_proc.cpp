// Process events over the connector: while at least one program has
// asked for them, each event of a task's life becomes one fixed-size
// record multicast to the process-events group. The listener count is
// not tied to any socket: a listener that goes away without IGNORE leaves
// it raised.
#include <varno/binfmts.h>
#include <varno/capability.h>
#include <varno/cn_proc.h>
#include <varno/cn_proc_rules.h>
#include <varno/connector.h>
#include <varno/cred.h>
#include <varno/init.h>
#include <varno/netlink.h>
#include <varno/percpu.h>
#include <varno/pid.h>
#include <varno/preempt.h>
#include <varno/printk.h>
#include <varno/ptrace.h>
#include <varno/rcupdate.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <varno/string.h>
#include <varno/timekeeping.h>
#include <varno/user_namespace.h>

// Records made on each processor, numbering the records it sends.
static DEFINE_PER_CPU(u32, proc_event_counts);

namespace {

constexpr struct cb_id cn_proc_event_id = {CN_PROC_EVENT_IDX, CN_PROC_EVENT_VAL};

// LISTEN minus IGNORE operations accepted, never below 0.
constinit atomic_t proc_event_num_listeners = ATOMIC_INIT(0);

bool nobody_listens() { return atomic_read(&proc_event_num_listeners) < 1; }

// Sends one record behind its connector header. The record follows the
// 20-byte header unpadded, so the message is put together in bytes.
void send_message(const struct proc_event &event, u32 seq, u32 ack)
{
	alignas(8) unsigned char buffer[sizeof(struct cn_msg) + sizeof(struct proc_event)];
	auto *msg = reinterpret_cast<struct cn_msg *>(buffer);
	msg->id = cn_proc_event_id;
	msg->seq = seq;
	msg->ack = ack;
	msg->len = sizeof(struct proc_event);
	msg->flags = 0;
	memcpy(msg->data, &event, sizeof(event));
	// Nobody listening, or memory short: the record is simply not sent.
	(void)cn_netlink_send(msg, 0, CN_PROC_EVENT_IDX, GFP_KERNEL);
}

// A record of kind what with its processor, its number on that processor
// and the time; event_data zero for the caller to fill. Returns its number.
u32 start_record(struct proc_event &ev, u32 what)
{
	memset(&ev, 0, sizeof(ev));
	u32 seq;
	{
		PreemptDisableGuard on_this_cpu;
		u32 *count = this_cpu_ptr(&proc_event_counts);
		seq = (*count)++;
		ev.cpu = static_cast<u32>(smp_processor_id());
	}
	ev.timestamp_ns = static_cast<u64>(ktime_to_ns(ktime_get()));
	ev.what = what;
	return seq;
}

// The events that carry only the task's own pid and tgid.
template <u32 What>
void send_task_event(struct task_struct *task)
{
	if (nobody_listens())
		return;
	struct proc_event ev;
	const u32 seq = start_record(ev, What);
	// exec, sid and coredump share this layout.
	ev.event_data.exec.process_pid = static_cast<u32>(task->pid);
	ev.event_data.exec.process_tgid = static_cast<u32>(task->tgid);
	send_message(ev, seq, 0);
}

// Answers a control message to the process-events group; err is positive.
void cn_proc_ack(int err, u32 rcvd_seq, u32 rcvd_ack)
{
	struct proc_event ev;
	memset(&ev, 0, sizeof(ev));
	ev.timestamp_ns = static_cast<u64>(ktime_to_ns(ktime_get()));
	ev.cpu = PROC_EVENT_ACK_CPU;
	ev.what = PROC_EVENT_NONE;
	ev.event_data.ack.err = static_cast<u32>(err);
	send_message(ev, rcvd_seq, rcvd_ack + 1);
}

// Applies an accepted change to the listener count; returns the count.
int change_listeners(int delta)
{
	int old = atomic_read(&proc_event_num_listeners);
	for (;;) {
		const int next = cn_proc_rules::listeners_after(old, delta);
		const int seen = atomic_cmpxchg(&proc_event_num_listeners, old, next);
		if (seen == old)
			return next;
		old = seen;
	}
}

void cn_proc_mcast_ctl(struct cn_msg *msg, struct netlink_skb_parms *nsp)
{
	// Only senders that see the global numbering may listen: the records
	// carry global pids and initial-namespace ids.
	const bool initial_namespaces =
		current_user_ns() == &init_user_ns && task_active_pid_ns(current) == &init_pid_ns;
	const bool applies = msg->len == cn_proc_rules::control_len && initial_namespaces;
	// The operation and the capability are looked at only when they matter.
	u32 op = 0;
	if (applies)
		memcpy(&op, msg->data, sizeof(op));
	const bool net_admin = applies && __netlink_ns_capable(nsp, &init_user_ns, CAP_NET_ADMIN);
	const cn_proc_rules::ControlOutcome outcome =
		cn_proc_rules::control(msg->len, initial_namespaces, net_admin, op);
	if (outcome.ignored)
		return;
	const int listeners =
		outcome.listener_delta ? change_listeners(outcome.listener_delta) : atomic_read(&proc_event_num_listeners);
	if (cn_proc_rules::acknowledged(listeners))
		cn_proc_ack(outcome.err, msg->seq, msg->ack);
}

int __init cn_proc_init(void)
{
	int err = cn_add_callback(&cn_proc_event_id, "cn_proc", cn_proc_mcast_ctl);
	if (err) {
		pr_warn("cn_proc failed to register\n");
		return err;
	}
	return 0;
}

} // namespace

device_initcall(cn_proc_init);

extern "C" void proc_fork_connector(struct task_struct *task)
{
	if (nobody_listens())
		return;
	struct proc_event ev;
	const u32 seq = start_record(ev, PROC_EVENT_FORK);
	{
		RcuReadGuard rcu;
		struct task_struct *parent = rcu_dereference(task->real_parent);
		ev.event_data.fork.parent_pid = static_cast<u32>(parent->pid);
		ev.event_data.fork.parent_tgid = static_cast<u32>(parent->tgid);
	}
	ev.event_data.fork.child_pid = static_cast<u32>(task->pid);
	ev.event_data.fork.child_tgid = static_cast<u32>(task->tgid);
	send_message(ev, seq, 0);
}

extern "C" void proc_exec_connector(struct task_struct *task) { send_task_event<PROC_EVENT_EXEC>(task); }

extern "C" void proc_sid_connector(struct task_struct *task) { send_task_event<PROC_EVENT_SID>(task); }

extern "C" void proc_coredump_connector(struct task_struct *task) { send_task_event<PROC_EVENT_COREDUMP>(task); }

extern "C" void proc_id_connector(struct task_struct *task, int which_id)
{
	if (nobody_listens())
		return;
	const u32 which = static_cast<u32>(which_id);
	if (!cn_proc_rules::id_event_known(which))
		return;
	struct proc_event ev;
	const u32 seq = start_record(ev, which);
	auto &id = ev.event_data.id;
	id.process_pid = static_cast<u32>(task->pid);
	id.process_tgid = static_cast<u32>(task->tgid);
	{
		RcuReadGuard rcu;
		const struct cred *cred = __task_cred(task);
		if (which == PROC_EVENT_UID) {
			id.r.ruid = from_kuid_munged(&init_user_ns, cred->uid);
			id.e.euid = from_kuid_munged(&init_user_ns, cred->euid);
		} else {
			id.r.rgid = from_kgid_munged(&init_user_ns, cred->gid);
			id.e.egid = from_kgid_munged(&init_user_ns, cred->egid);
		}
	}
	send_message(ev, seq, 0);
}

extern "C" void proc_ptrace_connector(struct task_struct *task, int which)
{
	if (nobody_listens())
		return;
	struct proc_event ev;
	// The number is taken before the operation is looked at: an unknown
	// one leaves a gap in this processor's numbering.
	const u32 seq = start_record(ev, PROC_EVENT_PTRACE);
	auto &ptrace = ev.event_data.ptrace;
	ptrace.process_pid = static_cast<u32>(task->pid);
	ptrace.process_tgid = static_cast<u32>(task->tgid);
	if (which == PTRACE_ATTACH) {
		ptrace.tracer_pid = static_cast<u32>(current->pid);
		ptrace.tracer_tgid = static_cast<u32>(current->tgid);
	} else if (which != PTRACE_DETACH) {
		return;
	}
	send_message(ev, seq, 0);
}

extern "C" void proc_comm_connector(struct task_struct *task)
{
	if (nobody_listens())
		return;
	struct proc_event ev;
	const u32 seq = start_record(ev, PROC_EVENT_COMM);
	ev.event_data.comm.process_pid = static_cast<u32>(task->pid);
	ev.event_data.comm.process_tgid = static_cast<u32>(task->tgid);
	char comm[TASK_COMM_LEN];
	get_task_comm(comm, task);
	static_assert(sizeof(comm) == PROC_EVENT_COMM_LEN);
	memcpy(ev.event_data.comm.comm, comm, sizeof(comm));
	ev.event_data.comm.comm[PROC_EVENT_COMM_LEN - 1] = '\0';
	send_message(ev, seq, 0);
}

extern "C" void proc_exit_connector(struct task_struct *task)
{
	if (nobody_listens())
		return;
	struct proc_event ev;
	const u32 seq = start_record(ev, PROC_EVENT_EXIT);
	auto &exit = ev.event_data.exit;
	exit.process_pid = static_cast<u32>(task->pid);
	exit.process_tgid = static_cast<u32>(task->tgid);
	exit.exit_code = static_cast<u32>(task->exit_code);
	exit.exit_signal = static_cast<u32>(task->exit_signal);
	send_message(ev, seq, 0);
}
