// One SEVarno policy database in memory and its binary image: the symbol
// records, the rule and object-context records, `struct policydb`, and the
// reader, writer, indexing, validity, bounds and destruction interfaces.
//
// A database is built by one loader (policydb_read) and afterwards read
// under the policy lock; only boolean commits change it, with that lock
// held for writing. Values of every symbol space are one-based; 0 never
// names a symbol. A role's `types` and a user's `roles` bitmaps hold
// value - 1.
#pragma once

#include <varno/types.h>

#include "avtab.h"
#include "conditional.h"
#include "context.h"
#include "ebitmap.h"
#include "mls_types.h"
#include "policydb_rules.h"
#include "symtab.h"

struct hashtab;
struct sidtab;

// Permission of a common or class: `value` is the bit number plus one.
struct perm_datum {
	u32 value;
};

// Common permission set shared by classes.
struct common_datum {
	u32 value;
	struct symtab permissions; // permission name -> perm_datum
};

// Type set of a names term (version 29 and later).
struct type_set {
	struct ebitmap types;
	struct ebitmap negset;
	u32 flags;
};

// One term of a constraint expression (postfix order).
struct constraint_expr {
	u32 expr_type;  // CEXPR_NOT .. CEXPR_NAMES
	u32 attr;       // attribute compared, CEXPR_XTARGET for a target
	u32 op;         // comparison operator
	struct ebitmap names;
	struct type_set *type_names;
	struct constraint_expr *next;
};

// A constraint: the permissions it guards and its expression.
struct constraint_node {
	u32 permissions;
	struct constraint_expr *expr;
	struct constraint_node *next;
};

// Object class.
struct class_datum {
	u32 value;
	char *comkey;                        // name of its common, or null
	struct common_datum *comdatum;       // its common, or null
	struct symtab permissions;           // the class's own permissions
	struct constraint_node *constraints;
	struct constraint_node *validatetrans;
	char default_user;
	char default_role;
	char default_type;
	char default_range;
};

struct role_datum {
	u32 value;
	u32 bounds;              // bounding role value, 0 for none
	struct ebitmap dominates;
	struct ebitmap types;    // bit = type value - 1
};

struct type_datum {
	u32 value;
	u32 bounds;              // bounding type value, 0 for none
	unsigned char primary;   // 0 for an alias
	unsigned char attribute; // a type attribute
};

struct user_datum {
	u32 value;
	u32 bounds;
	struct ebitmap roles;    // bit = role value - 1
	struct mls_range range;  // the user's allowed range
	struct mls_level dfltlevel;
};

// Sensitivity: its level (sensitivity value and the categories allowed
// with it).
struct level_datum {
	struct mls_level *level;
	unsigned char isalias;
};

struct cat_datum {
	u32 value;
	unsigned char isalias;
};

struct role_trans {
	u32 role;
	u32 type;
	u32 tclass;
	u32 new_role;
	struct role_trans *next;
};

struct role_allow {
	u32 role;
	u32 new_role;
	struct role_allow *next;
};

// Key of a name-based type transition.
struct filename_trans {
	u32 stype;
	u32 ttype;
	u16 tclass;
	char *name;
};

struct filename_trans_datum {
	u32 otype;
};

// Key of a range transition; the datum is a struct mls_range.
struct range_trans {
	u32 source_type;
	u32 target_type;
	u32 target_class;
};

// An object context: how objects without a label of their own are
// labelled. Which members of `u` and `v` are used depends on the kind.
struct ocontext {
	union {
		char *name;
		struct {
			u8 protocol;
			u16 low_port;
			u16 high_port;
		} port;
		struct {
			u32 addr;   // network byte order
			u32 mask;
		} node;
		struct {
			u32 addr[4];
			u32 mask[4];
		} node6;
	} u;
	union {
		u32 sclass;     // path labels: class, 0 for any
		u32 behavior;   // labelling behaviours: SECURITY_FS_USE_*
	} v;
	struct context context[2];
	u32 sid[2];         // 0 until first looked up
	struct ocontext *next;
};

// Path labels of one file-system type; `head` is sorted longest path
// first.
struct genfs {
	char *fstype;
	struct ocontext *head;
	struct genfs *next;
};

