// TOMOYO: the records, identifiers and constants shared by every file of
// the module, and the C-linkage interface between its files.
//
// Locking, in one place: tomoyo_policy_lock (a sleeping mutex) serialises
// every change to a policy list, the name buckets, the group, condition,
// namespace and domain lists, and every deleted-flag change. Readers walk
// the lists without locks inside a read section of the sleepable RCU
// domain tomoyo_ss; appends are published with release barriers
// (list_add_tail_rcu) so a reader sees a record only once it is complete.
// Nothing is unlinked except by the garbage collector, which waits for the
// read sections of tomoyo_ss before it frees.
#pragma once

#include <varno/atomic.h>
#include <varno/compiler.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/srcu.h>
#include <varno/stdarg.h>
#include <varno/types.h>
#include <varno/uidgid.h>
#include <varno/wait.h>

#include "util_rules.h"

struct dentry;
struct file;
struct msghdr;
struct page;
struct path;
struct poll_table_struct;
struct sockaddr;
struct socket;
struct varno_binprm;

// ---------------------------------------------------------------------------
// Policy model and memory accounting.

// Deleted-flag values of tomoyo_acl_head and tomoyo_acl_info.
inline constexpr s8 TOMOYO_ENTRY_LIVE = 0;
inline constexpr s8 TOMOYO_ENTRY_DELETED = 1;
inline constexpr s8 TOMOYO_ENTRY_COLLECTING = -1;

// Heads groups' members, transition controls, aggregators and managers.
struct tomoyo_acl_head {
	struct list_head list;
	s8 is_deleted; // written under tomoyo_policy_lock
};

// Heads interned names, groups and conditions. users == -1: the garbage
// collector has taken the record and lookups must skip it.
struct tomoyo_shared_acl_head {
	struct list_head list;
	atomic_t users;
};

struct tomoyo_condition;

// Heads every ACL entry.
struct tomoyo_acl_info {
	struct list_head list;
	struct tomoyo_condition *cond; // interned, holds one reference; or null
	s8 is_deleted;                 // written under tomoyo_policy_lock
	u8 type;                       // enum tomoyo_acl_entry_type_index
};

// A string with what matching needs to know about it.
struct tomoyo_path_info {
	const char *name;
	u32 hash;      // full_name_hash of the whole string
	u16 const_len; // bytes before the first wildcard
	bool is_dir;   // ends with "/"
	bool is_patterned;
};

// An interned string; its characters are stored right behind the record.
struct tomoyo_name {
	struct tomoyo_shared_acl_head head;
	struct tomoyo_path_info entry;
};

inline constexpr unsigned int TOMOYO_HASH_BITS = 8;
inline constexpr unsigned int TOMOYO_MAX_HASH = 1u << TOMOYO_HASH_BITS;

struct tomoyo_group;

// Exactly one of filename and group is set.
struct tomoyo_name_union {
	const struct tomoyo_path_info *filename;
	struct tomoyo_group *group;
};

// enum tomoyo_value_type (the radix of each bound) is in util_rules.h.
struct tomoyo_number_union {
	unsigned long values[2]; // minimum, maximum
	struct tomoyo_group *group;
	u8 value_type[2]; // enum tomoyo_value_type per bound
};

// Address bytes in network order; IPv4 uses the first 4 bytes of each.
struct tomoyo_ipaddr_union {
	u8 ip[2][16]; // minimum, maximum
	struct tomoyo_group *group;
	bool is_ipv6;
};

enum tomoyo_group_id {
	TOMOYO_PATH_GROUP = 0,
	TOMOYO_NUMBER_GROUP = 1,
	TOMOYO_ADDRESS_GROUP = 2,
	TOMOYO_MAX_GROUP = 3,
};

struct tomoyo_group {
	struct tomoyo_shared_acl_head head;
	const struct tomoyo_path_info *group_name;
	struct list_head member_list;
};

struct tomoyo_path_group {
	struct tomoyo_acl_head head;
	const struct tomoyo_path_info *member_name; // may be a pattern
};

struct tomoyo_number_group {
	struct tomoyo_acl_head head;
	struct tomoyo_number_union number; // never itself a group
};

struct tomoyo_address_group {
	struct tomoyo_acl_head head;
	struct tomoyo_ipaddr_union address; // never itself a group
};

enum tomoyo_acl_entry_type_index {
	TOMOYO_TYPE_PATH_ACL = 0,
	TOMOYO_TYPE_PATH2_ACL = 1,
	TOMOYO_TYPE_PATH_NUMBER_ACL = 2,
	TOMOYO_TYPE_MKDEV_ACL = 3,
	TOMOYO_TYPE_MOUNT_ACL = 4,
	TOMOYO_TYPE_INET_ACL = 5,
	TOMOYO_TYPE_UNIX_ACL = 6,
	TOMOYO_TYPE_ENV_ACL = 7,
	TOMOYO_TYPE_MANUAL_TASK_ACL = 8,
};

enum tomoyo_path_acl_index {
	TOMOYO_TYPE_EXECUTE = 0,
	TOMOYO_TYPE_READ = 1,
	TOMOYO_TYPE_WRITE = 2,
	TOMOYO_TYPE_APPEND = 3,
	TOMOYO_TYPE_UNLINK = 4,
	TOMOYO_TYPE_GETATTR = 5,
	TOMOYO_TYPE_RMDIR = 6,
	TOMOYO_TYPE_TRUNCATE = 7,
	TOMOYO_TYPE_SYMLINK = 8,
	TOMOYO_TYPE_CHROOT = 9,
	TOMOYO_TYPE_UNMOUNT = 10,
	TOMOYO_MAX_PATH_OPERATION = 11,
};

enum tomoyo_path2_acl_index {
	TOMOYO_TYPE_LINK = 0,
	TOMOYO_TYPE_RENAME = 1,
	TOMOYO_TYPE_PIVOT_ROOT = 2,
	TOMOYO_MAX_PATH2_OPERATION = 3,
};

enum tomoyo_path_number_acl_index {
	TOMOYO_TYPE_CREATE = 0,
	TOMOYO_TYPE_MKDIR = 1,
	TOMOYO_TYPE_MKFIFO = 2,
	TOMOYO_TYPE_MKSOCK = 3,
	TOMOYO_TYPE_IOCTL = 4,
	TOMOYO_TYPE_CHMOD = 5,
	TOMOYO_TYPE_CHOWN = 6,
	TOMOYO_TYPE_CHGRP = 7,
	TOMOYO_MAX_PATH_NUMBER_OPERATION = 8,
};

enum tomoyo_mkdev_acl_index {
	TOMOYO_TYPE_MKBLOCK = 0,
	TOMOYO_TYPE_MKCHAR = 1,
	TOMOYO_MAX_MKDEV_OPERATION = 2,
};

enum tomoyo_network_acl_index {
	TOMOYO_NETWORK_BIND = 0,
	TOMOYO_NETWORK_LISTEN = 1,
	TOMOYO_NETWORK_CONNECT = 2,
	TOMOYO_NETWORK_SEND = 3,
	TOMOYO_MAX_NETWORK_OPERATION = 4,
};

struct tomoyo_path_acl {
	struct tomoyo_acl_info head; // type == TOMOYO_TYPE_PATH_ACL
	u16 perm;                    // bits of enum tomoyo_path_acl_index
	struct tomoyo_name_union name;
};

