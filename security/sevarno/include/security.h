// The public interface of the SEVarno security server: what the control
// file system, the access vector cache and the hooks call. Contexts are
// named by SIDs outside the server; classes and permissions by the system
// numbering of classmap.h, except where a function says it takes a policy
// class value. Every query runs under the policy lock held for reading and
// never sleeps unless it says so.
#pragma once

#include <varno/gfp.h>
#include <varno/types.h>
#include <uapi/varno/sevarno_status.h>

struct super_block;
struct qstr;
struct page;
struct audit_krule;
struct audit_context;

// The number of initial SIDs (1..27); SIDs above it are allocated on demand
// and keep their numbers across policy loads.
inline constexpr u32 SECINITSID_NUM = 27;
inline constexpr u32 SECSID_NULL = 0;
inline constexpr u32 SECINITSID_KERNEL = 1;
inline constexpr u32 SECINITSID_SECURITY = 2;
inline constexpr u32 SECINITSID_UNLABELED = 3;
inline constexpr u32 SECINITSID_FS = 4;
inline constexpr u32 SECINITSID_FILE = 5;
inline constexpr u32 SECINITSID_FILE_LABELS = 6;
inline constexpr u32 SECINITSID_INIT = 7;
inline constexpr u32 SECINITSID_ANY_SOCKET = 8;
inline constexpr u32 SECINITSID_PORT = 9;
inline constexpr u32 SECINITSID_NETIF = 10;
inline constexpr u32 SECINITSID_NETMSG = 11;
inline constexpr u32 SECINITSID_NODE = 12;
inline constexpr u32 SECINITSID_IGMP_PACKET = 13;
inline constexpr u32 SECINITSID_ICMP_SOCKET = 14;
inline constexpr u32 SECINITSID_TCP_SOCKET = 15;
inline constexpr u32 SECINITSID_SYSCTL_MODPROBE = 16;
inline constexpr u32 SECINITSID_SYSCTL = 17;
inline constexpr u32 SECINITSID_SYSCTL_FS = 18;
inline constexpr u32 SECINITSID_SYSCTL_KERNEL = 19;
inline constexpr u32 SECINITSID_SYSCTL_NET = 20;
inline constexpr u32 SECINITSID_SYSCTL_NET_UNIX = 21;
inline constexpr u32 SECINITSID_SYSCTL_VM = 22;
inline constexpr u32 SECINITSID_SYSCTL_DEV = 23;
inline constexpr u32 SECINITSID_KMOD = 24;
inline constexpr u32 SECINITSID_POLICY = 25;
inline constexpr u32 SECINITSID_SCMP_PACKET = 26;
inline constexpr u32 SECINITSID_DEVNULL = 27;

// One access decision: permission masks in the bit order the caller asked
// in (system order for security_compute_av, policy order for the user
// variant), and the policy sequence number it belongs to.
struct av_decision {
	u32 allowed;
	u32 auditallow;
	u32 auditdeny;
	u32 seqno;
	u32 flags;
};
static_assert(sizeof(struct av_decision) == 20);

// av_decision.flags: the source type is permissive (denials are reported
// but not enforced).
inline constexpr u32 AVD_FLAGS_PERMISSIVE = 1;

// Audit record types of the security server: an error or refused label
// (invalid contexts, bounds, validate-transition denials) and a change of
// its configuration (boolean commits).
inline constexpr int AUDIT_SEVARNO_ERR = 1401;
inline constexpr int AUDIT_MAC_CONFIG_CHANGE = 1405;

// Policy capabilities, by bit of the policy's capability bitmap.
enum sevarno_policycap : unsigned int {
	POLICYDB_CAPABILITY_NETPEER = 0,
	POLICYDB_CAPABILITY_OPENPERM = 1,
	POLICYDB_CAPABILITY_QUOBRA1 = 2, // named only; sets no flag
	POLICYDB_CAPABILITY_ALWAYSNETWORK = 3,
	POLICYDB_CAPABILITY_MAX = 4,
};
// The names the control file system shows, by capability bit.
inline constexpr const char *sevarno_policycap_names[POLICYDB_CAPABILITY_MAX] = {
	"network_peer_controls",
	"open_perms",
	"quobra1",
	"always_check_network",
};

// The file-system labelling behaviours (SECURITY_FS_USE_*) are the policy
// image's: ../ss/policydb_rules.h.

