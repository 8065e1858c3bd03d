"""What the real-window suite stands on: the mail servers of window_peers, a switchable relay in
front of the IMAP server, a proxy that counts every request the web view sends out, mail put
straight into the user's maildir, the desktop program's own window driven through
WebKitWebDriver, and the X server's own pointer and keys with its list of windows, for what
GTK draws outside the web view (tooltips, the native file dialog).

Runs under Debian's /usr/bin/python3 (python3-selenium) on an X display (xvfb-run).
"""
import ctypes
import email.message
import email.policy
import email.utils
import fcntl
import json
import os
import pathlib
import re
import shutil
import smtplib
import socket
import ssl
import subprocess
import tempfile
import threading
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.webkitgtk.options import Options

DESKTOP = os.environ.get("QV_DESKTOP_BIN", "")
PEERS = os.environ.get("QV_WINDOW_PEERS_BIN", "")
HEADLESS = os.environ.get("QV_HEADLESS_BIN", "")
DRIVER = "/usr/bin/WebKitWebDriver"
MAIL_ID = 65534  # nobody / nogroup: the mail user Dovecot switches to


def _wait_scale():
    # A loaded machine stretches how long a wait may take (QV_WAIT_SCALE, never below 1).
    try:
        scale = float(os.environ.get("QV_WAIT_SCALE") or 1)
    except ValueError:
        return 1.0
    return scale if scale >= 1 else 1.0


WAIT_SCALE = _wait_scale()
# A bound on every wait, so a broken window fails the test instead of hanging it.
PATIENCE = 60 * WAIT_SCALE
# What a read of the window may raise while the page redraws under it.
_REDRAWN = (StaleElementReferenceException, WebDriverException)
_NOTHING = object()


def wait_for(predicate, what, timeout=PATIENCE, interval=0.1):
    """The first truthy answer of predicate(); fails with `what` after the time-out."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except _REDRAWN as error:
            last_error = error
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}" + (f" ({last_error})" if last_error else ""))


def expect(read, accept, what, timeout=PATIENCE, interval=0.1):
    """Reads until accept(value) holds and returns that value; fails with the last value seen,
    so a read after an action waits for the window to get there instead of racing it."""
    deadline = time.monotonic() + timeout
    last, last_error = _NOTHING, None
    while True:
        try:
            value = read()
            if accept(value):
                return value
            last = value
        except _REDRAWN as error:
            last_error = error
        if time.monotonic() >= deadline:
            break
        time.sleep(interval)
    seen = "nothing read" if last is _NOTHING else f"last seen {last!r}"
    raise AssertionError(f"{what}: {seen}" + (f" ({last_error})" if last_error else ""))


def expect_equal(read, expected, what, timeout=PATIENCE):
    """Reads until the value is `expected`; fails with the last value seen."""
    return expect(read, lambda value: value == expected, f"{what} should be {expected!r}", timeout)


def expect_js(window, script, expected, *args, what=None, timeout=PATIENCE):
    """Runs script until it answers `expected`."""
    return expect_equal(lambda: window.js(script, *args), expected, what or script.strip(), timeout)


def expect_text(window, css, expected, timeout=PATIENCE):
    """Waits until the text of the first element for css is `expected`."""
    return expect_equal(lambda: window.text_of(css), expected, f"the text of {css}", timeout)


def eventually(check, what, timeout=PATIENCE, interval=0.1):
    """Runs check (assertions that read the window) until it passes and returns its answer;
    fails with its last failure."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            return check()
        except (AssertionError, *_REDRAWN) as failure:
            if time.monotonic() >= deadline:
                raise AssertionError(f"{what}: {failure}") from failure
        time.sleep(interval)


def holds(check, what, span, interval=0.05):
    """Runs check (assertions) again and again for `span` seconds and fails at the first time
    it does not hold: for what must stay away over a known delay of the toolkit."""
    deadline = time.monotonic() + span
    while True:
        try:
            check()
        except AssertionError as failure:
            raise AssertionError(f"{what}: {failure}") from failure
        if time.monotonic() >= deadline:
            return
        time.sleep(interval)


