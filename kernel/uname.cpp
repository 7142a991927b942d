// The system's names: uname in its three layouts, and the host and domain
// names of the caller's UTS namespace.
#include <varno/capability.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/utsname.h>
#include <varno/personality.h>

namespace {
// Personality: the low byte is the type; a 32-bit program's is 8. The
// UNAME26 flag asks for an old-style release number.
constexpr unsigned int PER_VARNO32 = 0x0008;
constexpr unsigned int UNAME26 = 0x0020000;
} // namespace

// For programs that need a 2.6-style release: "2.6.<minor + 40><suffix>",
// from the kernel's own release string. Returns the bytes not copied.
static unsigned long override_release(char __user *release, size_t len)
{
	if (!(current->personality & UNAME26))
		return 0;
	const char *rest = varno_release;
	int ndots = 0;
	for (; *rest; rest++) {
		if (*rest == '.' && ++ndots >= 3)
			break;
		if (!(*rest >= '0' && *rest <= '9') && *rest != '.')
			break;
	}
	constexpr unsigned int minor = 16;
	char buf[65] = {};
	size_t room = len < 1 ? 1 : len > 65 ? 65 : len;
	int n = snprintf(buf, room, "2.6.%u%s", minor + 40, rest);
	size_t copy = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1;
	return copy_to_user(release, buf, copy + 1);
}

// 32-bit programs see their own machine name.
static int override_architecture(char __user *machine)
{
	if ((current->personality & PER_MASK) != PER_VARNO32)
		return 0;
	static const char i686[7] = "i686\0";
	return copy_to_user(machine, i686, sizeof(i686)) ? -EFAULT : 0;
}

extern "C" long sys_newuname(struct new_utsname __user *name)
{
	int errno_value = 0;
	down_read(&uts_sem);
	if (copy_to_user(name, utsname(), sizeof(*name)))
		errno_value = -EFAULT;
	up_read(&uts_sem);
	if (!errno_value && override_release(name->release, sizeof(name->release)))
		errno_value = -EFAULT;
	if (!errno_value && override_architecture(name->machine))
		errno_value = -EFAULT;
	return errno_value;
}

extern "C" long sys_uname(struct old_utsname __user *name)
{
	if (!name)
		return -EFAULT;
	int error = 0;
	down_read(&uts_sem);
	if (copy_to_user(name, utsname(), sizeof(*name)))
		error = -EFAULT;
	up_read(&uts_sem);
	if (!error && override_release(name->release, sizeof(name->release)))
		error = -EFAULT;
	if (!error && override_architecture(name->machine))
		error = -EFAULT;
	return error;
}

extern "C" long sys_olduname(struct oldold_utsname __user *name)
{
	if (!name || !access_ok(name, sizeof(struct oldold_utsname)))
		return -EFAULT;
	struct oldold_utsname tmp = {};
	down_read(&uts_sem);
	const struct new_utsname *u = utsname();
	memcpy(tmp.sysname, u->sysname, __OLD_UTS_LEN);
	memcpy(tmp.nodename, u->nodename, __OLD_UTS_LEN);
	memcpy(tmp.release, u->release, __OLD_UTS_LEN);
	memcpy(tmp.version, u->version, __OLD_UTS_LEN);
	memcpy(tmp.machine, u->machine, __OLD_UTS_LEN);
	up_read(&uts_sem);
	if (copy_to_user(name, &tmp, sizeof(tmp)))
		return -EFAULT;
	if (override_architecture(name->machine))
		return -EFAULT;
	if (override_release(name->release, sizeof(name->release)))
		return -EFAULT;
	return 0;
}

// sethostname and setdomainname: len bytes into one field of the caller's
// UTS namespace, the rest of it zeroed.
static long set_uts_field(char __user *name, int len, size_t offset, enum uts_proc which)
{
	if (!ns_capable(current_uts_ns()->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (static_cast<unsigned int>(len) > __NEW_UTS_LEN)
		return -EINVAL;
	char tmp[__NEW_UTS_LEN];
	long errno_value = -EFAULT;
	down_write(&uts_sem);
	if (!copy_from_user(tmp, name, static_cast<unsigned long>(len))) {
		char *field = reinterpret_cast<char *>(utsname()) + offset;
		memcpy(field, tmp, static_cast<size_t>(len));
		memset(field + len, 0, sizeof(utsname()->nodename) - static_cast<size_t>(len));
		errno_value = 0;
	}
	up_write(&uts_sem);
	if (!errno_value)
		uts_proc_notify(which);
	return errno_value;
}

extern "C" long sys_sethostname(char __user *name, int len)
{
	return set_uts_field(name, len, __builtin_offsetof(new_utsname, nodename), UTS_PROC_HOSTNAME);
}

extern "C" long sys_setdomainname(char __user *name, int len)
{
	return set_uts_field(name, len, __builtin_offsetof(new_utsname, domainname),
			     UTS_PROC_DOMAINNAME);
}

extern "C" long sys_gethostname(char __user *name, int len)
{
	if (len < 0)
		return -EINVAL;
	long error = 0;
	down_read(&uts_sem);
	const struct new_utsname *u = utsname();
	size_t i = strlen(u->nodename) + 1;
	if (i > static_cast<size_t>(len))
		i = static_cast<size_t>(len);
	if (copy_to_user(name, u->nodename, i))
		error = -EFAULT;
	up_read(&uts_sem);
	return error;
}
