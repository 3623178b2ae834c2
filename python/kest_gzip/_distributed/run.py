"""Running a run's tasks from the driver: one future per job under keys
unique to the run, Dask's own progress display, the results as they come
(the first failure stops the run), and, when anything goes wrong (an
error, KilledWorker, Ctrl-C), the futures cancelled and the tasks still
running on the workers waited for, so that the caller's cleanup comes after
the last write of the run."""
from __future__ import annotations

import sys
import time
import uuid
from typing import Any, Callable, Sequence

# How long a failed run waits for the tasks still running on the workers
# (Dask cannot stop a task that has started).
STOP_WAIT = 120.0


def get_client(client: Any) -> Any:
    import distributed
    if client is not None:
        return client
    try:
        return distributed.get_client()
    except ValueError:
        raise RuntimeError("no Dask client: pass client=, or make one first "
                           "(distributed.Client(...) on a cluster, or on a LocalCluster)") from None


def new_prefix(kind: str) -> str:
    return f"kest-{kind}-{uuid.uuid4().hex}"


def _running(prefix: str, dask_worker: Any) -> list[Any]:
    """The run's tasks that still hold a thread on this worker."""
    state = getattr(dask_worker, "state", None)
    tasks = getattr(state, "all_running_tasks", None)
    if tasks is None:
        tasks = set(getattr(state, "executing", ())) | set(getattr(state, "long_running", ()))
    return [ts.key for ts in tasks if isinstance(ts.key, tuple) and ts.key[0] == prefix]


def stop(client: Any, futures: Sequence[Any], prefix: str) -> None:
    """Cancels the futures, then waits until no task of the run is running
    anywhere."""
    try:
        client.cancel(list(futures), force=True)
    except Exception:
        pass
    # A task that a worker was about to start when the cancel came can
    # still start: quiet means nothing running twice in a row.
    deadline = time.monotonic() + STOP_WAIT
    quiet = 0
    while time.monotonic() < deadline and quiet < 2:
        try:
            running = client.run(_running, prefix, on_error="ignore")
        except Exception:
            running = {}
        quiet = 0 if any(running.values()) else quiet + 1
        time.sleep(0.1)


def show_progress(progress: bool | None) -> bool:
    if progress is None:
        return sys.stdout.isatty()
    return bool(progress)


def run_tasks(client: Any, fn: Callable[[Any], Any], jobs: Sequence[Any], prefix: str,
              progress: bool | None, check: Callable[[Any], None] = lambda done: None) -> list[Any]:
    """fn(job) for every job, as task (prefix, part number); the results in job
    order. check(result) runs on each result as it comes and may stop the
    run by raising."""
    import distributed
    futures: list[Any] = []
    try:
        # Keys (prefix, part number): unique to the run, so that two runs on
        # one client never share a result.
        futures = [client.submit(fn, job, key=(prefix, i + 1), pure=False) for i, job in enumerate(jobs)]
        if show_progress(progress):
            distributed.progress(futures)  # type: ignore[no-untyped-call]
        results: list[Any] = [None] * len(futures)
        index = {f.key: i for i, f in enumerate(futures)}
        for future in distributed.as_completed(futures):  # type: ignore[no-untyped-call]
            done = future.result()
            check(done)
            results[index[future.key]] = done
        return results
    except BaseException:
        stop(client, futures, prefix)
        raise