class XInput:
    """The X server's own pointer and keyboard (XTest): the window gets the events a user's hand
    makes, so GTK answers them as it does for the user (its tooltips, its dialogs' keys), which
    the driver's own events, made inside the web view, never reach."""

    KEY_RETURN = 0xFF0D

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XQueryPointer.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_void_p] * 7
        self.xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeButtonEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise RuntimeError("no X display")

    def move(self, x, y):
        self.xtst.XTestFakeMotionEvent(self.display, -1, int(round(x)), int(round(y)), 0)
        self.x11.XSync(self.display, 0)

    def position(self):
        root, child = ctypes.c_ulong(), ctypes.c_ulong()
        x, y, wx, wy = (ctypes.c_int() for _ in range(4))
        mask = ctypes.c_uint()
        screen_root = self.x11.XDefaultRootWindow(self.display)
        self.x11.XQueryPointer(self.display, screen_root, ctypes.byref(root), ctypes.byref(child), ctypes.byref(x),
                               ctypes.byref(y), ctypes.byref(wx), ctypes.byref(wy), ctypes.byref(mask))
        return x.value, y.value

    def button(self, down):
        self.xtst.XTestFakeButtonEvent(self.display, 1, 1 if down else 0, 0)
        self.x11.XSync(self.display, 0)

    def key(self, keysym):
        code = self.x11.XKeysymToKeycode(self.display, keysym)
        for down in (1, 0):
            self.xtst.XTestFakeKeyEvent(self.display, code, down, 0)
        self.x11.XSync(self.display, 0)

    def close(self):
        if self.display:
            self.x11.XCloseDisplay(self.display)
            self.display = None


def x_windows():
    """The shown top-level windows of the X display: {id, name, type, left, top, width,
    height}, the type as the window names it (_NET_WM_WINDOW_TYPE_TOOLTIP, ..._DIALOG, ...)."""
    tree = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True, check=True).stdout
    found = []
    for wid, name in re.findall(r"^\s+(0x[0-9a-f]+) (\(has no name\)|\"[^\"]*\")", tree, re.M):
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "Map State: IsViewable" not in info:
            continue
        box = dict(re.findall(r"(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)", info))
        kind = subprocess.run(["xprop", "-id", wid, "_NET_WM_WINDOW_TYPE"], capture_output=True, text=True).stdout
        found.append({"id": wid, "name": name.strip('"'), "type": (re.findall(r"_NET_WM_WINDOW_TYPE_\w+", kind) or [None])[0],
                      "left": int(box["Absolute upper-left X"]), "top": int(box["Absolute upper-left Y"]),
                      "width": int(box["Width"]), "height": int(box["Height"])})
    return found


def x_tooltips():
    return [window for window in x_windows() if window["type"] == "_NET_WM_WINDOW_TYPE_TOOLTIP"]


