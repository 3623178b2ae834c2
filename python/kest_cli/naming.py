"""Names: the suffix each format writes, the suffixes -d knows and the
output names it gives them, and the name a gzip header brings back (-N)."""
from . import paths
from .formats import FORMATS

TYPE_CHECKING = False

if TYPE_CHECKING:
    from .inflate import Inflated
    from .options import Options


# The suffixes -d takes for gzip data, as gzip takes them, with the name
# each leaves: the suffix dropped, or .tar for a compressed tar file.
GZIP_SUFFIXES = {".gz": "", "-gz": "", ".z": "", "-z": "", "_z": "", ".tgz": ".tar", ".taz": ".tar"}


def suffix_of(opts: "Options", fmt: str) -> str:
    return opts.suffix or FORMATS[fmt][1]


def _taken(fmt: str) -> dict[str, str]:
    """The suffixes -d takes for data in fmt, with what each leaves."""
    return GZIP_SUFFIXES if fmt == "gzip" else {FORMATS[fmt][1]: ""}


def known_suffixes(opts: "Options") -> list[str]:
    """What -d looks for, in the order it looks: -S first."""
    expected = [suffix for f in ([opts.format] if opts.format else FORMATS) for suffix in _taken(f)]
    return [opts.suffix] + expected if opts.suffix else expected


def _ending(name: str) -> str:
    """The file name without its directory, as suffixes are compared with
    it: without regard to case, as gzip compares them."""
    return paths.basename(name).lower()


def _ends_with(base: str, suffix: str) -> bool:
    """Whether base (an _ending) ends with suffix after something."""
    return len(base) > len(suffix) and base.endswith(suffix.lower())


def compressed_suffix(opts: "Options", fmt: str, name: str) -> str | None:
    """The suffix of a compressed file that name already ends with, as the
    name spells it, if any: such a file is not compressed again without -f."""
    base = _ending(name)
    for known in [suffix_of(opts, fmt), *GZIP_SUFFIXES, *(f[1] for f in FORMATS.values())]:
        if _ends_with(base, known):
            return name[-len(known):]
    return None


def format_for(opts: "Options", name: str | None) -> tuple[str, str | None]:
    """The format to use and, for a file name, the name of its output
    (None when -d finds no suffix it knows). -S names the suffix to write,
    and the first one -d looks for."""
    if not opts.decompress:
        fmt = opts.format or "gzip"
        return fmt, None if name is None else name + suffix_of(opts, fmt)
    if name is not None:
        base = _ending(name)
        if opts.suffix and _ends_with(base, opts.suffix):
            return opts.format or "gzip", name[: -len(opts.suffix)]
        for fmt in [opts.format] if opts.format else FORMATS:
            for suffix, left in _taken(fmt).items():
                if _ends_with(base, suffix):
                    return fmt, name[: -len(suffix)] + left
    return opts.format or "gzip", None


def restored_name(directory: str, found: "Inflated | None") -> str | None:
    """-N: the name stored in the gzip header, in the input's directory; a
    stored directory part is dropped. None when there is no usable name."""
    if found is None or found.header is None or not found.header.name:
        return None
    base = paths.basename(paths.fsdecode(found.header.name))
    if base in ("", ".", ".."):
        return None
    return paths.join(directory, base) if directory else base
