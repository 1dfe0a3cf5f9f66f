"""Sampling and summary statistics for the benchmarks.

Every comparison runs its contenders interleaved (A B, then B A, ...) so that drift of the
machine (frequency, caches, a busy neighbour) falls on both sides alike.
"""

import gc
import statistics
import time
import timeit


def summary(samples):
    """Median, quartiles, extremes and count of a list of numbers."""
    data = sorted(samples)
    if len(data) >= 4:
        q1, _, q3 = statistics.quantiles(data, n=4, method="inclusive")
    else:
        q1, q3 = data[0], data[-1]
    return {
        "median": statistics.median(data),
        "q1": q1,
        "q3": q3,
        "min": data[0],
        "max": data[-1],
        "n": len(data),
    }


def interleaved(contenders, reps, warmup=1):
    """Runs each contender (a callable returning one sample) `reps` times, alternating the
    order every round. Returns {name: [samples]}."""
    names = list(contenders)
    for _ in range(warmup):
        for name in names:
            contenders[name]()
    samples = {name: [] for name in names}
    for rep in range(reps):
        order = names if rep % 2 == 0 else names[::-1]
        for name in order:
            samples[name].append(contenders[name]())
    return samples


def wall(fn, cpu=None):
    """A sampler: one call of `fn`, timed with a monotonic clock (seconds). When `cpu` is a
    list, the process's CPU time of the call is appended to it as well."""
    def sample():
        gc.collect()
        start_cpu = time.process_time()
        start = time.perf_counter()
        fn()
        took = time.perf_counter() - start
        if cpu is not None:
            cpu.append(time.process_time() - start_cpu)
        return took
    return sample


def cpu_medians(cpu):
    """{name: median CPU seconds} of the lists filled by `wall` (warm-up rounds included)."""
    return {name: statistics.median(values) for name, values in cpu.items() if values}


def per_call(stmt, namespace, number):
    """A sampler: `number` executions of the statement `stmt` (compiled into timeit's loop,
    with the garbage collector off), returning seconds per execution."""
    timer = timeit.Timer(stmt, globals=namespace)
    def sample():
        return timer.timeit(number) / number
    return sample


def calibrate(stmt, namespace, target=0.02):
    """How many executions of `stmt` take about `target` seconds."""
    timer = timeit.Timer(stmt, globals=namespace)
    number, _ = timer.autorange()
    took = timer.timeit(number)
    return max(1, int(number * target / max(took, 1e-9)))


def ratios(num, den):
    """Per-round ratios of two interleaved sample lists."""
    return [a / b for a, b in zip(num, den)]
