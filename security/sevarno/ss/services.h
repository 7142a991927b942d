// The security server's active state and the helpers its files share.
// Internal to the server (security/sevarno/ss); the rest of the module uses
// ../include/security.h.
//
// Lock order: policy_rwlock (read: every query; write: the install step of
// a reload and boolean commits, with interrupts disabled) before the SID
// table's own lock. No reader takes policy_rwlock a second time: the
// lock queues a new reader behind a waiting writer, so security_fs_use
// looks up the path labels with the lock it already holds.
#pragma once

#include <varno/spinlock_types.h>
#include <varno/types.h>

#include "../include/security.h"

struct policydb;
struct sidtab;
struct context;
struct constraint_expr;

// The policy value and permission bits of one system class (index = system
// class number; entry 0 unused). value 0: the policy lacks the class;
// perms[i] 0: the policy lacks system permission i of the class.
struct sevarno_mapping {
	u16 value;
	unsigned int num_perms;
	u32 perms[32];
};

// The system class table (classmap.h): class names with their permission
// names in system bit order.
struct security_class_mapping;

// Arguments of convert_context during a reload.
struct convert_context_args {
	struct policydb *oldp;
	struct policydb *newp;
};

extern "C" {

// The active policy database and SID table; both change only under
// policy_rwlock held for writing.
extern struct policydb policydb;
extern struct sidtab sidtab;
extern rwlock_t policy_rwlock;
// 0 until the first policy load succeeds, then 1 for good.
extern int ss_initialized;
// The policy sequence number: raised by every load and boolean commit.
extern u32 latest_granting;
// The class mapping of the active policy (policy_rwlock).
extern struct sevarno_mapping *current_mapping;
extern u16 current_mapping_size;

// Class mapping (services_access.cpp).
int sevarno_set_mapping(struct policydb *pol, const struct security_class_mapping *map,
			struct sevarno_mapping **out_map_p, u16 *out_map_size);
// System class number -> policy value; numbers at or beyond the mapping
// size pass through unchanged.
u16 unmap_class(u16 tclass);
// Policy value -> system class number (0 when no system class maps to it).
u16 map_class(u16 pol_value);
// Translates a decision in policy bit order into system bit order.
void map_decision(u16 tclass, struct av_decision *avd, int allow_unknown);
// Allowed 0, audit-allow 0, audit-deny all, the current sequence number.
void avd_init(struct av_decision *avd);

// Access computation on contexts and a policy class value (policy_rwlock
// held for reading).
void context_struct_compute_av(struct context *scontext, struct context *tcontext, u16 tclass,
			       struct av_decision *avd);
int constraint_expr_eval(struct context *scontext, struct context *tcontext, struct context *xcontext,
			 struct constraint_expr *cexpr);

// Context conversions (services_context.cpp).
int context_struct_to_string(struct context *context, char **scontext, u32 *scontext_len);
int string_to_context_struct(struct policydb *pol, struct sidtab *sidtabp, char *scontext, u32 scontext_len,
			     struct context *ctx, u32 def_sid);
int security_sid_to_context_core(u32 sid, char **scontext, u32 *scontext_len, int force);
int security_context_to_sid_core(const char *scontext, u32 scontext_len, u32 *sid, u32 def_sid, gfp_t gfp,
				 int force);

// Label computation (services_label.cpp). kern: tclass is a system class
// number, else a policy value.
int security_compute_sid(u32 ssid, u32 tsid, u16 orig_tclass, u32 specified, const char *objname,
			 u32 *out_sid, bool kern);

// Policy load (services_load.cpp).
int security_preserve_bools(struct policydb *p);
int clone_sid(u32 sid, struct context *context, void *arg);
int convert_context(u32 key, struct context *c, void *p);

} // extern "C"
