// Keyrings: keys whose payload is an associative array of links to other
// keys. Linking (with quota and cycle checks), the nested search that
// every lookup uses, the registry of named keyrings and keyring collection.
#include "internal.h"

#include <varno/export.h>
#include <varno/lockdep.h>
#include <varno/sprintf.h>

#include <varno/cred.h>
#include <varno/kernel.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/user_namespace.h>

namespace {

constexpr unsigned long keyring_ptr_mark = 2; // a link to a keyring
constexpr int keyring_link_charge = 4;         // bytes of quota per link
constexpr int keyring_name_hash_size = 32;

struct key *keyring_ptr_to_key(const void *object)
{
	return reinterpret_cast<struct key *>(reinterpret_cast<unsigned long>(object) & ~3UL);
}

void *keyring_key_to_ptr(struct key *key)
{
	unsigned long mark = key->type == &key_type_keyring ? keyring_ptr_mark : 0;
	return reinterpret_cast<void *>(reinterpret_cast<unsigned long>(key) | mark);
}

u64 type_id(const struct key_type *type)
{
	return reinterpret_cast<u64>(type);
}

u64 index_hash(const struct keyring_index_key *ik)
{
	return key_index_hash(type_id(ik->type), ik->type == &key_type_keyring, ik->description, ik->desc_len);
}

unsigned long keyring_get_key_chunk(const void *data, int level)
{
	auto *ik = static_cast<const struct keyring_index_key *>(data);
	return key_index_chunk(level == 0 ? index_hash(ik) : 0, type_id(ik->type), ik->description, ik->desc_len,
			       level);
}

unsigned long keyring_get_object_key_chunk(const void *object, int level)
{
	return keyring_get_key_chunk(&keyring_ptr_to_key(object)->index_key, level);
}

bool keyring_compare_object(const void *object, const void *data)
{
	auto *ik = static_cast<const struct keyring_index_key *>(data);
	const struct key *key = keyring_ptr_to_key(object);
	return key->index_key.type == ik->type && key->index_key.desc_len == ik->desc_len &&
	       memcmp(key->index_key.description, ik->description, ik->desc_len) == 0;
}

int keyring_diff_objects(const void *object, const void *data)
{
	const struct keyring_index_key *a = &keyring_ptr_to_key(object)->index_key;
	auto *b = static_cast<const struct keyring_index_key *>(data);
	return key_index_diff(index_hash(a), type_id(a->type), a->description, a->desc_len, index_hash(b),
			      type_id(b->type), b->description, b->desc_len);
}

void keyring_free_object(void *object)
{
	key_put(keyring_ptr_to_key(object));
}

constinit const struct assoc_array_ops keyring_assoc_array_ops = {
	.get_key_chunk = keyring_get_key_chunk,
	.get_object_key_chunk = keyring_get_object_key_chunk,
	.compare_object = keyring_compare_object,
	.diff_objects = keyring_diff_objects,
	.free_object = keyring_free_object,
};

// Named keyrings; keyring_name_lock.
constinit struct list_head keyring_name_hash[keyring_name_hash_size];
DEFINE_RWLOCK(keyring_name_lock);
// Taken for writing while a keyring is linked into a keyring, so that two
// cycle checks cannot pass each other.
DECLARE_RWSEM(keyring_serialise_link_sem);

unsigned keyring_hash(const char *desc)
{
	unsigned bucket = 0;
	for (; *desc; desc++)
		bucket += static_cast<u8>(*desc);
	return bucket % keyring_name_hash_size;
}


// ---------------------------------------------------------------- the type

int keyring_instantiate(struct key *keyring, struct key_preparsed_payload *prep)
{
	if (prep->datalen != 0)
		return -EINVAL;
	assoc_array_init(&keyring->keys);
	if (keyring->description) {
		WriteLockGuard guard(keyring_name_lock);
		unsigned bucket = keyring_hash(keyring->description);
		if (!keyring_name_hash[bucket].next)
			INIT_LIST_HEAD(&keyring_name_hash[bucket]);
		list_add_tail(&keyring->type_data.link, &keyring_name_hash[bucket]);
	}
	return 0;
}

void keyring_revoke(struct key *keyring)
{
	struct assoc_array_edit *edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);
	if (!IS_ERR(edit)) {
		if (edit)
			assoc_array_apply_edit(edit);
		key_payload_reserve(keyring, 0);
	}
}

