// The SEVarno access vector cache. Decisions of the security server are
// kept per (source SID, target SID, class) in 512 hash slots; lookups walk
// a slot under the RCU read side and take no lock, writers take the slot's
// lock with interrupts saved, and replaced or deleted nodes are freed after
// an RCU-sched grace period. The cache decides what a check audits and
// writes the "avc:  " record through the common audit writer.
#include "include/avc.h"

#include <varno/atomic.h>
#include <varno/audit.h>
#include <varno/bug.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <varno/lsm_audit.h>
#include <varno/namei.h>
#include <varno/percpu.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/sprintf.h>

#include "hooks.h"
#include "include/avc_internal.h"
#include "include/avc_rules.h"
#include "include/classmap.h"

unsigned int avc_cache_threshold = AVC_DEF_CACHE_THRESHOLD;

namespace {

struct avc_cache {
	struct hlist_head slots[AVC_CACHE_SLOTS];
	spinlock_t slots_lock[AVC_CACHE_SLOTS];
	atomic_t lru_hint;
	atomic_t active_nodes;
	u32 latest_notif; // notif_lock
};

constinit struct avc_cache avc_cache{};
DEFINE_SPINLOCK(notif_lock);
// Built at boot, before any reader; never shrinks.
struct avc_callback_node *avc_callbacks;
struct kmem_cache *avc_node_cachep;

DEFINE_PER_CPU(struct avc_cache_stats, avc_stats);

template <unsigned int avc_cache_stats::*Field>
void avc_cache_stats_incr()
{
	raw_cpu_ptr(&avc_stats)->*Field += 1;
}

void avc_node_free(struct callback_head *rhead)
{
	struct avc_node *node = container_of(rhead, struct avc_node, rhead);
	kmem_cache_free(avc_node_cachep, node);
	avc_cache_stats_incr<&avc_cache_stats::frees>();
}

// Callers hold the node's slot lock.
void avc_node_delete(struct avc_node *node)
{
	hlist_del_rcu(&node->list);
	call_rcu_sched(&node->rhead, avc_node_free);
	atomic_dec(&avc_cache.active_nodes);
}

// A node that never went into a slot.
void avc_node_kill(struct avc_node *node)
{
	kmem_cache_free(avc_node_cachep, node);
	avc_cache_stats_incr<&avc_cache_stats::frees>();
	atomic_dec(&avc_cache.active_nodes);
}

// Callers hold the slot lock.
void avc_node_replace(struct avc_node *newnode, struct avc_node *old)
{
	hlist_replace_rcu(&old->list, &newnode->list);
	call_rcu_sched(&old->rhead, avc_node_free);
	atomic_dec(&avc_cache.active_nodes);
}

// Deletes up to AVC_CACHE_RECLAIM nodes from the slots after the hint,
// skipping slots whose lock is busy; returns the number deleted.
int avc_reclaim_node()
{
	unsigned int ecx = 0;
	for (unsigned int tries = 0; tries < AVC_CACHE_SLOTS; tries++) {
		u32 hvalue = avc_rules::reclaim_slot(atomic_inc_return(&avc_cache.lru_hint));
		SpinLockIrqSaveGuard guard(avc_cache.slots_lock[hvalue], try_to_lock);
		if (!guard.owns_lock())
			continue;
		struct hlist_head *head = &avc_cache.slots[hvalue];
		struct hlist_node *next;
		for (struct hlist_node *pos = head->first; pos; pos = next) {
			next = pos->next;
			avc_node_delete(hlist_entry(pos, struct avc_node, list));
			avc_cache_stats_incr<&avc_cache_stats::reclaims>();
			if (++ecx >= AVC_CACHE_RECLAIM)
				return ecx;
		}
	}
	return ecx;
}

struct avc_node *avc_alloc_node()
{
	auto *node = static_cast<struct avc_node *>(
		kmem_cache_zalloc(avc_node_cachep, gfp_t(GFP_ATOMIC) | gfp_t(GFP_NOMEMALLOC)));
	if (!node)
		return nullptr;
	INIT_HLIST_NODE(&node->list);
	avc_cache_stats_incr<&avc_cache_stats::allocations>();
	if (static_cast<unsigned int>(atomic_inc_return(&avc_cache.active_nodes)) > avc_cache_threshold)
		avc_reclaim_node();
	return node;
}

void avc_node_populate(struct avc_node *node, u32 ssid, u32 tsid, u16 tclass, const struct av_decision *avd)
{
	node->ae.ssid = ssid;
	node->ae.tsid = tsid;
	node->ae.tclass = tclass;
	node->ae.avd = *avd;
}

// Under the RCU read side.
struct avc_node *avc_search_node(u32 ssid, u32 tsid, u16 tclass)
{
	struct hlist_head *head = &avc_cache.slots[avc_rules::hash(ssid, tsid, tclass)];
	struct avc_node *node;
	hlist_for_each_entry_rcu(node, head, list)
	{
		if (node->ae.ssid == ssid && node->ae.tclass == tclass && node->ae.tsid == tsid)
			return node;
	}
	return nullptr;
}

struct avc_node *avc_lookup(u32 ssid, u32 tsid, u16 tclass)
{
	avc_cache_stats_incr<&avc_cache_stats::lookups>();
	struct avc_node *node = avc_search_node(ssid, tsid, tclass);
	if (!node)
		avc_cache_stats_incr<&avc_cache_stats::misses>();
	return node;
}

// Adds a grant of `perms` to the cached decision with the same key and
// sequence number; gives up quietly when there is none or no memory.
void avc_update_node_grant(u32 perms, u32 ssid, u32 tsid, u16 tclass, u32 seqno)
{
	struct avc_node *node = avc_alloc_node();
	if (!node)
		return;
	u32 hvalue = avc_rules::hash(ssid, tsid, tclass);
	SpinLockIrqSaveGuard guard(avc_cache.slots_lock[hvalue]);
	struct avc_node *orig = nullptr;
	struct avc_node *pos;
	hlist_for_each_entry(pos, &avc_cache.slots[hvalue], list)
	{
		if (ssid == pos->ae.ssid && tsid == pos->ae.tsid && tclass == pos->ae.tclass &&
		    seqno == pos->ae.avd.seqno) {
			orig = pos;
			break;
		}
	}
	if (!orig) {
		avc_node_kill(node);
		return;
	}
	avc_node_populate(node, ssid, tsid, tclass, &orig->ae.avd);
	node->ae.avd.allowed |= perms;
	avc_node_replace(node, orig);
}

void avc_compute_av(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd)
{
	security_compute_av(ssid, tsid, tclass, avd);
	avc_insert(ssid, tsid, tclass, avd);
}

// A denial: refused when strict or enforced, else granted once and the
// bits added to the cached decision so that it is reported only once.
int avc_denied(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned int flags, const struct av_decision *avd)
{
	if (flags & AVC_STRICT)
		return -EACCES;
	if (sevarno_enforcing && !(avd->flags & AVD_FLAGS_PERMISSIVE))
		return -EACCES;
	avc_update_node_grant(requested, ssid, tsid, tclass, avd->seqno);
	return 0;
}

const struct security_class_mapping &avc_class(u16 tclass)
{
	BUG_ON(tclass == 0 || tclass > SECCLASS_MAX);
	return secclass_map[tclass - 1];
}

// " null", or " {" then the names of the set bits (unnamed ones as one
// hexadecimal number), then " }".
void avc_dump_av(struct audit_buffer *ab, u16 tclass, u32 av)
{
	if (av == 0) {
		audit_log_format(ab, " null");
		return;
	}
	const char *const *perms = avc_class(tclass).perms;
	audit_log_format(ab, " {");
	for (unsigned int i = 0; i < 32 && perms[i]; i++) {
		u32 perm = 1u << i;
		if (av & perm) {
			audit_log_format(ab, " %s", perms[i]);
			av &= ~perm;
		}
	}
	if (av)
		audit_log_format(ab, " 0x%x", av);
	audit_log_format(ab, " }");
}

void avc_dump_sid(struct audit_buffer *ab, const char *ctxname, const char *sidname, u32 sid)
{
	char *scontext = nullptr;
	u32 len;
	if (security_sid_to_context(sid, &scontext, &len))
		audit_log_format(ab, "%s=%d", sidname, sid);
	else
		audit_log_format(ab, "%s=%s", ctxname, scontext);
	kfree(scontext);
}

void avc_audit_pre_callback(struct audit_buffer *ab, void *a)
{
	struct sevarno_audit_data *sad = static_cast<struct common_audit_data *>(a)->sevarno_audit_data;
	audit_log_format(ab, "avc:  %s ", sad->denied ? "denied" : "granted");
	avc_dump_av(ab, sad->tclass, sad->audited);
	audit_log_format(ab, " for ");
}

void avc_audit_post_callback(struct audit_buffer *ab, void *a)
{
	struct sevarno_audit_data *sad = static_cast<struct common_audit_data *>(a)->sevarno_audit_data;
	audit_log_format(ab, " ");
	avc_dump_sid(ab, "scontext", "ssid", sad->ssid);
	audit_log_format(ab, " ");
	avc_dump_sid(ab, "tcontext", "tsid", sad->tsid);
	audit_log_format(ab, " tclass=%s", avc_class(sad->tclass).name);
	if (sad->denied)
		audit_log_format(ab, " permissive=%u", sad->result ? 0 : 1);
}

} // namespace

