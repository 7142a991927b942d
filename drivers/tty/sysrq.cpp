// Magic SysRq: a table of emergency actions, one per digit or lower-case
// letter, run from /proc/sysrq-trigger, from a break on the console's
// serial line (handle_sysrq is the entry of every console that passes a
// key on) and from every keyboard through the input filter "sysrq":
// Alt+SysRq and a key runs the key's action, and a configured reset key
// sequence held down restarts the machine.
//
// The table is read under RCU by the dispatcher, which may run in
// interrupt context (a serial line's receive path, a keyboard's event
// delivery), and changed under sysrq_key_table_lock; whoever changes a
// slot waits for a grace period before the old action's record may go.
//
#include <varno/atomic.h>
#include <varno/blkdev.h>
#include <varno/console_struct.h>
#include <varno/dump_stack.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/ftrace.h>
#include <varno/gfp.h>
#include <varno/hrtimer.h>
#include <varno/init.h>
#include <varno/input.h>
#include <varno/irqflags.h>
#include <varno/jiffies.h>
#include <varno/kbd_kern.h>
#include <varno/kstrtox.h>
#include <varno/lockdep.h>
#include <varno/mmzone.h>
#include <varno/moduleparam.h>
#include <varno/mutex.h>
#include <varno/nodemask.h>
#include <varno/oom.h>
#include <varno/panic.h>
#include <varno/perf_event.h>
#include <varno/printk.h>
#include <varno/proc_fs.h>
#include <varno/rcupdate.h>
#include <varno/reboot.h>
#include <varno/sched.h>
#include <varno/scope_exit.h>
#include <varno/signal.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/sysrq.h>
#include <varno/sysrq_rules.h>
#include <varno/syscalls.h>
#include <varno/timer.h>
#include <varno/uaccess.h>
#include <varno/workqueue.h>

#include <uapi/varno/stat.h>

#include <asm/apic.h>
#include <asm/irq_regs.h>
#include <asm/page.h>
#include <asm/kdebug.h>

#include "sysrq_internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "sysrq."

extern "C" {
int sysrq_enabled = sysrq_enable::initial;
bool sysrq_always_enabled;
}

// The console log level the dispatcher raises its own messages to.
inline constexpr int SYSRQ_MESSAGE_LOGLEVEL = 7;

// ---------------------------------------------------------------------
// The actions

