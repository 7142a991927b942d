#!/usr/bin/env python3
"""Generates the 64-bit system-call table from its one declarative list.

Inputs:
  arch/x86/syscalls/syscall_64.tbl, lines of
      <number> <abi> <name> <entry>
  with abi "64" (numbers below 512) or "x32" (512 up to the last slot);
  syscall_prototypes.list beside it, lines of
      <handler>(<parameters>)      the handler's real argument types
      include <header>             a header those types need
  syscall_not_implemented.list beside it, lines of
      <handler> <reason>           an entry nothing defines yet

Every entry of the table is an assembly stub (stub_*, defined in
entry_64.S), a handler with a prototype, or a handler on the
not-implemented list: never two of these, never none.

Outputs (into --outdir):
  syscall_table_64.cpp   sys_call_table: every slot, unlisted ones holding
                         sys_ni_syscall; each not-implemented entry defined
                         there returning -ENOSYS. Every other entry is only
                         referenced, so one defined nowhere fails the link,
                         and one defined both there and elsewhere too.
  asm/syscalls_64.h      the prototypes, with C linkage. Every kernel
                         source is compiled with it, so a handler whose
                         definition differs from its prototype does not
                         compile (two C functions of one name).
  asm/unistd_64.h        __NR_<name> for every listed call.
  asm/syscall_list_64.h  the list itself as a constexpr array, for tests.
  syscall_metadata_64.cpp  one syscall_metadata record per C handler of a
                         64-bit entry (named sys_*): its argument types
                         and names from its prototype, and its two trace
                         events (sys_enter_<call>, sys_exit_<call>), each
                         entered in the table of built-in events.

With --compat, the 32-bit table (syscall_32.tbl, lines of
      <number> i386 <name> <entry>
  numbers 0 to 356) is checked against the same two lists and written too:
  syscall_table_32.cpp   ia32_sys_call_table: unlisted slots hold
                         compat_ni_syscall; entries named stub32_ are the
                         stubs of entry_64_compat.S.
  asm/unistd_32.h        __NR_ia32_<name> for every listed call.
  asm/syscall_list_32.h  the list as a constexpr array, for tests.

Any malformed line, repeated number or name, number out of range or abi
that does not match its number range is an error: nothing is written.
"""
import argparse
import os
import re
import sys

NR_SLOTS = 545
FIRST_X32 = 512
NR_IA32_SLOTS = 357
ENOSYS = 38
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")


class TableError(Exception):
    pass


def parse(text, source="<input>", abis=("64", "x32"), slots=NR_SLOTS):
    """Returns [(number, abi, name, entry)] in number order."""
    rows = []
    numbers, names = set(), set()
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        where = f"{source}:{lineno}"
        fields = line.split()
        if len(fields) != 4:
            raise TableError(f"{where}: expected <number> <abi> <name> <entry>")
        num_text, abi, name, entry = fields
        if not num_text.isdigit():
            raise TableError(f"{where}: bad number {num_text!r}")
        number = int(num_text)
        if number >= slots:
            raise TableError(f"{where}: number {number} beyond the {slots} slots")
        if abi not in abis:
            raise TableError(f"{where}: unknown abi {abi!r}")
        if abi != "i386" and (abi == "x32") != (number >= FIRST_X32):
            raise TableError(f"{where}: abi {abi} does not match number {number}")
        if not IDENT.match(name) or not IDENT.match(entry):
            raise TableError(f"{where}: bad name or entry")
        if number in numbers:
            raise TableError(f"{where}: number {number} listed twice")
        key = (abi, name)
        if key in names:
            raise TableError(f"{where}: name {name} listed twice for abi {abi}")
        numbers.add(number)
        names.add(key)
        rows.append((number, abi, name, entry))
    rows.sort()
    return rows


REGISTER_ARGS = "unsigned long, unsigned long, unsigned long, unsigned long, unsigned long, unsigned long"
PROTOTYPE = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)\((.*)\)$")
INCLUDE = re.compile(r"^include\s+(<[A-Za-z0-9_./-]+>)$")
STRUCT = re.compile(r"\bstruct\s+([A-Za-z_][A-Za-z0-9_]*)")


