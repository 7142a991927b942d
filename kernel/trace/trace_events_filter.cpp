// The event filter language: the parser from text to a postfix list, the
// compiler from that list to a tree of predicates, the predicate and
// string-matching functions, and the walk that evaluates a record.
//
// Compiling runs under event_mutex (held by every caller in the kernel);
// evaluation runs in probes without locks and reads only a filter whose
// root has been published.
#include <varno/bug.h>
#include <varno/compiler.h>
#include <varno/ctype.h>
#include <varno/errno.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/printk.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include "trace_events_filter.h"

namespace {

constexpr struct filter_op filter_ops[] = {
	{OP_OR, "||", 1},     {OP_AND, "&&", 2}, {OP_GLOB, "~", 4}, {OP_NE, "!=", 4},
	{OP_EQ, "==", 4},     {OP_LT, "<", 5},	 {OP_LE, "<=", 5},  {OP_GT, ">", 5},
	{OP_GE, ">=", 5},     {OP_BAND, "&", 6}, {OP_NONE, "OP_NONE", 0}, {OP_OPEN_PAREN, "(", 0},
};
static_assert(filter_ops[OP_NONE].id == OP_NONE && filter_ops[OP_OPEN_PAREN].id == OP_OPEN_PAREN);

constexpr size_t PAGE_BYTES = 4096;

} // namespace

extern "C" const char *const err_text[] = {
	"No error",
	"Invalid operator",
	"Unbalanced parens",
	"Too many operands",
	"Operand too long",
	"Field not found",
	"Illegal operation for field type",
	"Illegal integer value",
	"Couldn't find or set field in one of a subsystem's events",
	"Too many terms in predicate expression",
	"Missing field name and/or value",
	"Meaningless filter expression",
	"Only 'ip' field is supported for function trace",
};
static_assert(sizeof(err_text) / sizeof(err_text[0]) == FILT_ERR_IP_FIELD_ONLY + 1);

// ---- Predicate functions ----------------------------------------------------------

namespace {

template <typename T>
T field_value(struct filter_pred *pred, void *event)
{
	T v;
	__builtin_memcpy(&v, static_cast<char *>(event) + pred->offset, sizeof(T));
	return v;
}

// Equality with the value cut to the field's width, inverted by `not_`.
template <typename T>
int filter_pred_eq(struct filter_pred *pred, void *event)
{
	const T v = field_value<T>(pred, event);
	return (v == static_cast<T>(pred->val)) ^ pred->not_;
}

// The ordered comparisons and "&"; `not_` is not used.
template <typename T>
int filter_pred_ordered(struct filter_pred *pred, void *event)
{
	const T v = field_value<T>(pred, event);
	const T val = static_cast<T>(pred->val);
	switch (pred->op) {
	case OP_LT:
		return v < val;
	case OP_LE:
		return v <= val;
	case OP_GT:
		return v > val;
	case OP_GE:
		return v >= val;
	case OP_BAND:
		return (v & val) != 0;
	default:
		return 0;
	}
}

// A string held in a fixed array: the region is the string up to its
// NUL, never more than the array.
int filter_pred_string(struct filter_pred *pred, void *event)
{
	char *addr = static_cast<char *>(event) + pred->offset;
	const int len = static_cast<int>(strnlen(addr, static_cast<size_t>(pred->regex.field_len)));
	const int match = pred->regex.match(addr, &pred->regex, len + 1);
	return match ^ pred->not_;
}

// A string after the fixed part, found through its location word.
int filter_pred_strloc(struct filter_pred *pred, void *event)
{
	const u32 str_item = field_value<u32>(pred, event);
	const int str_loc = static_cast<int>(str_item & 0xffff);
	const int str_len = static_cast<int>(str_item >> 16);
	char *addr = static_cast<char *>(event) + str_loc;
	const int match = pred->regex.match(addr, &pred->regex, str_len);
	return match ^ pred->not_;
}

// A field holding a pointer to the string.
int filter_pred_pchar(struct filter_pred *pred, void *event)
{
	char *addr = field_value<char *>(pred, event);
	if (!addr)
		return pred->not_;
	const int len = static_cast<int>(strlen(addr)) + 1;
	const int match = pred->regex.match(addr, &pred->regex, len);
	return match ^ pred->not_;
}

int filter_pred_none(struct filter_pred *, void *) { return 0; }

filter_pred_fn_t select_comparison_fn(int op, int field_size, int field_is_signed)
{
	if (op == OP_EQ || op == OP_NE) {
		switch (field_size) {
		case 8:
			return filter_pred_eq<u64>;
		case 4:
			return filter_pred_eq<u32>;
		case 2:
			return filter_pred_eq<u16>;
		case 1:
			return filter_pred_eq<u8>;
		}
		return nullptr;
	}
	switch (field_size) {
	case 8:
		return field_is_signed ? filter_pred_ordered<s64> : filter_pred_ordered<u64>;
	case 4:
		return field_is_signed ? filter_pred_ordered<s32> : filter_pred_ordered<u32>;
	case 2:
		return field_is_signed ? filter_pred_ordered<s16> : filter_pred_ordered<u16>;
	case 1:
		return field_is_signed ? filter_pred_ordered<s8> : filter_pred_ordered<u8>;
	}
	return nullptr;
}

bool is_string_field(struct ftrace_event_field *field)
{
	return field->filter_type == FILTER_DYN_STRING || field->filter_type == FILTER_STATIC_STRING ||
	       field->filter_type == FILTER_PTR_STRING;
}

bool is_function_field(struct ftrace_event_field *field) { return field->filter_type == FILTER_TRACE_FN; }

} // namespace