void keyring_destroy(struct key *keyring)
{
	if (keyring->description) {
		WriteLockGuard guard(keyring_name_lock);
		if (keyring->type_data.link.next && !list_empty(&keyring->type_data.link))
			list_del(&keyring->type_data.link);
	}
	assoc_array_destroy(&keyring->keys, &keyring_assoc_array_ops);
}

void keyring_describe(const struct key *keyring, struct seq_file *m)
{
	seq_puts(m, keyring->description ? keyring->description : "[anon]");
	if (test_bit(KEY_FLAG_INSTANTIATED, &keyring->flags) && !test_bit(KEY_FLAG_NEGATIVE, &keyring->flags)) {
		if (keyring->keys.nr_leaves_on_tree != 0)
			seq_printf(m, ": %lu", keyring->keys.nr_leaves_on_tree);
		else
			seq_puts(m, ": empty");
	}
}

struct keyring_read_iterator_context {
	size_t buflen;
	size_t count;
	key_serial_t __user *buffer;
};

int keyring_read_iterator(const void *object, void *data)
{
	auto *ctx = static_cast<keyring_read_iterator_context *>(data);
	if (ctx->count >= ctx->buflen)
		return 1;
	key_serial_t serial = keyring_ptr_to_key(object)->serial;
	if (copy_to_user(ctx->buffer++, &serial, sizeof(serial)) != 0)
		return -EFAULT;
	ctx->count += sizeof(serial);
	return 0;
}

long keyring_read(const struct key *keyring, char __user *buffer, size_t buflen)
{
	if (buflen & (sizeof(key_serial_t) - 1))
		return -EINVAL;
	unsigned long nr = keyring->keys.nr_leaves_on_tree;
	if (nr == 0)
		return 0;
	if (!buffer || !buflen)
		return static_cast<long>(nr * sizeof(key_serial_t));
	keyring_read_iterator_context ctx = {buflen, 0, reinterpret_cast<key_serial_t __user *>(buffer)};
	int ret = assoc_array_iterate(&keyring->keys, keyring_read_iterator, &ctx);
	if (ret < 0)
		return ret;
	return static_cast<long>(ctx.count);
}

} // namespace

extern "C" {
struct key_type key_type_keyring = {
	.name = "keyring",
	.def_datalen = 0,
	.def_lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT,
	.vet_description = nullptr,
	.preparse = nullptr,
	.free_preparse = nullptr,
	.instantiate = keyring_instantiate,
	.update = nullptr,
	.match = user_match,
	.revoke = keyring_revoke,
	.destroy = keyring_destroy,
	.describe = keyring_describe,
	.read = keyring_read,
	.request_key = nullptr,
	.link = {},
	.lock_class = nullptr,
};
}

extern "C" unsigned long keyring_link_count(const struct key *keyring)
{
	return keyring->keys.nr_leaves_on_tree;
}

extern "C" struct key *keyring_alloc(const char *description, kuid_t uid, kgid_t gid, const struct cred *cred,
				     key_perm_t perm, unsigned long flags, struct key *dest)
{
	struct key *keyring = key_alloc(&key_type_keyring, description, uid, gid, cred, perm, flags);
	if (IS_ERR(keyring))
		return keyring;
	int ret = key_instantiate_and_link(keyring, nullptr, 0, dest, nullptr);
	if (ret < 0) {
		key_put(keyring);
		return ERR_PTR<struct key>(ret);
	}
	return keyring;
}
EXPORT_SYMBOL(keyring_alloc);

