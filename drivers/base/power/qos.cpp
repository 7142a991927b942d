// Per-device quality-of-service constraints: a resume-latency limit, a
// latency tolerance handed to the device's own callback, and flags. The
// lists are the shared engines of kernel/power/qos.cpp; this file owns the
// per-device sets, the requests' checks and life, and the user requests
// held on the device's behalf.
//
// Lock order: dev_pm_qos_sysfs_mtx, then dev_pm_qos_mtx, then the
// device's power.lock (only to publish or retire the set, and for the
// readers that may run in atomic context).
//
// A user request exposed shows as files of the device's "power"
// directory. Their operations use the request without dev_pm_qos_mtx, so
// a file is removed (which waits for them) before its request is freed,
// and never under dev_pm_qos_mtx, which those operations take.
#include <trace/events/power.h>
#include "power.h"

#include <varno/bug.h>
#include <varno/device.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/notifier.h>
#include <varno/pm_qos.h>
#include <varno/pm_runtime.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>

namespace {

// Serialises every request change and the life of every device's set.
constinit DEFINE_MUTEX(dev_pm_qos_mtx);
// Serialises exposing and hiding the user requests; taken first.
constinit DEFINE_MUTEX(dev_pm_qos_sysfs_mtx);
// Told every device's new resume-latency aggregate, with the request.
constinit BLOCKING_NOTIFIER_HEAD(dev_pm_notifiers);

bool registered(const struct device *dev) { return dev->kobj.state_in_sysfs; }

bool dev_pm_qos_request_active(const struct dev_pm_qos_request *req) { return req->dev != nullptr; }

// Holds the device resumed with a usage reference; the release queues an
// idle check.
class RuntimeResumed {
public:
	explicit RuntimeResumed(struct device *dev) : dev_(dev) { pm_runtime_get_sync(dev_); }
	~RuntimeResumed() { pm_runtime_put(dev_); }
	RuntimeResumed(const RuntimeResumed &) = delete;
	RuntimeResumed &operator=(const RuntimeResumed &) = delete;

private:
	struct device *dev_;
};

// Applies one action to the request's list and tells whoever listens
// when the aggregate moved. 1 when it changed, 0 when not, -EINVAL for an
// unknown type. Called with dev_pm_qos_mtx held and a live set.
int apply_constraint(struct dev_pm_qos_request *req, enum pm_qos_req_action action, s32 value)
{
	lockdep_assert_held(&dev_pm_qos_mtx);
	struct dev_pm_qos *qos = req->dev->power.qos;
	switch (req->type) {
	case DEV_PM_QOS_RESUME_LATENCY: {
		const int ret = pm_qos_update_target(&qos->resume_latency, &req->data.pnode, action, value);
		if (ret)
			blocking_notifier_call_chain(
				&dev_pm_notifiers, static_cast<unsigned long>(pm_qos_read_value(&qos->resume_latency)),
				req);
		return ret;
	}
	case DEV_PM_QOS_LATENCY_TOLERANCE: {
		const int ret = pm_qos_update_target(&qos->latency_tolerance, &req->data.pnode, action, value);
		if (ret && req->dev->power.set_latency_tolerance)
			req->dev->power.set_latency_tolerance(req->dev, pm_qos_read_value(&qos->latency_tolerance));
		return ret;
	}
	case DEV_PM_QOS_FLAGS:
		return pm_qos_update_flags(&qos->flags, &req->data.flr, action, value) ? 1 : 0;
	default:
		return -EINVAL;
	}
}

// Creates the device's set and publishes it; -ENOMEM leaves nothing.
int dev_pm_qos_constraints_allocate(struct device *dev)
{
	lockdep_assert_held(&dev_pm_qos_mtx);
	auto *qos = static_cast<struct dev_pm_qos *>(kzalloc(sizeof(struct dev_pm_qos), GFP_KERNEL));
	if (!qos)
		return -ENOMEM;
	auto *n = static_cast<struct blocking_notifier_head *>(kzalloc(sizeof(struct blocking_notifier_head), GFP_KERNEL));
	if (!n) {
		kfree(qos);
		return -ENOMEM;
	}
	init_rwsem(&n->rwsem);
	n->head = nullptr;

	struct pm_qos_constraints *c = &qos->resume_latency;
	plist_head_init(&c->list);
	c->target_value = DEVQOS_RESUME_LATENCY_DEFAULT_VALUE;
	c->default_value = DEVQOS_RESUME_LATENCY_DEFAULT_VALUE;
	c->no_constraint_value = DEVQOS_RESUME_LATENCY_DEFAULT_VALUE;
	c->type = PM_QOS_MIN;
	c->notifiers = n;

	c = &qos->latency_tolerance;
	plist_head_init(&c->list);
	c->target_value = DEVQOS_LATENCY_TOLERANCE_DEFAULT_VALUE;
	c->default_value = DEVQOS_LATENCY_TOLERANCE_DEFAULT_VALUE;
	c->no_constraint_value = DEVQOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
	c->type = PM_QOS_MIN;

	INIT_LIST_HEAD(&qos->flags.list);

	SpinLockIrqSaveGuard guard(dev->power.lock);
	dev->power.qos = qos;
	return 0;
}

// The set to change, allocated on first use: -ENODEV once the device is
// being removed, or -ENOMEM.
int live_set_locked(struct device *dev)
{
	lockdep_assert_held(&dev_pm_qos_mtx);
	if (IS_ERR(dev->power.qos))
		return -ENODEV;
	if (!dev->power.qos)
		return dev_pm_qos_constraints_allocate(dev);
	return 0;
}

int __dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req, enum dev_pm_qos_req_type type,
			     s32 value)
{
	lockdep_assert_held(&dev_pm_qos_mtx);
	// The tolerance aggregate goes to the device's callback: without one
	// nobody would hear it.
	if (type == DEV_PM_QOS_LATENCY_TOLERANCE && !dev->power.set_latency_tolerance)
		return -EINVAL;
	// Refused before the request is attached: an unknown kind would
	// leave it active yet on no list.
	if (type != DEV_PM_QOS_RESUME_LATENCY && type != DEV_PM_QOS_LATENCY_TOLERANCE && type != DEV_PM_QOS_FLAGS)
		return -EINVAL;
	if (WARN(dev_pm_qos_request_active(req), "%s() called for already added request\n",
		 "dev_pm_qos_add_request"))
		return -EINVAL;
	if (const int ret = live_set_locked(dev))
		return ret;
	req->dev = dev;
	req->type = type;
	trace_dev_pm_qos_add_request(dev, type, value);
	return apply_constraint(req, PM_QOS_ADD_REQ, value);
}

