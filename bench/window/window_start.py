#!/usr/bin/python3
"""The fresh window beside a bare WebKitGTK window, on one X display without a window manager:

  start to first screen painted   seconds from starting the process to the first frame that shows
                                  the page's text (watched on the screen, a few ms apart)
  memory                          PSS of the whole process tree (the program and every web,
                                  network and helper process below it), 10 s after the window
                                  was mapped

Each program runs N times (default 5), taking turns A B A B ..., every run with a home of its
own, so each start is a first start. Medians are printed beside each other.

    cmake --preset release && cmake --build --preset release
    cmake --build --preset release --target bench_bare_window
    xvfb-run -a -s "-screen 0 1400x950x24" /usr/bin/python3 bench/window/window_start.py \\
        build/release/quiravelle build/release/bench_bare_window [runs]

Text is what is dark: a pixel whose red, green and blue are all below 128 (the page's background
and accent colours are light, its text is not), in the area where both pages put their first
heading. A frame counts once such pixels cover more than a few hundred and less than a quarter of
that area, so a black, not yet drawn window does not.
"""
import ctypes
import ctypes.util
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

WIDTH, HEIGHT = 1380, 900
SETTLE = float(__import__("os").environ.get("QV_BENCH_SETTLE", "10"))  # seconds after mapping until memory is read
LIMIT = 60.0  # seconds a run may take to paint

xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                            ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)), ctypes.POINTER(ctypes.c_uint)]
xlib.XFree.argtypes = [ctypes.c_void_p]
xlib.XGetImage.restype = ctypes.c_void_p
xlib.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint, ctypes.c_uint,
                           ctypes.c_ulong, ctypes.c_int]
xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
XY_PIXMAP = 1
# Where both pages put their first heading: the start view's column and the bare page's text.
AREA = (300, 80, 800, 160)


class XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_char)), ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong), ("obdata", ctypes.c_void_p),
                ("f", ctypes.c_void_p * 6)]


xlib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(XWindowAttributes)]


# A window that goes away between listing and reading it is no reason to stop: Xlib's default
# handler would end the process.
X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
xlib.XSetErrorHandler.argtypes = [X_ERROR_HANDLER]
xlib.XSetErrorHandler.restype = ctypes.c_void_p
ignore_x_errors = X_ERROR_HANDLER(lambda display, event: 0)


class Screen:
    def __init__(self):
        self.display = xlib.XOpenDisplay(None)
        if not self.display:
            sys.exit("no X display: run under xvfb-run")
        xlib.XSetErrorHandler(ignore_x_errors)
        self.root = xlib.XDefaultRootWindow(self.display)

    def mapped_window(self):
        """True once a top-level window of the program's size is viewable."""
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, count = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
        if not xlib.XQueryTree(self.display, self.root, ctypes.byref(root), ctypes.byref(parent),
                               ctypes.byref(children), ctypes.byref(count)):
            return False
        found = False
        for i in range(count.value):
            attributes = XWindowAttributes()
            if xlib.XGetWindowAttributes(self.display, children[i], ctypes.byref(attributes)) and \
                    attributes.map_state == 2 and attributes.width >= WIDTH // 2:
                found = True
        if children:
            xlib.XFree(children)
        return found

    def dark_pixels(self):
        """How many pixels of the watched area have red, green and blue below 128."""
        mask = 0x800000 | 0x008000 | 0x000080  # the top bit of each channel
        x, y, width, height = AREA
        pointer = xlib.XGetImage(self.display, self.root, x, y, width, height, mask, XY_PIXMAP)
        if not pointer:
            return 0
        image = XImage.from_address(pointer)
        plane = image.bytes_per_line * image.height
        # XY format: one bit plane per selected plane (the three top bits), each padded per line.
        data = ctypes.string_at(image.data, plane * image.depth)
        planes, padding = image.depth, (image.bytes_per_line * 8 - image.width) * image.height
        # The image's own function table: create, destroy, ...
        ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(image.f[1])(pointer)
        lit = 0
        for index in range(planes):
            lit |= int.from_bytes(data[index * plane:(index + 1) * plane], "little")
        return plane * 8 - lit.bit_count() - padding


def tree(pid):
    """The process and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            pass
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        todo.extend(children.get(current, []))
    return found


def pss_mib(pid):
    total = 0
    for member in tree(pid):
        try:
            with open(f"/proc/{member}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def run_once(screen, program):
    home = tempfile.mkdtemp(prefix="qv-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache",
               XDG_CONFIG_HOME=f"{home}/config")
    started = time.monotonic()
    process = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    mapped = painted = None
    try:
        while time.monotonic() - started < LIMIT and painted is None:
            now = time.monotonic()
            if mapped is None and screen.mapped_window():
                mapped = now
            if mapped is not None:
                dark = screen.dark_pixels()
                if 300 < dark < AREA[2] * AREA[3] // 4:
                    painted = time.monotonic() - started
            time.sleep(0.002)
        if mapped is None or painted is None:
            raise RuntimeError(f"{program}: no painted window within {LIMIT:.0f} s")
        time.sleep(max(0.0, mapped + SETTLE - time.monotonic()))
        memory = pss_mib(process.pid)
    finally:
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        process.wait()
        shutil.rmtree(home, ignore_errors=True)
        # Let the display forget the window before the next start is watched.
        while screen.mapped_window():
            time.sleep(0.05)
    return painted, memory


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    programs = {"window": argv[1], "bare": argv[2]}
    runs = int(argv[3]) if len(argv) > 3 else 5
    screen = Screen()
    results = {name: [] for name in programs}
    for turn in range(runs):
        for name, program in programs.items():
            painted, memory = run_once(screen, program)
            results[name].append((painted, memory))
            print(f"run {turn + 1} {name:6} first screen {painted:6.3f} s   PSS {memory:7.1f} MiB", flush=True)
    print()
    print(f"{'':8}{'first screen (s)':>20}{'PSS 10 s after mapping (MiB)':>32}")
    for name in programs:
        paint = [r[0] for r in results[name]]
        memory = [r[1] for r in results[name]]
        print(f"{name:8}{statistics.median(paint):12.3f} [{min(paint):.3f}-{max(paint):.3f}]"
              f"{statistics.median(memory):14.1f} [{min(memory):.1f}-{max(memory):.1f}]")


if __name__ == "__main__":
    main(sys.argv)
