// The clock tree: registration, prepare and enable counting, rates,
// parents, notifiers, the unused-clock sweep and the debugfs view.
//
// Lock order: the prepare lock, then the enable lock. Both are re-entrant
// for the thread that holds them, so a provider operation may call back
// into the framework (a rate query inside set_rate, say). Every tree walk
// and every field of a clock except `enable_count` is under the prepare
// lock; `enable_count` and the enable/disable operations are under the
// enable lock, which is taken with interrupts off.
#include <varno/clk-provider.h>
#include <varno/clk.h>

#include <asm/current.h>
#include <varno/bug.h>
#include <varno/dcache.h>
#include <varno/debugfs.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/module.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/seq_file.h>
#include <varno/seq_file_fops.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

#include "clk.h"

namespace {

// Who holds a re-entrant lock and how often; guarded by the lock itself.
struct ReentrantState {
	struct task_struct *owner;
	unsigned int depth;
};

DEFINE_MUTEX(prepare_lock);
ReentrantState prepare_state; // prepare_lock

DEFINE_SPINLOCK(enable_lock);
ReentrantState enable_state; // enable_lock

// prepare_lock guards the lists and the debugfs state.
LIST_HEAD(clk_root_list);
LIST_HEAD(clk_orphan_list);
LIST_HEAD(clk_notifier_list);

struct dentry *clk_debugfs_dir;
struct dentry *clk_orphans_dir;
bool clk_debugfs_ready;

// Set by "clk_ignore_unused": the sweep switches nothing off.
bool clk_ignore_unused;

// Holds a lock for a scope, re-entrantly: only the outermost guard of a
// thread takes and releases it (through Inner, which for the enable lock
// saves and restores the interrupt state); the others count depth.
template <typename Inner, typename Lock>
class ReentrantLockGuard {
public:
	[[nodiscard]] ReentrantLockGuard(Lock &lock, ReentrantState &state) : inner_(lock, DeferLock{}), state_(state)
	{
		if (state_.owner == current) {
			state_.depth++;
			return;
		}
		inner_.relock();
		WARN_ON_ONCE(state_.owner != nullptr);
		WARN_ON_ONCE(state_.depth != 0);
		state_.depth = 1;
		state_.owner = current;
	}
	~ReentrantLockGuard()
	{
		if (WARN_ON_ONCE(state_.owner != current) || WARN_ON_ONCE(state_.depth == 0))
			return;
		if (--state_.depth)
			return;
		state_.owner = nullptr;
		// Inner lets the lock go after this.
	}
	ReentrantLockGuard(const ReentrantLockGuard &) = delete;
	ReentrantLockGuard &operator=(const ReentrantLockGuard &) = delete;

private:
	Inner inner_;
	ReentrantState &state_;
};

class PrepareLockGuard : public ReentrantLockGuard<MutexGuard, struct mutex> {
public:
	[[nodiscard]] PrepareLockGuard() : ReentrantLockGuard(prepare_lock, prepare_state) {}
};

// Interrupts are off while it is held: enable and disable run in atomic
// context.
class EnableLockGuard : public ReentrantLockGuard<SpinLockIrqSaveGuard, spinlock_t> {
public:
	[[nodiscard]] EnableLockGuard() : ReentrantLockGuard(enable_lock, enable_state) {}
};

bool prepare_lock_held() { return prepare_state.owner == current && prepare_state.depth; }

template <typename Fn>
void for_each_child(struct clk *clk, Fn &&fn)
{
	struct clk *child, *tmp;
	list_for_each_entry_safe(child, tmp, &clk->children, child_node)
		fn(child);
}

// ---------------------------------------------------------------------
// Debugfs view.

int clk_summary_line(struct seq_file *s, struct clk *c, int level)
{
	if (!c)
		return 0;
	seq_printf(s, "%*s%-*s %11d %12d %11lu %10lu\n", level * 3 + 1, "", 30 - level * 3, c->name,
		   c->enable_count, c->prepare_count, clk_get_rate(c), clk_get_accuracy(c));
	return 0;
}

void clk_summary_tree(struct seq_file *s, struct clk *c, int level)
{
	clk_summary_line(s, c, level);
	struct clk *child;
	list_for_each_entry(child, &c->children, child_node)
		clk_summary_tree(s, child, level + 1);
}

int clk_summary_show(struct seq_file *s, void *)
{
	seq_puts(s, "   clock                         enable_cnt  prepare_cnt        rate   accuracy\n");
	seq_puts(s, "--------------------------------------------------------------------------------\n");
	PrepareLockGuard guard;
	struct clk *c;
	list_for_each_entry(c, &clk_root_list, child_node)
		clk_summary_tree(s, c, 0);
	list_for_each_entry(c, &clk_orphan_list, child_node)
		clk_summary_tree(s, c, 0);
	return 0;
}

void clk_dump_object(struct seq_file *s, struct clk *c)
{
	seq_printf(s, "\"%s\": { ", c->name);
	seq_printf(s, "\"enable_count\": %d,", c->enable_count);
	seq_printf(s, "\"prepare_count\": %d,", c->prepare_count);
	seq_printf(s, "\"rate\": %lu", clk_get_rate(c));
	seq_printf(s, ",\"accuracy\": %lu", clk_get_accuracy(c));
}

void clk_dump_tree(struct seq_file *s, struct clk *c)
{
	clk_dump_object(s, c);
	struct clk *child;
	list_for_each_entry(child, &c->children, child_node) {
		seq_putc(s, ',');
		clk_dump_tree(s, child);
	}
	seq_putc(s, '}');
}

int clk_dump_show(struct seq_file *s, void *)
{
	bool first = true;
	seq_putc(s, '{');
	PrepareLockGuard guard;
	struct list_head *const lists[] = {&clk_root_list, &clk_orphan_list};
	for (struct list_head *list : lists) {
		struct clk *c;
		list_for_each_entry(c, list, child_node) {
			if (!first)
				seq_putc(s, ',');
			first = false;
			clk_dump_tree(s, c);
		}
	}
	seq_putc(s, '}');
	return 0;
}

constexpr const struct file_operations *clk_summary_fops = &single_show_file_fops<clk_summary_show>;
constexpr const struct file_operations *clk_dump_fops = &single_show_file_fops<clk_dump_show>;

constexpr umode_t S_IRUGO_MODE = 0444;

// The 32-bit view of a 64-bit field (the low word on this little-endian
// machine).
u32 *low_word(unsigned long *field) { return reinterpret_cast<u32 *>(field); }

int clk_debugfs_add_dir(struct clk *clk, struct dentry *pdentry)
{
	if (!clk || !pdentry)
		return -EINVAL;
	struct dentry *d = debugfs_create_dir(clk->name, pdentry);
	if (IS_ERR_OR_NULL(d))
		return -ENOMEM;
	clk->dentry = d;
	const bool ok = !IS_ERR_OR_NULL(debugfs_create_u32("clk_rate", S_IRUGO_MODE, d, low_word(&clk->rate))) &&
			!IS_ERR_OR_NULL(debugfs_create_u32("clk_accuracy", S_IRUGO_MODE, d,
							   low_word(&clk->accuracy))) &&
			!IS_ERR_OR_NULL(debugfs_create_x32("clk_flags", S_IRUGO_MODE, d, low_word(&clk->flags))) &&
			!IS_ERR_OR_NULL(debugfs_create_u32("clk_prepare_count", S_IRUGO_MODE, d,
							   &clk->prepare_count)) &&
			!IS_ERR_OR_NULL(debugfs_create_u32("clk_enable_count", S_IRUGO_MODE, d,
							   &clk->enable_count)) &&
			!IS_ERR_OR_NULL(debugfs_create_u32("clk_notifier_count", S_IRUGO_MODE, d,
							   &clk->notifier_count)) &&
			(!clk->ops->debug_init || clk->ops->debug_init(clk->hw, d) == 0);
	if (!ok) {
		debugfs_remove_recursive(d);
		clk->dentry = nullptr;
		return -ENOMEM;
	}
	return 0;
}

int clk_debugfs_add_tree(struct clk *clk, struct dentry *pdentry)
{
	if (!clk || !pdentry)
		return -EINVAL;
	int ret = clk_debugfs_add_dir(clk, pdentry);
	if (ret)
		return ret;
	struct clk *child;
	list_for_each_entry(child, &clk->children, child_node)
		clk_debugfs_add_tree(child, clk->dentry);
	return 0;
}

// Creates a newly registered clock's directory once debugfs is set up.
int clk_debugfs_add_new(struct clk *clk)
{
	if (!clk_debugfs_ready)
		return 0;
	struct dentry *pdentry;
	if (clk->parent)
		pdentry = clk->parent->dentry;
	else
		pdentry = (clk->flags & CLK_ROOT) ? clk_debugfs_dir : clk_orphans_dir;
	if (!pdentry)
		return -EINVAL;
	return clk_debugfs_add_tree(clk, pdentry);
}

void clk_debugfs_move(struct clk *clk, struct clk *new_parent)
{
	if (!clk->dentry)
		return;
	struct dentry *new_dir = new_parent ? new_parent->dentry : clk_orphans_dir;
	if (!new_dir)
		return;
	struct dentry *d = debugfs_rename(clk->dentry->d_parent, clk->dentry, new_dir, clk->name);
	if (IS_ERR_OR_NULL(d))
		pr_debug("%s: failed to rename debugfs entry for %s\n", __func__, clk->name);
	else
		clk->dentry = d;
}

void clk_debugfs_remove(struct clk *clk)
{
	debugfs_remove_recursive(clk->dentry);
	clk->dentry = nullptr;
}

// ---------------------------------------------------------------------
// Tree helpers.

struct clk *clk_lookup_in_tree(const char *name, struct clk *clk)
{
	if (!strcmp(clk->name, name))
		return clk;
	struct clk *child;
	list_for_each_entry(child, &clk->children, child_node) {
		if (struct clk *ret = clk_lookup_in_tree(name, child))
			return ret;
	}
	return nullptr;
}

// The rate a clock has from parent_rate: its recalc_rate, or the parent
// rate itself.
unsigned long clk_rate_from_parent(struct clk *clk, unsigned long parent_rate)
{
	return clk->ops->recalc_rate ? clk->ops->recalc_rate(clk->hw, parent_rate) : parent_rate;
}

unsigned long clk_accuracy_from_parent(struct clk *clk, unsigned long parent_accuracy)
{
	return clk->ops->recalc_accuracy ? clk->ops->recalc_accuracy(clk->hw, parent_accuracy) : parent_accuracy;
}

void __clk_recalc_accuracies(struct clk *clk)
{
	clk->accuracy = clk_accuracy_from_parent(clk, clk->parent ? clk->parent->accuracy : 0);
	struct clk *child;
	list_for_each_entry(child, &clk->children, child_node)
		__clk_recalc_accuracies(child);
}

// The notifier-list entry of clk, or null; under the prepare lock.
struct clk_notifier *clk_notifier_of_locked(struct clk *clk)
{
	WARN_ON_ONCE(!prepare_lock_held());
	struct clk_notifier *cn;
	list_for_each_entry(cn, &clk_notifier_list, node) {
		if (cn->clk == clk)
			return cn;
	}
	return nullptr;
}

void clk_notifier_free_locked(struct clk_notifier *cn)
{
	WARN_ON_ONCE(!prepare_lock_held());
	cleanup_srcu_struct(&cn->notifier_head.srcu);
	list_del(&cn->node);
	kfree(cn);
}

int clk_notify_chain(struct clk *clk, unsigned long msg, unsigned long old_rate, unsigned long new_rate)
{
	struct clk_notifier_data cnd = {clk, old_rate, new_rate};
	struct clk_notifier *cn = clk_notifier_of_locked(clk);
	return cn ? srcu_notifier_call_chain(&cn->notifier_head, msg, &cnd) : NOTIFY_DONE;
}

// msg 0 recalculates without telling anyone.
void __clk_recalc_rates(struct clk *clk, unsigned long msg)
{
	const unsigned long old_rate = clk->rate;
	clk->rate = clk_rate_from_parent(clk, clk->parent ? clk->parent->rate : 0);
	if (clk->notifier_count && msg)
		clk_notify_chain(clk, msg, old_rate, clk->rate);
	struct clk *child;
	list_for_each_entry(child, &clk->children, child_node)
		__clk_recalc_rates(child, msg);
}

void clk_reparent(struct clk *clk, struct clk *new_parent)
{
	list_del_init(&clk->child_node);
	if (new_parent) {
		if (new_parent->new_child == clk)
			new_parent->new_child = nullptr;
		list_add(&clk->child_node, &new_parent->children);
	} else {
		list_add(&clk->child_node, &clk_orphan_list);
	}
	clk->parent = new_parent;
}

void __clk_reparent(struct clk *clk, struct clk *new_parent)
{
	clk_reparent(clk, new_parent);
	clk_debugfs_move(clk, new_parent);
	__clk_recalc_accuracies(clk);
	__clk_recalc_rates(clk, POST_RATE_CHANGE);
}

int clk_fetch_parent_index(struct clk *clk, struct clk *parent)
{
	if (!clk->parents) {
		clk->parents = static_cast<struct clk **>(kcalloc(clk->num_parents, sizeof(struct clk *), GFP_KERNEL));
		if (!clk->parents)
			return -ENOMEM;
	}
	for (int i = 0; i < clk->num_parents; i++) {
		if (clk->parents[i] == parent)
			return i;
		if (clk->parents[i])
			continue;
		if (clk->parent_names[i] && !strcmp(clk->parent_names[i], parent->name)) {
			clk->parents[i] = __clk_lookup(parent->name);
			return i;
		}
	}
	return -EINVAL;
}

struct clk *__clk_init_parent(struct clk *clk)
{
	if (!clk->num_parents)
		return nullptr;
	if (clk->num_parents == 1) {
		if (IS_ERR_OR_NULL(clk->parent))
			clk->parent = __clk_lookup(clk->parent_names[0]);
		return clk->parent;
	}
	if (!clk->ops->get_parent) {
		WARN(!clk->ops->get_parent, "%s: multi-parent clocks must implement .get_parent\n", __func__);
		return nullptr;
	}
	return clk_get_parent_by_index(clk, clk->ops->get_parent(clk->hw));
}

// Forgets target in the parent caches of root's tree: a multiplexer must
// not reach an unregistered clock's record (freed with its last
// reference) through its cache. The name is looked up again on next use.
void clk_forget_cached_parent(struct clk *root, struct clk *target)
{
	if (root->parents) {
		for (int i = 0; i < root->num_parents; i++)
			if (root->parents[i] == target)
				root->parents[i] = nullptr;
	}
	struct clk *child;
	list_for_each_entry(child, &root->children, child_node)
		clk_forget_cached_parent(child, target);
}

// ---------------------------------------------------------------------
// Prepare and enable.

void __clk_unprepare(struct clk *clk)
{
	if (!clk)
		return;
	if (WARN_ON(clk->prepare_count == 0))
		return;
	if (--clk->prepare_count > 0)
		return;
	WARN_ON(clk->enable_count > 0);
	if (clk->ops->unprepare)
		clk->ops->unprepare(clk->hw);
	__clk_unprepare(clk->parent);
}

int __clk_prepare(struct clk *clk)
{
	if (!clk)
		return 0;
	if (clk->prepare_count == 0) {
		int ret = __clk_prepare(clk->parent);
		if (ret)
			return ret;
		if (clk->ops->prepare) {
			ret = clk->ops->prepare(clk->hw);
			if (ret) {
				__clk_unprepare(clk->parent);
				return ret;
			}
		}
	}
	clk->prepare_count++;
	return 0;
}

void __clk_disable(struct clk *clk)
{
	if (!clk)
		return;
	if (WARN_ON(IS_ERR(clk)))
		return;
	if (WARN_ON(clk->enable_count == 0))
		return;
	if (--clk->enable_count > 0)
		return;
	if (clk->ops->disable)
		clk->ops->disable(clk->hw);
	__clk_disable(clk->parent);
}

int __clk_enable(struct clk *clk)
{
	if (!clk)
		return 0;
	if (WARN_ON(clk->prepare_count == 0))
		return -ESHUTDOWN;
	if (clk->enable_count == 0) {
		int ret = __clk_enable(clk->parent);
		if (ret)
			return ret;
		if (clk->ops->enable) {
			ret = clk->ops->enable(clk->hw);
			if (ret) {
				__clk_disable(clk->parent);
				return ret;
			}
		}
	}
	clk->enable_count++;
	return 0;
}

// ---------------------------------------------------------------------
// Rate changes.

void clk_calc_subtree(struct clk *clk, unsigned long new_rate, struct clk *new_parent, u8 p_index)
{
	clk->new_rate = new_rate;
	clk->new_parent = new_parent;
	clk->new_parent_index = p_index;
	clk->new_child = nullptr;
	if (new_parent && new_parent != clk->parent)
		new_parent->new_child = clk;
	struct clk *child;
	list_for_each_entry(child, &clk->children, child_node) {
		clk_calc_subtree(child, clk_rate_from_parent(child, new_rate), nullptr, 0);
	}
}

struct clk *clk_calc_new_rates(struct clk *clk, unsigned long rate)
{
	if (IS_ERR_OR_NULL(clk))
		return nullptr;
	struct clk *old_parent = clk->parent;
	struct clk *parent = old_parent;
	unsigned long best_parent_rate = parent ? parent->rate : 0;
	unsigned long new_rate;
	struct clk *top = clk;
	int p_index = 0;

