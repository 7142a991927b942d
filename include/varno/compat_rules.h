// Conversions between the native records and those of 32-bit programs,
// apart from user memory: the kernel's compatibility calls copy a record
// in or out and use these for the fields in between.
#pragma once

#include <uapi/varno/fcntl.h>
#include <uapi/varno/resource.h>
#include <uapi/varno/sigevent.h>
#include <uapi/varno/sysinfo.h>
#include <uapi/varno/time.h>
#include <uapi/varno/timex.h>
#include <varno/compat_abi.h>
#include <varno/errno.h>
#include <varno/ipc_abi.h>
#include <varno/kdev_t.h>
#include <varno/stat.h>
#include <varno/types.h>

#include <uapi/varno/stat_field_macros_aside.h>

namespace compat_rules {

// ------------------------------------------------------------------ time
// Widening sign-extends both fields; narrowing keeps the low 32 bits.
constexpr struct timespec timespec_from_compat(const compat_timespec &c)
{
	return {static_cast<long>(c.tv_sec), static_cast<long>(c.tv_nsec)};
}

constexpr compat_timespec timespec_to_compat(const struct timespec &t)
{
	return {static_cast<s32>(t.tv_sec), static_cast<s32>(t.tv_nsec)};
}

constexpr struct timeval timeval_from_compat(const compat_timeval &c)
{
	return {static_cast<long>(c.tv_sec), static_cast<long>(c.tv_usec)};
}

constexpr compat_timeval timeval_to_compat(const struct timeval &t)
{
	return {static_cast<s32>(t.tv_sec), static_cast<s32>(t.tv_usec)};
}

constexpr struct itimerval itimerval_from_compat(const compat_itimerval &c)
{
	return {timeval_from_compat(c.it_interval), timeval_from_compat(c.it_value)};
}

constexpr compat_itimerval itimerval_to_compat(const struct itimerval &t)
{
	return {timeval_to_compat(t.it_interval), timeval_to_compat(t.it_value)};
}

constexpr struct itimerspec itimerspec_from_compat(const compat_itimerspec &c)
{
	return {timespec_from_compat(c.it_interval), timespec_from_compat(c.it_value)};
}

constexpr compat_itimerspec itimerspec_to_compat(const struct itimerspec &t)
{
	return {timespec_to_compat(t.it_interval), timespec_to_compat(t.it_value)};
}

// Every field of the adjustment record, in order; reserved words stay 0.
inline void timex_from_compat(const compat_timex &c, struct timex *t)
{
	*t = {};
	t->modes = c.modes;
	t->offset = c.offset;
	t->freq = c.freq;
	t->maxerror = c.maxerror;
	t->esterror = c.esterror;
	t->status = c.status;
	t->constant = c.constant;
	t->precision = c.precision;
	t->tolerance = c.tolerance;
	t->time = timeval_from_compat(c.time);
	t->tick = c.tick;
	t->ppsfreq = c.ppsfreq;
	t->jitter = c.jitter;
	t->shift = c.shift;
	t->stabil = c.stabil;
	t->jitcnt = c.jitcnt;
	t->calcnt = c.calcnt;
	t->errcnt = c.errcnt;
	t->stbcnt = c.stbcnt;
	t->tai = c.tai;
}

inline void timex_to_compat(const struct timex &t, compat_timex *c)
{
	*c = {};
	c->modes = t.modes;
	c->offset = static_cast<s32>(t.offset);
	c->freq = static_cast<s32>(t.freq);
	c->maxerror = static_cast<s32>(t.maxerror);
	c->esterror = static_cast<s32>(t.esterror);
	c->status = t.status;
	c->constant = static_cast<s32>(t.constant);
	c->precision = static_cast<s32>(t.precision);
	c->tolerance = static_cast<s32>(t.tolerance);
	c->time = timeval_to_compat(t.time);
	c->tick = static_cast<s32>(t.tick);
	c->ppsfreq = static_cast<s32>(t.ppsfreq);
	c->jitter = static_cast<s32>(t.jitter);
	c->shift = t.shift;
	c->stabil = static_cast<s32>(t.stabil);
	c->jitcnt = static_cast<s32>(t.jitcnt);
	c->calcnt = static_cast<s32>(t.calcnt);
	c->errcnt = static_cast<s32>(t.errcnt);
	c->stbcnt = static_cast<s32>(t.stbcnt);
	c->tai = t.tai;
}

// --------------------------------------------------- signals and resources
// The value is a 32-bit integer, zero-extended into the pointer member;
// the rest of the native record is zero.
inline void sigevent_from_compat(const compat_sigevent &c, sigevent_t *s)
{
	__builtin_memset(s, 0, sizeof(*s));
	s->sigev_value.sival_ptr = reinterpret_cast<void *>(static_cast<unsigned long>(c.sigev_value));
	s->sigev_signo = c.sigev_signo;
	s->sigev_notify = c.sigev_notify;
	s->_sigev_un._tid = c._sigev_un._tid;
}

// A 32-bit signal set and the native one: word 0 holds signals 1-32,
// word 1 signals 33-64.
constexpr void sigset_from_compat(sigset_t *set, const compat_sigset_t *compat)
{
	set->sig[0] = static_cast<u64>(compat->sig[0]) | (static_cast<u64>(compat->sig[1]) << 32);
}

constexpr void sigset_to_compat(compat_sigset_t *compat, const sigset_t *set)
{
	compat->sig[0] = static_cast<u32>(set->sig[0]);
	compat->sig[1] = static_cast<u32>(set->sig[0] >> 32);
}

// Every counter cut to 32 bits.
inline void rusage_to_compat(const struct rusage &r, compat_rusage *c)
{
	c->ru_utime = timeval_to_compat(r.ru_utime);
	c->ru_stime = timeval_to_compat(r.ru_stime);
	c->ru_maxrss = static_cast<s32>(r.ru_maxrss);
	c->ru_ixrss = static_cast<s32>(r.ru_ixrss);
	c->ru_idrss = static_cast<s32>(r.ru_idrss);
	c->ru_isrss = static_cast<s32>(r.ru_isrss);
	c->ru_minflt = static_cast<s32>(r.ru_minflt);
	c->ru_majflt = static_cast<s32>(r.ru_majflt);
	c->ru_nswap = static_cast<s32>(r.ru_nswap);
	c->ru_inblock = static_cast<s32>(r.ru_inblock);
	c->ru_oublock = static_cast<s32>(r.ru_oublock);
	c->ru_msgsnd = static_cast<s32>(r.ru_msgsnd);
	c->ru_msgrcv = static_cast<s32>(r.ru_msgrcv);
	c->ru_nsignals = static_cast<s32>(r.ru_nsignals);
	c->ru_nvcsw = static_cast<s32>(r.ru_nvcsw);
	c->ru_nivcsw = static_cast<s32>(r.ru_nivcsw);
}

// A limit that does not fit in 32 bits reads as infinite; infinity
// written by a 32-bit program is the native infinity.
constexpr u32 rlimit_to_compat(unsigned long value)
{
	return value > 0xffffffffUL ? COMPAT_RLIM_INFINITY : static_cast<u32>(value);
}

constexpr unsigned long rlimit_from_compat(u32 value)
{
	return value == COMPAT_RLIM_INFINITY ? RLIM_INFINITY : value;
}

// When total memory or swap does not fit in 32 bits, the unit grows up to
// a page and every memory figure shrinks by as many bits.
inline void sysinfo_to_compat(const struct sysinfo &s, unsigned long page_size, compat_sysinfo *c)
{
	unsigned int shift = 0;
	unsigned long mem_unit = s.mem_unit;
	if ((s.totalram >> 32) || (s.totalswap >> 32)) {
		while (mem_unit < page_size) {
			mem_unit <<= 1;
			shift++;
		}
	}
	__builtin_memset(c, 0, sizeof(*c));
	c->uptime = static_cast<s32>(s.uptime);
	for (int i = 0; i < 3; i++)
		c->loads[i] = static_cast<u32>(s.loads[i]);
	c->totalram = static_cast<u32>(s.totalram >> shift);
	c->freeram = static_cast<u32>(s.freeram >> shift);
	c->sharedram = static_cast<u32>(s.sharedram >> shift);
	c->bufferram = static_cast<u32>(s.bufferram >> shift);
	c->totalswap = static_cast<u32>(s.totalswap >> shift);
	c->freeswap = static_cast<u32>(s.freeswap >> shift);
	c->procs = s.procs;
	c->totalhigh = static_cast<u32>(s.totalhigh >> shift);
	c->freehigh = static_cast<u32>(s.freehigh >> shift);
	c->mem_unit = static_cast<u32>(mem_unit);
}

// Bitmaps and fd sets: two 32-bit words make one native word, the
// lower-numbered word holding the lower bits.
constexpr u64 bitmap_word_from_compat(u32 low, u32 high)
{
	return static_cast<u64>(low) | (static_cast<u64>(high) << 32);
}

// The 32-bit words a bitmap of this many bits takes.
constexpr unsigned long bitmap_compat_words(unsigned long bits)
{
	return (bits + 31) / 32;
}

// ------------------------------------------------------------------ files
// The 16-bit identifier a 32-bit record shows for a 32-bit one.
constexpr u16 high2lowid(u32 id, u32 overflow)
{
	return static_cast<u16>(id > 0xffff ? overflow : id);
}

// The old stat record: values that do not fit give -EOVERFLOW, except the
// owner and group, which become the overflow identifiers. uid and gid are
// already seen from the caller's user namespace.
inline int stat_to_compat(const struct kstat &st, u32 uid, u32 gid, u32 overflow_uid, u32 overflow_gid,
			  compat_stat *c)
{
	if (!old_valid_dev(st.dev) || !old_valid_dev(st.rdev))
		return -EOVERFLOW;
	if (st.ino > 0xffffffffULL)
		return -EOVERFLOW;
	if (st.nlink > 0xffff)
		return -EOVERFLOW;
	if (st.size > 0x7fffffffLL)
		return -EOVERFLOW;
	__builtin_memset(c, 0, sizeof(*c));
	c->st_dev = old_encode_dev(st.dev);
	c->st_ino = static_cast<u32>(st.ino);
	c->st_mode = st.mode;
	c->st_nlink = static_cast<u16>(st.nlink);
	c->st_uid = high2lowid(uid, overflow_uid);
	c->st_gid = high2lowid(gid, overflow_gid);
	c->st_rdev = old_encode_dev(st.rdev);
	c->st_size = static_cast<u32>(st.size);
	c->st_blksize = static_cast<u32>(st.blksize);
	c->st_blocks = static_cast<u32>(st.blocks);
	c->st_atime = static_cast<u32>(st.atime.tv_sec);
	c->st_atime_nsec = static_cast<u32>(st.atime.tv_nsec);
	c->st_mtime = static_cast<u32>(st.mtime.tv_sec);
	c->st_mtime_nsec = static_cast<u32>(st.mtime.tv_nsec);
	c->st_ctime = static_cast<u32>(st.ctime.tv_sec);
	c->st_ctime_nsec = static_cast<u32>(st.ctime.tv_nsec);
	return 0;
}

// The file counts may be all ones ("unknown"), which reads as -1; any
// other count or size above 32 bits gives -EOVERFLOW.
inline int statfs_to_compat(const struct kstatfs &k, compat_statfs *c)
{
	auto wide = [](u64 v) { return (v >> 32) != 0; };
	if (wide(k.f_blocks) || wide(k.f_bfree) || wide(k.f_bavail) || wide(static_cast<u64>(k.f_bsize)) ||
	    wide(static_cast<u64>(k.f_frsize)))
		return -EOVERFLOW;
	if ((wide(k.f_files) && k.f_files != ~0ULL) || (wide(k.f_ffree) && k.f_ffree != ~0ULL))
		return -EOVERFLOW;
	__builtin_memset(c, 0, sizeof(*c));
	c->f_type = static_cast<s32>(k.f_type);
	c->f_bsize = static_cast<s32>(k.f_bsize);
	c->f_blocks = static_cast<s32>(k.f_blocks);
	c->f_bfree = static_cast<s32>(k.f_bfree);
	c->f_bavail = static_cast<s32>(k.f_bavail);
	c->f_files = static_cast<s32>(k.f_files);
	c->f_ffree = static_cast<s32>(k.f_ffree);
	c->f_fsid[0] = k.f_fsid.val[0];
	c->f_fsid[1] = k.f_fsid.val[1];
	c->f_namelen = static_cast<s32>(k.f_namelen);
	c->f_frsize = static_cast<s32>(k.f_frsize);
	c->f_flags = static_cast<s32>(k.f_flags);
	return 0;
}

// No overflow here: the 32-bit fields take the low halves.
inline void statfs_to_compat64(const struct kstatfs &k, compat_statfs64 *c)
{
	__builtin_memset(c, 0, sizeof(*c));
	c->f_type = static_cast<u32>(k.f_type);
	c->f_bsize = static_cast<u32>(k.f_bsize);
	c->f_blocks = k.f_blocks;
	c->f_bfree = k.f_bfree;
	c->f_bavail = k.f_bavail;
	c->f_files = k.f_files;
	c->f_ffree = k.f_ffree;
	c->f_fsid[0] = k.f_fsid.val[0];
	c->f_fsid[1] = k.f_fsid.val[1];
	c->f_namelen = static_cast<u32>(k.f_namelen);
	c->f_frsize = static_cast<u32>(k.f_frsize);
	c->f_flags = static_cast<u32>(k.f_flags);
}

constexpr struct flock flock_from_compat(const compat_flock &c)
{
	return {c.l_type, c.l_whence, c.l_start, c.l_len, c.l_pid};
}

constexpr struct flock flock_from_compat64(const compat_flock64 &c)
{
	return {c.l_type, c.l_whence, c.l_start, c.l_len, c.l_pid};
}

// A start beyond 32 bits cannot be told to the program (-EOVERFLOW); a
// length beyond is cut, since "to the end of the file" is what it means.
inline int flock_to_compat(const struct flock &f, compat_flock *c)
{
	if (f.l_start > 0x7fffffffLL)
		return -EOVERFLOW;
	c->l_type = f.l_type;
	c->l_whence = f.l_whence;
	c->l_start = static_cast<s32>(f.l_start);
	c->l_len = static_cast<s32>(f.l_len > 0x7fffffffLL ? 0x7fffffffLL : f.l_len);
	c->l_pid = f.l_pid;
	return 0;
}

constexpr compat_flock64 flock_to_compat64(const struct flock &f)
{
	return {f.l_type, f.l_whence, f.l_start, f.l_len, f.l_pid};
}

// A 32-bit getdents record: header, name, its 0 byte and the type byte,
// rounded up to 4 bytes.
constexpr unsigned int compat_dirent_reclen(unsigned int namlen)
{
	return (__builtin_offsetof(compat_varno_dirent, d_name) + namlen + 2 + 3) & ~3u;
}

// -------------------------------------------------------------------- IPC
inline void ipc64_perm_to_compat(const struct ipc64_perm &p, compat_ipc64_perm *c)
{
	c->key = p.key;
	c->uid = p.uid;
	c->gid = p.gid;
	c->cuid = p.cuid;
	c->cgid = p.cgid;
	c->mode = static_cast<u16>(p.mode);
	c->seq = p.seq;
}

// The old layout's 16-bit identifiers: those above show as the overflow
// identifiers.
inline void ipc64_perm_to_compat_old(const struct ipc64_perm &p, u32 overflow_uid, u32 overflow_gid,
				     compat_ipc_perm *c)
{
	c->key = p.key;
	c->uid = high2lowid(p.uid, overflow_uid);
	c->gid = high2lowid(p.gid, overflow_gid);
	c->cuid = high2lowid(p.cuid, overflow_uid);
	c->cgid = high2lowid(p.cgid, overflow_gid);
	c->mode = static_cast<u16>(p.mode);
	c->seq = p.seq;
}

// ----------------------------------------------------------- mount options
// The option records of two file-system types differ between 32-bit and
// native programs; the page is widened in place, last field first, so that
// no field is overwritten before it moved. Other types and versions pass
// unchanged.
struct OptionMove {
	unsigned short from, to;
	unsigned char from_size, to_size;
	bool sign;
};

inline void move_option(unsigned char *page, const OptionMove &m)
{
	u64 v = 0;
	for (unsigned i = 0; i < m.from_size; ++i)
		v |= static_cast<u64>(page[m.from + i]) << (8 * i);
	if (m.sign && m.from_size < 8 && (v >> (8 * m.from_size - 1)) & 1)
		v |= ~0ULL << (8 * m.from_size);
	for (unsigned i = 0; i < m.to_size; ++i)
		page[m.to + i] = static_cast<unsigned char>(v >> (8 * i));
}

inline constexpr OptionMove ncpfs_v3_moves[] = {
	{54, 60, 2, 4, false}, {52, 56, 2, 4, false}, {50, 52, 2, 4, false}, {48, 48, 2, 4, false},
	{8, 8, 2, 4, false},
};
inline constexpr OptionMove ncpfs_v4_moves[] = {
	{40, 72, 4, 8, false}, {36, 64, 4, 8, false}, {32, 56, 4, 8, false}, {28, 48, 4, 8, false},
	{24, 40, 4, 4, false}, {20, 36, 4, 4, false}, {16, 32, 4, 4, false}, {12, 24, 4, 8, true},
	{8, 16, 4, 8, false}, {4, 8, 4, 8, false},
};
inline constexpr OptionMove nfs4_v1_moves[] = {
	{80, 112, 4, 8, false}, {76, 108, 4, 4, false}, {72, 104, 4, 4, false}, {68, 96, 4, 8, false},
	{64, 88, 4, 4, false}, {60, 80, 4, 8, false}, {56, 72, 4, 4, false}, {52, 64, 4, 8, false},
	{48, 56, 4, 4, false}, {44, 48, 4, 8, false},
};

template <size_t N> void move_options(unsigned char *page, const OptionMove (&moves)[N])
{
	for (const OptionMove &m : moves)
		move_option(page, m);
}

inline bool same_name(const char *a, const char *b)
{
	while (*a && *a == *b)
		++a, ++b;
	return *a == *b;
}

// The page holds at least a page of options (PAGE_SIZE bytes).
inline void widen_mount_options(const char *type, char *page)
{
	auto *bytes = reinterpret_cast<unsigned char *>(page);
	s32 version = 0;
	for (unsigned i = 0; i < 4; ++i)
		version |= static_cast<s32>(static_cast<u32>(bytes[i]) << (8 * i));
	if (same_name(type, "ncpfs")) {
		if (version == 3)
			move_options(bytes, ncpfs_v3_moves);
		else if (version == 4)
			move_options(bytes, ncpfs_v4_moves);
	} else if (same_name(type, "nfs4") && version == 1) {
		move_options(bytes, nfs4_v1_moves);
	}
}

} // namespace compat_rules

#include <uapi/varno/stat_field_macros_back.h>
