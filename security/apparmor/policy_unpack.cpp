// AppArmor's policy stream reader: a stream written to ".load" or
// ".replace" becomes a list of load entries, one per profile, checked as
// far as the stream allows, each with the digest of its bytes. Nothing is
// installed here (policy_load.cpp commits the list). Every rejection is
// audited with the offset in the stream at which it was found.
//
// The element reads and their bounds are policy_unpack_rules.h's; this file
// reads a profile's elements in their order and makes the records.
#include <varno/audit.h>
#include <varno/capability.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <uapi/varno/resource.h>

#include "apparmor.h"
#include "audit.h"
#include "context.h"
#include "crypto.h"
#include "file.h"
#include "match.h"
#include "path.h"
#include "policy.h"
#include "policy_unpack.h"
#include "resource.h"

namespace {

using namespace policy_unpack_rules;

// The bit of the flags structure's hat word that marks a hat.
constexpr u32 packed_flag_hat = 0x1;
// The start state of a DFA when the stream names none.
constexpr unsigned int dfa_default_start = AA_DFA_START;
// The mediation classes whose start states are derived from the policy
// DFA's start by one transition on the class number.
constexpr unsigned int policy_first_derived_class = 2;
constexpr unsigned int policy_last_class = 6;

// The interface fields of a record: the profile being unpacked and where in
// the stream its rejection was found.
void audit_cb(struct audit_buffer *ab, void *va)
{
	auto *sa = static_cast<struct common_audit_data *>(va);
	struct apparmor_audit_data *aad = sa->apparmor_audit_data;
	if (aad->iface.target) {
		audit_log_format(ab, " name=");
		audit_log_untrustedstring(ab, static_cast<struct aa_profile *>(aad->iface.target)->base.hname);
	}
	if (aad->iface.pos)
		audit_log_format(ab, " offset=%ld", aad->iface.pos);
}

// Audits a rejection of the stream and returns error.
int audit_iface(struct aa_profile *new_profile, const char *name, const char *info,
		const struct aa_ext *e, int error)
{
	struct apparmor_audit_data aad = {};
	if (e)
		aad.iface.pos = e->pos - e->start;
	aad.iface.target = new_profile;
	aad.name = name;
	aad.info = info;
	aad.error = error;
	return aa_audit_policy_writer(&aad, GFP_KERNEL, audit_cb);
}

// A string that must outlive the stream: *string is a private copy, or
// null when the element is absent. Returns false only when the copy cannot
// be made.
bool unpack_strdup(struct aa_ext *e, const char **string, const char *name)
{
	const char *src = nullptr;
	size_t size = unpack_str(e, &src, name);
	*string = nullptr;
	if (!size)
		return true;
	*string = static_cast<const char *>(kmemdup(src, size, GFP_KERNEL));
	return *string != nullptr;
}

// The DFA of an optional blob named "aadfa": null when there is none (or
// the blob is empty), else the DFA or an error pointer.
struct aa_dfa *unpack_dfa(struct aa_ext *e)
{
	char *blob = nullptr;
	size_t size = unpack_blob(e, &blob, "aadfa");
	if (!size)
		return nullptr;
	size_t padding = dfa_padding(static_cast<size_t>(blob - e->start), static_cast<size_t>(e->pos - e->start));
	// A blob shorter than its own padding holds no DFA at all.
	if (padding >= size)
		return ERR_PTR<struct aa_dfa>(-EPROTO);
	int flags = AA_DFA_FLAGS_POLICY;
	if (aa_param_paranoid_load)
		flags |= AA_DFA_FLAG_VERIFY_STATES;
	return aa_dfa_unpack(blob + padding, size - padding, flags);
}

// The exec transition table: at most 12 copied entries, each well formed.
// 0, -EPROTO or -ENOMEM.
int unpack_trans_table(struct aa_ext *e, struct aa_profile *profile)
{
	if (!unpack_nameX(e, AA_STRUCT, "xtable"))
		return 0;
	size_t size = unpack_array(e, nullptr);
	if (size > xtable_max_entries)
		return -EPROTO;
	if (size) {
		auto **table = static_cast<char **>(kcalloc(size, sizeof(char *), GFP_KERNEL));
		if (!table)
			return -ENOMEM;
		profile->file.trans.table = table;
		profile->file.trans.size = static_cast<int>(size);
		for (size_t i = 0; i < size; i++) {
			const char *src = nullptr;
			size_t len = unpack_str(e, &src, nullptr);
			if (!len || !xtable_entry_ok(src, len))
				return -EPROTO;
			table[i] = static_cast<char *>(kmemdup(src, len, GFP_KERNEL));
			if (!table[i])
				return -ENOMEM;
		}
	}
	return unpack_nameX(e, AA_ARRAYEND, nullptr) && unpack_nameX(e, AA_STRUCTEND, nullptr) ? 0 : -EPROTO;
}

// The controlled resources and their hard limits.
bool unpack_rlimits(struct aa_ext *e, struct aa_profile *profile)
{
	if (!unpack_nameX(e, AA_STRUCT, "rlimits"))
		return true;
	u32 mask = 0;
	if (!unpack_u32(e, &mask, nullptr))
		return false;
	profile->rlimits.mask = mask;
	size_t size = unpack_array(e, nullptr);
	if (size > rlimits_max_entries)
		return false;
	for (size_t i = 0; i < size; i++) {
		u64 max = 0;
		if (!unpack_u64(e, &max, nullptr))
			return false;
		profile->rlimits.limits[aa_map_resource(static_cast<int>(i))].rlim_max = max;
	}
	return unpack_nameX(e, AA_ARRAYEND, nullptr) && unpack_nameX(e, AA_STRUCTEND, nullptr);
}

// Four capability words: allow, audit and quiet of one half, and a fourth
// word that is read and dropped (the kill set is never loaded).
bool unpack_cap_words(struct aa_ext *e, struct aa_profile *profile, int half)
{
	return unpack_u32(e, &profile->caps.allow.cap[half], nullptr) &&
	       unpack_u32(e, &profile->caps.audit.cap[half], nullptr) &&
	       unpack_u32(e, &profile->caps.quiet.cap[half], nullptr) && unpack_u32(e, nullptr, nullptr);
}

bool unpack_caps(struct aa_ext *e, struct aa_profile *profile)
{
	if (!unpack_cap_words(e, profile, 0))
		return false;
	if (unpack_nameX(e, AA_STRUCT, "caps64") &&
	    !(unpack_cap_words(e, profile, 1) && unpack_nameX(e, AA_STRUCTEND, nullptr)))
		return false;
	if (unpack_nameX(e, AA_STRUCT, "capsx") &&
	    !(unpack_u32(e, &profile->caps.extended.cap[0], nullptr) &&
	      unpack_u32(e, &profile->caps.extended.cap[1], nullptr) && unpack_nameX(e, AA_STRUCTEND, nullptr)))
		return false;
	return true;
}

bool unpack_flags(struct aa_ext *e, struct aa_profile *profile)
{
	u32 hat = 0, mode = 0, audit = 0;
	if (!unpack_nameX(e, AA_STRUCT, "flags") || !unpack_u32(e, &hat, nullptr) ||
	    !unpack_u32(e, &mode, nullptr) || !unpack_u32(e, &audit, nullptr) ||
	    !unpack_nameX(e, AA_STRUCTEND, nullptr))
		return false;
	if (hat & packed_flag_hat)
		profile->flags |= PFLAG_HAT;
	switch (mode_from_word(mode)) {
	case flags_mode::complain: profile->mode = APPARMOR_COMPLAIN; break;
	case flags_mode::kill: profile->mode = APPARMOR_KILL; break;
	case flags_mode::unconfined: profile->mode = APPARMOR_UNCONFINED; break;
	case flags_mode::enforce: profile->mode = APPARMOR_ENFORCE; break;
	}
	if (audit)
		profile->audit = AUDIT_ALL;
	return true;
}

// The class policy DFA and the start states of its classes. A structure
// whose blob is empty is refused: its class start states would be derived
// from no DFA.
int unpack_policydb(struct aa_ext *e, struct aa_profile *profile)
{
	if (!unpack_nameX(e, AA_STRUCT, "policydb"))
		return 0;
	struct aa_dfa *dfa = unpack_dfa(e);
	if (IS_ERR(dfa))
		return static_cast<int>(PTR_ERR(dfa));
	if (!dfa)
		return -EPROTO;
	profile->policy.dfa = dfa;
	u32 start = dfa_default_start;
	if (!unpack_u32(e, &start, "start"))
		start = dfa_default_start;
	profile->policy.start[0] = start;
	for (unsigned int c = policy_first_derived_class; c <= policy_last_class; c++)
		profile->policy.start[c] = aa_dfa_next(dfa, start, static_cast<char>(c));
	return unpack_nameX(e, AA_STRUCTEND, nullptr) ? 0 : -EPROTO;
}

// Reads the elements of one profile after its header. Returns 0 or the
// error that rejects it; the partial profile is the caller's to free.
int unpack_profile_body(struct aa_ext *e, struct aa_profile *profile)
{
	if (!unpack_strdup(e, &profile->rename, "rename") || !unpack_strdup(e, &profile->attach, "attach"))
		return -ENOMEM;

	struct aa_dfa *xmatch = unpack_dfa(e);
	if (IS_ERR(xmatch))
		return static_cast<int>(PTR_ERR(xmatch));
	profile->xmatch = xmatch;
	if (xmatch) {
		u32 len = 0;
		if (!unpack_u32(e, &len, nullptr))
			return -EPROTO;
		profile->xmatch_len = static_cast<int>(len);
	}

	if (!unpack_flags(e, profile))
		return -EPROTO;
	if (!unpack_u32(e, &profile->path_flags, "path_flags"))
		profile->path_flags = PATH_MEDIATE_DELETED;
	if (!unpack_caps(e, profile) || !unpack_rlimits(e, profile))
		return -EPROTO;
	if (int error = unpack_policydb(e, profile))
		return error;

	struct aa_dfa *file = unpack_dfa(e);
	if (IS_ERR(file))
		return static_cast<int>(PTR_ERR(file));
	profile->file.dfa = file;
	u32 start = dfa_default_start;
	profile->file.start = unpack_u32(e, &start, "dfa_start") ? start : dfa_default_start;

	if (int error = unpack_trans_table(e, profile))
		return error;
	return unpack_nameX(e, AA_STRUCTEND, nullptr) ? 0 : -EPROTO;
}

// One profile, or an error pointer after auditing the rejection.
struct aa_profile *unpack_profile(struct aa_ext *e)
{
	const char *name = nullptr;
	if (!unpack_nameX(e, AA_STRUCT, "profile") || !unpack_str(e, &name, nullptr)) {
		audit_iface(nullptr, name ? name : "unknown", "failed to unpack profile", e, -EPROTO);
		return ERR_PTR<struct aa_profile>(-EPROTO);
	}
	struct aa_profile *profile = aa_alloc_profile(name);
	if (!profile)
		return ERR_PTR<struct aa_profile>(-ENOMEM);
	int error = unpack_profile_body(e, profile);
	if (error) {
		// Running out of memory says nothing about the stream.
		if (error != -ENOMEM)
			audit_iface(profile, nullptr, "failed to unpack profile", e, error);
		aa_free_profile(profile);
		return ERR_PTR<struct aa_profile>(error);
	}
	return profile;
}

// The header in front of a profile: the interface version (required in
// the stream's first header, else 5 must be in force) and the namespace of
// the set, recorded once.
int verify_header(struct aa_ext *e, bool required, const char **ns)
{
	constexpr int error = -EPROTONOSUPPORT;
	if (!unpack_u32(e, &e->version, "version")) {
		if (required)
			return audit_iface(nullptr, nullptr, "invalid profile format", e, error);
		if (e->version != implicit_version)
			return audit_iface(nullptr, nullptr, "unsupported interface version", e, error);
	}
	const char *name = nullptr;
	if (unpack_str(e, &name, "namespace")) {
		if (*ns && strcmp(*ns, name) != 0)
			audit_iface(nullptr, nullptr, "invalid ns change", e, error);
		else if (!*ns)
			*ns = name;
	}
	return 0;
}

// Under paranoid load: every exec index of the file DFA's accept entries
// that names the transition table lies within it.
bool verify_xindex(int xindex, int table_size)
{
	if ((xindex & AA_X_TYPE_MASK) != AA_X_TABLE)
		return true;
	return (xindex & AA_X_INDEX_MASK) < table_size;
}

int verify_profile(struct aa_profile *profile, const struct aa_ext *e)
{
	struct aa_dfa *dfa = profile->file.dfa;
	if (!aa_param_paranoid_load || !dfa)
		return 0;
	u32 states = dfa->tables[AA_DFA_BASE]->td_lolen;
	for (u32 i = 0; i < states; i++) {
		u32 accept = aa_dfa_accept_of(dfa, i);
		int owner = aa_file_perm_rules::compute_perms(accept, 0, true).xindex;
		int other = aa_file_perm_rules::compute_perms(accept, 0, false).xindex;
		if (!verify_xindex(owner, profile->file.trans.size) || !verify_xindex(other, profile->file.trans.size))
			return audit_iface(profile, nullptr, "Invalid named transition", e, -EPROTO);
	}
	return 0;
}

} // namespace