	if (clk->ops->determine_rate) {
		new_rate = clk->ops->determine_rate(clk->hw, rate, &best_parent_rate, &parent);
	} else if (clk->ops->round_rate) {
		new_rate = clk->ops->round_rate(clk->hw, rate, &best_parent_rate);
	} else if (!parent || !(clk->flags & CLK_RATE_TO_PARENT)) {
		clk->new_rate = clk->rate;
		return nullptr;
	} else {
		top = clk_calc_new_rates(parent, rate);
		new_rate = parent->new_rate;
		clk_calc_subtree(clk, new_rate, parent, 0);
		return top;
	}

	if (parent != old_parent && (clk->flags & CLK_PARENT_NEEDS_UNPREPARED) && clk->prepare_count) {
		pr_debug("%s: %s not gated but wants to reparent\n", __func__, clk->name);
		return nullptr;
	}

	if (parent) {
		p_index = clk_fetch_parent_index(clk, parent);
		if (p_index < 0) {
			pr_debug("%s: clk %s can not be parent of clk %s\n", __func__, parent->name, clk->name);
			return nullptr;
		}
		if ((clk->flags & CLK_RATE_TO_PARENT) && best_parent_rate != parent->rate)
			top = clk_calc_new_rates(parent, best_parent_rate);
	}