def is_stub(entry):
    """Entries defined in assembly (entry_64.S, entry_64_compat.S): no C
    prototype of theirs."""
    return entry.startswith("stub_") or entry.startswith("stub32_")


def parse_prototypes(text, source="<prototypes>"):
    """Returns ([header], {handler: parameters}) in list order."""
    includes, prototypes = [], {}
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = " ".join(raw.split("#", 1)[0].split())
        if not line:
            continue
        where = f"{source}:{lineno}"
        m = INCLUDE.match(line)
        if m:
            includes.append(m.group(1))
            continue
        m = PROTOTYPE.match(line)
        if not m:
            raise TableError(f"{where}: expected <handler>(<parameters>) or include <header>")
        name, params = m.group(1), m.group(2).strip()
        if not params:
            raise TableError(f"{where}: {name} has no parameter list: write (void)")
        if name in prototypes:
            raise TableError(f"{where}: {name} has two prototypes")
        prototypes[name] = params
    return includes, prototypes


def parse_not_implemented(text, source="<not implemented>"):
    """Returns {handler: reason} in list order."""
    missing = {}
    for lineno, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        where = f"{source}:{lineno}"
        fields = line.split(None, 1)
        if len(fields) != 2 or not IDENT.match(fields[0]):
            raise TableError(f"{where}: expected <handler> <reason>")
        if fields[0] in missing:
            raise TableError(f"{where}: {fields[0]} listed twice")
        missing[fields[0]] = fields[1]
    return missing


def check_handlers(rows, prototypes, missing):
    """Each entry is a stub, has a prototype, or is listed as missing: one of them."""
    for name in prototypes:
        if name in missing:
            raise TableError(f"{name} has a prototype and is on the not-implemented list")
        if is_stub(name):
            raise TableError(f"{name} is an assembly stub: it has no C prototype")
    for name in missing:
        if is_stub(name):
            raise TableError(f"{name} is an assembly stub: entry_64.S defines it")
    for number, _, _, entry in rows:
        if entry in ("sys_ni_syscall", "compat_ni_syscall") or is_stub(entry):
            continue
        if entry not in prototypes and entry not in missing:
            raise TableError(f"entry {entry} (number {number}) has no prototype and is not "
                             "on the not-implemented list")


def render_prototypes(includes, prototypes):
    structs = sorted({s for params in prototypes.values() for s in STRUCT.findall(params)})
    out = [
        "// Generated by scripts/syscalltbl.py from arch/x86/syscalls/syscall_prototypes.list.",
        "// Do not edit. Every kernel source is compiled with this header, so a",
        "// handler defined with other types than its prototype here does not compile.",
        "#pragma once",
        "",
    ]
    out += [f"#include {header}" for header in includes]
    out += [""]
    out += [f"struct {s};" for s in structs]
    out += ["", "extern \"C\" {", "", "long sys_ni_syscall(void);"]
    for name, params in prototypes.items():
        out.append(f"long {name}({params});")
    out += ["", "} // extern \"C\"", ""]
    return "\n".join(out)


