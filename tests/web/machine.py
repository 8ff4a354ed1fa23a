"""This machine's status as `kova publish` lines, for a page worth looking at.

Reads /proc and statvfs the way a status agent would: host, uptime, load,
memory, CPU times and file systems, under the container `sys`.
"""

import os
import socket


def _quote(text):
    text = str(text)
    if text and all(c not in text for c in ' \t"\\') and text.isprintable():
        return text
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def status_lines():
    lines = [f"set --string sys.host name {_quote(socket.gethostname())}"]
    with open("/proc/uptime") as f:
        lines.append(f"set --double sys.host uptime_seconds {float(f.read().split()[0])}")
    with open("/proc/loadavg") as f:
        one, five, fifteen, running, _ = f.read().split()
    lines += [f"set --double sys.load avg1 {one}", f"set --double sys.load avg5 {five}",
              f"set --double sys.load avg15 {fifteen}", f"set --int sys.load running {running.split('/')[0]}"]
    meminfo = {}
    with open("/proc/meminfo") as f:
        for line in f:
            key, _, rest = line.partition(":")
            meminfo[key] = int(rest.split()[0]) * 1024
    for key, name in (("MemTotal", "total_bytes"), ("MemAvailable", "available_bytes"), ("Cached", "cached_bytes"),
                      ("SwapFree", "swap_free_bytes")):
        if key in meminfo:
            lines.append(f"set --uint sys.memory {name} {meminfo[key]}")
    with open("/proc/stat") as f:
        for line in f:
            if not line.startswith("cpu"):
                break
            fields = line.split()
            cpu = "all" if fields[0] == "cpu" else fields[0][3:]
            if cpu != "all" and int(cpu) >= 4:
                continue  # a few cores are enough to look at
            user, nice, system, idle = (int(x) for x in fields[1:5])
            lines += [f"set --uint sys.cpu.{cpu} user_ticks {user + nice}",
                      f"set --uint sys.cpu.{cpu} system_ticks {system}", f"set --uint sys.cpu.{cpu} idle_ticks {idle}"]
    for mount in ("/", "/tmp"):
        st = os.statvfs(mount)
        name = "root" if mount == "/" else mount.strip("/")
        lines += [f"set --uint sys.disk.{name} size_bytes {st.f_blocks * st.f_frsize}",
                  f"set --uint sys.disk.{name} free_bytes {st.f_bavail * st.f_frsize}",
                  f"set --string sys.disk.{name} mount {_quote(mount)}"]
    return lines