// ---- String matchers ----------------------------------------------------------------

extern "C" int regex_match_full(char *str, struct regex *r, int len)
{
	return strncmp(str, r->pattern, static_cast<size_t>(len)) == 0;
}

extern "C" int regex_match_front(char *str, struct regex *r, int)
{
	return strncmp(str, r->pattern, static_cast<size_t>(r->len)) == 0;
}

extern "C" int regex_match_middle(char *str, struct regex *r, int len)
{
	return strnstr(str, r->pattern, static_cast<size_t>(len)) != nullptr;
}

extern "C" int regex_match_end(char *str, struct regex *r, int len)
{
	const int strlen_ = len - 1;
	return strlen_ >= r->len && memcmp(str + strlen_ - r->len, r->pattern, static_cast<size_t>(r->len)) == 0;
}

// ---- The tree walk ----------------------------------------------------------------------

extern "C" int walk_pred_tree(struct filter_pred *preds, struct filter_pred *root, filter_pred_walkcb_t cb,
			      void *data)
{
	if (!preds)
		return -EINVAL;
	struct filter_pred *pred = root;
	enum move_type move = MOVE_DOWN;
	for (;;) {
		int err = 0;
		const int ret = cb(move, pred, &err, data);
		if (ret == WALK_PRED_ABORT)
			return err;
		bool to_parent = ret == WALK_PRED_PARENT;
		if (!to_parent) {
			switch (move) {
			case MOVE_DOWN:
				if (pred->left != FILTER_PRED_INVALID) {
					pred = &preds[pred->left];
					continue;
				}
				to_parent = true;
				break;
			case MOVE_UP_FROM_LEFT:
				pred = &preds[pred->right];
				move = MOVE_DOWN;
				continue;
			case MOVE_UP_FROM_RIGHT:
				to_parent = true;
				break;
			}
		}
		if (pred == root)
			return 0;
		move = (pred->parent & FILTER_PRED_IS_RIGHT) ? MOVE_UP_FROM_RIGHT : MOVE_UP_FROM_LEFT;
		pred = &preds[pred->parent & ~FILTER_PRED_IS_RIGHT];
	}
}

// ---- Evaluation ------------------------------------------------------------------------

namespace {

// A folded node: its leaves in order, stopping at the first that decides.
int process_ops(struct filter_pred *preds, struct filter_pred *op, void *rec)
{
	int match = 0;
	const int type = op->op == OP_OR;
	for (u64 i = 0; i < op->val; i++) {
		struct filter_pred *pred = &preds[op->ops[i]];
		if (!WARN_ON_ONCE(!pred->fn))
			match = pred->fn(pred, rec);
		if (!!match == type)
			break;
	}
	return match;
}

struct filter_match_preds_data {
	struct filter_pred *preds;
	int match;
	void *rec;
};

int filter_match_preds_cb(enum move_type move, struct filter_pred *pred, int *, void *data)
{
	auto *d = static_cast<struct filter_match_preds_data *>(data);
	switch (move) {
	case MOVE_DOWN:
		if (pred->left != FILTER_PRED_INVALID) {
			if (!pred->ops)
				return WALK_PRED_DEFAULT;
			d->match = process_ops(d->preds, pred, d->rec);
		} else if (!WARN_ON_ONCE(!pred->fn)) {
			d->match = pred->fn(pred, d->rec);
		}
		return WALK_PRED_PARENT;
	case MOVE_UP_FROM_LEFT:
		// Short circuit: true under OR, false under AND decides.
		if (!!d->match == (pred->op == OP_OR))
			return WALK_PRED_PARENT;
		break;
	case MOVE_UP_FROM_RIGHT:
		break;
	}
	return WALK_PRED_DEFAULT;
}

} // namespace