def render_slots(rows, default, nr_slots, head, ptr_type, stub_source, missing_lines, cast_note, table):
    """The source of a table of nr_slots handlers, `default` where no row
    fills a slot: the lines of `head` (ending in the comment of the pointer
    type), the pointer type `ptr_type`, the prototypes of the stubs that
    `stub_source` defines, the lines missing_lines(slots) gives under the
    not-implemented heading, then the table `table` after the lines of
    `cast_note`."""
    slots = [default] * nr_slots
    for number, _, _, entry in rows:
        slots[number] = entry
    stubs = sorted({entry for _, _, _, entry in rows if is_stub(entry)})
    out = head + [
        f"typedef long (*{ptr_type})({REGISTER_ARGS});",
        "",
        f"// The stubs of {stub_source}, entered like any handler.",
    ]
    for stub in stubs:
        out.append(f"long {stub}({REGISTER_ARGS});")
    out += ["", "// The entries nothing defines yet (syscall_not_implemented.list)."]
    out += missing_lines(slots)
    out += ["", "} // extern \"C\"", ""]
    out += cast_note
    out += [
        "typedef void (*any_handler_t)(void);",
        "",
        "extern \"C\" {",
        f"extern const {ptr_type} {table}[{nr_slots}];",
        f"const {ptr_type} {table}[{nr_slots}] = {{",
    ]
    for number, entry in enumerate(slots):
        out.append(f"\treinterpret_cast<{ptr_type}>(reinterpret_cast<any_handler_t>(&{entry})), // {number}")
    out += ["};", "", "} // extern \"C\"", ""]
    return "\n".join(out)


def render_table(rows, prototypes, missing):
    def missing_lines(_slots):
        out = []
        for name, reason in missing.items():
            out += [
                f"// {reason}",
                f"long {name}({REGISTER_ARGS});",
                f"long {name}({REGISTER_ARGS})",
                "{",
                f"\treturn -{ENOSYS};",
                "}",
            ]
        return out

    head = [
        "// Generated by scripts/syscalltbl.py from arch/x86/syscalls/syscall_64.tbl.",
        "// Do not edit. Compiled, like every kernel source, with asm/syscalls_64.h",
        "// included first.",
        "",
        "extern \"C\" {",
        "",
        "// The entry code calls every slot with the six argument registers.",
    ]
    cast_note = [
        "// Each handler is called through the register form; its own prototype",
        "// has checked its definition. The cast goes through void (*)(void), the",
        "// compiler's mark of a deliberate change of function type.",
    ]
    return render_slots(rows, "sys_ni_syscall", NR_SLOTS, head, "sys_call_ptr_t", "entry_64.S", missing_lines,
                        cast_note, "sys_call_table")


def render_table_32(rows, missing):
    def missing_lines(slots):
        return [f"long {name}({REGISTER_ARGS});" for name in sorted({e for e in slots if e in missing})]

    head = [
        "// Generated by scripts/syscalltbl.py from arch/x86/syscalls/syscall_32.tbl.",
        "// Do not edit. Compiled, like every kernel source, with asm/syscalls_64.h",
        "// included first; the entries not implemented yet are defined beside",
        "// the 64-bit table.",
        "",
        "extern \"C\" {",
        "",
        "// The 32-bit entries call every slot with the six argument registers,",
        "// zero-extended.",
    ]
    return render_slots(rows, "compat_ni_syscall", NR_IA32_SLOTS, head, "ia32_sys_call_ptr_t", "entry_64_compat.S",
                        missing_lines, [], "ia32_sys_call_table")


PARAM = re.compile(r"^(.*?)\s*\b([A-Za-z_][A-Za-z0-9_]*)$")


def split_params(name, params):
    """[(type, name)] of a prototype's parameter list."""
    if params == "void":
        return []
    out = []
    for param in params.split(","):
        param = " ".join(param.split())
        m = PARAM.match(param)
        if not m or not m.group(1):
            raise TableError(f"{name}: cannot split parameter {param!r} into type and name")
        # The address-space mark is no part of the type a trace shows.
        ptype = " ".join(re.sub(r"\b__user\b", "", m.group(1)).split())
        out.append((ptype, m.group(2)))
    if len(out) > 6:
        raise TableError(f"{name}: more than 6 parameters")
    return out


def traced_handlers(rows, prototypes):
    """The C handlers of 64-bit entries that get trace events, in number order:
    the plain ones and those that widen their arguments themselves alike."""
    seen, out = set(), []
    for _, abi, _, entry in rows:
        if abi != "64" or not entry.startswith(("sys_", "SyS_")) or entry not in prototypes or entry in seen:
            continue
        seen.add(entry)
        out.append(entry)
    return out


