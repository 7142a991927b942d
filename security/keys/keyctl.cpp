// The key system calls: add_key, request_key and keyctl.
#include "internal.h"

#include <varno/capability.h>
#include <varno/compat.h>
#include <varno/cred.h>
#include <varno/kernel.h>
#include <varno/kernel_buffer.h>
#include <varno/lockdep.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>
#include <varno/vmalloc.h>
#include <varno/fs.h>
#include <varno/task_work.h>
#include <varno/uio.h>

namespace {

constexpr size_t key_type_name_max = 32;
constexpr size_t key_string_max = 4096;
constexpr size_t key_payload_max = 1048575;
constexpr size_t key_update_max = 4096;

using ref = __key_reference_with_attributes;

// A key type name: -EINVAL empty or too long, -EPERM for internal types.
int key_get_type_from_user(KernelBuffer &buf, const char __user *type)
{
	int n = buf.copy_string(type, key_type_name_max);
	if (n < 0)
		return n;
	if (n == 0)
		return -EINVAL;
	if (buf.get()[0] == '.')
		return -EPERM;
	return 0;
}

// A key reference that is dropped at the end of its scope.
class KeyRef {
public:
	explicit KeyRef(key_ref_t r) : ref_(r) {}
	~KeyRef()
	{
		if (!IS_ERR_OR_NULL(ref_))
			key_ref_put(ref_);
	}
	KeyRef(const KeyRef &) = delete;
	KeyRef &operator=(const KeyRef &) = delete;
	bool failed() const { return IS_ERR(ref_); }
	long error() const { return PTR_ERR(ref_); }
	key_ref_t get() const { return ref_; }
	struct key *key() const { return key_ref_to_ptr(ref_); }
	void reset(key_ref_t r)
	{
		if (!IS_ERR_OR_NULL(ref_))
			key_ref_put(ref_);
		ref_ = r;
	}

private:
	key_ref_t ref_;
};

// A key type name and a description (which must be there), as search and
// request take them.
int copy_type_and_description(KernelBuffer &type, KernelBuffer &description, const char __user *_type,
			      const char __user *_description)
{
	const int ret = key_get_type_from_user(type, _type);
	if (ret < 0)
		return ret;
	return description.copy_string(_description, key_string_max);
}

// The keyring a found or requested key is linked into: none when
// destringid is 0, else one the caller may write, made when it is a special
// keyring not there yet.
long lookup_destination_keyring(KeyRef &dest_ref, key_serial_t destringid)
{
	if (!destringid)
		return 0;
	dest_ref.reset(lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE));
	return dest_ref.failed() ? dest_ref.error() : 0;
}

// The destination keyring a call names (none for 0), then the key type it
// names, with a reference the caller puts.
long lookup_destination_and_type(KeyRef &dest_ref, key_serial_t destringid, const char *type,
				 struct key_type **ktype)
{
	if (const long ret = lookup_destination_keyring(dest_ref, destringid); ret < 0)
		return ret;
	*ktype = key_type_lookup(type);
	return IS_ERR(*ktype) ? PTR_ERR(*ktype) : 0;
}

long keyctl_get_keyring_ID(key_serial_t id, int create)
{
	KeyRef key_ref(lookup_user_key(id, create ? KEY_LOOKUP_CREATE : 0, KEY_NEED_SEARCH));
	if (key_ref.failed())
		return key_ref.error();
	return key_ref.key()->serial;
}

long keyctl_join_session_keyring(const char __user *_name)
{
	KernelBuffer name;
	if (_name) {
		int ret = name.copy_string(_name, key_string_max);
		if (ret < 0)
			return ret;
	}
	return join_session_keyring(name.get());
}

long keyctl_update_key(key_serial_t id, const void __user *_payload, size_t plen)
{
	if (plen > key_update_max)
		return -EINVAL;
	KernelBuffer payload;
	// No pointer means no data: the type refuses a length without data.
	if (_payload && plen) {
		int ret = payload.copy_payload(_payload, plen);
		if (ret < 0)
			return ret;
	}
	KeyRef key_ref(lookup_user_key(id, 0, KEY_NEED_WRITE));
	if (key_ref.failed())
		return key_ref.error();
	return key_update(key_ref.get(), payload.get(), plen);
}