extern "C" int filter_match_preds(struct event_filter *filter, void *rec)
{
	if (!filter)
		return 1;
	const int n_preds = READ_ONCE(filter->n_preds);
	if (!n_preds)
		return 1;
	struct filter_pred *root = READ_ONCE(filter->root);
	if (!root)
		return 1;
	struct filter_match_preds_data data = {.preds = READ_ONCE(filter->preds), .match = 0, .rec = rec};
	const int ret = walk_pred_tree(data.preds, root, filter_match_preds_cb, &data);
	WARN_ON(ret);
	return data.match;
}

// ---- Parsing ----------------------------------------------------------------------------

namespace {

void parse_error(struct filter_parse_state *ps, int err, int pos)
{
	ps->lasterr = err;
	ps->lasterr_pos = pos;
}

int filter_opstack_push(struct filter_parse_state *ps, int op)
{
	auto *opstack_op = static_cast<struct opstack_op *>(kmalloc(sizeof(struct opstack_op), GFP_KERNEL));
	if (!opstack_op)
		return -ENOMEM;
	opstack_op->op = op;
	list_add(&opstack_op->list, &ps->opstack);
	return 0;
}

bool filter_opstack_empty(struct filter_parse_state *ps) { return list_empty(&ps->opstack); }

int filter_opstack_top(struct filter_parse_state *ps)
{
	if (filter_opstack_empty(ps))
		return OP_NONE;
	return list_first_entry(&ps->opstack, struct opstack_op, list)->op;
}

int filter_opstack_pop(struct filter_parse_state *ps)
{
	if (filter_opstack_empty(ps))
		return OP_NONE;
	struct opstack_op *opstack_op = list_first_entry(&ps->opstack, struct opstack_op, list);
	const int op = opstack_op->op;
	list_del(&opstack_op->list);
	kfree(opstack_op);
	return op;
}

void filter_opstack_clear(struct filter_parse_state *ps)
{
	while (!filter_opstack_empty(ps))
		filter_opstack_pop(ps);
}

int postfix_append_operand(struct filter_parse_state *ps, const char *operand)
{
	auto *elt = static_cast<struct postfix_elt *>(kmalloc(sizeof(struct postfix_elt), GFP_KERNEL));
	if (!elt)
		return -ENOMEM;
	elt->op = OP_NONE;
	elt->operand = kstrdup(operand, GFP_KERNEL);
	if (!elt->operand) {
		kfree(elt);
		return -ENOMEM;
	}
	list_add_tail(&elt->list, &ps->postfix);
	return 0;
}

int postfix_append_op(struct filter_parse_state *ps, int op)
{
	auto *elt = static_cast<struct postfix_elt *>(kmalloc(sizeof(struct postfix_elt), GFP_KERNEL));
	if (!elt)
		return -ENOMEM;
	elt->op = op;
	elt->operand = nullptr;
	list_add_tail(&elt->list, &ps->postfix);
	return 0;
}

void postfix_clear(struct filter_parse_state *ps)
{
	while (!list_empty(&ps->postfix)) {
		struct postfix_elt *elt = list_first_entry(&ps->postfix, struct postfix_elt, list);
		list_del(&elt->list);
		kfree(elt->operand);
		kfree(elt);
	}
}

char infix_next(struct filter_parse_state *ps)
{
	if (!ps->infix.cnt)
		return 0;
	ps->infix.cnt--;
	return ps->infix.string[ps->infix.tail++];
}

char infix_peek(struct filter_parse_state *ps)
{
	if (!ps->infix.cnt)
		return 0;
	return ps->infix.string[ps->infix.tail];
}

void infix_advance(struct filter_parse_state *ps)
{
	if (!ps->infix.cnt)
		return;
	ps->infix.cnt--;
	ps->infix.tail++;
}

bool is_op_char(struct filter_parse_state *ps, char c)
{
	for (int i = 0; ps->ops[i].id != OP_NONE; i++) {
		if (ps->ops[i].string[0] == c)
			return true;
	}
	return false;
}

// The operator starting with `firstc`: the pair with the next character
// first, then the character alone; OP_NONE if neither is one.
int infix_get_op(struct filter_parse_state *ps, char firstc)
{
	char opstr[3] = {firstc, infix_peek(ps), 0};
	for (int i = 0; ps->ops[i].id != OP_NONE; i++) {
		if (!strcmp(opstr, ps->ops[i].string)) {
			infix_advance(ps);
			return ps->ops[i].id;
		}
	}
	opstr[1] = 0;
	for (int i = 0; ps->ops[i].id != OP_NONE; i++) {
		if (!strcmp(opstr, ps->ops[i].string))
			return ps->ops[i].id;
	}
	return OP_NONE;
}

void clear_operand_string(struct filter_parse_state *ps)
{
	memset(ps->operand.string, '\0', MAX_FILTER_STR_VAL);
	ps->operand.tail = 0;
}

int append_operand_char(struct filter_parse_state *ps, char c)
{
	if (ps->operand.tail == MAX_FILTER_STR_VAL - 1)
		return -EINVAL;
	ps->operand.string[ps->operand.tail++] = c;
	return 0;
}

int precedence(struct filter_parse_state *ps, int op) { return ps->ops[op].precedence; }

// Appends a pending operand to the postfix list.
int flush_operand(struct filter_parse_state *ps)
{
	if (!ps->operand.tail)
		return 0;
	const int ret = postfix_append_operand(ps, ps->operand.string);
	clear_operand_string(ps);
	return ret;
}

int filter_parse(struct filter_parse_state *ps)
{
	bool in_string = false;
	int ret;
	for (char ch; (ch = infix_next(ps));) {
		if (ch == '"') {
			in_string = !in_string;
			continue;
		}
		if (!in_string) {
			if (isspace(ch))
				continue;
			if (is_op_char(ps, ch)) {
				const int op = infix_get_op(ps, ch);
				if (op == OP_NONE) {
					parse_error(ps, FILT_ERR_INVALID_OP, 0);
					return -EINVAL;
				}
				if ((ret = flush_operand(ps)))
					return ret;
				while (!filter_opstack_empty(ps) &&
				       precedence(ps, filter_opstack_top(ps)) >= precedence(ps, op)) {
					if ((ret = postfix_append_op(ps, filter_opstack_pop(ps))))
						return ret;
				}
				if ((ret = filter_opstack_push(ps, op)))
					return ret;
				continue;
			}
			if (ch == '(') {
				if ((ret = filter_opstack_push(ps, OP_OPEN_PAREN)))
					return ret;
				continue;
			}
			if (ch == ')') {
				if ((ret = flush_operand(ps)))
					return ret;
				int top_op = filter_opstack_pop(ps);
				while (top_op != OP_NONE && top_op != OP_OPEN_PAREN) {
					if ((ret = postfix_append_op(ps, top_op)))
						return ret;
					top_op = filter_opstack_pop(ps);
				}
				if (top_op == OP_NONE) {
					parse_error(ps, FILT_ERR_UNBALANCED_PAREN, 0);
					return -EINVAL;
				}
				continue;
			}
		}
		if (append_operand_char(ps, ch)) {
			parse_error(ps, FILT_ERR_OPERAND_TOO_LONG, 0);
			return -EINVAL;
		}
	}
	if ((ret = flush_operand(ps)))
		return ret;
	while (!filter_opstack_empty(ps)) {
		const int top_op = filter_opstack_pop(ps);
		if (top_op == OP_OPEN_PAREN) {
			parse_error(ps, FILT_ERR_UNBALANCED_PAREN, 0);
			return -EINVAL;
		}
		if ((ret = postfix_append_op(ps, top_op)))
			return ret;
	}
	return 0;
}

void parse_init(struct filter_parse_state *ps, const struct filter_op *ops, const char *infix_string)
{
	memset(ps, '\0', sizeof(*ps));
	ps->infix.string = infix_string;
	ps->infix.cnt = static_cast<unsigned int>(strlen(infix_string));
	ps->ops = ops;
	INIT_LIST_HEAD(&ps->opstack);
	INIT_LIST_HEAD(&ps->postfix);
}

} // namespace