struct tomoyo_path2_acl {
	struct tomoyo_acl_info head; // type == TOMOYO_TYPE_PATH2_ACL
	u8 perm;                     // bits of enum tomoyo_path2_acl_index
	struct tomoyo_name_union name1;
	struct tomoyo_name_union name2;
};

struct tomoyo_path_number_acl {
	struct tomoyo_acl_info head; // type == TOMOYO_TYPE_PATH_NUMBER_ACL
	u8 perm;                     // bits of enum tomoyo_path_number_acl_index
	struct tomoyo_name_union name;
	struct tomoyo_number_union number;
};

struct tomoyo_mkdev_acl {
	struct tomoyo_acl_info head; // type == TOMOYO_TYPE_MKDEV_ACL
	u8 perm;                     // bits of enum tomoyo_mkdev_acl_index
	struct tomoyo_name_union name;
	struct tomoyo_number_union mode;
	struct tomoyo_number_union major;
	struct tomoyo_number_union minor;
};

struct tomoyo_mount_acl {
	struct tomoyo_acl_info head; // type == TOMOYO_TYPE_MOUNT_ACL
	struct tomoyo_name_union dev_name;
	struct tomoyo_name_union dir_name;
	struct tomoyo_name_union fs_type;
	struct tomoyo_number_union flags;
};

struct tomoyo_inet_acl {
	struct tomoyo_acl_info head; // type == TOMOYO_TYPE_INET_ACL
	u8 protocol;                 // socket type
	u8 perm;                     // bits of enum tomoyo_network_acl_index
	struct tomoyo_ipaddr_union address;
	struct tomoyo_number_union port;
};

struct tomoyo_unix_acl {
	struct tomoyo_acl_info head; // type == TOMOYO_TYPE_UNIX_ACL
	u8 protocol;                 // socket type
	u8 perm;                     // bits of enum tomoyo_network_acl_index
	struct tomoyo_name_union name;
};

struct tomoyo_env_acl {
	struct tomoyo_acl_info head;          // type == TOMOYO_TYPE_ENV_ACL
	const struct tomoyo_path_info *env; // name or pattern
};

struct tomoyo_task_acl {
	struct tomoyo_acl_info head; // type == TOMOYO_TYPE_MANUAL_TASK_ACL
	const struct tomoyo_path_info *domainname;
};

enum tomoyo_transition_type {
	TOMOYO_TRANSITION_CONTROL_NO_RESET = 0,
	TOMOYO_TRANSITION_CONTROL_RESET = 1,
	TOMOYO_TRANSITION_CONTROL_NO_INITIALIZE = 2,
	TOMOYO_TRANSITION_CONTROL_INITIALIZE = 3,
	TOMOYO_TRANSITION_CONTROL_NO_KEEP = 4,
	TOMOYO_TRANSITION_CONTROL_KEEP = 5,
	TOMOYO_MAX_TRANSITION_TYPE = 6,
};

struct tomoyo_transition_control {
	struct tomoyo_acl_head head;
	u8 type;           // enum tomoyo_transition_type
	bool is_last_name; // domainname is one program path, compared with a domain's last word
	const struct tomoyo_path_info *domainname; // null: any
	const struct tomoyo_path_info *program;    // null: any
};

struct tomoyo_aggregator {
	struct tomoyo_acl_head head;
	const struct tomoyo_path_info *original_name;   // pattern
	const struct tomoyo_path_info *aggregated_name; // plain path
};

struct tomoyo_manager {
	struct tomoyo_acl_head head;
	const struct tomoyo_path_info *manager; // a program path or a domain name
};

enum tomoyo_policy_id {
	TOMOYO_ID_GROUP = 0,
	TOMOYO_ID_ADDRESS_GROUP = 1,
	TOMOYO_ID_PATH_GROUP = 2,
	TOMOYO_ID_NUMBER_GROUP = 3,
	TOMOYO_ID_TRANSITION_CONTROL = 4,
	TOMOYO_ID_AGGREGATOR = 5,
	TOMOYO_ID_MANAGER = 6,
	TOMOYO_ID_CONDITION = 7,
	TOMOYO_ID_NAME = 8,
	TOMOYO_ID_ACL = 9,
	TOMOYO_ID_DOMAIN = 10,
	TOMOYO_MAX_POLICY = 11,
};

inline constexpr unsigned int TOMOYO_MAX_PROFILES = 256;
inline constexpr unsigned int TOMOYO_MAX_ACL_GROUPS = 256;
// Profile version this system understands.
inline constexpr unsigned int TOMOYO_PROFILE_VERSION = 20110903;
// A domain name or namespace word that creates a record is shorter than this.
inline constexpr unsigned int TOMOYO_MAX_DOMAINNAME_LEN = 4086;

struct tomoyo_profile;

struct tomoyo_policy_namespace {
	struct tomoyo_profile *profile_ptr[TOMOYO_MAX_PROFILES]; // created once, never replaced
	struct list_head group_list[TOMOYO_MAX_GROUP];
	struct list_head policy_list[TOMOYO_MAX_POLICY];
	struct list_head acl_group[TOMOYO_MAX_ACL_GROUPS];
	struct list_head namespace_list; // link in tomoyo_namespace_list
	unsigned int profile_version;
	const char *name; // for example "<kernel>"; stored behind the record
};

enum tomoyo_domain_info_flags_index {
	TOMOYO_DIF_QUOTA_WARNED = 0,
	TOMOYO_DIF_TRANSITION_FAILED = 1,
	TOMOYO_MAX_DOMAIN_INFO_FLAGS = 2,
};

struct tomoyo_domain_info {
	struct list_head list;         // link in tomoyo_domain_list
	struct list_head acl_info_list;
	const struct tomoyo_path_info *domainname;
	struct tomoyo_policy_namespace *ns;
	u8 profile;
	u8 group; // acl_group number whose entries also apply
	bool is_deleted;
	bool flags[TOMOYO_MAX_DOMAIN_INFO_FLAGS];
	atomic_t users; // credentials pointing at the domain
};

struct tomoyo_preference {
	unsigned int learning_max_entry;
	bool enforcing_verbose;
	bool learning_verbose;
	bool permissive_verbose;
};

enum tomoyo_pref_index {
	TOMOYO_PREF_MAX_AUDIT_LOG = 0,
	TOMOYO_PREF_MAX_LEARNING_ENTRY = 1,
	TOMOYO_MAX_PREF = 2,
};

enum tomoyo_mode_index {
	TOMOYO_CONFIG_DISABLED = 0,
	TOMOYO_CONFIG_LEARNING = 1,
	TOMOYO_CONFIG_PERMISSIVE = 2,
	TOMOYO_CONFIG_ENFORCING = 3,
	TOMOYO_CONFIG_MAX_MODE = 4,
};

inline constexpr u8 TOMOYO_CONFIG_WANT_REJECT_LOG = 64;
inline constexpr u8 TOMOYO_CONFIG_WANT_GRANT_LOG = 128;
inline constexpr u8 TOMOYO_CONFIG_USE_DEFAULT = 255;