long keyctl_revoke_key(key_serial_t id)
{
	KeyRef key_ref(lookup_user_key(id, 0, KEY_NEED_WRITE));
	if (key_ref.failed() && key_ref.error() == -EACCES)
		key_ref.reset(lookup_user_key(id, 0, KEY_NEED_SETATTR));
	if (key_ref.failed())
		return key_ref.error();
	key_revoke(key_ref.key());
	return 0;
}

long keyctl_invalidate_key(key_serial_t id)
{
	KeyRef key_ref(lookup_user_key(id, 0, KEY_NEED_SEARCH));
	if (key_ref.failed())
		return key_ref.error();
	key_invalidate(key_ref.key());
	return 0;
}

long keyctl_chown_key(key_serial_t id, uid_t user, gid_t group)
{
	kuid_t uid = make_kuid(current_user_ns(), user);
	kgid_t gid = make_kgid(current_user_ns(), group);
	if (user != static_cast<uid_t>(-1) && !uid_valid(uid))
		return -EINVAL;
	if (group != static_cast<gid_t>(-1) && !gid_valid(gid))
		return -EINVAL;
	if (user == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1))
		return 0;
	KeyRef key_ref(lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR));
	if (key_ref.failed())
		return key_ref.error();
	struct key *key = key_ref.key();
	WriteSemGuard guard(key->sem);
	if (!capable(CAP_SYS_ADMIN)) {
		if (user != static_cast<uid_t>(-1) && !uid_eq(key->uid, uid))
			return -EACCES;
		if (group != static_cast<gid_t>(-1) && !gid_eq(gid, key->gid) && !in_group_p(gid))
			return -EACCES;
	}
	if (user != static_cast<uid_t>(-1) && !uid_eq(uid, key->uid)) {
		struct key_user *newowner = key_user_lookup(uid);
		if (!newowner)
			return -ENOMEM;
		bool charged = true;
		if (test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
			SpinLockGuard lock(newowner->lock);
			charged = key_quota_allows(newowner->qnkeys, newowner->qnbytes, key->quotalen,
						   key_user_maxkeys(newowner), key_user_maxbytes(newowner));
			if (charged) {
				newowner->qnkeys++;
				newowner->qnbytes += key->quotalen;
			}
		}
		if (!charged) {
			key_user_put(newowner);
			return -EDQUOT;
		}
		struct key_user *zapowner = key->user;
		if (test_bit(KEY_FLAG_IN_QUOTA, &key->flags)) {
			SpinLockGuard lock(zapowner->lock);
			zapowner->qnkeys--;
			zapowner->qnbytes -= key->quotalen;
		}
		atomic_dec(&zapowner->nkeys);
		atomic_inc(&newowner->nkeys);
		if (test_bit(KEY_FLAG_INSTANTIATED, &key->flags)) {
			atomic_dec(&zapowner->nikeys);
			atomic_inc(&newowner->nikeys);
		}
		key->user = newowner;
		key->uid = uid;
		key_user_put(zapowner);
	}
	if (group != static_cast<gid_t>(-1))
		key->gid = gid;
	return 0;
}

long keyctl_setperm_key(key_serial_t id, key_perm_t perm)
{
	if (perm & KEY_PERM_UNDEF)
		return -EINVAL;
	KeyRef key_ref(lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR));
	if (key_ref.failed())
		return key_ref.error();
	struct key *key = key_ref.key();
	WriteSemGuard guard(key->sem);
	if (!capable(CAP_SYS_ADMIN) && !uid_eq(key->uid, current_fsuid()))
		return -EACCES;
	key->perm = perm;
	return 0;
}

// Copies up to buflen bytes of a text; the result is its full length.
long copy_text_out(const char *text, size_t len, char __user *buffer, size_t buflen)
{
	if (buffer && buflen > 0) {
		size_t n = buflen < len ? buflen : len;
		if (copy_to_user(buffer, text, n) != 0)
			return -EFAULT;
	}
	return static_cast<long>(len);
}

