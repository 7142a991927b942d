/* The audit control protocol of NETLINK_AUDIT: message types and the
 * records the audit daemon and the control tools exchange with the kernel.
 * Every field is a native (little-endian) 32-bit word. */
#ifndef _UAPI_VARNO_AUDIT_H
#define _UAPI_VARNO_AUDIT_H

#include <stdint.h>

#ifdef __cplusplus
#define VARNO_AUDIT_ASSERT(cond) static_assert(cond, #cond)
#else
#define VARNO_AUDIT_ASSERT(cond) _Static_assert(cond, #cond)
#endif

/* Control messages. */
#define AUDIT_GET 1000 /* status query */
#define AUDIT_SET 1001 /* status change */
#define AUDIT_LIST 1002 /* old rule format: refused */
#define AUDIT_ADD 1003 /* old rule format: refused */
#define AUDIT_DEL 1004 /* old rule format: refused */
#define AUDIT_USER 1005 /* a user message */
#define AUDIT_LOGIN 1006 /* a change of a task's login user id */
#define AUDIT_SIGNAL_INFO 1010 /* who last signalled the daemon */
#define AUDIT_ADD_RULE 1011
#define AUDIT_DEL_RULE 1012
#define AUDIT_LIST_RULES 1013
#define AUDIT_TRIM 1014
#define AUDIT_MAKE_EQUIV 1015
#define AUDIT_TTY_GET 1016
#define AUDIT_TTY_SET 1017
#define AUDIT_SET_FEATURE 1018
#define AUDIT_GET_FEATURE 1019

/* The first control type that needs the audit-control capability, and the
 * last one of that block. */
#define AUDIT_FIRST_CONTROL_MSG 1010
#define AUDIT_LAST_CONTROL_MSG 1019

/* User messages: two ranges of types a sender with the audit-write
 * capability may log. */
#define AUDIT_FIRST_USER_MSG 1100
#define AUDIT_USER_AVC 1107 /* logged even while auditing is off */
#define AUDIT_USER_TTY 1124 /* terminal input, logged as data= */
#define AUDIT_LAST_USER_MSG 1199
#define AUDIT_FIRST_USER_MSG2 2100
#define AUDIT_LAST_USER_MSG2 2999

/* Records of the control path. */
#define AUDIT_CONFIG_CHANGE 1305
#define AUDIT_TTY 1319 /* input read from a terminal, or injected into it */
#define AUDIT_FEATURE_CHANGE 1328

/* Records of an audited system call, in the order of its event. */
#define AUDIT_SYSCALL 1300
#define AUDIT_PATH 1302
#define AUDIT_IPC 1303
#define AUDIT_SOCKETCALL 1304
#define AUDIT_SOCKADDR 1306
#define AUDIT_CWD 1307
#define AUDIT_EXECVE 1309
#define AUDIT_IPC_SET_PERM 1311
#define AUDIT_MQ_OPEN 1312
#define AUDIT_MQ_SENDRECV 1313
#define AUDIT_MQ_NOTIFY 1314
#define AUDIT_MQ_GETSETATTR 1315
#define AUDIT_FD_PAIR 1317
#define AUDIT_OBJ_PID 1318
#define AUDIT_EOE 1320 /* end of an event: no text */
#define AUDIT_BPRM_FCAPS 1321
#define AUDIT_CAPSET 1322
#define AUDIT_MMAP 1323
#define AUDIT_SECCOMP 1326
#define AUDIT_PROCTITLE 1327
/* Records of tasks outside a call. */
#define AUDIT_ANOM_ABEND 1701

/* The one multicast group: a read-only copy of every record. */
#define AUDIT_NLGRP_READLOG 1

/* Bits of audit_status::mask: the fields a status change applies. */
#define AUDIT_STATUS_ENABLED 0x1
#define AUDIT_STATUS_FAILURE 0x2
#define AUDIT_STATUS_PID 0x4
#define AUDIT_STATUS_RATE_LIMIT 0x8
#define AUDIT_STATUS_BACKLOG_LIMIT 0x10
#define AUDIT_STATUS_BACKLOG_WAIT_TIME 0x20