// Operation indexes; keyword in tomoyo_mac_keywords, category in
// tomoyo_index2category.
enum tomoyo_mac_index {
	TOMOYO_MAC_FILE_EXECUTE = 0,
	TOMOYO_MAC_FILE_OPEN,
	TOMOYO_MAC_FILE_CREATE,
	TOMOYO_MAC_FILE_UNLINK,
	TOMOYO_MAC_FILE_GETATTR,
	TOMOYO_MAC_FILE_MKDIR,
	TOMOYO_MAC_FILE_RMDIR,
	TOMOYO_MAC_FILE_MKFIFO,
	TOMOYO_MAC_FILE_MKSOCK,
	TOMOYO_MAC_FILE_TRUNCATE,
	TOMOYO_MAC_FILE_SYMLINK,
	TOMOYO_MAC_FILE_MKBLOCK,
	TOMOYO_MAC_FILE_MKCHAR,
	TOMOYO_MAC_FILE_LINK,
	TOMOYO_MAC_FILE_RENAME,
	TOMOYO_MAC_FILE_CHMOD,
	TOMOYO_MAC_FILE_CHOWN,
	TOMOYO_MAC_FILE_CHGRP,
	TOMOYO_MAC_FILE_IOCTL,
	TOMOYO_MAC_FILE_CHROOT,
	TOMOYO_MAC_FILE_MOUNT,
	TOMOYO_MAC_FILE_UNMOUNT,
	TOMOYO_MAC_FILE_PIVOT_ROOT,
	TOMOYO_MAC_NETWORK_INET_STREAM_BIND,
	TOMOYO_MAC_NETWORK_INET_STREAM_LISTEN,
	TOMOYO_MAC_NETWORK_INET_STREAM_CONNECT,
	TOMOYO_MAC_NETWORK_INET_DGRAM_BIND,
	TOMOYO_MAC_NETWORK_INET_DGRAM_SEND,
	TOMOYO_MAC_NETWORK_INET_RAW_BIND,
	TOMOYO_MAC_NETWORK_INET_RAW_SEND,
	TOMOYO_MAC_NETWORK_UNIX_STREAM_BIND,
	TOMOYO_MAC_NETWORK_UNIX_STREAM_LISTEN,
	TOMOYO_MAC_NETWORK_UNIX_STREAM_CONNECT,
	TOMOYO_MAC_NETWORK_UNIX_DGRAM_BIND,
	TOMOYO_MAC_NETWORK_UNIX_DGRAM_SEND,
	TOMOYO_MAC_NETWORK_UNIX_SEQPACKET_BIND,
	TOMOYO_MAC_NETWORK_UNIX_SEQPACKET_LISTEN,
	TOMOYO_MAC_NETWORK_UNIX_SEQPACKET_CONNECT,
	TOMOYO_MAC_ENV,
	TOMOYO_MAX_MAC_INDEX,
};
static_assert(TOMOYO_MAC_NETWORK_INET_STREAM_BIND == 23 && TOMOYO_MAC_ENV == 38 &&
	      TOMOYO_MAX_MAC_INDEX == 39);

enum tomoyo_mac_category_index {
	TOMOYO_MAC_CATEGORY_FILE = 0,
	TOMOYO_MAC_CATEGORY_NETWORK = 1,
	TOMOYO_MAC_CATEGORY_MISC = 2,
	TOMOYO_MAX_MAC_CATEGORY_INDEX = 3,
};

// config[] holds one byte per operation, then one per category.
inline constexpr unsigned int TOMOYO_CONFIG_ENTRIES =
	unsigned(TOMOYO_MAX_MAC_INDEX) + unsigned(TOMOYO_MAX_MAC_CATEGORY_INDEX);

struct tomoyo_profile {
	const struct tomoyo_path_info *comment; // swapped under the profile comment lock
	struct tomoyo_preference *learning;
	struct tomoyo_preference *permissive;
	struct tomoyo_preference *enforcing;
	struct tomoyo_preference preference;
	u8 default_config;
	u8 config[TOMOYO_CONFIG_ENTRIES];
	unsigned int pref[TOMOYO_MAX_PREF];
};

// Slots of tomoyo_obj_info.stat.
enum tomoyo_path_stat_index {
	TOMOYO_PATH1 = 0,
	TOMOYO_PATH1_PARENT = 1,
	TOMOYO_PATH2 = 2,
	TOMOYO_PATH2_PARENT = 3,
	TOMOYO_MAX_PATH_STAT = 4,
};

struct tomoyo_mini_stat {
	kuid_t uid;
	kgid_t gid;
	unsigned long ino;
	umode_t mode;
	dev_t dev;
	dev_t rdev;
};

struct tomoyo_obj_info {
	bool validate_done;
	bool stat_valid[TOMOYO_MAX_PATH_STAT];
	struct path *path1;
	struct path *path2;
	struct tomoyo_mini_stat stat[TOMOYO_MAX_PATH_STAT];
	struct tomoyo_path_info *symlink_target;
};

struct tomoyo_execve;

struct tomoyo_request_info {
	struct tomoyo_obj_info *obj;
	struct tomoyo_execve *ee;
	struct tomoyo_domain_info *domain;
	union {
		struct {
			const struct tomoyo_path_info *filename;
			const struct tomoyo_path_info *matched_path;
			u8 operation;
		} path;
		struct {
			const struct tomoyo_path_info *filename1;
			const struct tomoyo_path_info *filename2;
			u8 operation;
		} path2;
		struct {
			const struct tomoyo_path_info *filename;
			unsigned int mode;
			unsigned int major;
			unsigned int minor;
			u8 operation;
		} mkdev;
		struct {
			const struct tomoyo_path_info *filename;
			unsigned long number;
			u8 operation;
		} path_number;
		struct {
			const struct tomoyo_path_info *name;
		} environ;
		struct {
			const u32 *address; // 1 or 4 words, network order
			u16 port;           // host order
			u8 protocol;
			u8 operation;
			bool is_ipv6;
		} inet_network;
		struct {
			const struct tomoyo_path_info *address;
			u8 protocol;
			u8 operation;
		} unix_network;
		struct {
			const struct tomoyo_path_info *type;
			const struct tomoyo_path_info *dir;
			const struct tomoyo_path_info *dev;
			unsigned long flags;
			int need_dev;
		} mount;
		struct {
			const struct tomoyo_path_info *domainname;
		} task;
	} param;
	struct tomoyo_acl_info *matched_acl;
	u8 param_type; // enum tomoyo_acl_entry_type_index
	bool granted;
	u8 retry;
	u8 profile;
	u8 mode; // enum tomoyo_mode_index
	u8 type; // enum tomoyo_mac_index
};

struct tomoyo_acl_param {
	char *data; // the rest of the policy line
	struct list_head *list;
	struct tomoyo_policy_namespace *ns;
	bool is_delete;
};

enum tomoyo_memory_stat_type {
	TOMOYO_MEMORY_POLICY = 0,
	TOMOYO_MEMORY_AUDIT = 1,
	TOMOYO_MEMORY_QUERY = 2,
	TOMOYO_MAX_MEMORY_STAT = 3,
};

// ---------------------------------------------------------------------------
// Names, patterns and values.

struct tomoyo_time {
	u16 year;
	u8 month;
	u8 day;
	u8 hour;
	u8 min;
	u8 sec;
};

// ---------------------------------------------------------------------------
// Policy language.

