// TOMOYO domain transitions: an execution checks "file execute" in the
// caller's domain, chooses the next domain by the granting entry's transit
// or the exception policy's transition controls (after aggregation of the
// program name), creates that domain when needed, attaches it to the new
// credentials, and checks every environment variable the program gets.
//
// Runs in the executing process inside the caller's read section of
// tomoyo_ss; only domain creation takes tomoyo_policy_lock.
#include <varno/binfmts.h>
#include <varno/cred.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/memory.h>
#include <varno/mm.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/rculist.h>
#include <varno/rwsem.h>
#include <varno/sched.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "common.h"
#include "domain_rules.h"

namespace rules = tomoyo_domain_rules;

namespace {

// The name of a namespace root shorter than this can become a domain.
static_assert(TOMOYO_MAX_DOMAINNAME_LEN < TOMOYO_EXEC_TMPSIZE);

bool tomoyo_check_env_acl(struct tomoyo_request_info *r, const struct tomoyo_acl_info *ptr)
{
	const auto *acl = tomoyo_entry_of<struct tomoyo_env_acl>(ptr);
	return tomoyo_path_matches_pattern(r->param.environ.name, acl->env);
}

int tomoyo_audit_env_log(struct tomoyo_request_info *r)
{
	return tomoyo_supervisor(r, "misc env %s\n", r->param.environ.name->name);
}

// Whether a transition control's domain part names the domain.
bool names_domain(const struct tomoyo_transition_control *ptr, const struct tomoyo_path_info *domainname)
{
	if (!ptr->domainname)
		return true;
	if (!ptr->is_last_name)
		return ptr->domainname == domainname;
	const char *last = strrchr(domainname->name, ' ');
	last = last ? last + 1 : domainname->name;
	return !strcmp(last, ptr->domainname->name);
}

// The first matching record of one kind of transition control.
bool transition_matches(struct list_head *list, u8 type, const struct tomoyo_path_info *domainname,
			const struct tomoyo_path_info *program)
{
	struct tomoyo_transition_control *ptr;
	list_for_each_entry_rcu(ptr, list, head.list) {
		if (ptr->head.is_deleted || ptr->type != type)
			continue;
		if (!names_domain(ptr, domainname))
			continue;
		if (ptr->program && tomoyo_pathcmp(ptr->program, program))
			continue;
		return true;
	}
	return false;
}

// The transition-control kind that decides, or TOMOYO_MAX_TRANSITION_TYPE.
u8 deciding_transition(const struct tomoyo_policy_namespace *ns, const struct tomoyo_path_info *domainname,
			  const struct tomoyo_path_info *program)
{
	auto *list = const_cast<struct list_head *>(&ns->policy_list[TOMOYO_ID_TRANSITION_CONTROL]);
	for (u8 type = 0; type < TOMOYO_MAX_TRANSITION_TYPE; type++) {
		if (!transition_matches(list, type, domainname, program))
			continue;
		// A "no_" kind that matches skips its positive twin.
		if (type == TOMOYO_TRANSITION_CONTROL_NO_RESET || type == TOMOYO_TRANSITION_CONTROL_NO_INITIALIZE) {
			type++;
			continue;
		}
		return type;
	}
	return TOMOYO_MAX_TRANSITION_TYPE;
}

// The program name, or the aggregated name of the first aggregator whose
// pattern covers it.
const struct tomoyo_path_info *aggregated(const struct tomoyo_policy_namespace *ns,
					  const struct tomoyo_path_info *program)
{
	struct tomoyo_aggregator *ptr;
	auto *list = const_cast<struct list_head *>(&ns->policy_list[TOMOYO_ID_AGGREGATOR]);
	list_for_each_entry_rcu(ptr, list, head.list) {
		if (ptr->head.is_deleted || !tomoyo_path_matches_pattern(program, ptr->original_name))
			continue;
		return ptr->aggregated_name;
	}
	return program;
}

// Whether name's first word is the namespace name of the caller's domain.
bool in_callers_namespace(const char *name)
{
	const char *ns_name = tomoyo_domain()->ns->name;
	const size_t len = strlen(ns_name);
	return !strncmp(name, ns_name, len) && (name[len] == ' ' || name[len] == '\0');
}

// Walks the argument pages and checks each environment variable's name.
int tomoyo_environ(struct tomoyo_execve *ee)
{
	struct tomoyo_request_info *r = &ee->r;
	struct varno_binprm *bprm = ee->bprm;
	r->type = TOMOYO_MAC_ENV;
	r->profile = r->domain->profile;
	r->mode = static_cast<u8>(tomoyo_get_mode(r->domain->ns, r->profile, TOMOYO_MAC_ENV));
	if (r->mode == TOMOYO_CONFIG_DISABLED || !bprm->envc)
		return 0;
	char *arg_ptr = static_cast<char *>(kzalloc(rules::ENV_BUFFER, GFP_NOFS));
	if (!arg_ptr)
		return r->mode == TOMOYO_CONFIG_ENFORCING ? -ENOMEM : 0;
	rules::env_decoder decoder{arg_ptr};
	unsigned long pos = bprm->p;
	unsigned long offset = pos % PAGE_SIZE;
	int argv_count = bprm->argc;
	int envp_count = bprm->envc;
	int error = -ENOMEM;
	while (error == -ENOMEM) {
		if (!tomoyo_dump_page(bprm, pos, &ee->dump))
			break;
		pos += PAGE_SIZE - offset;
		const char *data = ee->dump.data;
		while (argv_count && offset < PAGE_SIZE) {
			if (!data[offset++])
				argv_count--;
		}
		if (argv_count) {
			offset = 0;
			continue;
		}
		while (offset < PAGE_SIZE) {
			const unsigned char c = static_cast<unsigned char>(data[offset++]);
			if (c) {
				decoder.push(c);
				continue;
			}
			const char *name = decoder.finish();
			if (*name && tomoyo_env_perm(r, name)) {
				error = -EPERM;
				break;
			}
			if (!--envp_count) {
				error = 0;
				break;
			}
		}
		offset = 0;
	}
	kfree(arg_ptr);
	return r->mode == TOMOYO_CONFIG_ENFORCING ? error : 0;
}

// The audit record of a refused request in the domain, for learning tools.
void log_refused(struct tomoyo_request_info *r, const char *fmt, unsigned int value)
{
	r->granted = false;
	tomoyo_write_log(r, fmt, value);
}

} // namespace

