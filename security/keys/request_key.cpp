// Requesting keys: the search of the caller's keyrings, waiting for a key
// under construction, and the authorisation key type that a constructor
// holds while it instantiates the key.
#include "internal.h"

#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/sprintf.h>

#include <varno/cred.h>
#include <varno/kernel.h>
#include <varno/kmod.h>
#include <varno/user_namespace.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/wait.h>

namespace {

// A failed construction is remembered this many seconds.
constexpr unsigned key_negative_timeout = 60;

int key_wait_bit(void *)
{
	schedule();
	return 0;
}

int key_wait_bit_intr(void *)
{
	schedule();
	return signal_pending(current) ? -ERESTARTSYS : 0;
}

// ---------------------------------------------------------------- authorisation keys

int request_key_auth_instantiate(struct key *key, struct key_preparsed_payload *prep)
{
	key->payload.data = const_cast<void *>(prep->data);
	return 0;
}

void request_key_auth_describe(const struct key *key, struct seq_file *m)
{
	auto *rka = static_cast<const struct request_key_auth *>(key->payload.data);
	seq_puts(m, "key:");
	seq_puts(m, key->description);
	if (test_bit(KEY_FLAG_INSTANTIATED, &key->flags) && !test_bit(KEY_FLAG_NEGATIVE, &key->flags) && rka)
		seq_printf(m, " pid:%d ci:%zu", rka->pid, rka->callout_len);
}

long request_key_auth_read(const struct key *key, char __user *buffer, size_t buflen)
{
	auto *rka = static_cast<const struct request_key_auth *>(key->payload.data);
	long ret = static_cast<long>(rka->callout_len);
	if (buffer && buflen > 0) {
		size_t n = buflen < rka->callout_len ? buflen : rka->callout_len;
		if (copy_to_user(buffer, rka->callout_info, n) != 0)
			return -EFAULT;
	}
	return ret;
}

void request_key_auth_revoke(struct key *key)
{
	auto *rka = static_cast<struct request_key_auth *>(key->payload.data);
	if (rka && rka->cred) {
		put_cred(rka->cred);
		rka->cred = nullptr;
	}
}

void request_key_auth_destroy(struct key *key)
{
	auto *rka = static_cast<struct request_key_auth *>(key->payload.data);
	if (!rka)
		return;
	if (rka->cred)
		put_cred(rka->cred);
	key_put(rka->target_key);
	key_put(rka->dest_keyring);
	kfree(rka->callout_info);
	kfree(rka);
}

} // namespace

extern "C" {
struct key_type key_type_request_key_auth = {
	.name = ".request_key_auth",
	.def_datalen = sizeof(struct request_key_auth),
	.def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT,
	.vet_description = nullptr,
	.preparse = nullptr,
	.free_preparse = nullptr,
	.instantiate = request_key_auth_instantiate,
	.update = nullptr,
	.match = user_match,
	.revoke = request_key_auth_revoke,
	.destroy = request_key_auth_destroy,
	.describe = request_key_auth_describe,
	.read = request_key_auth_read,
	.request_key = nullptr,
	.link = {},
	.lock_class = nullptr,
};
}

extern "C" struct key *key_get_instantiation_authkey(key_serial_t target_id)
{
	char description[16];
	snprintf(description, sizeof(description), "%x", target_id);
	struct keyring_search_context ctx = {};
	ctx.index_key.type = &key_type_request_key_auth;
	ctx.index_key.description = description;
	ctx.index_key.desc_len = strlen(description);
	ctx.cred = current_cred();
	ctx.match = user_match;
	ctx.match_data = description;
	ctx.flags = KEYRING_SEARCH_LOOKUP_DIRECT;
	key_ref_t authkey_ref = search_process_keyrings(&ctx);
	if (IS_ERR(authkey_ref)) {
		long err = PTR_ERR(authkey_ref);
		return ERR_PTR<struct key>(err == -EAGAIN ? -ENOKEY : err);
	}
	struct key *authkey = key_ref_to_ptr(authkey_ref);
	if (test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
		key_put(authkey);
		return ERR_PTR<struct key>(-EKEYREVOKED);
	}
	return authkey;
}