// A domain-policy ACL category: its leading keyword and the directive
// parser the rest of the line goes to.
struct tomoyo_category_writer {
	const char *keyword;
	int (*write)(struct tomoyo_acl_param *param);
};

// Socket types that name protocols (index of tomoyo_proto_keyword).
inline constexpr unsigned int TOMOYO_SOCK_MAX = 6;

// ---------------------------------------------------------------------------
// Profiles, statistics, managers.

enum tomoyo_policy_stat_type {
	TOMOYO_STAT_POLICY_UPDATES = 0,
	TOMOYO_STAT_POLICY_LEARNING = 1,
	TOMOYO_STAT_POLICY_PERMISSIVE = 2,
	TOMOYO_STAT_POLICY_ENFORCING = 3,
	TOMOYO_MAX_POLICY_STAT = 4,
};

// ---------------------------------------------------------------------------
// Policy interface files.

enum tomoyo_securityfs_interface_index {
	TOMOYO_DOMAINPOLICY = 0,
	TOMOYO_EXCEPTIONPOLICY = 1,
	TOMOYO_PROCESS_STATUS = 2,
	TOMOYO_STAT = 3,
	TOMOYO_AUDIT = 4,
	TOMOYO_VERSION = 5,
	TOMOYO_PROFILE = 6,
	TOMOYO_QUERY = 7,
	TOMOYO_MANAGER = 8,
};

inline constexpr unsigned int TOMOYO_MAX_IO_READ_QUEUE = 64;

// Per-open state of a policy file.
struct tomoyo_io_buffer {
	void (*read)(struct tomoyo_io_buffer *head);
	int (*write)(struct tomoyo_io_buffer *head);
	unsigned int (*poll)(struct file *file, struct poll_table_struct *wait);
	struct mutex io_sem; // serialises reads and writes on this open file
	char __user *read_user_buf;
	size_t read_user_buf_avail;
	struct {
		struct list_head *ns;
		struct list_head *domain;
		struct list_head *group;
		struct list_head *acl;
		size_t avail; // bytes used in read_buf
		unsigned int step;
		unsigned int query_index;
		u16 index;
		u16 cond_index;
		u8 acl_group_index;
		u8 cond_step;
		u8 bit;
		u8 w_pos; // queued output strings
		bool eof;
		bool print_this_domain_only;
		bool print_transition_related_only;
		bool print_cond_part;
		const char *w[TOMOYO_MAX_IO_READ_QUEUE];
	} r;
	struct {
		struct tomoyo_policy_namespace *ns;
		struct tomoyo_domain_info *domain; // selected domain
		size_t avail;                      // bytes of the partial line
		bool is_delete;
	} w;
	char *read_buf;
	size_t readbuf_size;
	char *write_buf;
	size_t writebuf_size;
	enum tomoyo_securityfs_interface_index type;
	u8 users; // one for the open file plus the collector's pins
	struct list_head list; // link in tomoyo_io_buffer_list
};

// ---------------------------------------------------------------------------
// Request supervision, queries and audit log.

// One per waiting request, on the requester's stack.
struct tomoyo_query {
	struct list_head list; // link in tomoyo_query_list, under tomoyo_query_list_lock
	struct tomoyo_domain_info *domain;
	char *query;
	size_t query_len; // including the NUL
	unsigned int serial;
	u8 timer;  // seconds since the last activity on the answer file
	u8 answer; // 0 none yet, 1 grant, 3 retry, anything else reject
	u8 retry;
};

struct tomoyo_log {
	struct list_head list; // link in tomoyo_log, under tomoyo_log_lock
	char *log;
	int size; // accounted bytes
};

// ---------------------------------------------------------------------------
// Conditions.

enum tomoyo_conditions_index {
	TOMOYO_TASK_UID = 0,
	TOMOYO_TASK_EUID,
	TOMOYO_TASK_SUID,
	TOMOYO_TASK_FSUID,
	TOMOYO_TASK_GID,
	TOMOYO_TASK_EGID,
	TOMOYO_TASK_SGID,
	TOMOYO_TASK_FSGID,
	TOMOYO_TASK_PID,
	TOMOYO_TASK_PPID,
	TOMOYO_EXEC_ARGC,
	TOMOYO_EXEC_ENVC,
	TOMOYO_FILE_TYPE_SOCKET,
	TOMOYO_FILE_TYPE_SYMLINK,
	TOMOYO_FILE_TYPE_FILE,
	TOMOYO_FILE_TYPE_BLOCK,
	TOMOYO_FILE_TYPE_DIRECTORY,
	TOMOYO_FILE_TYPE_CHAR,
	TOMOYO_FILE_TYPE_FIFO,
	TOMOYO_MODE_SETUID,
	TOMOYO_MODE_SETGID,
	TOMOYO_MODE_STICKY,
	TOMOYO_MODE_OWNER_READ,
	TOMOYO_MODE_OWNER_WRITE,
	TOMOYO_MODE_OWNER_EXECUTE,
	TOMOYO_MODE_GROUP_READ,
	TOMOYO_MODE_GROUP_WRITE,
	TOMOYO_MODE_GROUP_EXECUTE,
	TOMOYO_MODE_OTHERS_READ,
	TOMOYO_MODE_OTHERS_WRITE,
	TOMOYO_MODE_OTHERS_EXECUTE,
	TOMOYO_EXEC_REALPATH,
	TOMOYO_SYMLINK_TARGET,
	TOMOYO_PATH1_UID,
	TOMOYO_PATH1_GID,
	TOMOYO_PATH1_INO,
	TOMOYO_PATH1_MAJOR,
	TOMOYO_PATH1_MINOR,
	TOMOYO_PATH1_PERM,
	TOMOYO_PATH1_TYPE,
	TOMOYO_PATH1_DEV_MAJOR,
	TOMOYO_PATH1_DEV_MINOR,
	TOMOYO_PATH2_UID,
	TOMOYO_PATH2_GID,
	TOMOYO_PATH2_INO,
	TOMOYO_PATH2_MAJOR,
	TOMOYO_PATH2_MINOR,
	TOMOYO_PATH2_PERM,
	TOMOYO_PATH2_TYPE,
	TOMOYO_PATH2_DEV_MAJOR,
	TOMOYO_PATH2_DEV_MINOR,
	TOMOYO_PATH1_PARENT_UID,
	TOMOYO_PATH1_PARENT_GID,
	TOMOYO_PATH1_PARENT_INO,
	TOMOYO_PATH1_PARENT_PERM,
	TOMOYO_PATH2_PARENT_UID,
	TOMOYO_PATH2_PARENT_GID,
	TOMOYO_PATH2_PARENT_INO,
	TOMOYO_PATH2_PARENT_PERM,
	TOMOYO_MAX_CONDITION_KEYWORD,
	TOMOYO_NUMBER_UNION,
	TOMOYO_NAME_UNION,
	TOMOYO_ARGV_ENTRY,
	TOMOYO_ENVP_ENTRY,
};
static_assert(TOMOYO_EXEC_REALPATH == 31 && TOMOYO_PATH1_UID == 33 && TOMOYO_PATH2_UID == 42 &&
	      TOMOYO_PATH1_PARENT_UID == 51 && TOMOYO_MAX_CONDITION_KEYWORD == 59 &&
	      TOMOYO_ENVP_ENTRY == 63);

