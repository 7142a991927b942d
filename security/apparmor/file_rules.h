// The arithmetic of AppArmor file rules, apart from paths and tasks: the
// request and permission bits, how a DFA accept state's two words decode
// into the permissions of the owner or of anyone else, the exec
// transition index, the letters a file record prints and the hard-link
// subset test. file.cpp and domain.cpp call these; host tests check them.
#pragma once

#include <varno/types.h>
#include <varno/uidgid.h>

// Request and permission bits (32-bit), shared by every AppArmor check.
inline constexpr u32 AA_MAY_EXEC = 0x1;
inline constexpr u32 AA_MAY_WRITE = 0x2;
inline constexpr u32 AA_MAY_READ = 0x4;
inline constexpr u32 AA_MAY_APPEND = 0x8;
inline constexpr u32 AA_MAY_CREATE = 0x10;
inline constexpr u32 AA_MAY_DELETE = 0x20;
inline constexpr u32 AA_MAY_META_WRITE = 0x40;
inline constexpr u32 AA_MAY_META_READ = 0x80;
inline constexpr u32 AA_MAY_CHMOD = 0x100;
inline constexpr u32 AA_MAY_CHOWN = 0x200;
inline constexpr u32 AA_MAY_LOCK = 0x400;
inline constexpr u32 AA_EXEC_MMAP = 0x800;
inline constexpr u32 AA_MAY_LINK = 0x1000;
inline constexpr u32 AA_MAY_ONEXEC = 0x40000000;
inline constexpr u32 AA_MAY_CHANGE_PROFILE = 0x80000000;
// Change hat shares the change-profile bit.
inline constexpr u32 AA_MAY_CHANGEHAT = AA_MAY_CHANGE_PROFILE;
// In a link rule the lock bit says the link must be a subset of its target.
inline constexpr u32 AA_LINK_SUBSET = AA_MAY_LOCK;
// The bits a file audit record prints.
inline constexpr u32 AA_AUDIT_FILE_MASK = 0x1FFF;

// The exec transition index: type in bits 10-11, table index in bits 0-9.
inline constexpr u16 AA_X_INDEX_MASK = 0x3FF;
inline constexpr u16 AA_X_TYPE_MASK = 0xC00;
inline constexpr u16 AA_X_NONE = 0;
inline constexpr u16 AA_X_NAME = 0x400;
inline constexpr u16 AA_X_TABLE = 0x800;
// Do not ask for a secure environment on this exec.
inline constexpr u16 AA_X_UNSAFE = 0x1000;
// Look the name up among the profile's children.
inline constexpr u16 AA_X_CHILD = 0x2000;
// With no target, stay in the current profile.
inline constexpr u16 AA_X_INHERIT = 0x4000;
// With no target, become unconfined.
inline constexpr u16 AA_X_UNCONFINED = 0x8000;

// The permissions one accept state grants the caller.
struct file_perms {
	u32 allow;
	u32 audit;
	u32 quiet;
	u32 kill;
	u16 xindex;
};

// What the owner test of a rule reads: the object's owner and file mode.
struct path_cond {
	kuid_t uid;
	umode_t mode;
};

