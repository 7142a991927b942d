// The records of 32-bit programs against the native ones: sign extension
// of times, zero extension of pointers, the values that overflow and those
// that are cut, and the bytes the records take.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#undef __X32_SYSCALL_BIT
// The kernel's records share their names with the C library's: they are
// read under names of their own here.
#define timespec varno_timespec
#define timeval varno_timeval
#define timezone varno_timezone
#define itimerspec varno_itimerspec
#define itimerval varno_itimerval
#define rusage varno_rusage
#define rlimit varno_rlimit
#define rlimit64 varno_rlimit64
#define sysinfo varno_sysinfo
#define timex varno_timex
#define sigevent varno_sigevent
#define sigevent_t varno_sigevent_t
#define sigval varno_sigval
#define sigval_t varno_sigval_t
#define flock varno_flock
#define flock64 varno_flock64
#define stat varno_stat
#define stat64 varno_stat64
#define statfs varno_statfs
#define statfs64 varno_statfs64
#define ustat varno_ustat
#define utimbuf varno_utimbuf
#define sigaction varno_sigaction
#define sigaltstack varno_sigaltstack
#define stack_t varno_stack_t
#define siginfo varno_siginfo
#define siginfo_t varno_siginfo_t
#define sigset_t varno_sigset_t
#define f_owner_ex varno_f_owner_ex
#define __old_kernel_stat varno___old_kernel_stat
#include <varno/compat_rules.h>
#undef timespec
#undef timeval
#undef timezone
#undef itimerspec
#undef itimerval
#undef rusage
#undef rlimit
#undef rlimit64
#undef sysinfo
#undef timex
#undef sigevent
#undef sigevent_t
#undef sigval
#undef sigval_t
#undef flock
#undef flock64
#undef stat
#undef stat64
#undef statfs
#undef statfs64
#undef ustat
#undef utimbuf
#undef sigaction
#undef sigaltstack
#undef stack_t
#undef siginfo
#undef siginfo_t
#undef sigset_t
#undef f_owner_ex
#undef __old_kernel_stat

namespace {

using namespace compat_rules;

template <typename T>
std::vector<unsigned char> bytes_of(const T &record)
{
	std::vector<unsigned char> out(sizeof(T));
	std::memcpy(out.data(), &record, sizeof(T));
	return out;
}

TEST(CompatTime, WideningSignExtendsAndNarrowingKeepsTheLowHalf)
{
	const struct varno_timespec ts = timespec_from_compat({-1, -5});
	EXPECT_EQ(ts.tv_sec, -1);
	EXPECT_EQ(ts.tv_nsec, -5);
	const struct varno_timeval tv = timeval_from_compat({static_cast<s32>(0x80000000u), 999999});
	EXPECT_EQ(tv.tv_sec, -2147483648L);
	EXPECT_EQ(tv.tv_usec, 999999);
	const compat_timespec back = timespec_to_compat({0x100000002L, 7});
	EXPECT_EQ(back.tv_sec, 2);
	EXPECT_EQ(back.tv_nsec, 7);

	const compat_itimerval cit = {{1, 2}, {3, 4}};
	const struct varno_itimerval it = itimerval_from_compat(cit);
	EXPECT_EQ(it.it_interval.tv_usec, 2);
	EXPECT_EQ(it.it_value.tv_sec, 3);
	const compat_itimerval again = itimerval_to_compat(it);
	EXPECT_EQ(bytes_of(again), bytes_of(cit));
	// interval 1 s 2 us, value 3 s 4 us, little-endian words.
	const std::vector<unsigned char> wire = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0};
	EXPECT_EQ(bytes_of(again), wire);

	const compat_itimerspec cits = {{0, 1}, {-2, 3}};
	const struct varno_itimerspec its = itimerspec_from_compat(cits);
	EXPECT_EQ(its.it_value.tv_sec, -2);
	EXPECT_EQ(bytes_of(itimerspec_to_compat(its)), bytes_of(cits));
}

TEST(CompatTime, TimexKeepsEveryFieldInOrder)
{
	compat_timex c = {};
	c.modes = 0x2001;
	c.offset = -7;
	c.status = 0x40;
	c.time = {-3, 500};
	c.tick = 10000;
	c.tai = 37;
	struct varno_timex t;
	timex_from_compat(c, &t);
	EXPECT_EQ(t.modes, 0x2001u);
	EXPECT_EQ(t.offset, -7);
	EXPECT_EQ(t.time.tv_sec, -3);
	EXPECT_EQ(t.tick, 10000);
	EXPECT_EQ(t.tai, 37);
	compat_timex back;
	timex_to_compat(t, &back);
	EXPECT_EQ(bytes_of(back), bytes_of(c));
}

