/*
 * Test policy writer: builds a binary SEVarno policy image from a small
 * description, for the in-kernel tests (included from C++) and the user
 * tests (static C programs). Plain code in the common subset of C11 and
 * C++20; no C library: it writes into a buffer the caller gives and
 * reports when the image would not fit.
 *
 * A description is a `struct svp_policy` of pointers to arrays, each
 * array ended by an entry whose first member is null (or, for rule
 * lists, whose kind is 0). Values are given by declaration order, one-
 * based: classes and commons, types (an alias shares its type's value),
 * roles (value 1 is always "object_r", written with no types: the kernel
 * keeps its own), users, booleans, sensitivities and categories. The
 * image has the size the kernel's writer gives the policy once loaded. Names are resolved when the image is written; an
 * unknown name ends the write with SVP_ERR_NAME and `svp_result.error`
 * naming it.
 *
 * The kernel refuses a policy without a class "process" holding
 * "transition" or "dyntransition", or without any unconditional rule;
 * every object context must be valid (its role authorised for its type
 * and its user for its role, unless the role is "object_r").
 *
 * Contexts are strings "user:role:type" with, for an MLS policy, an
 * optional ":low[-high]" part where a level is "sens[:cat,cat.cat]"; an
 * MLS context without that part gets the first sensitivity, no
 * categories.
 *
 * Example (one class, two types, one user, initial SIDs, one allow rule):
 *
 *	static const char *const file_perms[] = {"read", "write", 0};
 *	static const char *const proc_perms[] = {"transition", 0};
 *	static const struct svp_class classes[] = {
 *		{"process", 0, proc_perms}, {"file", 0, file_perms}, {0}};
 *	static const struct svp_type types[] = {{"kernel_t"}, {"file_t"}, {0}};
 *	static const char *const r_types[] = {"kernel_t", "file_t", 0};
 *	static const struct svp_role roles[] = {{"system_r", r_types}, {0}};
 *	static const char *const u_roles[] = {"system_r", 0};
 *	static const struct svp_user users[] = {{"system_u", u_roles}, {0}};
 *	static const char *const rd[] = {"read", 0};
 *	static const struct svp_rule rules[] = {
 *		{SVP_ALLOW, "kernel_t", "file_t", "file", rd}, {0}};
 *	static const struct svp_isid isids[] = {
 *		{1, "system_u:system_r:kernel_t"}, {0}};
 *	struct svp_policy p = {0};
 *	p.classes = classes; ... p.isids = isids;
 *	struct svp_result r = svp_write(&p, buf, sizeof(buf));
 *
 * In C, designated initialisers ({.name = "x"}) keep -Wextra quiet about
 * the members left out; svp_write(&p, 0, 0) sizes an image.
 */
#ifndef VARNO_TESTS_USER_SEVARNO_POLICY_H
#define VARNO_TESTS_USER_SEVARNO_POLICY_H

#include <stddef.h>
#include <stdint.h>

#define SVP_VERSION_DEFAULT 29u
#define SVP_MAGIC 0xf97cff8cu

/* Handle-unknown flags of the header's configuration word. */
#define SVP_REJECT_UNKNOWN 2u
#define SVP_ALLOW_UNKNOWN 4u

/* Rule kinds: the kind bits of an access-vector rule. */
#define SVP_ALLOW 0x0001u
#define SVP_AUDITALLOW 0x0002u
#define SVP_DONTAUDIT 0x0004u /* the permissions NOT to audit when denied */
#define SVP_TYPE_TRANSITION 0x0010u
#define SVP_TYPE_MEMBER 0x0020u
#define SVP_TYPE_CHANGE 0x0040u

/* File-system labelling behaviours. */
#define SVP_FS_USE_XATTR 1u
#define SVP_FS_USE_TRANS 2u
#define SVP_FS_USE_TASK 3u
#define SVP_FS_USE_GENFS 4u
#define SVP_FS_USE_NONE 5u
#define SVP_FS_USE_NATIVE 7u

/* Results of svp_write. */
#define SVP_OK 0
#define SVP_ERR_OVERFLOW (-1) /* the image needs svp_result.len bytes */
#define SVP_ERR_NAME (-2)     /* svp_result.error names what is unknown */
#define SVP_ERR_LIMIT (-3)    /* a bitmap bit beyond SVP_MAX_BITS */

/* Highest bit number + 1 of any bitmap the writer builds. */
#define SVP_MAX_BITS 1024u

struct svp_common {
	const char *name;
	const char *const *perms;
};

/* One term of a constraint expression, in postfix order. `names` (kind 5)
 * are raw bit numbers, ended by a negative one. */
struct svp_cexpr {
	uint32_t kind;
	uint32_t attr;
	uint32_t op;
	const int *names;
};

struct svp_constraint {
	const char *const *perms; /* null ends a list of constraints */
	const struct svp_cexpr *expr;
	uint32_t nexpr;
};

struct svp_class {
	const char *name;
	const char *common;        /* or null */
	const char *const *perms;  /* the class's own permissions */
	const struct svp_constraint *constraints;
	const struct svp_constraint *validatetrans;
	uint8_t default_user, default_role, default_range, default_type;
};

struct svp_type {
	const char *name;
	const char *const *aliases;
	int attribute;             /* a type attribute */
	const char *bounds;        /* bounding type, or null */
	const char *const *attrs;  /* attributes this type has */
	int permissive;
};

struct svp_role {
	const char *name;
	const char *const *types;
	const char *bounds;
	const char *const *dominates;
};

struct svp_user {
	const char *name;
	const char *const *roles;
	const char *bounds;
	const char *range;         /* MLS: "low-high"; null: all levels */
	const char *level;         /* MLS: default level; null: the low one */
};

struct svp_bool {
	const char *name;
	int state;
};

struct svp_rule {
	uint32_t kind;             /* 0 ends a list */
	const char *source, *target, *tclass;
	const char *const *perms;  /* access kinds: null is every permission */
	const char *new_type;      /* type kinds */
};

/* A conditional block: `expr` in postfix tokens, ended by null: boolean
 * names and "!", "||", "&&", "^", "==", "!=". */
struct svp_cond {
	const char *const *expr;
	const struct svp_rule *true_rules;
	const struct svp_rule *false_rules;
};

struct svp_role_trans {
	const char *role, *type, *new_role;
	const char *tclass;        /* null: "process" */
};

struct svp_role_allow {
	const char *role, *new_role;
};

struct svp_filename_trans {
	const char *source, *target, *tclass, *name, *new_type;
};

struct svp_range_trans {
	const char *source, *target, *tclass, *range;
};

struct svp_isid {
	uint32_t sid;              /* 0 ends the list */
	const char *context;
};

struct svp_fs {
	const char *name;
	const char *context, *default_file_context;
};

struct svp_port {
	const char *context;       /* null ends the list */
	uint32_t protocol, low, high;
};

struct svp_netif {
	const char *name;
	const char *context, *packet_context;
};

/* Addresses and masks as the bytes of network order, packed into the
 * u32 the way the kernel loads them (first byte lowest). */
struct svp_node {
	const char *context;
	uint32_t addr, mask;
};

struct svp_node6 {
	const char *context;
	uint32_t addr[4], mask[4];
};

struct svp_fs_use {
	const char *fstype;
	uint32_t behavior;
	const char *context;
};

struct svp_genfs {
	const char *fstype;        /* entries of one type are grouped */
	const char *path;
	uint32_t sclass;           /* policy class value, 0 for any */
	const char *context;
};