// Looks a key up with `perm`; when refused, a caller holding the key's
// authorisation key may still see it.
key_ref_t lookup_or_authorised(key_serial_t id, unsigned long lflags, key_perm_t perm)
{
	key_ref_t key_ref = lookup_user_key(id, lflags, perm);
	if (!IS_ERR(key_ref) || PTR_ERR(key_ref) != -EACCES)
		return key_ref;
	struct key *instkey = key_get_instantiation_authkey(id);
	if (IS_ERR(instkey))
		return key_ref;
	key_put(instkey);
	return lookup_user_key(id, KEY_LOOKUP_PARTIAL, 0);
}

long keyctl_describe_key(key_serial_t id, char __user *buffer, size_t buflen)
{
	KeyRef key_ref(lookup_or_authorised(id, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW));
	if (key_ref.failed())
		return key_ref.error();
	struct key *key = key_ref.key();
	auto *text = static_cast<char *>(kzalloc(key_string_max, GFP_KERNEL));
	if (!text)
		return -ENOMEM;
	int len = snprintf(text, key_string_max - 1, "%s;%d;%d;%08x;%s", key->type->name,
			   from_kuid_munged(current_user_ns(), key->uid), from_kgid_munged(current_user_ns(), key->gid),
			   key->perm, key->description ? key->description : "");
	size_t total = static_cast<size_t>(len) + 1;
	if (total > key_string_max)
		total = key_string_max;
	long ret = copy_text_out(text, total, buffer, buflen);
	kfree(text);
	return ret;
}

long keyctl_keyring_clear(key_serial_t ringid)
{
	KeyRef keyring_ref(lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE));
	if (keyring_ref.failed()) {
		if (!capable(CAP_SYS_ADMIN))
			return keyring_ref.error();
		long first = keyring_ref.error();
		keyring_ref.reset(lookup_user_key(ringid, 0, 0));
		if (keyring_ref.failed() || !test_bit(KEY_FLAG_ROOT_CAN_CLEAR, &keyring_ref.key()->flags))
			return first;
	}
	return keyring_clear(keyring_ref.key());
}

long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
	KeyRef keyring_ref(lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE));
	if (keyring_ref.failed())
		return keyring_ref.error();
	KeyRef key_ref(lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK));
	if (key_ref.failed())
		return key_ref.error();
	return key_link(keyring_ref.key(), key_ref.key());
}

long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
	KeyRef keyring_ref(lookup_user_key(ringid, 0, KEY_NEED_WRITE));
	if (keyring_ref.failed())
		return keyring_ref.error();
	KeyRef key_ref(lookup_user_key(id, KEY_LOOKUP_FOR_UNLINK, 0));
	if (key_ref.failed())
		return key_ref.error();
	return key_unlink(keyring_ref.key(), key_ref.key());
}

long keyctl_keyring_search(key_serial_t ringid, const char __user *_type, const char __user *_description,
			   key_serial_t destringid)
{
	KernelBuffer type, description;
	long ret = copy_type_and_description(type, description, _type, _description);
	if (ret < 0)
		return ret;
	KeyRef keyring_ref(lookup_user_key(ringid, 0, KEY_NEED_SEARCH));
	if (keyring_ref.failed())
		return keyring_ref.error();
	KeyRef dest_ref(nullptr);
	struct key_type *ktype;
	ret = lookup_destination_and_type(dest_ref, destringid, type.get(), &ktype);
	if (ret < 0)
		return ret;
	KeyRef key_ref(keyring_search(keyring_ref.get(), ktype, description.get()));
	key_type_put(ktype);
	if (key_ref.failed())
		return key_ref.error() == -EAGAIN ? -ENOKEY : key_ref.error();
	if (dest_ref.get()) {
		ret = key_task_permission(key_ref.get(), current_cred(), KEY_NEED_LINK);
		if (ret < 0)
			return ret;
		ret = key_link(dest_ref.key(), key_ref.key());
		if (ret < 0)
			return ret;
	}
	return key_ref.key()->serial;
}

