// The BER decoder: an interpreter for the byte code that the program
// generator (scripts/asn1_compiler.py) makes from an ASN.1 grammar.
//
// The data come from outside (certificates, keys, signatures): every read
// is checked against the end of the current element first, every loop of
// the program must consume data, and nothing is allocated.
#include <varno/asn1_decoder.h>
#include <varno/dynamic_debug.h>
#include <varno/errno.h>
#include <varno/printk.h>

namespace {

constexpr size_t max_data_length = 65535;
constexpr unsigned cons_stack_depth = 10;
constexpr unsigned jump_stack_depth = 10;

// Decoder flags.
constexpr unsigned char flag_indefinite_length = 0x01;
constexpr unsigned char flag_matched = 0x02;
constexpr unsigned char flag_cons = 0x20; // the instruction's constructed bit

// One open constructed element.
struct cons_level {
	u16 value_start;
	u16 enclosing_end;  // data end of the level around this one
	u8 hdrlen;
	bool indefinite;    // ended by two zero bytes after its contents
	u16 loop_position;  // data position at the last pass through its end
};

// Finds the end of an indefinite-length element whose contents start at
// *dp, searching no further than datalen. On success *dp is past the
// end-of-contents bytes and *len the length of the contents.
int find_indefinite_length(const unsigned char *data, size_t datalen, size_t *dp, size_t *len,
			   const char **errmsg)
{
	size_t pos = *dp, start = pos;
	unsigned level = 1;

	for (;;) {
		if (datalen - pos < 2) {
			*errmsg = pos == datalen ? "Missing EOC in indefinite len cons"
						 : "Data overrun error";
			return -EBADMSG;
		}
		unsigned char tag = data[pos++];
		if (tag == 0) {
			if (data[pos++] != 0) {
				*errmsg = "Invalid length EOC";
				return -EBADMSG;
			}
			if (--level == 0) {
				*len = pos - 2 - start;
				*dp = pos;
				return 0;
			}
			continue;
		}
		if ((tag & ASN1_TAG_NUMBER_BITS) == ASN1_LONG_TAG) {
			// Long-form tag numbers end with a byte whose top bit is clear.
			do {
				if (pos >= datalen) {
					*errmsg = "Data overrun error";
					return -EBADMSG;
				}
			} while (data[pos++] & 0x80);
			if (pos >= datalen) {
				*errmsg = "Data overrun error";
				return -EBADMSG;
			}
		}
		size_t n = data[pos++];
		if (n < 0x80) {
			if (n > datalen - pos) {
				*errmsg = "Data overrun error";
				return -EBADMSG;
			}
			pos += n;
			continue;
		}
		if (n == ASN1_INDEFINITE_LENGTH) {
			if (!(tag & ASN1_CONS_BIT)) {
				*errmsg = "Indefinite len primitive not permitted";
				return -EBADMSG;
			}
			level++;
			continue;
		}
		n -= 0x80;
		if (n > 7) {
			*errmsg = "Unsupported length";
			return -EBADMSG;
		}
		if (n > datalen - pos) {
			*errmsg = "Data overrun error";
			return -EBADMSG;
		}
		size_t vlen = 0;
		for (; n > 0; n--) {
			vlen = (vlen << 8) | data[pos++];
			if (vlen > datalen)
				break; // too long in any case; checked below
		}
		if (n > 0 || vlen > datalen - pos) {
			*errmsg = "Data overrun error";
			return -EBADMSG;
		}
		pos += vlen;
	}
}

} // namespace

