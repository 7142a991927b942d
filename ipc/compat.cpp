// System V IPC for 32-bit programs: the multiplexed ipc call and the
// control calls in both 32-bit layouts (the old one with 16-bit
// identifiers, and the 64-style one IPC_64 selects).
//
// A control call runs the native one on a kernel record, with the address
// limit widened for that call alone; the record is the only pointer the
// native call then gets. Commands whose records are the same in both
// modes pass the program's pointer through unchanged, at the normal limit.
#include <varno/compat.h>
#include <varno/compat_calls.h>
#include <varno/compat_rules.h>
#include <varno/errno.h>
#include <varno/ipc.h>
#include <varno/kernel.h>
#include <varno/msg.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

#include "util.h"

namespace {

// The ipc call numbers.
enum : unsigned int {
	SEMOP = 1,
	SEMGET = 2,
	SEMCTL = 3,
	SEMTIMEDOP = 4,
	MSGSND = 11,
	MSGRCV = 12,
	MSGGET = 13,
	MSGCTL = 14,
	SHMAT = 21,
	SHMDT = 22,
	SHMGET = 23,
	SHMCTL = 24,
};

// One stretch of a 32-bit record that a reply writes: the old layouts keep
// pointer words the kernel never fills.
struct Span {
	unsigned int offset;
	unsigned int size;
};

// Writes the spans of a record built in full in the kernel: the whole
// destination is tested first, so a reply is written entirely or not.
template <typename T, unsigned long N>
int put_spans(void __user *dst, const T &record, const Span (&spans)[N])
{
	if (!access_ok(dst, sizeof(T)))
		return -EFAULT;
	for (const Span &span : spans) {
		if (copy_to_user(static_cast<char __user *>(dst) + span.offset,
				 reinterpret_cast<const char *>(&record) + span.offset, span.size))
			return -EFAULT;
	}
	return 0;
}

template <typename T>
int put_whole(void __user *dst, const T &record)
{
	const Span all[] = {{0, sizeof(T)}};
	return put_spans(dst, record, all);
}

template <typename T>
int get_whole(T &record, const void __user *src)
{
	if (!access_ok(src, sizeof(T)))
		return -EFAULT;
	return copy_from_user(&record, src, sizeof(T)) ? -EFAULT : 0;
}

// The owner, group and mode an IPC_SET takes, from either layout.
struct SetFields {
	u32 uid;
	u32 gid;
	u16 mode;
};

template <typename Perm>
SetFields set_fields_of(const Perm &p)
{
	return {p.uid, p.gid, p.mode};
}

template <typename Perm>
int get_fields_of(SetFields &out, const void __user *uptr)
{
	Perm p;
	if (get_whole(p, uptr))
		return -EFAULT;
	out = set_fields_of(p);
	return 0;
}

int get_set_fields(SetFields &out, const void __user *uptr, bool ipc64)
{
	return ipc64 ? get_fields_of<compat_ipc64_perm>(out, uptr) : get_fields_of<compat_ipc_perm>(out, uptr);
}

void set_native_perm(struct ipc64_perm &perm, const SetFields &fields)
{
	perm.uid = fields.uid;
	perm.gid = fields.gid;
	perm.mode = fields.mode;
}

constexpr u32 clamp_int(u64 value)
{
	return static_cast<u32>(value > static_cast<u64>(INT_MAX) ? static_cast<u64>(INT_MAX) : value);
}

// A queue's IPC_SET record in either layout: its owner, group, mode and
// byte limit.
template <typename C>
int get_msqid_set(struct msqid64_ds &native, const void __user *uptr)
{
	C c;
	if (get_whole(c, uptr))
		return -EFAULT;
	set_native_perm(native.msg_perm, set_fields_of(c.msg_perm));
	native.msg_qbytes = c.msg_qbytes;
	return 0;
}

// A native value stored into a 32-bit record's field of either layout:
// it converts to that field's own type.
template <typename Value>
struct narrowed {
	Value value;
	template <typename Field>
	constexpr operator Field() const
	{
		return static_cast<Field>(value);
	}
};
template <typename Value>
narrowed(Value) -> narrowed<Value>;

void perm_to_compat(const struct ipc64_perm &native, compat_ipc64_perm *c)
{
	compat_rules::ipc64_perm_to_compat(native, c);
}

void perm_to_compat(const struct ipc64_perm &native, compat_ipc_perm *c)
{
	compat_rules::ipc64_perm_to_compat_old(native, overflowuid, overflowgid, c);
}

// The status records in either layout (C is the 64-style or the old one).
template <typename C>
C msqid_to_compat(const struct msqid64_ds &native)
{
	C c = {};
	perm_to_compat(native.msg_perm, &c.msg_perm);
	c.msg_stime = narrowed{native.msg_stime};
	c.msg_rtime = narrowed{native.msg_rtime};
	c.msg_ctime = narrowed{native.msg_ctime};
	c.msg_cbytes = narrowed{native.msg_cbytes};
	c.msg_qnum = narrowed{native.msg_qnum};
	c.msg_qbytes = narrowed{native.msg_qbytes};
	c.msg_lspid = narrowed{native.msg_lspid};
	c.msg_lrpid = narrowed{native.msg_lrpid};
	return c;
}

template <typename C>
C semid_to_compat(const struct semid64_ds &native)
{
	C c = {};
	perm_to_compat(native.sem_perm, &c.sem_perm);
	c.sem_otime = narrowed{native.sem_otime};
	c.sem_ctime = narrowed{native.sem_ctime};
	c.sem_nsems = narrowed{native.sem_nsems};
	return c;
}

template <typename C>
C shmid_to_compat(const struct shmid64_ds &native)
{
	C c = {};
	perm_to_compat(native.shm_perm, &c.shm_perm);
	c.shm_segsz = narrowed{native.shm_segsz};
	c.shm_atime = narrowed{native.shm_atime};
	c.shm_dtime = narrowed{native.shm_dtime};
	c.shm_ctime = narrowed{native.shm_ctime};
	c.shm_cpid = narrowed{native.shm_cpid};
	c.shm_lpid = narrowed{native.shm_lpid};
	c.shm_nattch = narrowed{native.shm_nattch};
	return c;
}

} // namespace

