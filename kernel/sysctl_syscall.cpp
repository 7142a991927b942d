// The obsolete binary sysctl system call. Its settings live under
// /proc/sys only: the call checks its argument record as it always did,
// says once per name family which process still uses it, and fails.
#include <varno/bitops.h>
#include <varno/compat.h>
#include <varno/errno.h>
#include <varno/printk.h>
#include <varno/ratelimit.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/uaccess.h>

#include <uapi/varno/sysctl.h>

namespace {

// kernel.version, read by old C libraries at start-up: never reported.
constexpr int CTL_KERN = 1;
constexpr int KERN_VERSION = 4;

// Names are reported once per bucket of an FNV-1a hash over their words.
constexpr unsigned int WARN_BUCKETS = 256;
constexpr u32 FNV32_OFFSET_BASIS = 2166136261u;
constexpr u32 FNV32_PRIME = 16777619u;

constexpr unsigned int name_bucket(const int *name, int nlen)
{
	u32 hash = FNV32_OFFSET_BASIS;
	for (int i = 0; i < nlen; i++)
		hash = (hash ^ static_cast<u32>(name[i])) * FNV32_PRIME;
	return hash % WARN_BUCKETS;
}
constexpr int kern_version[] = {CTL_KERN, KERN_VERSION};
constexpr int kern_ostype[] = {CTL_KERN, 1};
constexpr int minus_one[] = {-1};
static_assert(name_bucket(kern_version, 2) == 24 && name_bucket(kern_ostype, 2) == 247);
static_assert(name_bucket(minus_one, 1) == 78 && name_bucket(nullptr, 0) == 197);

// Set atomically: the first caller of a bucket reports it.
unsigned long warned_buckets[BITS_TO_LONGS(WARN_BUCKETS)];

void report_use(const int *name, int nlen)
{
	if (nlen == 2 && name[0] == CTL_KERN && name[1] == KERN_VERSION)
		return;
	if (test_and_set_bit(name_bucket(name, nlen), warned_buckets))
		return;
	if (!printk_ratelimit())
		return;
	// One record: every word as "%d.".
	char words[CTL_MAXNAME * 12 + 1];
	size_t used = 0;
	words[0] = '\0';
	for (int i = 0; i < nlen; i++)
		used += static_cast<size_t>(scnprintf(words + used, sizeof(words) - used, "%d.", name[i]));
	pr_info("warning: process `%s' used the deprecated sysctl system call with %s\n", current->comm, words);
}

// The checks of both forms of the record; OldLen is the width of the
// old-value length. The old length is written back as it was read.
template <typename OldLen>
long do_sysctl(const int __user *uname, int nlen, bool has_oldval, OldLen __user *oldlenp)
{
	if (has_oldval && !oldlenp)
		return -EFAULT;
	OldLen oldlen = 0;
	if (oldlenp && get_user(oldlen, oldlenp))
		return -EFAULT;
	if (nlen < 0 || nlen > CTL_MAXNAME)
		return -ENOTDIR;
	int name[CTL_MAXNAME];
	if (copy_from_user(name, uname, static_cast<size_t>(nlen) * sizeof(int)))
		return -EFAULT;
	report_use(name, nlen);
	if (oldlenp && put_user(oldlen, oldlenp))
		return -EFAULT;
	return -ENOSYS;
}

} // namespace

extern "C" long sys_sysctl(struct __sysctl_args __user *args)
{
	struct __sysctl_args tmp;
	if (copy_from_user(&tmp, args, sizeof(tmp)))
		return -EFAULT;
	return do_sysctl(tmp.name, tmp.nlen, tmp.oldval != nullptr, tmp.oldlenp);
}

extern "C" long compat_sys_sysctl(struct compat_sysctl_args __user *args)
{
	struct compat_sysctl_args tmp;
	if (copy_from_user(&tmp, args, sizeof(tmp)))
		return -EFAULT;
	return do_sysctl(static_cast<const int __user *>(compat_ptr(tmp.name)), tmp.nlen, tmp.oldval != 0,
			 static_cast<u32 __user *>(compat_ptr(tmp.oldlenp)));
}