TEST(CompatSignals, SigeventValueIsZeroExtendedAndTheRestCleared)
{
	compat_sigevent c;
	std::memset(&c, 0xa5, sizeof(c));
	c.sigev_value = 0xffffffffu;
	c.sigev_signo = 10;
	c.sigev_notify = 4; // SIGEV_THREAD_ID
	c._sigev_un._tid = 1234;
	varno_sigevent_t s;
	std::memset(&s, 0x5a, sizeof(s));
	sigevent_from_compat(c, &s);
	EXPECT_EQ(reinterpret_cast<unsigned long>(s.sigev_value.sival_ptr), 0xffffffffUL);
	EXPECT_EQ(s.sigev_signo, 10);
	EXPECT_EQ(s.sigev_notify, 4);
	EXPECT_EQ(s._sigev_un._tid, 1234);
	// Nothing of the 32-bit record's tail reaches the native one.
	for (size_t i = __builtin_offsetof(varno_sigevent_t, _sigev_un) + 4; i < sizeof(s); i++)
		EXPECT_EQ(reinterpret_cast<unsigned char *>(&s)[i], 0) << i;
}

TEST(CompatSignals, SigsetWordsLowFirst)
{
	const compat_sigset_t c = {{0x1, 0x80000000u}};
	varno_sigset_t s{};
	sigset_from_compat(&s, &c);
	EXPECT_EQ(s.sig[0], 0x8000000000000001ULL);
	compat_sigset_t back{};
	sigset_to_compat(&back, &s);
	EXPECT_EQ(back.sig[0], 0x1u);
	EXPECT_EQ(back.sig[1], 0x80000000u);
}

TEST(CompatResources, RusageIsCutTo32Bits)
{
	struct varno_rusage r = {};
	r.ru_utime = {5, 6};
	r.ru_maxrss = 0x100000001L;
	r.ru_nivcsw = -1;
	compat_rusage c;
	rusage_to_compat(r, &c);
	EXPECT_EQ(c.ru_utime.tv_sec, 5);
	EXPECT_EQ(c.ru_utime.tv_usec, 6);
	EXPECT_EQ(c.ru_maxrss, 1);
	EXPECT_EQ(c.ru_nivcsw, -1);
}

TEST(CompatResources, LimitsInfinityBothWays)
{
	const struct {
		unsigned long native;
		u32 compat;
	} to_compat[] = {
		{RLIM_INFINITY, 0xffffffffu}, {0x100000000UL, 0xffffffffu}, {0xfffffffeUL, 0xfffffffeu}, {1024, 1024},
	};
	for (auto r : to_compat)
		EXPECT_EQ(rlimit_to_compat(r.native), r.compat) << r.native;
	EXPECT_EQ(rlimit_from_compat(0xffffffffu), RLIM_INFINITY);
	EXPECT_EQ(rlimit_from_compat(0xfffffffeu), 0xfffffffeUL);
}

TEST(CompatResources, SysinfoAbove4GiBCountsPages)
{
	struct varno_sysinfo s = {};
	s.uptime = 100;
	s.totalram = 8UL << 30; // 8 GiB in bytes
	s.freeram = 6UL << 30;
	s.totalswap = 4096;
	s.procs = 12;
	s.mem_unit = 1;
	compat_sysinfo c;
	sysinfo_to_compat(s, 4096, &c);
	EXPECT_EQ(c.mem_unit, 4096u);
	EXPECT_EQ(c.totalram, (8UL << 30) / 4096);
	EXPECT_EQ(c.freeram, (6UL << 30) / 4096);
	EXPECT_EQ(c.totalswap, 1u);
	EXPECT_EQ(c.procs, 12);
	EXPECT_EQ(c.uptime, 100);

	// Below 4 GiB nothing is scaled.
	s.totalram = 1UL << 30;
	sysinfo_to_compat(s, 4096, &c);
	EXPECT_EQ(c.mem_unit, 1u);
	EXPECT_EQ(c.totalram, 1u << 30);
}