namespace {

void sysrq_handle_loglevel(int key)
{
	int level = key - '0';
	console_loglevel = SYSRQ_MESSAGE_LOGLEVEL;
	printk("Loglevel set to %d\n", level);
	console_loglevel = level;
}
constinit const struct sysrq_key_op sysrq_loglevel_op = {sysrq_handle_loglevel, "loglevel(0-9)",
							  "Changing Loglevel", sysrq_enable::loglevel};

// The reset does not return: the scope's end is never reached.
void sysrq_handle_reboot(int)
{
	IrqEnabledScope irqs_on;
	emergency_restart();
}
constinit const struct sysrq_key_op sysrq_reboot_op = {sysrq_handle_reboot, "reboot(b)", "Resetting",
							sysrq_enable::reboot};

// Volatile, so that the compiler sees neither the address nor the store
// and must emit the plain write that faults.
char *volatile sysrq_crash_target = nullptr;

void sysrq_handle_crash(int)
{
	panic_on_oops = 1;
	smp_wmb();
	*sysrq_crash_target = 1;
}
constinit const struct sysrq_key_op sysrq_crash_op = {sysrq_handle_crash, "crash(c)", "Trigger a crash",
						       sysrq_enable::debug_dump};

// Every user process but init, as a forced signal to its whole group.
void send_sig_all(int sig)
{
	{
		ReadLockGuard tasklist(tasklist_lock);
		struct task_struct *p;
		for_each_process(p) {
			if ((p->flags & PF_KTHREAD) || is_global_init(p))
				continue;
			do_send_sig_info(sig, SEND_SIG_FORCED, p, true);
		}
	}
	console_loglevel = 10;
}

void sysrq_handle_term(int) { send_sig_all(SIGTERM); }
constinit const struct sysrq_key_op sysrq_term_op = {sysrq_handle_term, "terminate-all-tasks(e)",
						      "Terminate All Tasks", sysrq_enable::signal};

void sysrq_handle_kill(int) { send_sig_all(SIGKILL); }
constinit const struct sysrq_key_op sysrq_kill_op = {sysrq_handle_kill, "kill-all-tasks(i)", "Kill All Tasks",
						      sysrq_enable::signal};

// The OOM killer may sleep: it runs from the system work queue. Like
// every kill it holds the zones' claim, so that it never runs beside a
// kill an allocation has already started (that one frees memory too).
void moom_callback(struct work_struct *)
{
	int nid = first_node(node_states[N_MEMORY]);
	struct zonelist *zonelist = node_zonelist(nid, GFP_KERNEL);
	if (!try_set_zonelist_oom(zonelist, GFP_KERNEL))
		return;
	out_of_memory(zonelist, GFP_KERNEL, 0, nullptr, true);
	clear_zonelist_oom(zonelist, GFP_KERNEL);
}
DECLARE_WORK(moom_work, moom_callback);

void sysrq_handle_moom(int) { schedule_work(&moom_work); }
constinit const struct sysrq_key_op sysrq_moom_op = {sysrq_handle_moom, "memory-full-oom-kill(f)",
						      "Manual OOM execution", sysrq_enable::signal};

void sysrq_handle_thaw(int) { emergency_thaw_all(); }
constinit const struct sysrq_key_op sysrq_thaw_op = {sysrq_handle_thaw, "thaw-filesystems(j)",
						      "Emergency Thaw of all frozen filesystems", sysrq_enable::signal};

// The foreground console's secure-attention work, which kills every
// process using its terminal.
void sysrq_handle_SAK(int) { vt_queue_SAK(); }
constinit const struct sysrq_key_op sysrq_SAK_op = {sysrq_handle_SAK, "sak(k)", "SAK", sysrq_enable::keyboard};

// The foreground console's keyboard mode back to the boot default, for a
// program that left it raw.
void sysrq_handle_unraw(int) { vt_reset_unicode(fg_console); }
constinit const struct sysrq_key_op sysrq_unraw_op = {sysrq_handle_unraw, "unraw(r)",
						       "Keyboard mode set to system default", sysrq_enable::keyboard};

void sysrq_handle_showallcpus(int) { arch_trigger_all_cpu_backtrace(true); }
constinit const struct sysrq_key_op sysrq_showallcpus_op = {
	sysrq_handle_showallcpus, "show-backtrace-all-active-cpus(l)", "Show backtrace of all active CPUs",
	sysrq_enable::debug_dump};

void sysrq_handle_showmem(int) { show_mem(0); }
constinit const struct sysrq_key_op sysrq_showmem_op = {sysrq_handle_showmem, "show-memory-usage(m)",
							 "Show Memory", sysrq_enable::debug_dump};

void sysrq_handle_unrt(int) { normalize_rt_tasks(); }
constinit const struct sysrq_key_op sysrq_unrt_op = {sysrq_handle_unrt, "nice-all-RT-tasks(n)",
						      "Nice All RT Tasks", sysrq_enable::rt_nice};

// The interrupted context's registers exist only when the key came in
// through an interrupt (a console line); from /proc there are none.
void sysrq_handle_showregs(int)
{
	struct pt_regs *regs = get_irq_regs();
	if (regs)
		show_regs(regs);
	perf_event_print_debug();
}
constinit const struct sysrq_key_op sysrq_showregs_op = {sysrq_handle_showregs, "show-registers(p)",
							  "Show Regs", sysrq_enable::debug_dump};

void sysrq_handle_show_timers(int) { sysrq_timer_list_show(); }
constinit const struct sysrq_key_op sysrq_show_timers_op = {
	sysrq_handle_show_timers, "show-all-timers(q)", "Show clockevent devices & pending hrtimers (no others)", 0};

void sysrq_handle_sync(int) { emergency_sync(); }
constinit const struct sysrq_key_op sysrq_sync_op = {sysrq_handle_sync, "sync(s)", "Emergency Sync",
						      sysrq_enable::sync};

void sysrq_handle_showstate(int) { show_state_filter(0); }
constinit const struct sysrq_key_op sysrq_showstate_op = {sysrq_handle_showstate, "show-task-states(t)",
							   "Show State", sysrq_enable::debug_dump};

void sysrq_handle_mountro(int) { emergency_remount(); }
constinit const struct sysrq_key_op sysrq_mountro_op = {sysrq_handle_mountro, "unmount(u)",
							 "Emergency Remount R/O", sysrq_enable::remount_ro};

void sysrq_handle_showstate_blocked(int) { show_state_filter(TASK_UNINTERRUPTIBLE); }
constinit const struct sysrq_key_op sysrq_showstate_blocked_op = {
	sysrq_handle_showstate_blocked, "show-blocked-tasks(w)", "Show Blocked State", sysrq_enable::debug_dump};

void sysrq_ftrace_dump(int) { ftrace_dump(DUMP_ALL); }
constinit const struct sysrq_key_op sysrq_ftrace_dump_op = {sysrq_ftrace_dump, "dump-ftrace-buffer(z)",
							     "Dump ftrace buffer", sysrq_enable::debug_dump};

// ---------------------------------------------------------------------
// The key table

// Guards changes of sysrq_key_table; readers use RCU instead.
DEFINE_SPINLOCK(sysrq_key_table_lock);

// Slots 0..9 are the digits, 10..35 the letters "a".."z"; "o" is the
// power-off code's to fill.
constinit const struct sysrq_key_op *sysrq_key_table[SYSRQ_KEY_TABLE_SIZE] = {
	&sysrq_loglevel_op,          // 0
	&sysrq_loglevel_op,          // 1
	&sysrq_loglevel_op,          // 2
	&sysrq_loglevel_op,          // 3
	&sysrq_loglevel_op,          // 4
	&sysrq_loglevel_op,          // 5
	&sysrq_loglevel_op,          // 6
	&sysrq_loglevel_op,          // 7
	&sysrq_loglevel_op,          // 8
	&sysrq_loglevel_op,          // 9
	nullptr,                     // a
	&sysrq_reboot_op,            // b
	&sysrq_crash_op,             // c
	nullptr,                     // d
	&sysrq_term_op,              // e
	&sysrq_moom_op,              // f
	nullptr,                     // g
	nullptr,                     // h
	&sysrq_kill_op,              // i
	&sysrq_thaw_op,              // j
	&sysrq_SAK_op,               // k
	&sysrq_showallcpus_op,       // l
	&sysrq_showmem_op,           // m
	&sysrq_unrt_op,              // n
	nullptr,                     // o
	&sysrq_showregs_op,          // p
	&sysrq_show_timers_op,       // q
	&sysrq_unraw_op,             // r
	&sysrq_sync_op,              // s
	&sysrq_showstate_op,         // t
	&sysrq_mountro_op,           // u
	nullptr,                     // v
	&sysrq_showstate_blocked_op, // w
	nullptr,                     // x
	nullptr,                     // y
	&sysrq_ftrace_dump_op,       // z
};
static_assert(sysrq_key_slot('z') == SYSRQ_KEY_TABLE_SIZE - 1);

// Puts `insert` into the slot of key if it holds `remove`: 0, else -1.
// A key without a slot holds nothing, so only a removal can fail there.
int sysrq_swap_key_ops(int key, const struct sysrq_key_op *insert, const struct sysrq_key_op *remove)
{
	int slot = sysrq_key_slot(key);
	int retval = -1;
	{
		SpinLockGuard guard(sysrq_key_table_lock);
		const struct sysrq_key_op *current_op = slot >= 0 ? sysrq_key_table[slot] : nullptr;
		if (current_op == remove) {
			if (slot >= 0)
				rcu_assign_pointer(sysrq_key_table[slot], insert);
			retval = 0;
		}
	}
	// A dispatcher that read the old record may still be running it.
	synchronize_sched();
	return retval;
}

} // namespace

