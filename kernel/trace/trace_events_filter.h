// Event filters: the boolean expressions over an event's record fields
// that the "filter" files, triggers and perf events take. The text is
// parsed into a postfix list, the list is compiled into a tree of
// predicates held in one array with 16-bit links, and the tree is walked
// without recursion on every record.
#pragma once

#include <varno/ftrace_event.h>
#include <varno/list.h>
#include <varno/types.h>

enum filter_op_ids {
	OP_OR = 0,
	OP_AND = 1,
	OP_GLOB = 2,
	OP_NE = 3,
	OP_EQ = 4,
	OP_LT = 5,
	OP_LE = 6,
	OP_GT = 7,
	OP_GE = 8,
	OP_BAND = 9,
	OP_NONE = 10,	     // end of the searched operators; an operand in the postfix list
	OP_OPEN_PAREN = 11,
};

enum {
	FILT_ERR_NONE = 0,
	FILT_ERR_INVALID_OP = 1,
	FILT_ERR_UNBALANCED_PAREN = 2,
	FILT_ERR_TOO_MANY_OPERANDS = 3,
	FILT_ERR_OPERAND_TOO_LONG = 4,
	FILT_ERR_FIELD_NOT_FOUND = 5,
	FILT_ERR_ILLEGAL_FIELD_OP = 6,
	FILT_ERR_ILLEGAL_INTVAL = 7,
	FILT_ERR_BAD_SUBSYS_FILTER = 8,
	FILT_ERR_TOO_MANY_PREDS = 9,
	FILT_ERR_MISSING_FIELD = 10,
	FILT_ERR_INVALID_FILTER = 11,
	FILT_ERR_IP_FIELD_ONLY = 12,
};

// An operand holds at most MAX_FILTER_STR_VAL - 1 characters; a filter at
// most MAX_FILTER_PRED - 1 operators.
inline constexpr int MAX_FILTER_STR_VAL = 256;
inline constexpr int MAX_FILTER_PRED = 16384;

// Links of filter_pred: `left` of a leaf; the top bit of `parent` (a right
// child) and of `index` (foldable, while the tree is built).
inline constexpr unsigned short FILTER_PRED_INVALID = 0xffff;
inline constexpr unsigned short FILTER_PRED_IS_RIGHT = 1 << 15;
inline constexpr unsigned short FILTER_PRED_FOLD = 1 << 15;

struct filter_pred;
struct regex;

using filter_pred_fn_t = int (*)(struct filter_pred *pred, void *event);
// `len` is the length of the text region, its terminating NUL included.
using regex_match_func = int (*)(char *str, struct regex *r, int len);

struct regex {
	char pattern[MAX_FILTER_STR_VAL];
	int len;
	int field_len;
	regex_match_func match;
};

struct filter_pred {
	filter_pred_fn_t fn;
	u64 val; // a folded node: the number of entries in `ops`
	struct regex regex;
	unsigned short *ops; // a folded node: its leaves, left to right
	struct ftrace_event_field *field;
	int offset;
	int not_; // invert the result
	int op;
	unsigned short index;
	unsigned short parent;
	unsigned short left;
	unsigned short right;
};

struct event_filter {
	int n_preds; // in use
	int a_preds; // allocated
	struct filter_pred *preds;
	struct filter_pred *root; // published last, once the tree is whole
	char *filter_string;	  // the text as written, with any error report
};

struct filter_op {
	int id;
	const char *string;
	int precedence;
};

struct opstack_op {
	int op;
	struct list_head list;
};

struct postfix_elt {
	int op; // OP_NONE for an operand
	char *operand;
	struct list_head list;
};

struct filter_parse_state {
	const struct filter_op *ops;
	struct list_head opstack;
	struct list_head postfix;
	int lasterr;
	int lasterr_pos;
	struct {
		const char *string;
		unsigned int cnt;
		unsigned int tail;
	} infix;
	struct {
		char string[MAX_FILTER_STR_VAL];
		int pos;
		unsigned int tail;
	} operand;
};

// Directions and answers of walk_pred_tree's callback.
enum move_type {
	MOVE_DOWN = 0,
	MOVE_UP_FROM_LEFT = 1,
	MOVE_UP_FROM_RIGHT = 2,
};

enum walk_return {
	WALK_PRED_ABORT = 0,
	WALK_PRED_PARENT = 1,
	WALK_PRED_DEFAULT = 2,
};

using filter_pred_walkcb_t = int (*)(enum move_type move, struct filter_pred *pred, int *err, void *data);

extern "C" {
extern const char *const err_text[];

int walk_pred_tree(struct filter_pred *preds, struct filter_pred *root, filter_pred_walkcb_t cb, void *data);
int regex_match_full(char *str, struct regex *r, int len);
int regex_match_front(char *str, struct regex *r, int len);
int regex_match_middle(char *str, struct regex *r, int len);
int regex_match_end(char *str, struct regex *r, int len);

// Parses `filter_str` into a new parse state and filter (with a copy of
// the text when `set_str`); both come back even on a parse error.
int create_filter_start(const char *filter_str, bool set_str, struct filter_parse_state **psp,
			struct event_filter **filterp);
void create_filter_finish(struct filter_parse_state *ps);
int replace_preds(struct ftrace_event_call *call, struct event_filter *filter, struct filter_parse_state *ps,
		  const char *filter_string, bool dry_run);
int create_filter(struct ftrace_event_call *call, const char *filter_str, bool set_str,
		  struct event_filter **filterp);
void append_filter_err(struct filter_parse_state *ps, struct event_filter *filter);
int append_filter_string(struct event_filter *filter, const char *string);
void __free_preds(struct event_filter *filter);
void __free_filter(struct event_filter *filter);
}
