"""Which job an operand runs: decompressing, or compressing in segments
into gzip, zlib or raw deflate."""
from . import paths
from .gzip_member import header

# The pipeline's framings, BGZF, the indexes and the decompressing side are
# imported by the runs that use them: a run pays for the import of only
# what it does.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from kest_gzip.pipeline import Framing

    from .inflate import Inflated
    from .parallel import Written
    from .operand import Operand
    from .options import Options
    from .streams import Sink


def gzip_header(opts: "Options", name: str | None, mtime: float) -> bytes:
    """The header kest writes: the input's name (without its directory)
    and modification time, as gzip writes them, unless -n; stdin has no
    name."""
    if opts.name is False:
        return header()
    stored = paths.fsencode(paths.basename(name)) if name else None
    return header(stored, int(mtime))


def run(opts: "Options", op: "Operand", out: "Sink", to_stdout: bool = False,
        index: list[bytes] | None = None) -> "tuple[int, Inflated | None]":
    """Runs the job; returns the bytes of headers and trailers on the
    compressed side and, for -d, what decompressing found. With -f, -d
    copies input that is not compressed to stdout, as gzip -dcf does. With
    --index, the index's bytes are appended to index."""
    src, fmt_name, bar = op.source, op.fmt, op.bar
    try:
        if opts.decompress:
            found = None
            if opts.threads > 1 and fmt_name == "gzip" and op.path is not None:
                from .inflate_indexed import decompress_indexed
                found = decompress_indexed(src, out, op.path, opts.threads, bar)
            if found is None:
                from .inflate import decompress
                found = decompress(src, out, fmt_name, bar, passthrough=opts.force and to_stdout)
            return found.frames, found
        if index is None and not opts.bgzf:
            from . import one_call
            header = gzip_header(opts, op.path, op.mtime) if fmt_name == "gzip" else b""
            frames = one_call.compress(src, out, opts.level, fmt_name, header, bar)
            if frames is not None:
                return frames, None
        from .parallel import compress
        framing = framing_for(opts, fmt_name, op)
        written = compress(src, out, opts.level, opts.threads, framing, bar)
        if index is not None:
            index.append(index_bytes(opts, written))
        return frames_of(opts, fmt_name, framing, written), None
    finally:
        bar.close()


def framing_for(opts: "Options", fmt_name: str, op: "Operand") -> "Framing":
    from kest_gzip.framings import gzip_framing, raw_framing, zlib_framing
    if opts.bgzf:
        from kest_gzip import bgzf
        return bgzf.bgzf_framing()
    if fmt_name == "gzip":
        return gzip_framing(gzip_header(opts, op.path, op.mtime))
    return zlib_framing() if fmt_name == "zlib" else raw_framing()


def frames_of(opts: "Options", fmt_name: str, framing: "Framing", written: "Written") -> int:
    """The bytes of headers and trailers, which the -v ratio leaves out:
    for BGZF, those of every block and the end-of-file block."""
    if opts.bgzf:
        from kest_gzip import bgzf
        return (bgzf.HEADER_SIZE + 8) * len(written.points) + len(bgzf.EOF_MARKER)
    return len(framing.header) + {"gzip": 8, "zlib": 4}.get(fmt_name, 0)


def index_bytes(opts: "Options", written: "Written") -> bytes:
    """The index of what was written: GZIDX, or BGZF's .gzi."""
    # An empty BGZF file has no block but the end-of-file one; its index
    # has no entry (the first block's start is implied).
    from kest_gzip import gzi, gzidx
    from kest_gzip.index import Index
    points = written.points or ((0, 0),)
    index = Index(written.size, written.input_size, points, members=opts.bgzf)
    return gzi.dumps(index) if opts.bgzf else gzidx.dumps(index)