struct svp_policy {
	uint32_t version;          /* 0: SVP_VERSION_DEFAULT */
	uint32_t handle_unknown;   /* SVP_REJECT_UNKNOWN / SVP_ALLOW_UNKNOWN */
	int mls;
	const struct svp_common *commons;
	const struct svp_class *classes;
	/* Classes of the system table declared by name with its permissions,
	 * after `classes`; `all_system_classes` declares every one of them. */
	const char *const *system_classes;
	int all_system_classes;
	const struct svp_type *types;
	const struct svp_role *roles;
	const struct svp_user *users;
	const struct svp_bool *bools;
	const char *const *sens;   /* MLS sensitivities, every category allowed */
	const char *const *cats;
	const struct svp_rule *rules;
	const struct svp_cond *conds;
	const struct svp_role_trans *role_trans;
	const struct svp_role_allow *role_allows;
	const struct svp_filename_trans *filename_trans;
	const struct svp_range_trans *range_trans;
	const struct svp_isid *isids;
	/* When set, initial SIDs 1..27 are all written, in SID order: the
	 * context `isids` gives a SID, else this one. */
	const char *isid_default_context;
	const struct svp_fs *fs;
	const struct svp_port *ports;
	const struct svp_netif *netifs;
	const struct svp_node *nodes;
	const struct svp_node6 *nodes6;
	const struct svp_fs_use *fs_use;
	const struct svp_genfs *genfs;
	uint32_t policycaps;       /* bit n: capability n */
};

struct svp_result {
	int status;                /* SVP_OK or SVP_ERR_* */
	size_t len;                /* bytes written (or needed) */
	const char *error;         /* the unknown name */
};

/* The system's object classes with their permissions in bit order, for
 * tests that use the system's own class names. */
struct svp_system_class {
	const char *name;
	const char *const *perms;
};

#define SVP_FILE_PERMS "ioctl", "read", "write", "create", "getattr", "setattr", "lock", \
	"relabelfrom", "relabelto", "append", "unlink", "link", "rename", "execute", \
	"swapon", "quotaon", "mounton", "audit_access", "open", "execmod"
#define SVP_SOCKET_PERMS "ioctl", "read", "write", "create", "getattr", "setattr", "lock", \
	"relabelfrom", "relabelto", "append", "bind", "connect", "listen", "accept", \
	"getopt", "setopt", "shutdown", "recvfrom", "sendto", "recv_msg", "send_msg", \
	"name_bind"
#define SVP_IPC_PERMS "create", "destroy", "getattr", "setattr", "read", "write", \
	"associate", "unix_read", "unix_write"

static const char *const svp_p_security[] = {"compute_av", "compute_create", "compute_member",
	"check_context", "load_policy", "compute_relabel", "compute_user", "setenforce", "setbool",
	"setsecparam", "setcheckreqprot", "read_policy", 0};
static const char *const svp_p_process[] = {"fork", "transition", "sigchld", "sigkill",
	"sigstop", "signull", "signal", "ptrace", "getsched", "setsched", "getsession", "getpgid",
	"setpgid", "getcap", "setcap", "share", "getattr", "setexec", "setfscreate", "noatsecure",
	"siginh", "setrlimit", "rlimitinh", "dyntransition", "setcurrent", "execmem", "execstack",
	"execheap", "setkeycreate", "setsockcreate", 0};
static const char *const svp_p_system[] = {"ipc_info", "syslog_read", "syslog_mod",
	"syslog_console", "module_request", 0};
static const char *const svp_p_capability[] = {"chown", "dac_override", "dac_read_search",
	"fowner", "fsetid", "kill", "setgid", "setuid", "setpcap", "varno_immutable",
	"net_bind_service", "net_broadcast", "net_admin", "net_raw", "ipc_lock", "ipc_owner",
	"sys_module", "sys_rawio", "sys_chroot", "sys_ptrace", "sys_pacct", "sys_admin", "sys_boot",
	"sys_nice", "sys_resource", "sys_time", "sys_tty_config", "mknod", "lease", "audit_write",
	"audit_control", "setfcap", 0};
static const char *const svp_p_filesystem[] = {"mount", "remount", "unmount", "getattr",
	"relabelfrom", "relabelto", "transition", "associate", "quotamod", "quotaget", 0};
static const char *const svp_p_file[] = {SVP_FILE_PERMS, "execute_no_trans", "entrypoint", 0};
static const char *const svp_p_dir[] = {SVP_FILE_PERMS, "add_name", "remove_name", "reparent",
	"search", "rmdir", 0};
static const char *const svp_p_fd[] = {"use", 0};
static const char *const svp_p_filelike[] = {SVP_FILE_PERMS, 0};
static const char *const svp_p_socket[] = {SVP_SOCKET_PERMS, 0};
static const char *const svp_p_tcp_socket[] = {SVP_SOCKET_PERMS, "connectto", "newconn",
	"acceptfrom", "node_bind", "name_connect", 0};
static const char *const svp_p_node_bind_socket[] = {SVP_SOCKET_PERMS, "node_bind", 0};
static const char *const svp_p_node[] = {"tcp_recv", "tcp_send", "udp_recv", "udp_send",
	"rawip_recv", "rawip_send", "enforce_dest", "dccp_recv", "dccp_send", "recvfrom", "sendto", 0};
static const char *const svp_p_netif[] = {"tcp_recv", "tcp_send", "udp_recv", "udp_send",
	"rawip_recv", "rawip_send", "dccp_recv", "dccp_send", "ingress", "egress", 0};
static const char *const svp_p_unix_stream[] = {SVP_SOCKET_PERMS, "connectto", "newconn",
	"acceptfrom", 0};
static const char *const svp_p_ipc[] = {SVP_IPC_PERMS, 0};
static const char *const svp_p_msg[] = {"send", "receive", 0};
static const char *const svp_p_msgq[] = {SVP_IPC_PERMS, "enqueue", 0};
static const char *const svp_p_shm[] = {SVP_IPC_PERMS, "lock", 0};
static const char *const svp_p_nlmsg[] = {SVP_SOCKET_PERMS, "nlmsg_read", "nlmsg_write", 0};
static const char *const svp_p_nl_audit[] = {SVP_SOCKET_PERMS, "nlmsg_read", "nlmsg_write",
	"nlmsg_relay", "nlmsg_readpriv", "nlmsg_tty_audit", 0};
static const char *const svp_p_association[] = {"sendto", "recvfrom", "setcontext", "polmatch", 0};
static const char *const svp_p_packet[] = {"send", "recv", "relabelto", "forward_in",
	"forward_out", 0};
static const char *const svp_p_key[] = {"view", "read", "write", "search", "link", "setattr",
	"create", 0};
static const char *const svp_p_dccp[] = {SVP_SOCKET_PERMS, "node_bind", "name_connect", 0};
static const char *const svp_p_memprotect[] = {"mmap_zero", 0};
static const char *const svp_p_peer[] = {"recv", 0};
static const char *const svp_p_capability2[] = {"mac_override", "mac_admin", "syslog",
	"wake_alarm", "block_suspend", "audit_read", 0};
static const char *const svp_p_kernel_service[] = {"use_as_override", "create_files_as", 0};
static const char *const svp_p_tun[] = {SVP_SOCKET_PERMS, "attach_queue", 0};

