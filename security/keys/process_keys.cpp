// The keyrings a task reaches keys through: thread, process and session
// keyrings in its credentials, user and user-session keyrings in its user
// record; the search of them (which defines possession) and the lookup of
// key IDs given by user space.
#include "internal.h"

#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/sprintf.h>

#include <varno/cred.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/security.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/user_namespace.h>
#include <varno/wait.h>

namespace {
// Serialises creation of user keyrings; then joining named session keyrings.
DEFINE_MUTEX(key_user_keyring_mutex);
DEFINE_MUTEX(key_session_mutex);

constexpr key_perm_t keyring_perm_private = KEY_POS_ALL | KEY_USR_VIEW;
constexpr key_perm_t keyring_perm_session = KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ;
constexpr key_perm_t keyring_perm_joined = KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK;
constexpr key_perm_t keyring_perm_user = (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_ALL;

// Finds the named keyring a user may already have, else makes it.
struct key *user_keyring_get(const char *name, kuid_t uid, const struct cred *cred)
{
	struct key *keyring = find_keyring_by_name(name, true);
	if (!IS_ERR(keyring))
		return keyring;
	return keyring_alloc(name, uid, INVALID_GID, cred, keyring_perm_user, KEY_ALLOC_IN_QUOTA, nullptr);
}
} // namespace

extern "C" int install_user_keyrings(void)
{
	const struct cred *cred = current_cred();
	struct user_struct *user = cred->user;
	if (user->uid_keyring && user->session_keyring)
		return 0;
	MutexGuard guard(key_user_keyring_mutex);
	if (user->uid_keyring && user->session_keyring)
		return 0;
	uid_t uid = from_kuid(cred->user_ns, user->uid);
	char buf[20];
	snprintf(buf, sizeof(buf), "_uid.%u", uid);
	struct key *uid_keyring = user_keyring_get(buf, user->uid, cred);
	if (IS_ERR(uid_keyring))
		return PTR_ERR(uid_keyring);
	snprintf(buf, sizeof(buf), "_uid_ses.%u", uid);
	struct key *session_keyring = find_keyring_by_name(buf, true);
	if (IS_ERR(session_keyring)) {
		session_keyring = keyring_alloc(buf, user->uid, INVALID_GID, cred, keyring_perm_user,
						KEY_ALLOC_IN_QUOTA, nullptr);
		if (IS_ERR(session_keyring)) {
			key_put(uid_keyring);
			return PTR_ERR(session_keyring);
		}
		int ret = key_link(session_keyring, uid_keyring);
		if (ret < 0) {
			key_put(session_keyring);
			key_put(uid_keyring);
			return ret;
		}
	}
	user->uid_keyring = uid_keyring;
	user->session_keyring = session_keyring;
	return 0;
}

extern "C" int install_thread_keyring_to_cred(struct cred *new_cred)
{
	if (new_cred->thread_keyring)
		return 0;
	struct key *keyring = keyring_alloc("_tid", new_cred->uid, new_cred->gid, new_cred, keyring_perm_private,
					    KEY_ALLOC_QUOTA_OVERRUN, nullptr);
	if (IS_ERR(keyring))
		return PTR_ERR(keyring);
	new_cred->thread_keyring = keyring;
	return 0;
}

extern "C" int install_process_keyring_to_cred(struct cred *new_cred)
{
	if (new_cred->process_keyring)
		return -EEXIST;
	struct key *keyring = keyring_alloc("_pid", new_cred->uid, new_cred->gid, new_cred, keyring_perm_private,
					    KEY_ALLOC_QUOTA_OVERRUN, nullptr);
	if (IS_ERR(keyring))
		return PTR_ERR(keyring);
	new_cred->process_keyring = keyring;
	return 0;
}

extern "C" int install_session_keyring_to_cred(struct cred *cred, struct key *keyring)
{
	might_sleep();
	if (!keyring) {
		unsigned long flags = cred->session_keyring ? KEY_ALLOC_IN_QUOTA : KEY_ALLOC_QUOTA_OVERRUN;
		keyring = keyring_alloc("_ses", cred->uid, cred->gid, cred, keyring_perm_session, flags, nullptr);
		if (IS_ERR(keyring))
			return PTR_ERR(keyring);
	} else {
		__key_get(keyring);
	}
	struct key *old = cred->session_keyring;
	rcu_assign_pointer(cred->session_keyring, keyring);
	if (old) {
		synchronize_rcu();
		key_put(old);
	}
	return 0;
}

// Installs a keyring made by `install` in new credentials and commits
// them; the credentials stay as they were on failure.
template <typename Install>
static int install_in_new_creds(Install install)
{
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	int ret = install(new_cred);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	return commit_creds(new_cred);
}

extern "C" long join_session_keyring(const char *name)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	if (!name) {
		int ret = install_session_keyring_to_cred(new_cred, nullptr);
		if (ret < 0) {
			abort_creds(new_cred);
			return ret;
		}
		long serial = new_cred->session_keyring->serial;
		commit_creds(new_cred);
		return serial;
	}
	MutexGuard guard(key_session_mutex);
	struct key *keyring = find_keyring_by_name(name, false);
	if (PTR_ERR(keyring) == -ENOKEY) {
		keyring = keyring_alloc(name, old->uid, old->gid, old, keyring_perm_joined, KEY_ALLOC_IN_QUOTA,
					nullptr);
	}
	if (IS_ERR(keyring)) {
		abort_creds(new_cred);
		return PTR_ERR(keyring);
	}
	if (keyring == new_cred->session_keyring) {
		key_put(keyring);
		abort_creds(new_cred);
		return 0;
	}
	int ret = install_session_keyring_to_cred(new_cred, keyring);
	long serial = keyring->serial;
	key_put(keyring);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	commit_creds(new_cred);
	return serial;
}