// ---------------------------------------------------------------------
// The dispatcher

extern "C" void __handle_sysrq(int key, bool check_mask)
{
	rcu_sysrq_start();
	{
		RcuReadGuard rcu;
		// The dispatcher's own lines are shown whatever the console
		// level; every path puts the level back before it leaves.
		int orig_log_level = console_loglevel;
		console_loglevel = SYSRQ_MESSAGE_LOGLEVEL;
		printk(KERN_INFO "SysRq : ");

		int slot = sysrq_key_slot(key);
		const struct sysrq_key_op *op = slot >= 0 ? rcu_dereference(sysrq_key_table[slot]) : nullptr;
		if (op) {
			if (!check_mask ||
			    sysrq_action_allowed(READ_ONCE(sysrq_enabled), sysrq_always_enabled, op->enable_mask)) {
				printk("%s\n", op->action_msg);
				console_loglevel = orig_log_level;
				op->handler(key);
			} else {
				printk("This sysrq operation is disabled.\n");
				console_loglevel = orig_log_level;
			}
		} else {
			const struct sysrq_key_op *table[SYSRQ_KEY_TABLE_SIZE];
			for (int i = 0; i < SYSRQ_KEY_TABLE_SIZE; i++)
				table[i] = rcu_dereference(sysrq_key_table[i]);
			printk("HELP : ");
			for (int i = 0; i < SYSRQ_KEY_TABLE_SIZE; i++) {
				if (sysrq_help_lists_slot(table, i))
					printk("%s ", table[i]->help_msg);
			}
			printk("\n");
			console_loglevel = orig_log_level;
		}
	}
	rcu_sysrq_end();
}
EXPORT_SYMBOL(__handle_sysrq);