int __dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value)
{
	lockdep_assert_held(&dev_pm_qos_mtx);
	if (WARN(!dev_pm_qos_request_active(req), "%s() called for unknown object\n", "dev_pm_qos_update_request"))
		return -EINVAL;
	if (IS_ERR_OR_NULL(req->dev->power.qos))
		return -ENODEV;
	s32 curr_value;
	switch (req->type) {
	case DEV_PM_QOS_RESUME_LATENCY:
	case DEV_PM_QOS_LATENCY_TOLERANCE:
		curr_value = req->data.pnode.prio;
		break;
	case DEV_PM_QOS_FLAGS:
		curr_value = req->data.flr.flags;
		break;
	default:
		return -EINVAL;
	}
	trace_dev_pm_qos_update_request(req->dev, req->type, new_value);
	if (curr_value == new_value)
		return 0;
	return apply_constraint(req, PM_QOS_UPDATE_REQ, new_value);
}

int __dev_pm_qos_remove_request(struct dev_pm_qos_request *req)
{
	lockdep_assert_held(&dev_pm_qos_mtx);
	if (WARN(!dev_pm_qos_request_active(req), "%s() called for unknown object\n", "dev_pm_qos_remove_request"))
		return -EINVAL;
	if (IS_ERR_OR_NULL(req->dev->power.qos))
		return -ENODEV;
	trace_dev_pm_qos_remove_request(req->dev, req->type, DEVQOS_DEFAULT_VALUE);
	const int ret = apply_constraint(req, PM_QOS_REMOVE_REQ, DEVQOS_DEFAULT_VALUE);
	memset(req, 0, sizeof(*req));
	return ret;
}

