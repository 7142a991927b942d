// The audit rules: the system-call classes the architecture registers at
// start-up, the conversion of a rule between its wire and kernel forms,
// the rule sets with their addition, deletion and listing, and the
// record-type and user-message filters.
//
// Lock order: audit_cmd_mutex, then audit_filter_mutex. The filters read
// the lists under RCU alone; a rule leaves them in RCU fashion and is
// freed after a grace period.
#include "audit.h"

#include <asm/audit_classes.h>
#include <varno/kernel.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/kthread.h>
#include <varno/lockdep.h>
#include <varno/mutex.h>
#include <varno/net_namespace.h>
#include <varno/netlink.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/skbuff.h>
#include <varno/sock.h>
#include <varno/string.h>
#include <varno/user_namespace.h>

#include <varno/audit.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/slab.h>
#include <varno/spinlock.h>

namespace {
// Written once per class at start-up; read without a lock afterwards. The
// lock only orders two registrations of the same class.
constinit DEFINE_SPINLOCK(audit_classes_lock);
constinit u32 *classes[AUDIT_SYSCALL_CLASSES];
} // namespace

extern "C" int audit_register_class(int cls, const u32 *list)
{
	if (cls < 0 || cls >= AUDIT_SYSCALL_CLASSES)
		return -EINVAL;
	auto *mask = static_cast<u32 *>(kcalloc(AUDIT_BITMASK_SIZE, sizeof(u32), GFP_KERNEL));
	if (!mask)
		return -ENOMEM;
	int err = audit_class_fill(mask, list);
	if (!err) {
		SpinLockGuard guard(audit_classes_lock);
		if (classes[cls]) {
			err = -EINVAL;
		} else {
			__atomic_store_n(&classes[cls], mask, __ATOMIC_RELEASE);
			mask = nullptr;
		}
	}
	kfree(mask);
	return err;
}

extern "C" int audit_match_class(int cls, unsigned int syscall)
{
	if (cls < 0 || cls >= AUDIT_SYSCALL_CLASSES)
		return 0;
	const u32 *mask = __atomic_load_n(&classes[cls], __ATOMIC_ACQUIRE);
	return mask && audit_class_has(mask, syscall);
}

using auditfilter_rules::AuditOp;

constinit struct list_head audit_filter_list[AUDIT_NR_FILTERS] = {
	LIST_HEAD_INIT(audit_filter_list[0]),
	LIST_HEAD_INIT(audit_filter_list[1]),
	LIST_HEAD_INIT(audit_filter_list[2]),
	LIST_HEAD_INIT(audit_filter_list[3]),
	LIST_HEAD_INIT(audit_filter_list[4]),
	LIST_HEAD_INIT(audit_filter_list[5])};
constinit struct list_head audit_inode_hash[AUDIT_INODE_BUCKETS] = {
	LIST_HEAD_INIT(audit_inode_hash[0]), LIST_HEAD_INIT(audit_inode_hash[1]), LIST_HEAD_INIT(audit_inode_hash[2]), LIST_HEAD_INIT(audit_inode_hash[3]), LIST_HEAD_INIT(audit_inode_hash[4]), LIST_HEAD_INIT(audit_inode_hash[5]), LIST_HEAD_INIT(audit_inode_hash[6]), LIST_HEAD_INIT(audit_inode_hash[7]), LIST_HEAD_INIT(audit_inode_hash[8]), LIST_HEAD_INIT(audit_inode_hash[9]), LIST_HEAD_INIT(audit_inode_hash[10]), LIST_HEAD_INIT(audit_inode_hash[11]), LIST_HEAD_INIT(audit_inode_hash[12]), LIST_HEAD_INIT(audit_inode_hash[13]), LIST_HEAD_INIT(audit_inode_hash[14]), LIST_HEAD_INIT(audit_inode_hash[15]), LIST_HEAD_INIT(audit_inode_hash[16]), LIST_HEAD_INIT(audit_inode_hash[17]), LIST_HEAD_INIT(audit_inode_hash[18]), LIST_HEAD_INIT(audit_inode_hash[19]), LIST_HEAD_INIT(audit_inode_hash[20]), LIST_HEAD_INIT(audit_inode_hash[21]), LIST_HEAD_INIT(audit_inode_hash[22]), LIST_HEAD_INIT(audit_inode_hash[23]), LIST_HEAD_INIT(audit_inode_hash[24]), LIST_HEAD_INIT(audit_inode_hash[25]), LIST_HEAD_INIT(audit_inode_hash[26]), LIST_HEAD_INIT(audit_inode_hash[27]), LIST_HEAD_INIT(audit_inode_hash[28]), LIST_HEAD_INIT(audit_inode_hash[29]), LIST_HEAD_INIT(audit_inode_hash[30]), LIST_HEAD_INIT(audit_inode_hash[31])};