extern "C" struct tomoyo_domain_info *tomoyo_assign_domain(const char *domainname, bool transit)
{
	struct tomoyo_domain_info *entry = tomoyo_find_domain(domainname);
	if (entry) {
		if (transit && tomoyo_policy_loaded && !entry->ns->profile_ptr[entry->profile])
			return nullptr;
		return entry;
	}
	if (strlen(domainname) >= TOMOYO_MAX_DOMAINNAME_LEN ||
	    !tomoyo_correct_domain(reinterpret_cast<const unsigned char *>(domainname)))
		return nullptr;
	// Processes never create domains in another namespace by executing.
	if (transit && !in_callers_namespace(domainname))
		return nullptr;
	struct tomoyo_domain_info e = {};
	e.ns = tomoyo_assign_namespace(domainname);
	if (!e.ns)
		return nullptr;
	if (transit) {
		const struct tomoyo_domain_info *domain = tomoyo_domain();
		e.profile = domain->profile;
		e.group = domain->group;
	}
	e.domainname = tomoyo_get_name(domainname);
	if (!e.domainname)
		return nullptr;
	bool created = false;
	{
		InterruptibleMutexGuard guard(tomoyo_policy_lock);
		if (!guard.error()) {
			entry = tomoyo_find_domain(domainname);
			if (!entry) {
				entry = static_cast<struct tomoyo_domain_info *>(tomoyo_commit_ok(&e, sizeof(e)));
				if (entry) {
					INIT_LIST_HEAD(&entry->acl_info_list);
					list_add_tail_rcu(&entry->list, &tomoyo_domain_list);
					created = true;
				}
			}
		}
	}
	// Committing cleared e, so this releases the name only when unused.
	tomoyo_put_name(e.domainname);
	if (entry && transit && created) {
		struct tomoyo_request_info r;
		tomoyo_init_request_info(&r, entry, TOMOYO_MAC_FILE_EXECUTE);
		log_refused(&r, "use_profile %u\n", entry->profile);
		log_refused(&r, "use_group %u\n", entry->group);
		tomoyo_update_stat(TOMOYO_STAT_POLICY_UPDATES);
	}
	return entry;
}

