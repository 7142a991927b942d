// The audit system-call classes registered at start-up, and the refusals
// of audit_register_class.
#include <varno/audit.h>
#include <varno/errno.h>
#include <varno/ktest.h>

KTEST(audit_classes, registered_at_start_up_and_matched)
{
	const struct {
		int cls;
		unsigned int nr;
		int member;
	} cases[] = {
		{AUDIT_CLASS_DIR_WRITE, 82, 1},	   {AUDIT_CLASS_DIR_WRITE, 89, 0}, {AUDIT_CLASS_DIR_WRITE_32, 38, 1},
		{AUDIT_CLASS_CHATTR, 265, 1},	   {AUDIT_CLASS_READ, 267, 1},	   {AUDIT_CLASS_READ_32, 305, 1},
		{AUDIT_CLASS_WRITE, 49, 1},	   {AUDIT_CLASS_WRITE_32, 194, 1}, {AUDIT_CLASS_SIGNAL, 62, 1},
		{AUDIT_CLASS_SIGNAL_32, 238, 1},   {AUDIT_CLASS_SIGNAL, 2048, 0},  {10, 62, 0},
		{AUDIT_SYSCALL_CLASSES, 62, 0},	   {-1, 62, 0},
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(audit_match_class(c.cls, c.nr), c.member);
}

KTEST(audit_classes, bad_registrations_are_refused)
{
	static const u32 list[] = {1, 2, AUDIT_CLASS_END};
	static const u32 bad_list[] = {1, AUDIT_CLASS_MAX_CALL, AUDIT_CLASS_END};
	KT_EXPECT_EQ(audit_register_class(AUDIT_SYSCALL_CLASSES, list), -EINVAL);
	KT_EXPECT_EQ(audit_register_class(-1, list), -EINVAL);
	// Already registered at start-up.
	KT_EXPECT_EQ(audit_register_class(AUDIT_CLASS_SIGNAL, list), -EINVAL);
	KT_EXPECT_EQ(audit_match_class(AUDIT_CLASS_SIGNAL, 1), 0);
	// A bad list leaves a free class free.
	KT_EXPECT_EQ(audit_register_class(15, bad_list), -EINVAL);
	KT_EXPECT_EQ(audit_match_class(15, 1), 0);
}

// The rule sets: conversion both ways, addition, duplicates, deletion,
// placement and priorities, and the record-type and user-message filters.
#include "audit.h"

#include <varno/err.h>
#include <varno/mutex.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

using auditfilter_rules::AuditOp;

// A wire rule with room for strings, built field by field.
class WireRule {
public:
	explicit WireRule(u32 flags, u32 action = AUDIT_ALWAYS, size_t room = 0)
		: size_(sizeof(struct audit_rule_data) + room),
		  data_(static_cast<struct audit_rule_data *>(kzalloc(size_, GFP_KERNEL)))
	{
		if (data_) {
			data_->flags = flags;
			data_->action = action;
		}
	}
	~WireRule() { kfree(data_); }
	WireRule(const WireRule &) = delete;
	WireRule &operator=(const WireRule &) = delete;

	bool ok() const { return data_; }
	struct audit_rule_data *data() { return data_; }
	size_t size() const { return size_; }
	void field(u32 type, u32 op, u32 val)
	{
		const u32 i = data_->field_count++;
		data_->fields[i] = type;
		data_->fieldflags[i] = op;
		data_->values[i] = val;
	}
	void string(u32 type, const char *str)
	{
		const auto len = static_cast<u32>(strlen(str));
		memcpy(data_->buf + data_->buflen, str, len);
		data_->buflen += len;
		field(type, AUDIT_EQUAL, len);
	}
	void syscall(u32 nr) { data_->mask[nr / 32] |= 1U << (nr % 32); }
	int add() { return audit_rule_change(AUDIT_ADD_RULE, 0, 0, data_, size_); }
	int del() { return audit_rule_change(AUDIT_DEL_RULE, 0, 0, data_, size_); }

private:
	size_t size_;
	struct audit_rule_data *data_;
};

// A rule converted but never placed.
struct EntryHolder {
	struct audit_entry *e;
	~EntryHolder()
	{
		if (!IS_ERR_OR_NULL(e))
			audit_free_rule_rcu(&e->rcu);
	}
};

bool on_list(const struct list_head *head, const struct audit_entry *e)
{
	MutexGuard guard(audit_filter_mutex);
	for (const struct list_head *p = head->next; p != head; p = p->next) {
		if (p == &e->list)
			return true;
	}
	return false;
}

// The loaded rule equal to w's, found through the listing order.
struct audit_krule *loaded(WireRule &w)
{
	EntryHolder probe{audit_data_to_entry(w.data(), w.size())};
	if (IS_ERR(probe.e))
		return nullptr;
	MutexGuard guard(audit_filter_mutex);
	struct audit_krule *r;
	list_for_each_entry(r, &audit_rules_list[probe.e->rule.listnr], list) {
		if (!audit_compare_rule(r, &probe.e->rule))
			return r;
	}
	return nullptr;
}

} // namespace