constinit struct list_head audit_rules_list[AUDIT_NR_FILTERS] = {
	LIST_HEAD_INIT(audit_rules_list[0]),
	LIST_HEAD_INIT(audit_rules_list[1]),
	LIST_HEAD_INIT(audit_rules_list[2]),
	LIST_HEAD_INIT(audit_rules_list[3]),
	LIST_HEAD_INIT(audit_rules_list[4]),
	LIST_HEAD_INIT(audit_rules_list[5])};
constinit DEFINE_MUTEX(audit_filter_mutex);
constinit int audit_n_rules = 0; // audit_filter_mutex
constinit int audit_signals = 0; // audit_filter_mutex

namespace {

// Exit-list priorities: prepended rules count up from prio_high, the
// others down from prio_low. Under audit_filter_mutex.
constinit u64 prio_high = 9223372036854775806ULL;
constinit u64 prio_low = 9223372036854775807ULL;

const u32 *class_mask(int cls)
{
	return __atomic_load_n(&classes[cls], __ATOMIC_ACQUIRE);
}

void audit_free_lsm_field(struct audit_field *f)
{
	if (!auditfilter_rules::audit_is_lsm_field(f->type))
		return;
	kfree(f->lsm_str);
	if (f->lsm_rule)
		security_audit_rule_free(f->lsm_rule);
	f->lsm_str = nullptr;
	f->lsm_rule = nullptr;
}

void audit_free_rule(struct audit_entry *e)
{
	if (!e)
		return;
	struct audit_krule *r = &e->rule;
	if (r->fields) {
		for (u32 i = 0; i < r->field_count; i++)
			audit_free_lsm_field(&r->fields[i]);
	}
	if (r->watch)
		audit_put_watch(r->watch);
	kfree(r->fields);
	kfree(r->filterkey);
	kfree(e);
}

// A rule under construction, freed unless it is released to a list.
class EntryOwner {
public:
	explicit EntryOwner(struct audit_entry *e) : e_(e) {}
	~EntryOwner() { audit_free_rule(e_); }
	EntryOwner(const EntryOwner &) = delete;
	EntryOwner &operator=(const EntryOwner &) = delete;
	struct audit_entry *get() const { return e_; }
	struct audit_entry *release()
	{
		struct audit_entry *e = e_;
		e_ = nullptr;
		return e;
	}

private:
	struct audit_entry *e_;
};

struct audit_entry *audit_init_entry(u32 field_count)
{
	auto *e = static_cast<struct audit_entry *>(kzalloc(sizeof(struct audit_entry), GFP_KERNEL));
	if (!e)
		return nullptr;
	e->rule.fields = static_cast<struct audit_field *>(kcalloc(field_count ? field_count : 1,
								   sizeof(struct audit_field), GFP_KERNEL));
	if (!e->rule.fields) {
		kfree(e);
		return nullptr;
	}
	INIT_LIST_HEAD(&e->rule.rlist);
	INIT_LIST_HEAD(&e->rule.list);
	return e;
}

// A matcher for a security field from its label. A label the module does
// not know yet is kept without a matcher: a later policy may define it.
int audit_lsm_field_init(struct audit_field *f)
{
	f->lsm_rule = nullptr;
	const int err = security_audit_rule_init(f->type, static_cast<u32>(f->op), f->lsm_str, &f->lsm_rule);
	if (err == -EINVAL) {
		pr_warn("auditfilter: audit rule for LSM '%s' is invalid\n", f->lsm_str);
		f->lsm_rule = nullptr;
		return 0;
	}
	return err;
}

// The inode-number field: only one per rule, and none with a watch or a
// tree (the list and operator were checked with the field).
int audit_to_inode(struct audit_krule *krule, struct audit_field *f)
{
	if (krule->listnr != AUDIT_FILTER_EXIT || krule->inode_f || krule->watch || krule->tree ||
	    (f->op != AuditOp::Audit_equal && f->op != AuditOp::Audit_not_equal))
		return -EINVAL;
	krule->inode_f = f;
	return 0;
}

// One field of a wire rule into the kernel form; string values are taken
// from *bufp.
int audit_field_from_data(struct audit_krule *krule, const struct audit_rule_data *data, u32 i, const char **bufp,
			  size_t *remain)
{
	struct audit_field *f = &krule->fields[i];
	const AuditOp op = auditfilter_rules::audit_to_op(data->fieldflags[i]);
	if (op == AuditOp::Audit_bad)
		return -EINVAL;
	f->op = op;
	f->type = data->fields[i];
	f->val = data->values[i];
	f->uid = INVALID_UID;
	f->gid = INVALID_GID;
	f->lsm_str = nullptr;
	f->lsm_rule = nullptr;
	if (auditfilter_rules::audit_loginuid_old_form(f->type, f->val)) {
		f->type = AUDIT_LOGINUID_SET;
		f->val = 0;
		krule->pflags |= auditfilter_rules::AUDIT_LOGINUID_LEGACY;
	}
	if (int err = auditfilter_rules::audit_field_valid(krule->listnr, f->type, op, f->val))
		return err;
	if (auditfilter_rules::audit_is_uid_field(f->type)) {
		f->uid = make_kuid(current_user_ns(), f->val);
		return uid_valid(f->uid) ? 0 : -EINVAL;
	}
	if (auditfilter_rules::audit_is_gid_field(f->type)) {
		f->gid = make_kgid(current_user_ns(), f->val);
		return gid_valid(f->gid) ? 0 : -EINVAL;
	}
	if (auditfilter_rules::audit_is_lsm_field(f->type)) {
		char *str = audit_unpack_string(bufp, remain, f->val);
		if (IS_ERR(str))
			return static_cast<int>(PTR_ERR(str));
		krule->buflen += f->val;
		f->lsm_str = str;
		return audit_lsm_field_init(f);
	}
	switch (f->type) {
	case AUDIT_ARCH:
		krule->arch_f = f;
		return 0;
	case AUDIT_WATCH: {
		char *str = audit_unpack_string(bufp, remain, f->val);
		if (IS_ERR(str))
			return static_cast<int>(PTR_ERR(str));
		if (int err = audit_to_watch(krule, str, static_cast<int>(f->val), f->op)) {
			kfree(str);
			return err;
		}
		krule->buflen += f->val;
		return 0;
	}
	case AUDIT_DIR: {
		char *str = audit_unpack_string(bufp, remain, f->val);
		if (IS_ERR(str))
			return static_cast<int>(PTR_ERR(str));
		// The tree keeps its own copy of the path.
		const int err = audit_make_tree(krule, str, f->op);
		kfree(str);
		if (err)
			return err;
		krule->buflen += f->val;
		return 0;
	}
	case AUDIT_INODE:
		return audit_to_inode(krule, f);
	case AUDIT_FILTERKEY: {
		if (krule->filterkey)
			return -EINVAL;
		char *str = audit_unpack_string(bufp, remain, f->val);
		if (IS_ERR(str))
			return static_cast<int>(PTR_ERR(str));
		krule->buflen += f->val;
		krule->filterkey = str;
		return 0;
	}
	default:
		return 0;
	}
}

// The string a string field of a loaded rule lists back.
const char *audit_field_string(const struct audit_krule *krule, const struct audit_field *f)
{
	if (auditfilter_rules::audit_is_lsm_field(f->type))
		return f->lsm_str;
	if (f->type == AUDIT_FILTERKEY)
		return krule->filterkey;
	if (f->type == AUDIT_WATCH && krule->watch)
		return audit_watch_path(krule->watch);
	if (f->type == AUDIT_DIR && krule->tree)
		return audit_tree_path(krule->tree);
	return nullptr;
}

bool audit_same_string(const char *a, const char *b)
{
	if (!a || !b)
		return a == b;
	return !strcmp(a, b);
}

// The list or bucket a rule is placed on.
struct list_head *audit_rule_home(const struct audit_krule *r)
{
	if (r->inode_f)
		return &audit_inode_hash[audit_hash_ino(r->inode_f->val)];
	return &audit_filter_list[r->listnr];
}

// The loaded rule equal to entry's, or none. Under audit_filter_mutex.
struct audit_entry *audit_find_rule(const struct audit_entry *entry, struct list_head **list)
{
	lockdep_assert_held(&audit_filter_mutex);
	struct audit_entry *e;
	if (entry->rule.watch) {
		// The inode of a new watch is not known yet: every bucket may
		// hold its equal.
		for (int h = 0; h < AUDIT_INODE_BUCKETS; h++) {
			list_for_each_entry(e, &audit_inode_hash[h], list) {
				if (!audit_compare_rule(&entry->rule, &e->rule)) {
					*list = &audit_inode_hash[h];
					return e;
				}
			}
		}
		*list = nullptr;
		return nullptr;
	}
	struct list_head *home = audit_rule_home(&entry->rule);
	*list = home;
	list_for_each_entry(e, home, list) {
		if (!audit_compare_rule(&entry->rule, &e->rule))
			return e;
	}
	return nullptr;
}

// Whether the rule's mask shares a call with the class.
bool audit_mask_has_class(const struct audit_krule *r, int cls)
{
	const u32 *mask = class_mask(cls);
	if (!mask)
		return false;
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++) {
		if (r->mask[i] & mask[i])
			return true;
	}
	return false;
}

