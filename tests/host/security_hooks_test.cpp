// The default answer of every security hook slot. The table, its defaults
// and security_fixup_ops are generated from security/hooks.tbl exactly as
// the kernel's are; each slot is called with empty arguments through a
// generated probe, the capability rules being stand-ins that say they were
// asked. What each slot must answer is written down here, independently of
// that list, so a slot whose default changes there fails here.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include <varno/errno.h>
#include <varno/security_name.h>

#include "security_hook_probe.h"

// The active table the generated wrappers read; these tests call slots only.
struct security_operations *security_ops;

namespace {

enum class Answer {
	Rule,              // asks the capability rule cap_<slot>
	Value,             // returns the value, writes nothing
	StoresZeroId,      // stores 0 in its output id, no result
	StoresZeroIdOk,    // stores 0 in its output id, returns 0
	NullBuffer,        // stores a null pointer in its output buffer, returns 0
	LeavesOutput,      // does nothing, its output untouched
	Nothing,           // no result, does nothing
};

struct Expect {
	Answer answer;
	int value; // what it returns, where it returns
};

// What a slot of each answer but Rule does: whether it returns (its
// value), how many outputs it has, how many it zeroes or nulls, and how
// many it writes; -1 where that is not looked at.
struct Effect {
	Answer answer;
	bool returns;
	int outputs, zeroed, nulled, written;
};

constexpr Effect effects[] = {
	{Answer::Value, true, -1, -1, -1, 0},
	{Answer::StoresZeroId, false, 1, 1, -1, 1},
	{Answer::StoresZeroIdOk, true, -1, 1, -1, 1},
	{Answer::NullBuffer, true, -1, -1, 1, 1},
	{Answer::LeavesOutput, false, 1, -1, -1, 0},
	{Answer::Nothing, false, -1, -1, -1, 0},
};

const Effect *effect_of(Answer answer)
{
	for (const Effect &f : effects)
		if (f.answer == answer)
			return &f;
	return nullptr;
}

// The slots whose default is the capability rule of the same name. The
// mount-options slot is among them: its rule (-EOPNOTSUPP when the options
// record holds any option, else 0) lives with the capability rules.
const char *const rule_slots[] = {
	"ptrace_access_check", "ptrace_traceme", "capget", "capset", "capable", "settime",
	"vm_enough_memory", "bprm_set_creds", "bprm_secureexec", "inode_setxattr",
	"inode_removexattr", "inode_need_killpriv", "inode_killpriv", "mmap_addr",
	"task_fix_setuid", "task_setnice", "task_setioprio", "task_setscheduler", "task_prctl",
	"sb_set_mnt_opts",
};

const char *const not_supported_slots[] = {
	"dentry_init_security", "inode_init_security", "inode_getsecurity",
	"inode_setsecurity", "inode_getsecctx", "secid_to_secctx",
};

const char *const void_slots[] = {
	"bprm_committing_creds", "bprm_committed_creds", "sb_free_security",
	"inode_free_security", "inode_post_setxattr", "file_free_security", "task_free",
	"cred_free", "cred_transfer", "task_to_inode", "msg_msg_free_security",
	"msg_queue_free_security", "shm_free_security", "sem_free_security", "d_instantiate",
	"release_secctx", "sk_free_security", "sk_clone_security", "sock_graft",
	"inet_csk_clone", "inet_conn_established", "secmark_refcount_inc",
	"secmark_refcount_dec", "req_classify_flow", "tun_dev_free_security", "skb_owned_by",
	"xfrm_policy_free_security", "xfrm_state_free_security", "key_free", "audit_rule_free",
};

struct Named {
	const char *slot;
	Expect expect;
};

const Named single_slots[] = {
	{"getprocattr", {Answer::Value, -EINVAL}},
	{"setprocattr", {Answer::Value, -EINVAL}},
	{"socket_getpeersec_stream", {Answer::Value, -ENOPROTOOPT}},
	{"socket_getpeersec_dgram", {Answer::Value, -ENOPROTOOPT}},
	{"xfrm_state_pol_flow_match", {Answer::Value, 1}},
	{"inode_getsecid", {Answer::StoresZeroId, 0}},
	{"ipc_getsecid", {Answer::StoresZeroId, 0}},
	{"task_getsecid", {Answer::StoresZeroId, 0}},
	{"secctx_to_secid", {Answer::StoresZeroIdOk, 0}},
	{"key_getsecurity", {Answer::NullBuffer, 0}},
	{"sk_getsecid", {Answer::LeavesOutput, 0}},
};

bool listed(const char *const *names, size_t count, const std::string &slot)
{
	for (size_t i = 0; i < count; i++)
		if (slot == names[i])
			return true;
	return false;
}

// Every slot not named above allows and keeps nothing.
Expect expected(const std::string &slot)
{
	if (listed(rule_slots, std::size(rule_slots), slot))
		return {Answer::Rule, 0};
	if (listed(not_supported_slots, std::size(not_supported_slots), slot))
		return {Answer::Value, -EOPNOTSUPP};
	if (listed(void_slots, std::size(void_slots), slot))
		return {Answer::Nothing, 0};
	for (const Named &n : single_slots)
		if (slot == n.slot)
			return n.expect;
	return {Answer::Value, 0};
}

int slot_index(const char *slot)
{
	for (int i = 0; i < SECURITY_HOOK_COUNT; i++)
		if (!strcmp(security_hook_names[i], slot))
			return i;
	return -1;
}

TEST(SecurityHookDefaults, EveryNameThisTestListsIsASlot)
{
	std::set<std::string> seen;
	auto check = [&](const char *slot) {
		EXPECT_GE(slot_index(slot), 0) << slot;
		EXPECT_TRUE(seen.insert(slot).second) << slot << " listed twice";
	};
	for (const char *s : rule_slots)
		check(s);
	for (const char *s : not_supported_slots)
		check(s);
	for (const char *s : void_slots)
		check(s);
	for (const Named &n : single_slots)
		check(n.slot);
}

TEST(SecurityHookDefaults, EachSlotGivesItsAnswer)
{
	EXPECT_STREQ(security_default_hooks.name, "default");
	for (int i = 0; i < SECURITY_HOOK_COUNT; i++) {
		const std::string slot = security_hook_names[i];
		SCOPED_TRACE(slot);
		const Expect e = expected(slot);
		const probe_result p = security_probe_slot(&security_default_hooks, i);
		ASSERT_GE(p.outputs, 0);
		if (e.answer == Answer::Rule) {
			ASSERT_NE(p.rule_asked, nullptr);
			EXPECT_EQ(slot, p.rule_asked);
			if (p.returns) {
				EXPECT_EQ(p.answer, probe_rule_answer(i));
			}
			EXPECT_EQ(p.written, 0);
			continue;
		}
		EXPECT_EQ(p.rule_asked, nullptr) << "asks " << p.rule_asked;
		const Effect *f = effect_of(e.answer);
		ASSERT_NE(f, nullptr);
		if (f->returns) {
			ASSERT_TRUE(p.returns);
			EXPECT_EQ(p.answer, e.value);
		} else {
			EXPECT_FALSE(p.returns);
		}
		auto count = [](const char *what, int got, int want) {
			if (want >= 0) {
				EXPECT_EQ(got, want) << what;
			}
		};
		count("outputs", p.outputs, f->outputs);
		count("zeroed", p.zeroed, f->zeroed);
		count("nulled", p.nulled, f->nulled);
		count("written", p.written, f->written);
	}
}

// An empty table is completed slot by slot with exactly the defaults.
TEST(SecurityHookDefaults, FixupFillsEveryEmptySlotWithItsDefault)
{
	security_operations ops{};
	security_fixup_ops(&ops);
	EXPECT_EQ(memcmp(reinterpret_cast<const char *>(&ops) + sizeof(ops.name),
			 reinterpret_cast<const char *>(&security_default_hooks) + sizeof(ops.name),
			 sizeof(ops) - sizeof(ops.name)),
		  0);
}

int module_syslog(int)
{
	return -EPERM;
}

void module_key_free(struct key *) {}

// A module's own slots stay; only the empty ones are filled.
TEST(SecurityHookDefaults, FixupKeepsTheModulesOwnSlots)
{
	security_operations ops{};
	ops.syslog = module_syslog;
	ops.key_free = module_key_free;
	security_fixup_ops(&ops);
	EXPECT_EQ(ops.syslog, module_syslog);
	EXPECT_EQ(ops.key_free, module_key_free);
	EXPECT_EQ(ops.capable, security_default_hooks.capable);
	EXPECT_EQ(security_probe_slot(&ops, slot_index("syslog")).answer, -EPERM);
	EXPECT_STREQ(security_probe_slot(&ops, slot_index("capable")).rule_asked, "capable");
}

// "security=" keeps ten characters: a longer word is cut and so names no
// module, never overruns the name buffer.
TEST(SecurityHooks, SecurityOptionCutAtTenCharacters)
{
	static_assert(SECURITY_NAME_MAX == 10);
	struct Case {
		const char *given;
		const char *kept;
	} cases[] = {
		{"apparmor", "apparmor"},
		{"", ""},
		{"abcdefghij", "abcdefghij"},
		{"abcdefghijk", "abcdefghij"},
		{"sevarno-with-a-long-tail", "sevarno-wi"},
	};
	for (const Case &c : cases) {
		char name[SECURITY_NAME_MAX + 2];
		memset(name, 'x', sizeof(name));
		security_cut_name(name, c.given, SECURITY_NAME_MAX);
		EXPECT_STREQ(name, c.kept) << c.given;
		EXPECT_EQ(name[SECURITY_NAME_MAX + 1], 'x') << c.given; // nothing written past the buffer
	}
}

} // namespace