def render_metadata(rows, prototypes):
    handlers = traced_handlers(rows, prototypes)
    out = [
        "// Generated by scripts/syscalltbl.py from arch/x86/syscalls/syscall_64.tbl and",
        "// syscall_prototypes.list. Do not edit: the records of the system calls",
        "// that have trace events, and the events themselves.",
        "#include <varno/ftrace_syscall.h>",
        "",
        "#define SYSCALL_EVENT_ENTRY(ev) \\",
        "\t__attribute__((section(\"_ftrace_events\"), used)) struct ftrace_event_call *const __event_##ev = &(ev)",
        "",
        "extern \"C\" {",
    ]
    for h in handlers:
        params = split_params(h, prototypes[h])
        call = h[len("sys_"):]  # either prefix
        if params:
            types = ", ".join(f'"{t}"' for t, _ in params)
            names = ", ".join(f'"{n}"' for _, n in params)
            out.append(f"static const char *const types_{h}[] = {{{types}}};")
            out.append(f"static const char *const args_{h}[] = {{{names}}};")
        out += [
            f"extern struct syscall_metadata __syscall_meta_{h};",
            f"struct ftrace_event_call event_enter_{call} = {{",
            "\t.class_ = &event_class_syscall_enter,",
            f"\t.name = \"sys_enter_{call}\",",
            "\t.event = {.funcs = &enter_syscall_print_funcs},",
            f"\t.data = &__syscall_meta_{h},",
            "\t.flags = TRACE_EVENT_FL_CAP_ANY,",
            "};",
            f"SYSCALL_EVENT_ENTRY(event_enter_{call});",
            f"struct ftrace_event_call event_exit_{call} = {{",
            "\t.class_ = &event_class_syscall_exit,",
            f"\t.name = \"sys_exit_{call}\",",
            "\t.event = {.funcs = &exit_syscall_print_funcs},",
            f"\t.data = &__syscall_meta_{h},",
            "\t.flags = TRACE_EVENT_FL_CAP_ANY,",
            "};",
            f"SYSCALL_EVENT_ENTRY(event_exit_{call});",
            f"struct syscall_metadata __syscall_meta_{h} = {{",
            f"\t.name = \"sys_{call}\",",
            "\t.syscall_nr = -1,",
            f"\t.nb_args = {len(params)},",
            f"\t.types = {'types_' + h if params else 'nullptr'},",
            f"\t.args = {'args_' + h if params else 'nullptr'},",
            f"\t.enter_fields = LIST_HEAD_INIT(__syscall_meta_{h}.enter_fields),",
            f"\t.enter_event = &event_enter_{call},",
            f"\t.exit_event = &event_exit_{call},",
            "};",
            "",
        ]
    # In strcmp order of the names, which the lookup by name searches by
    # halves. Every record is named "sys_" and the call, whichever prefix
    # its handler has: the lookup ignores the prefix.
    out.append("struct syscall_metadata *const syscalls_metadata_defined[] = {")
    for h in sorted(handlers, key=lambda n: ("sys_" + n[len("sys_"):]).encode()):
        out.append(f"\t&__syscall_meta_{h},")
    out += [
        "};",
        f"const int nr_syscalls_metadata_defined = {len(handlers)};",
        "",
        "} // extern \"C\"",
        "",
    ]
    return "\n".join(out)


def render_unistd_32(rows):
    out = [
        "// Generated by scripts/syscalltbl.py: 32-bit system-call numbers.",
        "#pragma once",
        "",
        f"#define IA32_NR_syscalls {NR_IA32_SLOTS}",
        "",
    ]
    for number, _, name, _ in rows:
        out.append(f"#define __NR_ia32_{name} {number}")
    out.append("")
    return "\n".join(out)