extern "C" int asn1_ber_decoder(const struct asn1_decoder *decoder, void *context,
				const unsigned char *data, size_t datalen)
{
	const unsigned char *machine = decoder->machine;
	const asn1_action_t *actions = decoder->actions;
	const size_t machlen = decoder->machlen;
	cons_level cons[cons_stack_depth];
	unsigned char jumps[jump_stack_depth];
	unsigned csp = 0, jsp = 0;
	unsigned char flags = 0, tag = 0, optag = 0, op;
	size_t pc = 0, dp = 0, tdp = 0, len = 0, hdr = 0;
	const char *errmsg;
	int ret;

	if (datalen > max_data_length)
		return -EMSGSIZE;

next_op:
	dynamic_pr_debug("next_op: pc=\033[32m%zu\033[m/%zu dp=\033[33m%zu\033[m/%zu C=%d J=%d\n",
			 pc, machlen, dp, datalen, csp, jsp);
	if (pc >= machlen) {
		errmsg = "Machine overrun error";
		goto error;
	}
	op = machine[pc];
	if (op >= ASN1_OP__NR || asn1_op_lengths[op] == 0)
		goto reserved;
	if (asn1_op_lengths[op] > machlen - pc) {
		errmsg = "Machine overrun error";
		goto error;
	}

	if (op <= ASN1_OP_COND_MATCH_ANY_ACT) {
		// Conditional matches are skipped after a successful match;
		// optional ones when this level has no data left.
		if (((op & ASN1_OP_MATCH__COND) && (flags & flag_matched)) ||
		    ((op & ASN1_OP_MATCH__SKIP) && dp == datalen)) {
			pc += asn1_op_lengths[op];
			goto next_op;
		}

		flags = 0;
		hdr = 2;
		if (datalen - dp < 2) {
			errmsg = "Data overrun error";
			goto error;
		}
		tag = data[dp++];
		if ((tag & ASN1_TAG_NUMBER_BITS) == ASN1_LONG_TAG) {
			errmsg = "Long tag not supported";
			goto error;
		}

		if (op & ASN1_OP_MATCH__ANY) {
			dynamic_pr_debug("- any %02x\n", tag);
		} else {
			optag = machine[pc + 1];
			unsigned char diff = optag ^ tag;
			// A primitive expectation accepts either form of its tag; a
			// constructed one demands the constructed form.
			if (!(optag & ASN1_CONS_BIT))
				diff &= ~ASN1_CONS_BIT;
			dynamic_pr_debug("- match? %02x %02x %02x\n", diff, tag, optag);
			if (diff != 0) {
				if (op & ASN1_OP_MATCH__SKIP) {
					dp--;
					pc += asn1_op_lengths[op];
					goto next_op;
				}
				errmsg = "Unexpected tag";
				goto error;
			}
			flags |= optag & flag_cons;
		}
		flags |= flag_matched;

		len = data[dp++];
		if (len == ASN1_INDEFINITE_LENGTH) {
			if (!(tag & ASN1_CONS_BIT)) {
				errmsg = "Indefinite len primitive not permitted";
				goto error;
			}
			flags |= flag_indefinite_length;
			// The end is found now, so that the contents and the action
			// see the element's true extent and nothing inside it can run
			// past its end-of-contents.
			size_t end = dp;
			ret = find_indefinite_length(data, datalen, &end, &len, &errmsg);
			if (ret < 0)
				goto error;
		} else if (len > 0x80) {
			size_t n = len - 0x80;
			if (n > 2) {
				errmsg = "Unsupported length";
				goto error;
			}
			if (n > datalen - dp) {
				errmsg = "Data overrun error";
				goto error;
			}
			hdr += n;
			for (len = 0; n > 0; n--)
				len = (len << 8) | data[dp++];
		}
		if (len > datalen - dp) {
			errmsg = "Data overrun error";
			goto error;
		}
		dynamic_pr_debug("- TAG: %02x %zu%s\n", tag, len, (flags & flag_cons) ? " CONS" : "");
		tdp = dp;

		if (flags & flag_cons) {
			if (csp >= cons_stack_depth) {
				errmsg = "Cons stack overflow";
				goto error;
			}
			cons[csp] = {static_cast<u16>(dp), static_cast<u16>(datalen),
				     static_cast<u8>(hdr),
				     static_cast<bool>(flags & flag_indefinite_length),
				     static_cast<u16>(dp)};
			csp++;
			datalen = dp + len;
		}
	}

	switch (op) {
	case ASN1_OP_MATCH_ACT:
	case ASN1_OP_MATCH_ACT_OR_SKIP:
	case ASN1_OP_COND_MATCH_ACT_OR_SKIP:
		ret = actions[machine[pc + 2]](context, hdr, tag, data + dp, len);
		if (ret < 0)
			return ret;
		goto skip_data;
	case ASN1_OP_MATCH_ANY_ACT:
	case ASN1_OP_COND_MATCH_ANY_ACT:
		ret = actions[machine[pc + 1]](context, hdr, tag, data + dp, len);
		if (ret < 0)
			return ret;
		goto skip_data;
	case ASN1_OP_MATCH:
	case ASN1_OP_MATCH_OR_SKIP:
	case ASN1_OP_MATCH_ANY:
	case ASN1_OP_COND_MATCH_OR_SKIP:
	case ASN1_OP_COND_MATCH_ANY:
	skip_data:
		if (!(flags & flag_cons)) {
			dp += len;
			if (flags & flag_indefinite_length)
				dp += 2; // its end-of-contents
			dynamic_pr_debug("- LEAF: %zu\n", len);
		}
		pc += asn1_op_lengths[op];
		goto next_op;

	case ASN1_OP_MATCH_JUMP:
	case ASN1_OP_MATCH_JUMP_OR_SKIP:
	case ASN1_OP_COND_MATCH_JUMP_OR_SKIP:
		dynamic_pr_debug("- MATCH_JUMP\n");
		if (jsp >= jump_stack_depth) {
			errmsg = "Jump stack overflow";
			goto error;
		}
		if (!(flags & flag_cons)) {
			// A subroutine works on the contents of a constructed element;
			// anything else is a broken program.
			errmsg = "Jump to a primitive element";
			goto error;
		}
		// Return addresses and targets are single bytes.
		if (pc + asn1_op_lengths[op] > 0xff) {
			errmsg = "Machine overrun error";
			goto error;
		}
		jumps[jsp++] = static_cast<unsigned char>(pc + asn1_op_lengths[op]);
		pc = machine[pc + 2];
		goto next_op;

	case ASN1_OP_COND_FAIL:
		if (!(flags & flag_matched)) {
			errmsg = "Unexpected tag";
			goto error;
		}
		pc += asn1_op_lengths[op];
		goto next_op;

	case ASN1_OP_COMPLETE:
		if (jsp != 0 || csp != 0) {
			pr_err("ASN.1 decoder error: Stacks not empty at completion (%u, %u)\n", jsp, csp);
			return -EBADMSG;
		}
		return 0;

	case ASN1_OP_ACT:
		actions[machine[pc + 1]](context, hdr, tag, data + tdp, len);
		pc += asn1_op_lengths[op];
		goto next_op;

	case ASN1_OP_RETURN:
		if (jsp == 0) {
			errmsg = "Jump stack underflow";
			goto error;
		}
		pc = jumps[--jsp];
		goto next_op;

	case ASN1_OP_END_SEQ:
	case ASN1_OP_END_SET:
	case ASN1_OP_END_SEQ_OF:
	case ASN1_OP_END_SET_OF:
	case ASN1_OP_END_SEQ_ACT:
	case ASN1_OP_END_SET_ACT:
	case ASN1_OP_END_SEQ_OF_ACT:
	case ASN1_OP_END_SET_OF_ACT: {
		if ((op & ASN1_OP_END__SET) && !(flags & flag_matched)) {
			errmsg = "Unexpected tag";
			goto error;
		}
		if (csp == 0) {
			errmsg = "Cons stack underflow";
			goto error;
		}
		cons_level &level = cons[csp - 1];
		dynamic_pr_debug("- end cons t=%zu dp=%zu l=%zu/%zu\n", size_t(level.value_start), dp,
				 len, datalen);
		if (dp < datalen) {
			if (!(op & ASN1_OP_END__OF)) {
				errmsg = level.indefinite ? "Missing EOC in indefinite len cons"
							  : "Cons length error";
				goto error;
			}
			// Another member. A pass that consumed nothing would repeat
			// for ever.
			if (dp == level.loop_position) {
				errmsg = "Cons length error";
				goto error;
			}
			level.loop_position = static_cast<u16>(dp);
			pc = machine[pc + 1];
			dynamic_pr_debug("- continue\n");
			goto next_op;
		}
		if (dp != datalen) {
			errmsg = "Cons length error";
			goto error;
		}
		csp--;
		len = dp - level.value_start;
		if (level.indefinite)
			dp += 2; // checked to be the end-of-contents when it was found
		datalen = level.enclosing_end;
		dynamic_pr_debug("- cons len l=%zu d=%zu\n", len, dp);
		if (op & ASN1_OP_END__ACT) {
			unsigned char act = (op & ASN1_OP_END__OF) ? machine[pc + 2] : machine[pc + 1];
			actions[act](context, level.hdrlen, 0, data + level.value_start, len);
		}
		pc += asn1_op_lengths[op];
		goto next_op;
	}

	default:
		break;
	}

reserved:
	pr_err("ASN.1 decoder error: Found reserved opcode (%u)\n", op);
	return -EBADMSG;

error:
	dynamic_pr_debug("\nASN1: %s [m=%zu d=%zu ot=%02x t=%02x l=%zu]\n", errmsg, pc, dp, optag, tag,
			 len);
	return -EBADMSG;
}
