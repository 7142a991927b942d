// AppArmor domain transitions: the exec transition table of a profile's
// file rules, the exec hooks, change_hat and change_profile (domain.cpp).
#pragma once

#include <varno/types.h>

struct aa_profile;
struct list_head;
struct varno_binprm;

// The exec transition table: `size` names from the policy's "xtable". An
// entry is a profile name, or ':' namespace NUL profile (an empty profile
// meaning the current profile's name there); one starting with '@' is a
// variable reference and names no profile.
struct aa_domain {
	int size;
	char **table;
};

// The unsafe-word bit by which the exec hook asks for a secure
// environment (beside the LSM_UNSAFE_* bits).
inline constexpr int AA_SECURE_X_NEEDED = 0x8000;

// Most hat names one change_hat request carries.
inline constexpr int AA_CHANGE_HAT_MAX_NAMES = 16;

extern "C" {
int apparmor_bprm_set_creds(struct varno_binprm *bprm);
int apparmor_bprm_secureexec(struct varno_binprm *bprm);
void apparmor_bprm_committing_creds(struct varno_binprm *bprm);
void apparmor_bprm_committed_creds(struct varno_binprm *bprm);

// Enters the first of `count` hats found (or, with none, leaves the hat)
// under `token`; 0 or a negative error.
int aa_change_hat(const char *hats[], int count, u64 token, bool permtest);
// Changes to `fqname` in namespace `ns_name` now, or at the next exec when
// `onexec`; 0 or a negative error.
int aa_change_profile(const char *ns_name, const char *fqname, bool onexec, bool permtest);
// The profile of `head` (a list of profiles) that attaches to `name`: the
// attachment DFA with the longest literal prefix that grants exec, unless
// a profile not tried by its DFA is named exactly `name` first. Counted,
// or none.
struct aa_profile *find_attach(struct list_head *head, const char *name);
// Frees every entry of the table and the table.
void aa_free_domain_entries(struct aa_domain *domain);
}