// ---------------------------------------------------------------- search

namespace {

// Whether a candidate link matches; 1 found, 0 go on, skipped_ret when the
// candidate was passed over with an error recorded.
int keyring_search_iterator(const void *object, void *iterator_data)
{
	auto *ctx = static_cast<struct keyring_search_context *>(iterator_data);
	const struct key *key = keyring_ptr_to_key(object);
	unsigned long kflags = READ_ONCE(key->flags);
	if (key->type != ctx->index_key.type)
		return 0;
	if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
		if (kflags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED))) {
			ctx->result = ERR_PTR<__key_reference_with_attributes>(-EKEYREVOKED);
			return ctx->skipped_ret;
		}
		if (key->expiry && ctx->now >= key->expiry) {
			if (!(ctx->flags & KEYRING_SEARCH_SKIP_EXPIRED))
				ctx->result = ERR_PTR<__key_reference_with_attributes>(-EKEYEXPIRED);
			return ctx->skipped_ret;
		}
	}
	if (!ctx->match(key, ctx->match_data))
		return 0;
	if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
	    key_task_permission(make_key_ref(key, ctx->possessed), ctx->cred, KEY_NEED_SEARCH) < 0) {
		ctx->result = ERR_PTR<__key_reference_with_attributes>(-EACCES);
		return ctx->skipped_ret;
	}
	if (ctx->flags & KEYRING_SEARCH_DO_STATE_CHECK) {
		if (kflags & (1UL << KEY_FLAG_NEGATIVE)) {
			smp_rmb();
			ctx->result = ERR_PTR<__key_reference_with_attributes>(key->type_data.reject_error);
			return ctx->skipped_ret;
		}
	}
	ctx->result = make_key_ref(key, ctx->possessed);
	return 1;
}

struct nested_search {
	struct keyring_search_context *ctx;
	int depth;     // keyrings on the path, the top one included
	bool found;
	bool too_deep; // stop: depth exceeded with reporting asked for
	const struct key *path[KEYRING_SEARCH_MAX_DEPTH + 1];
};

bool search_keyring(nested_search *s, const struct key *keyring);

int search_nested_iterator(const void *object, void *data)
{
	auto *s = static_cast<nested_search *>(data);
	if (!(reinterpret_cast<unsigned long>(object) & keyring_ptr_mark))
		return 0;
	const struct key *nested = keyring_ptr_to_key(object);
	// Every keyring entered below the top one holds a stack entry.
	if (s->depth - 1 >= KEYRING_SEARCH_MAX_DEPTH) {
		if (s->ctx->flags & KEYRING_SEARCH_DETECT_TOO_DEEP) {
			s->ctx->result = ERR_PTR<__key_reference_with_attributes>(-ELOOP);
			s->too_deep = true;
		}
		return 1; // the rest of this keyring is abandoned
	}
	if (!(s->ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM) &&
	    key_task_permission(make_key_ref(nested, s->ctx->possessed), s->ctx->cred, KEY_NEED_SEARCH) < 0)
		return 0;
	return search_keyring(s, nested) || s->too_deep ? 1 : 0;
}

// Searches one keyring, then the keyrings nested in it. Recursion is
// bounded by KEYRING_SEARCH_MAX_DEPTH.
bool search_keyring(nested_search *s, const struct key *keyring)
{
	unsigned long kflags = READ_ONCE(keyring->flags);
	if (kflags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED)))
		return false;
	struct keyring_search_context *ctx = s->ctx;
	s->path[s->depth++] = keyring;
	if (ctx->flags & KEYRING_SEARCH_LOOKUP_ITERATE) {
		if (assoc_array_iterate(&keyring->keys, ctx->iterator, ctx) == 1)
			s->found = true;
	} else {
		const void *object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, &ctx->index_key);
		if (object && ctx->iterator(object, ctx) == 1)
			s->found = true;
	}
	if (s->found) {
		if (!(ctx->flags & KEYRING_SEARCH_NO_UPDATE_TIME)) {
			key_ref_to_ptr(ctx->result)->last_used_at = ctx->now;
			for (int i = 0; i < s->depth; i++)
				const_cast<struct key *>(s->path[i])->last_used_at = ctx->now;
		}
		return true;
	}
	assoc_array_iterate(&keyring->keys, search_nested_iterator, s);
	s->depth--;
	return s->found;
}

} // namespace

