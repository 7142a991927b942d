#!/usr/bin/env python3
"""Compiles an ASN.1 grammar into a program for the kernel's BER decoder.

    asn1_compiler.py GRAMMAR.asn1 OUT.cpp OUT.h

The first type of the grammar is the one decoded; the others are inlined
where they are named (recursive types are refused). An element may name an
action, called with the element's header length, tag, value and length:

    serial   INTEGER ({ note_serial }),

Supported: SEQUENCE, SET, SEQUENCE OF, SET OF, CHOICE, the universal
primitive types, ANY, [n] / [APPLICATION n] / [PRIVATE n] tags, IMPLICIT and
EXPLICIT tagging (EXPLICIT by default unless the module says IMPLICIT TAGS),
OPTIONAL and DEFAULT (treated alike).

Constructed members are entered and decoded member by member; an optional
constructed member becomes a subroutine that its match jumps to, so that
the program skips it as a whole when it is absent. CHOICE alternatives are
matched as whole elements (an alternative's contents go to its action, not
to further matching). The opcodes and their lengths are those of
include/varno/asn1_ber_bytecode.h, which this script reads.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BYTECODE_H = os.path.join(HERE, '..', 'include', 'varno', 'asn1_ber_bytecode.h')
ASN1_H = os.path.join(HERE, '..', 'include', 'varno', 'asn1.h')


class GrammarError(Exception):
    pass


def read_enum(path, prefix):
    """Reads NAME = value pairs of an enum from a kernel header."""
    values = {}
    for m in re.finditer(r'\b(%s\w+)\s*=\s*(0x[0-9a-fA-F]+|\d+)' % prefix, open(path).read()):
        values[m.group(1)] = int(m.group(2), 0)
    return values


OP = read_enum(BYTECODE_H, 'ASN1_OP_')
TAGS = read_enum(ASN1_H, 'ASN1_')
CONS = 0x20
CLASS = {'UNIVERSAL': 0x00, 'APPLICATION': 0x40, 'CONTEXT': 0x80, 'PRIVATE': 0xc0}

PRIMITIVES = {
    'BOOLEAN': 'ASN1_BOOL', 'INTEGER': 'ASN1_INT', 'BIT STRING': 'ASN1_BTS',
    'OCTET STRING': 'ASN1_OTS', 'NULL': 'ASN1_NULL', 'OBJECT IDENTIFIER': 'ASN1_OID',
    'ObjectDescriptor': 'ASN1_ODE', 'EXTERNAL': 'ASN1_EXT', 'REAL': 'ASN1_REAL',
    'ENUMERATED': 'ASN1_ENUM', 'EMBEDDED PDV': 'ASN1_EPDV', 'UTF8String': 'ASN1_UTF8STR',
    'RELATIVE-OID': 'ASN1_RELOID', 'NumericString': 'ASN1_NUMSTR',
    'PrintableString': 'ASN1_PRNSTR', 'TeletexString': 'ASN1_TEXSTR',
    'T61String': 'ASN1_TEXSTR', 'VideotexString': 'ASN1_VIDSTR', 'IA5String': 'ASN1_IA5STR',
    'UTCTime': 'ASN1_UNITIM', 'GeneralizedTime': 'ASN1_GENTIM',
    'GraphicString': 'ASN1_GRASTR', 'VisibleString': 'ASN1_VISSTR',
    'GeneralString': 'ASN1_GENSTR', 'UniversalString': 'ASN1_UNISTR',
    'CHARACTER STRING': 'ASN1_CHRSTR', 'BMPString': 'ASN1_BMPSTR',
}

TOKEN = re.compile(r'\s+|--[^\n]*|::=|\.\.\.|[{}\[\](),]|[A-Za-z][A-Za-z0-9_-]*|\d+')


def tokenize(text):
    tokens, pos = [], 0
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            raise GrammarError('unexpected character %r' % text[pos])
        tok = m.group(0)
        pos = m.end()
        if tok.strip() and not tok.startswith('--'):
            tokens.append(tok)
    # Two-word type names become one token.
    out, i = [], 0
    while i < len(tokens):
        pair = ' '.join(tokens[i:i + 2])
        if pair in PRIMITIVES:
            out.append(pair)
            i += 2
        else:
            out.append(tokens[i])
            i += 1
    return out


class Type:
    """kind: 'prim', 'any', 'seq', 'set', 'seqof', 'setof', 'choice', 'ref'."""

    def __init__(self, kind, **kw):
        self.kind = kind
        self.tag = kw.get('tag')          # explicit tagging wrapper (class|number), or None
        self.implicit = kw.get('implicit')  # implicit tag replacing the base tag
        self.members = kw.get('members', [])
        self.of = kw.get('of')
        self.name = kw.get('name')
        self.prim = kw.get('prim')


class Element:
    def __init__(self, name, type_, optional, action):
        self.name, self.type, self.optional, self.action = name, type_, optional, action


class Parser:
    def __init__(self, tokens):
        self.toks, self.i = tokens, 0
        self.implicit_default = False
        self.types = {}
        self.order = []

    def peek(self, n=0):
        return self.toks[self.i + n] if self.i + n < len(self.toks) else None

    def take(self, expect=None):
        tok = self.peek()
        if tok is None or (expect is not None and tok != expect):
            raise GrammarError('expected %s, found %s' % (expect or 'more input', tok))
        self.i += 1
        return tok

    def parse(self):
        # An optional module header: Name DEFINITIONS [IMPLICIT TAGS] ::= BEGIN ... END
        if self.peek(1) == 'DEFINITIONS':
            self.take()
            self.take()
            while self.peek() != '::=':
                if self.take() == 'IMPLICIT':
                    self.implicit_default = True
            self.take('::=')
            self.take('BEGIN')
        while self.peek() not in (None, 'END'):
            name = self.take()
            self.take('::=')
            if name in self.types:
                raise GrammarError('type %s defined twice' % name)
            self.types[name] = self.type()
            self.order.append(name)
        if not self.order:
            raise GrammarError('no types')

    def type(self):
        tag, implicit = None, None
        if self.peek() == '[':
            self.take()
            cls = CLASS['CONTEXT']
            if self.peek() in CLASS:
                cls = CLASS[self.take()]
            number = int(self.take())
            if number >= 31:
                raise GrammarError('tag numbers above 30 need the long form')
            self.take(']')
            mode = 'IMPLICIT' if self.implicit_default else 'EXPLICIT'
            if self.peek() in ('IMPLICIT', 'EXPLICIT'):
                mode = self.take()
            if mode == 'IMPLICIT':
                implicit = cls | number
            else:
                tag = cls | CONS | number
        tok = self.take()
        if tok in ('SEQUENCE', 'SET'):
            if self.peek() == 'OF':
                self.take()
                t = Type({'SEQUENCE': 'seqof', 'SET': 'setof'}[tok], of=self.element_type())
            else:
                t = Type({'SEQUENCE': 'seq', 'SET': 'set'}[tok], members=self.members())
        elif tok == 'CHOICE':
            t = Type('choice', members=self.members())
        elif tok == 'ANY':
            t = Type('any')
        elif tok in PRIMITIVES:
            t = Type('prim', prim=TAGS[PRIMITIVES[tok]])
            if tok == 'INTEGER' and self.peek() == '{':
                self.skip_braces()
        elif re.match(r'[A-Z]', tok):
            t = Type('ref', name=tok)
        else:
            raise GrammarError('unknown type %s' % tok)
        t.tag, t.implicit = tag, implicit
        return t

    def skip_braces(self):
        depth = 0
        while True:
            tok = self.take()
            depth += tok == '{'
            depth -= tok == '}'
            if depth == 0:
                return

    def element_type(self):
        """The member type of an OF, with an optional action."""
        t = self.type()
        action = self.action()
        return Element(None, t, False, action)

    def action(self):
        if self.peek() == '(' and self.peek(1) == '{':
            self.take('(')
            self.take('{')
            name = self.take()
            self.take('}')
            self.take(')')
            return name
        return None

    def members(self):
        self.take('{')
        out = []
        while self.peek() != '}':
            if self.peek() == '...':
                self.take()
            else:
                name = self.take()
                t = self.type()
                optional = False
                if self.peek() == 'OPTIONAL':
                    self.take()
                    optional = True
                elif self.peek() == 'DEFAULT':
                    self.take()
                    optional = True
                    while self.peek() not in (',', '}', '('):
                        self.take()
                action = self.action()
                out.append(Element(name, t, optional, action))
            if self.peek() == ',':
                self.take()
        self.take('}')
        return out


class Compiler:
    def __init__(self, types):
        self.types = types
        self.code = []        # (ops as lists of ints or labels), label marks
        self.subroutines = []  # deferred bodies
        self.actions = []
        self.labels = {}
        self.nlabels = 0
        self.expanding = []

    def label(self):
        self.nlabels += 1
        return 'L%d' % self.nlabels

    def action_index(self, name):
        if name not in self.actions:
            self.actions.append(name)
        return self.actions.index(name)

    def resolve(self, t):
        """Follows type references, keeping the outermost tagging."""
        tag, implicit = t.tag, t.implicit
        seen = []
        while t.kind == 'ref':
            if t.name not in self.types:
                raise GrammarError('undefined type %s' % t.name)
            if t.name in seen or t.name in self.expanding:
                raise GrammarError('recursive type %s' % t.name)
            seen.append(t.name)
            base = self.types[t.name]
            if tag is None and implicit is None:
                tag, implicit = base.tag, base.implicit
            elif implicit is not None and base.tag is not None:
                # An implicit tag replaces the referenced type's own
                # explicit tag.
                pass
            elif tag is not None and (base.tag is not None or base.implicit is not None):
                # Explicit tagging over a tagged type: keep the inner tag as
                # the contents' tag.
                inner = Type(base.kind, members=base.members, of=base.of, name=base.name,
                             prim=base.prim)
                inner.tag, inner.implicit = base.tag, base.implicit
                wrapper = Type('ref')
                wrapper.kind = 'wrapped'
                wrapper.of = inner
                wrapper.tag = tag
                return wrapper
            t = base
        r = Type(t.kind, members=t.members, of=t.of, name=t.name, prim=t.prim)
        r.tag, r.implicit = tag, implicit
        return r

    def base_tag(self, t):
        if t.kind == 'prim':
            return t.prim
        if t.kind in ('seq', 'seqof'):
            return CONS | TAGS['ASN1_SEQ']
        if t.kind in ('set', 'setof'):
            return CONS | TAGS['ASN1_SET']
        return None

    def emit(self, *items):
        self.code.append(list(items))

    def element(self, el, optional, cond=False):
        """Emits the match of one element; returns nothing."""
        t = self.resolve(el.type)
        act = el.action
        if t.kind == 'wrapped' or t.tag is not None:
            inner = t.of if t.kind == 'wrapped' else self.untagged(t)
            outer = t.tag
            body = Element(el.name, inner, False, act)
            self.constructed(outer, lambda: self.element(body, False), None, optional, cond)
            return
        if t.kind == 'choice':
            self.choice(t, optional, cond, act)
            return
        if t.kind == 'any':
            if optional:
                raise GrammarError('an optional ANY cannot be matched')
            op = 'ASN1_OP_COND_MATCH_ANY' if cond else 'ASN1_OP_MATCH_ANY'
            if act:
                self.emit(OP[op + '_ACT'], self.action_index(act))
            else:
                self.emit(OP[op])
            return
        tag = self.base_tag(t)
        if t.implicit is not None:
            tag = t.implicit | (tag & CONS)
        if t.kind == 'prim':
            self.leaf(tag & ~CONS, optional, cond, act)
            return
        members = t.members
        if t.kind in ('seq', 'set'):
            def body():
                for m in members:
                    self.element(m, m.optional)
            self.constructed(tag, body, act, optional, cond, end=t.kind)
        else:
            member = t.of

            def body():
                self.code.append(['MARK', loop])
                self.element(member, True)
            loop = self.label()
            self.constructed(tag, body, act, optional, cond, end=t.kind, loop=loop)

    def untagged(self, t):
        r = Type(t.kind, members=t.members, of=t.of, name=t.name, prim=t.prim)
        r.implicit = t.implicit
        return r

    def leaf(self, tag, optional, cond, act):
        name = 'ASN1_OP_%sMATCH%s%s' % ('COND_' if cond else '', '_ACT' if act else '',
                                        '_OR_SKIP' if optional or cond else '')
        if name not in OP:
            raise GrammarError('no opcode %s' % name)
        if act:
            self.emit(OP[name], tag, self.action_index(act))
        else:
            self.emit(OP[name], tag)

    def end_op(self, end, act, loop):
        kind = {'seq': 'SEQ', 'set': 'SET', 'seqof': 'SEQ_OF', 'setof': 'SET_OF', None: 'SEQ'}[end]
        name = 'ASN1_OP_END_%s%s' % (kind.split('_')[0], ('_OF' if '_OF' in kind else '') +
                                     ('_ACT' if act else ''))
        ops = [OP[name]]
        if loop:
            ops.append(('label', loop))
        if act:
            ops.append(self.action_index(act))
        self.emit(*ops)

    def constructed(self, tag, body, act, optional, cond, end=None, loop=None):
        if not optional and not cond:
            self.emit(OP['ASN1_OP_MATCH'], tag)
            body()
            self.end_op(end, act, loop)
            return
        target = self.label()
        op = 'ASN1_OP_COND_MATCH_JUMP_OR_SKIP' if cond else 'ASN1_OP_MATCH_JUMP_OR_SKIP'
        self.emit(OP[op], tag, ('label', target))
        saved = self.code
        self.code = [['MARK', target]]
        body()
        self.end_op(end, act, loop)
        self.emit(OP['ASN1_OP_RETURN'])
        self.subroutines.append(self.code)
        self.code = saved

    def choice(self, t, optional, cond, act):
        for n, m in enumerate(t.members):
            mt = self.resolve(m.type)
            if mt.kind in ('choice', 'any', 'wrapped'):
                raise GrammarError('CHOICE alternative %s must be a tagged or universal type' % m.name)
            if mt.tag is not None:
                tag = mt.tag
            else:
                tag = self.base_tag(mt)
                if mt.implicit is not None:
                    tag = mt.implicit | (tag & CONS)
            # The alternative is matched whole: its constructed bit is left
            # out so that its contents are not entered.
            self.leaf(tag & ~CONS, True, cond or n > 0, m.action or act)
        if not optional:
            self.emit(OP['ASN1_OP_COND_FAIL'])

    def compile(self, top):
        self.element(Element(top, Type('ref', name=top), False, None), False)
        self.emit(OP['ASN1_OP_COMPLETE'])
        code = self.code
        for sub in self.subroutines:
            code += sub
        # Assign addresses.
        addr, labels = 0, {}
        for ins in code:
            if ins[0] == 'MARK':
                labels[ins[1]] = addr
            else:
                addr += len(ins)
        out = []
        for ins in code:
            if ins[0] == 'MARK':
                continue
            for item in ins:
                if isinstance(item, tuple):
                    target = labels[item[1]]
                    if target > 255:
                        raise GrammarError('program too long for single-byte jump targets')
                    out.append(target)
                else:
                    out.append(item)
        return out


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    src, out_cpp, out_h = sys.argv[1:]
    base = re.sub(r'\W', '_', os.path.splitext(os.path.basename(src))[0])
    try:
        p = Parser(tokenize(open(src).read()))
        p.parse()
        c = Compiler(p.types)
        machine = c.compile(p.order[0])
    except GrammarError as e:
        sys.exit('%s: %s' % (src, e))

    guard = '// Generated by scripts/asn1_compiler.py from %s; do not edit.\n' % os.path.basename(src)
    with open(out_h, 'w') as f:
        f.write(guard + '#pragma once\n\n#include <varno/asn1_decoder.h>\n\n')
        f.write('extern const struct asn1_decoder %s_decoder;\n\n' % base)
        for a in c.actions:
            f.write('int %s(void *context, size_t hdrlen, unsigned char tag, '
                    'const void *value, size_t vlen);\n' % a)
    with open(out_cpp, 'w') as f:
        f.write(guard + '#include "%s"\n\n' % os.path.basename(out_h))
        f.write('static const unsigned char %s_machine[] = {\n' % base)
        for i in range(0, len(machine), 12):
            f.write('\t' + ' '.join('0x%02x,' % b for b in machine[i:i + 12]) + '\n')
        f.write('};\n\n')
        f.write('static const asn1_action_t %s_action_table[] = {\n' % base)
        for a in c.actions:
            f.write('\t%s,\n' % a)
        if not c.actions:
            f.write('\tnullptr,\n')
        f.write('};\n\n')
        f.write('const struct asn1_decoder %s_decoder = {\n\t%s_machine,\n\tsizeof(%s_machine),\n'
                '\t%s_action_table,\n};\n' % (base, base, base, base))


if __name__ == '__main__':
    main()