long keyctl_read_key(key_serial_t keyid, char __user *buffer, size_t buflen)
{
	KeyRef key_ref(lookup_user_key(keyid, 0, 0));
	if (key_ref.failed())
		return -ENOKEY;
	struct key *key = key_ref.key();
	int ret = key_task_permission(key_ref.get(), current_cred(), KEY_NEED_READ);
	if (ret < 0 && !(ret == -EACCES && is_key_possessed(key_ref.get())))
		return ret;
	ret = key_validate(key);
	if (ret < 0)
		return ret;
	if (test_bit(KEY_FLAG_NEGATIVE, &key->flags))
		return key->type_data.reject_error;
	if (!key->type->read)
		return -EOPNOTSUPP;
	ReadSemGuard guard(key->sem);
	return key->type->read(key, buffer, buflen);
}

long keyctl_set_timeout(key_serial_t id, unsigned timeout)
{
	KeyRef key_ref(lookup_or_authorised(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR));
	if (key_ref.failed())
		return key_ref.error();
	key_set_timeout(key_ref.key(), timeout);
	return 0;
}

long keyctl_set_reqkey_keyring(int reqkey_defl)
{
	int old = current_cred()->jit_keyring;
	if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE)
		return old;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	int ret = 0;
	switch (reqkey_defl) {
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
		ret = install_thread_keyring_to_cred(new_cred);
		break;
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
		ret = install_process_keyring_to_cred(new_cred);
		if (ret == -EEXIST)
			ret = 0;
		break;
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_USER_KEYRING:
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
	case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
		break;
	default:
		ret = -EINVAL;
	}
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	new_cred->jit_keyring = static_cast<unsigned char>(reqkey_defl);
	commit_creds(new_cred);
	return old;
}

// Gives up (key 0) or takes on the authority to instantiate a key.
long keyctl_assume_authority(key_serial_t id)
{
	if (id < 0)
		return -EINVAL;
	struct key *authkey = nullptr;
	if (id > 0) {
		authkey = key_get_instantiation_authkey(id);
		if (IS_ERR(authkey))
			return PTR_ERR(authkey);
	}
	struct cred *new_cred = prepare_creds();
	if (!new_cred) {
		key_put(authkey);
		return -ENOMEM;
	}
	key_put(new_cred->request_key_auth);
	new_cred->request_key_auth = key_get(authkey);
	commit_creds(new_cred);
	long ret = authkey ? authkey->serial : 0;
	key_put(authkey);
	return ret;
}

long keyctl_get_security(key_serial_t keyid, char __user *buffer, size_t buflen)
{
	KeyRef key_ref(lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW));
	if (key_ref.failed()) {
		if (key_ref.error() != -EACCES)
			return key_ref.error();
		struct key *instkey = key_get_instantiation_authkey(keyid);
		if (IS_ERR(instkey))
			return PTR_ERR(instkey);
		key_put(instkey);
		key_ref.reset(lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, 0));
		if (key_ref.failed())
			return key_ref.error();
	}
	char *context;
	int len = security_key_getsecurity(key_ref.key(), &context);
	if (len < 0)
		return len;
	if (len == 0 || !context)
		return copy_text_out("", 1, buffer, buflen);
	long ret = copy_text_out(context, static_cast<size_t>(len) + 1, buffer, buflen);
	kfree(context);
	return ret;
}

// The authorisation key the caller holds for `id`, or -EPERM.
struct key *instantiation_authority(key_serial_t id)
{
	struct key *authkey = current_cred()->request_key_auth;
	if (!authkey)
		return ERR_PTR<struct key>(-EPERM);
	auto *rka = static_cast<struct request_key_auth *>(authkey->payload.data);
	if (!rka || rka->target_key->serial != id)
		return ERR_PTR<struct key>(-EPERM);
	return authkey;
}

