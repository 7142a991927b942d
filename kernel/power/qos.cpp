// Power-management quality of service: the three system-wide classes,
// the list and flag engines the per-device constraints share, and the
// character devices through which a program holds a request for as long
// as it keeps one open.
//
// Every list and flag set changes under pm_qos_lock with interrupts off;
// notifier chains are called after it is dropped, so notifiers may sleep.
#include <trace/events/power.h>
#include <varno/bug.h>
#include <varno/dump_stack.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kdev_t.h>
#include <varno/kstrtox.h>
#include <varno/libfs.h>
#include <varno/lockdep.h>
#include <varno/miscdevice.h>
#include <varno/notifier.h>
#include <varno/pm_qos.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/time.h>
#include <varno/uaccess.h>

namespace {

// Guards every class's list and target and every flag set, device ones
// included. Interrupts are saved: the targets are read from idle paths.
constinit DEFINE_SPINLOCK(pm_qos_lock);

constinit BLOCKING_NOTIFIER_HEAD(cpu_dma_lat_notifier);
constinit BLOCKING_NOTIFIER_HEAD(network_lat_notifier);
constinit BLOCKING_NOTIFIER_HEAD(network_throughput_notifier);

constinit struct pm_qos_constraints cpu_dma_constraints = {
	.list = PLIST_HEAD_INIT(cpu_dma_constraints.list),
	.target_value = PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
	.default_value = PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
	.no_constraint_value = PM_QOS_CPU_DMA_LAT_DEFAULT_VALUE,
	.type = PM_QOS_MIN,
	.notifiers = &cpu_dma_lat_notifier,
};
constinit struct pm_qos_constraints network_lat_constraints = {
	.list = PLIST_HEAD_INIT(network_lat_constraints.list),
	.target_value = PM_QOS_NETWORK_LAT_DEFAULT_VALUE,
	.default_value = PM_QOS_NETWORK_LAT_DEFAULT_VALUE,
	.no_constraint_value = PM_QOS_NETWORK_LAT_DEFAULT_VALUE,
	.type = PM_QOS_MIN,
	.notifiers = &network_lat_notifier,
};
constinit struct pm_qos_constraints network_tput_constraints = {
	.list = PLIST_HEAD_INIT(network_tput_constraints.list),
	.target_value = PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
	.default_value = PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
	.no_constraint_value = PM_QOS_NETWORK_THROUGHPUT_DEFAULT_VALUE,
	.type = PM_QOS_MAX,
	.notifiers = &network_throughput_notifier,
};

// One device per class, minors assigned at registration.
constinit struct miscdevice pm_qos_miscdevs[PM_QOS_NUM_CLASSES] = {};

constinit struct pm_qos_object null_pm_qos = {};
constinit struct pm_qos_object cpu_dma_pm_qos = {&cpu_dma_constraints, &pm_qos_miscdevs[PM_QOS_CPU_DMA_LATENCY],
						 "cpu_dma_latency"};
constinit struct pm_qos_object network_lat_pm_qos = {
	&network_lat_constraints, &pm_qos_miscdevs[PM_QOS_NETWORK_LATENCY], "network_latency"};
constinit struct pm_qos_object network_throughput_pm_qos = {
	&network_tput_constraints, &pm_qos_miscdevs[PM_QOS_NETWORK_THROUGHPUT], "network_throughput"};

constinit struct pm_qos_object *const pm_qos_array[PM_QOS_NUM_CLASSES] = {
	&null_pm_qos,
	&cpu_dma_pm_qos,
	&network_lat_pm_qos,
	&network_throughput_pm_qos,
};

bool valid_class(int pm_qos_class) { return pm_qos_class > PM_QOS_RESERVED && pm_qos_class < PM_QOS_NUM_CLASSES; }

// The aggregate of a set; called with pm_qos_lock held.
s32 pm_qos_get_value(struct pm_qos_constraints *c)
{
	lockdep_assert_held(&pm_qos_lock);
	const bool empty = plist_head_empty(&c->list);
	const auto result = pm_qos_rules::aggregate(c->type, empty, empty ? 0 : plist_first(&c->list)->prio,
						   empty ? 0 : plist_last(&c->list)->prio, c->no_constraint_value);
	// A set of unknown type is a kernel fault, not a state to recover from.
	BUG_ON(!result.known);
	return result.value;
}

// Recomputes a flag set's word from its remaining requests.
void pm_qos_flags_remove_req_locked(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req)
{
	lockdep_assert_held(&pm_qos_lock);
	list_del(&req->node);
	s32 val = 0;
	struct pm_qos_flags_request *r;
	list_for_each_entry(r, &pqf->list, node) val |= r->flags;
	pqf->effective_flags = val;
}

// The class's list engine entry for one request; callers have checked
// that the request is active.
void update_request_value(struct pm_qos_request *req, s32 new_value)
{
	if (new_value != req->node.prio)
		pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_UPDATE_REQ,
				     new_value);
}