// Runs in the parent, as task work queued by the child's session-to-parent
// request: the prepared credentials carry the child's session keyring and
// take everything else from the parent's own.
extern "C" void key_change_session_keyring(struct callback_head *twork)
{
	struct cred *new_cred = container_of(twork, struct cred, rcu);
	if (unlikely(current->flags & PF_EXITING)) {
		put_cred(new_cred);
		return;
	}
	const struct cred *old = current_cred();
	new_cred->uid = old->uid;
	new_cred->euid = old->euid;
	new_cred->suid = old->suid;
	new_cred->fsuid = old->fsuid;
	new_cred->gid = old->gid;
	new_cred->egid = old->egid;
	new_cred->sgid = old->sgid;
	new_cred->fsgid = old->fsgid;
	new_cred->user = get_uid(old->user);
	new_cred->user_ns = get_user_ns(old->user_ns);
	new_cred->group_info = get_group_info(old->group_info);
	new_cred->securebits = old->securebits;
	new_cred->cap_inheritable = old->cap_inheritable;
	new_cred->cap_permitted = old->cap_permitted;
	new_cred->cap_effective = old->cap_effective;
	new_cred->cap_bset = old->cap_bset;
	new_cred->jit_keyring = old->jit_keyring;
	new_cred->thread_keyring = key_get(old->thread_keyring);
	new_cred->process_keyring = key_get(old->process_keyring);
	security_transfer_creds(new_cred, old);
	commit_creds(new_cred);
}

extern "C" void key_fsuid_changed(struct task_struct *tsk)
{
	struct key *keyring = tsk->cred->thread_keyring;
	if (keyring) {
		WriteSemGuard guard(keyring->sem);
		keyring->uid = tsk->cred->fsuid;
	}
}

extern "C" void key_fsgid_changed(struct task_struct *tsk)
{
	struct key *keyring = tsk->cred->thread_keyring;
	if (keyring) {
		WriteSemGuard guard(keyring->sem);
		keyring->gid = tsk->cred->fsgid;
	}
}

// ---------------------------------------------------------------- searching

namespace {
// Folds one keyring's result into the search's: a negative key (-ENOKEY)
// wins, then "nothing here" (-EAGAIN), then the last other error.
void fold_search_result(key_ref_t result, key_ref_t *ret, key_ref_t *err)
{
	long e = PTR_ERR(result);
	if (e == -EAGAIN) {
		if (PTR_ERR(*ret) != -ENOKEY)
			*ret = result;
	} else if (e == -ENOKEY) {
		*ret = result;
	} else {
		*err = result;
	}
}
} // namespace