KTEST(auditfilter, add_list_and_delete_a_rule)
{
	WireRule w(AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 16);
	KT_ASSERT(w.ok());
	w.field(AUDIT_UID, AUDIT_GREATER_THAN_OR_EQUAL, 1000);
	w.string(AUDIT_FILTERKEY, "ktest-key");
	w.syscall(2);
	const int before = audit_n_rules;
	KT_ASSERT_EQ(w.add(), 0);
	KT_EXPECT_EQ(audit_n_rules, before + 1);
	KT_EXPECT_EQ(w.add(), -EEXIST);
	struct audit_krule *r = loaded(w);
	KT_ASSERT(r);
	struct audit_rule_data *back = audit_krule_to_data(r);
	KT_ASSERT(back);
	KT_EXPECT_EQ(back->flags, static_cast<u32>(AUDIT_FILTER_EXIT));
	KT_EXPECT_EQ(back->field_count, 2u);
	KT_EXPECT_EQ(back->fields[0], static_cast<u32>(AUDIT_UID));
	KT_EXPECT_EQ(back->fieldflags[0], static_cast<u32>(AUDIT_GREATER_THAN_OR_EQUAL));
	KT_EXPECT_EQ(back->values[0], 1000u);
	KT_EXPECT_EQ(back->values[1], 9u);
	KT_EXPECT_EQ(back->buflen, 9u);
	KT_EXPECT(!memcmp(back->buf, "ktest-key", 9));
	KT_EXPECT_EQ(back->mask[0], 1u << 2);
	kfree(back);
	KT_EXPECT_EQ(w.del(), 0);
	KT_EXPECT_EQ(audit_n_rules, before);
	KT_EXPECT_EQ(w.del(), -ENOENT);
}

