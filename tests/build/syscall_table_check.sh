#!/bin/sh
# The system-call table is checked by the build: a handler defined with
# other types than its prototype does not compile, an entry defined nowhere
# does not link unless it is on the not-implemented list, and an entry both
# defined and on that list does not link either. Generates a three-entry
# table the way the image's is generated, compiles handler files the way
# kernel sources are compiled (with the generated prototypes included
# first), links them against the image's linker script, and expects each
# bad input to fail for its own reason and the good one to pass.
set -u
# The compiler and linker messages matched below, in their plain spelling.
export LC_ALL=C
PYTHON=$1
GEN=$2
CXX=$3
LDS=$4
shift 4
# The rest: the kernel's own compile flags.
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat > "$dir/t.tbl" <<'EOF'
0	64	read	sys_read
1	64	write	sys_write
2	64	open	sys_open
EOF
cat > "$dir/prototypes.list" <<'EOF'
sys_read(unsigned int fd, char *buf, unsigned long count)
sys_write(unsigned int fd, const char *buf, unsigned long count)
EOF
printf 'sys_open\tnot in this test\n' > "$dir/missing.list"

# What the image's linker script wants from the rest of the image.
cat > "$dir/image.cpp" <<'EOF'
extern "C" {
__attribute__((section(".head.text"))) void startup_64() {}
void x86_64_start_kernel() {}
__attribute__((section(".data..percpu..first"))) char irq_stack_union[64];
__attribute__((section(".data..percpu"))) char gdt_page[64];
long sys_ni_syscall(void) { return -38; }
}
EOF
cat > "$dir/good.cpp" <<'EOF'
extern "C" long sys_read(unsigned int fd, char *buf, unsigned long count)
{
	return buf ? fd + count : 0;
}
extern "C" long sys_write(unsigned int fd, const char *buf, unsigned long count)
{
	return buf ? fd + count : 0;
}
EOF
# sys_read with the register form's types instead of its own.
sed 's/long sys_read(unsigned int fd, char \*buf/long sys_read(unsigned long fd, char *buf/' \
	"$dir/good.cpp" > "$dir/wrong_type.cpp"
# sys_write defined nowhere.
sed '/sys_write/,$d' "$dir/good.cpp" > "$dir/undefined.cpp"
# sys_open defined although the list says nothing defines it.
cat "$dir/good.cpp" - > "$dir/listed_and_defined.cpp" <<'EOF'
extern "C" long sys_open(unsigned long, unsigned long, unsigned long, unsigned long,
			 unsigned long, unsigned long)
{
	return 0;
}
EOF

fail() {
	[ -f "$dir/err" ] && cat "$dir/err"
	echo "FAIL: $1"
	exit 1
}

"$PYTHON" "$GEN" "$dir/t.tbl" --prototypes "$dir/prototypes.list" \
	--not-implemented "$dir/missing.list" --outdir "$dir/gen" 2>"$dir/err" ||
	fail "the generator refused the test lists"
compile() {
	"$CXX" "$@" -include "$dir/gen/asm/syscalls_64.h" -I "$dir/gen" -c "$src" -o "$obj"
}
build() {
	src=$dir/$1.cpp obj=$dir/$1.o
	compile $FLAGS 2>"$dir/err" || return 1
	"$CXX" -nostdlib -static -no-pie -Wl,-T,"$LDS" -Wl,--no-warn-rwx-segments \
		"$dir/table.o" "$dir/image.o" "$obj" -o "$dir/image" 2>"$dir/err"
}
FLAGS="$*"
for part in image gen/syscall_table_64; do
	src=$dir/$part.cpp obj=$dir/$(basename $part).o
	compile $FLAGS 2>"$dir/err" || fail "$part.cpp did not compile"
done
mv "$dir/syscall_table_64.o" "$dir/table.o"

build good || fail "handlers that match their prototypes did not build"

if build wrong_type; then fail "a handler with the wrong argument types built"; fi
grep -q "conflicting declaration of C function 'long int sys_read(long unsigned int" "$dir/err" ||
	fail "the wrong argument types failed for another reason"

if build undefined; then fail "an image with sys_write defined nowhere linked"; fi
grep -q "undefined reference to \`sys_write'" "$dir/err" ||
	fail "the missing handler failed for another reason"

if build listed_and_defined; then fail "a handler on the not-implemented list was defined and linked"; fi
grep -q "multiple definition of \`sys_open'" "$dir/err" ||
	fail "the listed and defined handler failed for another reason"

printf '0\t64\tread\tsys_read\n3\t64\tclose\tsys_close\n' > "$dir/unlisted.tbl"
if "$PYTHON" "$GEN" "$dir/unlisted.tbl" --prototypes "$dir/prototypes.list" \
	--not-implemented "$dir/missing.list" --outdir "$dir/gen2" 2>"$dir/err"; then
	fail "an entry with neither a prototype nor a place on the list was generated"
fi
grep -q "sys_close (number 3) has no prototype" "$dir/err" || fail "the unlisted entry is not named"

echo "ok: wrong types, missing handlers, listed-and-defined and unlisted entries are refused"
