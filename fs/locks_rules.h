// The range arithmetic of byte-range locks, apart from the inode lists'
// locking, the global lists and the waiting: turning a struct flock into a
// byte range, the conflict rule, and how a POSIX request changes the sorted
// locks of its owner (merge, trim, split, replace, unlock).
//
// The engine works on any record with the lock record's field names
// (fl_next, fl_start, fl_end, fl_type) through a policy that knows owners
// and does the list's bookkeeping, so the kernel and the host tests run the
// same code.
#pragma once

#include <varno/hash.h>
#include <varno/types.h>

namespace locks_rules {

inline constexpr s64 offset_max = 0x7fffffffffffffffLL;
inline constexpr int type_read = 0;   // F_RDLCK
inline constexpr int type_write = 1;  // F_WRLCK
inline constexpr int type_unlock = 2; // F_UNLCK

// Error numbers, as positive values (the callers negate them).
inline constexpr int err_inval = 22;	// EINVAL
inline constexpr int err_overflow = 75; // EOVERFLOW
inline constexpr int err_nolck = 37;	// ENOLCK
inline constexpr int err_noent = 2;	// ENOENT

struct byte_range {
	s64 start;
	s64 end; // inclusive
};

// The bytes a struct flock names: whence 0 (start of file), 1 (`pos`) or
// 2 (`size`), then l_start and l_len (0: to the end of the file; negative:
// the bytes before the start). Returns 0 or the negative error.
constexpr int flock_range(int whence, s64 pos, s64 size, s64 l_start, s64 l_len, byte_range &out)
{
	s64 base;
	switch (whence) {
	case 0:
		base = 0;
		break;
	case 1:
		base = pos;
		break;
	case 2:
		base = size;
		break;
	default:
		return -err_inval;
	}
	// base is a file position or size, never negative, so the difference
	// cannot overflow.
	if (l_start > offset_max - base)
		return -err_overflow;
	s64 start = base + l_start;
	if (start < 0)
		return -err_inval;
	s64 end;
	if (l_len > 0) {
		if (l_len - 1 > offset_max - start)
			return -err_overflow;
		end = start + (l_len - 1);
	} else if (l_len < 0) {
		// start >= 0, so start + l_len cannot overflow.
		if (start + l_len < 0)
			return -err_inval;
		end = start - 1;
		start += l_len;
	} else {
		end = offset_max;
	}
	out = {start, end};
	return 0;
}

constexpr bool ranges_overlap(s64 a_start, s64 a_end, s64 b_start, s64 b_end)
{
	return a_end >= b_start && b_end >= a_start;
}

// Two POSIX locks of different owners conflict when they overlap and at
// least one of them is a write lock.
template <typename Lock>
constexpr bool types_conflict(const Lock *a, const Lock *b)
{
	return a->fl_type == type_write || b->fl_type == type_write;
}

// The first applied POSIX lock (from head) that conflicts with request, or
// null.
template <typename Lock, typename Policy>
Lock *first_posix_conflict(Lock *head, const Lock *request, Policy &policy)
{
	for (Lock *fl = head; fl; fl = fl->fl_next) {
		if (!policy.is_posix(fl) || policy.same_owner(request, fl))
			continue;
		if (ranges_overlap(request->fl_start, request->fl_end, fl->fl_start, fl->fl_end) &&
		    types_conflict(request, fl))
			return fl;
	}
	return nullptr;
}

// Applies a POSIX lock or unlock request to the list at *head, for which
// no conflict stands. spare and spare2 are records the caller allocated
// (either may be null); a used one is set to null, the caller frees the
// rest. Everything that can fail is decided before the list changes.
//
// The policy supplies:
//   is_posix(l), same_owner(a, b)
//   must_exist(request)          an unlock that removes nothing fails
//   insert(Lock **at, Lock *l)   link l in before *at (and account it)
//   remove(Lock **at)            unlink *at, wake its waiters, free it
//   wake(Lock *l)                wake the requests blocked on l
//   copy(Lock *to, Lock *from)   owner, pid, flags, type, range, file, hooks
//   take_private(Lock *to, Lock *from)  replace to's private state by from's
//
// Returns 0 or a negative error.
template <typename Lock, typename Policy>
int posix_apply(Lock **head, Lock *request, Lock *&spare, Lock *&spare2, Policy &policy)
{
	Lock **before = head;
	Lock *fl;
	// Find the first lock of this owner.
	while ((fl = *before) && (!policy.is_posix(fl) || !policy.same_owner(request, fl)))
		before = &fl->fl_next;

	bool added = false;
	Lock *left = nullptr;
	Lock *right = nullptr;
	// The owner's locks are sorted and neither overlap nor, when of one
	// type, touch. "start - 1" is compared rather than "end + 1", which
	// could overflow at the largest offset.
	while ((fl = *before) && policy.is_posix(fl) && policy.same_owner(request, fl)) {
		if (request->fl_type == fl->fl_type) {
			if (fl->fl_end < request->fl_start - 1) {
				before = &fl->fl_next;
				continue;
			}
			if (fl->fl_start - 1 > request->fl_end)
				break;
			// Touching or overlapping: merge into one lock.
			if (fl->fl_start > request->fl_start)
				fl->fl_start = request->fl_start;
			else
				request->fl_start = fl->fl_start;
			if (fl->fl_end < request->fl_end)
				fl->fl_end = request->fl_end;
			else
				request->fl_end = fl->fl_end;
			if (added) {
				policy.remove(before);
				continue;
			}
			request = fl;
			added = true;
		} else {
			if (fl->fl_end < request->fl_start) {
				before = &fl->fl_next;
				continue;
			}
			if (fl->fl_start > request->fl_end)
				break;
			if (request->fl_type == type_unlock)
				added = true;
			if (fl->fl_start < request->fl_start)
				left = fl;
			if (fl->fl_end > request->fl_end) {
				right = fl;
				break;
			}
			if (fl->fl_start >= request->fl_start) {
				// The request covers this lock's whole range.
				if (added) {
					policy.remove(before);
					continue;
				}
				policy.wake(fl);
				fl->fl_start = request->fl_start;
				fl->fl_end = request->fl_end;
				fl->fl_type = request->fl_type;
				policy.take_private(fl, request);
				request = fl;
				added = true;
			}
		}
		before = &fl->fl_next;
	}

	// A split needs the second record; nothing has changed yet when it is
	// missing (a lock split in two overlaps no other lock of the owner).
	if (right && left == right && !spare2)
		return -err_nolck;
	if (!added) {
		if (request->fl_type == type_unlock)
			return policy.must_exist(request) ? -err_noent : 0;
		if (!spare)
			return -err_nolck;
		policy.copy(spare, request);
		policy.insert(before, spare);
		spare = nullptr;
	}
	if (right) {
		if (left == right) {
			// The old lock becomes the right part; a copy of it the left.
			left = spare2;
			spare2 = nullptr;
			policy.copy(left, right);
			policy.insert(before, left);
		}
		right->fl_start = request->fl_end + 1;
		policy.wake(right);
	}
	if (left) {
		left->fl_end = request->fl_start - 1;
		policy.wake(left);
	}
	return 0;
}

} // namespace locks_rules