	clk_calc_subtree(clk, new_rate, parent, static_cast<u8>(p_index));
	return top;
}

// Announces the pending change; returns the last clock whose notifier
// refused it, or null.
struct clk *clk_propagate_rate_change(struct clk *clk, unsigned long event)
{
	if (clk->rate == clk->new_rate)
		return nullptr;
	struct clk *fail_clk = nullptr;
	if (clk->notifier_count) {
		const int ret = clk_notify_chain(clk, event, clk->rate, clk->new_rate);
		if (ret & NOTIFY_STOP_MASK)
			fail_clk = clk;
	}
	struct clk *child;
	list_for_each_entry(child, &clk->children, child_node) {
		// Children moving to another parent are announced from there.
		if (child->new_parent && child->new_parent != clk)
			continue;
		if (struct clk *tmp = clk_propagate_rate_change(child, event))
			fail_clk = tmp;
	}
	if (clk->new_child) {
		if (struct clk *tmp = clk_propagate_rate_change(clk->new_child, event))
			fail_clk = tmp;
	}
	return fail_clk;
}

// Moves clk under parent keeping its output on if it is prepared; returns
// the old parent for __clk_set_parent_after.
struct clk *__clk_set_parent_before(struct clk *clk, struct clk *parent)
{
	struct clk *old_parent = clk->parent;
	if (clk->prepare_count) {
		__clk_prepare(parent);
		EnableLockGuard guard;
		__clk_enable(parent);
		__clk_enable(clk);
	}
	EnableLockGuard guard;
	clk_reparent(clk, parent);
	return old_parent;
}

void __clk_set_parent_after(struct clk *clk, struct clk *parent, struct clk *old_parent)
{
	if (clk->prepare_count) {
		{
			EnableLockGuard guard;
			__clk_disable(clk);
			__clk_disable(old_parent);
		}
		__clk_unprepare(old_parent);
	}
	clk_debugfs_move(clk, parent);
}

void clk_change_rate(struct clk *clk)
{
	const unsigned long old_rate = clk->rate;
	unsigned long best_parent_rate = 0;
	bool skip_set_rate = false;
	if (clk->new_parent)
		best_parent_rate = clk->new_parent->rate;
	else if (clk->parent)
		best_parent_rate = clk->parent->rate;

	if (clk->new_parent && clk->new_parent != clk->parent) {
		struct clk *parent = clk->new_parent;
		struct clk *old_parent = __clk_set_parent_before(clk, parent);
		if (clk->ops->set_rate_and_parent) {
			skip_set_rate = true;
			clk->ops->set_rate_and_parent(clk->hw, clk->new_rate, best_parent_rate, clk->new_parent_index);
		} else if (clk->ops->set_parent) {
			clk->ops->set_parent(clk->hw, clk->new_parent_index);
		}
		__clk_set_parent_after(clk, parent, old_parent);
	}

	if (!skip_set_rate && clk->ops->set_rate)
		clk->ops->set_rate(clk->hw, clk->new_rate, best_parent_rate);

	clk->rate = clk_rate_from_parent(clk, best_parent_rate);
	if (clk->notifier_count && old_rate != clk->rate)
		clk_notify_chain(clk, POST_RATE_CHANGE, old_rate, clk->rate);

	struct clk *child, *tmp;
	list_for_each_entry_safe(child, tmp, &clk->children, child_node) {
		if (child->new_parent && child->new_parent != clk)
			continue;
		clk_change_rate(child);
	}
	if (clk->new_child)
		clk_change_rate(clk->new_child);
}

// Announces the rates the subtree would get from parent_rate; stops at
// the first refusal and returns the chain's answer.
int __clk_speculate_rates(struct clk *clk, unsigned long parent_rate)
{
	const unsigned long new_rate = clk_rate_from_parent(clk, parent_rate);
	int ret = NOTIFY_DONE;
	if (clk->notifier_count)
		ret = clk_notify_chain(clk, PRE_RATE_CHANGE, clk->rate, new_rate);
	if (ret & NOTIFY_STOP_MASK) {
		pr_debug("%s: clk notifier callback for clock %s aborted with error %d\n", __func__, clk->name, ret);
		return ret;
	}
	struct clk *child;
	list_for_each_entry(child, &clk->children, child_node) {
		ret = __clk_speculate_rates(child, new_rate);
		if (ret & NOTIFY_STOP_MASK)
			break;
	}
	return ret;
}

int clk_move_to_parent(struct clk *clk, struct clk *parent, u8 p_index)
{
	struct clk *old_parent = __clk_set_parent_before(clk, parent);
	if (parent && clk->ops->set_parent) {
		const int ret = clk->ops->set_parent(clk->hw, p_index);
		if (ret) {
			{
				EnableLockGuard guard;
				clk_reparent(clk, old_parent);
			}
			if (clk->prepare_count) {
				{
					EnableLockGuard guard;
					__clk_disable(clk);
					__clk_disable(parent);
				}
				__clk_unprepare(parent);
			}
			return ret;
		}
	}
	__clk_set_parent_after(clk, parent, old_parent);
	return 0;
}

// ---------------------------------------------------------------------
// Unused-clock sweep.

void clk_sweep_disable_tree(struct clk *clk)
{
	struct clk *child;
	list_for_each_entry(child, &clk->children, child_node)
		clk_sweep_disable_tree(child);

	EnableLockGuard guard;
	if (clk->enable_count || (clk->flags & CLK_KEEP_UNUSED))
		return;
	// Only a clock that can say it is on is switched off.
	if (__clk_is_enabled(clk) && clk->ops->is_enabled) {
		if (clk->ops->disable_unused)
			clk->ops->disable_unused(clk->hw);
		else if (clk->ops->disable)
			clk->ops->disable(clk->hw);
	}
}

void clk_sweep_unprepare_tree(struct clk *clk)
{
	struct clk *child;
	list_for_each_entry(child, &clk->children, child_node)
		clk_sweep_unprepare_tree(child);

	if (clk->prepare_count || (clk->flags & CLK_KEEP_UNUSED))
		return;
	if (clk->ops->is_prepared && __clk_is_prepared(clk)) {
		if (clk->ops->unprepare_unused)
			clk->ops->unprepare_unused(clk->hw);
		else if (clk->ops->unprepare)
			clk->ops->unprepare(clk->hw);
	}
}

// ---------------------------------------------------------------------
// Operations of unregistered clocks.

int clk_nodrv_prepare_enable(struct clk_hw *) { return -ENXIO; }
void clk_nodrv_disable_unprepare(struct clk_hw *) { WARN_ON_ONCE(1); }
int clk_nodrv_set_rate(struct clk_hw *, unsigned long, unsigned long) { return -ENXIO; }
int clk_nodrv_set_parent(struct clk_hw *, u8) { return -ENXIO; }

constinit const struct clk_ops clk_nodrv_ops = {
	.prepare = clk_nodrv_prepare_enable,
	.unprepare = clk_nodrv_disable_unprepare,
	.enable = clk_nodrv_prepare_enable,
	.disable = clk_nodrv_disable_unprepare,
	.set_parent = clk_nodrv_set_parent,
	.set_rate = clk_nodrv_set_rate,
};

void clk_release_last_reference(struct kref *ref)
{
	struct clk *clk = container_of(ref, struct clk, ref);
	WARN_ON_ONCE(!prepare_lock_held());
	// Blocks a consumer left registered go with the record: the entry
	// must not outlive it, or a clock later given the same record (or
	// address) would inherit the old callbacks.
	if (struct clk_notifier *cn = clk_notifier_of_locked(clk))
		clk_notifier_free_locked(cn);
	kfree(clk->parents);
	clk->parents = nullptr;
	if (!clk->core_owned)
		return;
	for (int i = clk->num_parents - 1; i >= 0; i--)
		kfree(clk->parent_names[i]);
	kfree(clk->parent_names);
	kfree(clk->name);
	kfree(clk);
}

int clk_ignore_unused_option(char *)
{
	clk_ignore_unused = true;
	return 1;
}

} // namespace

