// The vDSO's clock functions: the time read from the vvar page without
// entering the kernel while the clock source allows it, else through the
// system call. Built three times (64-bit, x32, i386) into the images.
#include <asm/vvar.h>

namespace {

#if defined(__x86_64__)
// The 64-bit and x32 records: 64-bit seconds and nanoseconds.
using vdso_long = __INT64_TYPE__;
#else
using vdso_long = long;
#endif

struct vdso_timespec {
	vdso_long tv_sec;
	vdso_long tv_nsec;
};

struct vdso_timeval {
	vdso_long tv_sec;
	vdso_long tv_usec;
};

struct vdso_timezone {
	int tz_minuteswest;
	int tz_dsttime;
};

constexpr __UINT64_TYPE__ nsec_per_sec = 1000000000ULL;
constexpr int clock_realtime = 0, clock_monotonic = 1, clock_realtime_coarse = 5, clock_monotonic_coarse = 6;

} // namespace

// Placed by the linker script at the image's vvar offset.
extern "C" const char vvar_page[] __attribute__((visibility("hidden")));

namespace {

const volatile vsyscall_gtod_data *gtod()
{
	return reinterpret_cast<const volatile vsyscall_gtod_data *>(vvar_page + VVAR_GTOD_DATA);
}

#if defined(__x86_64__)
// The 64-bit calls, also for x32 (whose records match them here).
constexpr long nr_gettimeofday = 96, nr_clock_gettime = 228;

long vdso_syscall2(long nr, const void *a, const void *b)
{
	long ret;
	asm volatile("syscall" : "=a"(ret) : "0"(nr), "D"(a), "S"(b) : "rcx", "r11", "memory");
	return ret;
}
#else
// The 32-bit calls, entered through the image's own __kernel_vsyscall.
constexpr long nr_gettimeofday = 78, nr_clock_gettime = 265;

long vdso_syscall2(long nr, const void *a, const void *b)
{
	long ret;
	asm volatile("call __kernel_vsyscall" : "=a"(ret) : "0"(nr), "b"(a), "c"(b) : "memory");
	return ret;
}
#endif

__UINT64_TYPE__ read_tsc(__UINT64_TYPE__ last)
{
	__UINT32_TYPE__ lo, hi;
	// The fence orders the read after the sequence count's.
	asm volatile("lfence\n\trdtsc" : "=a"(lo), "=d"(hi) : : "memory");
	const __UINT64_TYPE__ now = (static_cast<__UINT64_TYPE__>(hi) << 32) | lo;
	// Another processor's counter may lag the last update's.
	return now >= last ? now : last;
}

// Shifted nanoseconds since the last update; false when user code cannot
// read this clock source.
bool clock_delta(const volatile vsyscall_gtod_data *g, __UINT64_TYPE__ *shifted)
{
	if (g->vclock_mode != VCLOCK_MODE_TSC)
		return false;
	const __UINT64_TYPE__ last = g->cycle_last;
	*shifted = ((read_tsc(last) - last) & g->mask) * g->mult;
	return true;
}

// Waits out a writer, then opens a read of the data: the count to check
// with gtod_seq_stable once the fields are read.
__UINT32_TYPE__ gtod_read_begin(const volatile vsyscall_gtod_data *g)
{
	__UINT32_TYPE__ seq = g->seq;
	while (seq & 1) {
		asm volatile("pause");
		seq = g->seq;
	}
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return seq;
}

// Reads seconds and shifted nanoseconds of the real-time or monotonic
// clock under the sequence count: false when the system call must do it.
bool read_clock(bool monotonic, __INT64_TYPE__ *sec, __UINT64_TYPE__ *nsec)
{
	const volatile vsyscall_gtod_data *g = gtod();
	__UINT32_TYPE__ seq;
	do {
		seq = gtod_read_begin(g);
		__UINT64_TYPE__ delta;
		if (!clock_delta(g, &delta))
			return false;
		*sec = monotonic ? g->monotonic_time_sec : g->wall_time_sec;
		__UINT64_TYPE__ ns = monotonic ? g->monotonic_time_snsec : g->wall_time_snsec;
		ns = (ns + delta) >> g->shift;
		*nsec = ns;
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (!gtod_seq_stable(seq, g->seq));
	while (*nsec >= nsec_per_sec) {
		*nsec -= nsec_per_sec;
		++*sec;
	}
	return true;
}

void read_coarse(bool monotonic, __INT64_TYPE__ *sec, __INT64_TYPE__ *nsec)
{
	const volatile vsyscall_gtod_data *g = gtod();
	__UINT32_TYPE__ seq;
	do {
		seq = gtod_read_begin(g);
		*sec = monotonic ? g->monotonic_time_coarse_sec : g->wall_time_coarse_sec;
		*nsec = monotonic ? g->monotonic_time_coarse_nsec : g->wall_time_coarse_nsec;
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (!gtod_seq_stable(seq, g->seq));
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) int __vdso_clock_gettime(int clock, vdso_timespec *ts)
{
	__INT64_TYPE__ sec, nsec;
	switch (clock) {
	case clock_realtime:
	case clock_monotonic: {
		__UINT64_TYPE__ ns;
		if (!read_clock(clock == clock_monotonic, &sec, &ns))
			break;
		ts->tv_sec = static_cast<vdso_long>(sec);
		ts->tv_nsec = static_cast<vdso_long>(ns);
		return 0;
	}
	case clock_realtime_coarse:
	case clock_monotonic_coarse:
		read_coarse(clock == clock_monotonic_coarse, &sec, &nsec);
		ts->tv_sec = static_cast<vdso_long>(sec);
		ts->tv_nsec = static_cast<vdso_long>(nsec);
		return 0;
	default:
		break;
	}
	return static_cast<int>(vdso_syscall2(nr_clock_gettime, reinterpret_cast<const void *>(static_cast<long>(clock)), ts));
}

__attribute__((visibility("default"))) int __vdso_gettimeofday(vdso_timeval *tv, vdso_timezone *tz)
{
	if (tv) {
		__INT64_TYPE__ sec;
		__UINT64_TYPE__ ns;
		if (!read_clock(false, &sec, &ns))
			return static_cast<int>(vdso_syscall2(nr_gettimeofday, tv, tz));
		tv->tv_sec = static_cast<vdso_long>(sec);
		// Below a second: a 32-bit division serves every image.
		tv->tv_usec = static_cast<vdso_long>(static_cast<__UINT32_TYPE__>(ns) / 1000);
	}
	if (tz) {
		tz->tz_minuteswest = gtod()->tz_minuteswest;
		tz->tz_dsttime = gtod()->tz_dsttime;
	}
	return 0;
}

__attribute__((visibility("default"))) vdso_long __vdso_time(vdso_long *t)
{
	const vdso_long result = static_cast<vdso_long>(gtod()->wall_time_sec);
	if (t)
		*t = result;
	return result;
}

#if defined(__x86_64__)
struct getcpu_cache;

__attribute__((visibility("default"))) long __vdso_getcpu(unsigned *cpu, unsigned *node, getcpu_cache *)
{
	unsigned int p;
	if (*reinterpret_cast<const volatile int *>(vvar_page + VVAR_VGETCPU_MODE) == VGETCPU_RDTSCP) {
		unsigned int lo, hi;
		asm volatile("rdtscp" : "=a"(lo), "=d"(hi), "=c"(p));
	} else {
		asm volatile("lsl %1, %0" : "=r"(p) : "r"(PER_CPU_USER_SELECTOR));
	}
	if (cpu)
		*cpu = p & 0xfff;
	if (node)
		*node = p >> 12;
	return 0;
}
#endif

} // extern "C"

#if defined(__x86_64__) && !defined(__ILP32__)
// The plain names, weak, for the 64-bit image.
extern "C" int clock_gettime(int, vdso_timespec *) __attribute__((weak, alias("__vdso_clock_gettime")));
extern "C" int gettimeofday(vdso_timeval *, vdso_timezone *) __attribute__((weak, alias("__vdso_gettimeofday")));
extern "C" vdso_long time(vdso_long *) __attribute__((weak, alias("__vdso_time")));
extern "C" long getcpu(unsigned *, unsigned *, getcpu_cache *) __attribute__((weak, alias("__vdso_getcpu")));
#endif
