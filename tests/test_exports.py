"""The built extension shows the dynamic loader one name of its own: the
entry point the interpreter calls. Everything else of the native code is
hidden, so it can neither clash with another module's symbols nor be bound
to by one."""
import re
import struct

import kest

# Names of the C++ standard library that its headers give default visibility
# (typeinfo of the shared_ptr control blocks, statics of its inline
# functions, and AddressSanitizer's indicators for them): not ours to hide.
STANDARD_LIBRARY = re.compile(r"(__odr_asan\.)?_Z(Z|GV|T[ISV]|N|[KVr])*St")


def dynamic_symbols(path):
    """The defined names of an ELF64 little-endian file's dynamic symbol table,
    as `nm -D --defined-only` lists them."""
    with open(path, "rb") as f:
        elf = f.read()
    assert elf[:4] == b"\x7fELF" and elf[4] == 2 and elf[5] == 1, "not a 64-bit little-endian ELF file"
    shoff, = struct.unpack_from("<Q", elf, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", elf, shoff + i * shentsize) for i in range(shnum)]
    names = set()
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != 11:  # SHT_DYNSYM
            continue
        strtab = sections[link][4]
        for at in range(offset + entsize, offset + size, entsize):  # entry 0 is the null symbol
            name, info, _, shndx = struct.unpack_from("<IBBH", elf, at)
            if shndx != 0 and info >> 4 in (1, 2, 10):  # defined: global, weak or GNU unique
                names.add(elf[strtab + name:elf.index(b"\0", strtab + name)].decode())
    return names


def test_only_the_entry_point_is_exported():
    names = dynamic_symbols(kest.__file__)
    assert "PyInit_kest" in names
    ours = sorted(n for n in names - {"PyInit_kest"} if not STANDARD_LIBRARY.match(n))
    assert ours == []
    # Not even a standard-library template instantiated over a type of ours.
    assert not [n for n in names if "4kest" in n]
