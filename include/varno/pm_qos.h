// Power-management quality of service: limits that power saving must
// respect. Each class (and each constraint kind of a device) keeps a
// priority list of requests whose smallest or largest value is the
// target; the flags variant ORs the flag words of its requests.
#pragma once

#include <varno/list.h>
#include <varno/plist.h>
#include <varno/pm_qos_rules.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct device;
struct notifier_block;
struct blocking_notifier_head;
struct miscdevice;

// One aggregation list. Changes and the aggregate's computation run under
// pm_qos_lock; `target_value` is also read without it (one aligned word).
struct pm_qos_constraints {
	struct plist_head list; // requests, ascending by value
	s32 target_value;	// the current aggregate
	s32 default_value;	// stands for a request of -1
	s32 no_constraint_value; // the target with no requests
	enum pm_qos_type type;
	struct blocking_notifier_head *notifiers; // told the new target; may be null
};

// A flag set: the OR of its requests' words. Under pm_qos_lock.
struct pm_qos_flags {
	struct list_head list; // of pm_qos_flags_request
	s32 effective_flags;
};

struct pm_qos_flags_request {
	struct list_head node;
	s32 flags;
};

// A request on a class. Inactive (all zero) until added and again after
// removal; `work` returns it to the default after a timed update.
struct pm_qos_request {
	struct plist_node node; // its priority is the requested value
	int pm_qos_class;	// 0: not active
	struct delayed_work work;
};

struct pm_qos_object {
	struct pm_qos_constraints *constraints;
	struct miscdevice *pm_qos_power_miscdev;
	const char *name;
};

// A device's constraints, allocated on first use and hung on its
// `power.qos`. The three user requests exist only while user space holds
// them through the device's power files.
struct dev_pm_qos {
	struct pm_qos_constraints resume_latency;
	struct pm_qos_constraints latency_tolerance;
	struct pm_qos_flags flags;
	struct dev_pm_qos_request *resume_latency_req;
	struct dev_pm_qos_request *latency_tolerance_req;
	struct dev_pm_qos_request *flags_req;
};

// A request on one device: active exactly while `dev` is set.
struct dev_pm_qos_request {
	enum dev_pm_qos_req_type type;
	union {
		struct plist_node pnode;
		struct pm_qos_flags_request flr;
	} data;
	struct device *dev;
};

extern "C" {
// The list engine: 1 when the aggregate changed (the chain has then been
// told the new one), else 0.
int pm_qos_update_target(struct pm_qos_constraints *c, struct plist_node *node,
			 enum pm_qos_req_action action, int value);
// The flags engine: whether the effective flags changed.
bool pm_qos_update_flags(struct pm_qos_flags *pqf, struct pm_qos_flags_request *req,
			 enum pm_qos_req_action action, s32 val);
s32 pm_qos_read_value(struct pm_qos_constraints *c);

// Requests on the classes.
int pm_qos_request(int pm_qos_class);
int pm_qos_request_active(struct pm_qos_request *req);
void pm_qos_add_request(struct pm_qos_request *req, int pm_qos_class, s32 value);
void pm_qos_update_request(struct pm_qos_request *req, s32 new_value);
void pm_qos_update_request_timeout(struct pm_qos_request *req, s32 new_value, unsigned long timeout_us);
void pm_qos_remove_request(struct pm_qos_request *req);
int pm_qos_add_notifier(int pm_qos_class, struct notifier_block *notifier);
int pm_qos_remove_notifier(int pm_qos_class, struct notifier_block *notifier);

// Per-device constraints.
// The device's resume-latency aggregate; 0 when it has no live set. The
// plain form is for callers holding the device's power lock.
s32 __dev_pm_qos_read_value(struct device *dev);
s32 dev_pm_qos_read_value(struct device *dev);
enum pm_qos_flags_status __dev_pm_qos_flags(struct device *dev, s32 mask);
enum pm_qos_flags_status dev_pm_qos_flags(struct device *dev, s32 mask);
int dev_pm_qos_add_request(struct device *dev, struct dev_pm_qos_request *req,
			   enum dev_pm_qos_req_type type, s32 value);
int dev_pm_qos_update_request(struct dev_pm_qos_request *req, s32 new_value);
int dev_pm_qos_remove_request(struct dev_pm_qos_request *req);
int dev_pm_qos_add_ancestor_request(struct device *dev, struct dev_pm_qos_request *req,
				    enum dev_pm_qos_req_type type, s32 value);
int dev_pm_qos_add_notifier(struct device *dev, struct notifier_block *notifier);
int dev_pm_qos_remove_notifier(struct device *dev, struct notifier_block *notifier);
int dev_pm_qos_add_global_notifier(struct notifier_block *notifier);
int dev_pm_qos_remove_global_notifier(struct notifier_block *notifier);
int dev_pm_qos_update_flags(struct device *dev, s32 mask, bool set);
int dev_pm_qos_expose_latency_limit(struct device *dev, s32 value);
void dev_pm_qos_hide_latency_limit(struct device *dev);
int dev_pm_qos_expose_flags(struct device *dev, s32 value);
void dev_pm_qos_hide_flags(struct device *dev);
s32 dev_pm_qos_get_user_latency_tolerance(struct device *dev);
int dev_pm_qos_update_user_latency_tolerance(struct device *dev, s32 val);
// Retires the device's set when it is removed: later calls get -ENODEV.
void dev_pm_qos_constraints_destroy(struct device *dev);
}