__setup("clk_ignore_unused", clk_ignore_unused_option);

// ---------------------------------------------------------------------
// Accessors.

extern "C" {

const char *__clk_get_name(struct clk *clk) { return !clk ? nullptr : clk->name; }
EXPORT_SYMBOL_GPL(__clk_get_name);

struct clk_hw *__clk_get_hw(struct clk *clk) { return !clk ? nullptr : clk->hw; }
EXPORT_SYMBOL_GPL(__clk_get_hw);

u8 __clk_get_num_parents(struct clk *clk) { return !clk ? 0 : clk->num_parents; }
EXPORT_SYMBOL_GPL(__clk_get_num_parents);

struct clk *__clk_get_parent(struct clk *clk) { return !clk ? nullptr : clk->parent; }
EXPORT_SYMBOL_GPL(__clk_get_parent);

struct clk *clk_get_parent_by_index(struct clk *clk, u8 index)
{
	if (!clk || index >= clk->num_parents)
		return nullptr;
	if (!clk->parents)
		return __clk_lookup(clk->parent_names[index]);
	if (!clk->parents[index])
		clk->parents[index] = __clk_lookup(clk->parent_names[index]);
	return clk->parents[index];
}
EXPORT_SYMBOL_GPL(clk_get_parent_by_index);

unsigned int __clk_get_enable_count(struct clk *clk) { return !clk ? 0 : clk->enable_count; }
EXPORT_SYMBOL_GPL(__clk_get_enable_count);

unsigned int __clk_get_prepare_count(struct clk *clk) { return !clk ? 0 : clk->prepare_count; }
EXPORT_SYMBOL_GPL(__clk_get_prepare_count);

unsigned long __clk_get_rate(struct clk *clk)
{
	if (!clk)
		return 0;
	if (!(clk->flags & CLK_ROOT) && !clk->parent)
		return 0;
	return clk->rate;
}
EXPORT_SYMBOL_GPL(__clk_get_rate);

unsigned long __clk_get_accuracy(struct clk *clk) { return !clk ? 0 : clk->accuracy; }
EXPORT_SYMBOL_GPL(__clk_get_accuracy);

unsigned long __clk_get_flags(struct clk *clk) { return !clk ? 0 : clk->flags; }
EXPORT_SYMBOL_GPL(__clk_get_flags);

bool __clk_is_prepared(struct clk *clk)
{
	if (!clk)
		return false;
	if (!clk->ops->is_prepared)
		return clk->prepare_count != 0;
	return clk->ops->is_prepared(clk->hw);
}

bool __clk_is_enabled(struct clk *clk)
{
	if (!clk)
		return false;
	if (!clk->ops->is_enabled)
		return clk->enable_count != 0;
	return clk->ops->is_enabled(clk->hw);
}
EXPORT_SYMBOL_GPL(__clk_is_enabled);

struct clk *__clk_lookup(const char *name)
{
	if (!name)
		return nullptr;
	struct clk *root;
	list_for_each_entry(root, &clk_root_list, child_node) {
		if (struct clk *ret = clk_lookup_in_tree(name, root))
			return ret;
	}
	list_for_each_entry(root, &clk_orphan_list, child_node) {
		if (struct clk *ret = clk_lookup_in_tree(name, root))
			return ret;
	}
	return nullptr;
}

unsigned long __clk_round_rate(struct clk *clk, unsigned long rate)
{
	if (!clk)
		return 0;
	unsigned long parent_rate = clk->parent ? clk->parent->rate : 0;
	struct clk *parent = clk->parent;
	if (clk->ops->determine_rate)
		return clk->ops->determine_rate(clk->hw, rate, &parent_rate, &parent);
	if (clk->ops->round_rate)
		return clk->ops->round_rate(clk->hw, rate, &parent_rate);
	if (clk->flags & CLK_RATE_TO_PARENT)
		return __clk_round_rate(clk->parent, rate);
	return clk->rate;
}
EXPORT_SYMBOL_GPL(__clk_round_rate);

long __clk_mux_determine_rate(struct clk_hw *hw, unsigned long rate, unsigned long *best_parent_rate,
			      struct clk **best_parent_p)
{
	struct clk *clk = hw->clk;
	struct clk *best_parent = nullptr;
	unsigned long best = 0;

	if (clk->flags & CLK_RATE_KEEPS_PARENT) {
		struct clk *parent = clk->parent;
		if (clk->flags & CLK_RATE_TO_PARENT)
			best = __clk_round_rate(parent, rate);
		else if (parent)
			best = __clk_get_rate(parent);
		else
			best = __clk_get_rate(clk);
		if (best_parent_rate)
			*best_parent_rate = best;
		return static_cast<long>(best);
	}

	for (u8 i = 0; i < clk->num_parents; i++) {
		struct clk *parent = clk_get_parent_by_index(clk, i);
		if (!parent)
			continue;
		const unsigned long parent_rate =
			(clk->flags & CLK_RATE_TO_PARENT) ? __clk_round_rate(parent, rate) : __clk_get_rate(parent);
		if (parent_rate <= rate && parent_rate > best) {
			best_parent = parent;
			best = parent_rate;
		}
	}
	if (best_parent)
		*best_parent_p = best_parent;
	*best_parent_rate = best;
	return static_cast<long>(best);
}
EXPORT_SYMBOL_GPL(__clk_mux_determine_rate);

// ---------------------------------------------------------------------
// Consumer operations.

int clk_prepare(struct clk *clk)
{
	if (!clk)
		return 0;
	PrepareLockGuard guard;
	return __clk_prepare(clk);
}
EXPORT_SYMBOL_GPL(clk_prepare);

void clk_unprepare(struct clk *clk)
{
	if (IS_ERR_OR_NULL(clk))
		return;
	PrepareLockGuard guard;
	__clk_unprepare(clk);
}
EXPORT_SYMBOL_GPL(clk_unprepare);

int clk_enable(struct clk *clk)
{
	if (!clk)
		return 0;
	EnableLockGuard guard;
	return __clk_enable(clk);
}
EXPORT_SYMBOL_GPL(clk_enable);

void clk_disable(struct clk *clk)
{
	if (IS_ERR_OR_NULL(clk))
		return;
	EnableLockGuard guard;
	__clk_disable(clk);
}
EXPORT_SYMBOL_GPL(clk_disable);

unsigned long clk_get_rate(struct clk *clk)
{
	if (!clk)
		return 0;
	PrepareLockGuard guard;
	if (clk->flags & CLK_RATE_UNCACHED)
		__clk_recalc_rates(clk, 0);
	return __clk_get_rate(clk);
}
EXPORT_SYMBOL_GPL(clk_get_rate);

long clk_get_accuracy(struct clk *clk)
{
	if (!clk)
		return 0;
	PrepareLockGuard guard;
	if (clk->flags & CLK_ACCURACY_UNCACHED)
		__clk_recalc_accuracies(clk);
	return static_cast<long>(__clk_get_accuracy(clk));
}
EXPORT_SYMBOL_GPL(clk_get_accuracy);

long clk_round_rate(struct clk *clk, unsigned long rate)
{
	if (!clk)
		return 0;
	PrepareLockGuard guard;
	return static_cast<long>(__clk_round_rate(clk, rate));
}
EXPORT_SYMBOL_GPL(clk_round_rate);

int clk_set_rate(struct clk *clk, unsigned long rate)
{
	if (!clk)
		return 0;
	PrepareLockGuard guard;
	if (rate == clk_get_rate(clk))
		return 0;
	if ((clk->flags & CLK_RATE_NEEDS_UNPREPARED) && clk->prepare_count)
		return -EBUSY;
	struct clk *top = clk_calc_new_rates(clk, rate);
	if (!top)
		return -EINVAL;
	if (struct clk *fail_clk = clk_propagate_rate_change(top, PRE_RATE_CHANGE)) {
		pr_debug("%s: failed to set %s rate\n", __func__, fail_clk->name);
		clk_propagate_rate_change(top, ABORT_RATE_CHANGE);
		return -EBUSY;
	}
	clk_change_rate(top);
	return 0;
}
EXPORT_SYMBOL_GPL(clk_set_rate);

struct clk *clk_get_parent(struct clk *clk)
{
	if (!clk)
		return nullptr;
	PrepareLockGuard guard;
	return __clk_get_parent(clk);
}
EXPORT_SYMBOL_GPL(clk_get_parent);

int clk_set_parent(struct clk *clk, struct clk *parent)
{
	if (!clk)
		return 0;
	if (clk->num_parents > 1 && !clk->ops->set_parent)
		return -ENOSYS;

	PrepareLockGuard guard;
	if (clk->parent == parent)
		return 0;
	if ((clk->flags & CLK_PARENT_NEEDS_UNPREPARED) && clk->prepare_count)
		return -EBUSY;

	int p_index = 0;
	unsigned long p_rate = 0;
	if (parent) {
		p_index = clk_fetch_parent_index(clk, parent);
		p_rate = parent->rate;
		if (p_index < 0) {
			pr_debug("%s: clk %s can not be parent of clk %s\n", __func__, parent->name, clk->name);
			return p_index;
		}
	}

	const int ret = __clk_speculate_rates(clk, p_rate);
	if (ret & NOTIFY_STOP_MASK)
		return ret;

	const int err = clk_move_to_parent(clk, parent, static_cast<u8>(p_index));
	if (err) {
		__clk_recalc_rates(clk, ABORT_RATE_CHANGE);
		return err;
	}
	__clk_recalc_rates(clk, POST_RATE_CHANGE);
	__clk_recalc_accuracies(clk);
	return 0;
}
EXPORT_SYMBOL_GPL(clk_set_parent);

int clk_notifier_register(struct clk *clk, struct notifier_block *nb)
{
	if (!clk || !nb)
		return -EINVAL;
	PrepareLockGuard guard;
	struct clk_notifier *cn = clk_notifier_of_locked(clk);
	if (!cn) {
		cn = static_cast<struct clk_notifier *>(kzalloc(sizeof(*cn), GFP_KERNEL));
		if (!cn)
			return -ENOMEM;
		cn->clk = clk;
		srcu_init_notifier_head(&cn->notifier_head);
		list_add_tail(&cn->node, &clk_notifier_list);
	}
	const int ret = srcu_notifier_chain_register(&cn->notifier_head, nb);
	clk->notifier_count++;
	return ret;
}
EXPORT_SYMBOL_GPL(clk_notifier_register);

int clk_notifier_unregister(struct clk *clk, struct notifier_block *nb)
{
	if (!clk || !nb)
		return -EINVAL;
	PrepareLockGuard guard;
	struct clk_notifier *cn = clk_notifier_of_locked(clk);
	if (!cn)
		return -ENOENT;
	const int ret = srcu_notifier_chain_unregister(&cn->notifier_head, nb);
	// A block that was never on the chain leaves the count alone.
	if (ret)
		return ret;
	clk->notifier_count--;
	if (!cn->notifier_head.head)
		clk_notifier_free_locked(cn);
	return 0;
}
EXPORT_SYMBOL_GPL(clk_notifier_unregister);

// ---------------------------------------------------------------------
// Registration.

int __clk_init(struct device *, struct clk *clk)
{
	if (!clk)
		return -EINVAL;
	PrepareLockGuard guard;

	if (__clk_lookup(clk->name)) {
		pr_debug("%s: clk %s already initialized\n", __func__, clk->name);
		return -EEXIST;
	}
	const struct clk_ops *ops = clk->ops;
	if (ops->set_rate && !((ops->round_rate || ops->determine_rate) && ops->recalc_rate)) {
		pr_warn("%s: %s must implement .round_rate or .determine_rate in addition to .recalc_rate\n",
			__func__, clk->name);
		return -EINVAL;
	}
	if (ops->set_parent && !ops->get_parent) {
		pr_warn("%s: %s must implement .get_parent & .set_parent\n", __func__, clk->name);
		return -EINVAL;
	}
	if (ops->set_rate_and_parent && !(ops->set_parent && ops->set_rate)) {
		pr_warn("%s: %s must implement .set_parent & .set_rate\n", __func__, clk->name);
		return -EINVAL;
	}
	for (int i = 0; i < clk->num_parents; i++)
		WARN(!clk->parent_names[i], "%s: invalid NULL in %s's .parent_names\n", __func__, clk->name);

	if (clk->num_parents > 1 && !clk->parents) {
		clk->parents = static_cast<struct clk **>(kcalloc(clk->num_parents, sizeof(struct clk *), GFP_KERNEL));
		if (clk->parents) {
			for (int i = 0; i < clk->num_parents; i++)
				clk->parents[i] = __clk_lookup(clk->parent_names[i]);
		}
	}

	clk->parent = __clk_init_parent(clk);
	INIT_LIST_HEAD(&clk->children);
	if (clk->parent)
		list_add(&clk->child_node, &clk->parent->children);
	else if (clk->flags & CLK_ROOT)
		list_add(&clk->child_node, &clk_root_list);
	else
		list_add(&clk->child_node, &clk_orphan_list);

	clk->accuracy = clk_accuracy_from_parent(clk, clk->parent ? clk->parent->accuracy : 0);
	clk->rate = clk_rate_from_parent(clk, clk->parent ? __clk_get_rate(clk->parent) : 0);

	clk_debugfs_add_new(clk);

	// Orphans waiting for this clock move under it.
	struct clk *orphan, *tmp;
	list_for_each_entry_safe(orphan, tmp, &clk_orphan_list, child_node) {
		// A clock naming itself as its parent stays an orphan: adopting
		// itself would make the tree a cycle.
		if (orphan == clk || !orphan->num_parents)
			continue;
		if (orphan->ops->get_parent) {
			const u8 i = orphan->ops->get_parent(orphan->hw);
			if (i < orphan->num_parents && orphan->parent_names[i] &&
			    !strcmp(clk->name, orphan->parent_names[i]))
				__clk_reparent(orphan, clk);
			continue;
		}
		for (int i = 0; i < orphan->num_parents; i++) {
			if (orphan->parent_names[i] && !strcmp(clk->name, orphan->parent_names[i])) {
				__clk_reparent(orphan, clk);
				break;
			}
		}
	}

	if (ops->init)
		ops->init(clk->hw);
	kref_init(&clk->ref);
	return 0;
}

int __clk_register(struct device *dev, struct clk_hw *hw)
{
	struct clk *clk = hw->clk;
	clk->name = hw->init->name;
	clk->ops = hw->init->ops;
	clk->hw = hw;
	clk->flags = hw->init->flags;
	clk->parent_names = const_cast<const char **>(hw->init->parent_names);
	clk->num_parents = hw->init->num_parents;
	if (dev && dev->driver)
		clk->owner = dev->driver->owner;
	else
		clk->owner = nullptr;
	const int ret = __clk_init(dev, clk);
	return ret;
}
EXPORT_SYMBOL_GPL(__clk_register);

struct clk *clk_register(struct device *dev, struct clk_hw *hw)
{
	struct clk *clk = static_cast<struct clk *>(kzalloc(sizeof(*clk), GFP_KERNEL));
	if (!clk) {
		pr_err("%s: could not allocate clk\n", __func__);
		return ERR_PTR<struct clk>(-ENOMEM);
	}
	// Whatever fails below frees what was taken before it.
	struct Undo {
		struct clk *clk;
		struct clk_hw *hw;
		int names = 0;
		bool done = false;
		~Undo()
		{
			if (done)
				return;
			for (int i = names - 1; i >= 0; i--)
				kfree(clk->parent_names[i]);
			kfree(clk->parent_names);
			kfree(clk->parents);
			kfree(clk->name);
			kfree(clk);
			hw->clk = nullptr;
		}
	} undo{clk, hw};

	clk->name = kstrdup(hw->init->name, GFP_KERNEL);
	if (!clk->name) {
		pr_err("%s: could not allocate clk->name\n", __func__);
		return ERR_PTR<struct clk>(-ENOMEM);
	}
	clk->ops = hw->init->ops;
	if (dev && dev->driver)
		clk->owner = dev->driver->owner;
	clk->hw = hw;
	clk->flags = hw->init->flags;
	clk->num_parents = hw->init->num_parents;
	hw->clk = clk;

	if (clk->num_parents) {
		clk->parent_names =
			static_cast<const char **>(kcalloc(clk->num_parents, sizeof(char *), GFP_KERNEL));
		if (!clk->parent_names) {
			pr_err("%s: could not allocate clk->parent_names\n", __func__);
			return ERR_PTR<struct clk>(-ENOMEM);
		}
		for (int i = 0; i < clk->num_parents; i++) {
			const char *name = hw->init->parent_names ? hw->init->parent_names[i] : nullptr;
			if (!name) {
				// Kept null: registration warns and goes on.
				undo.names = i + 1;
				continue;
			}
			clk->parent_names[i] = kstrdup(name, GFP_KERNEL);
			if (!clk->parent_names[i]) {
				pr_err("%s: could not copy parent_names\n", __func__);
				return ERR_PTR<struct clk>(-ENOMEM);
			}
			undo.names = i + 1;
		}
	}

	// Set before the clock is visible, so that a release racing with the
	// return reads it under the prepare lock like every other field.
	clk->core_owned = true;
	const int ret = __clk_init(dev, clk);
	if (ret)
		return ERR_PTR<struct clk>(ret);
	undo.done = true;
	return clk;
}
EXPORT_SYMBOL_GPL(clk_register);

void clk_unregister(struct clk *clk)
{
	if (!clk || WARN_ON_ONCE(IS_ERR(clk)))
		return;
	PrepareLockGuard guard;
	if (clk->ops == &clk_nodrv_ops) {
		pr_err("%s: unregistered clock: %s\n", __func__, clk->name);
		return;
	}
	{
		EnableLockGuard enable_guard;
		clk->ops = &clk_nodrv_ops;
	}
	// Every child becomes an orphan. A child that refuses the move (no way
	// to change its parent, a vetoing notifier, a parent locked while
	// prepared) is moved anyway: it must not stay linked under a clock
	// whose record may be freed.
	for_each_child(clk, [](struct clk *child) {
		if (clk_set_parent(child, nullptr) && child->parent) {
			{
				EnableLockGuard enable_guard;
				clk_reparent(child, nullptr);
			}
			clk_debugfs_move(child, nullptr);
			__clk_recalc_accuracies(child);
			__clk_recalc_rates(child, POST_RATE_CHANGE);
		}
	});
	clk_debugfs_remove(clk);
	list_del_init(&clk->child_node);
	struct list_head *const lists[] = {&clk_root_list, &clk_orphan_list};
	for (struct list_head *list : lists) {
		struct clk *root;
		list_for_each_entry(root, list, child_node)
			clk_forget_cached_parent(root, clk);
	}
	if (clk->prepare_count)
		pr_warn("%s: unregistering prepared clock: %s\n", __func__, clk->name);
	kref_put(&clk->ref, clk_release_last_reference);
}
EXPORT_SYMBOL_GPL(clk_unregister);

int __clk_get(struct clk *clk)
{
	if (!clk)
		return 1;
	if (WARN_ON_ONCE(IS_ERR(clk)))
		return 0;
	if (!try_module_get(clk->owner))
		return 0;
	PrepareLockGuard guard;
	kref_get(&clk->ref);
	return 1;
}

void __clk_put(struct clk *clk)
{
	if (!clk || WARN_ON_ONCE(IS_ERR(clk)))
		return;
	struct module *owner = clk->owner;
	{
		PrepareLockGuard guard;
		kref_put(&clk->ref, clk_release_last_reference);
	}
	module_put(owner);
}

} // extern "C"