int audit_add_rule(struct audit_entry *entry)
{
	// A watch's directory, put after the mutex is let go (declared before
	// the guard, so released after it): its last put may be a lazily
	// unmounted mount's, whose unmount handlers take the mutex.
	struct path watch_dir = {};
	PathGuard put_watch_dir(watch_dir);
	MutexGuard guard(audit_filter_mutex);
	struct audit_krule *r = &entry->rule;
	struct list_head *list;
	if (audit_find_rule(entry, &list)) {
		if (r->watch)
			audit_put_watch(r->watch); // the initial reference: never attached
		if (r->tree)
			audit_put_tree(r->tree); // never placed
		return -EEXIST;
	}
	if (r->watch) {
		if (int err = audit_add_watch(r, &list, guard, &watch_dir))
			return err;
	}
	// A loaded rule holds no reference on its tree: the tree lives while
	// it is listed or owns chunks, and kills its rules when it dies.
	if (r->tree) {
		if (int err = audit_add_tree_rule(r, guard))
			return err;
	}
	if (r->listnr == AUDIT_FILTER_EXIT)
		r->prio = r->flags & AUDIT_FILTER_PREPEND ? ++prio_high : --prio_low;
	else
		r->prio = ~0ULL;
	if (r->flags & AUDIT_FILTER_PREPEND) {
		list_add(&r->list, &audit_rules_list[r->listnr]);
		list_add_rcu(&entry->list, list);
		r->flags &= ~static_cast<u32>(AUDIT_FILTER_PREPEND);
	} else {
		list_add_tail(&r->list, &audit_rules_list[r->listnr]);
		list_add_tail_rcu(&entry->list, list);
	}
	if (r->listnr != AUDIT_FILTER_USER && r->listnr != AUDIT_FILTER_TYPE) {
		audit_n_rules++;
		if (audit_match_signal(entry))
			audit_signals++;
	}
	return 0;
}