// The keyring an instantiation links into: 0 none; a negative ID the
// authorisation key's destination.
long get_instantiation_keyring(key_serial_t ringid, struct request_key_auth *rka, struct key **dest)
{
	*dest = nullptr;
	if (ringid == 0)
		return 0;
	if (ringid > 0) {
		key_ref_t dkref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
		if (IS_ERR(dkref))
			return PTR_ERR(dkref);
		*dest = key_ref_to_ptr(dkref);
		return 0;
	}
	if (ringid == KEY_SPEC_REQKEY_AUTH_KEY)
		return -EINVAL;
	if (ringid >= KEY_SPEC_REQUESTOR_KEYRING) {
		*dest = key_get(rka->dest_keyring);
		return 0;
	}
	return -ENOKEY;
}

// Completes the key the caller holds the authority for, by
// complete(target, destination keyring, authority key), linking it into the
// keyring ringid names; on success the caller gives the authority up.
template <typename Complete>
long complete_with_authority(key_serial_t id, key_serial_t ringid, Complete complete)
{
	struct key *authkey = instantiation_authority(id);
	if (IS_ERR(authkey))
		return PTR_ERR(authkey);
	auto *rka = static_cast<struct request_key_auth *>(authkey->payload.data);
	struct key *dest;
	long ret = get_instantiation_keyring(ringid, rka, &dest);
	if (ret < 0)
		return ret;
	ret = complete(rka->target_key, dest, authkey);
	key_put(dest);
	if (ret == 0)
		keyctl_assume_authority(0);
	return ret;
}

// Instantiates the key the caller holds the authority for with a payload
// already in kernel memory.
long instantiate_with_authority(key_serial_t id, const void *payload, size_t plen, key_serial_t ringid)
{
	return complete_with_authority(id, ringid, [&](struct key *target, struct key *dest, struct key *authkey) {
		return key_instantiate_and_link(target, payload, plen, dest, authkey);
	});
}

long keyctl_instantiate_key(key_serial_t id, const void __user *_payload, size_t plen, key_serial_t ringid)
{
	if (plen > key_payload_max)
		return -EINVAL;
	if (IS_ERR(instantiation_authority(id)))
		return PTR_ERR(instantiation_authority(id));
	KernelBuffer payload;
	if (_payload && plen) {
		int ret = payload.copy_payload(_payload, plen);
		if (ret < 0)
			return ret;
	} else {
		plen = 0;
	}
	return instantiate_with_authority(id, payload.get(), plen, ringid);
}

long instantiate_gathered(key_serial_t id, const struct iovec *iov, unsigned ioc, size_t total,
			  key_serial_t ringid)
{
	if (IS_ERR(instantiation_authority(id)))
		return PTR_ERR(instantiation_authority(id));
	auto *payload = static_cast<char *>(kmalloc(total, GFP_KERNEL));
	if (!payload && total > 4096)
		payload = static_cast<char *>(vmalloc(total));
	if (!payload)
		return -ENOMEM;
	size_t at = 0;
	long ret = 0;
	for (unsigned i = 0; i < ioc && ret == 0; i++) {
		if (copy_from_user(payload + at, iov[i].iov_base, iov[i].iov_len) != 0)
			ret = -EFAULT;
		at += iov[i].iov_len;
	}
	if (ret == 0)
		ret = instantiate_with_authority(id, payload, total, ringid);
	kvfree(payload);
	return ret;
}

// The segments of a vector gathered into one payload. UserIovec is the
// caller's record layout: struct iovec, or struct compat_iovec for 32-bit
// programs; rw_copy_check_uvector reads either into native records.
template <typename UserIovec>
long keyctl_instantiate_key_iov(key_serial_t id, const UserIovec __user *_payload_iov, unsigned ioc,
				key_serial_t ringid)
{
	if (!_payload_iov || !ioc)
		return keyctl_instantiate_key(id, nullptr, 0, ringid);
	struct iovec fast[UIO_FASTIOV], *iov = fast;
	ssize_t total = rw_copy_check_uvector(WRITE, _payload_iov, ioc, UIO_FASTIOV, fast, &iov);
	long ret;
	if (total < 0) {
		ret = total;
	} else if (total == 0) {
		ret = keyctl_instantiate_key(id, nullptr, 0, ringid);
	} else if (static_cast<size_t>(total) > key_payload_max) {
		ret = -EINVAL;
	} else {
		ret = instantiate_gathered(id, iov, ioc, static_cast<size_t>(total), ringid);
	}
	if (iov != fast)
		kfree(iov);
	return ret;
}

