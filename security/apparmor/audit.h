// AppArmor audit records: the AppArmor part of a common security-module
// audit record, the record types and operations, and the common audit step
// every decision ends in.
#pragma once

#include <varno/gfp.h>
#include <varno/lsm_audit.h>
#include <varno/types.h>
#include <varno/uidgid.h>

struct aa_profile;
struct audit_buffer;

// Record types (`audit_type`); AUDIT_APPARMOR_AUTO asks the common step to
// choose.
enum audit_type {
	AUDIT_APPARMOR_AUDIT,
	AUDIT_APPARMOR_ALLOWED,
	AUDIT_APPARMOR_DENIED,
	AUDIT_APPARMOR_HINT,
	AUDIT_APPARMOR_STATUS,
	AUDIT_APPARMOR_ERROR,
	AUDIT_APPARMOR_KILL,
	AUDIT_APPARMOR_AUTO,
};

// Operations (`aa_ops`), in the order of their printed names.
enum aa_ops {
	OP_NULL,
	OP_SYSCTL,
	OP_CAPABLE,
	OP_UNLINK,
	OP_MKDIR,
	OP_RMDIR,
	OP_MKNOD,
	OP_TRUNC,
	OP_LINK,
	OP_SYMLINK,
	OP_RENAME_SRC,
	OP_RENAME_DEST,
	OP_CHMOD,
	OP_CHOWN,
	OP_GETATTR,
	OP_OPEN,
	OP_FPERM,
	OP_FLOCK,
	OP_FMMAP,
	OP_FMPROT,
	OP_CREATE,
	OP_POST_CREATE,
	OP_BIND,
	OP_CONNECT,
	OP_LISTEN,
	OP_ACCEPT,
	OP_SENDMSG,
	OP_RECVMSG,
	OP_GETSOCKNAME,
	OP_GETPEERNAME,
	OP_GETSOCKOPT,
	OP_SETSOCKOPT,
	OP_SOCK_SHUTDOWN,
	OP_PTRACE,
	OP_EXEC,
	OP_CHANGE_HAT,
	OP_CHANGE_PROFILE,
	OP_CHANGE_ONEXEC,
	OP_SETPROCATTR,
	OP_SETRLIMIT,
	OP_PROF_REPL,
	OP_PROF_LOAD,
	OP_PROF_RM,
	AA_OPS_COUNT,
};
static_assert(OP_PROF_RM == 42);

// The AppArmor part of a common audit record.
struct apparmor_audit_data {
	int error;
	int op;   // enum aa_ops
	int type; // enum audit_type
	struct aa_profile *profile;
	const char *name;
	const char *info;
	union {
		void *target; // tracing: the traced task's profile
		struct {
			long pos;     // byte offset in a policy stream
			void *target; // the profile being unpacked
		} iface;
		struct {
			int rlim;          // resource number
			unsigned long max; // the requested hard limit
		} rlim;
		struct {
			const char *target;
			u32 request;
			u32 denied;
			kuid_t ouid;
		} fs;
	};
};

// A cleared common audit record with its AppArmor part linked to it: a
// decision fills the members it needs and hands &sa to aa_audit. Not
// copyable, since sa points into the record itself.
struct aa_audit_record {
	struct apparmor_audit_data d;
	struct common_audit_data sa;

	explicit aa_audit_record(char lsm_type = LSM_AUDIT_DATA_NONE) : d{}, sa{}
	{
		sa.type = lsm_type;
		sa.apparmor_audit_data = &d;
	}
	aa_audit_record(const aa_audit_record &) = delete;
	aa_audit_record &operator=(const aa_audit_record &) = delete;
};

// A callback that appends a mediator's fields to an open record.
typedef void (*aa_audit_callback)(struct audit_buffer *ab, void *va);

extern "C" {
// Printed names of the record types and operations.
extern const char *const aa_audit_type_names[];
extern const char *const op_table[AA_OPS_COUNT];

// Stores type in the record and hands it to the common audit writer with
// the AppArmor fields written before cb's.
void aa_audit_msg(int type, struct common_audit_data *sa, aa_audit_callback cb);
// The common audit step for a decision of profile (which must exist):
// chooses the type, writes the record, kills on a KILL record, and returns
// the error the caller must use (0 for forgiven denials).
int aa_audit(int type, struct aa_profile *profile, gfp_t gfp, struct common_audit_data *sa,
	     aa_audit_callback cb);
} // extern "C"

// The AppArmor part of a common record.
static inline struct apparmor_audit_data *aad(struct common_audit_data *sa)
{
	return sa->apparmor_audit_data;
}
