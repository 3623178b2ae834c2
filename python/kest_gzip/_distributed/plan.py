"""How an input is cut into tasks, and S3's rules for multipart uploads.

Tasks cover whole segments at the segments' own offsets, so the object is
the same whatever the number of tasks or workers. For S3 every task's part
but the last must be at least 5 MiB and at most 5 GiB, and an upload has at
most 10,000 parts; the trailer goes as a part of its own, the last, so every
data part is a non-last part and must reach the minimum."""
from __future__ import annotations

from ..segments import CALL_SIZE, SEGMENT_SIZE

MIN_PART = 5 << 20
MAX_PART = 5 << 30
# 10,000 parts, one of them the trailer.
MAX_DATA_PARTS = 9_999

# The least output deflate's fixed Huffman code can give: the cheapest
# symbol is a match of length 258 (code 285: 8 bits, no extra bits) at
# distance 1 (code 0: 5 bits, no extra bits), 13 bits for 258 bytes. So
# n bytes of input never come out as fewer than 13 * n / (258 * 8) bytes,
# 1/158.8 of the input. A part of at least MIN_PART needs at most
# MIN_PART * 2064 / 13 bytes of input: 793.9 MiB, 796 MiB in whole
# segments. (Block headers and the segment ends only add to the output;
# all-zero input measured 1/103.)
SAFE_TASK = -(-(-(-MIN_PART * 2064 // 13)) // SEGMENT_SIZE) * SEGMENT_SIZE

# The most output a segment can give: each encoder call writes at most
# n + n/8 + 6 bytes, and the end of a segment adds a few bytes more.
MAX_SEGMENT_OUT = SEGMENT_SIZE // CALL_SIZE * (CALL_SIZE + CALL_SIZE // 8 + 6) + 16
# The largest task whose part stays within MAX_PART whatever the data, with
# room for the header that part 1 carries (its name field at most 64 KiB).
MAX_TASK = (MAX_PART - (64 << 10)) // MAX_SEGMENT_OUT * SEGMENT_SIZE


def round_task_size(task_size: int) -> int:
    """task_size in whole segments, at least one."""
    if isinstance(task_size, bool) or not isinstance(task_size, int):
        raise TypeError(f"task_size must be an int, not {type(task_size).__name__}")
    if task_size < 1:
        raise ValueError("task_size must be at least 1")
    return -(-task_size // SEGMENT_SIZE) * SEGMENT_SIZE


def plan_tasks(size: int, task_size: int, *, s3: bool) -> list[tuple[int, int]]:
    """The (start, end) byte ranges of the tasks for an input of size bytes,
    at least one (an empty input has one empty task).

    For S3: a task_size over MAX_TASK is refused, since its part could
    exceed 5 GiB; an input that would need more than MAX_DATA_PARTS parts
    gets larger tasks; a last task under SAFE_TASK is folded into the one
    before it, so that it cannot come out under 5 MiB, unless the merged
    task would exceed MAX_TASK: then the last two are split evenly, each
    half well over SAFE_TASK."""
    task = round_task_size(task_size)
    if s3:
        if task > MAX_TASK:
            raise ValueError(f"task_size {task_size:,} is over {MAX_TASK:,}: a part could exceed "
                             "S3's 5 GiB limit")
        need = round_task_size(max(1, -(-size // MAX_DATA_PARTS)))
        if need > MAX_TASK:
            raise ValueError(f"an input of {size:,} bytes is too large for one S3 object of at most "
                             f"{MAX_DATA_PARTS:,} parts of at most 5 GiB")
        task = max(task, need)
    starts = list(range(0, size, task)) or [0]
    bounds = [[start, min(start + task, size)] for start in starts]
    if s3 and len(bounds) > 1:
        last = bounds[-1][1] - bounds[-1][0]
        if last < SAFE_TASK:
            start = bounds[-2][0]
            merged = size - start
            bounds.pop()
            if merged <= MAX_TASK:
                bounds[-1][1] = size
            else:
                half = round_task_size(merged // 2)
                bounds[-1][1] = start + half
                bounds.append([start + half, size])
    return [(start, end) for start, end in bounds]
