// Rewriting one jump-label site: a 5-byte jump to the other branch or the
// processor's preferred 5-byte NOP. A site that does not hold what its
// key's state says it holds means the tables are corrupt: stop.
#include <asm/alternative.h>
#include <varno/bug.h>
#include <varno/cpu.h>
#include <varno/jump_label.h>
#include <varno/mutex.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

constexpr u8 JMP_REL32 = 0xe9;
// What the compiler is told to emit at every site.
constexpr u8 default_nop[JUMP_LABEL_NOP_SIZE] = {0x0f, 0x1f, 0x44, 0x00, 0x00};

struct jump_code {
	u8 bytes[JUMP_LABEL_NOP_SIZE];
};

jump_code jump_to_target(const struct jump_entry *entry)
{
	jump_code c;
	c.bytes[0] = JMP_REL32;
	const s32 disp = static_cast<s32>(entry->target - (entry->code + JUMP_LABEL_NOP_SIZE));
	memcpy(c.bytes + 1, &disp, sizeof(disp));
	return c;
}

jump_code ideal_nop()
{
	jump_code c;
	memcpy(c.bytes, ideal_nops[NOP_ATOMIC5], JUMP_LABEL_NOP_SIZE);
	return c;
}

bool site_holds(const struct jump_entry *entry, const u8 *bytes)
{
	return memcmp(reinterpret_cast<const void *>(entry->code), bytes, JUMP_LABEL_NOP_SIZE) == 0;
}

[[noreturn]] void bug_at(const struct jump_entry *entry, int line)
{
	const auto *ip = reinterpret_cast<const u8 *>(entry->code);
	printk(KERN_WARNING "Unexpected op at %pS [%p] (%02x %02x %02x %02x %02x) %s:%d\n", ip, ip, ip[0],
	       ip[1], ip[2], ip[3], ip[4], "arch/x86/kernel/jump_label", line);
	BUG();
}

enum class StaticState { undecided, no_update, update };
StaticState static_state = StaticState::undecided;

} // namespace

extern "C" {

void arch_jump_label_transform(struct jump_entry *entry, enum jump_label_type type)
{
	OnlineCpusGuard cpus;
	MutexGuard guard(text_mutex);
	jump_code code;
	if (type == JUMP_LABEL_ENABLE) {
		if (!site_holds(entry, ideal_nops[NOP_ATOMIC5]))
			bug_at(entry, 64);
		code = jump_to_target(entry);
	} else {
		const jump_code jump = jump_to_target(entry);
		if (!site_holds(entry, jump.bytes))
			bug_at(entry, 85);
		code = ideal_nop();
	}
	text_poke_bp(reinterpret_cast<void *>(entry->code), code.bytes, JUMP_LABEL_NOP_SIZE,
		     reinterpret_cast<void *>(entry->code + JUMP_LABEL_NOP_SIZE));
}

// At start-up and for a module that is not running yet: the site still
// holds the compiler's NOP, and nothing else runs it.
void arch_jump_label_transform_static(struct jump_entry *entry, enum jump_label_type type)
{
	if (static_state == StaticState::undecided)
		static_state = memcmp(ideal_nops[NOP_ATOMIC5], default_nop, JUMP_LABEL_NOP_SIZE) == 0
				       ? StaticState::no_update
				       : StaticState::update;
	if (static_state == StaticState::no_update)
		return;
	jump_code code;
	if (type == JUMP_LABEL_ENABLE) {
		if (!site_holds(entry, default_nop))
			bug_at(entry, 56);
		code = jump_to_target(entry);
	} else {
		if (!site_holds(entry, default_nop))
			bug_at(entry, 79);
		code = ideal_nop();
	}
	text_poke_early(reinterpret_cast<void *>(entry->code), code.bytes, JUMP_LABEL_NOP_SIZE);
}

} // extern "C"
