// The byte code of BER decoder programs: an opcode byte followed by its
// operands (a tag, an action number, a jump or loop target). The program
// generator in scripts/ and the decoder both take the numbers from here.
#pragma once

#include <varno/asn1.h>
#include <varno/types.h>

typedef int (*asn1_action_t)(void *context, size_t hdrlen, unsigned char tag,
			     const void *value, size_t vlen);

struct asn1_decoder {
	const unsigned char *machine;
	size_t machlen;
	const asn1_action_t *actions;
};

enum asn1_opcode : unsigned char {
	// Matching opcodes: bit 0x01 skip when there is no match, 0x02 call an
	// action, 0x04 jump, 0x08 any tag, 0x10 only if the previous match
	// failed.
	ASN1_OP_MATCH = 0x00,
	ASN1_OP_MATCH_OR_SKIP = 0x01,
	ASN1_OP_MATCH_ACT = 0x02,
	ASN1_OP_MATCH_ACT_OR_SKIP = 0x03,
	ASN1_OP_MATCH_JUMP = 0x04,
	ASN1_OP_MATCH_JUMP_OR_SKIP = 0x05,
	ASN1_OP_MATCH_ANY = 0x08,
	ASN1_OP_MATCH_ANY_ACT = 0x0a,
	ASN1_OP_COND_MATCH_OR_SKIP = 0x11,
	ASN1_OP_COND_MATCH_ACT_OR_SKIP = 0x13,
	ASN1_OP_COND_MATCH_JUMP_OR_SKIP = 0x15,
	ASN1_OP_COND_MATCH_ANY = 0x18,
	ASN1_OP_COND_MATCH_ANY_ACT = 0x1a,

	ASN1_OP_COND_FAIL = 0x1b,
	ASN1_OP_COMPLETE = 0x1c,
	ASN1_OP_ACT = 0x1d,
	ASN1_OP_RETURN = 0x1e,

	// End opcodes: bit 0x01 a SET, 0x02 a repeated (OF) element, 0x04 call
	// an action.
	ASN1_OP_END_SEQ = 0x20,
	ASN1_OP_END_SET = 0x21,
	ASN1_OP_END_SEQ_OF = 0x22,
	ASN1_OP_END_SET_OF = 0x23,
	ASN1_OP_END_SEQ_ACT = 0x24,
	ASN1_OP_END_SET_ACT = 0x25,
	ASN1_OP_END_SEQ_OF_ACT = 0x26,
	ASN1_OP_END_SET_OF_ACT = 0x27,

	ASN1_OP__NR
};

#define ASN1_OP_MATCH__SKIP 0x01
#define ASN1_OP_MATCH__ACT 0x02
#define ASN1_OP_MATCH__JUMP 0x04
#define ASN1_OP_MATCH__ANY 0x08
#define ASN1_OP_MATCH__COND 0x10
#define ASN1_OP_END__SET 0x01
#define ASN1_OP_END__OF 0x02
#define ASN1_OP_END__ACT 0x04

// Length of each instruction with its operands; 0 for reserved opcodes.
constexpr unsigned char asn1_op_lengths[ASN1_OP__NR] = {
	2, 2, 3, 3, 3, 3, 0, 0, // 0x00
	1, 0, 2, 0, 0, 0, 0, 0, // 0x08
	0, 2, 0, 3, 0, 3, 0, 0, // 0x10
	1, 0, 2, 1, 1, 2, 1, 0, // 0x18
	1, 1, 2, 2, 2, 2, 3, 3, // 0x20
};
static_assert(asn1_op_lengths[ASN1_OP_END_SET_OF_ACT] == 3 && asn1_op_lengths[ASN1_OP_RETURN] == 1);
