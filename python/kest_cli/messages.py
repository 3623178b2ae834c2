"""Every line the command tells a user about an operand, in one place, so
that the same case reads the same wherever it is met. Each is a template
for str.format; names come already made fit for a terminal (report.shown)."""
# Refusals before anything is read.
TERMINAL_OUT = "compressed data not written to a terminal; use -f to force"
TERMINAL_IN = "compressed data not read from a terminal; use -f to force"
NO_STDIN = "stdin: Bad file descriptor"
SYMLINK = "{name}: is a symbolic link -- ignored (use -f to follow it)"
DIRECTORY = "{name}: is a directory -- ignored (use -r to go into it)"
DIRECTORY_TESTED = "{name}: is a directory -- ignored"
SPECIAL = "{name}: not a regular file -- ignored (use -c to read it)"
UNKNOWN_SUFFIX = "{name}: unknown suffix (expected {suffixes}) -- ignored"
HAS_SUFFIX = "{name}: already has the {suffix} suffix -- unchanged (use -f to compress it again)"
HARD_LINKS = "{name}: has {links} other link(s) -- unchanged (use -k or -f)"
EXISTS = "{name}: already exists; not overwritten (use -f to overwrite)"
EXISTS_ASK = "{name} already exists; do you wish to overwrite (y or n)? "
NOT_OVERWRITTEN = "\tnot overwritten"
TARGET_IS_DIRECTORY = "{name}: is a directory; not overwritten"
OUTPUT_IS_INPUT = "{name}: input file is output file"

# Anything the system refuses: the name, then its reason.
SYSTEM = "{name}: {reason}"
OUT_OF_MEMORY = "{name}: out of memory"

# After the data.
GARBAGE = "{name}: decompression OK, trailing garbage ignored{kept}"
KEPT = "; {name} is kept"

# The input is kept when it is no longer the file that was read.
COMPLETE = "{target} is complete for what was read"
REMOVED = "{name}: removed while {job}; " + COMPLETE
REPLACED = "{name}: replaced while {job} -- the new file is kept; " + COMPLETE
CHANGED = "{name}: changed while {job} -- kept; " + COMPLETE
NOT_REMOVED = "{name}: {reason}; {target} is complete and {name} is kept"

# How a run ends early.
INTERRUPTED = "interrupted"
TERMINATED = "terminated by {signal}"
