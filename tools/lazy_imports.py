#!/usr/bin/env python3
"""Writes the import trampolines of a shared library that loads some of its libraries at first use.

    lazy_imports.py OUT.c NM READELF --libs LIB... --objects OBJ...

For every function the objects call that one of LIBS exports, OUT.c defines a hidden function of
the same name: one indirect jump through a slot that first points at a resolver. The resolver
(platform/rt/LazyImports.cpp) loads the library by its SONAME, looks the function up, puts it in
the slot and jumps there with the caller's registers as they were. Variables that LIBS export
cannot be reached that way: the objects name them through `win::detail::ImportedData`, and the
table below lists them so that a name is known to belong to its library. x86-64 only.
"""
import os
import re
import subprocess
import sys


def run(*cmd):
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def main(argv):
    out, nm, readelf = argv[1:4]
    rest = argv[4:]
    libs = rest[rest.index('--libs') + 1:rest.index('--objects')]
    objects = rest[rest.index('--objects') + 1:]

    sonames = []
    functions = {}  # name -> library index
    data = {}
    for lib in libs:
        match = re.search(r'\(SONAME\)\s+Library soname: \[([^\]]+)\]', run(readelf, '-d', lib))
        if not match:
            sys.exit(f'{lib}: no SONAME')
        if match.group(1) in sonames:
            continue
        index = len(sonames)
        sonames.append(match.group(1))
        for line in run(nm, '-D', '--defined-only', '-P', lib).splitlines():
            fields = line.split()
            if len(fields) < 2:
                continue
            name = fields[0].split('@')[0]
            table = functions if fields[1] in 'TtiW' else data if fields[1] in 'DdBbRrV' else None
            if table is not None:
                table.setdefault(name, index)

    if len(sonames) > 64:
        sys.exit('at most 64 libraries are loaded at first use (platform/rt/LazyImports.cpp)')
    defined = set()
    wanted = set()
    for obj in objects:
        for line in run(nm, '-P', obj).splitlines():
            fields = line.split()
            if len(fields) < 2:
                continue
            if fields[1] == 'U':
                wanted.add(fields[0])
            else:
                defined.add(fields[0])
    wanted -= defined
    calls = sorted(n for n in wanted if n in functions)
    variables = sorted(n for n in wanted if n in data and n not in functions)
    if variables:
        sys.exit('variables of libraries loaded at first use are named through win::detail::ImportedData: '
                 + ', '.join(variables))

    lines = ['// Made by tools/lazy_imports.py: the trampolines of the libraries loaded at first use.',
             '#include <stddef.h>', '']
    lines.append('__attribute__((visibility("hidden"))) const char* const kes_lazy_libraries[] = {')
    lines += [f'    "{s}",' for s in sonames]
    lines.append('};')
    lines.append('__attribute__((visibility("hidden"))) const char* const kes_lazy_names[] = {')
    lines += [f'    "{n}",' for n in calls] or ['    0,']
    lines.append('};')
    lines.append('__attribute__((visibility("hidden"))) const unsigned short kes_lazy_library_of[] = {')
    lines += [f'    {functions[n]},' for n in calls] or ['    0,']
    lines.append('};')
    lines.append(f'__attribute__((visibility("hidden"))) const size_t kes_lazy_count = {len(calls)};')
    # The variables every library exports, by name, for ImportedData.
    exported = sorted(data.items())
    lines.append('__attribute__((visibility("hidden"))) const char* const kes_lazy_data_names[] = {')
    lines += [f'    "{n}",' for n, _ in exported] or ['    0,']
    lines.append('};')
    lines.append('__attribute__((visibility("hidden"))) const unsigned short kes_lazy_data_library_of[] = {')
    lines += [f'    {i},' for _, i in exported] or ['    0,']
    lines.append('};')
    lines.append(f'__attribute__((visibility("hidden"))) const size_t kes_lazy_data_count = {len(exported)};')
    lines.append('')

    asm = ['.data', '.p2align 3', '.globl kes_lazy_slots', '.hidden kes_lazy_slots', 'kes_lazy_slots:']
    asm += [f'.quad .Lkes_lazy_first_{i}' for i in range(len(calls))]
    asm += ['.quad 0', '.text']
    for i, name in enumerate(calls):
        asm += [f'.globl {name}', f'.hidden {name}', f'.type {name}, @function', '.p2align 4', f'{name}:',
                '.cfi_startproc', f'jmp *kes_lazy_slots+{8 * i}(%rip)',
                f'.Lkes_lazy_first_{i}:', f'movl ${i}, %r11d', 'jmp kes_lazy_first_call',
                '.cfi_endproc', f'.size {name}, .-{name}']
    lines.append('__asm__(')
    lines += [f'    "{a}\\n"' for a in asm]
    lines.append(');')
    with open(out + '.tmp', 'w') as f:
        f.write('\n'.join(lines) + '\n')
    os.replace(out + '.tmp', out)


if __name__ == '__main__':
    main(sys.argv)
