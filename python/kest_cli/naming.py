"""Names: the suffix each format writes, the suffixes -d knows and the
output names it gives them, and the name a gzip header brings back (-N)."""
from __future__ import annotations

import os

from .formats import FORMATS

TYPE_CHECKING = False

if TYPE_CHECKING:
    from .inflate import Inflated
    from .options import Options


def suffix_of(opts: Options, fmt: str) -> str:
    return opts.suffix or FORMATS[fmt][1]


def known_suffixes(opts: Options) -> list[str]:
    """What -d looks for, in the order it looks: -S first."""
    expected = [FORMATS[f][1] for f in ([opts.format] if opts.format else FORMATS)]
    return [opts.suffix] + expected if opts.suffix else expected


def compressed_suffix(opts: Options, fmt: str, name: str) -> str | None:
    """The suffix of a compressed file that name already ends with, if any:
    such a file is not compressed again without -f."""
    base = os.path.basename(name)
    for known in [suffix_of(opts, fmt)] + [f[1] for f in FORMATS.values()] + [".tgz"]:
        if base.endswith(known) and len(base) > len(known):
            return known
    return None


def format_for(opts: Options, name: str | None) -> tuple[str, str | None]:
    """The format to use and, for a file name, the name of its output
    (None when -d finds no suffix it knows). -S names the suffix to write,
    and the first one -d looks for."""
    if not opts.decompress:
        fmt = opts.format or "gzip"
        return fmt, None if name is None else name + suffix_of(opts, fmt)
    candidates = [opts.format] if opts.format else list(FORMATS)
    if name is not None:
        base = os.path.basename(name)
        if opts.suffix and len(base) > len(opts.suffix) and base.endswith(opts.suffix):
            return opts.format or "gzip", name[: -len(opts.suffix)]
        for fmt in candidates:
            suffix = FORMATS[fmt][1]
            if len(base) > len(suffix) and base.endswith(suffix):
                return fmt, name[: -len(suffix)]
            if fmt == "gzip" and len(base) > 4 and base.endswith(".tgz"):
                return fmt, name[:-4] + ".tar"
    return opts.format or "gzip", None


def restored_name(directory: str, found: Inflated | None) -> str | None:
    """-N: the name stored in the gzip header, in the input's directory; a
    stored directory part is dropped. None when there is no usable name."""
    if found is None or found.header is None or not found.header.name:
        return None
    base = os.path.basename(os.fsdecode(found.header.name))
    if base in ("", ".", ".."):
        return None
    return os.path.join(directory, base) if directory else base
