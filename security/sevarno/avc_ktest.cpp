// The access vector cache with the module active: hits that share one node,
// misses that ask the security server, reclaim past the threshold (also
// around a busy slot), decisions older than the latest reset, the
// permissive grant that is reported once, the strict flag, which checks are
// audited and how the record reads, the no-block audit, the hash
// statistics and the reset listeners.
//
// Every case uses SIDs far above any the system allocates, so the
// decisions it caches are its own; decisions are put into the cache
// directly, so no policy is needed. Without the module (the run of every
// suite) the cases skip: there is no cache then.
#include <varno/dcache.h>
#include <varno/errno.h>
#include <varno/fs_struct.h>
#include <varno/ktest.h>
#include <varno/ktest_restore.h>
#include <varno/ktest_printk.h>
#include <varno/lsm_audit.h>
#include <varno/namei.h>
#include <varno/percpu.h>
#include <varno/preempt.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "hooks.h"
#include "include/avc.h"
#include "include/avc_internal.h"
#include "include/avc_rules.h"
#include "include/classmap.h"

namespace {

// Each case takes SIDs of its own from here.
constexpr u32 test_sid_base = 0x70000000;

struct av_decision decision(u32 allowed, u32 auditallow = 0, u32 auditdeny = 0xffffffff, u32 flags = 0)
{
	return {allowed, auditallow, auditdeny, avc_policy_seqno(), flags};
}

// The statistics of this processor, read with preemption disabled around
// the code counted.
struct avc_cache_stats this_cpu_stats()
{
	return *avc_cache_stats_cpu(smp_processor_id());
}

// How many log lines hold the record of a check with ssid and tsid (they
// have no context: "ssid=%d tsid=%d").
int records_of(u32 ssid, u32 tsid, const char *tail = "")
{
	char needle[96];
	snprintf(needle, sizeof(needle), "ssid=%u tsid=%u tclass=file%s", ssid, tsid, tail);
	return ktest_log_count(needle);
}

// A listener that fails once when armed.
int listener_calls;
u32 listener_event;
bool listener_fail;

int test_listener(u32 event)
{
	listener_calls++;
	listener_event = event;
	if (listener_fail) {
		listener_fail = false;
		return -EIO;
	}
	return 0;
}

// Runs last (cases run from the end of the file): it raises the announced
// sequence number, so that later decisions of the unloaded security
// server are no longer cached.
KTEST(sevarno_avc, reset_flushes_calls_listeners_and_discards_old_decisions)
{
	if (!sevarno_enabled)
		KT_SKIP("SEVarno is not the chosen module");
	static bool registered;
	if (!registered) {
		KT_ASSERT_EQ(avc_add_callback(test_listener, AVC_CALLBACK_RESET), 0);
		registered = true;
	}
	const u32 s = test_sid_base + 81, t = test_sid_base + 82;
	struct av_decision d = decision(FILE__READ);
	avc_insert(s, t, SECCLASS_FILE, &d);
	u32 seqno = avc_policy_seqno();
	listener_calls = 0;
	listener_fail = true;
	KT_EXPECT_EQ(avc_ss_reset(seqno + 1), -EIO);
	KT_EXPECT_EQ(listener_calls, 1);
	KT_EXPECT_EQ(listener_event, AVC_CALLBACK_RESET);
	KT_EXPECT_EQ(avc_policy_seqno(), seqno + 1);
	struct av_decision got;
	KT_EXPECT(!avc_cached_decision(s, t, SECCLASS_FILE, &got));
	// A lower number never lowers it.
	KT_EXPECT_EQ(avc_ss_reset(seqno), 0);
	KT_EXPECT_EQ(avc_policy_seqno(), seqno + 1);

	// A decision older than the reset is used but not cached.
	unsigned long long mark = ktest_log_seq();
	struct av_decision old = {FILE__READ, 0, 0xffffffff, seqno, 0};
	avc_insert(s, t, SECCLASS_FILE, &old);
	KT_EXPECT(!avc_cached_decision(s, t, SECCLASS_FILE, &got));
	KT_EXPECT_EQ(ktest_log_records_since(mark, "SEVarno: avc:  seqno "), 1);
	struct av_decision fresh = {FILE__READ, 0, 0xffffffff, seqno + 1, 0};
	avc_insert(s, t, SECCLASS_FILE, &fresh);
	KT_EXPECT(avc_cached_decision(s, t, SECCLASS_FILE, &got));
}

KTEST(sevarno_avc, hits_share_one_node)
{
	if (!sevarno_enabled)
		KT_SKIP("SEVarno is not the chosen module");
	const u32 s = test_sid_base + 1, t = test_sid_base + 2;
	struct av_decision d = decision(FILE__READ | FILE__WRITE);
	avc_insert(s, t, SECCLASS_FILE, &d);
	u32 slot = avc_rules::hash(s, t, SECCLASS_FILE);
	unsigned int chain = avc_slot_length(slot);
	struct av_decision got;
	struct avc_cache_stats before, after;
	int rc1, rc2;
	{
		PreemptDisableGuard stay;
		before = this_cpu_stats();
		rc1 = avc_has_perm_noaudit(s, t, SECCLASS_FILE, FILE__READ, 0, &got);
		rc2 = avc_has_perm_noaudit(s, t, SECCLASS_FILE, FILE__WRITE, 0, &got);
		after = this_cpu_stats();
	}
	KT_EXPECT_EQ(rc1, 0);
	KT_EXPECT_EQ(rc2, 0);
	KT_EXPECT_EQ(got.allowed, FILE__READ | FILE__WRITE);
	KT_EXPECT_EQ(after.lookups - before.lookups, 2u);
	KT_EXPECT_EQ(after.misses - before.misses, 0u);
	KT_EXPECT_EQ(after.allocations - before.allocations, 0u);
	KT_EXPECT_EQ(avc_slot_length(slot), chain);
	// Inserting the same key again replaces the node.
	struct av_decision d2 = decision(FILE__READ);
	avc_insert(s, t, SECCLASS_FILE, &d2);
	KT_EXPECT_EQ(avc_slot_length(slot), chain);
	KT_ASSERT(avc_cached_decision(s, t, SECCLASS_FILE, &got));
	KT_EXPECT_EQ(got.allowed, FILE__READ);
}

KTEST(sevarno_avc, miss_asks_the_server_and_caches)
{
	if (!sevarno_enabled)
		KT_SKIP("SEVarno is not the chosen module");
	const u32 s = test_sid_base + 11, t = test_sid_base + 12;
	struct av_decision got;
	KT_EXPECT(!avc_cached_decision(s, t, SECCLASS_FILE, &got));
	struct avc_cache_stats before, after;
	{
		PreemptDisableGuard stay;
		before = this_cpu_stats();
		avc_has_perm_noaudit(s, t, SECCLASS_FILE, FILE__READ, 0, &got);
		after = this_cpu_stats();
	}
	KT_EXPECT_EQ(after.misses - before.misses, 1u);
	KT_EXPECT_EQ(after.allocations - before.allocations, 1u);
	struct av_decision cached;
	KT_ASSERT(avc_cached_decision(s, t, SECCLASS_FILE, &cached));
	KT_EXPECT_EQ(cached.allowed, got.allowed);
	KT_EXPECT_EQ(cached.seqno, got.seqno);
}

KTEST(sevarno_avc, permissive_denial_is_granted_and_reported_once)
{
	if (!sevarno_enabled)
		KT_SKIP("SEVarno is not the chosen module");
	KtestPrintkUnlimitedGuard unlimited;
	ktest_restore<int> keep(sevarno_enforcing);
	sevarno_enforcing = 0;
	const u32 s = test_sid_base + 21, t = test_sid_base + 22;
	struct av_decision d = decision(FILE__READ);
	avc_insert(s, t, SECCLASS_FILE, &d);
	KT_EXPECT_EQ(avc_has_perm(s, t, SECCLASS_FILE, FILE__WRITE, nullptr), 0);
	KT_EXPECT_EQ(records_of(s, t, " permissive=1"), 1);
	char needle[96];
	snprintf(needle, sizeof(needle), "avc:  denied  { write } for  pid=%d", task_pid_nr(current));
	KT_EXPECT(ktest_log_count(needle) >= 1);
	struct av_decision got;
	KT_ASSERT(avc_cached_decision(s, t, SECCLASS_FILE, &got));
	KT_EXPECT_EQ(got.allowed, FILE__READ | FILE__WRITE);
	// The same check again is granted from the cache and silent.
	KT_EXPECT_EQ(avc_has_perm(s, t, SECCLASS_FILE, FILE__WRITE, nullptr), 0);
	KT_EXPECT_EQ(records_of(s, t), 1);
}

KTEST(sevarno_avc, strict_and_enforcing_refuse)
{
	if (!sevarno_enabled)
		KT_SKIP("SEVarno is not the chosen module");
	KtestPrintkUnlimitedGuard unlimited;
	ktest_restore<int> keep(sevarno_enforcing);
	sevarno_enforcing = 0;
	const u32 s = test_sid_base + 31, t = test_sid_base + 32;
	struct av_decision d = decision(FILE__READ);
	avc_insert(s, t, SECCLASS_FILE, &d);
	struct av_decision got;
	KT_EXPECT_EQ(avc_has_perm_noaudit(s, t, SECCLASS_FILE, FILE__WRITE, AVC_STRICT, &got), -EACCES);
	KT_ASSERT(avc_cached_decision(s, t, SECCLASS_FILE, &got));
	KT_EXPECT_EQ(got.allowed, FILE__READ);

	sevarno_enforcing = 1;
	KT_EXPECT_EQ(avc_has_perm(s, t, SECCLASS_FILE, FILE__WRITE, nullptr), -EACCES);
	KT_EXPECT_EQ(records_of(s, t, " permissive=0"), 1);
	KT_ASSERT(avc_cached_decision(s, t, SECCLASS_FILE, &got));
	KT_EXPECT_EQ(got.allowed, FILE__READ);

	// A permissive domain is granted even when enforcing.
	const u32 p = test_sid_base + 33;
	struct av_decision pd = decision(FILE__READ, 0, 0xffffffff, AVD_FLAGS_PERMISSIVE);
	avc_insert(p, t, SECCLASS_FILE, &pd);
	KT_EXPECT_EQ(avc_has_perm(p, t, SECCLASS_FILE, FILE__WRITE, nullptr), 0);
	KT_EXPECT_EQ(records_of(p, t, " permissive=1"), 1);
}

KTEST(sevarno_avc, audit_follows_the_vectors)
{
	if (!sevarno_enabled)
		KT_SKIP("SEVarno is not the chosen module");
	KtestPrintkUnlimitedGuard unlimited;
	ktest_restore<int> keep(sevarno_enforcing);
	sevarno_enforcing = 0;
	const u32 s = test_sid_base + 41, t = test_sid_base + 42;
	// Granted: audited only for the audit-allow bits.
	struct av_decision d = decision(FILE__READ | FILE__WRITE | FILE__OPEN, FILE__WRITE | FILE__OPEN, 0);
	avc_insert(s, t, SECCLASS_FILE, &d);
	KT_EXPECT_EQ(avc_has_perm(s, t, SECCLASS_FILE, FILE__READ, nullptr), 0);
	KT_EXPECT_EQ(records_of(s, t), 0);
	KT_EXPECT_EQ(avc_has_perm(s, t, SECCLASS_FILE, FILE__READ | FILE__WRITE | FILE__OPEN, nullptr), 0);
	KT_EXPECT_EQ(ktest_log_count("avc:  granted  { write open } for  pid="), 1);
	KT_EXPECT_EQ(records_of(s, t), 1);
	// Denied without audit-deny bits: granted (permissive) but silent.
	KT_EXPECT_EQ(avc_has_perm(s, t, SECCLASS_FILE, FILE__APPEND, nullptr), 0);
	KT_EXPECT_EQ(records_of(s, t), 1);
	// A bit the class has no name for is written in hexadecimal.
	const u32 u = test_sid_base + 43;
	struct av_decision du = decision(0);
	avc_insert(u, t, SECCLASS_FILE, &du);
	KT_EXPECT_EQ(avc_has_perm(u, t, SECCLASS_FILE, FILE__READ | (1u << 31), nullptr), 0);
	KT_EXPECT_EQ(ktest_log_count("avc:  denied  { read 0x80000000 } for  pid="), 1);
}

KTEST(sevarno_avc, no_block_inode_audit_is_retried)
{
	if (!sevarno_enabled)
		KT_SKIP("SEVarno is not the chosen module");
	KtestPrintkUnlimitedGuard unlimited;
	const u32 s = test_sid_base + 51, t = test_sid_base + 52;
	struct common_audit_data ad = {};
	ad.type = LSM_AUDIT_DATA_INODE;
	ad.u.inode = current->fs->root.dentry->d_inode;
	KT_EXPECT_EQ(slow_avc_audit(s, t, SECCLASS_FILE, FILE__READ, FILE__READ, FILE__READ, -EACCES, &ad,
				    MAY_NOT_BLOCK),
		     -ECHILD);
	KT_EXPECT_EQ(records_of(s, t), 0);
	KT_EXPECT_EQ(slow_avc_audit(s, t, SECCLASS_FILE, FILE__READ, FILE__READ, FILE__READ, -EACCES, &ad, 0), 0);
	KT_EXPECT_EQ(records_of(s, t, " permissive=0"), 1);
}

// The record names source and target by their context strings, a SID
// without one by its number, and only a denial carries the permissive
// field.
KTEST(sevarno_avc, record_names_the_contexts)
{
	if (!sevarno_enabled)
		KT_SKIP("SEVarno is not the chosen module");
	KtestPrintkUnlimitedGuard unlimited;
	char *kernel = nullptr, *unlabeled = nullptr;
	u32 len;
	KT_ASSERT_EQ(security_sid_to_context(SECINITSID_KERNEL, &kernel, &len), 0);
	KT_ASSERT_EQ(security_sid_to_context(SECINITSID_UNLABELED, &unlabeled, &len), 0);
	const u32 t = test_sid_base + 91;
	char num[16];
	snprintf(num, sizeof(num), "%u", t);
	struct {
		u32 ssid, tsid;
		u32 denied;
		int result;
		const char *verdict;
		const char *sname, *sval, *tname, *tval;
		const char *tail;
	} cases[] = {
		{SECINITSID_KERNEL, SECINITSID_UNLABELED, FILE__READ, 0, "denied", "scontext", kernel, "tcontext",
		 unlabeled, " permissive=1"},
		{SECINITSID_KERNEL, t, FILE__READ, -EACCES, "denied", "scontext", kernel, "tsid", num,
		 " permissive=0"},
		{t, SECINITSID_KERNEL, 0, 0, "granted", "ssid", num, "tcontext", kernel, ""},
	};
	for (const auto &c : cases) {
		char needle[256];
		snprintf(needle, sizeof(needle), "avc:  %s  { read } for  pid=%d comm=", c.verdict,
			 task_pid_nr(current));
		int heads = ktest_log_count(needle);
		char fields[256];
		snprintf(fields, sizeof(fields), " %s=%s %s=%s tclass=file%s", c.sname, c.sval, c.tname, c.tval,
			 c.tail);
		int records = ktest_log_count(fields);
		char longer[272];
		snprintf(longer, sizeof(longer), "%s permissive=", fields);
		int with_flag = ktest_log_count(longer);
		KT_EXPECT_EQ(slow_avc_audit(c.ssid, c.tsid, SECCLASS_FILE, FILE__READ, FILE__READ, c.denied, c.result,
					    nullptr, 0),
			     0);
		KT_EXPECT_EQ(ktest_log_count(needle), heads + 1);
		KT_EXPECT_EQ(ktest_log_count(fields), records + 1);
		if (!c.denied)
			KT_EXPECT_EQ(ktest_log_count(longer), with_flag);
	}
	kfree(kernel);
	kfree(unlabeled);
}

// Distinct keys that all land in one slot.
u32 ssid_in_slot(u32 slot, u32 tsid, unsigned int k)
{
	// hash = ssid ^ (tsid << 2) ^ (class << 4), nine bits: choose the low
	// nine bits of ssid, vary the rest.
	u32 low = (slot ^ (tsid << 2) ^ (static_cast<u32>(SECCLASS_FILE) << 4)) & avc_rules::slot_mask;
	return test_sid_base + ((k + 1) << 9) + low;
}

KTEST(sevarno_avc, reclaim_takes_the_slots_after_the_hint)
{
	if (!sevarno_enabled)
		KT_SKIP("SEVarno is not the chosen module");
	ktest_restore<unsigned int> keep(avc_cache_threshold);
	const u32 t = test_sid_base + 61;
	const u32 full = 300, busy = 301, other = 302;
	avc_cache_threshold = 1u << 30;
	struct av_decision d = decision(FILE__READ);
	unsigned int full_before = avc_slot_length(full);
	for (unsigned int k = 0; k < 20; k++)
		avc_insert(ssid_in_slot(full, t, k), t, SECCLASS_FILE, &d);
	KT_ASSERT_EQ(avc_slot_length(full), full_before + 20);

	// The next node goes past the threshold: 16 nodes are taken from the
	// slot after the hint.
	struct avc_cache_stats before, after;
	{
		PreemptDisableGuard stay;
		avc_cache_threshold = static_cast<unsigned int>(avc_active_nodes());
		avc_set_lru_hint(static_cast<int>(full) - 1);
		before = this_cpu_stats();
		avc_insert(ssid_in_slot(other, t, 0), t, SECCLASS_FILE, &d);
		after = this_cpu_stats();
		avc_cache_threshold = 1u << 30;
	}
	KT_EXPECT_EQ(after.reclaims - before.reclaims, 16u);
	KT_EXPECT_EQ(avc_slot_length(full), full_before + 4);
	struct av_decision got;
	KT_EXPECT(avc_cached_decision(ssid_in_slot(other, t, 0), t, SECCLASS_FILE, &got));

	// A busy slot is skipped without waiting; the allocation succeeds.
	for (unsigned int k = 0; k < 20; k++)
		avc_insert(ssid_in_slot(full, t, 100 + k), t, SECCLASS_FILE, &d);
	unsigned int full_len = avc_slot_length(full);
	{
		SpinLockIrqSaveGuard held(*avc_slot_lock(full));
		avc_cache_threshold = static_cast<unsigned int>(avc_active_nodes());
		avc_set_lru_hint(static_cast<int>(full) - 1);
		avc_insert(ssid_in_slot(busy, t, 0), t, SECCLASS_FILE, &d);
		avc_cache_threshold = 1u << 30;
	}
	KT_EXPECT_EQ(avc_slot_length(full), full_len);
	KT_EXPECT(avc_cached_decision(ssid_in_slot(busy, t, 0), t, SECCLASS_FILE, &got));
}

KTEST(sevarno_avc, hash_stats_text)
{
	if (!sevarno_enabled)
		KT_SKIP("SEVarno is not the chosen module");
	char *page = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL));
	KT_ASSERT(page);
	// Other tasks may cache a decision between the flush and the count:
	// try a few times for an empty cache.
	bool empty = false;
	for (int i = 0; i < 5 && !empty; i++) {
		avc_flush();
		int len = avc_get_hash_stats(page);
		empty = !strcmp(page, "entries: 0\nbuckets used: 0/512\nlongest chain: 0\n");
		KT_EXPECT_EQ(static_cast<size_t>(len), strlen(page));
	}
	KT_EXPECT(empty);
	const u32 t = test_sid_base + 71;
	struct av_decision d = decision(FILE__READ);
	for (unsigned int k = 0; k < 3; k++)
		avc_insert(ssid_in_slot(5, t, k), t, SECCLASS_FILE, &d);
	avc_get_hash_stats(page);
	int entries = -1, used = -1, slots = -1, longest = -1;
	KT_EXPECT_EQ(sscanf(page, "entries: %d\nbuckets used: %d/%d\nlongest chain: %d\n", &entries, &used, &slots,
			    &longest),
		     4);
	KT_EXPECT(entries >= 3);
	KT_EXPECT(used >= 1);
	KT_EXPECT_EQ(slots, 512);
	KT_EXPECT(longest >= 3);
	kfree(page);
}

} // namespace