/* The version a status reply carries. */
#define AUDIT_VERSION_BACKLOG_WAIT_TIME 2

struct audit_status {
	uint32_t mask;	   /* change request: the fields to apply; 0 in replies */
	uint32_t enabled;	   /* 0 off, 1 on, 2 on and locked */
	uint32_t failure;	   /* 0 silent, 1 log, 2 halt */
	uint32_t pid;	   /* the audit daemon, 0 none */
	uint32_t rate_limit;	   /* records a second, 0 unlimited */
	uint32_t backlog_limit; /* records waiting for delivery, 0 unlimited */
	uint32_t lost;	   /* reply only */
	uint32_t backlog;	   /* reply only */
	uint32_t version;	   /* reply only */
	uint32_t backlog_wait_time; /* jiffies a producer waits for room */
};
VARNO_AUDIT_ASSERT(sizeof(struct audit_status) == 40);
VARNO_AUDIT_ASSERT(__builtin_offsetof(struct audit_status, pid) == 12);
VARNO_AUDIT_ASSERT(__builtin_offsetof(struct audit_status, lost) == 24);
VARNO_AUDIT_ASSERT(__builtin_offsetof(struct audit_status, backlog_wait_time) == 36);

/* Feature bits, and the version of the record. */
#define AUDIT_FEATURE_VERSION 1
#define AUDIT_FEATURE_ONLY_UNSET_LOGINUID 0
#define AUDIT_FEATURE_LOGINUID_IMMUTABLE 1
#define AUDIT_LAST_FEATURE AUDIT_FEATURE_LOGINUID_IMMUTABLE

struct audit_features {
	uint32_t vers;     /* AUDIT_FEATURE_VERSION */
	uint32_t mask;     /* the feature bits a change request concerns */
	uint32_t features; /* the bits set */
	uint32_t lock;     /* bits that may no longer change */
};
VARNO_AUDIT_ASSERT(sizeof(struct audit_features) == 16);
VARNO_AUDIT_ASSERT(__builtin_offsetof(struct audit_features, lock) == 12);

struct audit_tty_status {
	uint32_t enabled;	/* 0 or 1 */
	uint32_t log_passwd; /* 0 or 1 */
};
VARNO_AUDIT_ASSERT(sizeof(struct audit_tty_status) == 8);

/* The reply to a signal-information query: the security context text
 * follows the two words. */
struct audit_sig_info {
	uint32_t uid;
	uint32_t pid;
	char ctx[];
};
VARNO_AUDIT_ASSERT(sizeof(struct audit_sig_info) == 8);
VARNO_AUDIT_ASSERT(__builtin_offsetof(struct audit_sig_info, ctx) == 8);
/* Rule lists (the low bits of audit_rule_data::flags). */
#define AUDIT_FILTER_USER 0x00 /* user-space messages */
#define AUDIT_FILTER_TASK 0x01 /* at fork */
#define AUDIT_FILTER_ENTRY 0x02 /* at system-call entry */
#define AUDIT_FILTER_WATCH 0x03 /* not accepted */
#define AUDIT_FILTER_EXIT 0x04 /* at system-call exit */
#define AUDIT_FILTER_TYPE 0x05 /* record-type exclusion */
#define AUDIT_NR_FILTERS 6
#define AUDIT_FILTER_PREPEND 0x10 /* put the rule first */

/* Rule actions. */
#define AUDIT_NEVER 0
#define AUDIT_POSSIBLE 1 /* obsolete: refused */
#define AUDIT_ALWAYS 2

#define AUDIT_MAX_FIELDS 64
#define AUDIT_MAX_KEY_LEN 256
#define AUDIT_BITMASK_WORDS 64

