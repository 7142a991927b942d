// Evaluation of a conditional block's boolean expression: a postfix walk
// over a stack of COND_MAX_DEPTH values. Freestanding; the kernel's
// evaluate_cond_node and the host tests use it.
#pragma once

#include <varno/types.h>

// Term kinds.
inline constexpr u32 COND_BOOL = 1;
inline constexpr u32 COND_NOT = 2;
inline constexpr u32 COND_OR = 3;
inline constexpr u32 COND_AND = 4;
inline constexpr u32 COND_XOR = 5;
inline constexpr u32 COND_EQ = 6;
inline constexpr u32 COND_NEQ = 7;
inline constexpr u32 COND_LAST = COND_NEQ;

inline constexpr int COND_MAX_DEPTH = 10;

// Evaluates the terms reached from `first` by `next(term)`; `kind(term)`
// gives a term's kind and `state(term)` the state of a boolean term's
// boolean (negative when it names no boolean). Returns the bottom value of
// the stack (the first pushed), or -1 when the expression is malformed: a
// stack overflow or underflow, an unknown kind or boolean, or no terms at
// all.
template <typename Term, typename Next, typename Kind, typename State>
constexpr int cond_evaluate(Term first, Next next, Kind kind, State state)
{
	int stack[COND_MAX_DEPTH] = {};
	int sp = -1;
	for (Term t = first; t; t = next(t)) {
		switch (kind(t)) {
		case COND_BOOL:
			if (sp == COND_MAX_DEPTH - 1)
				return -1;
			stack[++sp] = state(t);
			if (stack[sp] < 0)
				return -1;
			break;
		case COND_NOT:
			if (sp < 0)
				return -1;
			stack[sp] = !stack[sp];
			break;
		case COND_OR:
		case COND_AND:
		case COND_XOR:
		case COND_EQ:
		case COND_NEQ: {
			if (sp < 1)
				return -1;
			int top = stack[sp--];
			int &val = stack[sp];
			switch (kind(t)) {
			case COND_OR: val |= top; break;
			case COND_AND: val &= top; break;
			case COND_XOR: val ^= top; break;
			case COND_EQ: val = val == top; break;
			default: val = val != top; break;
			}
			break;
		}
		default:
			return -1;
		}
	}
	return sp < 0 ? -1 : stack[0];
}

// A term as read from a policy file is acceptable: a known kind, and for a
// boolean term a value 1..nbools (no term's value may pass nbools).
enum class CondTermCheck {
	ok,
	unknown_operator,
	unknown_bool,
};

constexpr CondTermCheck cond_check_term(u32 kind, u32 value, u32 nbools)
{
	if (kind < COND_BOOL || kind > COND_LAST)
		return CondTermCheck::unknown_operator;
	if (value > nbools || (kind == COND_BOOL && value == 0))
		return CondTermCheck::unknown_bool;
	return CondTermCheck::ok;
}