// ---------------------------------------------------------------------
// Late start-up: debugfs, then the sweep.

static int clk_debug_init_locked(void)
{
	WARN_ON_ONCE(!prepare_lock_held());
	struct clk *clk;
	list_for_each_entry(clk, &clk_root_list, child_node)
		clk_debugfs_add_tree(clk, clk_debugfs_dir);
	list_for_each_entry(clk, &clk_orphan_list, child_node)
		clk_debugfs_add_tree(clk, clk_orphans_dir);
	clk_debugfs_ready = true;
	return 0;
}

static int __init clk_debug_init(void)
{
	clk_debugfs_dir = debugfs_create_dir("clk", nullptr);
	if (IS_ERR_OR_NULL(clk_debugfs_dir))
		return -ENOMEM;
	if (IS_ERR_OR_NULL(debugfs_create_file("clk_summary", S_IRUGO_MODE, clk_debugfs_dir, nullptr, clk_summary_fops)) ||
	    IS_ERR_OR_NULL(debugfs_create_file("clk_dump", S_IRUGO_MODE, clk_debugfs_dir, nullptr, clk_dump_fops)))
		return -ENOMEM;
	clk_orphans_dir = debugfs_create_dir("orphans", clk_debugfs_dir);
	if (IS_ERR_OR_NULL(clk_orphans_dir))
		return -ENOMEM;
	PrepareLockGuard guard;
	return clk_debug_init_locked();
}
late_initcall(clk_debug_init);

int clk_disable_unused_run(void)
{
	if (clk_ignore_unused) {
		pr_warn("clk: Not disabling unused clocks\n");
		return 0;
	}
	PrepareLockGuard guard;
	struct clk *clk;
	list_for_each_entry(clk, &clk_root_list, child_node)
		clk_sweep_disable_tree(clk);
	list_for_each_entry(clk, &clk_orphan_list, child_node)
		clk_sweep_disable_tree(clk);
	list_for_each_entry(clk, &clk_root_list, child_node)
		clk_sweep_unprepare_tree(clk);
	list_for_each_entry(clk, &clk_orphan_list, child_node)
		clk_sweep_unprepare_tree(clk);
	return 0;
}

static int __init clk_disable_unused(void) { return clk_disable_unused_run(); }
late_initcall(clk_disable_unused);

bool clk_ignore_unused_set(bool ignore)
{
	const bool old = clk_ignore_unused;
	clk_ignore_unused = ignore;
	return old;
}
