// UTS namespaces: the names a task sees through uname.
#pragma once

#include <uapi/varno/utsname.h>

static_assert(sizeof(new_utsname) == 390);
static_assert(__builtin_offsetof(new_utsname, release) == 130);
static_assert(__builtin_offsetof(new_utsname, domainname) == 325);

// Reference counting and the owning user namespace join when namespaces
// can be created; until then there is only the initial one.
struct uts_namespace {
	struct new_utsname name;
};

extern "C" struct uts_namespace init_uts_ns;

// The calling task's names.
static inline struct new_utsname *utsname()
{
	return &init_uts_ns.name;
}