long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid)
{
	if (error <= 0 || error >= 4095 || error == 512 || error == 513 || error == 514 || error == 516)
		return -EINVAL;
	return complete_with_authority(id, ringid, [&](struct key *target, struct key *dest, struct key *authkey) {
		return key_reject_and_link(target, timeout, error, dest, authkey);
	});
}

// Queues cred, carrying the caller's session keyring, for the parent to
// apply; tasklist_lock held for writing. 0 when queued (*credp cleared) or
// when the parent has that keyring already; -EPERM when the parent is not
// the caller's to change. *oldworkp: a request of the same kind it replaced.
long session_to_parent_locked(struct cred **credp, struct callback_head **oldworkp)
{
	lockdep_assert_held(&tasklist_lock);
	struct task_struct *me = current, *parent = me->real_parent;
	const struct cred *mycred = current_cred(), *pcred = __task_cred(parent);
	if (parent->pid <= 1 || !parent->mm || !thread_group_empty(parent))
		return -EPERM;
	if (pcred == mycred || pcred->session_keyring == mycred->session_keyring)
		return 0;
	if (!uid_eq(pcred->uid, mycred->euid) || !uid_eq(pcred->euid, mycred->euid) ||
	    !uid_eq(pcred->suid, mycred->euid) || !gid_eq(pcred->gid, mycred->egid) ||
	    !gid_eq(pcred->egid, mycred->egid) || !gid_eq(pcred->sgid, mycred->egid))
		return -EPERM;
	if ((pcred->session_keyring && !uid_eq(pcred->session_keyring->uid, mycred->euid)) ||
	    !uid_eq(mycred->session_keyring->uid, mycred->euid))
		return -EPERM;
	*oldworkp = task_work_cancel(parent, key_change_session_keyring);
	long ret = task_work_add(parent, &(*credp)->rcu, true);
	if (ret == 0)
		*credp = nullptr;
	return ret;
}

// Gives the parent the caller's session keyring: new credentials for it,
// applied by the parent itself before it returns to user mode.
long keyctl_session_to_parent(void)
{
	KeyRef keyring_ref(lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_LINK));
	if (keyring_ref.failed())
		return keyring_ref.error();
	struct cred *cred = cred_alloc_blank();
	if (!cred)
		return -ENOMEM;
	cred->session_keyring = key_get(keyring_ref.key());
	init_task_work(&cred->rcu, key_change_session_keyring);

	struct callback_head *oldwork = nullptr;
	long ret;
	{
		WriteLockIrqGuard guard(tasklist_lock);
		ret = session_to_parent_locked(&cred, &oldwork);
	}
	if (oldwork)
		put_cred(container_of(oldwork, struct cred, rcu));
	if (cred)
		put_cred(cred);
	return ret;
}

} // namespace

extern "C" long sys_add_key(const char __user *_type, const char __user *_description,
			    const void __user *_payload, size_t plen, key_serial_t ringid)
{
	if (plen > key_payload_max)
		return -EINVAL;
	KernelBuffer type, description, payload;
	int ret = key_get_type_from_user(type, _type);
	if (ret < 0)
		return ret;
	const char *desc = nullptr;
	if (_description) {
		ret = description.copy_string(_description, key_string_max);
		if (ret < 0)
			return ret;
		if (ret > 0)
			desc = description.get();
	}
	// Only a pointer is copied from; a length without one reaches the type
	// as no data, which every type's preparse must refuse.
	if (_payload) {
		// The virtual allocator takes over from a large failure.
		ret = payload.copy_payload(_payload, plen, static_cast<gfp_t>(GFP_KERNEL) | GFP_NOWARN);
		if (ret < 0)
			return ret;
	}
	KeyRef keyring_ref(lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE));
	if (keyring_ref.failed())
		return keyring_ref.error();
	KeyRef key_ref(key_create_or_update(keyring_ref.get(), type.get(), desc, payload.get(), plen,
					    static_cast<key_perm_t>(-1), KEY_ALLOC_IN_QUOTA));
	if (key_ref.failed())
		return key_ref.error();
	return key_ref.key()->serial;
}