extern "C" void handle_sysrq(int key)
{
	if (sysrq_is_on(READ_ONCE(sysrq_enabled), sysrq_always_enabled))
		__handle_sysrq(key, true);
}
EXPORT_SYMBOL(handle_sysrq);

extern "C" int register_sysrq_key(int key, const struct sysrq_key_op *op)
{
	return sysrq_swap_key_ops(key, op, nullptr);
}
EXPORT_SYMBOL(register_sysrq_key);

extern "C" int unregister_sysrq_key(int key, const struct sysrq_key_op *op)
{
	return sysrq_swap_key_ops(key, nullptr, op);
}
EXPORT_SYMBOL(unregister_sysrq_key);

// ---------------------------------------------------------------------
// Boot option and parameters

static int __init sysrq_always_enabled_setup(char *)
{
	sysrq_always_enabled = true;
	pr_info("sysrq: sysrq always enabled.\n");
	return 1;
}
__setup("sysrq_always_enabled", sysrq_always_enabled_setup);

// The reset key sequence, for the keyboard filter. A write replaces it
// whole or not at all: keys, length and version change together under
// sysrq_reset_seq_lock, which a keyboard's rebuild takes too, so that no
// keyboard ever sees a sequence half written, nor a version whose keys
// are not all there yet. Interrupts are saved: the rebuild runs in a
// keyboard's event delivery. The version is read without the lock to
// see that a rebuild is due.
static DEFINE_SPINLOCK(sysrq_reset_seq_lock);
static unsigned short sysrq_reset_seq[SYSRQ_RESET_SEQ_MAX]; // under sysrq_reset_seq_lock
static unsigned int sysrq_reset_seq_len;                    // under sysrq_reset_seq_lock
static unsigned int sysrq_reset_seq_version = 1;            // written under sysrq_reset_seq_lock
static int sysrq_reset_downtime_ms;

