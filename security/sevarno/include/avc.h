// The SEVarno access vector cache: every permission check of the module
// goes through avc_has_perm or avc_has_perm_noaudit. The cache keeps, per
// (source SID, target SID, class), the decision the security server
// computed; hits take no lock. A policy load, a boolean commit or an
// enforcing switch resets it through avc_ss_reset.
#pragma once

#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/types.h>

#include "security.h"

struct common_audit_data;
struct audit_buffer;

// One cached decision, keyed by the two SIDs and the system class.
struct avc_entry {
	u32 ssid;
	u32 tsid;
	u16 tclass;
	struct av_decision avd;
};

struct avc_node {
	struct avc_entry ae;
	struct hlist_node list; // link in its hash slot
	struct callback_head rhead; // freed after an RCU-sched grace period
};

// The hash table has AVC_CACHE_SLOTS slots, each with its own lock.
inline constexpr unsigned int AVC_CACHE_SLOTS = 512;
// The number of active nodes above which allocation reclaims, by default.
inline constexpr unsigned int AVC_DEF_CACHE_THRESHOLD = 512;
// Reclaim deletes at most this many nodes per allocation.
inline constexpr unsigned int AVC_CACHE_RECLAIM = 16;

// Per-CPU statistics, counted with plain increments.
struct avc_cache_stats {
	unsigned int lookups;
	unsigned int misses;
	unsigned int allocations;
	unsigned int reclaims;
	unsigned int frees;
};

// Listener events; only AVC_CALLBACK_RESET is ever delivered.
inline constexpr u32 AVC_CALLBACK_GRANT = 1;
inline constexpr u32 AVC_CALLBACK_TRY_REVOKE = 2;
inline constexpr u32 AVC_CALLBACK_REVOKE = 4;
inline constexpr u32 AVC_CALLBACK_RESET = 8;
inline constexpr u32 AVC_CALLBACK_AUDITALLOW_ENABLE = 16;
inline constexpr u32 AVC_CALLBACK_AUDITALLOW_DISABLE = 32;
inline constexpr u32 AVC_CALLBACK_AUDITDENY_ENABLE = 64;
inline constexpr u32 AVC_CALLBACK_AUDITDENY_DISABLE = 128;

struct avc_callback_node {
	int (*callback)(u32 event);
	u32 events;
	struct avc_callback_node *next;
};

// What one check audits; on the stack while its record is written and
// reached through common_audit_data::sevarno_audit_data.
struct sevarno_audit_data {
	u32 ssid;
	u32 tsid;
	u16 tclass;
	u32 requested;
	u32 audited;
	u32 denied;
	int result;
};

// Check flags of avc_has_perm_noaudit and slow_avc_audit: never grant on
// denial, even when permissive. The other flag, "the caller walks path
// names under RCU and must not sleep" (audit only), is MAY_NOT_BLOCK of
// <varno/namei.h>.
inline constexpr unsigned int AVC_STRICT = 1u << 0;

extern "C" {

// The number of active nodes above which allocation reclaims (the control
// file system's avc/cache_threshold).
extern unsigned int avc_cache_threshold;

// Boot: empty cache, node cache, "AVC INITIALIZED" audit record.
void avc_init(void);

// 0 when every requested bit is allowed (or granted in permissive
// operation), -EACCES otherwise; *avd gets the decision used. Never audits.
int avc_has_perm_noaudit(u32 ssid, u32 tsid, u16 tclass, u32 requested, unsigned int flags,
			 struct av_decision *avd);

// avc_has_perm_noaudit with flags 0, then the audit step. auditdata may be
// NULL.
int avc_has_perm(u32 ssid, u32 tsid, u16 tclass, u32 requested, struct common_audit_data *auditdata);

// Writes one avc record: 0, or -ECHILD for an inode record with
// MAY_NOT_BLOCK (nothing written; retry on the blocking path).
int slow_avc_audit(u32 ssid, u32 tsid, u16 tclass, u32 requested, u32 audited, u32 denied, int result,
		   struct common_audit_data *auditdata, unsigned int flags);

// Which bits of a check are to be audited, from the decision as it was
// looked up: the denied bits that auditdeny (or, when 0, the decision's
// audit-deny vector) names; all requested bits when nothing was denied but
// the check failed anyway; else the granted bits in the audit-allow
// vector. *deniedp gets the denied bits.
u32 avc_audit_required(u32 requested, const struct av_decision *avd, int result, u32 auditdeny, u32 *deniedp);

// The audit step of avc_has_perm for callers that checked with
// avc_has_perm_noaudit: writes the record when avc_audit_required finds
// bits to audit; 0, or slow_avc_audit's error.
int avc_audit(u32 ssid, u32 tsid, u16 tclass, u32 requested, const struct av_decision *avd, int result,
	      struct common_audit_data *a);

// Flushes the cache, tells the reset listeners and raises the latest
// announced sequence number to seqno; the first listener error or 0.
int avc_ss_reset(u32 seqno);

// Registers a listener (boot only; never removed): 0 or -ENOMEM.
int avc_add_callback(int (*callback)(u32 event), u32 events);

// Deletes every cached decision.
void avc_flush(void);

// Flushes the cache if it was set up (disabling the module at run time).
void avc_disable(void);

// Writes "entries: …\nbuckets used: …/512\nlongest chain: …\n" into page
// (at most one page) and returns its length.
int avc_get_hash_stats(char *page);

// The highest policy sequence number announced by a reset.
u32 avc_policy_seqno(void);

// The statistics of one processor (for the control file system to fold).
struct avc_cache_stats *avc_cache_stats_cpu(unsigned int cpu);

} // extern "C"