/* In the system's class-number order (class n is entry n - 1). */
static const struct svp_system_class svp_system_classes[] = {
	{"security", svp_p_security}, {"process", svp_p_process}, {"system", svp_p_system},
	{"capability", svp_p_capability}, {"filesystem", svp_p_filesystem}, {"file", svp_p_file},
	{"dir", svp_p_dir}, {"fd", svp_p_fd}, {"lnk_file", svp_p_filelike},
	{"chr_file", svp_p_filelike}, {"blk_file", svp_p_filelike}, {"sock_file", svp_p_filelike},
	{"fifo_file", svp_p_filelike}, {"socket", svp_p_socket}, {"tcp_socket", svp_p_tcp_socket},
	{"udp_socket", svp_p_node_bind_socket}, {"rawip_socket", svp_p_node_bind_socket},
	{"node", svp_p_node}, {"netif", svp_p_netif}, {"netlink_socket", svp_p_socket},
	{"packet_socket", svp_p_socket}, {"key_socket", svp_p_socket},
	{"unix_stream_socket", svp_p_unix_stream}, {"unix_dgram_socket", svp_p_socket},
	{"sem", svp_p_ipc}, {"msg", svp_p_msg}, {"msgq", svp_p_msgq}, {"shm", svp_p_shm},
	{"ipc", svp_p_ipc}, {"netlink_route_socket", svp_p_nlmsg},
	{"netlink_firewall_socket", svp_p_nlmsg}, {"netlink_tcpdiag_socket", svp_p_nlmsg},
	{"netlink_nflog_socket", svp_p_socket}, {"netlink_xfrm_socket", svp_p_nlmsg},
	{"netlink_sevarno_socket", svp_p_socket}, {"netlink_audit_socket", svp_p_nl_audit},
	{"netlink_ip6fw_socket", svp_p_nlmsg}, {"netlink_dnrt_socket", svp_p_socket},
	{"association", svp_p_association}, {"netlink_kobject_uevent_socket", svp_p_socket},
	{"appletalk_socket", svp_p_socket}, {"packet", svp_p_packet}, {"key", svp_p_key},
	{"dccp_socket", svp_p_dccp}, {"memprotect", svp_p_memprotect}, {"peer", svp_p_peer},
	{"capability2", svp_p_capability2}, {"kernel_service", svp_p_kernel_service},
	{"tun_socket", svp_p_tun}, {0, 0},
};
#define SVP_NUM_SYSTEM_CLASSES 49u

/* Initial SIDs are numbered 1..27. */
#define SVP_NUM_INITIAL_SIDS 27u

/* ---- output ---- */

struct svp_out {
	uint8_t *buf;
	size_t cap;
	size_t len;
	uint32_t version;
	int status;
	const char *error;
	const struct svp_policy *p;
};

static inline void svp_bytes(struct svp_out *o, const void *src, size_t n)
{
	const uint8_t *s = (const uint8_t *)src;
	size_t i;
	for (i = 0; i < n; i++) {
		if (o->len + i < o->cap)
			o->buf[o->len + i] = s[i];
	}
	o->len += n;
}

static inline void svp_u16(struct svp_out *o, uint32_t v)
{
	uint8_t b[2];
	b[0] = (uint8_t)v;
	b[1] = (uint8_t)(v >> 8);
	svp_bytes(o, b, 2);
}

static inline void svp_u32(struct svp_out *o, uint32_t v)
{
	uint8_t b[4];
	b[0] = (uint8_t)v;
	b[1] = (uint8_t)(v >> 8);
	b[2] = (uint8_t)(v >> 16);
	b[3] = (uint8_t)(v >> 24);
	svp_bytes(o, b, 4);
}

static inline void svp_u64(struct svp_out *o, uint64_t v)
{
	svp_u32(o, (uint32_t)v);
	svp_u32(o, (uint32_t)(v >> 32));
}

static inline size_t svp_strlen(const char *s)
{
	size_t n = 0;
	while (s[n])
		n++;
	return n;
}

static inline int svp_streq(const char *a, const char *b)
{
	size_t i = 0;
	while (a[i] && a[i] == b[i])
		i++;
	return a[i] == b[i];
}

/* Equal to the first `n` bytes of `a` and `b` has exactly `n`. */
static inline int svp_streqn(const char *a, size_t n, const char *b)
{
	size_t i;
	for (i = 0; i < n; i++)
		if (!b[i] || a[i] != b[i])
			return 0;
	return b[n] == 0;
}

static inline void svp_fail(struct svp_out *o, int status, const char *what)
{
	if (o->status == SVP_OK) {
		o->status = status;
		o->error = what;
	}
}

/* ---- bitmaps ---- */

struct svp_bits {
	uint64_t w[SVP_MAX_BITS / 64];
};

static inline void svp_bits_clear(struct svp_bits *b)
{
	unsigned i;
	for (i = 0; i < SVP_MAX_BITS / 64; i++)
		b->w[i] = 0;
}

static inline void svp_bits_set(struct svp_out *o, struct svp_bits *b, uint32_t bit)
{
	if (bit >= SVP_MAX_BITS) {
		svp_fail(o, SVP_ERR_LIMIT, "bitmap bit");
		return;
	}
	b->w[bit / 64] |= (uint64_t)1 << (bit % 64);
}

/* The minimal on-file form: unit 64, high bit a multiple of 64, the
 * non-zero units only. */
static inline void svp_write_bits(struct svp_out *o, const struct svp_bits *b)
{
	uint32_t count = 0, high = 0, i;
	for (i = 0; i < SVP_MAX_BITS / 64; i++) {
		if (b->w[i]) {
			count++;
			high = (i + 1) * 64;
		}
	}
	svp_u32(o, 64);
	svp_u32(o, high);
	svp_u32(o, count);
	for (i = 0; i < SVP_MAX_BITS / 64; i++) {
		if (b->w[i]) {
			svp_u32(o, i * 64);
			svp_u64(o, b->w[i]);
		}
	}
}

static inline void svp_write_empty_bits(struct svp_out *o)
{
	svp_u32(o, 64);
	svp_u32(o, 0);
	svp_u32(o, 0);
}

/* ---- name lookups (values are one-based; 0 = unknown) ---- */

static inline uint32_t svp_count_commons(const struct svp_policy *p)
{
	uint32_t n = 0;
	while (p->commons && p->commons[n].name)
		n++;
	return n;
}

static inline uint32_t svp_count_names(const char *const *names)
{
	uint32_t n = 0;
	while (names && names[n])
		n++;
	return n;
}

static inline uint32_t svp_count_own_classes(const struct svp_policy *p)
{
	uint32_t n = 0;
	while (p->classes && p->classes[n].name)
		n++;
	return n;
}

static inline uint32_t svp_count_classes(const struct svp_policy *p)
{
	return svp_count_own_classes(p) +
	       (p->all_system_classes ? SVP_NUM_SYSTEM_CLASSES : svp_count_names(p->system_classes));
}

static inline const struct svp_system_class *svp_find_system_class(const char *name)
{
	unsigned i;
	for (i = 0; svp_system_classes[i].name; i++)
		if (svp_streq(svp_system_classes[i].name, name))
			return &svp_system_classes[i];
	return 0;
}

/* Class `value` as (name, common name, own perms, description or null). */
struct svp_class_view {
	const char *name;
	const char *common;
	const char *const *perms;
	const struct svp_class *desc;
};

static inline int svp_class_at(struct svp_out *o, uint32_t value, struct svp_class_view *v)
{
	const struct svp_policy *p = o->p;
	uint32_t own = svp_count_own_classes(p), i = value - 1;
	v->common = 0;
	v->desc = 0;
	if (i < own) {
		v->desc = &p->classes[i];
		v->name = v->desc->name;
		v->common = v->desc->common;
		v->perms = v->desc->perms;
		return 1;
	}
	i -= own;
	if (p->all_system_classes) {
		if (i >= SVP_NUM_SYSTEM_CLASSES)
			return 0;
		v->name = svp_system_classes[i].name;
		v->perms = svp_system_classes[i].perms;
		return 1;
	}
	if (i >= svp_count_names(p->system_classes))
		return 0;
	{
		const struct svp_system_class *sc = svp_find_system_class(p->system_classes[i]);
		if (!sc) {
			svp_fail(o, SVP_ERR_NAME, p->system_classes[i]);
			return 0;
		}
		v->name = sc->name;
		v->perms = sc->perms;
	}
	return 1;
}