TEST(CompatBitmaps, WordsPairLowFirst)
{
	const struct {
		unsigned long bits, words;
	} sizes[] = {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {64, 2}, {65, 3}, {512, 16}};
	for (auto r : sizes)
		EXPECT_EQ(bitmap_compat_words(r.bits), r.words) << r.bits;
	EXPECT_EQ(bitmap_word_from_compat(0xdeadbeefu, 0x1u), 0x1deadbeefULL);
}

struct kstat plain_file()
{
	struct kstat st = {};
	st.ino = 42;
	st.dev = MKDEV(8, 1);
	st.mode = 0100644;
	st.nlink = 1;
	st.size = 4096;
	st.blksize = 4096;
	st.blocks = 8;
	st.atime = {1000, 1};
	st.mtime = {2000, 2};
	st.ctime = {3000, 3};
	return st;
}

TEST(CompatStat, ValuesThatDoNotFitOverflowExceptIdentifiers)
{
	const struct {
		const char *what;
		void (*change)(struct kstat &);
		u32 uid;
		int result;
	} rows[] = {
		{"a plain file", [](struct kstat &) {}, 1000, 0},
		{"device minor 300", [](struct kstat &st) { st.dev = MKDEV(8, 300); }, 0, -EOVERFLOW},
		{"device major 256", [](struct kstat &st) { st.dev = MKDEV(256, 0); }, 0, -EOVERFLOW},
		{"node's device minor 256", [](struct kstat &st) { st.rdev = MKDEV(1, 256); }, 0, -EOVERFLOW},
		{"inode above 32 bits", [](struct kstat &st) { st.ino = 1ULL << 32; }, 0, -EOVERFLOW},
		{"65536 links", [](struct kstat &st) { st.nlink = 65536; }, 0, -EOVERFLOW},
		{"a 3 GiB file", [](struct kstat &st) { st.size = 3LL << 30; }, 0, -EOVERFLOW},
		{"2 GiB less one byte", [](struct kstat &st) { st.size = 0x7fffffff; }, 0, 0},
		{"owner 100000", [](struct kstat &) {}, 100000, 0},
	};
	for (auto r : rows) {
		struct kstat st = plain_file();
		r.change(st);
		compat_stat c;
		EXPECT_EQ(stat_to_compat(st, r.uid, 100, 65534, 65533, &c), r.result) << r.what;
		if (r.result)
			continue;
		EXPECT_EQ(c.st_uid, r.uid > 65535 ? 65534 : r.uid) << r.what;
		EXPECT_EQ(c.st_gid, 100) << r.what;
	}
}

TEST(CompatStat, RecordBytes)
{
	struct kstat st = plain_file();
	st.rdev = MKDEV(4, 5);
	compat_stat c;
	ASSERT_EQ(stat_to_compat(st, 1000, 70000, 65534, 65533, &c), 0);
	const std::vector<unsigned char> wire = {
		0x01, 0x08, 0, 0,             // st_dev 8:1, pad
		42, 0, 0, 0,                  // st_ino
		0xa4, 0x81, 1, 0,             // st_mode 0100644, st_nlink
		0xe8, 0x03, 0xfd, 0xff,       // st_uid 1000, st_gid overflow 65533
		0x05, 0x04, 0, 0,             // st_rdev 4:5, pad
		0, 0x10, 0, 0,                // st_size 4096
		0, 0x10, 0, 0,                // st_blksize
		8, 0, 0, 0,                   // st_blocks
		0xe8, 0x03, 0, 0, 1, 0, 0, 0, // atime
		0xd0, 0x07, 0, 0, 2, 0, 0, 0, // mtime
		0xb8, 0x0b, 0, 0, 3, 0, 0, 0, // ctime
		0, 0, 0, 0, 0, 0, 0, 0,
	};
	EXPECT_EQ(bytes_of(c), wire);
}

struct kstatfs small_fs()
{
	struct kstatfs k = {};
	k.f_type = 0x858458f6;
	k.f_bsize = 4096;
	k.f_blocks = 1000;
	k.f_bfree = 500;
	k.f_bavail = 400;
	k.f_files = 100;
	k.f_ffree = 50;
	k.f_fsid.val[0] = 1;
	k.f_fsid.val[1] = 2;
	k.f_namelen = 255;
	k.f_frsize = 4096;
	k.f_flags = 0x20;
	return k;
}