def render_list_32(rows):
    out = [
        "// Generated by scripts/syscalltbl.py: the 32-bit system-call list as data.",
        "#pragma once",
        "",
        "struct syscall_list_entry_32 {",
        "\tunsigned int number;",
        "\tconst char *name;",
        "\tconst char *entry;",
        "};",
        "",
        "inline constexpr syscall_list_entry_32 syscall_list_32[] = {",
    ]
    for number, _, name, entry in rows:
        out.append(f"\t{{{number}, \"{name}\", \"{entry}\"}},")
    out += ["};", ""]
    return "\n".join(out)


def render_unistd(rows):
    out = [
        "// Generated by scripts/syscalltbl.py: 64-bit system-call numbers.",
        "#pragma once",
        "",
        f"#define NR_syscalls_64 {NR_SLOTS}",
        f"#define __NR_x32_first {FIRST_X32}",
        "// x32 programs pass their numbers with this bit set.",
        "#define __X32_SYSCALL_BIT 0x40000000",
        "",
    ]
    for number, abi, name, _ in rows:
        prefix = "__NR_x32_" if abi == "x32" else "__NR_"
        out.append(f"#define {prefix}{name} {number}")
    out.append("")
    return "\n".join(out)


def render_list(rows):
    out = [
        "// Generated by scripts/syscalltbl.py: the system-call list as data.",
        "#pragma once",
        "",
        "struct syscall_list_entry {",
        "\tunsigned int number;",
        "\tbool x32;",
        "\tconst char *name;",
        "\tconst char *entry;",
        "};",
        "",
        "inline constexpr syscall_list_entry syscall_list_64[] = {",
    ]
    for number, abi, name, entry in rows:
        x32 = "true" if abi == "x32" else "false"
        out.append(f"\t{{{number}, {x32}, \"{name}\", \"{entry}\"}},")
    out += ["};", ""]
    return "\n".join(out)


def write_if_changed(path, text):
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("table")
    ap.add_argument("--prototypes", help="default: syscall_prototypes.list beside the table")
    ap.add_argument("--not-implemented", dest="missing",
                    help="default: syscall_not_implemented.list beside the table")
    ap.add_argument("--compat", help="the 32-bit table (syscall_32.tbl), written too when given")
    ap.add_argument("--outdir", required=True)
    args = ap.parse_args(argv)
    here = os.path.dirname(args.table)
    proto_path = args.prototypes or os.path.join(here, "syscall_prototypes.list")
    missing_path = args.missing or os.path.join(here, "syscall_not_implemented.list")
    try:
        rows = parse(read(args.table), args.table)
        includes, prototypes = parse_prototypes(read(proto_path), proto_path)
        missing = parse_not_implemented(read(missing_path), missing_path)
        check_handlers(rows, prototypes, missing)
        rows32 = None
        if args.compat:
            rows32 = parse(read(args.compat), args.compat, abis=("i386",), slots=NR_IA32_SLOTS)
            check_handlers(rows32, prototypes, missing)
    except TableError as e:
        print(f"syscalltbl: {e}", file=sys.stderr)
        return 1
    write_if_changed(os.path.join(args.outdir, "syscall_table_64.cpp"),
                     render_table(rows, prototypes, missing))
    write_if_changed(os.path.join(args.outdir, "asm", "syscalls_64.h"),
                     render_prototypes(includes, prototypes))
    write_if_changed(os.path.join(args.outdir, "asm", "unistd_64.h"), render_unistd(rows))
    write_if_changed(os.path.join(args.outdir, "asm", "syscall_list_64.h"), render_list(rows))
    try:
        metadata = render_metadata(rows, prototypes)
    except TableError as e:
        print(f"syscalltbl: {e}", file=sys.stderr)
        return 1
    write_if_changed(os.path.join(args.outdir, "syscall_metadata_64.cpp"), metadata)
    if rows32 is not None:
        write_if_changed(os.path.join(args.outdir, "syscall_table_32.cpp"), render_table_32(rows32, missing))
        write_if_changed(os.path.join(args.outdir, "asm", "unistd_32.h"), render_unistd_32(rows32))
        write_if_changed(os.path.join(args.outdir, "asm", "syscall_list_32.h"), render_list_32(rows32))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