extern "C" key_ref_t keyring_search_aux(key_ref_t keyring_ref, struct keyring_search_context *ctx)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref);
	ctx->iterator = keyring_search_iterator;
	ctx->possessed = is_key_possessed(keyring_ref);
	ctx->result = ERR_PTR<__key_reference_with_attributes>(-EAGAIN);
	if (keyring->type != &key_type_keyring)
		return ERR_PTR<__key_reference_with_attributes>(-ENOTDIR);
	if (!(ctx->flags & KEYRING_SEARCH_NO_CHECK_PERM)) {
		int ret = key_task_permission(keyring_ref, ctx->cred, KEY_NEED_SEARCH);
		if (ret < 0)
			return ERR_PTR<__key_reference_with_attributes>(ret);
	}
	ctx->now = key_now();

	RcuReadGuard guard;
	nested_search s = {ctx, 0, false, false, {}};
	// The top keyring may itself be what is sought.
	if ((ctx->flags & KEYRING_SEARCH_LOOKUP_ITERATE) || keyring_compare_object(keyring, &ctx->index_key)) {
		ctx->skipped_ret = 2;
		unsigned long saved = ctx->flags;
		ctx->flags |= KEYRING_SEARCH_DO_STATE_CHECK;
		int r = ctx->iterator(keyring, ctx);
		ctx->flags = saved;
		if (r == 1) {
			__key_get(key_ref_to_ptr(ctx->result));
			return ctx->result;
		}
		if (r == 2)
			return ctx->result;
	}
	ctx->skipped_ret = 0;
	if (ctx->flags & KEYRING_SEARCH_NO_STATE_CHECK)
		ctx->flags &= ~KEYRING_SEARCH_DO_STATE_CHECK;
	if (search_keyring(&s, keyring) && !IS_ERR(ctx->result)) {
		__key_get(key_ref_to_ptr(ctx->result));
		return ctx->result;
	}
	if (!IS_ERR(ctx->result))
		return ERR_PTR<__key_reference_with_attributes>(-EAGAIN);
	return ctx->result;
}

extern "C" key_ref_t keyring_search(key_ref_t keyring, struct key_type *type, const char *description)
{
	if (!type->match)
		return ERR_PTR<__key_reference_with_attributes>(-ENOKEY);
	struct keyring_search_context ctx = {};
	ctx.index_key.type = type;
	ctx.index_key.description = description;
	ctx.index_key.desc_len = strlen(description);
	ctx.cred = current_cred();
	ctx.match = type->match;
	ctx.match_data = description;
	ctx.flags = type->def_lookup_type | KEYRING_SEARCH_DO_STATE_CHECK;
	return keyring_search_aux(keyring, &ctx);
}
EXPORT_SYMBOL(keyring_search);

extern "C" key_ref_t find_key_to_update(key_ref_t keyring_ref, const struct keyring_index_key *index_key)
{
	struct key *keyring = key_ref_to_ptr(keyring_ref);
	const void *object = assoc_array_find(&keyring->keys, &keyring_assoc_array_ops, index_key);
	if (!object)
		return nullptr;
	struct key *key = keyring_ptr_to_key(object);
	if (key->flags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED)))
		return nullptr;
	__key_get(key);
	return make_key_ref(key, is_key_possessed(keyring_ref));
}