extern "C" int append_filter_string(struct event_filter *filter, const char *string)
{
	if (WARN_ON(!filter->filter_string))
		return -EINVAL;
	const size_t old = strlen(filter->filter_string);
	const size_t add = strlen(string);
	auto *new_filter_string = static_cast<char *>(kmalloc(old + add + 1, GFP_KERNEL));
	if (!new_filter_string)
		return -ENOMEM;
	memcpy(new_filter_string, filter->filter_string, old);
	memcpy(new_filter_string + old, string, add + 1);
	kfree(filter->filter_string);
	filter->filter_string = new_filter_string;
	return 0;
}

extern "C" void append_filter_err(struct filter_parse_state *ps, struct event_filter *filter)
{
	auto *buf = static_cast<char *>(kmalloc(PAGE_BYTES, GFP_KERNEL));
	if (!buf)
		return;
	int pos = ps->lasterr_pos;
	if (pos < 0 || pos > static_cast<int>(PAGE_BYTES) - 128)
		pos = 0;
	if (append_filter_string(filter, "\n") == 0) {
		memset(buf, ' ', static_cast<size_t>(pos));
		buf[pos] = '^';
		buf[pos + 1] = '\0';
		append_filter_string(filter, buf);
		snprintf(buf, PAGE_BYTES, "\nparse_error: %s\n", err_text[ps->lasterr]);
		append_filter_string(filter, buf);
	}
	kfree(buf);
}

