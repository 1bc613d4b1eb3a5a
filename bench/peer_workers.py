"""Worker processes for the side-by-side benchmarks: one long-lived process per framework, pinned
with `taskset`, answering setup/time/exit commands as JSON lines (replies start with "@@ ")."""

import json
import os
import resource
import subprocess
import sys
import time


def torch_python():
    """The PyTorch interpreter: TORCH_PY, or the venv ../shared/peer-bench/setup-torch makes when run
    from the repository's top (build/peer-venv)."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    return os.environ.get("TORCH_PY", os.path.join(root, "build", "peer-venv", "bin", "python"))


def serve(setup):
    """The worker's loop: `setup(command)` returns the callable one repetition runs."""
    run = None
    for line in sys.stdin:
        command = json.loads(line)
        if command["cmd"] == "setup":
            run = setup(command)
            for _ in range(2):
                run()
            reply = {"ok": True}
        elif command["cmd"] == "time":
            times = []
            for _ in range(command["reps"]):
                start = time.perf_counter()
                run()
                times.append(time.perf_counter() - start)
            reply = {"times": times}
        else:
            reply = {"peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}
        print("@@ " + json.dumps(reply), flush=True)
        if command["cmd"] == "exit":
            return


class Worker:
    def __init__(self, argv, env):
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)

    def call(self, **command):
        self.process.stdin.write(json.dumps(command) + "\n")
        self.process.stdin.flush()
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("a benchmark worker died")
            if line.startswith("@@ "):
                return json.loads(line[3:])

    def close(self):
        """Ends the worker; returns its peak resident memory in MB."""
        peak = self.call(cmd="exit")["peak_mb"]
        self.process.wait(timeout=60)
        return peak


def start_workers(script, pythons, cpus):
    """One worker per side (`pythons`: side -> interpreter) running `script --serve side` under
    `taskset -c cpus`, every library's threads held to the set's size (kavo's pool sizes itself
    from the CPUs it may run on)."""
    threads = str(cpu_count(cpus))
    env = dict(os.environ, BENCH_THREADS=threads, OMP_NUM_THREADS=threads, OPENBLAS_NUM_THREADS=threads,
               PYTHONUNBUFFERED="1")
    env.pop("KAVO_NUM_THREADS", None)
    return {side: Worker(["taskset", "-c", cpus, python, os.path.abspath(script), "--serve", side], env)
            for side, python in pythons.items()}


def build_workers(script, threads_to_cpus):
    """One worker per build and thread count (`build@threads`) running `script --serve` under
    `taskset`: this checkout's package ("after") and, where BEFORE_PYTHONPATH names another build's
    package directory, that one too ("before"), for A/B runs in one interleaved loop. Returns the
    builds' names and the workers."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(script)))
    python = os.environ.get("KAVO_PY", os.path.join(root, ".venv", "bin", "python"))
    builds = {"after": None}
    if os.environ.get("BEFORE_PYTHONPATH"):
        builds = {"before": os.environ["BEFORE_PYTHONPATH"], "after": None}
    workers = {}
    for build, path in builds.items():
        for threads, cpus in threads_to_cpus.items():
            env = dict(os.environ, PYTHONUNBUFFERED="1", OMP_NUM_THREADS=threads, OPENBLAS_NUM_THREADS=threads)
            env.pop("KAVO_NUM_THREADS", None)
            env.pop("PYTHONPATH", None)
            if path:
                env["PYTHONPATH"] = path
            workers[f"{build}@{threads}"] = Worker(["taskset", "-c", cpus, python, os.path.abspath(script), "--serve"], env)
    return list(builds), workers


def interleaved_times(workers, name, rounds, reps):
    """Sets `name` up on every worker, then times `reps` repetitions on each in turn for `rounds`
    rounds, starting each round with the next worker; returns every worker's times in seconds."""
    times = {side: [] for side in workers}
    for worker in workers.values():
        worker.call(cmd="setup", name=name)
    order = list(workers)
    for round_index in range(rounds):
        shift = round_index % len(order)
        for side in order[shift:] + order[:shift]:
            time.sleep(0.3)  # an idle worker's spinning threads go to sleep
            times[side] += workers[side].call(cmd="time", reps=reps)["times"]
    return times


def interleaved_medians(workers, name, rounds, reps):
    """interleaved_times, as each worker's median seconds."""
    times = interleaved_times(workers, name, rounds, reps)
    return {side: sorted(t)[len(t) // 2] for side, t in times.items()}


def cpu_count(cpus):
    return sum(int(last or first) - int(first) + 1 for first, _, last in (part.partition("-") for part in cpus.split(",")))