// Where the device keeps the user request of a type.
struct dev_pm_qos_request **user_request_slot(struct dev_pm_qos *qos, enum dev_pm_qos_req_type type)
{
	switch (type) {
	case DEV_PM_QOS_RESUME_LATENCY:
		return &qos->resume_latency_req;
	case DEV_PM_QOS_LATENCY_TOLERANCE:
		return &qos->latency_tolerance_req;
	case DEV_PM_QOS_FLAGS:
		return &qos->flags_req;
	}
	return nullptr;
}

// Removes and frees the user request of a type, if the device has one.
void __dev_pm_qos_drop_user_request(struct device *dev, enum dev_pm_qos_req_type type)
{
	lockdep_assert_held(&dev_pm_qos_mtx);
	if (IS_ERR_OR_NULL(dev->power.qos))
		return;
	struct dev_pm_qos_request **slot = user_request_slot(dev->power.qos, type);
	struct dev_pm_qos_request *req = *slot;
	if (!req)
		return;
	*slot = nullptr;
	__dev_pm_qos_remove_request(req);
	kfree(req);
}

// The files that show the user request of a type.
int add_user_files(struct device *dev, enum dev_pm_qos_req_type type)
{
	return type == DEV_PM_QOS_FLAGS ? pm_qos_sysfs_add_flags(dev) : pm_qos_sysfs_add_resume_latency(dev);
}

void remove_user_files(struct device *dev, enum dev_pm_qos_req_type type)
{
	lockdep_assert_held(&dev_pm_qos_sysfs_mtx);
	if (type == DEV_PM_QOS_FLAGS)
		pm_qos_sysfs_remove_flags(dev);
	else
		pm_qos_sysfs_remove_resume_latency(dev);
}

// Adds a request for user space, keeps it in the device's slot of its
// type and adds its files: -EEXIST when one is there already (the new one
// is dropped), or the files' error (the request is dropped again).
int expose_user_request(struct device *dev, enum dev_pm_qos_req_type type, s32 value)
{
	if (!registered(dev) || value < 0)
		return -EINVAL;
	auto *req = static_cast<struct dev_pm_qos_request *>(kzalloc(sizeof(struct dev_pm_qos_request), GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	const int ret = dev_pm_qos_add_request(dev, req, type, value);
	if (ret < 0) {
		kfree(req);
		return ret;
	}
	MutexGuard sysfs_guard(dev_pm_qos_sysfs_mtx);
	{
		MutexGuard guard(dev_pm_qos_mtx);
		if (IS_ERR_OR_NULL(dev->power.qos)) {
			// Removal came between: it has already taken the request off.
			kfree(req);
			return -ENODEV;
		}
		struct dev_pm_qos_request **slot = user_request_slot(dev->power.qos, type);
		if (*slot) {
			__dev_pm_qos_remove_request(req);
			kfree(req);
			return -EEXIST;
		}
		*slot = req;
	}
	// Outside dev_pm_qos_mtx: a failed add removes the files it made,
	// which waits for writers that may be waiting for that mutex. The
	// sysfs mutex keeps hiding and removal out meanwhile.
	if (const int ret = add_user_files(dev, type)) {
		MutexGuard guard(dev_pm_qos_mtx);
		__dev_pm_qos_drop_user_request(dev, type);
		return ret;
	}
	return 0;
}

// Removes the files of a user request, then the request.
void hide_user_request(struct device *dev, enum dev_pm_qos_req_type type)
{
	MutexGuard sysfs_guard(dev_pm_qos_sysfs_mtx);
	remove_user_files(dev, type);
	MutexGuard guard(dev_pm_qos_mtx);
	__dev_pm_qos_drop_user_request(dev, type);
}

} // namespace

extern "C" {

s32 __dev_pm_qos_read_value(struct device *dev)
{
	struct dev_pm_qos *qos = dev->power.qos;
	return IS_ERR_OR_NULL(qos) ? 0 : pm_qos_read_value(&qos->resume_latency);
}

s32 dev_pm_qos_read_value(struct device *dev)
{
	SpinLockIrqSaveGuard guard(dev->power.lock);
	return __dev_pm_qos_read_value(dev);
}

enum pm_qos_flags_status __dev_pm_qos_flags(struct device *dev, s32 mask)
{
	struct dev_pm_qos *qos = dev->power.qos;
	if (IS_ERR_OR_NULL(qos) || list_empty(&qos->flags.list))
		return PM_QOS_FLAGS_UNDEFINED;
	return pm_qos_rules::flags_status(qos->flags.effective_flags, mask);
}

enum pm_qos_flags_status dev_pm_qos_flags(struct device *dev, s32 mask)
{
	SpinLockIrqSaveGuard guard(dev->power.lock);
	return __dev_pm_qos_flags(dev, mask);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_flags);

int dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req, enum dev_pm_qos_req_type type,
			   s32 value)
{
	if (!dev || !req)
		return -EINVAL;
	MutexGuard guard(dev_pm_qos_mtx);
	return __dev_pm_qos_add_request(dev, req, type, value);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_add_request);

int dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value)
{
	if (!req)
		return -EINVAL;
	MutexGuard guard(dev_pm_qos_mtx);
	return __dev_pm_qos_update_request(req, new_value);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_update_request);