extern "C" int tomoyo_execute_permission(struct tomoyo_request_info *r, const struct tomoyo_path_info *filename)
{
	// The scan runs in every mode so that transits and matched patterns
	// work where execute checking is off.
	r->type = TOMOYO_MAC_FILE_EXECUTE;
	r->mode = static_cast<u8>(tomoyo_get_mode(r->domain->ns, r->profile, r->type));
	r->param_type = TOMOYO_TYPE_PATH_ACL;
	r->param.path.filename = filename;
	r->param.path.operation = TOMOYO_TYPE_EXECUTE;
	r->param.path.matched_path = nullptr;
	tomoyo_check_acl(r, tomoyo_check_path_acl);
	r->ee->transition = r->granted && r->matched_acl && r->matched_acl->cond ? r->matched_acl->cond->transit
										 : nullptr;
	if (r->mode == TOMOYO_CONFIG_DISABLED)
		return 0;
	return tomoyo_supervisor(r, "file %s %s\n", tomoyo_path_keyword[TOMOYO_TYPE_EXECUTE], filename->name);
}

extern "C" int tomoyo_env_perm(struct tomoyo_request_info *r, const char *env)
{
	if (!env || !*env)
		return 0;
	struct tomoyo_path_info environ = {};
	environ.name = env;
	tomoyo_fill_path_info(&environ);
	r->param_type = TOMOYO_TYPE_ENV_ACL;
	r->param.environ.name = &environ;
	return tomoyo_scan_and_report(r, tomoyo_check_env_acl, tomoyo_audit_env_log);
}

extern "C" bool tomoyo_dump_page(struct varno_binprm *bprm, unsigned long pos, struct tomoyo_page_dump *dump)
{
	if (!dump->data) {
		dump->data = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_NOFS));
		if (!dump->data)
			return false;
	}
	// The new program's address space is not yet anyone else's, but the
	// page walk and its faults still need its mmap_sem held for reading.
	if (!bprm->mm)
		return false;
	struct page *page;
	{
		ReadSemGuard mmap_hold(bprm->mm->mmap_sem);
		if (get_user_pages(current, bprm->mm, pos, 1, 0, 1, &page, nullptr) <= 0)
			return false;
	}
	if (page != dump->page) {
		const unsigned long offset = pos % PAGE_SIZE;
		const char *kaddr = static_cast<const char *>(page_address(page));
		memcpy(dump->data + offset, kaddr + offset, PAGE_SIZE - offset);
		dump->page = page;
	}
	put_page(page);
	return true;
}

namespace {

// The execution state, freed with its buffers.
struct ExecState {
	struct tomoyo_execve *ee = nullptr;
	ExecState() = default;
	ExecState(const ExecState &) = delete;
	ExecState &operator=(const ExecState &) = delete;
	~ExecState()
	{
		if (!ee)
			return;
		kfree(ee->tmp);
		kfree(ee->dump.data);
		kfree(ee);
	}
	bool allocate()
	{
		ee = static_cast<struct tomoyo_execve *>(kzalloc(sizeof(*ee), GFP_NOFS));
		if (!ee)
			return false;
		ee->tmp = static_cast<char *>(kzalloc(TOMOYO_EXEC_TMPSIZE, GFP_NOFS));
		return ee->tmp != nullptr;
	}
};

// Formats a domain name into the work buffer, cut to its size less two.
template <typename... Args>
void format_name(char *tmp, const char *fmt, Args... args)
{
	snprintf(tmp, TOMOYO_EXEC_TMPSIZE - 1, fmt, args...);
}

// Copies a domain name into the work buffer, cut to its size less one.
void copy_name(char *tmp, const char *name, size_t len)
{
	if (len > TOMOYO_EXEC_TMPSIZE - 1)
		len = TOMOYO_EXEC_TMPSIZE - 1;
	memcpy(tmp, name, len);
	tmp[len] = '\0';
}

enum class next_step : u8 { keep, build, reset, initialize, child };

} // namespace