int audit_del_rule(const struct audit_entry *entry)
{
	MutexGuard guard(audit_filter_mutex);
	struct list_head *list;
	struct audit_entry *e = audit_find_rule(entry, &list);
	// The request's own watch and tree were never placed.
	if (entry->rule.watch)
		audit_put_watch(entry->rule.watch);
	if (entry->rule.tree)
		audit_put_tree(entry->rule.tree);
	if (!e)
		return -ENOENT;
	if (e->rule.watch)
		audit_remove_watch_rule(&e->rule);
	if (e->rule.tree)
		audit_remove_tree_rule(&e->rule);
	list_del_rcu(&e->list);
	list_del(&e->rule.list);
	call_rcu(&e->rcu, audit_free_rule_rcu);
	// Judged on the request, as on addition: the two rules are equal.
	if (entry->rule.listnr != AUDIT_FILTER_USER && entry->rule.listnr != AUDIT_FILTER_TYPE) {
		audit_n_rules--;
		if (audit_match_signal(entry))
			audit_signals--;
	}
	return 0;
}

void audit_log_rule_change(const char *action, const struct audit_krule *rule, int res)
{
	if (!audit_enabled)
		return;
	struct audit_buffer *ab = audit_log_start(nullptr, GFP_KERNEL, AUDIT_CONFIG_CHANGE);
	if (!ab)
		return;
	// The record opens with the caller's identity: no blank before it.
	audit_log_format(ab, "auid=%u ses=%u", from_kuid(&init_user_ns, audit_get_loginuid(current)),
			 audit_get_sessionid(current));
	audit_log_task_context(ab);
	audit_log_format(ab, " op=");
	audit_log_string(ab, action);
	audit_log_key(ab, rule->filterkey);
	audit_log_format(ab, " list=%d res=%d", static_cast<int>(rule->listnr), res);
	audit_log_end(ab);
}

