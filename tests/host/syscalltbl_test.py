#!/usr/bin/env python3
"""The system-call table generator: the real lists parse into 545 routable
slots whose every entry is a stub, has a prototype or is listed as not
implemented, and every kind of malformed list is refused with its line."""
import importlib.util
import os
import sys
import tempfile
import unittest

SCRIPTS, TABLE = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
# Loading the generator must leave no compiled copy in the source tree.
sys.dont_write_bytecode = True
spec = importlib.util.spec_from_file_location("syscalltbl", os.path.join(SCRIPTS, "syscalltbl.py"))
gen = importlib.util.module_from_spec(spec)
spec.loader.exec_module(gen)


LISTS = os.path.dirname(TABLE)


class RealList(unittest.TestCase):
    def setUp(self):
        self.rows = gen.parse(gen.read(TABLE), TABLE)
        path = os.path.join(LISTS, "syscall_prototypes.list")
        self.includes, self.prototypes = gen.parse_prototypes(gen.read(path), path)
        path = os.path.join(LISTS, "syscall_not_implemented.list")
        self.missing = gen.parse_not_implemented(gen.read(path), path)

    def test_every_entry_is_accounted_for(self):
        gen.check_handlers(self.rows, self.prototypes, self.missing)
        self.assertEqual(self.prototypes["sys_read"],
                         "unsigned int fd, char __user *buf, size_t count")
        self.assertEqual(self.prototypes["sys_getpid"], "void")
        # The handlers the assembly stubs call have prototypes too.
        self.assertIn("sys_clone", self.prototypes)
        self.assertIn("compat_sys_execve", self.prototypes)

    def test_known_slots(self):
        by_number = {n: (abi, name, entry) for n, abi, name, entry in self.rows}
        self.assertEqual(by_number[0], ("64", "read", "sys_read"))
        self.assertEqual(by_number[15], ("64", "rt_sigreturn", "stub_rt_sigreturn"))
        self.assertEqual(by_number[39], ("64", "getpid", "sys_getpid"))
        self.assertEqual(by_number[231], ("64", "exit_group", "sys_exit_group"))
        self.assertEqual(by_number[319], ("64", "memfd_create", "sys_memfd_create"))
        self.assertEqual(by_number[512], ("x32", "rt_sigaction", "compat_sys_rt_sigaction"))
        self.assertEqual(by_number[544], ("x32", "io_submit", "compat_sys_io_submit"))
        for missing in (134, 174, 177, 178, 180, 185, 205, 211, 214, 215, 236, 317, 318, 320, 511):
            self.assertNotIn(missing, by_number)

    def test_table_has_every_slot(self):
        text = gen.render_table(self.rows, self.prototypes, self.missing)
        slots = [line for line in text.splitlines() if line.startswith("\treinterpret_cast")]
        self.assertEqual(len(slots), 545)
        self.assertIn("(&sys_ni_syscall)", slots[134])
        self.assertIn("(&sys_getpid)", slots[39])
        # Implemented handlers are only referenced from the table.
        self.assertNotIn("long sys_getpid(", text)
        self.assertNotIn("long sys_sysctl(", text)
        # Not implemented: defined in the table's own file.
        prototypes = {k: v for k, v in self.prototypes.items() if k != "sys_sysctl"}
        text = gen.render_table(self.rows, prototypes, dict(self.missing, sys_sysctl="not built"))
        self.assertIn("long sys_sysctl(", text)

    def test_prototypes_header(self):
        text = gen.render_prototypes(self.includes, self.prototypes)
        self.assertIn("long sys_read(unsigned int fd, char __user *buf, size_t count);\n", text)
        self.assertIn("struct stat;\n", text)
        self.assertIn("#include <varno/types.h>\n", text)
        self.assertIn("long sys_sysctl(struct __sysctl_args __user *args);\n", text)
        prototypes = {k: v for k, v in self.prototypes.items() if k != "sys_sysctl"}
        self.assertNotIn("long sys_sysctl(", gen.render_prototypes(self.includes, prototypes))

    def test_numbers_header(self):
        text = gen.render_unistd(self.rows)
        self.assertIn("#define __NR_getpid 39\n", text)
        self.assertIn("#define __NR_x32_rt_sigaction 512\n", text)
        self.assertIn("#define NR_syscalls_64 545\n", text)


