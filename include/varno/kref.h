// Reference counts for objects freed by a release function when the last
// reference goes.
#pragma once

#include <varno/atomic.h>
#include <varno/bug.h>

struct kref {
	atomic_t refcount;
};

#define KREF_INIT(n) {ATOMIC_INIT(n)}

static inline void kref_init(struct kref *kref)
{
	atomic_set(&kref->refcount, 1);
}

// The caller must already hold a reference.
static inline void kref_get(struct kref *kref)
{
	WARN_ON_ONCE(atomic_inc_return(&kref->refcount) < 2);
}

// Drops `count` references; returns 1 when that released the object.
static inline int kref_sub(struct kref *kref, unsigned int count, void (*release)(struct kref *kref))
{
	WARN_ON(release == nullptr);
	if (atomic_sub_and_test(static_cast<int>(count), &kref->refcount)) {
		release(kref);
		return 1;
	}
	return 0;
}

static inline int kref_put(struct kref *kref, void (*release)(struct kref *kref))
{
	return kref_sub(kref, 1, release);
}

// A reference unless the count already reached zero (for lookups that can
// find an object whose last reference is being dropped).
static inline int kref_get_unless_zero(struct kref *kref)
{
	return atomic_add_unless(&kref->refcount, 1, 0);
}
