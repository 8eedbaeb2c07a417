"""What the throughput benchmarks share: their QEMU pinned to the cores kept
for measurements, a command timed from its Enter key to the next prompt
together with the CPU time QEMU spent meanwhile, and rounds that alternate
the driver's port and the platform's virtio-net after warm-up rounds that are
printed but not counted, summed up as the median and the spread."""

import os
import re
import statistics
import time

# The build machine keeps these cores free of builds for measurements.
MEASUREMENT_CORES = os.environ.get("BENCH_CORES", "11-14")
# Processes that are not pinned may still land there; a higher priority for
# the benchmark's QEMU makes the scheduler move them to other cores.
MEASUREMENT_NICE = int(os.environ.get("BENCH_NICE", "-10"))
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def add_arguments(parser, rounds=7):
    parser.add_argument("--rounds", type=int, default=rounds, help="rounds counted")
    parser.add_argument("--warmup", type=int, default=1, help="rounds run first and not counted")
    parser.add_argument("--cores", default=MEASUREMENT_CORES,
                        help="CPUs for QEMU, as taskset -c takes them ('all': no pinning)")
    parser.add_argument("--nice", type=int, default=MEASUREMENT_NICE,
                        help="niceness of QEMU (below 0 needs root; kept as it is when not allowed)")


def pin(cores, nice=0):
    """Runs this process, and so every QEMU it starts, on the CPUs given
    ("11-14", "11,13"; "all" leaves the affinity as it is) at the niceness
    given where allowed.  Returns where and how, as text."""
    try:
        os.setpriority(os.PRIO_PROCESS, 0, nice)
    except PermissionError:
        pass
    priority = f", niceness {os.getpriority(os.PRIO_PROCESS, 0)}"
    if cores == "all":
        return "all cores" + priority
    wanted = set()
    for part in cores.split(","):
        first, _, last = part.partition("-")
        wanted.update(range(int(first), int(last or first) + 1))
    try:
        os.sched_setaffinity(0, wanted)
    except OSError as error:
        raise SystemExit(f"bench: cannot run on CPUs {cores}: {error} (--cores all runs unpinned)")
    return f"cores {cores}{priority}"


def cpu_seconds(pid):
    """User and system CPU seconds of a process so far, all its threads."""
    with open(f"/proc/{pid}/stat") as stat:
        # The command name in parentheses may hold blanks: split after it.
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def stolen_seconds(cpus):
    """Seconds the hypervisor has taken from these CPUs so far (steal time)."""
    total = 0
    with open("/proc/stat") as stat:
        for line in stat:
            fields = line.split()
            if fields[0].startswith("cpu") and fields[0][3:].isdigit() and int(fields[0][3:]) in cpus:
                total += int(fields[8])
    return total / CLOCK_TICKS


class Timing:
    """A timed command: wall seconds, QEMU's CPU seconds, and the share of
    the benchmark's CPUs' time the hypervisor took meanwhile."""

    def __init__(self):
        self.seconds = self.cpu = self.stolen = 0.0
        self.cpus = len(os.sched_getaffinity(0))

    def add(self, other):
        self.seconds += other.seconds
        self.cpu += other.cpu
        self.stolen += other.stolen
        return self

    def steal(self):
        return 100.0 * self.stolen / (self.seconds * self.cpus) if self.seconds else 0.0


def timed_command(session, command, prompt, timeout):
    """Types command on the serial console, then presses Enter; returns
    (Timing from Enter to the prompt, output).  Typing is left out: the
    console takes one key at a time."""
    start = len(session.text())
    for key in command:
        session.send(key)
        time.sleep(0.01)
    # Enter only once the whole line is echoed.
    session.wait_for(re.escape(command[-10:]) + "$", 10, start)
    timing = Timing()
    cpus = os.sched_getaffinity(0)
    cpu, stolen = cpu_seconds(session.proc.pid), stolen_seconds(cpus)
    started = time.monotonic()
    session.send("\r")
    match = session.wait_for(prompt, timeout, start + len(command))
    timing.seconds = time.monotonic() - started
    timing.cpu = cpu_seconds(session.proc.pid) - cpu
    timing.stolen = stolen_seconds(cpus) - stolen
    return timing, session.text()[start + len(command):match.start()]


def rounds(count, warmup, measure):
    """Calls measure(through_driver) for both sides in each round, the driver
    first in odd rounds and virtio-net first in even ones, so that a change of
    the machine's load falls on both alike.  Yields (label, counted, order,
    {through_driver: result}); the warm-up rounds come first and are not counted."""
    for number in range(1 - warmup, count + 1):
        order = (True, False) if number % 2 else (False, True)
        results = {}
        for through_driver in order:
            results[through_driver] = measure(through_driver)
        label = f"round {number}" if number > 0 else f"warm-up {number + warmup}"
        yield label, number > 0, order, results


def first(order):
    return "driver first" if order[0] else "virtio-net first"


def summary(values, unit=""):
    """'median M, spread S (min A, max B), N rounds' of the values."""
    low, high = min(values), max(values)
    return (f"median {statistics.median(values):.3f}{unit}, spread {high - low:.3f}{unit} "
            f"(min {low:.3f}, max {high:.3f}), {len(values)} rounds")