class Peers:
    """Dovecot and the SMTP peer, started by the window_peers program."""

    def __init__(self):
        self.process = subprocess.Popen(
            [PEERS], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=quiet_sanitizer(dict(os.environ))
        )
        line = self.process.stdout.readline()
        if not line:
            self.process.wait(timeout=PATIENCE)
            raise RuntimeError("window peers did not start")
        self.info = json.loads(line)
        self.maildir = pathlib.Path(self.info["maildir"])
        self.delivered = 0
        self.markers = 0

    def deliveries(self):
        self.process.stdin.write("deliveries\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def smtp_barrier(self):
        """Sends a marker mail of the test's own through the SMTP peer and waits until the peer
        has stored it; the deliveries then (returned) hold every message the peer took before
        it. The peer numbers what it stores in the order it took it."""
        self.markers += 1
        marker = f"Markierung {self.markers} {time.time_ns()}"
        message = email.message.EmailMessage(policy=email.policy.SMTP)
        message["From"] = message["To"] = self.info["user"]
        message["Subject"] = marker
        message["Message-ID"] = email.utils.make_msgid(domain="example.test")
        message.set_content("Nur eine Markierung.")
        context = ssl.create_default_context(cafile=self.info["ca"])
        with smtplib.SMTP_SSL(self.info["smtpHost"], 465, context=context, timeout=PATIENCE) as smtp:
            smtp.login(self.info["user"], self.info["smtpPassword"])
            smtp.send_message(message)

        def stored():
            found = self.deliveries()
            return found if any(marker in delivery["content"] for delivery in found) else None

        return wait_for(stored, f"the marker mail {marker!r} at the SMTP peer")

    def folder_dir(self, folder):
        return self.maildir if folder == "INBOX" else self.maildir / ("." + folder)

    def deliver(self, message, folder="INBOX"):
        """Puts one message (bytes) into a folder, unread, as new mail arrives."""
        box = self.folder_dir(folder)
        for part in ("cur", "new", "tmp"):
            (box / part).mkdir(parents=True, exist_ok=True)
        for path in [self.maildir, *self.maildir.rglob("*")]:
            os.chown(path, MAIL_ID, MAIL_ID)
        self.delivered += 1
        name = f"{1800000000 + self.delivered}.M{self.delivered}P7.qvw"
        (box / "tmp" / name).write_bytes(message)
        os.chown(box / "tmp" / name, MAIL_ID, MAIL_ID)
        os.rename(box / "tmp" / name, box / "new" / name)

    def stored(self, folder):
        """The messages of a folder as Dovecot keeps them (bytes each)."""
        box = self.folder_dir(folder)
        return [path.read_bytes() for part in ("cur", "new") if (box / part).is_dir() for path in sorted((box / part).iterdir())]

    def stop(self):
        end_by_stdin(self.process)


class FakeNorvash:
    """The knowledge service's fake (tests/peers/fake_norvash.py) for its fixed host name, with
    the certificate window_peers issued for it; the window reaches it through a host override."""

    HOST = "api.norvash.de"

    def __init__(self, peers):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="qv-window-nv-"))
        script = pathlib.Path(__file__).resolve().parents[1] / "peers" / "fake_norvash.py"
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(script), "--cert", peers.info["norvashCert"], "--key", peers.info["norvashKey"],
             "--record", str(self.dir / "record.jsonl")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        line = self.process.stdout.readline()
        if not line.startswith("ready "):
            self.stop()
            raise RuntimeError(f"the fake knowledge service did not start: {line!r}")
        self.port = int(line.split()[1])

    @property
    def host_flags(self):
        return ["--override-host", f"{self.HOST}=127.0.0.1:{self.port}"]

    def service(self, settings=None):
        self.process.stdin.write(json.dumps({"op": "service", "settings": settings or {}}) + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if answer != "ok":
            raise RuntimeError(f"the fake knowledge service answered {answer!r}")

    def stop(self):
        end_by_stdin(self.process)
        shutil.rmtree(self.dir, ignore_errors=True)


class FakeAccount:
    """The account server's fake (tests/peers/fake_account.py) on the loopback address, with the
    certificate window_peers issued for it; `control` sends one of its control lines."""

    def __init__(self, peers):
        script = pathlib.Path(__file__).resolve().parents[1] / "peers" / "fake_account.py"
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(script), "--cert", peers.info["accountCert"], "--key", peers.info["accountKey"]],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        )
        line = self.process.stdout.readline()
        if not line.startswith("ready "):
            self.stop()
            raise RuntimeError(f"the fake account server did not start: {line!r}")
        self.base_url = f"https://127.0.0.1:{int(line.split()[1])}"

    def control(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline() or '{"error": "the fake account server ended"}')
        if "error" in answer:
            raise RuntimeError(f"the fake account server answered {answer}")
        return answer

    def requests(self, path):
        """The requests recorded for one path, in the order they came."""
        return [request for request in self.control({"op": "requests"})["requests"] if request["path"] == path]

    def stop(self):
        end_by_stdin(self.process)


