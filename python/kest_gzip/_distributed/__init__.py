"""The parts of kest_gzip.distributed: how an object is cut into tasks
(plan), how a task reads the exact version the run began with (source),
what a task does on a worker (tasks), where parts go (s3_sink, file_sink),
how the driver runs and stops the tasks (run), which errors are worth
another try (errors) and how a kest gzip file is read back in ranges
(readback)."""