namespace {

struct SysrqResetSeq {
	unsigned short keys[SYSRQ_RESET_SEQ_MAX];
	unsigned int len;
};

// The longest element the parser copies out: far more than the digits
// of any keycode; a longer one is refused as a bad key.
inline constexpr size_t SYSRQ_RESET_SEQ_ELEMENT_MAX = 31;

// Parses a comma-separated list of keycodes (each in any base prefix, at
// most the last keycode) into seq. On an error seq holds nothing that
// may be used.
int sysrq_parse_reset_seq_text(const char *text, const char *name, SysrqResetSeq &seq)
{
	seq.len = 0;
	for (const char *piece = text;;) {
		if (seq.len == SYSRQ_RESET_SEQ_MAX) {
			pr_err("%s: can only take %u arguments\n", name, SYSRQ_RESET_SEQ_MAX);
			return -EINVAL;
		}
		const char *comma = strchr(piece, ',');
		const size_t length = comma ? static_cast<size_t>(comma - piece) : strlen(piece);
		if (length > SYSRQ_RESET_SEQ_ELEMENT_MAX)
			return -EINVAL;
		char element[SYSRQ_RESET_SEQ_ELEMENT_MAX + 1];
		memcpy(element, piece, length);
		element[length] = '\0';
		unsigned long key;
		if (int error = kstrtoul(element, 0, &key); error < 0)
			return error;
		if (!sysrq_reset_seq_key_valid(key))
			return -EINVAL;
		seq.keys[seq.len++] = static_cast<unsigned short>(key);
		if (!comma)
			return 0;
		piece = comma + 1;
	}
}

// Both a write of the file and the boot option come here: the whole list
// is checked before any of it is stored.
int sysrq_reset_seq_param_set(const char *buffer, const struct kernel_param *kp)
{
	SysrqResetSeq seq;
	if (int error = sysrq_parse_reset_seq_text(buffer, kp->name, seq))
		return error;
	SpinLockIrqSaveGuard guard(sysrq_reset_seq_lock);
	memcpy(sysrq_reset_seq, seq.keys, sizeof(seq.keys[0]) * seq.len);
	sysrq_reset_seq_len = seq.len;
	WRITE_ONCE(sysrq_reset_seq_version, sysrq_reset_seq_version + 1);
	return 0;
}

// The keys as unsigned shorts, separated by commas.
int sysrq_reset_seq_param_get(char *buffer, const struct kernel_param *)
{
	SysrqResetSeq seq;
	{
		SpinLockIrqSaveGuard guard(sysrq_reset_seq_lock);
		seq.len = sysrq_reset_seq_len;
		memcpy(seq.keys, sysrq_reset_seq, sizeof(seq.keys[0]) * seq.len);
	}
	// The caller's buffer is a page.
	buffer[0] = '\0';
	int length = 0;
	for (unsigned int i = 0; i < seq.len; i++)
		length += scnprintf(buffer + length, PAGE_SIZE - static_cast<size_t>(length), i ? ",%hu" : "%hu",
				    seq.keys[i]);
	return length;
}

constinit const struct kernel_param_ops param_ops_sysrq_reset_seq = {0, sysrq_reset_seq_param_set,
								      sysrq_reset_seq_param_get, nullptr};

} // namespace

module_param_cb(reset_seq, &param_ops_sysrq_reset_seq, nullptr, 0644);
module_param_named(sysrq_downtime_ms, sysrq_reset_downtime_ms, int, 0644);

// ---------------------------------------------------------------------
// The keyboard filter

// Keys of a sequence built in for this platform, appended to the
// parameter's each time the filter is registered; up to the first 0.
static constinit const unsigned short platform_sysrq_reset_seq[] = {input_code::key_reserved};

extern "C" {
void (*sysrq_reset_stand_in)(void);
void (*sysrq_disconnect_observer)(const struct timer_list *reset_timer, struct work_struct *replay_work);
}