static inline uint32_t svp_class_value(struct svp_out *o, const char *name)
{
	uint32_t n = svp_count_classes(o->p), v;
	struct svp_class_view cv;
	for (v = 1; v <= n; v++)
		if (svp_class_at(o, v, &cv) && svp_streq(cv.name, name))
			return v;
	svp_fail(o, SVP_ERR_NAME, name);
	return 0;
}

static inline const struct svp_common *svp_common_of(struct svp_out *o, const char *name,
						     uint32_t *value)
{
	uint32_t i;
	for (i = 0; o->p->commons && o->p->commons[i].name; i++) {
		if (svp_streq(o->p->commons[i].name, name)) {
			if (value)
				*value = i + 1;
			return &o->p->commons[i];
		}
	}
	svp_fail(o, SVP_ERR_NAME, name);
	return 0;
}

/* The permission bit (1 << (value - 1)) of `perm` in class `tclass`. */
static inline uint32_t svp_perm_bit(struct svp_out *o, uint32_t tclass, const char *perm)
{
	struct svp_class_view cv;
	uint32_t base = 0, i;
	if (!svp_class_at(o, tclass, &cv))
		return 0;
	if (cv.common) {
		const struct svp_common *c = svp_common_of(o, cv.common, 0);
		if (!c)
			return 0;
		base = svp_count_names(c->perms);
		for (i = 0; i < base; i++)
			if (svp_streq(c->perms[i], perm))
				return (uint32_t)1 << i;
	}
	for (i = 0; cv.perms && cv.perms[i]; i++)
		if (svp_streq(cv.perms[i], perm))
			return (uint32_t)1 << (base + i);
	svp_fail(o, SVP_ERR_NAME, perm);
	return 0;
}

static inline uint32_t svp_class_nperms(struct svp_out *o, uint32_t tclass)
{
	struct svp_class_view cv;
	uint32_t n = 0;
	if (!svp_class_at(o, tclass, &cv))
		return 0;
	if (cv.common) {
		const struct svp_common *c = svp_common_of(o, cv.common, 0);
		if (c)
			n = svp_count_names(c->perms);
	}
	return n + svp_count_names(cv.perms);
}

static inline uint32_t svp_perm_mask(struct svp_out *o, uint32_t tclass, const char *const *perms)
{
	uint32_t mask = 0, i, n;
	if (!perms) {
		n = svp_class_nperms(o, tclass);
		return n >= 32 ? 0xffffffffu : (((uint32_t)1 << n) - 1);
	}
	for (i = 0; perms[i]; i++)
		mask |= svp_perm_bit(o, tclass, perms[i]);
	return mask;
}

static inline uint32_t svp_count_types(const struct svp_policy *p)
{
	uint32_t n = 0;
	while (p->types && p->types[n].name)
		n++;
	return n;
}

/* Type or alias name -> type value. */
static inline uint32_t svp_type_value_n(struct svp_out *o, const char *name, size_t len)
{
	uint32_t i, j;
	for (i = 0; o->p->types && o->p->types[i].name; i++) {
		if (svp_streqn(name, len, o->p->types[i].name))
			return i + 1;
		for (j = 0; o->p->types[i].aliases && o->p->types[i].aliases[j]; j++)
			if (svp_streqn(name, len, o->p->types[i].aliases[j]))
				return i + 1;
	}
	svp_fail(o, SVP_ERR_NAME, name);
	return 0;
}

static inline uint32_t svp_type_value(struct svp_out *o, const char *name)
{
	return svp_type_value_n(o, name, svp_strlen(name));
}

/* Roles: value 1 is object_r; the described roles follow, except a
 * described "object_r", which is value 1. */
static inline int svp_role_is_object_r(const char *name)
{
	return svp_streq(name, "object_r");
}

static inline uint32_t svp_count_roles(const struct svp_policy *p)
{
	uint32_t n = 1, i;
	for (i = 0; p->roles && p->roles[i].name; i++)
		if (!svp_role_is_object_r(p->roles[i].name))
			n++;
	return n;
}

static inline uint32_t svp_role_value_n(struct svp_out *o, const char *name, size_t len)
{
	uint32_t v = 2, i;
	if (svp_streqn(name, len, "object_r"))
		return 1;
	for (i = 0; o->p->roles && o->p->roles[i].name; i++) {
		if (svp_role_is_object_r(o->p->roles[i].name))
			continue;
		if (svp_streqn(name, len, o->p->roles[i].name))
			return v;
		v++;
	}
	svp_fail(o, SVP_ERR_NAME, name);
	return 0;
}

static inline uint32_t svp_role_value(struct svp_out *o, const char *name)
{
	return svp_role_value_n(o, name, svp_strlen(name));
}

static inline uint32_t svp_count_users(const struct svp_policy *p)
{
	uint32_t n = 0;
	while (p->users && p->users[n].name)
		n++;
	return n;
}

static inline uint32_t svp_user_value_n(struct svp_out *o, const char *name, size_t len)
{
	uint32_t i;
	for (i = 0; o->p->users && o->p->users[i].name; i++)
		if (svp_streqn(name, len, o->p->users[i].name))
			return i + 1;
	svp_fail(o, SVP_ERR_NAME, name);
	return 0;
}

static inline uint32_t svp_count_bools(const struct svp_policy *p)
{
	uint32_t n = 0;
	while (p->bools && p->bools[n].name)
		n++;
	return n;
}

static inline uint32_t svp_bool_value(struct svp_out *o, const char *name)
{
	uint32_t i;
	for (i = 0; o->p->bools && o->p->bools[i].name; i++)
		if (svp_streq(name, o->p->bools[i].name))
			return i + 1;
	svp_fail(o, SVP_ERR_NAME, name);
	return 0;
}

static inline uint32_t svp_name_index_n(struct svp_out *o, const char *const *names,
					const char *name, size_t len)
{
	uint32_t i;
	for (i = 0; names && names[i]; i++)
		if (svp_streqn(name, len, names[i]))
			return i + 1;
	svp_fail(o, SVP_ERR_NAME, name);
	return 0;
}

/* ---- MLS levels and ranges ---- */

struct svp_level {
	uint32_t sens;
	struct svp_bits cats;
};

struct svp_range {
	struct svp_level low, high;
};

/* Parses "sens[:cat,cat.cat]" up to `end`. */
static inline void svp_parse_level(struct svp_out *o, const char *s, const char *end,
				   struct svp_level *l)
{
	const char *q = s;
	svp_bits_clear(&l->cats);
	while (q < end && *q != ':')
		q++;
	l->sens = svp_name_index_n(o, o->p->sens, s, (size_t)(q - s));
	if (q >= end)
		return;
	q++;
	while (q < end) {
		const char *a = q, *dot = 0, *e;
		uint32_t first, last, c;
		while (q < end && *q != ',') {
			if (*q == '.')
				dot = q;
			q++;
		}
		e = q;
		first = svp_name_index_n(o, o->p->cats, a, (size_t)((dot ? dot : e) - a));
		last = dot ? svp_name_index_n(o, o->p->cats, dot + 1, (size_t)(e - dot - 1)) : first;
		for (c = first; c && c <= last; c++)
			svp_bits_set(o, &l->cats, c - 1);
		if (q < end)
			q++;
	}
}