// ---- Compiling ---------------------------------------------------------------------------

namespace {

// The nodes waiting for their parent while the postfix list is compiled.
struct pred_stack {
	struct filter_pred **preds;
	int index;
};

int __alloc_pred_stack(struct pred_stack *stack, int n_preds)
{
	stack->preds = static_cast<struct filter_pred **>(kcalloc(static_cast<size_t>(n_preds) + 1,
								   sizeof(struct filter_pred *), GFP_KERNEL));
	if (!stack->preds)
		return -ENOMEM;
	stack->index = n_preds;
	return 0;
}

void __free_pred_stack(struct pred_stack *stack)
{
	kfree(stack->preds);
	stack->index = 0;
}

int __push_pred_stack(struct pred_stack *stack, struct filter_pred *pred)
{
	const int index = stack->index;
	if (WARN_ON(index == 0))
		return -ENOSPC;
	stack->preds[--stack->index] = pred;
	return 0;
}

struct filter_pred *__pop_pred_stack(struct pred_stack *stack)
{
	struct filter_pred *pred = stack->preds[stack->index];
	if (pred)
		stack->preds[stack->index++] = nullptr;
	return pred;
}

int filter_set_pred(struct event_filter *filter, int idx, struct pred_stack *stack, struct filter_pred *src)
{
	struct filter_pred *dest = &filter->preds[idx];
	*dest = *src;
	dest->index = static_cast<unsigned short>(idx);
	if (dest->op == OP_OR || dest->op == OP_AND) {
		struct filter_pred *right = __pop_pred_stack(stack);
		struct filter_pred *left = __pop_pred_stack(stack);
		if (!left || !right)
			return -EINVAL;
		// A node folds when both children fold and each is a leaf or
		// a node of the same operator.
		if ((left->index & FILTER_PRED_FOLD) &&
		    (left->op == dest->op || left->left == FILTER_PRED_INVALID) &&
		    (right->index & FILTER_PRED_FOLD) &&
		    (right->op == dest->op || right->left == FILTER_PRED_INVALID))
			dest->index |= FILTER_PRED_FOLD;
		dest->left = left->index & ~FILTER_PRED_FOLD;
		dest->right = right->index & ~FILTER_PRED_FOLD;
		left->parent = dest->index & ~FILTER_PRED_FOLD;
		right->parent = (dest->index & ~FILTER_PRED_FOLD) | FILTER_PRED_IS_RIGHT;
	} else {
		dest->left = FILTER_PRED_INVALID;
		dest->index |= FILTER_PRED_FOLD;
	}
	return __push_pred_stack(stack, dest);
}

int __alloc_preds(struct event_filter *filter, int n_preds)
{
	if (filter->preds)
		__free_preds(filter);
	filter->preds = static_cast<struct filter_pred *>(
		kcalloc(static_cast<size_t>(n_preds), sizeof(struct filter_pred), GFP_KERNEL));
	if (!filter->preds)
		return -ENOMEM;
	filter->a_preds = n_preds;
	filter->n_preds = 0;
	for (int i = 0; i < n_preds; i++)
		filter->preds[i].fn = filter_pred_none;
	return 0;
}

int init_pred(struct filter_parse_state *ps, struct ftrace_event_field *field, struct filter_pred *pred)
{
	pred->offset = field->offset;
	if (!is_string_field(field) && pred->op == OP_GLOB) {
		parse_error(ps, FILT_ERR_ILLEGAL_FIELD_OP, 0);
		return -EINVAL;
	}
	filter_pred_fn_t fn = filter_pred_none;
	if (is_string_field(field)) {
		if (pred->op != OP_EQ && pred->op != OP_NE && pred->op != OP_GLOB) {
			parse_error(ps, FILT_ERR_ILLEGAL_FIELD_OP, 0);
			return -EINVAL;
		}
		if (pred->op == OP_GLOB) {
			char *search;
			int not_;
			const enum regex_type type =
				filter_parse_regex(pred->regex.pattern, pred->regex.len, &search, &not_);
			memmove(pred->regex.pattern, search, strlen(search) + 1);
			pred->regex.len = static_cast<int>(strlen(pred->regex.pattern));
			pred->not_ ^= not_;
			switch (type) {
			case MATCH_FULL:
				pred->regex.match = regex_match_full;
				break;
			case MATCH_FRONT_ONLY:
				pred->regex.match = regex_match_front;
				break;
			case MATCH_MIDDLE_ONLY:
				pred->regex.match = regex_match_middle;
				break;
			case MATCH_END_ONLY:
				pred->regex.match = regex_match_end;
				break;
			}
		} else {
			pred->regex.match = regex_match_full;
		}
		if (field->filter_type == FILTER_STATIC_STRING) {
			fn = filter_pred_string;
			pred->regex.field_len = field->size;
		} else if (field->filter_type == FILTER_DYN_STRING) {
			fn = filter_pred_strloc;
		} else {
			fn = filter_pred_pchar;
		}
	} else if (is_function_field(field)) {
		if (strcmp(field->name, "ip") != 0) {
			parse_error(ps, FILT_ERR_IP_FIELD_ONLY, 0);
			return -EINVAL;
		}
	} else {
		int ret;
		if (field->is_signed) {
			long long val;
			ret = kstrtoll(pred->regex.pattern, 0, &val);
			pred->val = static_cast<u64>(val);
		} else {
			unsigned long long val;
			ret = kstrtoull(pred->regex.pattern, 0, &val);
			pred->val = val;
		}
		if (ret) {
			parse_error(ps, FILT_ERR_ILLEGAL_INTVAL, 0);
			return -EINVAL;
		}
		fn = select_comparison_fn(pred->op, field->size, field->is_signed);
		if (!fn) {
			parse_error(ps, FILT_ERR_INVALID_OP, 0);
			return -EINVAL;
		}
	}
	if (pred->op == OP_NE)
		pred->not_ ^= 1;
	pred->fn = fn;
	return 0;
}

// The scratch predicate of one operator: a logical node, or a leaf bound
// to its field and value.
int create_pred(struct filter_parse_state *ps, struct ftrace_event_call *call, int op, const char *operand1,
		const char *operand2, struct filter_pred *pred)
{
	memset(pred, 0, sizeof(*pred));
	pred->op = op;
	if (op == OP_AND || op == OP_OR)
		return 0;
	if (!operand1 || !operand2) {
		parse_error(ps, FILT_ERR_MISSING_FIELD, 0);
		return -EINVAL;
	}
	struct ftrace_event_field *field = trace_find_event_field(call, operand1);
	if (!field) {
		parse_error(ps, FILT_ERR_FIELD_NOT_FOUND, 0);
		return -EINVAL;
	}
	strlcpy(pred->regex.pattern, operand2, MAX_FILTER_STR_VAL);
	pred->regex.len = static_cast<int>(strlen(pred->regex.pattern));
	pred->field = field;
	return init_pred(ps, field, pred);
}

int check_preds(struct filter_parse_state *ps)
{
	int n_normal_preds = 0, n_logical_preds = 0;
	struct postfix_elt *elt;
	list_for_each_entry(elt, &ps->postfix, list) {
		if (elt->op == OP_NONE)
			continue;
		if (elt->op == OP_AND || elt->op == OP_OR) {
			n_logical_preds++;
			continue;
		}
		n_normal_preds++;
	}
	if (!n_normal_preds || n_logical_preds >= n_normal_preds) {
		parse_error(ps, FILT_ERR_INVALID_FILTER, 0);
		return -EINVAL;
	}
	return 0;
}

int count_preds(struct filter_parse_state *ps)
{
	int n_preds = 0;
	struct postfix_elt *elt;
	list_for_each_entry(elt, &ps->postfix, list) {
		if (elt->op != OP_NONE)
			n_preds++;
	}
	return n_preds;
}

struct check_pred_tree_data {
	int count;
	int max;
};

int check_pred_tree_cb(enum move_type, struct filter_pred *, int *err, void *data)
{
	auto *d = static_cast<struct check_pred_tree_data *>(data);
	if (WARN_ON(++d->count > d->max)) {
		*err = -EINVAL;
		return WALK_PRED_ABORT;
	}
	return WALK_PRED_DEFAULT;
}

// A well-formed tree visits each inner node three times and each leaf
// once; more visits than three per predicate mean a loop.
int check_pred_tree(struct event_filter *filter, struct filter_pred *root)
{
	struct check_pred_tree_data data = {.count = 0, .max = 3 * filter->n_preds};
	return walk_pred_tree(filter->preds, root, check_pred_tree_cb, &data);
}

int count_leafs_cb(enum move_type move, struct filter_pred *pred, int *, void *data)
{
	if (move == MOVE_DOWN && pred->left == FILTER_PRED_INVALID)
		(*static_cast<int *>(data))++;
	return WALK_PRED_DEFAULT;
}

int count_leafs(struct filter_pred *preds, struct filter_pred *root)
{
	int count = 0;
	const int ret = walk_pred_tree(preds, root, count_leafs_cb, &count);
	WARN_ON(ret);
	return count;
}

struct fold_pred_data {
	struct filter_pred *root;
	int count;
	int children;
};

int fold_pred_cb(enum move_type move, struct filter_pred *pred, int *err, void *data)
{
	auto *d = static_cast<struct fold_pred_data *>(data);
	struct filter_pred *root = d->root;
	if (move != MOVE_DOWN)
		return WALK_PRED_DEFAULT;
	if (pred->left != FILTER_PRED_INVALID)
		return WALK_PRED_DEFAULT;
	if (WARN_ON(d->count == d->children)) {
		*err = -EINVAL;
		return WALK_PRED_ABORT;
	}
	pred->index &= ~FILTER_PRED_FOLD;
	root->ops[d->count++] = pred->index;
	return WALK_PRED_DEFAULT;
}

int fold_pred(struct filter_pred *preds, struct filter_pred *root)
{
	const int children = count_leafs(preds, &preds[root->left]) + count_leafs(preds, &preds[root->right]);
	root->val = 0;
	root->ops = static_cast<unsigned short *>(
		kcalloc(static_cast<size_t>(children), sizeof(*root->ops), GFP_KERNEL));
	if (!root->ops)
		return -ENOMEM;
	root->val = static_cast<u64>(children);
	struct fold_pred_data data = {.root = root, .count = 0, .children = children};
	return walk_pred_tree(preds, root, fold_pred_cb, &data);
}

int fold_pred_tree_cb(enum move_type, struct filter_pred *pred, int *err, void *data)
{
	auto *preds = static_cast<struct filter_pred *>(data);
	if (!(pred->index & FILTER_PRED_FOLD))
		return WALK_PRED_DEFAULT;
	pred->index &= ~FILTER_PRED_FOLD;
	// A leaf has nothing to fold.
	if (pred->left == FILTER_PRED_INVALID)
		return WALK_PRED_PARENT;
	*err = fold_pred(preds, pred);
	if (*err)
		return WALK_PRED_ABORT;
	// The folded node is evaluated as a whole: skip its subtree.
	return WALK_PRED_PARENT;
}

int fold_pred_tree(struct event_filter *filter, struct filter_pred *root)
{
	return walk_pred_tree(filter->preds, root, fold_pred_tree_cb, filter->preds);
}

} // namespace