enum tomoyo_grant_log {
	TOMOYO_GRANTLOG_AUTO = 0,
	TOMOYO_GRANTLOG_NO = 1,
	TOMOYO_GRANTLOG_YES = 2,
};

struct tomoyo_condition_element {
	u8 left;  // enum tomoyo_conditions_index
	u8 right; // enum tomoyo_conditions_index
	bool equals;
};

struct tomoyo_argv {
	unsigned long index;
	const struct tomoyo_path_info *value;
	bool is_not;
};

struct tomoyo_envp {
	const struct tomoyo_path_info *name;
	const struct tomoyo_path_info *value; // null: "NULL"
	bool is_not;
};

// One contiguous record: condc elements, then numbers_count number unions,
// names_count name unions, argc tomoyo_argv and envc tomoyo_envp follow it.
struct tomoyo_condition {
	struct tomoyo_shared_acl_head head; // on tomoyo_condition_list
	u32 size;                           // bytes of the whole record
	u16 condc;
	u16 numbers_count;
	u16 names_count;
	u16 argc;
	u16 envc;
	u8 grant_log; // enum tomoyo_grant_log
	const struct tomoyo_path_info *transit;
};

// ---------------------------------------------------------------------------
// Domain transitions and execution checks.

inline constexpr unsigned int TOMOYO_EXEC_TMPSIZE = 4096;

struct tomoyo_page_dump {
	struct page *page; // the argument page copied last
	char *data;        // TOMOYO_EXEC_TMPSIZE bytes
};

struct tomoyo_execve {
	struct tomoyo_request_info r;
	struct tomoyo_obj_info obj;
	struct varno_binprm *bprm;
	const struct tomoyo_path_info *transition;
	struct tomoyo_page_dump dump;
	char *tmp; // TOMOYO_EXEC_TMPSIZE bytes
};

// ---------------------------------------------------------------------------
// Network checks.

// What one socket request names, as the permission functions pass it to
// tomoyo_check_inet_address and tomoyo_unix_entry.
struct tomoyo_socket_request {
	u8 protocol;  // socket type
	u8 operation; // enum tomoyo_network_acl_index
	// Inet requests.
	const u32 *inet_address; // network order
	u16 inet_port;           // network order, as in the socket address
	bool is_ipv6;
	// Local requests.
	const u8 *unix_address; // the bytes after the family
	unsigned int unix_address_len;
};

// ---------------------------------------------------------------------------
// Shared state.

extern "C" {
extern struct mutex tomoyo_policy_lock;
extern struct srcu_struct tomoyo_ss;
extern bool tomoyo_policy_loaded;
extern struct list_head tomoyo_name_list[TOMOYO_MAX_HASH];
extern struct list_head tomoyo_namespace_list;
extern struct list_head tomoyo_domain_list;
extern struct list_head tomoyo_condition_list;
extern struct tomoyo_policy_namespace tomoyo_kernel_namespace;
extern struct tomoyo_domain_info tomoyo_kernel_domain;
extern bool tomoyo_namespace_enabled;
extern unsigned int tomoyo_memory_used[TOMOYO_MAX_MEMORY_STAT];
extern unsigned int tomoyo_memory_quota[TOMOYO_MAX_MEMORY_STAT];

extern const char *const tomoyo_mac_keywords[TOMOYO_CONFIG_ENTRIES];
extern const u8 tomoyo_index2category[TOMOYO_MAX_MAC_INDEX];
extern const char *const tomoyo_category_keywords[TOMOYO_MAX_MAC_CATEGORY_INDEX];
extern const u8 tomoyo_p2mac[TOMOYO_MAX_PATH_OPERATION];
extern const u8 tomoyo_pp2mac[TOMOYO_MAX_PATH2_OPERATION];
extern const u8 tomoyo_pn2mac[TOMOYO_MAX_PATH_NUMBER_OPERATION];
extern const u8 tomoyo_pnnn2mac[TOMOYO_MAX_MKDEV_OPERATION];
extern const u8 tomoyo_inet2mac[TOMOYO_SOCK_MAX][TOMOYO_MAX_NETWORK_OPERATION];
extern const u8 tomoyo_unix2mac[TOMOYO_SOCK_MAX][TOMOYO_MAX_NETWORK_OPERATION];

// Policy language keyword tables.
extern const struct tomoyo_category_writer tomoyo_callback[5];
extern const char *const tomoyo_path_keyword[TOMOYO_MAX_PATH_OPERATION];
extern const char *const tomoyo_socket_keyword[TOMOYO_MAX_NETWORK_OPERATION];
extern const char *const tomoyo_proto_keyword[TOMOYO_SOCK_MAX];
extern const char *const tomoyo_transition_type[TOMOYO_MAX_TRANSITION_TYPE];
extern const char *const tomoyo_group_name[TOMOYO_MAX_GROUP];
extern const char *const tomoyo_dif[TOMOYO_MAX_DOMAIN_INFO_FLAGS];

// Profiles, statistics, managers.
extern const char *const tomoyo_pref_keywords[TOMOYO_MAX_PREF];
extern const char *const tomoyo_mode[TOMOYO_CONFIG_MAX_MODE];
extern unsigned int tomoyo_stat_updated[TOMOYO_MAX_POLICY_STAT];
extern unsigned int tomoyo_stat_modified[TOMOYO_MAX_POLICY_STAT];
extern const char *const tomoyo_policy_headers[TOMOYO_MAX_POLICY_STAT];
extern const char *const tomoyo_memory_headers[TOMOYO_MAX_MEMORY_STAT];
extern bool tomoyo_manage_by_non_root;

// Supervision and audit.
extern struct list_head tomoyo_query_list;
extern spinlock_t tomoyo_query_list_lock;
extern atomic_t tomoyo_query_observers;
extern wait_queue_head_t tomoyo_query_wait;
extern wait_queue_head_t tomoyo_answer_wait;
extern struct list_head tomoyo_log;
extern unsigned int tomoyo_log_count;
extern spinlock_t tomoyo_log_lock;
extern wait_queue_head_t tomoyo_log_wait;

// Conditions.
extern const char *const tomoyo_condition_keyword[TOMOYO_MAX_CONDITION_KEYWORD];

// Hooks and start-up.
extern const char *tomoyo_loader;
extern const char *tomoyo_trigger;

// Garbage collector.
extern struct list_head tomoyo_io_buffer_list;
extern spinlock_t tomoyo_io_buffer_list_lock;
}

// ---------------------------------------------------------------------------
// Interfaces.

using tomoyo_same_policy_fn = bool (*)(const struct tomoyo_acl_head *a, const struct tomoyo_acl_head *b);
using tomoyo_same_acl_fn = bool (*)(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b);
using tomoyo_merge_acl_fn = bool (*)(struct tomoyo_acl_info *a, struct tomoyo_acl_info *b, bool is_delete);
using tomoyo_check_entry_fn = bool (*)(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr);