// The packets of one listing, sent in order to the requester's port.
struct audit_netlink_list {
	u32 portid;
	struct net *net; // a reference
	struct sk_buff_head q;
};

int audit_send_list(void *arg)
{
	auto *dest = static_cast<struct audit_netlink_list *>(arg);
	{
		// Waits for the request and its acknowledgement to be finished.
		MutexGuard wait_for_request(audit_cmd_mutex);
	}
	while (struct sk_buff *skb = skb_dequeue(&dest->q)) {
		if (struct sock *sk = audit_get_sk(dest->net))
			netlink_unicast(sk, skb, dest->portid, 0);
		else
			kfree_skb(skb);
	}
	put_net(dest->net);
	kfree(dest);
	return 0;
}

// The rules in listing order, queued on dest, then the end of the
// multi-part listing.
void audit_list_rules(u32 portid, u32 seq, struct sk_buff_head *q)
{
	MutexGuard guard(audit_filter_mutex);
	for (int i = 0; i < AUDIT_NR_FILTERS; i++) {
		struct audit_krule *r;
		list_for_each_entry(r, &audit_rules_list[i], list) {
			struct audit_rule_data *data = audit_krule_to_data(r);
			if (!data)
				break;
			struct sk_buff *skb =
				audit_make_reply(portid, seq, AUDIT_LIST_RULES, 0, 1, data,
						 static_cast<int>(sizeof(struct audit_rule_data) + data->buflen));
			if (skb)
				skb_queue_tail(q, skb);
			kfree(data);
		}
	}
	if (struct sk_buff *skb = audit_make_reply(portid, seq, AUDIT_LIST_RULES, 1, 1, nullptr, 0))
		skb_queue_tail(q, skb);
}

// A rule whose security fields are re-made after a policy load, in place
// on all its lists. Under audit_filter_mutex.
int update_lsm_rule(struct audit_krule *r)
{
	lockdep_assert_held(&audit_filter_mutex);
	if (!security_audit_rule_known(r))
		return 0;
	struct audit_entry *entry = container_of(r, struct audit_entry, rule);
	struct audit_entry *nentry = audit_dupe_rule(r);
	int err = 0;
	if (IS_ERR(nentry)) {
		err = static_cast<int>(PTR_ERR(nentry));
		audit_panic("error updating LSM filters");
		if (r->watch)
			audit_remove_watch_rule(r);
		if (r->tree)
			audit_remove_tree_rule(r);
		audit_unlist_rule(entry);
	} else {
		if (r->watch || r->tree)
			list_replace_init(&r->rlist, &nentry->rule.rlist);
		list_replace_rcu(&entry->list, &nentry->list);
		list_replace(&r->list, &nentry->rule.list);
	}
	call_rcu(&entry->rcu, audit_free_rule_rcu);
	return err;
}

} // namespace