TEST(CompatStatfs, SizesAboveThirtyTwoBitsOverflowUnknownCountsDoNot)
{
	const struct {
		const char *what;
		void (*change)(struct kstatfs &);
		int result;
		s32 files;
	} rows[] = {
		{"a small file system", [](struct kstatfs &) {}, 0, 100},
		{"2^32 blocks", [](struct kstatfs &k) { k.f_blocks = 1ULL << 32; }, -EOVERFLOW, 0},
		{"2^32 free blocks", [](struct kstatfs &k) { k.f_bavail = 1ULL << 32; }, -EOVERFLOW, 0},
		{"a 2^32 block size", [](struct kstatfs &k) { k.f_frsize = 1L << 32; }, -EOVERFLOW, 0},
		{"unknown file count", [](struct kstatfs &k) { k.f_files = ~0ULL; }, 0, -1},
		{"2^32 files", [](struct kstatfs &k) { k.f_files = 1ULL << 32; }, -EOVERFLOW, 0},
		{"2^32 free files", [](struct kstatfs &k) { k.f_ffree = 1ULL << 32; }, -EOVERFLOW, 0},
	};
	for (auto r : rows) {
		struct kstatfs k = small_fs();
		r.change(k);
		compat_statfs c;
		EXPECT_EQ(statfs_to_compat(k, &c), r.result) << r.what;
		if (!r.result) {
			EXPECT_EQ(c.f_files, r.files) << r.what;
			EXPECT_EQ(c.f_namelen, 255) << r.what;
			EXPECT_EQ(c.f_spare[3], 0) << r.what;
		}
	}
}

TEST(CompatStatfs, Statfs64TakesTheLowHalvesAndHasNoPadding)
{
	struct kstatfs k = small_fs();
	k.f_blocks = 1ULL << 40;
	k.f_bsize = (1L << 32) | 512;
	compat_statfs64 c;
	statfs_to_compat64(k, &c);
	EXPECT_EQ(c.f_blocks, 1ULL << 40);
	EXPECT_EQ(c.f_bsize, 512u);
	const auto b = bytes_of(c);
	// f_blocks at 8, f_fsid at 48, f_flags at 64: no padding after f_bsize.
	EXPECT_EQ(b[8 + 5], 1);
	EXPECT_EQ(b[48], 1);
	EXPECT_EQ(b[52], 2);
	EXPECT_EQ(b[64], 0x20);
}

TEST(CompatLocks, StartOverflowsLengthIsCut)
{
	const struct {
		long long start, len;
		int result;
		s32 len32;
	} rows[] = {
		{0, 0, 0, 0},
		{100, 0x7fffffffLL, 0, 0x7fffffff},
		{0, 1LL << 40, 0, 0x7fffffff},    // a lock to the end of a large file
		{0x80000000LL, 10, -EOVERFLOW, 0}, // its start cannot be told
		{0x7fffffffLL, 1, 0, 1},
	};
	for (auto r : rows) {
		const struct varno_flock f = {F_RDLCK, 0, r.start, r.len, 77};
		compat_flock c = {};
		EXPECT_EQ(flock_to_compat(f, &c), r.result) << r.start;
		if (!r.result) {
			EXPECT_EQ(c.l_len, r.len32) << r.start;
			EXPECT_EQ(c.l_pid, 77);
		}
	}
	const struct varno_flock wide = flock_from_compat({F_WRLCK, 1, -100, -1, 5});
	EXPECT_EQ(wide.l_start, -100);
	EXPECT_EQ(wide.l_len, -1);
	const compat_flock64 c64 = flock_to_compat64({F_UNLCK, 0, 1LL << 40, 0, 9});
	const struct varno_flock back = flock_from_compat64(c64);
	EXPECT_EQ(back.l_start, 1LL << 40);
	EXPECT_EQ(back.l_pid, 9);
}

TEST(CompatDirents, RecordLengthsRoundToFour)
{
	const struct {
		unsigned int namlen, reclen;
	} rows[] = {{1, 16}, {2, 16}, {4, 16}, {5, 20}, {8, 20}, {9, 24}, {255, 268}};
	for (auto r : rows)
		EXPECT_EQ(compat_dirent_reclen(r.namlen), r.reclen) << r.namlen;
}