extern "C" {

long compat_do_msg_fill(void __user *dest, struct msg_msg *msg, size_t bufsz)
{
	auto *buf = static_cast<char __user *>(dest);
	const s32 mtype = static_cast<s32>(msg->m_type);
	if (put_user(mtype, reinterpret_cast<s32 __user *>(buf)))
		return -EFAULT;
	const size_t len = min(bufsz, msg->m_ts);
	if (store_msg(buf + sizeof(mtype), msg, len))
		return -EFAULT;
	return static_cast<long>(len);
}

long compat_sys_msgctl(int first, int second, void __user *uptr)
{
	const bool ipc64 = second & IPC_64;
	const int cmd = second & ~IPC_64;
	switch (cmd) {
	case IPC_INFO:
	case IPC_RMID:
	case MSG_INFO:
		return sys_msgctl(first, cmd, uptr);
	case IPC_SET: {
		struct msqid64_ds native = {};
		if (ipc64 ? get_msqid_set<compat_msqid64_ds>(native, uptr) : get_msqid_set<compat_msqid_ds>(native, uptr))
			return -EFAULT;
		return call_on_kernel_record([&] { return sys_msgctl(first, IPC_SET, &native); });
	}
	case IPC_STAT:
	case MSG_STAT: {
		struct msqid64_ds native = {};
		const long ret = call_on_kernel_record([&] { return sys_msgctl(first, cmd, &native); });
		if (ret < 0)
			return ret;
		if (ipc64)
			return put_whole(uptr, msqid_to_compat<compat_msqid64_ds>(native)) ? -EFAULT : ret;
		// The queue pointers and the long counts stay as they were.
		const Span spans[] = {{0, 16}, {24, 12}, {44, 10}};
		return put_spans(uptr, msqid_to_compat<compat_msqid_ds>(native), spans) ? -EFAULT : ret;
	}
	default:
		return -EINVAL;
	}
}

long do_compat_semctl(int semid, int semnum, int cmd, u32 pad)
{
	const bool ipc64 = cmd & IPC_64;
	cmd &= ~IPC_64;
	void __user *uptr = compat_ptr(pad);
	switch (cmd) {
	case SETVAL:
		return sys_semctl(semid, semnum, cmd, static_cast<unsigned long>(static_cast<int>(pad)));
	case IPC_INFO:
	case IPC_RMID:
	case SEM_INFO:
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case GETALL:
	case SETALL:
		return sys_semctl(semid, semnum, cmd, reinterpret_cast<unsigned long>(uptr));
	case IPC_STAT:
	case SEM_STAT: {
		struct semid64_ds native = {};
		const long ret = call_on_kernel_record(
			[&] { return sys_semctl(semid, semnum, cmd, reinterpret_cast<unsigned long>(&native)); });
		if (ret < 0)
			return ret;
		if (ipc64)
			return put_whole(uptr, semid_to_compat<compat_semid64_ds>(native)) ? -EFAULT : ret;
		// The old layout's pointer words stay as they were.
		const Span spans[] = {{0, 24}, {40, 2}};
		return put_spans(uptr, semid_to_compat<compat_semid_ds>(native), spans) ? -EFAULT : ret;
	}
	case IPC_SET: {
		SetFields fields;
		if (get_set_fields(fields, uptr, ipc64))
			return -EFAULT;
		struct semid64_ds native = {};
		set_native_perm(native.sem_perm, fields);
		return call_on_kernel_record(
			[&] { return sys_semctl(semid, semnum, IPC_SET, reinterpret_cast<unsigned long>(&native)); });
	}
	default:
		return -EINVAL;
	}
}

long compat_sys_shmctl(int first, int second, void __user *uptr)
{
	const bool ipc64 = second & IPC_64;
	const int cmd = second & ~IPC_64;
	switch (cmd) {
	case IPC_RMID:
	case SHM_LOCK:
	case SHM_UNLOCK:
		return sys_shmctl(first, cmd, uptr);
	case IPC_INFO: {
		struct shminfo64 native = {};
		const long ret = call_on_kernel_record([&] { return sys_shmctl(first, cmd, &native); });
		if (ret < 0)
			return ret;
		compat_shminfo64 c = {};
		c.shmmax = clamp_int(native.shmmax);
		c.shmmin = static_cast<u32>(native.shmmin);
		c.shmmni = static_cast<u32>(native.shmmni);
		c.shmseg = static_cast<u32>(native.shmseg);
		c.shmall = static_cast<u32>(native.shmall);
		// Only the five figures; the unused words stay as they were.
		if (!access_ok(uptr, ipc64 ? sizeof(compat_shminfo64) : COMPAT_SHMINFO_OLD_SIZE) ||
		    copy_to_user(uptr, &c, COMPAT_SHMINFO_OLD_SIZE))
			return -EFAULT;
		return ret;
	}
	case IPC_SET: {
		SetFields fields;
		if (get_set_fields(fields, uptr, ipc64))
			return -EFAULT;
		struct shmid64_ds native = {};
		set_native_perm(native.shm_perm, fields);
		return call_on_kernel_record([&] { return sys_shmctl(first, IPC_SET, &native); });
	}
	case IPC_STAT:
	case SHM_STAT: {
		struct shmid64_ds native = {};
		const long ret = call_on_kernel_record([&] { return sys_shmctl(first, cmd, &native); });
		if (ret < 0)
			return ret;
		const int err = ipc64 ? put_whole(uptr, shmid_to_compat<compat_shmid64_ds>(native))
				      : put_whole(uptr, shmid_to_compat<compat_shmid_ds>(native));
		return err ? -EFAULT : ret;
	}
	case SHM_INFO: {
		struct shm_info native = {};
		const long ret = call_on_kernel_record([&] { return sys_shmctl(first, cmd, &native); });
		if (ret < 0)
			return ret;
		const compat_shm_info c = {native.used_ids,
					   static_cast<u32>(native.shm_tot),
					   static_cast<u32>(native.shm_rss),
					   static_cast<u32>(native.shm_swp),
					   static_cast<u32>(native.swap_attempts),
					   static_cast<u32>(native.swap_successes)};
		if (put_whole(uptr, c))
			return -EFAULT;
		return ret;
	}
	default:
		return -EINVAL;
	}
}

long compat_sys_ipc(u32 call, int first, int second, u32 third, compat_uptr_t ptr, u32 fifth)
{
	const unsigned int version = call >> 16;
	call &= 0xffff;
	void __user *uptr = compat_ptr(ptr);
	switch (call) {
	case SEMOP:
		// struct sembuf is the same in both modes.
		return sys_semtimedop(first, static_cast<struct sembuf __user *>(uptr), static_cast<unsigned int>(second),
				      nullptr);
	case SEMTIMEDOP: {
		struct timespec __user *timeout = nullptr;
		if (fifth) {
			timeout = compat_convert_timespec(compat_ptr(fifth));
			if (!timeout)
				return -EFAULT;
		}
		return sys_semtimedop(first, static_cast<struct sembuf __user *>(uptr), static_cast<unsigned int>(second),
				      timeout);
	}
	case SEMGET:
		return sys_semget(first, second, static_cast<int>(third));
	case SEMCTL: {
		if (!ptr)
			return -EINVAL;
		u32 pad;
		if (get_user(pad, static_cast<u32 __user *>(uptr)))
			return -EFAULT;
		return do_compat_semctl(first, second, static_cast<int>(third), pad);
	}
	case MSGSND: {
		if (first < 0 || second < 0)
			return -EINVAL;
		s32 mtype;
		if (get_user(mtype, static_cast<s32 __user *>(uptr)))
			return -EFAULT;
		return do_msgsnd(first, mtype, static_cast<char __user *>(uptr) + sizeof(mtype), second,
				 static_cast<int>(third));
	}
	case MSGRCV: {
		if (first < 0 || second < 0)
			return -EINVAL;
		void __user *buf = uptr;
		s32 msgtyp = static_cast<s32>(fifth);
		if (version == 0) {
			if (!ptr)
				return -EINVAL;
			compat_ipc_kludge kludge;
			if (copy_from_user(&kludge, uptr, sizeof(kludge)))
				return -EFAULT;
			buf = compat_ptr(kludge.msgp);
			msgtyp = kludge.msgtyp;
		}
		return do_msgrcv(first, buf, second, msgtyp, static_cast<int>(third), compat_do_msg_fill);
	}
	case MSGGET:
		return sys_msgget(first, second);
	case MSGCTL:
		return compat_sys_msgctl(first, second, uptr);
	case SHMAT: {
		if (version == 1)
			return -EINVAL;
		unsigned long address;
		const long err = do_shmat(first, static_cast<char __user *>(uptr), second, &address, SHMLBA);
		if (err < 0)
			return err;
		return put_user(static_cast<u32>(address), static_cast<u32 __user *>(compat_ptr(third)));
	}
	case SHMDT:
		return sys_shmdt(static_cast<char __user *>(uptr));
	case SHMGET:
		return sys_shmget(first, static_cast<unsigned int>(second), static_cast<int>(third));
	case SHMCTL:
		return compat_sys_shmctl(first, second, uptr);
	default:
		return -ENOSYS;
	}
}

} // extern "C"