static inline int svp_level_eq(const struct svp_level *a, const struct svp_level *b)
{
	unsigned i;
	if (a->sens != b->sens)
		return 0;
	for (i = 0; i < SVP_MAX_BITS / 64; i++)
		if (a->cats.w[i] != b->cats.w[i])
			return 0;
	return 1;
}

/* Parses "low[-high]"; null or empty gives the first sensitivity. */
static inline void svp_parse_range(struct svp_out *o, const char *s, struct svp_range *r)
{
	const char *dash, *end;
	if (!s || !*s) {
		r->low.sens = o->p->mls ? 1 : 0;
		svp_bits_clear(&r->low.cats);
		r->high = r->low;
		return;
	}
	end = s + svp_strlen(s);
	for (dash = s; dash < end && *dash != '-'; dash++)
		;
	svp_parse_level(o, s, dash, &r->low);
	if (dash < end)
		svp_parse_level(o, dash + 1, end, &r->high);
	else
		r->high = r->low;
}

/* The whole range of an MLS policy: first sensitivity to the last one
 * with every category. */
static inline void svp_full_range(struct svp_out *o, struct svp_range *r)
{
	uint32_t c, n = svp_count_names(o->p->cats);
	r->low.sens = 1;
	svp_bits_clear(&r->low.cats);
	r->high.sens = svp_count_names(o->p->sens);
	svp_bits_clear(&r->high.cats);
	for (c = 0; c < n; c++)
		svp_bits_set(o, &r->high.cats, c);
}

static inline void svp_write_level(struct svp_out *o, const struct svp_level *l)
{
	svp_u32(o, l->sens);
	svp_write_bits(o, &l->cats);
}

static inline void svp_write_range(struct svp_out *o, const struct svp_range *r)
{
	if (svp_level_eq(&r->low, &r->high)) {
		svp_u32(o, 1);
		svp_u32(o, r->low.sens);
		svp_write_bits(o, &r->low.cats);
	} else {
		svp_u32(o, 2);
		svp_u32(o, r->low.sens);
		svp_u32(o, r->high.sens);
		svp_write_bits(o, &r->low.cats);
		svp_write_bits(o, &r->high.cats);
	}
}

/* "user:role:type[:mls]" */
static inline void svp_write_context(struct svp_out *o, const char *ctx)
{
	const char *f[3], *e[3], *q = ctx;
	int i;
	struct svp_range r;
	if (!ctx) {
		svp_fail(o, SVP_ERR_NAME, "(null context)");
		return;
	}
	for (i = 0; i < 3; i++) {
		f[i] = q;
		while (*q && *q != ':')
			q++;
		e[i] = q;
		if (*q == ':')
			q++;
		else if (i < 2) {
			svp_fail(o, SVP_ERR_NAME, ctx);
			return;
		}
	}
	svp_u32(o, svp_user_value_n(o, f[0], (size_t)(e[0] - f[0])));
	svp_u32(o, svp_role_value_n(o, f[1], (size_t)(e[1] - f[1])));
	svp_u32(o, svp_type_value_n(o, f[2], (size_t)(e[2] - f[2])));
	if (o->version >= 19) {
		svp_parse_range(o, o->p->mls ? (*e[2] ? e[2] + 1 : 0) : 0, &r);
		svp_write_range(o, &r);
	}
}

/* ---- symbol sections ---- */

static inline void svp_write_name(struct svp_out *o, const char *name)
{
	svp_bytes(o, name, svp_strlen(name));
}

static inline void svp_write_perms(struct svp_out *o, const char *const *perms, uint32_t base)
{
	uint32_t i;
	for (i = 0; perms && perms[i]; i++) {
		svp_u32(o, (uint32_t)svp_strlen(perms[i]));
		svp_u32(o, base + i + 1);
		svp_write_name(o, perms[i]);
	}
}

static inline void svp_write_constraints(struct svp_out *o, uint32_t tclass,
					 const struct svp_constraint *c)
{
	uint32_t i, j;
	for (i = 0; c && c[i].perms; i++) {
		svp_u32(o, svp_perm_mask(o, tclass, c[i].perms));
		svp_u32(o, c[i].nexpr);
		for (j = 0; j < c[i].nexpr; j++) {
			const struct svp_cexpr *x = &c[i].expr[j];
			svp_u32(o, x->kind);
			svp_u32(o, x->attr);
			svp_u32(o, x->op);
			if (x->kind == 5) {
				struct svp_bits b;
				int k;
				svp_bits_clear(&b);
				for (k = 0; x->names && x->names[k] >= 0; k++)
					svp_bits_set(o, &b, (uint32_t)x->names[k]);
				svp_write_bits(o, &b);
				if (o->version >= 29) {
					svp_write_empty_bits(o);
					svp_write_empty_bits(o);
					svp_u32(o, 0);
				}
			}
		}
	}
}

static inline uint32_t svp_count_constraints(const struct svp_constraint *c)
{
	uint32_t n = 0;
	while (c && c[n].perms)
		n++;
	return n;
}

static inline void svp_write_commons(struct svp_out *o)
{
	uint32_t n = svp_count_commons(o->p), i;
	svp_u32(o, n);
	svp_u32(o, n);
	for (i = 0; i < n; i++) {
		const struct svp_common *c = &o->p->commons[i];
		uint32_t np = svp_count_names(c->perms);
		svp_u32(o, (uint32_t)svp_strlen(c->name));
		svp_u32(o, i + 1);
		svp_u32(o, np);
		svp_u32(o, np);
		svp_write_name(o, c->name);
		svp_write_perms(o, c->perms, 0);
	}
}

static inline void svp_write_classes(struct svp_out *o)
{
	uint32_t n = svp_count_classes(o->p), v;
	svp_u32(o, n);
	svp_u32(o, n);
	for (v = 1; v <= n; v++) {
		struct svp_class_view cv;
		uint32_t base = 0, own;
		const struct svp_constraint *cons = 0, *vt = 0;
		if (!svp_class_at(o, v, &cv))
			return;
		if (cv.common) {
			const struct svp_common *c = svp_common_of(o, cv.common, 0);
			if (c)
				base = svp_count_names(c->perms);
		}
		own = svp_count_names(cv.perms);
		if (cv.desc) {
			cons = cv.desc->constraints;
			vt = cv.desc->validatetrans;
		}
		svp_u32(o, (uint32_t)svp_strlen(cv.name));
		svp_u32(o, cv.common ? (uint32_t)svp_strlen(cv.common) : 0);
		svp_u32(o, v);
		svp_u32(o, base + own);
		svp_u32(o, own);
		svp_u32(o, svp_count_constraints(cons));
		svp_write_name(o, cv.name);
		if (cv.common)
			svp_write_name(o, cv.common);
		svp_write_perms(o, cv.perms, base);
		svp_write_constraints(o, v, cons);
		if (o->version >= 19) {
			svp_u32(o, svp_count_constraints(vt));
			svp_write_constraints(o, v, vt);
		}
		if (o->version >= 27) {
			svp_u32(o, cv.desc ? cv.desc->default_user : 0);
			svp_u32(o, cv.desc ? cv.desc->default_role : 0);
			svp_u32(o, cv.desc ? cv.desc->default_range : 0);
		}
		if (o->version >= 28)
			svp_u32(o, cv.desc ? cv.desc->default_type : 0);
	}
}