class RealList32(unittest.TestCase):
    """The 32-bit table: 357 slots, checked against the same two lists."""

    def setUp(self):
        path = os.path.join(LISTS, "syscall_32.tbl")
        self.rows = gen.parse(gen.read(path), path, abis=("i386",), slots=gen.NR_IA32_SLOTS)
        path = os.path.join(LISTS, "syscall_prototypes.list")
        _, self.prototypes = gen.parse_prototypes(gen.read(path), path)
        path = os.path.join(LISTS, "syscall_not_implemented.list")
        self.missing = gen.parse_not_implemented(gen.read(path), path)

    def test_every_entry_is_accounted_for(self):
        gen.check_handlers(self.rows, self.prototypes, self.missing)

    def test_known_slots(self):
        by_number = {n: (name, entry) for n, _, name, entry in self.rows}
        cases = {
            0: ("restart_syscall", "sys_restart_syscall"),
            2: ("fork", "stub32_fork"),
            11: ("execve", "stub32_execve"),
            20: ("getpid", "sys_getpid"),
            64: ("getppid", "sys_getppid"),
            119: ("sigreturn", "stub32_sigreturn"),
            120: ("clone", "stub32_clone"),
            173: ("rt_sigreturn", "stub32_rt_sigreturn"),
            180: ("pread64", "sys32_pread"),
            192: ("mmap2", "sys_mmap_pgoff"),
            195: ("stat64", "sys32_stat64"),
            243: ("set_thread_area", "sys_set_thread_area"),
            252: ("exit_group", "sys_exit_group"),
            356: ("memfd_create", "sys_memfd_create"),
        }
        for number, row in cases.items():
            self.assertEqual(by_number[number], row)
        for unused in (17, 31, 32, 35, 44, 53, 56, 58, 98, 112, 127, 130, 137, 167, 169, 188, 189,
                       222, 223, 251, 273, 285, 354, 355):
            self.assertNotIn(unused, by_number)

    def test_table_and_numbers(self):
        text = gen.render_table_32(self.rows, self.missing)
        slots = [line for line in text.splitlines() if line.startswith("\treinterpret_cast")]
        self.assertEqual(len(slots), 357)
        self.assertIn("(&compat_ni_syscall)", slots[17])
        self.assertIn("(&sys_getppid)", slots[64])
        self.assertIn("long stub32_clone(", text)
        # Not implemented: declared here, defined beside the 64-bit table.
        self.assertNotIn("long compat_sys_sysctl(", text)
        text = gen.render_table_32(self.rows, dict(self.missing, compat_sys_sysctl="not built"))
        self.assertIn("long compat_sys_sysctl(", text)
        numbers = gen.render_unistd_32(self.rows)
        self.assertIn("#define IA32_NR_syscalls 357\n", numbers)
        self.assertIn("#define __NR_ia32_getppid 64\n", numbers)

    def test_refused(self):
        cases = [
            ("357 i386 foo sys_foo\n", "beyond"),
            ("1 64 exit sys_exit\n", "unknown abi"),
            ("1 i386 exit sys_exit\n1 i386 fork stub32_fork\n", "listed twice"),
        ]
        for text, why in cases:
            with self.subTest(text=text):
                with self.assertRaises(gen.TableError) as ctx:
                    gen.parse(text, "t.tbl", abis=("i386",), slots=gen.NR_IA32_SLOTS)
                self.assertIn(why, str(ctx.exception))
        rows = gen.parse("20 i386 getpid sys_getpid32\n", "t.tbl", abis=("i386",), slots=gen.NR_IA32_SLOTS)
        with self.assertRaises(gen.TableError):
            gen.check_handlers(rows, {}, {})