// The timed return to the class default.
void pm_qos_work_fn(struct work_struct *work)
{
	auto *req = container_of(to_delayed_work(work), struct pm_qos_request, work);
	trace_pm_qos_update_request(req->pm_qos_class, PM_QOS_DEFAULT_VALUE);
	if (req->node.prio != PM_QOS_DEFAULT_VALUE)
		pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_UPDATE_REQ,
				     PM_QOS_DEFAULT_VALUE);
}

// A time-out too long for the microsecond conversion is taken in
// milliseconds rather than cut to its low 32 bits, which could make it
// almost nothing.
unsigned long timeout_to_jiffies(unsigned long timeout_us)
{
	constexpr unsigned long widest = ~0U;
	if (timeout_us <= widest)
		return usecs_to_jiffies(static_cast<unsigned int>(timeout_us));
	const unsigned long ms = timeout_us / 1000;
	return msecs_to_jiffies(static_cast<unsigned int>(ms < widest ? ms : widest));
}

void report_misuse(const char *message)
{
	pr_err("%s", message);
	dump_stack();
}

} // namespace

extern "C" {

s32 pm_qos_read_value(struct pm_qos_constraints *c) { return c->target_value; }

int pm_qos_update_target(struct pm_qos_constraints *c, struct plist_node *node, enum pm_qos_req_action action,
			 int value)
{
	s32 prev_value, curr_value;
	{
		SpinLockIrqSaveGuard guard(pm_qos_lock);
		prev_value = pm_qos_get_value(c);
		const s32 new_value = pm_qos_rules::requested_value(value, c->default_value);
		switch (action) {
		case PM_QOS_REMOVE_REQ:
			plist_del(node, &c->list);
			break;
		case PM_QOS_UPDATE_REQ:
			// The node moves to its new place: out, then in as an add.
			plist_del(node, &c->list);
			[[fallthrough]];
		case PM_QOS_ADD_REQ:
			plist_node_init(node, new_value);
			plist_add(node, &c->list);
			break;
		default:
			break;
		}
		curr_value = pm_qos_get_value(c);
		c->target_value = curr_value;
	}
	trace_pm_qos_update_target(action, prev_value, curr_value);
	if (prev_value == curr_value)
		return 0;
	if (c->notifiers)
		blocking_notifier_call_chain(c->notifiers, static_cast<unsigned long>(curr_value), nullptr);
	return 1;
}

bool pm_qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req,
			 enum pm_qos_req_action action, s32 val)
{
	s32 prev_value, curr_value;
	{
		SpinLockIrqSaveGuard guard(pm_qos_lock);
		prev_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
		switch (action) {
		case PM_QOS_REMOVE_REQ:
			pm_qos_flags_remove_req_locked(pqf, req);
			break;
		case PM_QOS_UPDATE_REQ:
			pm_qos_flags_remove_req_locked(pqf, req);
			[[fallthrough]];
		case PM_QOS_ADD_REQ:
			req->flags = val;
			INIT_LIST_HEAD(&req->node);
			list_add_tail(&req->node, &pqf->list);
			pqf->effective_flags |= val;
			break;
		default:
			break;
		}
		curr_value = list_empty(&pqf->list) ? 0 : pqf->effective_flags;
	}
	trace_pm_qos_update_flags(action, prev_value, curr_value);
	return prev_value != curr_value;
}

// Read without the lock by the idle governors: one aligned word.
int pm_qos_request(int pm_qos_class)
{
	if (!valid_class(pm_qos_class))
		return 0;
	return READ_ONCE(pm_qos_array[pm_qos_class]->constraints->target_value);
}
EXPORT_SYMBOL_GPL(pm_qos_request);

int pm_qos_request_active(struct pm_qos_request *req) { return req->pm_qos_class != 0; }
EXPORT_SYMBOL_GPL(pm_qos_request_active);

void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value)
{
	if (!req)
		return;
	if (pm_qos_request_active(req)) {
		report_misuse("pm_qos_add_request() called for already added request\n");
		return;
	}
	// A class outside the table would index past it.
	if (WARN_ON(!valid_class(pm_qos_class)))
		return;
	req->pm_qos_class = pm_qos_class;
	INIT_DELAYED_WORK(&req->work, pm_qos_work_fn);
	trace_pm_qos_add_request(pm_qos_class, value);
	pm_qos_update_target(pm_qos_array[pm_qos_class]->constraints, &req->node, PM_QOS_ADD_REQ, value);
}
EXPORT_SYMBOL_GPL(pm_qos_add_request);

void pm_qos_update_request(struct pm_qos_request *req, s32 new_value)
{
	if (!req)
		return;
	if (!pm_qos_request_active(req)) {
		report_misuse("pm_qos_update_request() called for unknown object\n");
		return;
	}
	cancel_delayed_work_sync(&req->work);
	trace_pm_qos_update_request(req->pm_qos_class, new_value);
	update_request_value(req, new_value);
}
EXPORT_SYMBOL_GPL(pm_qos_update_request);