void audit_unlist_rule(struct audit_entry *entry)
{
	lockdep_assert_held(&audit_filter_mutex);
	const struct audit_krule *r = &entry->rule;
	list_del_rcu(&entry->list);
	list_del(&entry->rule.list);
	if (r->listnr != AUDIT_FILTER_USER && r->listnr != AUDIT_FILTER_TYPE) {
		audit_n_rules--;
		if (audit_match_signal(entry))
			audit_signals--;
	}
}

char *audit_unpack_string(const char **bufp, size_t *remain, size_t len)
{
	if (int err = auditfilter_rules::audit_unpack_check(bufp && *bufp, *remain, len))
		return ERR_PTR<char>(err);
	auto *str = static_cast<char *>(kmalloc(len + 1, GFP_KERNEL));
	if (!str)
		return ERR_PTR<char>(-ENOMEM);
	memcpy(str, *bufp, len);
	str[len] = '\0';
	*bufp += len;
	*remain -= len;
	return str;
}

struct audit_entry *audit_data_to_entry(const struct audit_rule_data *data, size_t datasz)
{
	if (datasz < AUDIT_RULE_DATA_MIN)
		return ERR_PTR<struct audit_entry>(-EINVAL);
	bool deprecated = false;
	const int listnr = auditfilter_rules::audit_rule_header(data->flags, data->action, data->field_count, deprecated);
	if (deprecated)
		pr_err("auditfilter: AUDIT_POSSIBLE is deprecated\n");
	if (listnr < 0)
		return ERR_PTR<struct audit_entry>(listnr);
	EntryOwner owner(audit_init_entry(data->field_count));
	if (!owner.get())
		return ERR_PTR<struct audit_entry>(-ENOMEM);
	struct audit_krule *krule = &owner.get()->rule;
	krule->flags = data->flags & AUDIT_FILTER_PREPEND;
	krule->listnr = static_cast<u32>(listnr);
	krule->action = data->action;
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		krule->mask[i] = data->mask[i];
	auditfilter_rules::audit_expand_classes(krule->mask, class_mask);
	krule->vers_ops = 2;
	const char *bufp = data->buf;
	size_t remain = datasz - AUDIT_RULE_DATA_MIN;
	// Fields are counted as they are filled, so that a refusal frees
	// exactly the strings taken.
	const u32 count = data->field_count;
	for (u32 i = 0; i < count; i++) {
		krule->field_count = i + 1;
		if (int err = audit_field_from_data(krule, data, i, &bufp, &remain)) {
			// The watch's initial reference goes with the rule's;
			// the tree was never placed.
			if (krule->watch)
				audit_put_watch(krule->watch);
			if (krule->tree)
				audit_put_tree(krule->tree);
			return ERR_PTR<struct audit_entry>(err);
		}
	}
	if (krule->inode_f && krule->inode_f->op == AuditOp::Audit_not_equal)
		krule->inode_f = nullptr;
	return owner.release();
}

struct audit_rule_data *audit_krule_to_data(const struct audit_krule *krule)
{
	const size_t size = sizeof(struct audit_rule_data) + krule->buflen;
	auto *data = static_cast<struct audit_rule_data *>(kzalloc(size, GFP_KERNEL));
	if (!data)
		return nullptr;
	data->flags = krule->flags | krule->listnr;
	data->action = krule->action;
	data->field_count = krule->field_count;
	char *bufp = data->buf;
	for (u32 i = 0; i < krule->field_count; i++) {
		const struct audit_field *f = &krule->fields[i];
		u32 type = f->type;
		u32 val = f->val;
		data->fieldflags[i] = auditfilter_rules::audit_op_to_wire(f->op);
		if (auditfilter_rules::audit_is_string_field(type)) {
			const char *str = audit_field_string(krule, f);
			// A string cut short by a NUL lists back what is kept; the
			// room counted at load is never exceeded.
			size_t len = str ? strlen(str) : 0;
			if (data->buflen + len > krule->buflen)
				len = krule->buflen - data->buflen;
			if (len)
				memcpy(bufp, str, len);
			bufp += len;
			data->buflen += static_cast<u32>(len);
			val = static_cast<u32>(len);
		} else {
			auditfilter_rules::audit_field_to_wire(krule->pflags, type, val);
		}
		data->fields[i] = type;
		data->values[i] = val;
	}
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		data->mask[i] = krule->mask[i];
	return data;
}

