// The common audit record of security modules: a module describes the
// object of a decision in one common_audit_data and common_lsm_audit
// writes it as one record of type AUDIT_AVC with the acting task, framed
// by the module's own fields.
#pragma once

#include <varno/path.h>
#include <varno/types.h>
#include <uapi/varno/in6.h>

struct audit_buffer;
struct dentry;
struct inode;
struct sock;
struct sk_buff;
struct task_struct;
struct apparmor_audit_data;
struct sevarno_audit_data;

// The socket and packet a network decision is about. Ports and IPv4
// addresses are in network byte order.
struct lsm_network_audit {
	int netif; // interface index; 0 or less: none
	struct sock *sk;
	u16 family;
	u16 dport;
	u16 sport;
	union {
		struct {
			u32 daddr;
			u32 saddr;
		} v4;
		struct {
			struct in6_addr daddr;
			struct in6_addr saddr;
		} v6;
	} fam;
};

// Which member of common_audit_data::u is valid.
inline constexpr char LSM_AUDIT_DATA_NONE = 0;
inline constexpr char LSM_AUDIT_DATA_PATH = 1;
inline constexpr char LSM_AUDIT_DATA_NET = 2;
inline constexpr char LSM_AUDIT_DATA_CAP = 3;
inline constexpr char LSM_AUDIT_DATA_IPC = 4;
inline constexpr char LSM_AUDIT_DATA_TASK = 5;
inline constexpr char LSM_AUDIT_DATA_KEY = 6;
inline constexpr char LSM_AUDIT_DATA_NO_MEMBER = 7;
inline constexpr char LSM_AUDIT_DATA_KMOD = 8;
inline constexpr char LSM_AUDIT_DATA_INODE = 9;
inline constexpr char LSM_AUDIT_DATA_DENTRY = 10;

// The record type every common_lsm_audit record has.
inline constexpr int AUDIT_AVC = 1400;

struct common_audit_data {
	char type;
	union {
		struct path path;
		struct dentry *dentry;
		struct inode *inode;
		struct lsm_network_audit *net;
		int cap;
		int ipc_id;
		struct task_struct *tsk;
		struct {
			key_serial_t key;
			char *key_desc;
		} key_struct;
		char *kmod_name;
	} u;
	// The calling module's own data; common_lsm_audit never reads it.
	union {
		struct sevarno_audit_data *sevarno_audit_data;
		struct apparmor_audit_data *apparmor_audit_data;
	};
};

extern "C" {
// Writes one AUDIT_AVC record of a: pre_audit's fields, the current
// task's pid and command, the fields of a's kind, post_audit's fields.
// Either callback may be NULL; a NULL a writes nothing. Atomic context
// is fine: the record is allocated atomically.
void common_lsm_audit(struct common_audit_data *a, void (*pre_audit)(struct audit_buffer *, void *),
		      void (*post_audit)(struct audit_buffer *, void *));
// Fill ad->u.net's addresses and ports from an IPv4 / IPv6 packet and
// store the transport protocol in *proto (proto may be NULL): 0, or
// -EINVAL without a network header or for an unknown transport protocol.
int ipv4_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto);
int ipv6_skb_to_auditdata(struct sk_buff *skb, struct common_audit_data *ad, u8 *proto);
}
