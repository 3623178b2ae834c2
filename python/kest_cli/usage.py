"""--help: the options table as text, made only when asked for."""
import textwrap

TYPE_CHECKING = False
if TYPE_CHECKING:
    from collections.abc import Sequence

    from .options import Action

DESCRIPTION = (
    "Compress FILEs in place into gzip (or zlib or raw deflate) data with kest: each FILE becomes FILE.gz "
    "and is removed once FILE.gz is complete and on disk. With no FILE, or when FILE is -, read stdin and "
    "write stdout.")
EPILOG = (
    "By default kest writes gzip with the input's name and modification time in the header, as gzip does "
    "(-n: neither). Exit status: 0 on success, 1 on an error, 2 after a warning (an operand skipped, "
    "trailing garbage ignored).")


def usage(options: "Sequence[tuple[str, tuple[str, ...], str | None, Action, str]]") -> str:
    width = 79
    lines = ["usage: kest [OPTION]... [FILE]...", ""]
    lines += textwrap.wrap(DESCRIPTION, width)
    lines.append("")
    for letters, names, value, _, text in options:
        if len(letters) > 1 and letters.isdigit():
            forms = [f"-{letters[0]} ... -{letters[-1]}"]
        else:
            forms = [f"-{letter}" + (f" {value}" if value else "") for letter in letters]
        forms += [f"--{name}" + (f" {value}" if value else "") for name in names]
        head = "  " + ", ".join(forms)
        body = textwrap.wrap(text, width - 24)
        if len(head) > 22:
            lines.append(head)
        else:
            lines.append(head.ljust(24) + body.pop(0))
        lines += [" " * 24 + line for line in body]
    lines.append("")
    lines += textwrap.wrap(EPILOG, width)
    return "\n".join(lines)