extern "C" void __free_preds(struct event_filter *filter)
{
	if (filter->preds) {
		for (int i = 0; i < filter->n_preds; i++)
			kfree(filter->preds[i].ops);
		kfree(filter->preds);
		filter->preds = nullptr;
	}
	filter->a_preds = 0;
	filter->n_preds = 0;
}

extern "C" void __free_filter(struct event_filter *filter)
{
	if (!filter)
		return;
	__free_preds(filter);
	kfree(filter->filter_string);
	kfree(filter);
}

extern "C" void free_event_filter(struct event_filter *filter) { __free_filter(filter); }

extern "C" int replace_preds(struct ftrace_event_call *call, struct event_filter *filter,
			     struct filter_parse_state *ps, const char *, bool dry_run)
{
	const int n_preds = count_preds(ps);
	if (n_preds >= MAX_FILTER_PRED) {
		parse_error(ps, FILT_ERR_TOO_MANY_PREDS, 0);
		return -ENOSPC;
	}
	int err = check_preds(ps);
	if (err)
		return err;

	struct pred_stack stack = {};
	if (!dry_run) {
		err = __alloc_pred_stack(&stack, n_preds);
		if (err)
			return err;
		err = __alloc_preds(filter, n_preds);
		if (err) {
			__free_pred_stack(&stack);
			return err;
		}
	}