namespace {

// One keyboard's filter state, from connect to disconnect. The fields are
// read and written by the filter under the device's event_lock, except
// need_reinject, reinjecting and alt_use, which the replay work reads
// too (reinjecting is set and cleared by that work alone).
struct sysrq_state {
	struct input_handle handle;
	struct work_struct reinject_work;
	unsigned long key_down[SYSRQ_KEY_WORDS]; // keys held outside SysRq mode
	unsigned int alt;                        // the Alt key held now, 0 if none
	unsigned int alt_use;                    // the Alt key that began SysRq mode
	bool active;                             // in SysRq mode
	bool need_reinject;                      // a lone Alt+SysRq is to be replayed
	bool reinjecting;                        // the replay is running: pass all

	// The reset sequence, as this keyboard sees it.
	bool reset_canceled;
	bool reset_requested;
	unsigned long reset_keybit[SYSRQ_KEY_WORDS];
	unsigned int reset_seq_len;
	unsigned int reset_seq_cnt;
	unsigned int reset_seq_version;
	struct timer_list keyreset_timer;
};

// Syncing and restarting both sleep, and a reset sequence completes in a
// keyboard's event delivery or in its timer: the two run from the system
// work queue.
void sysrq_reset_work_fn(struct work_struct *)
{
	if (void (*stand_in)(void) = READ_ONCE(sysrq_reset_stand_in)) {
		stand_in();
		return;
	}
	sys_sync();
	kernel_restart(nullptr);
}
DECLARE_WORK(sysrq_reset_work, sysrq_reset_work_fn);

// The reset, at once or when the sequence has been held long enough. A
// second completed sequence after this one restarts without a sync.
void sysrq_do_reset(unsigned long data)
{
	auto *state = reinterpret_cast<struct sysrq_state *>(data);
	WRITE_ONCE(state->reset_requested, true);
	schedule_work(&sysrq_reset_work);
}

void sysrq_handle_reset_request(struct sysrq_state *state)
{
	if (state->reset_requested)
		__handle_sysrq('b', false);
	// Any nonzero hold time is a delay: a negative one turns into the
	// longest offset msecs_to_jiffies gives, never an at-once restart.
	if (int downtime_ms = READ_ONCE(sysrq_reset_downtime_ms); downtime_ms != 0)
		mod_timer(&state->keyreset_timer, jiffies + msecs_to_jiffies(static_cast<unsigned int>(downtime_ms)));
	else
		sysrq_do_reset(reinterpret_cast<unsigned long>(state));
}

// Replays Alt+SysRq to the other handlers when SysRq mode ended with no
// action key: to them the pair looks as if it had been typed alone.
void sysrq_reinject_alt_sysrq(struct work_struct *work)
{
	struct sysrq_state *sysrq = container_of(work, struct sysrq_state, reinject_work);
	struct input_handle *handle = &sysrq->handle;
	if (!READ_ONCE(sysrq->need_reinject))
		return;
	const unsigned int alt_code = READ_ONCE(sysrq->alt_use);
	// The filter passes everything while this is set.
	WRITE_ONCE(sysrq->reinjecting, true);
	smp_mb();
	input_inject_event(handle, input_ev::key, alt_code, 1);
	input_inject_event(handle, input_ev::key, input_code::key_sysrq, 1);
	input_inject_event(handle, input_ev::syn, input_code::syn_report, 1);
	input_inject_event(handle, input_ev::key, input_code::key_sysrq, 0);
	input_inject_event(handle, input_ev::key, alt_code, 0);
	input_inject_event(handle, input_ev::syn, input_code::syn_report, 1);
	smp_mb();
	WRITE_ONCE(sysrq->reinjecting, false);
}

bool sysrq_handle_keypress(struct sysrq_state *sysrq, unsigned int code, int value)
{
	const SysrqKeyVerdict v = sysrq_key_step(*sysrq, code, value);
	if (v.clear_sysrq)
		__clear_bit(input_code::key_sysrq, sysrq->handle.dev->key);
	if (v.run_action)
		__handle_sysrq(v.action_key, true);
	if (!v.idle)
		return v.suppress;

	if (sysrq->reset_seq_version != READ_ONCE(sysrq_reset_seq_version)) {
		SpinLockIrqsOffGuard guard(sysrq_reset_seq_lock);
		sysrq_parse_reset_sequence(*sysrq, sysrq_reset_seq, sysrq_reset_seq_len, sysrq_reset_seq_version);
	}
	sysrq_record_key(*sysrq, code, value);
	if (v.queue_replay)
		schedule_work(&sysrq->reinject_work);
	switch (sysrq_detect_reset_sequence(*sysrq, code, value)) {
	case SysrqResetStep::none:
		break;
	case SysrqResetStep::stop_timer:
		del_timer(&sysrq->keyreset_timer);
		break;
	case SysrqResetStep::complete:
		sysrq_handle_reset_request(sysrq);
		break;
	}
	return v.suppress;
}

// Runs in the keyboard's event delivery, under its event_lock with
// interrupts off; true hides the event from the handlers after it.
bool sysrq_filter(struct input_handle *handle, unsigned int type, unsigned int code, int value)
{
	auto *sysrq = static_cast<struct sysrq_state *>(handle->private_);
	if (READ_ONCE(sysrq->reinjecting))
		return false;
	switch (type) {
	case input_ev::syn:
		return false;
	case input_ev::key:
		return sysrq_handle_keypress(sysrq, code, value);
	default:
		return sysrq->active;
	}
}

int sysrq_connect(struct input_handler *handler, struct input_dev *dev, const struct input_device_id *)
{
	auto *sysrq = static_cast<struct sysrq_state *>(kzalloc(sizeof(struct sysrq_state), GFP_KERNEL));
	if (!sysrq)
		return -ENOMEM;
	ScopeExit free_state([&] { kfree(sysrq); });
	INIT_WORK(&sysrq->reinject_work, sysrq_reinject_alt_sysrq);
	setup_timer(&sysrq->keyreset_timer, sysrq_do_reset, reinterpret_cast<unsigned long>(sysrq));
	sysrq->handle.dev = dev;
	sysrq->handle.handler = handler;
	sysrq->handle.name = "sysrq";
	sysrq->handle.private_ = sysrq;
	if (int error = input_register_handle(&sysrq->handle)) {
		pr_err("sysrq: Failed to register input sysrq handler, error %d\n", error);
		return error;
	}
	ScopeExit unregister([&] { input_unregister_handle(&sysrq->handle); });
	if (int error = input_open_device(&sysrq->handle)) {
		pr_err("sysrq: Failed to open input device, error %d\n", error);
		return error;
	}
	unregister.release();
	free_state.release();
	return 0;
}

// The device is closed first, so no new event queues the replay; then
// the replay and the reset timer are waited for before the state goes.
void sysrq_disconnect(struct input_handle *handle)
{
	auto *sysrq = static_cast<struct sysrq_state *>(handle->private_);
	input_close_device(handle);
	cancel_work_sync(&sysrq->reinject_work);
	del_timer_sync(&sysrq->keyreset_timer);
	input_unregister_handle(handle);
	if (auto observer = READ_ONCE(sysrq_disconnect_observer))
		observer(&sysrq->keyreset_timer, &sysrq->reinject_work);
	kfree(sysrq);
}

// Every device with key events and a left Alt key.
constinit const struct input_device_id sysrq_ids[] = {
	{.flags = INPUT_DEVICE_ID_MATCH_EVBIT | INPUT_DEVICE_ID_MATCH_KEYBIT,
	 .evbit = {1UL << input_ev::key},
	 .keybit = {1UL << input_code::key_leftalt}},
	{},
};
static_assert(input_code::key_leftalt < input_rules::bits_per_word);

constinit struct input_handler sysrq_handler = {
	.filter = sysrq_filter,
	.connect = sysrq_connect,
	.disconnect = sysrq_disconnect,
	.name = "sysrq",
	.id_table = sysrq_ids,
};

// Serialises registering and unregistering the handler, so that two
// kernel.sysrq writers cannot register it twice.
DEFINE_MUTEX(sysrq_handler_mutex);
bool sysrq_handler_registered; // under sysrq_handler_mutex

void sysrq_register_handler_locked()
{
	lockdep_assert_held(&sysrq_handler_mutex);
	{
		SpinLockIrqSaveGuard guard(sysrq_reset_seq_lock);
		const unsigned int len = sysrq_reset_seq_len;
		for (unsigned short key : platform_sysrq_reset_seq) {
			if (key == input_code::key_reserved || !sysrq_reset_seq_key_valid(key) ||
			    sysrq_reset_seq_len >= SYSRQ_RESET_SEQ_MAX)
				break;
			sysrq_reset_seq[sysrq_reset_seq_len++] = key;
		}
		if (sysrq_reset_seq_len != len)
			WRITE_ONCE(sysrq_reset_seq_version, sysrq_reset_seq_version + 1);
	}
	if (int error = input_register_handler(&sysrq_handler)) {
		pr_err("sysrq: Failed to register input handler, error %d", error);
		return;
	}
	sysrq_handler_registered = true;
}

void sysrq_unregister_handler_locked()
{
	lockdep_assert_held(&sysrq_handler_mutex);
	if (!sysrq_handler_registered)
		return;
	input_unregister_handler(&sysrq_handler);
	sysrq_handler_registered = false;
}

// The filter state on dev, or NULL while the filter is not attached.
struct sysrq_state *sysrq_state_of(struct input_dev *dev)
{
	MutexGuard guard(dev->mutex);
	struct input_handle *handle;
	list_for_each_entry(handle, &dev->h_list, d_node) {
		if (handle->handler == &sysrq_handler)
			return static_cast<struct sysrq_state *>(handle->private_);
	}
	return nullptr;
}

} // namespace