extern "C" {
// Policy model and memory accounting.
// Makes the shared state usable (the read-section domain tomoyo_ss and the
// name buckets). Setting up the first namespace calls it, so start-up
// needs nothing more; later calls do nothing. 0 or -ENOMEM.
int tomoyo_model_init(void);
const struct tomoyo_path_info *tomoyo_get_name(const char *name);
bool tomoyo_memory_ok(void *ptr);
void *tomoyo_commit_ok(void *data, unsigned int size);
void tomoyo_warn_oom(const char *function);
struct tomoyo_group *tomoyo_get_group(struct tomoyo_acl_param *param, u8 idx);
int tomoyo_update_policy(struct tomoyo_acl_head *new_entry, int size, struct tomoyo_acl_param *param,
			 tomoyo_same_policy_fn check_duplicate);
int tomoyo_update_domain(struct tomoyo_acl_info *new_entry, int size, struct tomoyo_acl_param *param,
			 tomoyo_same_acl_fn check_duplicate, tomoyo_merge_acl_fn merge_duplicate);
void tomoyo_check_acl(struct tomoyo_request_info *r, tomoyo_check_entry_fn check_entry);
int tomoyo_init_request_info(struct tomoyo_request_info *r, struct tomoyo_domain_info *domain, u8 index);
int tomoyo_get_mode(const struct tomoyo_policy_namespace *ns, u8 profile, u8 index);
struct tomoyo_profile *tomoyo_profile(const struct tomoyo_policy_namespace *ns, u8 profile);
struct tomoyo_domain_info *tomoyo_find_domain(const char *domainname);
struct tomoyo_policy_namespace *tomoyo_find_namespace(const char *name, unsigned int len);
struct tomoyo_policy_namespace *tomoyo_assign_namespace(const char *domainname);
void tomoyo_init_policy_namespace(struct tomoyo_policy_namespace *ns);
const struct tomoyo_path_info *tomoyo_compare_name_union(const struct tomoyo_path_info *name,
							 const struct tomoyo_name_union *ptr);
bool tomoyo_compare_number_union(unsigned long value, const struct tomoyo_number_union *ptr);
const struct tomoyo_path_info *tomoyo_path_matches_group(const struct tomoyo_path_info *pathname,
							 const struct tomoyo_group *group);
bool tomoyo_number_matches_group(unsigned long min, unsigned long max, const struct tomoyo_group *group);
bool tomoyo_address_matches_group(bool is_ipv6, const u32 *address, const struct tomoyo_group *group);
void tomoyo_put_name_union(struct tomoyo_name_union *ptr);
void tomoyo_put_number_union(struct tomoyo_number_union *ptr);

bool tomoyo_same_path_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b);
bool tomoyo_merge_path_acl(struct tomoyo_acl_info *a, struct tomoyo_acl_info *b, bool is_delete);
bool tomoyo_same_path2_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b);
bool tomoyo_merge_path2_acl(struct tomoyo_acl_info *a, struct tomoyo_acl_info *b, bool is_delete);
bool tomoyo_same_path_number_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b);
bool tomoyo_merge_path_number_acl(struct tomoyo_acl_info *a, struct tomoyo_acl_info *b, bool is_delete);
bool tomoyo_same_mkdev_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b);
bool tomoyo_merge_mkdev_acl(struct tomoyo_acl_info *a, struct tomoyo_acl_info *b, bool is_delete);
bool tomoyo_same_mount_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b);
bool tomoyo_same_inet_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b);
bool tomoyo_merge_inet_acl(struct tomoyo_acl_info *a, struct tomoyo_acl_info *b, bool is_delete);
bool tomoyo_same_unix_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b);
bool tomoyo_merge_unix_acl(struct tomoyo_acl_info *a, struct tomoyo_acl_info *b, bool is_delete);
bool tomoyo_same_env_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b);
bool tomoyo_same_task_acl(const struct tomoyo_acl_info *a, const struct tomoyo_acl_info *b);
bool tomoyo_same_transition_control(const struct tomoyo_acl_head *a, const struct tomoyo_acl_head *b);
bool tomoyo_same_aggregator(const struct tomoyo_acl_head *a, const struct tomoyo_acl_head *b);
bool tomoyo_same_manager(const struct tomoyo_acl_head *a, const struct tomoyo_acl_head *b);
bool tomoyo_same_path_group(const struct tomoyo_acl_head *a, const struct tomoyo_acl_head *b);
bool tomoyo_same_number_group(const struct tomoyo_acl_head *a, const struct tomoyo_acl_head *b);
bool tomoyo_same_address_group(const struct tomoyo_acl_head *a, const struct tomoyo_acl_head *b);

// Names, patterns and values.
bool tomoyo_correct_word(const char *string);
bool tomoyo_correct_word2(const char *string, size_t len);
bool tomoyo_correct_path(const char *filename);
bool tomoyo_domain_def(const unsigned char *buffer);
bool tomoyo_correct_domain(const unsigned char *domainname);
void tomoyo_fill_path_info(struct tomoyo_path_info *ptr);
bool tomoyo_path_matches_pattern(const struct tomoyo_path_info *filename,
				 const struct tomoyo_path_info *pattern);
bool tomoyo_file_matches_pattern(const char *filename, const char *filename_end, const char *pattern,
				 const char *pattern_end);
bool tomoyo_file_matches_pattern2(const char *filename, const char *filename_end, const char *pattern,
				  const char *pattern_end);
char *tomoyo_read_token(struct tomoyo_acl_param *param);
const struct tomoyo_path_info *tomoyo_get_domainname(struct tomoyo_acl_param *param);
bool tomoyo_str_starts(char **src, const char *find);
bool tomoyo_permstr(const char *string, const char *keyword);
void tomoyo_normalize_line(unsigned char *buffer);
u8 tomoyo_parse_ulong(unsigned long *result, char **str);
bool tomoyo_parse_name_union(struct tomoyo_acl_param *param, struct tomoyo_name_union *ptr);
bool tomoyo_parse_number_union(struct tomoyo_acl_param *param, struct tomoyo_number_union *ptr);
bool tomoyo_parse_ipaddr_union(struct tomoyo_acl_param *param, struct tomoyo_ipaddr_union *ptr);
void tomoyo_print_ulong(char *buffer, int buffer_len, unsigned long value, u8 type);
void tomoyo_print_ip(char *buf, unsigned int size, const struct tomoyo_ipaddr_union *ptr);
char *tomoyo_encode2(const char *str, int str_len);
char *tomoyo_encode(const char *str);
void tomoyo_convert_time(s64 time, struct tomoyo_time *stamp);

// Policy language.
int tomoyo_write_domain(struct tomoyo_io_buffer *head);
int tomoyo_write_domain2(struct tomoyo_policy_namespace *ns, struct list_head *list, char *data, bool is_delete);
int tomoyo_write_file(struct tomoyo_acl_param *param);
int tomoyo_write_inet_network(struct tomoyo_acl_param *param);
int tomoyo_write_unix_network(struct tomoyo_acl_param *param);
int tomoyo_write_misc(struct tomoyo_acl_param *param);
int tomoyo_write_task(struct tomoyo_acl_param *param);
int tomoyo_write_exception(struct tomoyo_io_buffer *head);
int tomoyo_write_transition_control(struct tomoyo_acl_param *param, u8 type);
int tomoyo_write_aggregator(struct tomoyo_acl_param *param);
int tomoyo_write_group(struct tomoyo_acl_param *param, u8 type);
void tomoyo_read_domain(struct tomoyo_io_buffer *head);
bool tomoyo_read_domain2(struct tomoyo_io_buffer *head, struct list_head *list);
bool tomoyo_print_entry(struct tomoyo_io_buffer *head, struct tomoyo_acl_info *acl);
void tomoyo_read_exception(struct tomoyo_io_buffer *head);
bool tomoyo_read_group(struct tomoyo_io_buffer *head, u8 idx);
void tomoyo_print_name_union(struct tomoyo_io_buffer *head, const struct tomoyo_name_union *ptr);
void tomoyo_print_number_union(struct tomoyo_io_buffer *head, const struct tomoyo_number_union *ptr);
void tomoyo_set_group(struct tomoyo_io_buffer *head, const char *category);
void tomoyo_print_namespace(struct tomoyo_io_buffer *head);