def headless(home, commands, extra_args=()):
    """Runs commands ([cmd, args] pairs) one after the other in one headless host on the window's
    data directory, before the window starts; answers their results, failing on a refusal."""
    host = subprocess.Popen([HEADLESS, "--data-dir", str(home.data_dir), *extra_args], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=quiet_sanitizer(dict(os.environ)))
    results = []
    try:
        for i, (cmd, args) in enumerate(commands):
            host.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n")
            host.stdin.flush()
            line = host.stdout.readline()
            answer = json.loads(line) if line else None
            if not answer or answer.get("id") != i or "ok" not in answer:
                raise RuntimeError(f"{cmd}: {answer}")
            results.append(answer["ok"])
    finally:
        end_by_stdin(host)
    return results


def mail(sender, to, subject, body, *, html=None, message_id=None, reply_to_id=None, hours_ago=1):
    """One message in Internet format (CRLF line ends); with `html` a text and an HTML part."""
    message = email.message.EmailMessage(policy=email.policy.SMTP)
    message["From"] = sender
    message["To"] = to
    message["Subject"] = subject
    message["Date"] = email.utils.formatdate(time.time() - hours_ago * 3600, localtime=False)
    message["Message-ID"] = message_id or email.utils.make_msgid(domain="example.test")
    if reply_to_id:
        message["In-Reply-To"] = reply_to_id
        message["References"] = reply_to_id
    message.set_content(body)
    if html is not None:
        message.add_alternative(html, subtype="html")
    return message.as_bytes()


class Relay:
    """A TCP relay in front of one server that can be switched off (connections refused) and on
    again on the same port, so a test can take the server away and bring it back."""

    def __init__(self, host, port):
        self.target = (host, port)
        self.port = free_port()
        self.lock = threading.Lock()
        self.listener = None
        self.open = []
        self.up()

    def up(self):
        with self.lock:
            if self.listener:
                return
            listener = socket.socket()
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind(("127.0.0.1", self.port))
            listener.listen(16)
            self.listener = listener
        threading.Thread(target=self._accept, args=(listener,), daemon=True).start()

    def down(self):
        with self.lock:
            listener, self.listener = self.listener, None
            connections, self.open = self.open, []
        if listener:
            # Shut down first: a close alone leaves the thread blocked in accept() listening.
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            connection.close()

    def _accept(self, listener):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.target, timeout=10)
                server.settimeout(None)
            except OSError:
                client.close()
                continue
            with self.lock:
                self.open += [client, server]
            for source, sink in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            for end in (source, sink):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


class CountingProxy:
    """The web view's proxy: every request it would send to the network arrives here as a
    connection, is counted and refused. (The view speaks TLS to the proxy itself for https, so
    the address it wanted stays unread.) A plain-HTTP request of the test's own whose address
    names a barrier is not counted: see barrier()."""

    BARRIER = b"qv-barrier-"

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.seen = []  # the first bytes of each connection, in the order they came
        self.barriers = 0
        threading.Thread(target=self._serve, daemon=True).start()

    def count(self):
        with self.lock:
            return sum(1 for head in self.seen if self.BARRIER not in head)

    def saw(self, token):
        with self.lock:
            return any(token in head for head in self.seen)

    def barrier(self, window):
        """Has the view send one plain-HTTP request through this proxy now and waits until it
        is here. Connections are taken one at a time, in the order the view opened them, so
        once it is seen every request the view sent before it has been counted."""
        with self.lock:
            self.barriers += 1
            token = self.BARRIER + str(self.barriers).encode() + b"/"
        # The page's own policy lets it reach this one plain-HTTP address; the view sends it
        # through the proxy like every other request.
        window.js("fetch(arguments[0], {mode: 'no-cors', cache: 'no-store'}).catch(() => {})",
                  f"http://ipc.localhost/{token.decode()}")
        wait_for(lambda: self.saw(token), f"the barrier request {token.decode()} at the proxy")

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            # Read here, before the next accept, so the order of the list is the order of the
            # connections; a client always speaks first (a request line or a TLS hello).
            try:
                client.settimeout(10)
                head = client.recv(4096)
            except OSError:
                head = b""
            client.close()
            with self.lock:
                self.seen.append(head)

    def stop(self):
        self.listener.close()


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def end_by_stdin(process):
    """Ends a helper process that quits when its standard input closes; kills it if it hangs."""
    if process.poll() is None:
        process.stdin.close()
        try:
            process.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def data_dir_free(data_dir):
    """Whether no process holds the data directory: its lock file can be locked (and is let go
    at once), or there is none."""
    try:
        with open(pathlib.Path(data_dir) / "quiravelle.lock", "rb") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return True
    except FileNotFoundError:
        return True
    except BlockingIOError:
        return False


