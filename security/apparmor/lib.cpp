// AppArmor's shared operations: mode names, fully qualified name
// splitting and information messages.
#include <varno/audit.h>
#include <varno/ctype.h>
#include <varno/lsm_audit.h>
#include <varno/printk.h>
#include <varno/string.h>

#include "apparmor.h"
#include "audit.h"
#include "lib.h"

constinit const char *const aa_profile_mode_names[] = {"enforce", "complain", "kill", "unconfined"};
static_assert(sizeof(aa_profile_mode_names) / sizeof(aa_profile_mode_names[0]) == APPARMOR_UNCONFINED + 1);

constinit const char *const aa_audit_mode_names[] = {"normal", "quiet_denied", "quiet", "noquiet", "all"};
static_assert(sizeof(aa_audit_mode_names) / sizeof(aa_audit_mode_names[0]) == AUDIT_ALL + 1);

extern "C" char *aa_split_fqname(char *fqname, char **ns_name)
{
	char *name = strim(fqname);
	*ns_name = nullptr;
	if (name[0] == ':') {
		char *split = strchr(&name[1], ':');
		*ns_name = skip_spaces(&name[1]);
		if (split) {
			// The ':' ending the namespace becomes its terminator.
			*split = 0;
			name = split + 1;
			if (name[0] == '/' && name[1] == '/')
				name += 2;
			name = skip_spaces(name);
		} else {
			name = nullptr;
		}
	}
	if (name && *name == 0)
		name = nullptr;
	return name;
}

extern "C" void aa_info_message(const char *str)
{
	if (audit_enabled) {
		aa_audit_record rec;
		rec.d.info = str;
		aa_audit_msg(AUDIT_APPARMOR_STATUS, &rec.sa, nullptr);
	}
	printk(KERN_INFO AA_PR_PREFIX "%s\n", str);
}