// Profiles, statistics, managers and process status.
int tomoyo_write_profile(struct tomoyo_io_buffer *head);
void tomoyo_read_profile(struct tomoyo_io_buffer *head);
void tomoyo_print_config(struct tomoyo_io_buffer *head, u8 config);
s8 tomoyo_find_yesno(const char *string, const char *find);
const char *tomoyo_yesno(unsigned int value);
int tomoyo_write_stat(struct tomoyo_io_buffer *head);
void tomoyo_read_stat(struct tomoyo_io_buffer *head);
void tomoyo_update_stat(u8 index);
int tomoyo_write_manager(struct tomoyo_io_buffer *head);
void tomoyo_read_manager(struct tomoyo_io_buffer *head);
int tomoyo_write_pid(struct tomoyo_io_buffer *head);
void tomoyo_read_pid(struct tomoyo_io_buffer *head);
void tomoyo_read_version(struct tomoyo_io_buffer *head);
void tomoyo_check_profile(void);

// Policy interface files.
int tomoyo_initerface_init(void);
int tomoyo_open_control(u8 type, struct file *file);
ssize_t tomoyo_read_control(struct tomoyo_io_buffer *head, char __user *buffer, int buffer_len);
ssize_t tomoyo_write_control(struct tomoyo_io_buffer *head, const char __user *buffer, int buffer_len);
unsigned int tomoyo_poll_control(struct file *file, struct poll_table_struct *wait);
int tomoyo_close_control(struct tomoyo_io_buffer *head);
void tomoyo_set_string(struct tomoyo_io_buffer *head, const char *string);
void tomoyo_io_printf(struct tomoyo_io_buffer *head, const char *fmt, ...) __printf(2, 3);
bool tomoyo_set_lf(struct tomoyo_io_buffer *head);
void tomoyo_set_space(struct tomoyo_io_buffer *head);
bool tomoyo_flush(struct tomoyo_io_buffer *head);
int tomoyo_parse_policy(struct tomoyo_io_buffer *head, char *line);
void tomoyo_load_builtin_policy(void);
ssize_t tomoyo_read_self(struct file *file, char __user *buf, size_t count, loff_t *ppos);
ssize_t tomoyo_write_self(struct file *file, const char __user *buf, size_t count, loff_t *ppos);

// Request supervision, queries and audit log.
int tomoyo_supervisor(struct tomoyo_request_info *r, const char *fmt, ...) __printf(2, 3);
void tomoyo_write_log(struct tomoyo_request_info *r, const char *fmt, ...) __printf(2, 3);
void tomoyo_write_log2(struct tomoyo_request_info *r, int len, const char *fmt, va_list args);
char *tomoyo_init_log(struct tomoyo_request_info *r, int len, const char *fmt, va_list args);
bool tomoyo_domain_quota_is_ok(struct tomoyo_request_info *r);
void tomoyo_read_query(struct tomoyo_io_buffer *head);
int tomoyo_write_answer(struct tomoyo_io_buffer *head);
unsigned int tomoyo_poll_query(struct file *file, struct poll_table_struct *wait);
void tomoyo_read_log(struct tomoyo_io_buffer *head);
unsigned int tomoyo_poll_log(struct file *file, struct poll_table_struct *wait);

// Conditions.
struct tomoyo_condition *tomoyo_get_condition(struct tomoyo_acl_param *param);
bool tomoyo_condition(struct tomoyo_request_info *r, const struct tomoyo_condition *cond);
void tomoyo_get_attributes(struct tomoyo_obj_info *obj);
u8 tomoyo_condition_type(const char *word);
const struct tomoyo_path_info *tomoyo_get_dqword(char *start);
void tomoyo_del_condition(struct tomoyo_condition *cond);

// Domain transitions and execution checks.
int tomoyo_find_next_domain(struct varno_binprm *bprm);
struct tomoyo_domain_info *tomoyo_assign_domain(const char *domainname, bool transit);
int tomoyo_execute_permission(struct tomoyo_request_info *r, const struct tomoyo_path_info *filename);
int tomoyo_env_perm(struct tomoyo_request_info *r, const char *env);
bool tomoyo_dump_page(struct varno_binprm *bprm, unsigned long pos, struct tomoyo_page_dump *dump);

// File, path and mount checks.
char *tomoyo_realpath_from_path(const struct path *path);
char *tomoyo_realpath_nofollow(const char *pathname);
bool tomoyo_get_realpath(struct tomoyo_path_info *buf, const struct path *path);
void tomoyo_add_slash(struct tomoyo_path_info *buf);
int tomoyo_check_open_permission(struct tomoyo_domain_info *domain, const struct path *path, int flag);
int tomoyo_path_perm(u8 operation, const struct path *path, const char *target);
int tomoyo_path_number_perm(u8 operation, const struct path *path, unsigned long number);
int tomoyo_mkdev_perm(u8 operation, const struct path *path, unsigned int mode, unsigned int dev);
int tomoyo_path2_perm(u8 operation, const struct path *path1, const struct path *path2);
int tomoyo_mount_permission(const char *dev_name, const struct path *path, const char *type,
			    unsigned long flags);
int tomoyo_path_permission(struct tomoyo_request_info *r, u8 operation, const struct tomoyo_path_info *filename);
bool tomoyo_check_path_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr);
bool tomoyo_check_path2_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr);
bool tomoyo_check_path_number_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr);
bool tomoyo_check_mkdev_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr);
bool tomoyo_check_mount_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr);

// Network checks.
int tomoyo_socket_bind_permission(struct socket *sock, struct sockaddr *addr, int addr_len);
int tomoyo_socket_listen_permission(struct socket *sock);
int tomoyo_socket_connect_permission(struct socket *sock, struct sockaddr *addr, int addr_len);
int tomoyo_socket_sendmsg_permission(struct socket *sock, struct msghdr *msg, int size);
int tomoyo_check_inet_address(const struct sockaddr *addr, unsigned int addr_len, u16 port,
			      struct tomoyo_socket_request *address);
int tomoyo_unix_entry(const struct tomoyo_socket_request *address);
bool tomoyo_check_inet_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr);
bool tomoyo_check_unix_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr);
int tomoyo_audit_inet_log(struct tomoyo_request_info *r);

// Hooks, start-up and policy loader.
int tomoyo_init(void);
void tomoyo_mm_init(void);
void tomoyo_load_policy(const char *filename);