// One loaded policy.
struct policydb {
	int mls_enabled;

	struct symtab symtab[SYM_NUM];
	char **sym_val_to_name[SYM_NUM];

	struct class_datum **class_val_to_struct;
	struct role_datum **role_val_to_struct;
	struct user_datum **user_val_to_struct;
	struct type_datum **type_val_to_struct_array;

	struct avtab te_avtab;

	struct role_trans *role_tr;

	struct ebitmap filename_trans_ttypes;
	struct hashtab *filename_trans;

	struct cond_bool_datum **bool_val_to_struct;
	struct avtab te_cond_avtab;
	struct cond_node *cond_list;

	struct role_allow *role_allow;

	struct ocontext *ocontexts[OCON_NUM];
	struct genfs *genfs;

	struct hashtab *range_tr;

	struct ebitmap *type_attr_map_array;

	struct ebitmap policycaps;
	struct ebitmap permissive_map;

	size_t len;

	unsigned int policyvers;
	unsigned int reject_unknown : 1;
	unsigned int allow_unknown : 1;

	u16 process_class;
	u32 process_trans_perms;
};

// Bucket counts of the database's tables.
inline constexpr u32 policydb_symtab_sizes[SYM_NUM] = {2, 32, 16, 512, 128, 16, 16, 16};
inline constexpr u32 POLICYDB_PERM_TABLE_SIZE = 32;
inline constexpr u32 POLICYDB_FILENAME_TRANS_SIZE = 1024;
inline constexpr u32 POLICYDB_RANGE_TR_SIZE = 256;

// The role every policy has, value 1.
inline constexpr char OBJECT_R[] = "object_r";
inline constexpr u32 OBJECT_R_VAL = 1;

extern "C" {

int policydb_read(struct policydb *p, struct policy_file *fp);
int policydb_write(struct policydb *p, struct policy_file *fp);
void policydb_destroy(struct policydb *p);
int policydb_index(struct policydb *p);
int policydb_load_isids(struct policydb *p, struct sidtab *s);
int policydb_bounds_sanity_check(struct policydb *p);

int policydb_type_isvalid(struct policydb *p, unsigned int type);
int policydb_role_isvalid(struct policydb *p, unsigned int role);
int policydb_class_isvalid(struct policydb *p, unsigned int klass);
int policydb_context_isvalid(struct policydb *p, struct context *c);

u16 string_to_security_class(struct policydb *p, const char *name);
u32 string_to_av_perm(struct policydb *p, u16 tclass, const char *name);

// Symbol section readers: each reads one record and inserts it into `h`
// keyed by its name.
int common_read(struct policydb *p, struct hashtab *h, struct policy_file *fp);
int class_read(struct policydb *p, struct hashtab *h, struct policy_file *fp);
int role_read(struct policydb *p, struct hashtab *h, struct policy_file *fp);
int type_read(struct policydb *p, struct hashtab *h, struct policy_file *fp);
int user_read(struct policydb *p, struct hashtab *h, struct policy_file *fp);
int sens_read(struct policydb *p, struct hashtab *h, struct policy_file *fp);
int cat_read(struct policydb *p, struct hashtab *h, struct policy_file *fp);

int perm_read(struct policydb *p, struct hashtab *h, struct policy_file *fp);
int read_cons_helper(struct constraint_node **nodep, u32 ncons, int allowxtarget,
		     struct policy_file *fp, u32 version);
int mls_read_level(struct mls_level *lp, struct policy_file *fp);
int mls_write_level(struct mls_level *l, struct policy_file *fp);
int mls_write_range_helper(struct mls_range *r, struct policy_file *fp);
int mls_read_range_helper(struct mls_range *r, struct policy_file *fp);
int context_read_and_validate(struct context *c, struct policydb *p, struct policy_file *fp);

// Hash and order of the keyed rule tables.
u32 filenametr_hash(struct hashtab *h, const void *k);
int filenametr_cmp(struct hashtab *h, const void *k1, const void *k2);
u32 rangetr_hash(struct hashtab *h, const void *k);
int rangetr_cmp(struct hashtab *h, const void *k1, const void *k2);

} // extern "C"