static inline void svp_write_roles(struct svp_out *o)
{
	uint32_t n = svp_count_roles(o->p), i, j;
	const struct svp_role *object_r = 0;
	struct svp_bits b;
	svp_u32(o, n);
	svp_u32(o, n);
	for (i = 0; o->p->roles && o->p->roles[i].name; i++)
		if (svp_role_is_object_r(o->p->roles[i].name))
			object_r = &o->p->roles[i];
	/* object_r first, value 1; then the others in order. */
	for (i = 0; i < n; i++) {
		const struct svp_role *r = 0;
		uint32_t v = i + 1;
		const char *name = "object_r";
		if (i == 0) {
			r = object_r;
		} else {
			uint32_t k = 0, seen = 1;
			for (k = 0; o->p->roles[k].name; k++) {
				if (svp_role_is_object_r(o->p->roles[k].name))
					continue;
				if (++seen == v) {
					r = &o->p->roles[k];
					break;
				}
			}
			name = r->name;
		}
		svp_u32(o, (uint32_t)svp_strlen(name));
		svp_u32(o, v);
		if (o->version >= 24)
			svp_u32(o, r && r->bounds ? svp_role_value(o, r->bounds) : 0);
		svp_write_name(o, name);
		/* The kernel keeps an object_r of its own, with empty
		 * sets, and drops this record: write it as the kernel will
		 * write it back. */
		if (v == 1) {
			svp_write_empty_bits(o);
			svp_write_empty_bits(o);
			continue;
		}
		svp_bits_clear(&b);
		svp_bits_set(o, &b, v - 1);
		for (j = 0; r && r->dominates && r->dominates[j]; j++)
			svp_bits_set(o, &b, svp_role_value(o, r->dominates[j]) - 1);
		svp_write_bits(o, &b);
		svp_bits_clear(&b);
		for (j = 0; r && r->types && r->types[j]; j++)
			svp_bits_set(o, &b, svp_type_value(o, r->types[j]) - 1);
		svp_write_bits(o, &b);
	}
}

static inline void svp_write_type_record(struct svp_out *o, const char *name, uint32_t value,
					 int primary, const struct svp_type *t)
{
	svp_u32(o, (uint32_t)svp_strlen(name));
	svp_u32(o, value);
	if (o->version >= 24) {
		uint32_t props = (primary ? 1u : 0u) | (t->attribute ? 2u : 0u);
		svp_u32(o, props);
		svp_u32(o, primary && t->bounds ? svp_type_value(o, t->bounds) : 0);
	} else {
		svp_u32(o, primary ? 1 : 0);
	}
	svp_write_name(o, name);
}

static inline void svp_write_types(struct svp_out *o)
{
	uint32_t n = svp_count_types(o->p), nel = 0, i, j;
	for (i = 0; i < n; i++)
		nel += 1 + svp_count_names(o->p->types[i].aliases);
	svp_u32(o, n);
	svp_u32(o, nel);
	for (i = 0; i < n; i++) {
		const struct svp_type *t = &o->p->types[i];
		svp_write_type_record(o, t->name, i + 1, 1, t);
		for (j = 0; t->aliases && t->aliases[j]; j++)
			svp_write_type_record(o, t->aliases[j], i + 1, 0, t);
	}
}

static inline void svp_write_users(struct svp_out *o)
{
	uint32_t n = svp_count_users(o->p), i, j;
	struct svp_bits b;
	svp_u32(o, n);
	svp_u32(o, n);
	for (i = 0; i < n; i++) {
		const struct svp_user *u = &o->p->users[i];
		svp_u32(o, (uint32_t)svp_strlen(u->name));
		svp_u32(o, i + 1);
		if (o->version >= 24)
			svp_u32(o, u->bounds ? svp_user_value_n(o, u->bounds, svp_strlen(u->bounds)) : 0);
		svp_write_name(o, u->name);
		svp_bits_clear(&b);
		for (j = 0; u->roles && u->roles[j]; j++)
			svp_bits_set(o, &b, svp_role_value(o, u->roles[j]) - 1);
		svp_write_bits(o, &b);
		if (o->version >= 19) {
			struct svp_range r;
			if (o->p->mls && !u->range)
				svp_full_range(o, &r);
			else
				svp_parse_range(o, o->p->mls ? u->range : 0, &r);
			svp_write_range(o, &r);
			if (o->p->mls && u->level) {
				struct svp_level l;
				svp_parse_level(o, u->level, u->level + svp_strlen(u->level), &l);
				svp_write_level(o, &l);
			} else {
				svp_write_level(o, &r.low);
			}
		}
	}
}

static inline void svp_write_bools(struct svp_out *o)
{
	uint32_t n = svp_count_bools(o->p), i;
	svp_u32(o, n);
	svp_u32(o, n);
	for (i = 0; i < n; i++) {
		svp_u32(o, i + 1);
		svp_u32(o, o->p->bools[i].state ? 1 : 0);
		svp_u32(o, (uint32_t)svp_strlen(o->p->bools[i].name));
		svp_write_name(o, o->p->bools[i].name);
	}
}

static inline void svp_write_sens(struct svp_out *o)
{
	uint32_t n = svp_count_names(o->p->sens), nc = svp_count_names(o->p->cats), i, c;
	struct svp_bits b;
	svp_u32(o, n);
	svp_u32(o, n);
	svp_bits_clear(&b);
	for (c = 0; c < nc; c++)
		svp_bits_set(o, &b, c);
	for (i = 0; i < n; i++) {
		svp_u32(o, (uint32_t)svp_strlen(o->p->sens[i]));
		svp_u32(o, 0);
		svp_write_name(o, o->p->sens[i]);
		svp_u32(o, i + 1);
		svp_write_bits(o, &b);
	}
}

static inline void svp_write_cats(struct svp_out *o)
{
	uint32_t n = svp_count_names(o->p->cats), i;
	svp_u32(o, n);
	svp_u32(o, n);
	for (i = 0; i < n; i++) {
		svp_u32(o, (uint32_t)svp_strlen(o->p->cats[i]));
		svp_u32(o, i + 1);
		svp_u32(o, 0);
		svp_write_name(o, o->p->cats[i]);
	}
}

/* ---- rules ---- */

struct svp_rule_key {
	uint32_t source, target, tclass, kind;
};

static inline struct svp_rule_key svp_rule_key_of(struct svp_out *o, const struct svp_rule *r)
{
	struct svp_rule_key k;
	k.source = svp_type_value(o, r->source);
	k.target = svp_type_value(o, r->target);
	k.tclass = svp_class_value(o, r->tclass);
	k.kind = r->kind;
	return k;
}

static inline int svp_rule_key_eq(struct svp_rule_key a, struct svp_rule_key b)
{
	return a.source == b.source && a.target == b.target && a.tclass == b.tclass &&
	       a.kind == b.kind;
}

/* A rule's datum: the audit-deny kind stores the permissions that ARE
 * audited, so dontaudit rules are inverted and combined with AND. */
static inline uint32_t svp_rule_datum(struct svp_out *o, const struct svp_rule *r,
				      struct svp_rule_key k)
{
	if (r->kind & 0x70u)
		return svp_type_value(o, r->new_type);
	if (r->kind == SVP_DONTAUDIT)
		return ~svp_perm_mask(o, k.tclass, r->perms);
	return svp_perm_mask(o, k.tclass, r->perms);
}

/* Whether rule i is the first of its key in the list (later ones are
 * merged into it). */
static inline int svp_rule_first(struct svp_out *o, const struct svp_rule *rules, uint32_t i)
{
	uint32_t j;
	struct svp_rule_key k = svp_rule_key_of(o, &rules[i]);
	for (j = 0; j < i; j++)
		if (svp_rule_key_eq(k, svp_rule_key_of(o, &rules[j])))
			return 0;
	return 1;
}