void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value, unsigned long timeout_us)
{
	if (!req)
		return;
	if (WARN(!pm_qos_request_active(req), "%s called for unknown object.", __func__))
		return;
	cancel_delayed_work_sync(&req->work);
	trace_pm_qos_update_request_timeout(req->pm_qos_class, new_value, timeout_us);
	update_request_value(req, new_value);
	schedule_delayed_work(&req->work, timeout_to_jiffies(timeout_us));
}

void pm_qos_remove_request(struct pm_qos_request *req)
{
	if (!req)
		return;
	if (!pm_qos_request_active(req)) {
		report_misuse("pm_qos_remove_request() called for unknown object\n");
		return;
	}
	cancel_delayed_work_sync(&req->work);
	trace_pm_qos_remove_request(req->pm_qos_class, PM_QOS_DEFAULT_VALUE);
	pm_qos_update_target(pm_qos_array[req->pm_qos_class]->constraints, &req->node, PM_QOS_REMOVE_REQ,
			     PM_QOS_DEFAULT_VALUE);
	memset(req, 0, sizeof(*req));
}
EXPORT_SYMBOL_GPL(pm_qos_remove_request);

int pm_qos_add_notifier(int pm_qos_class, struct notifier_block *notifier)
{
	if (!valid_class(pm_qos_class))
		return -EINVAL;
	return blocking_notifier_chain_register(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}
EXPORT_SYMBOL_GPL(pm_qos_add_notifier);

int pm_qos_remove_notifier(int pm_qos_class, struct notifier_block *notifier)
{
	if (!valid_class(pm_qos_class))
		return -EINVAL;
	return blocking_notifier_chain_unregister(pm_qos_array[pm_qos_class]->constraints->notifiers, notifier);
}
EXPORT_SYMBOL_GPL(pm_qos_remove_notifier);

} // extern "C"

// The class devices: an open file holds one request of its class.
namespace {

int find_pm_qos_object_by_minor(int minor)
{
	for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++)
		if (pm_qos_array[i]->pm_qos_power_miscdev->this_device &&
		    minor == pm_qos_array[i]->pm_qos_power_miscdev->minor)
			return i;
	return -1;
}

int pm_qos_power_open(struct inode *inode, struct file *filp)
{
	const int pm_qos_class = find_pm_qos_object_by_minor(static_cast<int>(MINOR(inode->i_rdev)));
	if (pm_qos_class < 0)
		return -EPERM;
	auto *req = static_cast<struct pm_qos_request *>(kzalloc(sizeof(struct pm_qos_request), GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	pm_qos_add_request(req, pm_qos_class, PM_QOS_DEFAULT_VALUE);
	filp->private_data = req;
	return 0;
}

int pm_qos_power_release(struct inode *, struct file *filp)
{
	auto *req = static_cast<struct pm_qos_request *>(filp->private_data);
	pm_qos_remove_request(req);
	kfree(req);
	return 0;
}

ssize_t pm_qos_power_read(struct file *filp, char __user *buf, size_t count, loff_t *f_pos)
{
	auto *req = static_cast<struct pm_qos_request *>(filp->private_data);
	if (!req || !pm_qos_request_active(req))
		return -EINVAL;
	s32 value;
	{
		SpinLockIrqSaveGuard guard(pm_qos_lock);
		value = pm_qos_get_value(pm_qos_array[req->pm_qos_class]->constraints);
	}
	return simple_read_from_buffer(buf, count, f_pos, &value, sizeof(s32));
}

ssize_t pm_qos_power_write(struct file *filp, const char __user *buf, size_t count, loff_t *)
{
	s32 value;
	if (pm_qos_rules::write_form(count) == pm_qos_rules::WriteForm::raw) {
		if (copy_from_user(&value, buf, sizeof(s32)))
			return -EFAULT;
	} else {
		const int ret = kstrtoint_from_user(buf, count, 16, &value);
		if (ret)
			return ret;
	}
	pm_qos_update_request(static_cast<struct pm_qos_request *>(filp->private_data), value);
	return static_cast<ssize_t>(count);
}

constexpr struct file_operations pm_qos_power_fops = {
	.llseek = noop_llseek,
	.read = pm_qos_power_read,
	.write = pm_qos_power_write,
	.open = pm_qos_power_open,
	.release = pm_qos_power_release,
};

int register_pm_qos_misc(struct pm_qos_object *qos)
{
	qos->pm_qos_power_miscdev->minor = MISC_DYNAMIC_MINOR;
	qos->pm_qos_power_miscdev->name = qos->name;
	qos->pm_qos_power_miscdev->fops = &pm_qos_power_fops;
	return misc_register(qos->pm_qos_power_miscdev);
}

int __init pm_qos_power_init()
{
	for (int i = PM_QOS_CPU_DMA_LATENCY; i < PM_QOS_NUM_CLASSES; i++) {
		const int ret = register_pm_qos_misc(pm_qos_array[i]);
		if (ret < 0) {
			pr_err("pm_qos_param: %s setup failed\n", pm_qos_array[i]->name);
			return ret;
		}
	}
	return 0;
}
late_initcall(pm_qos_power_init);

} // namespace