class BadLists(unittest.TestCase):
    CASES = [
        ("0 64 read\n", "expected"),
        ("x 64 read sys_read\n", "bad number"),
        ("545 x32 foo sys_foo\n", "beyond"),
        ("1 32 read sys_read\n", "unknown abi"),
        ("512 64 foo sys_foo\n", "does not match"),
        ("3 x32 foo sys_foo\n", "does not match"),
        ("1 64 read sys_read\n1 64 write sys_write\n", "listed twice"),
        ("1 64 read sys_read\n2 64 read sys_read2\n", "listed twice"),
        ("1 64 read sys-read\n", "bad name"),
    ]

    def test_refused_with_line(self):
        for text, why in self.CASES:
            with self.subTest(text=text):
                with self.assertRaises(gen.TableError) as ctx:
                    gen.parse(text, "t.tbl")
                self.assertIn(why, str(ctx.exception))
                self.assertIn("t.tbl:", str(ctx.exception))

    def test_refused_list_writes_nothing(self):
        with tempfile.TemporaryDirectory() as d:
            bad = os.path.join(d, "bad.tbl")
            with open(bad, "w") as f:
                f.write("1 64 read sys_read\n1 64 write sys_write\n")
            self.assertEqual(gen.main([bad, "--outdir", os.path.join(d, "out")]), 1)
            self.assertFalse(os.path.exists(os.path.join(d, "out")))
            # A good table with an entry accounted for nowhere writes nothing either.
            good = os.path.join(d, "good.tbl")
            with open(good, "w") as f:
                f.write("0 64 read sys_read\n")
            for name in ("syscall_prototypes.list", "syscall_not_implemented.list"):
                with open(os.path.join(d, name), "w") as f:
                    f.write("# empty\n")
            self.assertEqual(gen.main([good, "--outdir", os.path.join(d, "out")]), 1)
            self.assertFalse(os.path.exists(os.path.join(d, "out")))

    def test_refused_lists_name_their_line(self):
        cases = [
            (gen.parse_prototypes, "sys_read unsigned int fd\n", "expected"),
            (gen.parse_prototypes, "sys_read()\n", "write (void)"),
            (gen.parse_prototypes, "sys_read(void)\nsys_read(int)\n", "two prototypes"),
            (gen.parse_prototypes, "include varno/types.h\n", "expected"),
            (gen.parse_not_implemented, "sys_acct\n", "expected"),
            (gen.parse_not_implemented, "sys_acct a\nsys_acct b\n", "listed twice"),
        ]
        for parse, text, why in cases:
            with self.subTest(text=text):
                with self.assertRaises(gen.TableError) as ctx:
                    parse(text, "t.list")
                self.assertIn(why, str(ctx.exception))
                self.assertIn("t.list:", str(ctx.exception))

    def test_entries_accounted_for_once(self):
        rows = gen.parse("0 64 read sys_read\n56 64 clone stub_clone\n", "t.tbl")
        cases = [
            ({}, {}, "sys_read (number 0) has no prototype"),
            ({"sys_read": "void"}, {"sys_read": "why"}, "sys_read has a prototype and is on"),
            ({"sys_read": "void", "stub_clone": "void"}, {}, "stub_clone is an assembly stub"),
            ({}, {"sys_read": "why", "stub_clone": "why"}, "stub_clone is an assembly stub"),
        ]
        for prototypes, missing, why in cases:
            with self.subTest(why=why):
                with self.assertRaises(gen.TableError) as ctx:
                    gen.check_handlers(rows, prototypes, missing)
                self.assertIn(why, str(ctx.exception))
        gen.check_handlers(rows, {"sys_read": "void"}, {})

    def test_comments_and_blank_lines(self):
        rows = gen.parse("# a comment\n\n39 64 getpid sys_getpid # trailing\n")
        self.assertEqual(rows, [(39, "64", "getpid", "sys_getpid")])


if __name__ == "__main__":
    unittest.main()