extern "C" struct key *find_keyring_by_name(const char *name, bool skip_perm_check)
{
	if (!name)
		return ERR_PTR<struct key>(-EINVAL);
	unsigned bucket = keyring_hash(name);
	ReadLockGuard guard(keyring_name_lock);
	if (!keyring_name_hash[bucket].next)
		return ERR_PTR<struct key>(-ENOKEY);
	struct key *keyring;
	list_for_each_entry(keyring, &keyring_name_hash[bucket], type_data.link) {
		if (!kuid_has_mapping(current_user_ns(), keyring->user->uid))
			continue;
		if (test_bit(KEY_FLAG_REVOKED, &keyring->flags))
			continue;
		if (strcmp(keyring->description, name) != 0)
			continue;
		if (!skip_perm_check &&
		    key_task_permission(make_key_ref(keyring, false), current_cred(), KEY_NEED_SEARCH) < 0)
			continue;
		if (!atomic_inc_not_zero(&keyring->usage))
			continue;
		keyring->last_used_at = key_now();
		return keyring;
	}
	return ERR_PTR<struct key>(-ENOKEY);
}

// ---------------------------------------------------------------- linking

extern "C" int __key_link_begin(struct key *keyring, const struct keyring_index_key *index_key,
				struct assoc_array_edit **_edit)
{
	BUG_ON(!index_key->description || !index_key->desc_len);
	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	down_write(&keyring->sem);
	if (test_bit(KEY_FLAG_REVOKED, &keyring->flags)) {
		up_write(&keyring->sem);
		return -EKEYREVOKED;
	}
	if (index_key->type == &key_type_keyring)
		down_write(&keyring_serialise_link_sem);
	struct assoc_array_edit *edit =
		assoc_array_insert(&keyring->keys, &keyring_assoc_array_ops, index_key, nullptr);
	int ret = 0;
	if (IS_ERR(edit)) {
		ret = PTR_ERR(edit);
	} else if (!edit->dead_leaf) {
		ret = key_payload_reserve(keyring, keyring->datalen + keyring_link_charge);
		if (ret < 0)
			assoc_array_cancel_edit(edit);
	}
	if (ret < 0) {
		if (index_key->type == &key_type_keyring)
			up_write(&keyring_serialise_link_sem);
		up_write(&keyring->sem);
		return ret;
	}
	// Both semaphores stay held until __key_link_end.
	*_edit = edit;
	return 0;
}

namespace {
int keyring_detect_cycle_iterator(const void *object, void *iterator_data)
{
	auto *ctx = static_cast<struct keyring_search_context *>(iterator_data);
	if (keyring_ptr_to_key(object) != ctx->match_data)
		return 0;
	ctx->result = ERR_PTR<__key_reference_with_attributes>(-EDEADLK);
	return 1;
}
} // namespace

extern "C" int __key_link_check_live_key(struct key *keyring, struct key *key)
{
	if (key->type != &key_type_keyring)
		return 0;
	// Would the target keyring be reachable from the key being linked?
	struct keyring_search_context ctx = {};
	ctx.index_key = keyring->index_key;
	ctx.match_data = keyring;
	ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_NO_UPDATE_TIME | KEYRING_SEARCH_NO_CHECK_PERM |
		    KEYRING_SEARCH_DETECT_TOO_DEEP;
	ctx.cred = current_cred();
	ctx.now = key_now();
	ctx.iterator = keyring_detect_cycle_iterator;
	ctx.result = ERR_PTR<__key_reference_with_attributes>(-EAGAIN);
	ctx.possessed = false;
	RcuReadGuard guard;
	nested_search s = {&ctx, 0, false, false, {}};
	if (key == keyring)
		return -EDEADLK;
	search_keyring(&s, key);
	long ret = PTR_ERR(ctx.result);
	return ret == -EAGAIN ? 0 : static_cast<int>(ret);
}

extern "C" void __key_link(struct key *key, struct assoc_array_edit **_edit)
{
	__key_get(key);
	assoc_array_insert_set_object(*_edit, keyring_key_to_ptr(key));
	assoc_array_apply_edit(*_edit);
	*_edit = nullptr;
}