extern "C" key_ref_t search_my_process_keyrings(struct keyring_search_context *ctx)
{
	const struct cred *cred = ctx->cred;
	key_ref_t ret = nullptr;
	key_ref_t err = ERR_PTR<__key_reference_with_attributes>(-EAGAIN);
	struct key *keyrings[3] = {cred->thread_keyring, cred->process_keyring, nullptr};
	{
		RcuReadGuard guard;
		keyrings[2] = rcu_dereference(cred->session_keyring);
		if (keyrings[2])
			__key_get(keyrings[2]);
	}
	if (!keyrings[2] && cred->user->session_keyring)
		keyrings[2] = __key_get(cred->user->session_keyring);
	key_ref_t found = nullptr;
	for (struct key *keyring : keyrings) {
		if (!keyring)
			continue;
		key_ref_t r = keyring_search_aux(make_key_ref(keyring, true), ctx);
		if (!IS_ERR(r)) {
			found = r;
			break;
		}
		fold_search_result(r, &ret, &err);
	}
	key_put(keyrings[2]);
	if (found)
		return found;
	return ret ? ret : err;
}

extern "C" key_ref_t search_process_keyrings(struct keyring_search_context *ctx)
{
	might_sleep();
	key_ref_t key_ref = search_my_process_keyrings(ctx);
	if (!IS_ERR(key_ref))
		return key_ref;
	long err = PTR_ERR(key_ref);
	const struct cred *cred = ctx->cred;
	if (cred->request_key_auth && cred == current_cred() &&
	    ctx->index_key.type != &key_type_request_key_auth) {
		struct key *authkey = cred->request_key_auth;
		ReadSemGuard guard(authkey->sem);
		if (key_validate(authkey) == 0) {
			auto *rka = static_cast<struct request_key_auth *>(authkey->payload.data);
			ctx->cred = rka->cred;
			key_ref_t r = search_process_keyrings(ctx);
			ctx->cred = cred;
			if (!IS_ERR(r))
				return r;
			long rerr = PTR_ERR(r);
			if (err == -ENOKEY || rerr == -ENOKEY)
				err = -ENOKEY;
			else if (err == -EACCES)
				err = rerr;
		}
	}
	return ERR_PTR<__key_reference_with_attributes>(err);
}

extern "C" bool lookup_user_key_possessed(const struct key *key, const void *target)
{
	return key == target;
}