int dev_pm_qos_remove_request(struct dev_pm_qos_request *req)
{
	if (!req)
		return -EINVAL;
	MutexGuard guard(dev_pm_qos_mtx);
	return __dev_pm_qos_remove_request(req);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_remove_request);

int dev_pm_qos_add_ancestor_request(struct device *dev, struct dev_pm_qos_request *req,
				    enum dev_pm_qos_req_type type, s32 value)
{
	if (!dev || !req)
		return -EINVAL;
	struct device *ancestor = dev->parent;
	switch (type) {
	case DEV_PM_QOS_RESUME_LATENCY:
		while (ancestor && !ancestor->power.ignore_children)
			ancestor = ancestor->parent;
		break;
	case DEV_PM_QOS_LATENCY_TOLERANCE:
		while (ancestor && !ancestor->power.set_latency_tolerance)
			ancestor = ancestor->parent;
		break;
	default:
		ancestor = nullptr;
		break;
	}
	// A request that was already active stays as it is: clearing its
	// device would strand its node on a list nobody could take it off.
	const bool was_active = dev_pm_qos_request_active(req);
	const int ret = ancestor ? dev_pm_qos_add_request(ancestor, req, type, value) : -ENODEV;
	if (ret < 0 && !was_active)
		req->dev = nullptr;
	return ret;
}
EXPORT_SYMBOL_GPL(dev_pm_qos_add_ancestor_request);

int dev_pm_qos_add_notifier(struct device *dev, struct notifier_block *notifier)
{
	MutexGuard guard(dev_pm_qos_mtx);
	if (const int ret = live_set_locked(dev))
		return ret;
	return blocking_notifier_chain_register(dev->power.qos->resume_latency.notifiers, notifier);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_add_notifier);

int dev_pm_qos_remove_notifier(struct device *dev, struct notifier_block *notifier)
{
	MutexGuard guard(dev_pm_qos_mtx);
	if (IS_ERR_OR_NULL(dev->power.qos))
		return 0;
	return blocking_notifier_chain_unregister(dev->power.qos->resume_latency.notifiers, notifier);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_remove_notifier);

int dev_pm_qos_add_global_notifier(struct notifier_block *notifier)
{
	return blocking_notifier_chain_register(&dev_pm_notifiers, notifier);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_add_global_notifier);

int dev_pm_qos_remove_global_notifier(struct notifier_block *notifier)
{
	return blocking_notifier_chain_unregister(&dev_pm_notifiers, notifier);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_remove_global_notifier);

int dev_pm_qos_update_flags(struct device *dev, s32 mask, bool set)
{
	RuntimeResumed resumed(dev);
	MutexGuard guard(dev_pm_qos_mtx);
	if (IS_ERR_OR_NULL(dev->power.qos) || !dev->power.qos->flags_req)
		return -EINVAL;
	struct dev_pm_qos_request *req = dev->power.qos->flags_req;
	return __dev_pm_qos_update_request(req, pm_qos_rules::changed_flags(req->data.flr.flags, mask, set));
}

int dev_pm_qos_expose_latency_limit(struct device *dev, s32 value)
{
	return expose_user_request(dev, DEV_PM_QOS_RESUME_LATENCY, value);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_expose_latency_limit);

void dev_pm_qos_hide_latency_limit(struct device *dev) { hide_user_request(dev, DEV_PM_QOS_RESUME_LATENCY); }
EXPORT_SYMBOL_GPL(dev_pm_qos_hide_latency_limit);