TEST(CompatIpc, PermissionsInBothLayouts)
{
	struct ipc64_perm p = {};
	p.key = 0x1234;
	p.uid = 70000;
	p.gid = 100;
	p.cuid = 0;
	p.cgid = 65536;
	p.mode = 0600;
	p.seq = 3;
	compat_ipc64_perm c64;
	std::memset(&c64, 0, sizeof(c64));
	ipc64_perm_to_compat(p, &c64);
	EXPECT_EQ(c64.uid, 70000u);
	EXPECT_EQ(c64.cgid, 65536u);
	EXPECT_EQ(c64.mode, 0600);
	EXPECT_EQ(c64.seq, 3);
	const std::vector<unsigned char> wire64 = {
		0x34, 0x12, 0, 0, 0x70, 0x11, 0x01, 0, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0,
		0x80, 0x01, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	};
	EXPECT_EQ(bytes_of(c64), wire64);

	compat_ipc_perm old;
	std::memset(&old, 0, sizeof(old));
	ipc64_perm_to_compat_old(p, 65534, 65533, &old);
	EXPECT_EQ(old.uid, 65534);  // 70000 does not fit
	EXPECT_EQ(old.gid, 100);
	EXPECT_EQ(old.cgid, 65533); // nor does 65536
	EXPECT_EQ(old.mode, 0600);
}

} // namespace

// The option pages of 32-bit mounts: the two known records are widened in
// place field by field; anything else passes unchanged.
namespace {

template <typename T> void put(unsigned char *page, unsigned at, T v)
{
	std::memcpy(page + at, &v, sizeof v);
}

template <typename T> T get(const unsigned char *page, unsigned at)
{
	T v;
	std::memcpy(&v, page + at, sizeof v);
	return v;
}

} // namespace

TEST(CompatMount, NcpfsVersion4IsWidenedLastFieldFirst)
{
	unsigned char page[4096] = {};
	put<s32>(page, 0, 4);
	put<u32>(page, 4, 0x11);	// flags
	put<u32>(page, 8, 1000);	// mounted_uid
	put<s32>(page, 12, -5);		// wdog_pid
	put<u32>(page, 16, 7);		// ncp_fd
	put<u32>(page, 20, 30);		// time_out
	put<u32>(page, 24, 3);		// retry_count
	put<u32>(page, 28, 0xfffffffe); // uid
	put<u32>(page, 32, 100);	// gid
	put<u32>(page, 36, 0644);	// file_mode
	put<u32>(page, 40, 0755);	// dir_mode
	compat_rules::widen_mount_options("ncpfs", reinterpret_cast<char *>(page));
	EXPECT_EQ(get<u64>(page, 8), 0x11u);
	EXPECT_EQ(get<u64>(page, 16), 1000u);
	EXPECT_EQ(get<s64>(page, 24), -5);
	EXPECT_EQ(get<u32>(page, 32), 7u);
	EXPECT_EQ(get<u32>(page, 36), 30u);
	EXPECT_EQ(get<u32>(page, 40), 3u);
	EXPECT_EQ(get<u64>(page, 48), 0xfffffffeu);
	EXPECT_EQ(get<u64>(page, 56), 100u);
	EXPECT_EQ(get<u64>(page, 64), 0644u);
	EXPECT_EQ(get<u64>(page, 72), 0755u);
}

TEST(CompatMount, Nfs4PointersAreZeroExtendedAndOtherPagesStay)
{
	unsigned char page[4096] = {};
	put<s32>(page, 0, 1);
	put<u32>(page, 36, 0x1234);		// the tenth int stays
	put<u32>(page, 40, 12);			// client_addr length
	put<u32>(page, 44, 0x80001000);		// client_addr pointer
	put<u32>(page, 80, 0xfffff000);		// auth_flavours pointer
	compat_rules::widen_mount_options("nfs4", reinterpret_cast<char *>(page));
	EXPECT_EQ(get<u32>(page, 36), 0x1234u);
	EXPECT_EQ(get<u32>(page, 40), 12u);
	EXPECT_EQ(get<u64>(page, 48), 0x80001000u);
	EXPECT_EQ(get<u64>(page, 112), 0xfffff000u);

	unsigned char other[4096], before[4096];
	for (unsigned i = 0; i < sizeof other; ++i)
		other[i] = before[i] = static_cast<unsigned char>(i * 7);
	put<s32>(other, 0, 4);
	put<s32>(before, 0, 4);
	compat_rules::widen_mount_options("ramfs", reinterpret_cast<char *>(other));
	compat_rules::widen_mount_options("nfs", reinterpret_cast<char *>(other));
	EXPECT_EQ(std::memcmp(other, before, sizeof other), 0);
}