extern "C" {

// Policy-capability flags (0 or 1), set from the active policy after every
// load.
extern int sevarno_policycap_netpeer;
extern int sevarno_policycap_openperm;
extern int sevarno_policycap_alwaysnetwork;

// Contexts and SIDs. Strings returned are allocated without sleeping and
// freed by the caller with kfree; lengths count the terminating zero.
int security_sid_to_context(u32 sid, char **scontext, u32 *scontext_len);
int security_sid_to_context_force(u32 sid, char **scontext, u32 *scontext_len);
int security_context_to_sid(const char *scontext, u32 scontext_len, u32 *out_sid, gfp_t gfp);
int security_context_to_sid_default(const char *scontext, u32 scontext_len, u32 *out_sid, u32 def_sid,
				    gfp_t gfp);
// May sleep.
int security_context_to_sid_force(const char *scontext, u32 scontext_len, u32 *out_sid);
const char *security_get_initial_sid_context(u32 sid);
int security_sid_mls_copy(u32 sid, u32 mls_sid, u32 *new_sid);
int security_net_peersid_resolve(u32 nlbl_sid, u32 nlbl_type, u32 xfrm_sid, u32 *peer_sid);

// Access computation.
void security_compute_av(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd);
// tclass is a policy class value; permissions in policy bit order.
void security_compute_av_user(u32 ssid, u32 tsid, u16 tclass, struct av_decision *avd);
int security_validate_transition(u32 oldsid, u32 newsid, u32 tasksid, u16 tclass);
int security_bounded_transition(u32 old_sid, u32 new_sid);
int security_get_allow_unknown(void);
int security_get_reject_unknown(void);
int security_mls_enabled(void);

// Label computation. security_transition_sid takes a system class number;
// the others a policy class value.
int security_transition_sid(u32 ssid, u32 tsid, u16 tclass, const struct qstr *qstr, u32 *out_sid);
int security_transition_sid_user(u32 ssid, u32 tsid, u16 tclass, const char *objname, u32 *out_sid);
int security_member_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid);
int security_change_sid(u32 ssid, u32 tsid, u16 tclass, u32 *out_sid);

// Policy load, booleans and capabilities. Loads are serialised by the
// caller. security_read_policy returns a buffer from vmalloc_user.
int security_load_policy(void *data, size_t len);
int security_read_policy(void **data, size_t *len);
size_t security_policydb_len(void);
int security_get_bools(int *len, char ***names, int **values);
int security_set_bools(int len, int *values);
int security_get_bool_value(int index);
void security_load_policycaps(void);
int security_policycap_supported(unsigned int req_cap);

// Labelling lookups and queries. sclass is a system class number.
int security_fs_use(struct super_block *sb);
int security_genfs_sid(const char *fstype, const char *path, u16 sclass, u32 *sid);
int security_port_sid(u8 protocol, u16 port, u32 *out_sid);
int security_netif_sid(const char *name, u32 *if_sid);
int security_node_sid(u16 domain, const void *addr, u32 addrlen, u32 *out_sid);
// May sleep; *sids is from kmalloc (null when empty).
int security_get_user_sids(u32 fromsid, const char *username, u32 **sids, u32 *nel);
int security_get_classes(char ***classes, int *nclasses);
int security_get_permissions(const char *class_name, char ***perms, int *nperms);

// Audit rules with SEVarno fields (the framework's audit_rule_* slots).
int sevarno_audit_rule_init(u32 field, u32 op, char *rulestr, void **rule);
void sevarno_audit_rule_free(void *rule);
int sevarno_audit_rule_known(struct audit_krule *krule);
int sevarno_audit_rule_match(u32 sid, u32 field, u32 op, void *rule, struct audit_context *actx);
// Start-up, run by the module's device initcall (hooks.cpp): rebuilds the
// audit rules after each cache reset.
int aurule_init(void);

// The status page shared with user space (created on first use; may sleep).
struct page *sevarno_kernel_status_page(void);
void sevarno_status_update_setenforce(int enforcing);
void sevarno_status_update_policyload(int seqno);

} // extern "C"

// Added for the hooks (superblock set-up and display, new-inode
// attributes ask whether a policy is loaded): the flag itself lives with
// the security server's active state.
extern "C" {
// 0 until the first policy load succeeds, then 1 for good.
extern int ss_initialized;
}