KTEST(auditfilter, bad_rules_are_refused)
{
	const struct {
		u32 flags, action, type, op, val;
		int err;
	} cases[] = {
		{AUDIT_FILTER_ENTRY, AUDIT_ALWAYS, AUDIT_PID, AUDIT_EQUAL, 1, -EINVAL},
		{AUDIT_FILTER_WATCH, AUDIT_NEVER, AUDIT_PID, AUDIT_EQUAL, 1, -EINVAL},
		{AUDIT_FILTER_EXIT, AUDIT_POSSIBLE, AUDIT_PID, AUDIT_EQUAL, 1, -EINVAL},
		{AUDIT_FILTER_EXIT, AUDIT_ALWAYS, AUDIT_PID, 0x40000001, 1, -EINVAL},
		{AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 99, AUDIT_EQUAL, 1, -EINVAL},
		{AUDIT_FILTER_EXIT, AUDIT_ALWAYS, AUDIT_UID, AUDIT_BIT_MASK, 1, -EINVAL},
		{AUDIT_FILTER_EXIT, AUDIT_ALWAYS, AUDIT_MSGTYPE, AUDIT_EQUAL, 1100, -EINVAL},
		// A string beyond the message, and an empty one.
		{AUDIT_FILTER_EXIT, AUDIT_ALWAYS, AUDIT_FILTERKEY, AUDIT_EQUAL, 10, -EINVAL},
		{AUDIT_FILTER_EXIT, AUDIT_ALWAYS, AUDIT_FILTERKEY, AUDIT_EQUAL, 0, -EINVAL},
		{AUDIT_FILTER_EXIT, AUDIT_ALWAYS, AUDIT_FILTERKEY, AUDIT_EQUAL, 257, -EINVAL},
		{AUDIT_FILTER_EXIT, AUDIT_ALWAYS, AUDIT_SUBJ_USER, AUDIT_EQUAL, 4097, -ENAMETOOLONG},
		// A watch path that is not absolute.
		{AUDIT_FILTER_EXIT, AUDIT_ALWAYS, AUDIT_WATCH, AUDIT_EQUAL, 4, -EINVAL},
		{AUDIT_FILTER_EXIT, AUDIT_ALWAYS, AUDIT_DIR, AUDIT_EQUAL, 4, -EINVAL},
	};
	for (const auto &c : cases) {
		WireRule w(c.flags, c.action, 5000);
		KT_ASSERT(w.ok());
		w.field(c.type, c.op, c.val);
		// Only the first five bytes of the string room are in the message.
		EntryHolder h{audit_data_to_entry(w.data(), sizeof(struct audit_rule_data) + (c.val == 4097 ? 5000 : 5))};
		KT_EXPECT(IS_ERR(h.e));
		if (IS_ERR(h.e))
			KT_EXPECT_EQ(PTR_ERR(h.e), c.err);
	}
	// 64 fields load; 65 do not.
	WireRule full(AUDIT_FILTER_EXIT);
	KT_ASSERT(full.ok());
	for (int i = 0; i < AUDIT_MAX_FIELDS; i++)
		full.field(AUDIT_PID, AUDIT_NOT_EQUAL, static_cast<u32>(i));
	EntryHolder h64{audit_data_to_entry(full.data(), full.size())};
	KT_EXPECT(!IS_ERR(h64.e));
	full.data()->field_count = AUDIT_MAX_FIELDS + 1;
	EntryHolder h65{audit_data_to_entry(full.data(), full.size())};
	KT_EXPECT(IS_ERR(h65.e));
	// A short payload and an unknown change type.
	KT_EXPECT_EQ(audit_rule_change(AUDIT_ADD_RULE, 0, 0, full.data(), sizeof(struct audit_rule_data) - 4), -EINVAL);
	KT_EXPECT_EQ(audit_rule_change(AUDIT_LIST_RULES, 0, 0, full.data(), full.size()), -EINVAL);
}

KTEST(auditfilter, unset_login_uid_lists_back_in_its_old_form)
{
	WireRule w(AUDIT_FILTER_EXIT);
	KT_ASSERT(w.ok());
	w.field(AUDIT_LOGINUID, AUDIT_EQUAL, 0xffffffff);
	EntryHolder h{audit_data_to_entry(w.data(), w.size())};
	KT_ASSERT(!IS_ERR(h.e));
	KT_EXPECT_EQ(h.e->rule.fields[0].type, static_cast<u32>(AUDIT_LOGINUID_SET));
	KT_EXPECT_EQ(h.e->rule.fields[0].val, 0u);
	KT_EXPECT_EQ(h.e->rule.pflags, auditfilter_rules::AUDIT_LOGINUID_LEGACY);
	struct audit_rule_data *back = audit_krule_to_data(&h.e->rule);
	KT_ASSERT(back);
	KT_EXPECT_EQ(back->fields[0], static_cast<u32>(AUDIT_LOGINUID));
	KT_EXPECT_EQ(back->values[0], 0xffffffffu);
	kfree(back);
}

KTEST(auditfilter, class_bit_lists_back_as_the_calls_of_its_class)
{
	WireRule w(AUDIT_FILTER_EXIT);
	KT_ASSERT(w.ok());
	w.syscall(2047 - AUDIT_CLASS_SIGNAL);
	EntryHolder h{audit_data_to_entry(w.data(), w.size())};
	KT_ASSERT(!IS_ERR(h.e));
	struct audit_rule_data *back = audit_krule_to_data(&h.e->rule);
	KT_ASSERT(back);
	KT_EXPECT_EQ(back->mask[63] & (1U << ((2047 - AUDIT_CLASS_SIGNAL) % 32)), 0u);
	// kill is in the native signal class.
	KT_EXPECT(back->mask[62 / 32] & (1U << (62 % 32)));
	kfree(back);
	KT_EXPECT(audit_match_signal(h.e));
	const int signals = audit_signals;
	KT_ASSERT_EQ(w.add(), 0);
	KT_EXPECT_EQ(audit_signals, signals + 1);
	KT_EXPECT_EQ(w.del(), 0);
	KT_EXPECT_EQ(audit_signals, signals);
}