/* Field types. */
#define AUDIT_PID 0
#define AUDIT_UID 1
#define AUDIT_EUID 2
#define AUDIT_SUID 3
#define AUDIT_FSUID 4
#define AUDIT_GID 5
#define AUDIT_EGID 6
#define AUDIT_SGID 7
#define AUDIT_FSGID 8
#define AUDIT_LOGINUID 9
#define AUDIT_PERS 10
#define AUDIT_ARCH 11
#define AUDIT_MSGTYPE 12
#define AUDIT_SUBJ_USER 13
#define AUDIT_SUBJ_ROLE 14
#define AUDIT_SUBJ_TYPE 15
#define AUDIT_SUBJ_SEN 16
#define AUDIT_SUBJ_CLR 17
#define AUDIT_PPID 18
#define AUDIT_OBJ_USER 19
#define AUDIT_OBJ_ROLE 20
#define AUDIT_OBJ_TYPE 21
#define AUDIT_OBJ_LEV_LOW 22
#define AUDIT_OBJ_LEV_HIGH 23
#define AUDIT_LOGINUID_SET 24
#define AUDIT_DEVMAJOR 100
#define AUDIT_DEVMINOR 101
#define AUDIT_INODE 102
#define AUDIT_EXIT 103
#define AUDIT_SUCCESS 104
#define AUDIT_WATCH 105
#define AUDIT_PERM 106
#define AUDIT_DIR 107
#define AUDIT_FILETYPE 108
#define AUDIT_OBJ_UID 109
#define AUDIT_OBJ_GID 110
#define AUDIT_FIELD_COMPARE 111
#define AUDIT_ARG0 200
#define AUDIT_ARG1 201
#define AUDIT_ARG2 202
#define AUDIT_ARG3 203
#define AUDIT_FILTERKEY 210

/* Bits of an access-permission field, and of a file-type field. */
#define AUDIT_PERM_EXEC 0x1
#define AUDIT_PERM_WRITE 0x2
#define AUDIT_PERM_READ 0x4
#define AUDIT_PERM_ATTR 0x8
#define AUDIT_FILETYPE_BITS 0xF000
/* The highest identity comparison a comparison field may name. */
#define AUDIT_MAX_FIELD_COMPARE 25

/* Operators (audit_rule_data::fieldflags). */
#define AUDIT_BIT_MASK 0x08000000
#define AUDIT_LESS_THAN 0x10000000
#define AUDIT_GREATER_THAN 0x20000000
#define AUDIT_NOT_EQUAL 0x30000000
#define AUDIT_EQUAL 0x40000000
#define AUDIT_BIT_TEST 0x48000000
#define AUDIT_LESS_THAN_OR_EQUAL 0x50000000
#define AUDIT_GREATER_THAN_OR_EQUAL 0x60000000

/* A rule, as added, deleted and listed. The strings of the string fields
 * follow in buf, in field order, without terminators; their lengths are
 * the fields' values. */
struct audit_rule_data {
	uint32_t flags;	/* list number, AUDIT_FILTER_PREPEND */
	uint32_t action; /* AUDIT_NEVER or AUDIT_ALWAYS */
	uint32_t field_count;
	uint32_t mask[AUDIT_BITMASK_WORDS]; /* system calls; the top 16 bits name classes */
	uint32_t fields[AUDIT_MAX_FIELDS];
	uint32_t values[AUDIT_MAX_FIELDS];
	uint32_t fieldflags[AUDIT_MAX_FIELDS];
	uint32_t buflen;
	char buf[];
};
VARNO_AUDIT_ASSERT(sizeof(struct audit_rule_data) == 1040);
VARNO_AUDIT_ASSERT(__builtin_offsetof(struct audit_rule_data, mask) == 12);
VARNO_AUDIT_ASSERT(__builtin_offsetof(struct audit_rule_data, fields) == 268);
VARNO_AUDIT_ASSERT(__builtin_offsetof(struct audit_rule_data, values) == 524);
VARNO_AUDIT_ASSERT(__builtin_offsetof(struct audit_rule_data, fieldflags) == 780);
VARNO_AUDIT_ASSERT(__builtin_offsetof(struct audit_rule_data, buflen) == 1036);
VARNO_AUDIT_ASSERT(__builtin_offsetof(struct audit_rule_data, buf) == 1040);
#endif