int audit_compare_rule(const struct audit_krule *a, const struct audit_krule *b)
{
	// Where a rule was placed is not part of what it is: the prepend bit,
	// cleared once a rule is on its lists, is left out, so that a rule
	// added first is still found by its duplicate and its deletion.
	constexpr u32 placement = AUDIT_FILTER_PREPEND;
	if ((a->flags & ~placement) != (b->flags & ~placement) || a->pflags != b->pflags ||
	    a->listnr != b->listnr || a->action != b->action || a->field_count != b->field_count)
		return 1;
	for (u32 i = 0; i < a->field_count; i++) {
		const struct audit_field *fa = &a->fields[i];
		const struct audit_field *fb = &b->fields[i];
		if (fa->type != fb->type || fa->op != fb->op)
			return 1;
		if (auditfilter_rules::audit_is_uid_field(fa->type)) {
			if (!uid_eq(fa->uid, fb->uid))
				return 1;
		} else if (auditfilter_rules::audit_is_gid_field(fa->type)) {
			if (!gid_eq(fa->gid, fb->gid))
				return 1;
		} else if (auditfilter_rules::audit_is_string_field(fa->type)) {
			if (!audit_same_string(audit_field_string(a, fa), audit_field_string(b, fb)))
				return 1;
		} else if (fa->val != fb->val) {
			return 1;
		}
	}
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++) {
		if (a->mask[i] != b->mask[i])
			return 1;
	}
	return 0;
}

int audit_match_signal(const struct audit_entry *entry)
{
	const struct audit_krule *r = &entry->rule;
	if (!r->arch_f)
		return audit_mask_has_class(r, AUDIT_CLASS_SIGNAL) || audit_mask_has_class(r, AUDIT_CLASS_SIGNAL_32);
	if (r->arch_f->val == AUDIT_ARCH_X86_64)
		return audit_mask_has_class(r, AUDIT_CLASS_SIGNAL);
	if (audit_classify_arch(static_cast<int>(r->arch_f->val)) == 1)
		return audit_mask_has_class(r, AUDIT_CLASS_SIGNAL_32);
	return 0;
}

struct audit_entry *audit_dupe_rule(const struct audit_krule *old)
{
	EntryOwner owner(audit_init_entry(old->field_count));
	if (!owner.get())
		return ERR_PTR<struct audit_entry>(-ENOMEM);
	struct audit_krule *r = &owner.get()->rule;
	r->vers_ops = old->vers_ops;
	r->flags = old->flags;
	r->pflags = old->pflags;
	r->listnr = old->listnr;
	r->action = old->action;
	for (int i = 0; i < AUDIT_BITMASK_SIZE; i++)
		r->mask[i] = old->mask[i];
	r->prio = old->prio;
	r->buflen = old->buflen;
	r->tree = old->tree;
	r->watch = old->watch;
	if (r->watch)
		audit_get_watch(r->watch);
	for (u32 i = 0; i < old->field_count; i++) {
		r->field_count = i + 1;
		struct audit_field *f = &r->fields[i];
		*f = old->fields[i];
		f->lsm_str = nullptr;
		f->lsm_rule = nullptr;
		// The copy's designations name its own fields: the old rule's
		// are freed with it.
		if (old->inode_f == &old->fields[i])
			r->inode_f = f;
		if (old->arch_f == &old->fields[i])
			r->arch_f = f;
		if (auditfilter_rules::audit_is_lsm_field(f->type)) {
			f->lsm_str = kstrdup(old->fields[i].lsm_str, GFP_KERNEL);
			if (!f->lsm_str)
				return ERR_PTR<struct audit_entry>(-ENOMEM);
			if (int err = audit_lsm_field_init(f))
				return ERR_PTR<struct audit_entry>(err);
		} else if (f->type == AUDIT_FILTERKEY && old->filterkey) {
			r->filterkey = kstrdup(old->filterkey, GFP_KERNEL);
			if (!r->filterkey)
				return ERR_PTR<struct audit_entry>(-ENOMEM);
		}
	}
	return owner.release();
}