KTEST(auditfilter, inode_rules_are_placed_by_inode_unless_not_equal)
{
	WireRule eq(AUDIT_FILTER_EXIT), ne(AUDIT_FILTER_EXIT);
	KT_ASSERT(eq.ok() && ne.ok());
	eq.field(AUDIT_INODE, AUDIT_EQUAL, 37);
	ne.field(AUDIT_INODE, AUDIT_NOT_EQUAL, 37);
	KT_ASSERT_EQ(eq.add(), 0);
	KT_ASSERT_EQ(ne.add(), 0);
	struct audit_krule *req = loaded(eq), *rne = loaded(ne);
	KT_ASSERT(req && rne);
	KT_EXPECT(req->inode_f);
	KT_EXPECT(!rne->inode_f);
	KT_EXPECT(on_list(&audit_inode_hash[audit_hash_ino(37)], container_of(req, struct audit_entry, rule)));
	KT_EXPECT(on_list(&audit_filter_list[AUDIT_FILTER_EXIT], container_of(rne, struct audit_entry, rule)));
	KT_EXPECT_EQ(eq.add(), -EEXIST);
	KT_EXPECT_EQ(eq.del(), 0);
	KT_EXPECT_EQ(ne.del(), 0);
	// A second inode field is refused.
	eq.field(AUDIT_INODE, AUDIT_EQUAL, 38);
	EntryHolder h{audit_data_to_entry(eq.data(), eq.size())};
	KT_EXPECT(IS_ERR(h.e));
}

KTEST(auditfilter, later_prepended_exit_rule_has_the_higher_priority)
{
	WireRule a(AUDIT_FILTER_EXIT | AUDIT_FILTER_PREPEND), b(AUDIT_FILTER_EXIT | AUDIT_FILTER_PREPEND),
		tail(AUDIT_FILTER_EXIT);
	KT_ASSERT(a.ok() && b.ok() && tail.ok());
	a.field(AUDIT_PID, AUDIT_EQUAL, 100001);
	b.field(AUDIT_PID, AUDIT_EQUAL, 100002);
	tail.field(AUDIT_PID, AUDIT_EQUAL, 100003);
	KT_ASSERT_EQ(a.add(), 0);
	KT_ASSERT_EQ(b.add(), 0);
	KT_ASSERT_EQ(tail.add(), 0);
	// The prepend bit is not part of a rule's identity.
	KT_EXPECT_EQ(a.add(), -EEXIST);
	struct audit_krule *ra = loaded(a), *rb = loaded(b), *rt = loaded(tail);
	KT_ASSERT(ra && rb && rt);
	KT_EXPECT(rb->prio > ra->prio);
	KT_EXPECT(ra->prio > rt->prio);
	KT_EXPECT_EQ(ra->flags, 0u);
	{
		MutexGuard guard(audit_filter_mutex);
		KT_EXPECT(audit_rules_list[AUDIT_FILTER_EXIT].next == &rb->list);
		KT_EXPECT(audit_rules_list[AUDIT_FILTER_EXIT].prev == &rt->list);
	}
	KT_EXPECT_EQ(a.del(), 0);
	KT_EXPECT_EQ(b.del(), 0);
	KT_EXPECT_EQ(tail.del(), 0);
}

KTEST(auditfilter, type_rules_exclude_only_with_a_record_type_field)
{
	constexpr int type = 1177;
	WireRule none(AUDIT_FILTER_TYPE, AUDIT_ALWAYS), excl(AUDIT_FILTER_TYPE, AUDIT_ALWAYS);
	KT_ASSERT(none.ok() && excl.ok());
	none.field(AUDIT_PID, AUDIT_NOT_EQUAL, 0);
	excl.field(AUDIT_MSGTYPE, AUDIT_EQUAL, type);
	const int n_rules = audit_n_rules;
	KT_ASSERT_EQ(none.add(), 0);
	KT_EXPECT_EQ(audit_filter_type(type), 0);
	KT_ASSERT_EQ(excl.add(), 0);
	KT_EXPECT_EQ(audit_n_rules, n_rules);
	KT_EXPECT(audit_filter_type(type));
	KT_EXPECT_EQ(audit_filter_type(type + 1), 0);
	KT_EXPECT_EQ(excl.del(), 0);
	KT_EXPECT_EQ(audit_filter_type(type), 0);
	KT_EXPECT_EQ(none.del(), 0);
}