int dev_pm_qos_expose_flags(struct device *dev, s32 value)
{
	RuntimeResumed resumed(dev);
	return expose_user_request(dev, DEV_PM_QOS_FLAGS, value);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_expose_flags);

void dev_pm_qos_hide_flags(struct device *dev)
{
	RuntimeResumed resumed(dev);
	hide_user_request(dev, DEV_PM_QOS_FLAGS);
}
EXPORT_SYMBOL_GPL(dev_pm_qos_hide_flags);

s32 dev_pm_qos_get_user_latency_tolerance(struct device *dev)
{
	MutexGuard guard(dev_pm_qos_mtx);
	struct dev_pm_qos *qos = dev->power.qos;
	if (IS_ERR_OR_NULL(qos) || !qos->latency_tolerance_req)
		return DEVQOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
	return qos->latency_tolerance_req->data.pnode.prio;
}

int dev_pm_qos_update_user_latency_tolerance(struct device *dev, s32 val)
{
	MutexGuard guard(dev_pm_qos_mtx);
	struct dev_pm_qos *qos = dev->power.qos;
	if (!IS_ERR_OR_NULL(qos) && qos->latency_tolerance_req) {
		if (val < 0) {
			__dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_LATENCY_TOLERANCE);
			return 0;
		}
		return __dev_pm_qos_update_request(qos->latency_tolerance_req, val);
	}
	if (val < 0)
		return -EINVAL;
	auto *req = static_cast<struct dev_pm_qos_request *>(kzalloc(sizeof(struct dev_pm_qos_request), GFP_KERNEL));
	if (!req)
		return -ENOMEM;
	const int ret = __dev_pm_qos_add_request(dev, req, DEV_PM_QOS_LATENCY_TOLERANCE, val);
	if (ret < 0) {
		kfree(req);
		return ret;
	}
	dev->power.qos->latency_tolerance_req = req;
	return ret;
}

void dev_pm_qos_constraints_destroy(struct device *dev)
{
	MutexGuard sysfs_guard(dev_pm_qos_sysfs_mtx);
	remove_user_files(dev, DEV_PM_QOS_RESUME_LATENCY);
	remove_user_files(dev, DEV_PM_QOS_FLAGS);
	MutexGuard guard(dev_pm_qos_mtx);
	// The user requests are this file's own allocations: free them, the
	// tolerance one included, before the drivers' requests are cleared.
	__dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_RESUME_LATENCY);
	__dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_FLAGS);
	__dev_pm_qos_drop_user_request(dev, DEV_PM_QOS_LATENCY_TOLERANCE);

	struct dev_pm_qos *qos = dev->power.qos;
	if (IS_ERR(qos))
		return;
	if (!qos) {
		// Never used: still closed to new requests, or a set allocated
		// now would outlive the device.
		SpinLockIrqSaveGuard lock_guard(dev->power.lock);
		dev->power.qos = static_cast<struct dev_pm_qos *>(ERR_PTR(-ENODEV));
		return;
	}

	// What drivers still hold is taken off and left inactive.
	struct pm_qos_constraints *const lists[] = {&qos->resume_latency, &qos->latency_tolerance};
	for (struct pm_qos_constraints *c : lists) {
		struct plist_node *node, *next;
		plist_for_each_safe(node, next, &c->list) {
			auto *req = container_of(node, struct dev_pm_qos_request, data.pnode);
			apply_constraint(req, PM_QOS_REMOVE_REQ, DEVQOS_DEFAULT_VALUE);
			memset(req, 0, sizeof(*req));
		}
	}
	struct pm_qos_flags_request *flr, *next_flr;
	list_for_each_entry_safe(flr, next_flr, &qos->flags.list, node) {
		auto *req = container_of(flr, struct dev_pm_qos_request, data.flr);
		apply_constraint(req, PM_QOS_REMOVE_REQ, DEVQOS_DEFAULT_VALUE);
		memset(req, 0, sizeof(*req));
	}

	{
		SpinLockIrqSaveGuard lock_guard(dev->power.lock);
		dev->power.qos = static_cast<struct dev_pm_qos *>(ERR_PTR(-ENODEV));
	}
	kfree(qos->resume_latency.notifiers);
	kfree(qos);
}

} // extern "C"