	// Compiling is serialised by event_mutex, so one scratch record
	// serves every compilation and keeps the 300-byte predicate off the
	// stack.
	static struct filter_pred pred;
	const char *operand1 = nullptr, *operand2 = nullptr;
	struct postfix_elt *elt;
	list_for_each_entry(elt, &ps->postfix, list) {
		if (elt->op == OP_NONE) {
			if (!operand1) {
				operand1 = elt->operand;
			} else if (!operand2) {
				operand2 = elt->operand;
			} else {
				parse_error(ps, FILT_ERR_TOO_MANY_OPERANDS, 0);
				err = -EINVAL;
				break;
			}
			continue;
		}
		if (!dry_run && WARN_ON(filter->n_preds == MAX_FILTER_PRED)) {
			parse_error(ps, FILT_ERR_TOO_MANY_PREDS, 0);
			err = -ENOSPC;
			break;
		}
		err = create_pred(ps, call, elt->op, operand1, operand2, &pred);
		if (err)
			break;
		if (!dry_run) {
			if (WARN_ON(filter->n_preds >= filter->a_preds)) {
				parse_error(ps, FILT_ERR_TOO_MANY_PREDS, 0);
				err = -ENOSPC;
				break;
			}
			err = filter_set_pred(filter, filter->n_preds, &stack, &pred);
			if (err)
				break;
			filter->n_preds++;
		}
		operand1 = operand2 = nullptr;
	}

