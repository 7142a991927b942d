// UTS namespaces: the names a task sees through uname.
#pragma once

#include <uapi/varno/utsname.h>
#include <varno/kref.h>
#include <varno/rwsem.h>

static_assert(sizeof(new_utsname) == 390);
static_assert(__builtin_offsetof(new_utsname, nodename) == 65);
static_assert(__builtin_offsetof(new_utsname, release) == 130);
static_assert(__builtin_offsetof(new_utsname, version) == 195);
static_assert(__builtin_offsetof(new_utsname, machine) == 260);
static_assert(__builtin_offsetof(new_utsname, domainname) == 325);
static_assert(sizeof(old_utsname) == 325);
static_assert(__builtin_offsetof(old_utsname, machine) == 260);
static_assert(sizeof(oldold_utsname) == 45);
static_assert(__builtin_offsetof(oldold_utsname, machine) == 36);

struct user_namespace;
struct task_struct;

struct uts_namespace {
	struct kref kref;
	// uts_sem.
	struct new_utsname name;
	// Counted owner.
	struct user_namespace *user_ns;
	unsigned int proc_inum;
};

// The initial namespace's namespace-file inode number.
constexpr unsigned int PROC_UTS_INIT_INO = 0xeffffffeU;

// The sysctl files of the names, as uts_proc_notify numbers them.
enum uts_proc {
	UTS_PROC_OSTYPE,
	UTS_PROC_OSRELEASE,
	UTS_PROC_VERSION,
	UTS_PROC_HOSTNAME,
	UTS_PROC_DOMAINNAME,
};

extern "C" {
extern struct uts_namespace init_uts_ns;
// The release string built into the kernel.
extern const char varno_release[];
// Guards every read and write of the name fields of every namespace.
extern struct rw_semaphore uts_sem;

struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns,
				   struct uts_namespace *old_ns);
void free_uts_ns(struct kref *kref);
void uts_proc_notify(enum uts_proc proc);
}

static inline void get_uts_ns(struct uts_namespace *ns)
{
	kref_get(&ns->kref);
}

static inline void put_uts_ns(struct uts_namespace *ns)
{
	kref_put(&ns->kref, free_uts_ns);
}

// The calling task's names; read them under uts_sem. Defined with the
// namespace set (kernel/utsname.cpp).
extern "C" struct new_utsname *utsname(void);
extern "C" struct uts_namespace *current_uts_ns(void);