// The hooks' own audit step and avc_has_perm's: one audit decision.
u32 avc_audit_required(u32 requested, const struct av_decision *avd, int result, u32 auditdeny, u32 *deniedp)
{
	return avc_rules::audit_required(requested, avd->allowed, avd->auditallow, avd->auditdeny, result,
					 auditdeny, deniedp);
}

int avc_audit(u32 ssid, u32 tsid, u16 tclass, u32 requested, const struct av_decision *avd, int result,
	      struct common_audit_data *a)
{
	u32 denied;
	u32 audited = avc_audit_required(requested, avd, result, 0, &denied);
	if (!audited)
		return 0;
	return slow_avc_audit(ssid, tsid, tclass, requested, audited, denied, result, a, 0);
}

void avc_insert(u32 ssid, u32 tsid, u16 tclass, const struct av_decision *avd)
{
	{
		SpinLockIrqSaveGuard guard(notif_lock);
		if (avd->seqno < avc_cache.latest_notif) {
			pr_warn("SEVarno: avc:  seqno %d < latest_notif %d\n", avd->seqno, avc_cache.latest_notif);
			return;
		}
	}
	struct avc_node *node = avc_alloc_node();
	if (!node)
		return;
	avc_node_populate(node, ssid, tsid, tclass, avd);
	u32 hvalue = avc_rules::hash(ssid, tsid, tclass);
	SpinLockIrqSaveGuard guard(avc_cache.slots_lock[hvalue]);
	struct avc_node *pos;
	hlist_for_each_entry(pos, &avc_cache.slots[hvalue], list)
	{
		if (pos->ae.ssid == ssid && pos->ae.tsid == tsid && pos->ae.tclass == tclass) {
			avc_node_replace(node, pos);
			return;
		}
	}
	hlist_add_head_rcu(&node->list, &avc_cache.slots[hvalue]);
}