extern "C" key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, key_perm_t perm)
{
	using ref = __key_reference_with_attributes;
	for (;;) {
		const struct cred *cred = current_cred();
		struct key *key = nullptr;
		key_ref_t key_ref = nullptr;
		int ret;
		switch (id) {
		case KEY_SPEC_THREAD_KEYRING:
			if (!cred->thread_keyring) {
				if (!(lflags & KEY_LOOKUP_CREATE))
					return ERR_PTR<ref>(-ENOKEY);
				ret = install_in_new_creds(install_thread_keyring_to_cred);
				if (ret < 0)
					return ERR_PTR<ref>(ret);
				continue;
			}
			key = __key_get(cred->thread_keyring);
			key_ref = make_key_ref(key, true);
			break;
		case KEY_SPEC_PROCESS_KEYRING:
			if (!cred->process_keyring) {
				if (!(lflags & KEY_LOOKUP_CREATE))
					return ERR_PTR<ref>(-ENOKEY);
				ret = install_in_new_creds(install_process_keyring_to_cred);
				if (ret < 0 && ret != -EEXIST)
					return ERR_PTR<ref>(ret);
				continue;
			}
			key = __key_get(cred->process_keyring);
			key_ref = make_key_ref(key, true);
			break;
		case KEY_SPEC_SESSION_KEYRING:
			if (!cred->session_keyring) {
				if (install_user_keyrings() < 0)
					return ERR_PTR<ref>(-ENOKEY);
				if (lflags & KEY_LOOKUP_CREATE)
					ret = static_cast<int>(join_session_keyring(nullptr));
				else
					ret = install_in_new_creds([](struct cred *c) {
						return install_session_keyring_to_cred(c, c->user->session_keyring);
					});
				if (ret < 0)
					return ERR_PTR<ref>(-ENOKEY);
				continue;
			}
			if (cred->session_keyring == cred->user->session_keyring && (lflags & KEY_LOOKUP_CREATE)) {
				ret = static_cast<int>(join_session_keyring(nullptr));
				if (ret < 0)
					return ERR_PTR<ref>(-ENOKEY);
				continue;
			}
			{
				RcuReadGuard guard;
				key = __key_get(rcu_dereference(cred->session_keyring));
			}
			key_ref = make_key_ref(key, true);
			break;
		case KEY_SPEC_USER_KEYRING:
		case KEY_SPEC_USER_SESSION_KEYRING:
			if (!cred->user->uid_keyring || !cred->user->session_keyring) {
				if (install_user_keyrings() < 0)
					return ERR_PTR<ref>(-ENOKEY);
			}
			key = __key_get(id == KEY_SPEC_USER_KEYRING ? cred->user->uid_keyring
								  : cred->user->session_keyring);
			key_ref = make_key_ref(key, true);
			break;
		case KEY_SPEC_GROUP_KEYRING:
			return ERR_PTR<ref>(-EINVAL);
		case KEY_SPEC_REQKEY_AUTH_KEY:
			if (!cred->request_key_auth)
				return ERR_PTR<ref>(-ENOKEY);
			key = __key_get(cred->request_key_auth);
			key_ref = make_key_ref(key, true);
			break;
		case KEY_SPEC_REQUESTOR_KEYRING: {
			if (!cred->request_key_auth)
				return ERR_PTR<ref>(-ENOKEY);
			ReadSemGuard guard(cred->request_key_auth->sem);
			if (test_bit(KEY_FLAG_REVOKED, &cred->request_key_auth->flags))
				return ERR_PTR<ref>(-EKEYREVOKED);
			auto *rka = static_cast<struct request_key_auth *>(cred->request_key_auth->payload.data);
			if (!rka->dest_keyring)
				return ERR_PTR<ref>(-ENOKEY);
			key = __key_get(rka->dest_keyring);
			key_ref = make_key_ref(key, true);
			break;
		}
		default: {
			if (id < 1)
				return ERR_PTR<ref>(-EINVAL);
			key = key_lookup(id);
			if (IS_ERR(key))
				return ERR_PTR<ref>(PTR_ERR(key));
			key_ref = make_key_ref(key, false);
			// Is it reachable through the caller's own keyrings?
			struct keyring_search_context ctx = {};
			ctx.index_key = key->index_key;
			ctx.cred = cred;
			ctx.match = lookup_user_key_possessed;
			ctx.match_data = key;
			ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK;
			key_ref_t skey_ref = search_process_keyrings(&ctx);
			if (!IS_ERR(skey_ref)) {
				key_put(key);
				key_ref = skey_ref;
			}
			break;
		}
		}

		if (lflags & KEY_LOOKUP_FOR_UNLINK)
			return key_ref;
		if (!(lflags & KEY_LOOKUP_PARTIAL)) {
			ret = wait_for_key_construction(key, true);
			if (ret == -ERESTARTSYS || (ret < 0 && perm)) {
				key_put(key);
				return ERR_PTR<ref>(ret);
			}
			if (!test_bit(KEY_FLAG_INSTANTIATED, &key->flags)) {
				key_put(key);
				return ERR_PTR<ref>(-EIO);
			}
		} else if (perm) {
			ret = key_validate(key);
			if (ret < 0) {
				key_put(key);
				return ERR_PTR<ref>(ret);
			}
		}
		ret = key_task_permission(key_ref, cred, perm);
		if (ret < 0) {
			key_put(key);
			return ERR_PTR<ref>(ret);
		}
		key->last_used_at = key_now();
		return key_ref;
	}
}

// User 0's user keyrings exist from start-up.
static int __init init_root_keyring(void)
{
	return install_user_keyrings();
}
late_initcall(init_root_keyring);