def quiet_sanitizer(env):
    # The WebKit and GTK libraries are not built for leak checking.
    options = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = (options + ":" if options else "") + "detect_leaks=0"
    return env


class Home:
    """A home of its own for every window, so nothing of the user's is touched."""

    def __init__(self):
        self.path = pathlib.Path(tempfile.mkdtemp(prefix="qv-window-"))
        self.data_dir = self.path / "data" / "org.quiravelle.desktop"

    def apply(self):
        os.environ.update(
            HOME=str(self.path),
            XDG_DATA_HOME=str(self.path / "data"),
            XDG_CACHE_HOME=str(self.path / "cache"),
            XDG_CONFIG_HOME=str(self.path / "config"),
        )
        quiet_sanitizer(os.environ)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


class Window:
    """The desktop program started by WebKitWebDriver, its one web view under automation."""

    def __init__(self, home, *, ca=None, proxy=None, extra_args=()):
        home.apply()
        self.home = home
        options = Options()
        options.binary_location = DESKTOP
        # The session matches the name the program reports for itself.
        options.set_capability("browserName", "Quiravelle")
        arguments = ["--automation", "--data-dir", str(home.data_dir)] + (["--extra-root", ca] if ca else [])
        for argument in arguments + list(extra_args):
            options.add_argument(argument)
        if proxy:
            address = f"127.0.0.1:{proxy.port}"
            options.set_capability("proxy", {"proxyType": "manual", "httpProxy": address, "sslProxy": address})
        self.driver = webdriver.WebKitGTK(
            executable_path=DRIVER, options=options, service_log_path=str(home.path / "webdriver.log")
        )
        self.driver.set_script_timeout(PATIENCE)

    def quit(self):
        try:
            self.driver.quit()
        except WebDriverException:
            pass
        # The session may end before the program has: a next window on the same data directory
        # would find it still held.
        wait_for(lambda: data_dir_free(self.home.data_dir), f"the program on {self.home.data_dir} to end")

    # --- reading the page

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def title(self):
        return self.driver.title

    def wait_title(self, title, timeout=PATIENCE):
        return expect_equal(self.title, title, "the title", timeout)

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def all(self, css):
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def shown(self, css, what=None, timeout=PATIENCE):
        """The first element for css that is displayed."""

        def visible():
            for element in self.all(css):
                if element.is_displayed():
                    return element
            return None

        return wait_for(visible, what or css, timeout)

    def button(self, label, within="", timeout=PATIENCE):
        """The displayed, enabled button whose text is `label`."""

        def found():
            for element in self.all(f"{within} button".strip()):
                if element.is_displayed() and element.is_enabled() and element.text.strip() == label:
                    return element
            return None

        return wait_for(found, f"the button {label!r}", timeout)

    def describe(self):
        """What the page shows now, for a failure message: the title, the active folder, the
        list's subjects, the status line and the notice."""
        try:
            return self.js("""const text = (css) => document.querySelector(css)?.textContent ?? null;
                const subjects = [...document.querySelectorAll('.message-row .message-subject')].map((s) => s.textContent);
                return JSON.stringify({title: document.title,
                  folder: document.querySelector('.folder-button.active')?.dataset.path ?? null,
                  disabled: [...document.querySelectorAll('.folder-button')].filter((b) => b.disabled).length,
                  rows: subjects.slice(0, 12), status: text('#mail-refresh-text'),
                  toast: document.getElementById('toast')?.hidden ? null : text('#toast')});""")
        except WebDriverException as error:
            return f"(page not readable: {error})"

    def screen_offset(self, hand):
        """Where the page's (0, 0) lies on the X screen: the X pointer moved into the window
        twice, and the page's own record of those moves."""
        self.js("""window.__qvMoves = [];
            addEventListener('mousemove', (event) => window.__qvMoves.push([event.clientX, event.clientY]));""")
        moves = lambda: self.js("return window.__qvMoves")
        # One move at a time: the view merges moves that come together.
        x, y = (300, 300) if hand.position() != (300, 300) else (310, 310)
        hand.move(x, y)
        first = expect(moves, bool, "the X pointer's move in the page")[-1]
        hand.move(x + 13, y + 17)
        expect(moves, lambda seen: seen[-1] == [first[0] + 13, first[1] + 17], "the X pointer's second move in the page")
        return x - first[0], y - first[1]

    def text_of(self, css):
        return self.js("return document.querySelector(arguments[0])?.textContent ?? null", css)

    def toast(self):
        """The visible notice's text, or None."""
        return self.js("const t = document.getElementById('toast'); return t && !t.hidden ? t.textContent : null")

    def wait_toast(self, text, timeout=PATIENCE):
        return expect_equal(self.toast, text, "the notice", timeout)

    # --- acting on it

    def click(self, element_or_css, taken=None):
        """Clicks an element, or the displayed element for css (found again while the page
        redraws it under the click). With `taken`, a check of what the page does at once on
        the click, clicks again until it holds (see press)."""
        if not isinstance(element_or_css, str):
            self._into_view(element_or_css)
            element_or_css.click()
            return element_or_css

        def clicked():
            element = self.shown(element_or_css)
            # A disabled button ignores the click; wait until the page takes it.
            if not element.is_enabled():
                return None
            self._into_view(element)
            element.click()
            return element if taken is None or taken() else None

        return wait_for(clicked, f"a click on {element_or_css}" + (" that the page takes" if taken else ""))

    def press(self, label, within="", taken=None):
        """Clicks the button `label`, found again when the page redraws it under the click
        (the reader's toolbar is drawn anew once the message's flags come in). A click whose
        press lands on the old button and whose release on the new one reaches no button; with
        `taken`, a check of what the page does at once on the click, presses again until it
        holds."""

        def pressed():
            element = next((e for e in self.all(f"{within} button".strip())
                            if e.is_displayed() and e.is_enabled() and e.text.strip() == label), None)
            if element is None:
                return None
            self._into_view(element)
            element.click()
            return element if taken is None or taken() else None

        return wait_for(pressed, f"a click on the button {label!r}" + (" that the page takes" if taken else ""))

    def _into_view(self, element):
        # Inside a scrolled dialog the session does not always scroll by itself.
        self.js("arguments[0].scrollIntoView({block: 'center', inline: 'nearest'})", element)

    def fill(self, css, text):
        element = self.shown(css)
        element.clear()
        element.send_keys(text)
        return element

    def keep_screenshot(self, name):
        """A picture of the window in the test's artefacts (QV_ARTEFACTS_DIR), for a failure."""
        folder = os.environ.get("QV_ARTEFACTS_DIR")
        if not folder:
            return
        try:
            os.makedirs(folder, exist_ok=True)
            self.driver.save_screenshot(os.path.join(folder, name + ".png"))
        except (OSError, WebDriverException):
            pass
