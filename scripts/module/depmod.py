#!/usr/bin/env python3
"""Makes the module tree modprobe reads: OUT/lib/modules/RELEASE/ with
kernel/NAME.ko for every module given, modules.dep ("kernel/a.ko:
kernel/b.ko ..." with every module a needs, nearest first) and
modules.alias ("alias ALIAS NAME"), both from the modules' ".modinfo"."""
import argparse
import os
import shutil
import struct


def modinfo(path):
    with open(path, 'rb') as f:
        d = f.read()
    shoff, = struct.unpack_from('<Q', d, 40)
    shentsize, shnum, shstrndx = struct.unpack_from('<HHH', d, 58)
    secs = [struct.unpack_from('<IIQQQQIIQQ', d, shoff + i * shentsize) for i in range(shnum)]
    stroff = secs[shstrndx][4]
    info = []
    for s in secs:
        name = d[stroff + s[0]:d.index(b'\0', stroff + s[0])]
        if name == b'.modinfo':
            for item in d[s[4]:s[4] + s[5]].split(b'\0'):
                if b'=' in item:
                    k, v = item.decode().split('=', 1)
                    info.append((k, v))
    return info


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--release', required=True)
    ap.add_argument('--out', required=True)
    ap.add_argument('modules', nargs='+')
    args = ap.parse_args()
    top = os.path.join(args.out, 'lib', 'modules', args.release)
    os.makedirs(os.path.join(top, 'kernel'), exist_ok=True)
    infos = {}
    for path in args.modules:
        name = os.path.basename(path)[:-3]
        infos[name] = modinfo(path)
        shutil.copyfile(path, os.path.join(top, 'kernel', name + '.ko'))

    def depends(name, seen):
        out = []
        for k, v in infos[name]:
            if k == 'depends' and v:
                for dep in v.split(','):
                    if dep not in seen:
                        seen.add(dep)
                        out.append(dep)
                        out += depends(dep, seen)
        return out

    with open(os.path.join(top, 'modules.dep'), 'w') as f:
        for name in sorted(infos):
            deps = ' '.join(f'kernel/{d}.ko' for d in depends(name, {name}))
            f.write(f'kernel/{name}.ko: {deps}'.rstrip() + '\n')
    with open(os.path.join(top, 'modules.alias'), 'w') as f:
        for name in sorted(infos):
            for k, v in infos[name]:
                if k == 'alias':
                    f.write(f'alias {v} {name}\n')


if __name__ == '__main__':
    main()