namespace aa_file_perm_rules {

// Accept-word layout: two 14-bit halves (owner, other), then the two
// whole-word grants.
inline constexpr u32 ACCEPT_HALF_BITS = 14;
inline constexpr u32 ACCEPT_HALF_MASK = 0x3FFF;
inline constexpr u32 ACCEPT_ONEXEC = 1u << 30;
inline constexpr u32 ACCEPT_CHANGE_PROFILE = 1u << 31;

// Old-style permission bits (bits 0-6 of a half) to the request mask.
constexpr u32 map_old_perms(u32 old)
{
	u32 perms = old & (AA_MAY_EXEC | AA_MAY_WRITE | AA_MAY_READ | AA_MAY_APPEND);
	if (old & AA_MAY_READ)
		perms |= AA_MAY_META_READ;
	if (old & AA_MAY_WRITE)
		perms |= AA_MAY_META_WRITE | AA_MAY_CREATE | AA_MAY_DELETE | AA_MAY_CHMOD | AA_MAY_CHOWN;
	if (old & 0x10)
		perms |= AA_MAY_LINK;
	if (old & 0x20)
		perms |= AA_MAY_LOCK | AA_LINK_SUBSET;
	if (old & 0x40)
		perms |= AA_EXEC_MMAP;
	return perms;
}

// Old-style exec index (a 14-bit half) to the 16-bit transition index.
constexpr u16 map_old_xindex(u32 old)
{
	u16 index = 0;
	if (old & 0x100)
		index |= AA_X_UNSAFE;
	if (old & 0x200)
		index |= AA_X_INHERIT;
	if (old & 0x80)
		index |= AA_X_UNCONFINED;
	u32 type = (old >> 10) & 0xF;
	if (type == 1)
		index |= AA_X_UNCONFINED;
	else if (type == 2)
		index |= AA_X_NAME;
	else if (type == 3)
		index |= AA_X_NAME | AA_X_CHILD;
	else if (type >= 4)
		index |= AA_X_TABLE | ((type - 4) & AA_X_INDEX_MASK);
	return index;
}

// The permissions of one accept state (its accept and accept-2 words) for
// the object's owner or for anyone else. Meta read is always granted;
// on-exec and change-profile whoever owns the object; kill stays empty.
constexpr file_perms compute_perms(u32 accept, u32 accept2, bool owner)
{
	u32 shift = owner ? 0 : ACCEPT_HALF_BITS;
	u32 half = (accept >> shift) & ACCEPT_HALF_MASK;
	u32 audit2 = accept2 >> shift;
	file_perms perms = {};
	perms.allow = map_old_perms(half & 0x7F) | AA_MAY_META_READ;
	perms.audit = map_old_perms(audit2 & 0x7F);
	perms.quiet = map_old_perms((audit2 >> 7) & 0x7F);
	perms.xindex = map_old_xindex(half);
	if (accept & ACCEPT_ONEXEC)
		perms.allow |= AA_MAY_ONEXEC;
	if (accept & ACCEPT_CHANGE_PROFILE)
		perms.allow |= AA_MAY_CHANGE_PROFILE;
	return perms;
}

// The letters of a file record's masks, in print order, each once, with a
// terminating NUL; `str` holds at least 10 bytes.
constexpr void perm_mask_to_str(char *str, u32 mask)
{
	char *m = str;
	if (mask & AA_EXEC_MMAP)
		*m++ = 'm';
	if (mask & (AA_MAY_READ | AA_MAY_META_READ))
		*m++ = 'r';
	if (mask & (AA_MAY_WRITE | AA_MAY_META_WRITE | AA_MAY_CHMOD | AA_MAY_CHOWN))
		*m++ = 'w';
	else if (mask & AA_MAY_APPEND)
		*m++ = 'a';
	if (mask & AA_MAY_CREATE)
		*m++ = 'c';
	if (mask & AA_MAY_DELETE)
		*m++ = 'd';
	if (mask & AA_MAY_LINK)
		*m++ = 'l';
	if (mask & AA_MAY_LOCK)
		*m++ = 'k';
	if (mask & AA_MAY_EXEC)
		*m++ = 'x';
	*m = '\0';
}

// The exec index of a link is a subset of its target's: equal apart from
// the unsafe flag, and not unsafe where the target is safe.
constexpr bool xindex_is_subset(u16 link, u16 target)
{
	if ((link & ~AA_X_UNSAFE) != (target & ~AA_X_UNSAFE))
		return false;
	return !((link & AA_X_UNSAFE) && !(target & AA_X_UNSAFE));
}

// The subset step of the link rule once the pair carries the subset bit:
// cuts `link` to what the target allows (plus link) and returns the request
// to check against it.
constexpr u32 link_subset_request(file_perms &link, const file_perms &target)
{
	u32 request = link.allow & ~AA_MAY_LINK;
	u32 wider = link.allow & ~target.allow & AA_AUDIT_FILE_MASK;
	link.allow &= target.allow | AA_MAY_LINK;
	request |= wider;
	return request;
}

// Audit modes as the file record needs them.
enum class audit_choice { none, audit, kill, automatic };

// Which record a file decision makes and with which request bits: success
// keeps the audited bits (all with "all"); failure keeps the denied bits,
// drops quieted ones unless `noquiet` (audit mode noquiet or all) and is a
// kill record when a kill bit remains. `none` means no record.
constexpr audit_choice file_audit_choice(u32 &request, const file_perms &perms, int error, bool audit_all,
					 bool noquiet)
{
	if (error == 0) {
		if (!audit_all)
			request &= perms.audit;
		return request ? audit_choice::audit : audit_choice::none;
	}
	request &= ~perms.allow;
	audit_choice type = (request & perms.kill) ? audit_choice::kill : audit_choice::automatic;
	if (!noquiet)
		request &= ~perms.quiet;
	return request ? type : audit_choice::none;
}

} // namespace aa_file_perm_rules