bool avc_cached_decision(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd)
{
	RcuReadGuard rcu;
	struct avc_node *node = avc_search_node(ssid, tsid, tclass);
	if (!node)
		return false;
	*avd = node->ae.avd;
	return true;
}

int avc_active_nodes(void)
{
	return atomic_read(&avc_cache.active_nodes);
}

int avc_lru_hint(void)
{
	return atomic_read(&avc_cache.lru_hint);
}

void avc_set_lru_hint(int hint)
{
	atomic_set(&avc_cache.lru_hint, hint);
}

spinlock_t *avc_slot_lock(u32 slot)
{
	return &avc_cache.slots_lock[slot & avc_rules::slot_mask];
}

unsigned int avc_slot_length(u32 slot)
{
	RcuReadGuard rcu;
	unsigned int n = 0;
	struct avc_node *node;
	hlist_for_each_entry_rcu(node, &avc_cache.slots[slot & avc_rules::slot_mask], list)
	n++;
	return n;
}

extern "C" {

void __init avc_init(void)
{
	for (unsigned int i = 0; i < AVC_CACHE_SLOTS; i++) {
		INIT_HLIST_HEAD(&avc_cache.slots[i]);
		spin_lock_init(&avc_cache.slots_lock[i]);
	}
	atomic_set(&avc_cache.active_nodes, 0);
	atomic_set(&avc_cache.lru_hint, 0);
	avc_node_cachep = kmem_cache_create("avc_node", sizeof(struct avc_node), 0, SLAB_PANIC, nullptr);
	audit_log(nullptr, GFP_KERNEL, AUDIT_KERNEL, "AVC INITIALIZED\n");
}

int avc_get_hash_stats(char *page)
{
	int slots_used = 0;
	int max_chain_len = 0;
	{
		RcuReadGuard rcu;
		for (unsigned int i = 0; i < AVC_CACHE_SLOTS; i++) {
			struct hlist_head *head = &avc_cache.slots[i];
			if (hlist_empty(head))
				continue;
			slots_used++;
			int chain_len = 0;
			struct avc_node *node;
			hlist_for_each_entry_rcu(node, head, list)
			chain_len++;
			if (chain_len > max_chain_len)
				max_chain_len = chain_len;
		}
	}
	return scnprintf(page, PAGE_SIZE, "entries: %d\nbuckets used: %d/%d\nlongest chain: %d\n",
			 atomic_read(&avc_cache.active_nodes), slots_used, AVC_CACHE_SLOTS, max_chain_len);
}

int avc_add_callback(int (*callback)(u32 event), u32 events)
{
	auto *c = static_cast<struct avc_callback_node *>(kmalloc(sizeof(struct avc_callback_node), GFP_KERNEL));
	if (!c)
		return -ENOMEM;
	c->callback = callback;
	c->events = events;
	c->next = avc_callbacks;
	avc_callbacks = c;
	return 0;
}

void avc_flush(void)
{
	for (unsigned int i = 0; i < AVC_CACHE_SLOTS; i++) {
		SpinLockIrqSaveGuard guard(avc_cache.slots_lock[i]);
		struct hlist_node *next;
		for (struct hlist_node *pos = avc_cache.slots[i].first; pos; pos = next) {
			next = pos->next;
			avc_node_delete(hlist_entry(pos, struct avc_node, list));
		}
	}
}

int avc_ss_reset(u32 seqno)
{
	avc_flush();
	int rc = 0;
	for (struct avc_callback_node *c = avc_callbacks; c; c = c->next) {
		if (c->events & AVC_CALLBACK_RESET) {
			int tmprc = c->callback(AVC_CALLBACK_RESET);
			if (!rc)
				rc = tmprc;
		}
	}
	SpinLockIrqSaveGuard guard(notif_lock);
	if (seqno > avc_cache.latest_notif)
		avc_cache.latest_notif = seqno;
	return rc;
}

int slow_avc_audit(u32 ssid, u32 tsid, u16 tclass, u32 requested, u32 audited, u32 denied, int result,
		   struct common_audit_data *a, unsigned int flags)
{
	struct common_audit_data stack_data;
	if (!a) {
		stack_data.type = LSM_AUDIT_DATA_NONE;
		a = &stack_data;
	}
	// The inode's name is looked up while the record is written, which
	// may sleep: the caller retries on its blocking path.
	if ((a->type == LSM_AUDIT_DATA_INODE) && (flags & MAY_NOT_BLOCK))
		return -ECHILD;
	avc_class(tclass);
	struct sevarno_audit_data sad = {
		.ssid = ssid,
		.tsid = tsid,
		.tclass = tclass,
		.requested = requested,
		.audited = audited,
		.denied = denied,
		.result = result,
	};
	a->sevarno_audit_data = &sad;
	common_lsm_audit(a, avc_audit_pre_callback, avc_audit_post_callback);
	return 0;
}

int avc_has_perm_noaudit(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned int flags,
			 struct av_decision *avd)
{
	BUG_ON(!requested);
	bool hit;
	{
		RcuReadGuard rcu;
		struct avc_node *node = avc_lookup(ssid, tsid, tclass);
		hit = node != nullptr;
		if (hit)
			*avd = node->ae.avd;
	}
	if (!hit)
		avc_compute_av(ssid, tsid, tclass, avd);
	u32 denied = requested & ~avd->allowed;
	if (!denied)
		return 0;
	return avc_denied(ssid, tsid, tclass, requested, flags, avd);
}

int avc_has_perm(u32 ssid, u32 tsid, u16 tclass, u32 requested, struct common_audit_data *auditdata)
{
	struct av_decision avd;
	int rc = avc_has_perm_noaudit(ssid, tsid, tclass, requested, 0, &avd);
	int rc2 = avc_audit(ssid, tsid, tclass, requested, &avd, rc, auditdata);
	if (rc2)
		return rc2;
	return rc;
}

u32 avc_policy_seqno(void)
{
	SpinLockIrqSaveGuard guard(notif_lock);
	return avc_cache.latest_notif;
}

void avc_disable(void)
{
	if (avc_node_cachep)
		avc_flush();
}

struct avc_cache_stats *avc_cache_stats_cpu(unsigned int cpu)
{
	return per_cpu_ptr(&avc_stats, cpu);
}

} // extern "C"