extern "C" int wait_for_key_construction(struct key *key, bool intr)
{
	int ret = wait_on_bit(&key->flags, KEY_FLAG_USER_CONSTRUCT, intr ? key_wait_bit_intr : key_wait_bit,
			      intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
	if (ret)
		return -ERESTARTSYS;
	if (test_bit(KEY_FLAG_NEGATIVE, &key->flags)) {
		smp_rmb();
		return key->type_data.reject_error;
	}
	return key_validate(key);
}
EXPORT_SYMBOL(wait_for_key_construction);

extern "C" struct key *request_key_auth_new(struct key *target, const void *callout_info, size_t callout_len,
					    struct key *dest_keyring)
{
	auto *rka = static_cast<struct request_key_auth *>(kzalloc(sizeof(struct request_key_auth), GFP_KERNEL));
	if (!rka)
		return ERR_PTR<struct key>(-ENOMEM);
	rka->callout_info = kmemdup(callout_info, callout_len ? callout_len : 1, GFP_KERNEL);
	if (!rka->callout_info) {
		kfree(rka);
		return ERR_PTR<struct key>(-ENOMEM);
	}
	rka->callout_len = callout_len;

	const struct cred *cred = current_cred();
	if (cred->request_key_auth) {
		// A constructor asking for further keys acts for the original requestor.
		struct key *parent = cred->request_key_auth;
		ReadSemGuard guard(parent->sem);
		if (test_bit(KEY_FLAG_REVOKED, &parent->flags)) {
			kfree(rka->callout_info);
			kfree(rka);
			return ERR_PTR<struct key>(-EKEYREVOKED);
		}
		auto *parent_rka = static_cast<struct request_key_auth *>(parent->payload.data);
		rka->cred = get_cred(parent_rka->cred);
		rka->pid = parent_rka->pid;
	} else {
		rka->cred = get_cred(cred);
		rka->pid = task_tgid_vnr(current);
	}
	rka->target_key = __key_get(target);
	rka->dest_keyring = key_get(dest_keyring);

	char desc[16];
	snprintf(desc, sizeof(desc), "%x", target->serial);
	struct key *authkey = key_alloc(&key_type_request_key_auth, desc, cred->fsuid, cred->fsgid, cred,
					KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_USR_VIEW,
					KEY_ALLOC_NOT_IN_QUOTA);
	int ret = IS_ERR(authkey) ? static_cast<int>(PTR_ERR(authkey)) : 0;
	if (ret == 0) {
		ret = key_instantiate_and_link(authkey, rka, sizeof(*rka), nullptr, nullptr);
		if (ret == 0)
			return authkey;
		key_revoke(authkey);
		key_put(authkey);
	}
	put_cred(rka->cred);
	key_put(rka->target_key);
	key_put(rka->dest_keyring);
	kfree(rka->callout_info);
	kfree(rka);
	return ERR_PTR<struct key>(ret);
}

extern "C" void complete_request_key(struct key_construction *cons, int error)
{
	if (error < 0)
		key_negate_and_link(cons->key, key_negative_timeout, nullptr, cons->authkey);
	else
		key_revoke(cons->authkey);
	key_put(cons->key);
	key_put(cons->authkey);
	kfree(cons);
}
EXPORT_SYMBOL(complete_request_key);

namespace {

// The helper's credentials take the "_req" keyring as session keyring, so
// that it possesses the authorisation key linked there.
int umh_keys_init(struct subprocess_info *info, struct cred *cred)
{
	return install_session_keyring_to_cred(cred, static_cast<struct key *>(info->data));
}

void umh_keys_cleanup(struct subprocess_info *info)
{
	key_put(static_cast<struct key *>(info->data));
}

int call_usermodehelper_keys(char *path, char **argv, char **envp, struct key *session_keyring, int wait)
{
	struct subprocess_info *info = call_usermodehelper_setup(path, argv, envp, GFP_KERNEL, umh_keys_init,
								 umh_keys_cleanup, session_keyring);
	if (!info)
		return -ENOMEM;
	key_get(session_keyring); // dropped by umh_keys_cleanup
	return call_usermodehelper_exec(info, wait);
}

// Runs /sbin/request-key to construct the key.
int call_sbin_request_key(struct key_construction *cons, const char *op, void *)
{
	struct key *key = cons->key, *authkey = cons->authkey;
	int ret = install_user_keyrings();
	if (ret < 0) {
		complete_request_key(cons, ret);
		return ret;
	}
	const struct cred *cred = current_cred();
	char desc[20];
	snprintf(desc, sizeof(desc), "_req.%u", static_cast<unsigned>(key->serial));
	struct key *keyring = keyring_alloc(desc, cred->fsuid, cred->fsgid, cred,
					    KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ, KEY_ALLOC_QUOTA_OVERRUN,
					    nullptr);
	if (IS_ERR(keyring)) {
		ret = static_cast<int>(PTR_ERR(keyring));
		complete_request_key(cons, ret);
		return ret;
	}
	ret = key_link(keyring, authkey);
	if (ret == 0) {
		char uid_str[12], gid_str[12], key_str[12], keyring_str[3][12];
		snprintf(uid_str, sizeof(uid_str), "%d", from_kuid(&init_user_ns, cred->fsuid));
		snprintf(gid_str, sizeof(gid_str), "%d", from_kgid(&init_user_ns, cred->fsgid));
		snprintf(key_str, sizeof(key_str), "%d", key->serial);
		snprintf(keyring_str[0], sizeof(keyring_str[0]), "%d", key_serial(cred->thread_keyring));
		snprintf(keyring_str[1], sizeof(keyring_str[1]), "%d", key_serial(cred->process_keyring));
		struct key *session;
		{
			RcuReadGuard guard;
			session = rcu_dereference(cred->session_keyring);
			if (!session)
				session = cred->user->session_keyring;
			snprintf(keyring_str[2], sizeof(keyring_str[2]), "%d", key_serial(session));
		}
		char path[] = "/sbin/request-key";
		char home[] = "HOME=/", envpath[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
		char *envp[] = {home, envpath, nullptr};
		char *argv[] = {path,	     const_cast<char *>(op), key_str,	     uid_str, gid_str,
				keyring_str[0], keyring_str[1],	      keyring_str[2], nullptr};
		ret = call_usermodehelper_keys(path, argv, envp, keyring, UMH_WAIT_PROC);
		if (ret >= 0) {
			// The helper's status is not the verdict: the key's state is.
			ret = test_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags) || key_validate(key) < 0 ? -ENOKEY : 0;
		}
	}
	key_put(keyring);
	complete_request_key(cons, ret);
	return ret;
}

// Where a constructed key is linked when the caller named no keyring:
// the credentials' default, falling through to the next that exists.
struct key *construct_get_dest_keyring(struct key *dest_keyring)
{
	if (dest_keyring)
		return __key_get(dest_keyring);
	const struct cred *cred = current_cred();
	switch (cred->jit_keyring) {
	case KEY_REQKEY_DEFL_DEFAULT:
	case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
		if (cred->request_key_auth) {
			struct key *authkey = cred->request_key_auth;
			ReadSemGuard guard(authkey->sem);
			if (!test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
				auto *rka = static_cast<struct request_key_auth *>(authkey->payload.data);
				if (rka->dest_keyring)
					return __key_get(rka->dest_keyring);
			}
		}
		[[fallthrough]];
	case KEY_REQKEY_DEFL_THREAD_KEYRING:
		if (cred->thread_keyring)
			return __key_get(cred->thread_keyring);
		[[fallthrough]];
	case KEY_REQKEY_DEFL_PROCESS_KEYRING:
		if (cred->process_keyring)
			return __key_get(cred->process_keyring);
		[[fallthrough]];
	case KEY_REQKEY_DEFL_SESSION_KEYRING: {
		RcuReadGuard guard;
		struct key *session = rcu_dereference(cred->session_keyring);
		if (session)
			return __key_get(session);
	}
		[[fallthrough]];
	case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
		return key_get(cred->user->session_keyring);
	case KEY_REQKEY_DEFL_USER_KEYRING:
		return key_get(cred->user->uid_keyring);
	default:
		return nullptr;
	}
}

// Makes the placeholder key under construction and links it, unless a
// key appeared meanwhile (then that key is returned, *constructed false).
struct key *construct_alloc_key(struct keyring_search_context *ctx, struct key *dest_keyring,
				unsigned long flags, struct key_user *user, bool *constructed)
{
	const struct cred *cred = current_cred();
	struct key_type *type = ctx->index_key.type;
	key_perm_t perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
	if (type->read)
		perm |= KEY_POS_READ;
	if (type == &key_type_keyring || type->update)
		perm |= KEY_POS_WRITE;

	MutexGuard cons_guard(user->cons_lock);
	struct key *key = key_alloc(type, ctx->index_key.description, cred->fsuid, cred->fsgid, cred, perm, flags);
	if (IS_ERR(key))
		return key;
	set_bit(KEY_FLAG_USER_CONSTRUCT, &key->flags);

	struct assoc_array_edit *edit = nullptr;
	if (dest_keyring) {
		int ret = __key_link_begin(dest_keyring, &ctx->index_key, &edit);
		if (ret < 0) {
			key_put(key);
			return ERR_PTR<struct key>(ret);
		}
	}
	struct key *result = key;
	{
		MutexGuard guard(key_construction_mutex);
		key_ref_t key_ref = search_process_keyrings(ctx);
		if (!IS_ERR(key_ref)) {
			// Someone else made it first: use theirs.
			result = key_ref_to_ptr(key_ref);
			int ret = dest_keyring ? __key_link_check_live_key(dest_keyring, result) : 0;
			if (ret == 0 && dest_keyring)
				__key_link(result, &edit);
			if (ret < 0) {
				key_put(result);
				result = ERR_PTR<struct key>(ret);
			}
			*constructed = false;
		} else {
			if (dest_keyring)
				__key_link(key, &edit);
			*constructed = true;
		}
	}
	if (dest_keyring)
		__key_link_end(dest_keyring, &ctx->index_key, edit);
	if (result != key)
		key_put(key);
	return result;
}

// Starts the construction of a placeholder key: 0, or an error after
// which the caller negates the key.
int construct_key(struct key *key, const void *callout_info, size_t callout_len, void *aux,
		  struct key *dest_keyring)
{
	auto *cons = static_cast<struct key_construction *>(kmalloc(sizeof(struct key_construction), GFP_KERNEL));
	if (!cons)
		return -ENOMEM;
	struct key *authkey = request_key_auth_new(key, callout_info, callout_len, dest_keyring);
	if (IS_ERR(authkey)) {
		kfree(cons);
		return static_cast<int>(PTR_ERR(authkey));
	}
	cons->key = __key_get(key);
	cons->authkey = __key_get(authkey);
	request_key_actor_t actor = key->type->request_key ? key->type->request_key : call_sbin_request_key;
	int ret = actor(cons, "create", aux);
	WARN_ON(ret < 0 && !test_bit(KEY_FLAG_REVOKED, &authkey->flags));
	key_put(authkey);
	return ret;
}

} // namespace

extern "C" struct key *request_key_and_link(struct key_type *type, const char *description, const void *callout_info,
					    size_t callout_len, void *aux, struct key *dest_keyring, unsigned long flags)
{
	struct keyring_search_context ctx = {};
	ctx.index_key.type = type;
	ctx.index_key.description = description;
	ctx.index_key.desc_len = strlen(description);
	ctx.cred = current_cred();
	ctx.match = type->match;
	ctx.match_data = description;
	ctx.flags = KEYRING_SEARCH_LOOKUP_DIRECT | KEYRING_SEARCH_SKIP_EXPIRED;
	key_ref_t key_ref = search_process_keyrings(&ctx);
	if (!IS_ERR(key_ref)) {
		struct key *key = key_ref_to_ptr(key_ref);
		if (dest_keyring) {
			int ret = key_link(dest_keyring, key);
			if (ret < 0) {
				key_put(key);
				return ERR_PTR<struct key>(ret);
			}
		}
		return key;
	}
	long err = PTR_ERR(key_ref);
	if (err != -EAGAIN)
		return ERR_PTR<struct key>(err);
	if (!callout_info)
		return ERR_PTR<struct key>(-ENOKEY);

	struct key_user *user = key_user_lookup(current_fsuid());
	if (!user)
		return ERR_PTR<struct key>(-ENOMEM);
	struct key *dest = construct_get_dest_keyring(dest_keyring);
	bool constructed = false;
	struct key *key = construct_alloc_key(&ctx, dest, flags, user, &constructed);
	key_user_put(user);
	if (!IS_ERR(key) && constructed) {
		int ret = construct_key(key, callout_info, callout_len, aux, dest);
		if (ret < 0) {
			key_negate_and_link(key, key_negative_timeout, nullptr, nullptr);
			key_put(key);
			key = ERR_PTR<struct key>(ret);
		}
	}
	key_put(dest);
	return key;
}

namespace {

// The waiting front ends share this: request, then wait uninterruptibly
// for the construction to end; the reference is given back on failure.
struct key *request_key_and_wait(struct key_type *type, const char *description, const void *callout_info,
				 size_t callout_len, void *aux)
{
	struct key *key = request_key_and_link(type, description, callout_info, callout_len, aux, nullptr,
					       KEY_ALLOC_IN_QUOTA);
	if (IS_ERR(key))
		return key;
	int ret = wait_for_key_construction(key, false);
	if (ret < 0) {
		key_put(key);
		return ERR_PTR<struct key>(ret);
	}
	return key;
}

} // namespace

extern "C" struct key *request_key(struct key_type *type, const char *description, const char *callout_info)
{
	size_t callout_len = callout_info ? strlen(callout_info) : 0;
	return request_key_and_wait(type, description, callout_info, callout_len, nullptr);
}
EXPORT_SYMBOL(request_key);

extern "C" struct key *request_key_with_auxdata(struct key_type *type, const char *description,
						const void *callout_info, size_t callout_len, void *aux)
{
	return request_key_and_wait(type, description, callout_info, callout_len, aux);
}
EXPORT_SYMBOL(request_key_with_auxdata);

// The asynchronous forms return the key at once: it may still be under
// construction, and the caller waits with wait_for_key_construction.
extern "C" struct key *request_key_async(struct key_type *type, const char *description, const void *callout_info,
					 size_t callout_len)
{
	return request_key_and_link(type, description, callout_info, callout_len, nullptr, nullptr,
				    KEY_ALLOC_IN_QUOTA);
}
EXPORT_SYMBOL(request_key_async);

extern "C" struct key *request_key_async_with_auxdata(struct key_type *type, const char *description,
						      const void *callout_info, size_t callout_len, void *aux)
{
	return request_key_and_link(type, description, callout_info, callout_len, aux, nullptr, KEY_ALLOC_IN_QUOTA);
}
EXPORT_SYMBOL(request_key_async_with_auxdata);