static inline uint32_t svp_count_merged_rules(struct svp_out *o, const struct svp_rule *rules)
{
	uint32_t n = 0, i;
	for (i = 0; rules && rules[i].kind; i++)
		if (svp_rule_first(o, rules, i))
			n++;
	return n;
}

static inline void svp_write_rules(struct svp_out *o, const struct svp_rule *rules, int enabled)
{
	uint32_t i, j;
	for (i = 0; rules && rules[i].kind; i++) {
		struct svp_rule_key k;
		uint32_t datum;
		if (!svp_rule_first(o, rules, i))
			continue;
		k = svp_rule_key_of(o, &rules[i]);
		datum = svp_rule_datum(o, &rules[i], k);
		for (j = i + 1; rules[j].kind; j++) {
			if (!svp_rule_key_eq(k, svp_rule_key_of(o, &rules[j])))
				continue;
			if (k.kind == SVP_DONTAUDIT)
				datum &= svp_rule_datum(o, &rules[j], k);
			else if (!(k.kind & 0x70u))
				datum |= svp_rule_datum(o, &rules[j], k);
		}
		if (o->version >= 20) {
			svp_u16(o, k.source);
			svp_u16(o, k.target);
			svp_u16(o, k.tclass);
			svp_u16(o, k.kind | (enabled ? 0x8000u : 0u));
			svp_u32(o, datum);
		} else {
			svp_u32(o, 5);
			svp_u32(o, k.source);
			svp_u32(o, k.target);
			svp_u32(o, k.tclass);
			svp_u32(o, k.kind | (enabled ? 0x80000000u : 0u));
			svp_u32(o, datum);
		}
	}
}

static inline uint32_t svp_cond_kind(const char *tok)
{
	if (svp_streq(tok, "!"))
		return 2;
	if (svp_streq(tok, "||"))
		return 3;
	if (svp_streq(tok, "&&"))
		return 4;
	if (svp_streq(tok, "^"))
		return 5;
	if (svp_streq(tok, "=="))
		return 6;
	if (svp_streq(tok, "!="))
		return 7;
	return 1;
}

/* The expression's value with the booleans' initial states: 1, 0, or -1
 * when it is malformed. */
static inline int svp_cond_eval(struct svp_out *o, const char *const *expr)
{
	int stack[10], sp = -1;
	uint32_t i;
	for (i = 0; expr && expr[i]; i++) {
		uint32_t kind = svp_cond_kind(expr[i]);
		if (kind == 1) {
			uint32_t b = svp_bool_value(o, expr[i]);
			if (sp == 9 || !b)
				return -1;
			stack[++sp] = o->p->bools[b - 1].state ? 1 : 0;
		} else if (kind == 2) {
			if (sp < 0)
				return -1;
			stack[sp] = !stack[sp];
		} else {
			if (sp < 1)
				return -1;
			sp--;
			if (kind == 3)
				stack[sp] |= stack[sp + 1];
			else if (kind == 4)
				stack[sp] &= stack[sp + 1];
			else if (kind == 5)
				stack[sp] ^= stack[sp + 1];
			else if (kind == 6)
				stack[sp] = stack[sp] == stack[sp + 1];
			else
				stack[sp] = stack[sp] != stack[sp + 1];
		}
	}
	return sp < 0 ? -1 : stack[0];
}

static inline void svp_write_conds(struct svp_out *o)
{
	uint32_t n = 0, i, j;
	while (o->p->conds && o->p->conds[n].expr)
		n++;
	svp_u32(o, n);
	for (i = 0; i < n; i++) {
		const struct svp_cond *c = &o->p->conds[i];
		int state = svp_cond_eval(o, c->expr);
		svp_u32(o, (uint32_t)state);
		svp_u32(o, svp_count_names(c->expr));
		for (j = 0; c->expr[j]; j++) {
			uint32_t kind = svp_cond_kind(c->expr[j]);
			svp_u32(o, kind);
			svp_u32(o, kind == 1 ? svp_bool_value(o, c->expr[j]) : 0);
		}
		svp_u32(o, svp_count_merged_rules(o, c->true_rules));
		svp_write_rules(o, c->true_rules, state == 1);
		svp_u32(o, svp_count_merged_rules(o, c->false_rules));
		svp_write_rules(o, c->false_rules, state == 0);
	}
}

/* ---- the image ---- */

/* Role transitions and allows, and file-name transitions. */
static inline void svp_write_role_rules(struct svp_out *o)
{
	const struct svp_policy *p = o->p;
	uint32_t v = o->version, i, n;

	for (n = 0; p->role_trans && p->role_trans[n].role; n++)
		;
	svp_u32(o, n);
	for (i = 0; i < n; i++) {
		const struct svp_role_trans *t = &p->role_trans[i];
		svp_u32(o, svp_role_value(o, t->role));
		svp_u32(o, svp_type_value(o, t->type));
		svp_u32(o, svp_role_value(o, t->new_role));
		if (v >= 26)
			svp_u32(o, svp_class_value(o, t->tclass ? t->tclass : "process"));
	}
	for (n = 0; p->role_allows && p->role_allows[n].role; n++)
		;
	svp_u32(o, n);
	for (i = 0; i < n; i++) {
		svp_u32(o, svp_role_value(o, p->role_allows[i].role));
		svp_u32(o, svp_role_value(o, p->role_allows[i].new_role));
	}
	if (v >= 25) {
		for (n = 0; p->filename_trans && p->filename_trans[n].source; n++)
			;
		svp_u32(o, n);
		for (i = 0; i < n; i++) {
			const struct svp_filename_trans *t = &p->filename_trans[i];
			svp_u32(o, (uint32_t)svp_strlen(t->name));
			svp_write_name(o, t->name);
			svp_u32(o, svp_type_value(o, t->source));
			svp_u32(o, svp_type_value(o, t->target));
			svp_u32(o, svp_class_value(o, t->tclass));
			svp_u32(o, svp_type_value(o, t->new_type));
		}
	}
}

