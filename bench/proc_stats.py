"""CPU time, wake-ups and memory of a process, read from /proc."""
import os


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def status_mib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def rss_mib(pid):
    return status_mib(pid, "VmRSS")


def rollup_mib(pid, *keys):
    """The sum of these fields of /proc/PID/smaps_rollup."""
    total = 0
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in keys:
                total += int(rest.split()[0])
    return total / 1024


def pss_mib(pid):
    return rollup_mib(pid, "Pss")


def private_mib(pid):
    """Memory no other process shares (USS)."""
    return rollup_mib(pid, "Private_Clean", "Private_Dirty")


def wakeups(pid):
    """Voluntary context switches of each of the process's threads so far, by
    thread id: each one is a sleep that ended in a wake-up."""
    counts = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        counts[task] = int(line.split()[1])
        except OSError:
            pass
    return counts


def wakeups_since(before, after):
    """Wake-ups between two readings of wakeups(); a thread that ended in
    between is not counted, one that started counts from its start."""
    return sum(count - before.get(task, 0) for task, count in after.items())


def largest_mappings(pid, count=6):
    """The files (or anonymous memory) holding most of the resident memory."""
    rss, name = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and not parts[0].endswith(":"):
                name = os.path.basename(parts[5]) if len(parts) > 5 else "[anonymous]"
            elif parts[0] == "Rss:":
                rss[name] = rss.get(name, 0) + int(parts[1])
    top = sorted(rss.items(), key=lambda item: -item[1])[:count]
    return ", ".join(f"{n} {v / 1024:.1f}" for n, v in top)


def descendants(pid):
    """Every process below pid, children first."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parents.setdefault(int(f.read().rsplit(")", 1)[1].split()[1]), []).append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    found, todo = [], [pid]
    while todo:
        below = parents.get(todo.pop(0), [])
        found += below
        todo += below
    return found


def command_name(pid):
    with open(f"/proc/{pid}/comm") as f:
        return f.read().strip()