extern "C" struct timer_list *sysrq_keyboard_reset_timer(struct input_dev *dev)
{
	struct sysrq_state *sysrq = sysrq_state_of(dev);
	return sysrq ? &sysrq->keyreset_timer : nullptr;
}

extern "C" bool sysrq_filter_registered(void)
{
	MutexGuard guard(sysrq_handler_mutex);
	return sysrq_handler_registered;
}

// Turning SysRq on registers the keyboard filter, turning it off
// unregisters it; the boot option keeps it on whatever the value.
extern "C" int sysrq_toggle_support(int enable_mask)
{
	MutexGuard guard(sysrq_handler_mutex);
	const bool was_enabled = sysrq_is_on(READ_ONCE(sysrq_enabled), sysrq_always_enabled);
	WRITE_ONCE(sysrq_enabled, enable_mask);
	const bool enabled = sysrq_is_on(enable_mask, sysrq_always_enabled);
	if (was_enabled != enabled) {
		if (enabled)
			sysrq_register_handler_locked();
		else
			sysrq_unregister_handler_locked();
	}
	return 0;
}

// ---------------------------------------------------------------------
// /proc/sysrq-trigger

// Only the first byte counts; the whole write is reported taken. The
// file's mode (0200) keeps it to the superuser.
static ssize_t write_sysrq_trigger(struct file *, const char __user *buf, size_t count, loff_t *)
{
	if (!count)
		return 0;
	char c;
	if (get_user(c, buf))
		return -EFAULT;
	__handle_sysrq(c, false);
	return static_cast<ssize_t>(count);
}

static constexpr struct file_operations proc_sysrq_trigger_ops()
{
	struct file_operations f = {};
	f.write = write_sysrq_trigger;
	f.llseek = no_llseek;
	return f;
}
static const struct file_operations proc_sysrq_trigger_operations = proc_sysrq_trigger_ops();

static int __init sysrq_init(void)
{
	if (!proc_create("sysrq-trigger", S_IWUSR, nullptr, &proc_sysrq_trigger_operations))
		pr_err("sysrq: Failed to register proc interface\n");
	if (sysrq_is_on(READ_ONCE(sysrq_enabled), sysrq_always_enabled)) {
		MutexGuard guard(sysrq_handler_mutex);
		sysrq_register_handler_locked();
	}
	return 0;
}
device_initcall(sysrq_init);
