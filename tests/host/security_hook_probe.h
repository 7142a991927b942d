// One call of one security hook slot with empty arguments, and what came of
// it (the calls themselves are generated from security/hooks.tbl).
#pragma once

#include "kapi.h"

#include "kapi_rename_on.h"
#include <generated/security_hooks.h>
#include "kapi_rename_off.h"

struct probe_result {
	bool returns;           // the slot has a result
	int answer;             // that result
	int outputs;            // output places the slot was handed (-1: no such slot)
	int written;            // of those, how many it changed
	int zeroed;             // ... to a zero id or length
	int nulled;             // ... to a null pointer
	const char *rule_asked; // the capability rule it called, if any
};

// What the stand-in of the capability rule of slot number slot answers: a
// value no neutral answer has, so a slot wired to another slot's rule shows.
constexpr int probe_rule_answer(int slot)
{
	return -1000 - slot;
}

probe_result security_probe_slot(const struct security_operations *ops, int slot);