extern "C" int tomoyo_find_next_domain(struct varno_binprm *bprm)
{
	struct tomoyo_domain_info *old_domain = tomoyo_domain();
	ExecState state;
	if (!state.allocate())
		return -ENOMEM;
	struct tomoyo_execve *ee = state.ee;
	tomoyo_init_request_info(&ee->r, nullptr, TOMOYO_MAC_FILE_EXECUTE);
	ee->r.ee = ee;
	ee->bprm = bprm;
	ee->r.obj = &ee->obj;
	ee->obj.path1 = &bprm->file->f_path;

	struct tomoyo_path_info exename = {};
	exename.name = tomoyo_realpath_nofollow(bprm->filename);
	struct tomoyo_domain_info *domain = nullptr;
	int retval = -ENOENT;
	bool reject_on_transition_failure = false;
	if (exename.name) {
		tomoyo_fill_path_info(&exename);
		const struct tomoyo_path_info *candidate;
		do {
			candidate = aggregated(old_domain->ns, &exename);
			retval = tomoyo_execute_permission(&ee->r, candidate);
		} while (retval == TOMOYO_RETRY_REQUEST);
		if (retval >= 0) {
			retval = 0;
			// One domain serves every program the granting pattern covers.
			if (ee->r.param.path.matched_path)
				candidate = ee->r.param.path.matched_path;
			const char *old_name = old_domain->domainname->name;
			next_step step;
			if (ee->transition) {
				reject_on_transition_failure = true;
				const char *word = ee->transition->name;
				switch (rules::classify_transit(word)) {
				case rules::transit::keep: step = next_step::keep; break;
				case rules::transit::child: step = next_step::child; break;
				case rules::transit::reset: step = next_step::reset; break;
				case rules::transit::initialize: step = next_step::initialize; break;
				case rules::transit::parent:
					copy_name(ee->tmp, old_name, rules::parent_length(old_name));
					step = next_step::build;
					break;
				case rules::transit::domain:
					copy_name(ee->tmp, word, strlen(word));
					step = next_step::build;
					break;
				default:
					format_name(ee->tmp, "%s %s", old_name, word);
					step = next_step::build;
					break;
				}
			} else {
				switch (deciding_transition(old_domain->ns, old_domain->domainname, candidate)) {
				case TOMOYO_TRANSITION_CONTROL_RESET: step = next_step::reset; break;
				case TOMOYO_TRANSITION_CONTROL_INITIALIZE: step = next_step::initialize; break;
				case TOMOYO_TRANSITION_CONTROL_KEEP: step = next_step::keep; break;
				default:
					// Before the policy is loaded the kernel's programs
					// stay in the kernel domain.
					step = old_domain == &tomoyo_kernel_domain && !tomoyo_policy_loaded ? next_step::keep
													     : next_step::child;
					break;
				}
			}
			switch (step) {
			case next_step::keep:
				domain = old_domain;
				break;
			case next_step::reset:
				format_name(ee->tmp, "<%s>", candidate->name);
				reject_on_transition_failure = true;
				break;
			case next_step::initialize:
				format_name(ee->tmp, "%s %s", old_domain->ns->name, candidate->name);
				break;
			case next_step::child:
				format_name(ee->tmp, "%s %s", old_name, candidate->name);
				break;
			case next_step::build:
				break;
			}
			if (!domain)
				domain = tomoyo_assign_domain(ee->tmp, true);
			if (domain) {
				retval = 0;
			} else if (reject_on_transition_failure) {
				pr_warn("ERROR: Domain '%s' not ready.\n", ee->tmp);
				retval = -ENOMEM;
			} else if (ee->r.mode == TOMOYO_CONFIG_ENFORCING) {
				retval = -ENOMEM;
			} else if (!old_domain->flags[TOMOYO_DIF_TRANSITION_FAILED]) {
				old_domain->flags[TOMOYO_DIF_TRANSITION_FAILED] = true;
				ee->r.granted = false;
				tomoyo_write_log(&ee->r, "%s", tomoyo_dif[TOMOYO_DIF_TRANSITION_FAILED]);
				pr_warn("ERROR: Domain '%s' not defined.\n", ee->tmp);
			}
		}
	}
	kfree(exename.name);
	if (!domain)
		domain = old_domain;
	atomic_inc(&domain->users);
	bprm->cred->security = domain;
	if (!retval) {
		ee->r.domain = domain;
		retval = tomoyo_environ(ee);
	}
	return retval;
}