void audit_free_rule_rcu(struct rcu_head *head)
{
	audit_free_rule(container_of(head, struct audit_entry, rcu));
}

void audit_update_lsm_rules(void)
{
	MutexGuard guard(audit_filter_mutex);
	for (int i = 0; i < AUDIT_NR_FILTERS; i++) {
		struct audit_krule *r, *n;
		list_for_each_entry_safe(r, n, &audit_rules_list[i], list) {
			if (int err = update_lsm_rule(r))
				pr_err("audit: rule update failed: %d\n", err);
		}
	}
}

int audit_filter_type(int type)
{
	if (list_empty(&audit_filter_list[AUDIT_FILTER_TYPE]))
		return 0;
	RcuReadGuard rcu;
	struct audit_entry *e;
	list_for_each_entry_rcu(e, &audit_filter_list[AUDIT_FILTER_TYPE], list) {
		if (auditfilter_rules::audit_type_rule_matches(e->rule.fields, e->rule.field_count, type))
			return 1;
	}
	return 0;
}

int audit_filter_user(int type)
{
	if (list_empty(&audit_filter_list[AUDIT_FILTER_USER]))
		return 1;
	const auditfilter_rules::UserMsgSender sender = {static_cast<u32>(task_pid_vnr(current)), current_uid(),
							  current_gid(), audit_get_loginuid(current)};
	u32 sid = 0;
	security_task_getsecid(current, &sid);
	auto lsm_match = [sid](const struct audit_field &f) {
		return f.lsm_rule && security_audit_rule_match(sid, f.type, static_cast<u32>(f.op), f.lsm_rule, nullptr) > 0;
	};
	RcuReadGuard rcu;
	struct audit_entry *e;
	list_for_each_entry_rcu(e, &audit_filter_list[AUDIT_FILTER_USER], list) {
		if (auditfilter_rules::audit_user_rule_matches(e->rule.fields, e->rule.field_count, sender, type,
							       lsm_match))
			return auditfilter_rules::audit_user_rule_decision(e->rule.action);
	}
	return 1;
}

int audit_rule_change(int type, u32, u32, const void *data, size_t datasz)
{
	if (type != AUDIT_ADD_RULE && type != AUDIT_DEL_RULE)
		return -EINVAL;
	struct audit_entry *e = audit_data_to_entry(static_cast<const struct audit_rule_data *>(data), datasz);
	if (IS_ERR(e))
		return static_cast<int>(PTR_ERR(e));
	EntryOwner owner(e);
	if (type == AUDIT_ADD_RULE) {
		const int err = audit_add_rule(e);
		audit_log_rule_change("add rule", &e->rule, !err);
		if (!err)
			owner.release();
		return err;
	}
	const int err = audit_del_rule(e);
	audit_log_rule_change("remove rule", &e->rule, !err);
	return err;
}

int audit_list_rules_send(struct sk_buff *request, u32 seq)
{
	auto *dest = static_cast<struct audit_netlink_list *>(kmalloc(sizeof(struct audit_netlink_list), GFP_KERNEL));
	if (!dest)
		return -ENOMEM;
	dest->portid = NETLINK_CB(request).portid;
	dest->net = get_net(sock_net(request->sk));
	skb_queue_head_init(&dest->q);
	audit_list_rules(dest->portid, seq, &dest->q);
	struct task_struct *tsk = kthread_run(audit_send_list, dest, "audit_send_list");
	if (IS_ERR(tsk)) {
		skb_queue_purge(&dest->q);
		put_net(dest->net);
		kfree(dest);
		return static_cast<int>(PTR_ERR(tsk));
	}
	return 0;
}

// The path-name helpers of name and watch matching.
extern "C" int parent_len(const char *path)
{
	return auditfilter_rules::parent_len(path);
}

extern "C" int audit_compare_dname_path(const char *dname, const char *path, int parentlen)
{
	return auditfilter_rules::audit_compare_dname_path(dname, path, parentlen);
}