/* Object contexts, kind by kind. */
static inline void svp_write_ocontexts(struct svp_out *o, uint32_t ocon_num)
{
	const struct svp_policy *p = o->p;
	uint32_t i, n;

	if (p->isid_default_context) {
		uint32_t sid;
		svp_u32(o, SVP_NUM_INITIAL_SIDS);
		for (sid = 1; sid <= SVP_NUM_INITIAL_SIDS; sid++) {
			const char *ctx = p->isid_default_context;
			for (i = 0; p->isids && p->isids[i].sid; i++)
				if (p->isids[i].sid == sid)
					ctx = p->isids[i].context;
			svp_u32(o, sid);
			svp_write_context(o, ctx);
		}
	} else {
		for (n = 0; p->isids && p->isids[n].sid; n++)
			;
		svp_u32(o, n);
		for (i = 0; i < n; i++) {
			svp_u32(o, p->isids[i].sid);
			svp_write_context(o, p->isids[i].context);
		}
	}
	for (n = 0; p->fs && p->fs[n].name; n++)
		;
	svp_u32(o, n);
	for (i = 0; i < n; i++) {
		svp_u32(o, (uint32_t)svp_strlen(p->fs[i].name));
		svp_write_name(o, p->fs[i].name);
		svp_write_context(o, p->fs[i].context);
		svp_write_context(o, p->fs[i].default_file_context);
	}
	for (n = 0; p->ports && p->ports[n].context; n++)
		;
	svp_u32(o, n);
	for (i = 0; i < n; i++) {
		svp_u32(o, p->ports[i].protocol);
		svp_u32(o, p->ports[i].low);
		svp_u32(o, p->ports[i].high);
		svp_write_context(o, p->ports[i].context);
	}
	for (n = 0; p->netifs && p->netifs[n].name; n++)
		;
	svp_u32(o, n);
	for (i = 0; i < n; i++) {
		svp_u32(o, (uint32_t)svp_strlen(p->netifs[i].name));
		svp_write_name(o, p->netifs[i].name);
		svp_write_context(o, p->netifs[i].context);
		svp_write_context(o, p->netifs[i].packet_context);
	}
	for (n = 0; p->nodes && p->nodes[n].context; n++)
		;
	svp_u32(o, n);
	for (i = 0; i < n; i++) {
		svp_bytes(o, &p->nodes[i].addr, 4);
		svp_bytes(o, &p->nodes[i].mask, 4);
		svp_write_context(o, p->nodes[i].context);
	}
	for (n = 0; p->fs_use && p->fs_use[n].fstype; n++)
		;
	svp_u32(o, n);
	for (i = 0; i < n; i++) {
		svp_u32(o, p->fs_use[i].behavior);
		svp_u32(o, (uint32_t)svp_strlen(p->fs_use[i].fstype));
		svp_write_name(o, p->fs_use[i].fstype);
		svp_write_context(o, p->fs_use[i].context);
	}
	if (ocon_num > 6) {
		for (n = 0; p->nodes6 && p->nodes6[n].context; n++)
			;
		svp_u32(o, n);
		for (i = 0; i < n; i++) {
			svp_bytes(o, p->nodes6[i].addr, 16);
			svp_bytes(o, p->nodes6[i].mask, 16);
			svp_write_context(o, p->nodes6[i].context);
		}
	}
}

/* Path labels, grouped by file-system type in first-seen order. */
static inline void svp_write_genfs(struct svp_out *o)
{
	const struct svp_policy *p = o->p;
	uint32_t i, n;

	n = 0;
	for (i = 0; p->genfs && p->genfs[i].fstype; i++) {
		uint32_t j, first = 1;
		for (j = 0; j < i; j++)
			if (svp_streq(p->genfs[j].fstype, p->genfs[i].fstype))
				first = 0;
		n += first;
	}
	svp_u32(o, n);
	for (i = 0; p->genfs && p->genfs[i].fstype; i++) {
		uint32_t j, first = 1, count = 0;
		for (j = 0; j < i; j++)
			if (svp_streq(p->genfs[j].fstype, p->genfs[i].fstype))
				first = 0;
		if (!first)
			continue;
		for (j = i; p->genfs[j].fstype; j++)
			if (svp_streq(p->genfs[j].fstype, p->genfs[i].fstype))
				count++;
		svp_u32(o, (uint32_t)svp_strlen(p->genfs[i].fstype));
		svp_write_name(o, p->genfs[i].fstype);
		svp_u32(o, count);
		for (j = i; p->genfs[j].fstype; j++) {
			if (!svp_streq(p->genfs[j].fstype, p->genfs[i].fstype))
				continue;
			svp_u32(o, (uint32_t)svp_strlen(p->genfs[j].path));
			svp_write_name(o, p->genfs[j].path);
			svp_u32(o, p->genfs[j].sclass);
			svp_write_context(o, p->genfs[j].context);
		}
	}
}

static inline void svp_write_range_trans(struct svp_out *o)
{
	const struct svp_policy *p = o->p;
	uint32_t v = o->version, i, n;

	if (v >= 19) {
		for (n = 0; p->range_trans && p->range_trans[n].source; n++)
			;
		svp_u32(o, n);
		for (i = 0; i < n; i++) {
			const struct svp_range_trans *t = &p->range_trans[i];
			struct svp_range r;
			svp_u32(o, svp_type_value(o, t->source));
			svp_u32(o, svp_type_value(o, t->target));
			if (v >= 21)
				svp_u32(o, svp_class_value(o, t->tclass ? t->tclass : "process"));
			svp_parse_range(o, t->range, &r);
			svp_write_range(o, &r);
		}
	}
}

static inline void svp_write_type_attr_map(struct svp_out *o)
{
	const struct svp_policy *p = o->p;
	uint32_t v = o->version, i, n;
	struct svp_bits b;

	if (v >= 20) {
		n = svp_count_types(p);
		for (i = 0; i < n; i++) {
			uint32_t j;
			/* Each type is among its own attributes, as the
			 * kernel holds it, so that the kernel writes the
			 * map back in the same size. */
			svp_bits_clear(&b);
			svp_bits_set(o, &b, i);
			for (j = 0; p->types[i].attrs && p->types[i].attrs[j]; j++)
				svp_bits_set(o, &b, svp_type_value(o, p->types[i].attrs[j]) - 1);
			svp_write_bits(o, &b);
		}
	}
}

static inline void svp_write_policy(struct svp_out *o)
{
	const struct svp_policy *p = o->p;
	uint32_t v = o->version, sym_num, ocon_num, i;
	struct svp_bits b;

	sym_num = v >= 19 ? 8 : v >= 16 ? 6 : 5;
	ocon_num = v >= 17 ? 7 : 6;
	svp_u32(o, SVP_MAGIC);
	svp_u32(o, 8);
	svp_bytes(o, "SE Varno", 8);
	svp_u32(o, v);
	svp_u32(o, (p->mls ? 1u : 0u) | (p->handle_unknown & 6u));
	svp_u32(o, sym_num);
	svp_u32(o, ocon_num);
	if (v >= 22) {
		svp_bits_clear(&b);
		for (i = 0; i < 32; i++)
			if (p->policycaps & ((uint32_t)1 << i))
				svp_bits_set(o, &b, i);
		svp_write_bits(o, &b);
	}
	if (v >= 23) {
		svp_bits_clear(&b);
		for (i = 0; p->types && p->types[i].name; i++)
			if (p->types[i].permissive)
				svp_bits_set(o, &b, i + 1);
		svp_write_bits(o, &b);
	}

	svp_write_commons(o);
	svp_write_classes(o);
	svp_write_roles(o);
	svp_write_types(o);
	svp_write_users(o);
	if (sym_num > 5)
		svp_write_bools(o);
	if (sym_num > 6) {
		svp_write_sens(o);
		svp_write_cats(o);
	}

	svp_u32(o, svp_count_merged_rules(o, p->rules));
	svp_write_rules(o, p->rules, 0);
	if (v >= 16)
		svp_write_conds(o);
	svp_write_role_rules(o);
	svp_write_ocontexts(o, ocon_num);
	svp_write_genfs(o);
	svp_write_range_trans(o);
	svp_write_type_attr_map(o);
}

/* Writes the image of `p` into buf[0..cap). On SVP_ERR_OVERFLOW nothing
 * past `cap` was touched and `len` is the size the image needs. */
static inline struct svp_result svp_write(const struct svp_policy *p, void *buf, size_t cap)
{
	struct svp_out o;
	struct svp_result r;
	o.buf = (uint8_t *)buf;
	o.cap = buf ? cap : 0;
	o.len = 0;
	o.version = p->version ? p->version : SVP_VERSION_DEFAULT;
	o.status = SVP_OK;
	o.error = 0;
	o.p = p;
	svp_write_policy(&o);
	r.status = o.status;
	r.len = o.len;
	r.error = o.error;
	if (r.status == SVP_OK && o.len > o.cap)
		r.status = SVP_ERR_OVERFLOW;
	return r;
}

#endif /* VARNO_TESTS_USER_SEVARNO_POLICY_H */