int aa_audit_policy_writer(struct apparmor_audit_data *aad, gfp_t gfp, aa_audit_callback cb)
{
	// Without the module active the task's credentials carry no profile
	// of ours, and there is nothing to write the record against.
	struct aa_profile *profile = aa_initialized ? __aa_current_profile() : nullptr;
	if (!profile)
		return aad->error;
	struct common_audit_data sa = {};
	sa.type = LSM_AUDIT_DATA_NONE;
	sa.apparmor_audit_data = aad;
	return aa_audit(AUDIT_APPARMOR_STATUS, profile, gfp, &sa, cb);
}

extern "C" struct aa_load_ent *aa_load_ent_alloc(void)
{
	auto *ent = static_cast<struct aa_load_ent *>(kzalloc(sizeof(struct aa_load_ent), GFP_KERNEL));
	if (ent)
		INIT_LIST_HEAD(&ent->list);
	return ent;
}

extern "C" void aa_load_ent_free(struct aa_load_ent *ent)
{
	if (!ent)
		return;
	aa_put_profile(ent->rename);
	aa_put_profile(ent->old);
	aa_put_profile(ent->new_);
	kzfree(ent);
}

extern "C" int aa_unpack(void *udata, size_t size, struct list_head *lh, const char **ns)
{
	*ns = nullptr;
	auto *start = static_cast<char *>(udata);
	struct aa_ext e = {start, start + size, start, 0};
	int error = 0;
	while (bytes_left(&e)) {
		error = verify_header(&e, e.pos == e.start, ns);
		if (error)
			break;
		char *body = e.pos;
		struct aa_profile *profile = unpack_profile(&e);
		if (IS_ERR(profile)) {
			error = static_cast<int>(PTR_ERR(profile));
			break;
		}
		error = verify_profile(profile, &e);
		if (!error)
			error = aa_calc_profile_hash(profile, e.version, body, static_cast<u32>(e.pos - body));
		struct aa_load_ent *ent = error ? nullptr : aa_load_ent_alloc();
		if (!error && !ent)
			error = -ENOMEM;
		if (error) {
			aa_put_profile(profile);
			break;
		}
		ent->new_ = profile;
		list_add_tail(&ent->list, lh);
	}
	if (error) {
		struct aa_load_ent *ent, *tmp;
		list_for_each_entry_safe(ent, tmp, lh, list) {
			list_del_init(&ent->list);
			aa_load_ent_free(ent);
		}
	}
	return error;
}
