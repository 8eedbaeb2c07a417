#!/usr/bin/env python3
"""Compiles a module's .uni string files for the host build with EDK II's own
string gatherer (BaseTools' AutoGen.StrGather), as the firmware build's
AutoGen does, and writes what that build would:

  <BaseName>StrDefs.h    the STRING_TOKEN ids
  <BaseName>Strings.c    the string package array <BaseName>Strings
  <BaseName>StrDefs.hpk  the string database VfrCompile reads

usage: gen_hii_strings.py <edk2-dir> <out-dir> <base-name> <module-dir>
                          --uni <file>... --sources <file>...
"""
import io
import os
import sys


def main():
    edk2, out, base_name, module_dir = sys.argv[1:5]
    rest = sys.argv[5:]
    unis = rest[rest.index('--uni') + 1:rest.index('--sources')]
    sources = rest[rest.index('--sources') + 1:]

    sys.path.insert(0, os.path.join(edk2, 'BaseTools', 'Source', 'Python'))
    from Common import EdkLogger
    from Common.Misc import PathClass
    from AutoGen.StrGather import GetStringFiles

    EdkLogger.Initialize()
    EdkLogger.SetLevel(EdkLogger.QUIET)
    uni_files = [PathClass(os.path.relpath(u, module_dir), module_dir) for u in unis]
    source_files = [PathClass(os.path.relpath(s, module_dir), module_dir) for s in sources]
    binary = io.BytesIO()
    header, code = GetStringFiles(uni_files, source_files, [module_dir], [module_dir],
                                  ['.uni', '.inf'], base_name, False, False, True, binary, [True, []])

    os.makedirs(out, exist_ok=True)
    outputs = {
        base_name + 'StrDefs.h': ''.join(header) if isinstance(header, list) else str(header),
        base_name + 'Strings.c': '#include <Uefi.h>\n\n' + (''.join(code) if isinstance(code, list) else str(code)),
    }
    for name, text in outputs.items():
        with open(os.path.join(out, name), 'w', encoding='utf-8') as handle:
            handle.write(text)
    with open(os.path.join(out, base_name + 'StrDefs.hpk'), 'wb') as handle:
        handle.write(binary.getvalue())


if __name__ == '__main__':
    main()