// Garbage collector.
void tomoyo_notify_gc(struct tomoyo_io_buffer *head, bool is_register);
int tomoyo_gc_thread(void *unused);
void tomoyo_collect_member(enum tomoyo_policy_id id, struct list_head *member_list);
void tomoyo_collect_acl(struct list_head *list);
void tomoyo_try_to_gc(enum tomoyo_policy_id type, struct list_head *element);
void tomoyo_del_acl(struct tomoyo_acl_info *acl);
}

// ---------------------------------------------------------------------------
// Small helpers every file uses.

// A read section of tomoyo_ss for the rest of a scope.
class TomoyoReadSection {
public:
	[[nodiscard]] TomoyoReadSection() : idx_(srcu_read_lock(&tomoyo_ss)) {}
	~TomoyoReadSection() { srcu_read_unlock(&tomoyo_ss, idx_); }
	TomoyoReadSection(const TomoyoReadSection &) = delete;
	TomoyoReadSection &operator=(const TomoyoReadSection &) = delete;

private:
	int idx_;
};

static inline int tomoyo_read_lock(void) { return srcu_read_lock(&tomoyo_ss); }
static inline void tomoyo_read_unlock(int idx) { srcu_read_unlock(&tomoyo_ss, idx); }

// Releases one reference on an interned name (null is allowed).
static inline void tomoyo_put_name(const struct tomoyo_path_info *name)
{
	if (name) {
		auto *ptr = container_of(const_cast<struct tomoyo_path_info *>(name), struct tomoyo_name, entry);
		atomic_dec(&ptr->head.users);
	}
}

static inline void tomoyo_put_group(struct tomoyo_group *group)
{
	if (group)
		atomic_dec(&group->head.users);
}

static inline void tomoyo_put_condition(struct tomoyo_condition *cond)
{
	if (cond)
		atomic_dec(&cond->head.users);
}

static inline bool tomoyo_pathcmp(const struct tomoyo_path_info *a, const struct tomoyo_path_info *b)
{
	return a->hash != b->hash || __builtin_strcmp(a->name, b->name);
}

static inline bool tomoyo_same_name_union(const struct tomoyo_name_union *a, const struct tomoyo_name_union *b)
{
	return a->filename == b->filename && a->group == b->group;
}

static inline bool tomoyo_same_number_union(const struct tomoyo_number_union *a,
					    const struct tomoyo_number_union *b)
{
	return a->values[0] == b->values[0] && a->values[1] == b->values[1] && a->group == b->group &&
	       a->value_type[0] == b->value_type[0] && a->value_type[1] == b->value_type[1];
}

static inline bool tomoyo_same_ipaddr_union(const struct tomoyo_ipaddr_union *a,
					    const struct tomoyo_ipaddr_union *b)
{
	return !__builtin_memcmp(a->ip, b->ip, sizeof(a->ip)) && a->group == b->group &&
	       a->is_ipv6 == b->is_ipv6;
}

// ---------------------------------------------------------------------------
// Added by tomoyo-lang: the resumable list walk of the policy readers and
// the printers the language files share.

// Walks a list published under tomoyo_ss from a reading cursor: a null
// cursor starts at the first element; a reader that stops leaves the cursor
// on the element it was printing and resumes there on its next call. The
// caller clears the cursor once the walk ends.
//
//	for (struct list_head *pos : tomoyo_cursor_walk(head->r.acl, list))
class tomoyo_cursor_walk {
public:
	class iterator {
	public:
		explicit iterator(struct list_head **cursor, struct list_head *head)
			: cursor_(cursor), head_(head)
		{
		}
		struct list_head *operator*() const { return *cursor_; }
		iterator &operator++()
		{
			*cursor_ = rcu_dereference_raw((*cursor_)->next);
			return *this;
		}
		// Every iterator of a walk shares the cursor: the walk ends when
		// the cursor is back at the list head.
		bool operator!=(const iterator &) const { return *cursor_ != head_; }

	private:
		struct list_head **cursor_;
		struct list_head *head_;
	};

	tomoyo_cursor_walk(struct list_head *&cursor, struct list_head *head)
		: cursor_(&cursor), head_(head)
	{
	}
	iterator begin() const
	{
		if (!*cursor_)
			*cursor_ = rcu_dereference_raw(head_->next);
		return iterator(cursor_, head_);
	}
	iterator end() const { return iterator(cursor_, head_); }

private:
	struct list_head **cursor_;
	struct list_head *head_;
};

extern "C" {
// A number union without the blank before it ("@" and a group's name, or
// the range in the radixes it was written in).
void tomoyo_print_number_union_nospace(struct tomoyo_io_buffer *head,
				       const struct tomoyo_number_union *ptr);
// The condition text after an ACL entry's operands, then "\n"; false when
// the reader must come back (it resumes at the element it stopped on).
bool tomoyo_print_condition(struct tomoyo_io_buffer *head, const struct tomoyo_condition *cond);
}

// ---------------------------------------------------------------------------
// tomoyo-io: shared between the query handlers and the policy files.

// The supervisor's answer "ask again": the caller repeats its ACL scan.
inline constexpr int TOMOYO_RETRY_REQUEST = 1;

extern "C" {
// The domain of the pending query with that serial, or none.
struct tomoyo_domain_info *tomoyo_find_domain_by_qid(unsigned int serial);
}

// ---------------------------------------------------------------------------
// tomoyo-checks: what the checks and hooks add.

extern "C" {
// The domain of the calling process (its credentials' security pointer);
// defined in tomoyo.cpp beside the credential hooks that keep it.
struct tomoyo_domain_info *tomoyo_domain(void);
}

// A converted or encoded name of a request, whose characters are freed
// with it.
class TomoyoOwnedName {
public:
	struct tomoyo_path_info info = {};
	TomoyoOwnedName() = default;
	~TomoyoOwnedName() { kfree(info.name); }
	TomoyoOwnedName(const TomoyoOwnedName &) = delete;
	TomoyoOwnedName &operator=(const TomoyoOwnedName &) = delete;
	// Takes text made by the encoder or the path conversion; false for none.
	bool adopt(char *text)
	{
		kfree(info.name);
		info = {};
		info.name = text;
		if (!text)
			return false;
		tomoyo_fill_path_info(&info);
		return true;
	}
	bool convert(const struct path *path) { return tomoyo_get_realpath(&info, path); }
	bool encode(const char *text) { return adopt(tomoyo_encode(text)); }
};

// Scans the ACL and asks the supervisor (report formats the request
// line) until the supervisor stops asking for a retry; its answer.
template <typename Report>
inline int tomoyo_scan_and_report(struct tomoyo_request_info *r, tomoyo_check_entry_fn check, Report report)
{
	int error;
	do {
		tomoyo_check_acl(r, check);
		error = report(r);
	} while (error == TOMOYO_RETRY_REQUEST);
	return error;
}

// The ACL entry record of kind Entry that begins with the head ptr.
template <typename Entry>
inline const Entry *tomoyo_entry_of(const struct tomoyo_acl_info *ptr)
{
	static_assert(__builtin_offsetof(Entry, head) == 0);
	return reinterpret_cast<const Entry *>(ptr);
}

template <typename Entry>
inline Entry *tomoyo_entry_of(struct tomoyo_acl_info *ptr)
{
	static_assert(__builtin_offsetof(Entry, head) == 0);
	return reinterpret_cast<Entry *>(ptr);
}