extern "C" long sys_request_key(const char __user *_type, const char __user *_description,
				const char __user *_callout_info, key_serial_t destringid)
{
	KernelBuffer type, description, callout;
	long ret = copy_type_and_description(type, description, _type, _description);
	if (ret < 0)
		return ret;
	size_t callout_len = 0;
	if (_callout_info) {
		ret = callout.copy_string(_callout_info, key_string_max);
		if (ret < 0)
			return ret;
		callout_len = static_cast<size_t>(ret);
	}
	KeyRef dest_ref(nullptr);
	struct key_type *ktype;
	ret = lookup_destination_and_type(dest_ref, destringid, type.get(), &ktype);
	if (ret < 0)
		return ret;
	struct key *key = request_key_and_link(ktype, description.get(), callout.get(), callout_len, nullptr,
					       dest_ref.get() ? dest_ref.key() : nullptr, KEY_ALLOC_IN_QUOTA);
	key_type_put(ktype);
	if (IS_ERR(key))
		return PTR_ERR(key);
	long result = wait_for_key_construction(key, true);
	if (result == 0)
		result = key->serial;
	key_put(key);
	return result;
}

extern "C" long sys_keyctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			   unsigned long arg5)
{
	auto id = [](unsigned long a) { return static_cast<key_serial_t>(a); };
	auto uptr = [](unsigned long a) { return reinterpret_cast<char __user *>(a); };
	switch (option) {
	case 0:
		return keyctl_get_keyring_ID(id(arg2), static_cast<int>(arg3));
	case 1:
		return keyctl_join_session_keyring(uptr(arg2));
	case 2:
		return keyctl_update_key(id(arg2), uptr(arg3), arg4);
	case 3:
		return keyctl_revoke_key(id(arg2));
	case 4:
		return keyctl_chown_key(id(arg2), static_cast<uid_t>(arg3), static_cast<gid_t>(arg4));
	case 5:
		return keyctl_setperm_key(id(arg2), static_cast<key_perm_t>(arg3));
	case 6:
		return keyctl_describe_key(id(arg2), uptr(arg3), arg4);
	case 7:
		return keyctl_keyring_clear(id(arg2));
	case 8:
		return keyctl_keyring_link(id(arg2), id(arg3));
	case 9:
		return keyctl_keyring_unlink(id(arg2), id(arg3));
	case 10:
		return keyctl_keyring_search(id(arg2), uptr(arg3), uptr(arg4), id(arg5));
	case 11:
		return keyctl_read_key(id(arg2), uptr(arg3), arg4);
	case 12:
		return keyctl_instantiate_key(id(arg2), uptr(arg3), arg4, id(arg5));
	case 13:
		return keyctl_reject_key(id(arg2), static_cast<unsigned>(arg3), ENOKEY, id(arg4));
	case 14:
		return keyctl_set_reqkey_keyring(static_cast<int>(arg2));
	case 15:
		return keyctl_set_timeout(id(arg2), static_cast<unsigned>(arg3));
	case 16:
		return keyctl_assume_authority(id(arg2));
	case 17:
		return keyctl_get_security(id(arg2), uptr(arg3), arg4);
	case 18:
		return keyctl_session_to_parent();
	case 19:
		return keyctl_reject_key(id(arg2), static_cast<unsigned>(arg3), static_cast<unsigned>(arg4), id(arg5));
	case 20:
		return keyctl_instantiate_key_iov(id(arg2), reinterpret_cast<const struct iovec __user *>(arg3),
						  static_cast<unsigned>(arg4), id(arg5));
	case 21:
		return keyctl_invalidate_key(id(arg2));
	default:
		return -EOPNOTSUPP;
	}
}

extern "C" long compat_keyctl_instantiate_key_iov(key_serial_t id, const struct compat_iovec __user *_payload_iov,
						  unsigned ioc, key_serial_t ringid)
{
	return keyctl_instantiate_key_iov(id, _payload_iov, ioc, ringid);
}