KTEST(auditfilter, user_rules_decide_by_the_first_match)
{
	constexpr int type = 1188;
	const auto pid = static_cast<u32>(task_pid_vnr(current));
	WireRule never(AUDIT_FILTER_USER, AUDIT_NEVER), always(AUDIT_FILTER_USER | AUDIT_FILTER_PREPEND, AUDIT_ALWAYS),
		other(AUDIT_FILTER_USER, AUDIT_NEVER);
	KT_ASSERT(never.ok() && always.ok() && other.ok());
	never.field(AUDIT_PID, AUDIT_EQUAL, pid);
	never.field(AUDIT_MSGTYPE, AUDIT_EQUAL, type);
	always.field(AUDIT_MSGTYPE, AUDIT_EQUAL, type);
	always.field(AUDIT_UID, AUDIT_NOT_EQUAL, 0);
	// A field the filter does not evaluate makes the rule not match.
	other.field(AUDIT_PPID, AUDIT_NOT_EQUAL, 0);
	KT_ASSERT_EQ(other.add(), 0);
	KT_EXPECT_EQ(audit_filter_user(type), 1);
	KT_ASSERT_EQ(never.add(), 0);
	KT_EXPECT_EQ(audit_filter_user(type), 0);
	KT_EXPECT_EQ(audit_filter_user(type + 1), 1);
	// The uid is 0 here: the prepended rule does not match and the never
	// rule still decides.
	KT_ASSERT_EQ(always.add(), 0);
	KT_EXPECT_EQ(audit_filter_user(type), 0);
	KT_EXPECT_EQ(never.del(), 0);
	KT_EXPECT_EQ(audit_filter_user(type), 1);
	KT_EXPECT_EQ(always.del(), 0);
	KT_EXPECT_EQ(other.del(), 0);
}

KTEST(auditfilter, a_copied_rule_owns_its_strings_and_designations)
{
	WireRule w(AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 16);
	KT_ASSERT(w.ok());
	w.field(AUDIT_ARCH, AUDIT_EQUAL, 0xc000003e);
	w.field(AUDIT_INODE, AUDIT_EQUAL, 5);
	w.string(AUDIT_SUBJ_TYPE, "t_t");
	w.string(AUDIT_FILTERKEY, "copy");
	EntryHolder h{audit_data_to_entry(w.data(), w.size())};
	KT_ASSERT(!IS_ERR(h.e));
	EntryHolder c{audit_dupe_rule(&h.e->rule)};
	KT_ASSERT(!IS_ERR(c.e));
	KT_EXPECT_EQ(audit_compare_rule(&h.e->rule, &c.e->rule), 0);
	KT_EXPECT(c.e->rule.inode_f == &c.e->rule.fields[1]);
	KT_EXPECT(c.e->rule.arch_f == &c.e->rule.fields[0]);
	KT_EXPECT(c.e->rule.filterkey != h.e->rule.filterkey);
	KT_EXPECT(!strcmp(c.e->rule.filterkey, "copy"));
	KT_EXPECT(c.e->rule.fields[2].lsm_str != h.e->rule.fields[2].lsm_str);
	KT_EXPECT(!strcmp(c.e->rule.fields[2].lsm_str, "t_t"));
}

KTEST(auditfilter, path_helpers_split_the_last_component)
{
	KT_EXPECT_EQ(parent_len("/usr/bin/"), 5);
	KT_EXPECT_EQ(parent_len("name"), 0);
	KT_EXPECT_EQ(audit_compare_dname_path("bin", "/usr/bin", -1), 0);
	KT_EXPECT_EQ(audit_compare_dname_path("bin", "/usr/sbin", -1), 1);
}

KTEST(auditfilter, policy_load_keeps_rules_no_module_claims)
{
	WireRule w(AUDIT_FILTER_EXIT, AUDIT_ALWAYS, 8);
	KT_ASSERT(w.ok());
	w.string(AUDIT_SUBJ_USER, "u_u");
	KT_ASSERT_EQ(w.add(), 0);
	struct audit_krule *before = loaded(w);
	KT_ASSERT(before);
	audit_update_lsm_rules();
	KT_EXPECT(loaded(w) == before);
	KT_EXPECT_EQ(w.del(), 0);
}