extern "C" void __key_link_end(struct key *keyring, const struct keyring_index_key *index_key,
			       struct assoc_array_edit *edit)
{
	if (index_key->type == &key_type_keyring)
		up_write(&keyring_serialise_link_sem);
	if (edit) {
		if (!edit->dead_leaf)
			key_payload_reserve(keyring, keyring->datalen - keyring_link_charge);
		assoc_array_cancel_edit(edit);
	}
	up_write(&keyring->sem);
}

extern "C" int key_link(struct key *keyring, struct key *key)
{
	if (test_bit(KEY_FLAG_TRUSTED_ONLY, &keyring->flags) && !test_bit(KEY_FLAG_TRUSTED, &key->flags))
		return -EPERM;
	struct assoc_array_edit *edit = nullptr;
	int ret = __key_link_begin(keyring, &key->index_key, &edit);
	if (ret == 0) {
		ret = __key_link_check_live_key(keyring, key);
		if (ret == 0)
			__key_link(key, &edit);
		__key_link_end(keyring, &key->index_key, edit);
	}
	return ret;
}
EXPORT_SYMBOL(key_link);

extern "C" int key_unlink(struct key *keyring, struct key *key)
{
	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	WriteSemGuard guard(keyring->sem);
	struct assoc_array_edit *edit = assoc_array_delete(&keyring->keys, &keyring_assoc_array_ops, &key->index_key);
	if (IS_ERR(edit))
		return PTR_ERR(edit);
	if (!edit)
		return -ENOENT;
	assoc_array_apply_edit(edit);
	key_payload_reserve(keyring, keyring->datalen - keyring_link_charge);
	return 0;
}
EXPORT_SYMBOL(key_unlink);

extern "C" int keyring_clear(struct key *keyring)
{
	if (keyring->type != &key_type_keyring)
		return -ENOTDIR;
	WriteSemGuard guard(keyring->sem);
	struct assoc_array_edit *edit = assoc_array_clear(&keyring->keys, &keyring_assoc_array_ops);
	if (IS_ERR(edit))
		return PTR_ERR(edit);
	if (edit)
		assoc_array_apply_edit(edit);
	key_payload_reserve(keyring, 0);
	return 0;
}
EXPORT_SYMBOL(keyring_clear);

// ---------------------------------------------------------------- collection

namespace {
bool key_is_dead(const struct key *key, long limit)
{
	unsigned long kflags = READ_ONCE(key->flags);
	if (kflags & ((1UL << KEY_FLAG_DEAD) | (1UL << KEY_FLAG_INVALIDATED)))
		return true;
	return key->expiry > 0 && key->expiry <= limit;
}

int keyring_gc_check_iterator(const void *object, void *data)
{
	return key_is_dead(keyring_ptr_to_key(object), *static_cast<long *>(data)) ? 1 : 0;
}

bool keyring_gc_select_iterator(void *object, void *data)
{
	struct key *key = keyring_ptr_to_key(object);
	if (key_is_dead(key, *static_cast<long *>(data)))
		return false;
	__key_get(key);
	return true;
}
} // namespace

extern "C" void keyring_gc(struct key *keyring, long limit)
{
	if (keyring->flags & ((1UL << KEY_FLAG_INVALIDATED) | (1UL << KEY_FLAG_REVOKED)))
		return;
	{
		RcuReadGuard guard;
		if (assoc_array_iterate(&keyring->keys, keyring_gc_check_iterator, &limit) != 1)
			return;
	}
	WriteSemGuard guard(keyring->sem);
	unsigned long before = keyring->keys.nr_leaves_on_tree;
	if (assoc_array_gc(&keyring->keys, &keyring_assoc_array_ops, keyring_gc_select_iterator, &limit) == 0) {
		unsigned long removed = before - keyring->keys.nr_leaves_on_tree;
		key_payload_reserve(keyring, keyring->datalen - removed * keyring_link_charge);
	}
}