	if (!err && !dry_run) {
		struct filter_pred *root = __pop_pred_stack(&stack);
		if (!root) {
			err = -EINVAL;
		} else if (WARN_ON(__pop_pred_stack(&stack))) {
			// A second node left over: the list was not one tree.
			filter->root = nullptr;
			err = -EINVAL;
		} else {
			err = check_pred_tree(filter, root);
			if (!err)
				err = fold_pred_tree(filter, root);
			if (!err) {
				// Probes read the tree once they see the root.
				barrier();
				WRITE_ONCE(filter->root, root);
			}
		}
	}
	if (!dry_run)
		__free_pred_stack(&stack);
	return err;
}

extern "C" int create_filter_start(const char *filter_str, bool set_str, struct filter_parse_state **psp,
				   struct event_filter **filterp)
{
	WARN_ON(*psp || *filterp);
	auto *filter = static_cast<struct event_filter *>(kzalloc(sizeof(struct event_filter), GFP_KERNEL));
	if (filter && set_str) {
		filter->filter_string = kstrdup(filter_str, GFP_KERNEL);
		if (!filter->filter_string) {
			kfree(filter);
			filter = nullptr;
		}
	}
	auto *ps = static_cast<struct filter_parse_state *>(kzalloc(sizeof(struct filter_parse_state), GFP_KERNEL));
	if (!filter || !ps) {
		kfree(ps);
		__free_filter(filter);
		return -ENOMEM;
	}
	*filterp = filter;
	*psp = ps;
	parse_init(ps, filter_ops, filter_str);
	const int err = filter_parse(ps);
	if (err && set_str)
		append_filter_err(ps, filter);
	return err;
}

extern "C" void create_filter_finish(struct filter_parse_state *ps)
{
	if (!ps)
		return;
	filter_opstack_clear(ps);
	postfix_clear(ps);
	kfree(ps);
}

extern "C" int create_filter(struct ftrace_event_call *call, const char *filter_str, bool set_str,
			     struct event_filter **filterp)
{
	struct event_filter *filter = nullptr;
	struct filter_parse_state *ps = nullptr;
	int err = create_filter_start(filter_str, set_str, &ps, &filter);
	if (!err) {
		err = replace_preds(call, filter, ps, filter_str, false);
		if (err && set_str)
			append_filter_err(ps, filter);
	}
	create_filter_finish(ps);
	*filterp = filter;
	return err;
}

extern "C" int create_event_filter(struct ftrace_event_call *call, const char *filter_str, bool set_str,
				   struct event_filter **filterp)
{
	return create_filter(call, filter_str, set_str, filterp);
}
