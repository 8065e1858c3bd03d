#!/usr/bin/python3
"""The open window doing nothing, beside Thunderbird on the same account and a bare WebKitGTK
window, all three at the same time, each on an X display of its own (Xvfb, no window manager):

  CPU           seconds of CPU the process tree used while idle (every thread of the program and
                of every process below it, the ones that ended during the run included)
  wakeups       voluntary and involuntary context switches of those threads, per second
  private       Private_Clean + Private_Dirty (smaps_rollup) of the web process (for
                Thunderbird, of the whole tree), read at the start and after every minute

Our window runs the optimised build with test seams against one account on a Dovecot of this
run (IMAP over implicit TLS, a test CA minted here) and signed in to the fake account server
of tests/peers with an empty profile (or, with --large-profile, a profile of about 4.9 MB:
10,000 contacts and 5,000 local events, uploaded by the sign-in). Idle time starts once the
inbox list is shown and 10 s have passed; Thunderbird's once it has signed in to Dovecot.

    cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=OFF -DQV_TEST_SEAMS=ON
    cmake --build build/bench --target quiravelle quiravelle-headless bench_bare_window
    /usr/bin/python3 bench/window/idle.py --build build/bench [--minutes 5] [--large-profile]
        [--no-thunderbird] [--threads]

--threads adds, for each program, the wakeups per second of each kind of thread (process and
thread name), the busiest first: where the remaining wakeups come from.

Thunderbird is installed with apt-get when it is missing (with libnss3-tools for its
certificate and password store). Runs as root (Dovecot switches to the mail user).
"""
import argparse
import base64
import ctypes
import ctypes.util
import datetime
import json
import os
import pathlib
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

# The same walk over /proc the start benchmark uses, and the window suite's free port.
from window_start import tree

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "window"))
from window_support import free_port  # noqa: E402

SOURCE = pathlib.Path(__file__).resolve().parents[2]
APP_PASSWORD = "Tresor-Passwort-1"
MAIL_USER = "alice@example.test"
MAIL_PASSWORD = "Sesam-Postfach-7"
CLOUD_EMAIL = "max@example.de"
CLOUD_PASSWORD = "Konto-Passwort-1"
MAIL_ID = 65534
TICK = os.sysconf("SC_CLK_TCK")
SETTLE = 10.0


def log(text):
    print(text, file=sys.stderr, flush=True)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# --- the test CA and Dovecot ---------------------------------------------------------------

def openssl(directory, *args):
    env = dict(os.environ, OPENSSL_CONF=str(directory / "openssl.cnf"))
    subprocess.run(["openssl", *args], check=True, env=env, capture_output=True)


def make_ca(directory):
    directory.mkdir(parents=True)
    (directory / "openssl.cnf").write_text(
        "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n[ca_ext]\n"
        "basicConstraints = critical, CA:TRUE\nkeyUsage = critical, keyCertSign, cRLSign\n"
        "subjectKeyIdentifier = hash\n")
    openssl(directory, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
            "-out", str(directory / "ca.key"))
    openssl(directory, "req", "-x509", "-new", "-config", str(directory / "openssl.cnf"), "-extensions", "ca_ext",
            "-key", str(directory / "ca.key"), "-sha256", "-days", "2", "-subj", "/CN=Quiravelle Bench CA",
            "-out", str(directory / "ca.pem"))
    return directory / "ca.pem"


def issue(directory, name, ips=("127.0.0.1",)):
    base = directory / name
    (directory / f"{name}.ext").write_text(
        "basicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature, keyEncipherment\n"
        "extendedKeyUsage = serverAuth\nsubjectAltName = " + ", ".join(f"IP:{ip}" for ip in ips) + "\n")
    openssl(directory, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f"{base}.key")
    openssl(directory, "req", "-new", "-config", str(directory / "openssl.cnf"), "-key", f"{base}.key",
            "-subj", f"/CN={name}", "-out", f"{base}.csr")
    openssl(directory, "x509", "-req", "-in", f"{base}.csr", "-CA", str(directory / "ca.pem"),
            "-CAkey", str(directory / "ca.key"), "-CAcreateserial", "-sha256", "-days", "2",
            "-extfile", str(directory / f"{name}.ext"), "-out", f"{base}.pem")
    return f"{base}.pem", f"{base}.key"


def message(n):
    date = time.strftime("%a, %d %b %Y %H:%M:%S +0000", time.gmtime(time.time() - 3600 * (n + 1)))
    return (f"From: Absender {n % 7} <s{n % 7}@example.test>\r\nTo: {MAIL_USER}\r\nSubject: Nachricht {n}\r\n"
            f"Date: {date}\r\nMessage-ID: <bench-{n}@example.test>\r\nMIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n"
            f"Guten Tag,\r\n\r\ndas ist Nachricht {n} für den Leerlauf.\r\n")


class Dovecot:
    def __init__(self, ca_dir, messages=40):
        # Dovecot's sockets live under base_dir: keep the path short.
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="qvi-", dir="/tmp"))
        os.chmod(self.dir, 0o755)
        for sub in ("run", "state", "mail"):
            (self.dir / sub).mkdir()
        box = self.dir / "mail" / MAIL_USER
        for sub in ("cur", "new", "tmp"):
            (box / sub).mkdir(parents=True)
        for n in range(messages):
            (box / "new" / f"{1700000000 + n}.M{n}P1.qvi").write_text(message(n))
        subprocess.run(["chown", "-R", f"{MAIL_ID}:{MAIL_ID}", str(box), str(self.dir / "mail")], check=True)
        (self.dir / "users").write_text(f"{MAIL_USER}:{{PLAIN}}{MAIL_PASSWORD}::::::\n")
        os.chmod(self.dir / "users", 0o644)
        cert, key = issue(ca_dir, "imap")
        self.port = free_port()
        self.log = self.dir / "dovecot.log"
        (self.dir / "dovecot.conf").write_text(f"""protocols = imap
listen = 127.0.0.1
base_dir = {self.dir}/run
state_dir = {self.dir}/state
instance_name = qvi-{self.dir.name}
log_path = {self.log}
mail_location = maildir:{self.dir}/mail/%u
mail_uid = {MAIL_ID}
mail_gid = {MAIL_ID}
disable_plaintext_auth = yes
auth_mechanisms = plain login
ssl = yes
ssl_cert = <{cert}
ssl_key = <{key}
ssl_min_protocol = TLSv1.2
imap_id_log = name
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {self.dir}/users
}}
userdb {{
  driver = static
  args = uid={MAIL_ID} gid={MAIL_ID} home={self.dir}/mail/%u
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    address = 127.0.0.1
    port = {self.port}
    ssl = yes
  }}
}}
protocol imap {{
  mail_max_userip_connections = 100
}}
""")
        self.process = subprocess.Popen(["/usr/sbin/dovecot", "-F", "-c", str(self.dir / "dovecot.conf")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("dovecot did not start: " + (self.log.read_text() if self.log.exists() else ""))

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def stop(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class SmtpPeer:
    """tests/peers/smtp_server.py on a loopback address of its own: the account check signs in
    to it once; the idle window sends nothing."""

    def __init__(self, ca_dir):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="qvi-smtp-"))
        addresses = [f"127.0.0.{i + 2}" for i in range(250)]
        cert, key = issue(ca_dir, "smtp", addresses)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(SOURCE / "tests" / "peers" / "smtp_server.py"), "--address-from", "127.0.0.2",
             "--address-count", "250", "--cert", cert, "--key", key, "--user", MAIL_USER, "--password", MAIL_PASSWORD,
             "--store", str(self.dir / "store")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("ready "):
            raise RuntimeError("smtp peer did not start: " + line)
        self.address = line.split()[1]

    def stop(self):
        self.process.stdin.close()
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class FakeAccount:
    """tests/peers/fake_account.py on HTTPS with a certificate of the run's CA."""

    def __init__(self, ca_dir):
        cert, key = issue(ca_dir, "account")
        self.process = subprocess.Popen(
            ["/usr/bin/python3", str(SOURCE / "tests" / "peers" / "fake_account.py"), "--cert", cert, "--key", key],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("ready "):
            raise RuntimeError("fake account server did not start: " + line)
        self.base_url = "https://127.0.0.1:" + line.split()[1]

    def control(self, request):
        self.process.stdin.write(json.dumps(request) + "\n")
        self.process.stdin.flush()
        reply = json.loads(self.process.stdout.readline())
        if "error" in reply:
            raise RuntimeError(reply["error"])
        return reply

    def stop(self):
        self.process.stdin.close()
        self.process.wait()


class Headless:
    """quiravelle-headless on the window's data directory, one request at a time."""

    def __init__(self, program, data_dir, ca):
        self.process = subprocess.Popen([program, "--data-dir", str(data_dir), "--extra-root", str(ca)],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.next = 1

    def call(self, cmd, args):
        request_id = self.next
        self.next += 1
        self.process.stdin.write(json.dumps({"id": request_id, "cmd": cmd, "args": args}) + "\n")
        self.process.stdin.flush()
        while True:
            answer = json.loads(self.process.stdout.readline())
            if answer.get("id") == request_id:
                break
        if "ok" not in answer:
            raise RuntimeError(f"{cmd}: {answer.get('err')}")
        return answer["ok"]

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def large_profile(host):
    notes = "\n".join(["Kunde seit 2019, meist vormittags erreichbar."] * 5)
    contacts = [{"id": str(uuid.UUID(int=(n + 1) | (4 << 76) | (2 << 62))), "name": f"Kontakt {n} Beispiel",
                 "email": f"kontakt{n}@example.de", "phone": f"+49 30 {n:07d}", "notes": notes}
                for n in range(10_000)]
    host.call("app_request", {"operation": "addressbook", "payload": {"operation": "import", "payload": {"contacts": contacts}}})
    # Three a day on working hours, so that no event falls into a clock change.
    first = datetime.date(2026, 1, 1)
    events = []
    for n in range(5_000):
        day = (first + datetime.timedelta(days=n // 3)).isoformat()
        hour = 8 + 3 * (n % 3)
        events.append({"id": f"bench-event-{n:05d}", "title": f"Termin {n} · Besprechung", "location": "Raum 3",
                       "notes": "Unterlagen mitbringen; danach kurze Abstimmung.", "color": "blue", "allDay": False,
                       "timezone": "Europe/Berlin", "rrule": "", "reminderMinutes": 15 if n % 3 == 0 else None,
                       "sourceId": "", "start": f"{day}T{hour:02d}:00", "end": f"{day}T{hour:02d}:30"})
    host.call("app_request", {"operation": "calendar_save", "payload": {"events": events}})


def seed(headless, data_dir, ca, dovecot, account, large):
    smtp = SmtpPeer(ca.parent)
    host = Headless(headless, data_dir, ca)
    try:
        host.call("account_connect", {"config": {
            "name": "Alice Beispiel", "email": MAIL_USER, "username": MAIL_USER, "password": MAIL_PASSWORD,
            "imapHost": "127.0.0.1", "imapPort": dovecot.port, "smtpHost": smtp.address, "smtpPort": 587,
            "smtpUsername": MAIL_USER, "smtpPassword": MAIL_PASSWORD}, "masterPassword": APP_PASSWORD})
        if large:
            large_profile(host)
        host.call("cloud_login", {"url": account.base_url, "email": CLOUD_EMAIL, "password": CLOUD_PASSWORD,
                                  "register": False, "otp": ""})
    finally:
        host.close()
        smtp.stop()
    snapshot = account.control({"op": "profile", "email": CLOUD_EMAIL})["snapshot"]
    return len(json.dumps(snapshot, separators=(",", ":"), ensure_ascii=False).encode())


# --- X displays and typing -----------------------------------------------------------------

class Display:
    """An Xvfb server of its own."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1400x950x24", "-nolisten", "tcp"],
                                        pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        number = b""
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read], [], [], 20)
            if not ready:
                raise RuntimeError("Xvfb did not start")
            chunk = os.read(read, 16)
            if not chunk:
                raise RuntimeError("Xvfb ended")
            number += chunk
        os.close(read)
        self.name = ":" + number.decode().strip()

    def stop(self):
        self.process.terminate()
        self.process.wait()


xlib = ctypes.CDLL(ctypes.util.find_library("X11"))
xtst = ctypes.CDLL(ctypes.util.find_library("Xtst"))
xlib.XOpenDisplay.restype = ctypes.c_void_p
xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
xlib.XDefaultRootWindow.restype = ctypes.c_ulong
xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
xlib.XStringToKeysym.restype = ctypes.c_ulong
xlib.XStringToKeysym.argtypes = [ctypes.c_char_p]
xlib.XKeysymToKeycode.restype = ctypes.c_ubyte
xlib.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
xlib.XFlush.argtypes = [ctypes.c_void_p]
xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
xtst.XTestFakeMotionEvent.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_ulong]
KEY_NAMES = {"-": "minus", " ": "space", "\n": "Return", ".": "period"}


def type_text(display_name, text):
    """Types on the display through XTEST, with the pointer in the window (no window manager:
    the keyboard goes to the window under the pointer)."""
    display = xlib.XOpenDisplay(display_name.encode())
    if not display:
        raise RuntimeError(f"cannot open {display_name}")
    try:
        xtst.XTestFakeMotionEvent(display, -1, 700, 450, 0)
        shift = xlib.XKeysymToKeycode(display, xlib.XStringToKeysym(b"Shift_L"))
        # Whatever the field holds already is replaced (Ctrl+A first).
        control = xlib.XKeysymToKeycode(display, xlib.XStringToKeysym(b"Control_L"))
        letter_a = xlib.XKeysymToKeycode(display, xlib.XStringToKeysym(b"a"))
        for code, down in ((control, 1), (letter_a, 1), (letter_a, 0), (control, 0)):
            xtst.XTestFakeKeyEvent(display, code, down, 0)
        xlib.XSync(display, 0)
        for char in text:
            code = xlib.XKeysymToKeycode(display, xlib.XStringToKeysym(KEY_NAMES.get(char, char).encode()))
            upper = char.isalpha() and char.isupper()
            if upper:
                xtst.XTestFakeKeyEvent(display, shift, 1, 0)
            xtst.XTestFakeKeyEvent(display, code, 1, 0)
            xtst.XTestFakeKeyEvent(display, code, 0, 0)
            if upper:
                xtst.XTestFakeKeyEvent(display, shift, 0, 0)
            xlib.XSync(display, 0)
            time.sleep(0.03)
    finally:
        xlib.XCloseDisplay(display)


# --- the process tree ----------------------------------------------------------------------

def thread_counts(pid):
    """{(pid, tid): (cpu ticks, context switches)} of every live thread of the tree."""
    out = {}
    for member in tree(pid):
        try:
            tids = os.listdir(f"/proc/{member}/task")
        except OSError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{member}/task/{tid}/stat") as stat:
                    fields = stat.read().rsplit(")", 1)[1].split()
                ticks = int(fields[11]) + int(fields[12])
                switches = 0
                with open(f"/proc/{member}/task/{tid}/status") as status:
                    for line in status:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            switches += int(line.split()[1])
                out[(member, int(tid))] = (ticks, switches)
            except (OSError, ValueError, IndexError):
                pass
    return out


def thread_name(pid, tid):
    """"process/thread" by their names, for the breakdown."""
    names = []
    for path in (f"/proc/{pid}/comm", f"/proc/{pid}/task/{tid}/comm"):
        try:
            with open(path) as f:
                names.append(f.read().strip())
        except OSError:
            names.append("?")
    return "/".join(names)


def private_mib(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                for line in rollup:
                    if line.startswith(("Private_Clean:", "Private_Dirty:")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


def web_processes(pid):
    found = []
    for member in tree(pid):
        try:
            with open(f"/proc/{member}/cmdline", "rb") as f:
                if b"WebKitWebProcess" in f.read().split(b"\0")[0]:
                    found.append(member)
        except OSError:
            pass
    return found


class Meter:
    """Follows one program's threads every second, so threads that end between two readings
    still count with what they had used up to the last one."""

    def __init__(self, name, process, web=True):
        self.name, self.process, self.web = name, process, web
        self.start = None
        self.last = {}
        self.names = {}
        self.minutes = []

    def begin(self):
        self.start = thread_counts(self.process.pid)
        self.last = dict(self.start)
        self.began = time.monotonic()

    def sample(self):
        counts = thread_counts(self.process.pid)
        for key in counts.keys() - self.names.keys():
            self.names[key] = thread_name(*key)
        self.last.update(counts)

    def by_thread(self):
        """{name: (cpu s, switches)} over the run, threads of one name added up."""
        out = {}
        for key, (ticks, switches) in self.last.items():
            start = self.start.get(key, (0, 0))
            cpu, count = out.get(self.names.get(key, "?"), (0.0, 0))
            out[self.names.get(key, "?")] = (cpu + (ticks - start[0]) / TICK, count + switches - start[1])
        return out

    def used(self):
        ticks = sum(t - self.start.get(key, (0, 0))[0] for key, (t, _) in self.last.items())
        switches = sum(s - self.start.get(key, (0, 0))[1] for key, (_, s) in self.last.items())
        return ticks / TICK, switches

    def memory(self):
        members = web_processes(self.process.pid) if self.web else tree(self.process.pid)
        return private_mib(members), private_mib(tree(self.process.pid))

    def record_minute(self):
        cpu, switches = self.used()
        web, whole = self.memory()
        self.minutes.append((time.monotonic() - self.began, cpu, switches, web, whole))


# --- the three programs --------------------------------------------------------------------

def home_env(home, display):
    return dict(os.environ, HOME=str(home), XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache",
                XDG_CONFIG_HOME=f"{home}/config", DISPLAY=display, GDK_BACKEND="x11")


def start_window(build, home, display, ca, data_dir):
    env = home_env(home, display.name)
    env["QUIRAVELLE_TEST_PRINT_TITLES"] = "1"
    process = subprocess.Popen([str(build / "quiravelle"), "--data-dir", str(data_dir), "--extra-root", str(ca)],
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                               encoding="utf-8", errors="replace", start_new_session=True)
    titles = []
    # Lines "title: <page title>"; the preview mailbox shows the inbox's title before the gate.
    threading.Thread(target=lambda: [titles.append(line.strip().removeprefix("title: ")) for line in process.stdout],
                     daemon=True).start()
    deadline = time.monotonic() + 120
    typed = 0.0
    while time.monotonic() < deadline:
        if "Quiravelle – Entsperren" in titles and "Quiravelle – Posteingang" in titles[titles.index("Quiravelle – Entsperren"):]:
            return process
        # The unlock field has the focus; typed again if the first keys went nowhere.
        if "Quiravelle – Entsperren" in titles and time.monotonic() - typed > 30:
            time.sleep(1.0)
            type_text(display.name, APP_PASSWORD + "\n")
            typed = time.monotonic()
        if process.poll() is not None:
            break
        time.sleep(0.1)
    raise RuntimeError(f"the window never showed the inbox (titles: {titles}, exit: {process.poll()})")


def ensure_thunderbird():
    if shutil.which("thunderbird") and shutil.which("certutil"):
        return
    log("installing thunderbird and libnss3-tools ...")
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "install", "-y", "--no-install-recommends", "thunderbird", "libnss3-tools"],
                   check=True, env=env, stdout=subprocess.DEVNULL)


class SecItem(ctypes.Structure):
    _fields_ = [("type", ctypes.c_uint), ("data", ctypes.c_void_p), ("len", ctypes.c_uint)]


def sealed_logins(profile, secrets):
    """Each text sealed with the profile's own key (an empty primary password), as Thunderbird's
    password store keeps it."""
    nss = ctypes.CDLL("libnss3.so")
    nss.NSS_InitReadWrite.argtypes = [ctypes.c_char_p]
    nss.PK11SDR_Encrypt.argtypes = [ctypes.POINTER(SecItem), ctypes.POINTER(SecItem), ctypes.POINTER(SecItem), ctypes.c_void_p]
    nss.PK11_GetInternalKeySlot.restype = ctypes.c_void_p
    nss.PK11_CheckUserPassword.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    if nss.NSS_InitReadWrite(f"sql:{profile}".encode()) != 0:
        raise RuntimeError("NSS did not open the Thunderbird profile")
    try:
        slot = nss.PK11_GetInternalKeySlot()
        nss.PK11_CheckUserPassword(slot, b"")
        out = []
        for text in secrets:
            data = ctypes.create_string_buffer(text.encode(), len(text.encode()))
            item = SecItem(0, ctypes.cast(data, ctypes.c_void_p), len(text.encode()))
            result = SecItem(0, None, 0)
            if nss.PK11SDR_Encrypt(ctypes.byref(SecItem(0, None, 0)), ctypes.byref(item), ctypes.byref(result), None) != 0:
                raise RuntimeError("NSS did not seal the password")
            out.append(base64.b64encode(ctypes.string_at(result.data, result.len)).decode())
        return out
    finally:
        nss.NSS_Shutdown()


def thunderbird_profile(profile, ca, port):
    profile.mkdir(parents=True)
    subprocess.run(["certutil", "-N", "-d", f"sql:{profile}", "--empty-password"], check=True, capture_output=True)
    subprocess.run(["certutil", "-A", "-d", f"sql:{profile}", "-n", "Quiravelle Bench CA", "-t", "C,,", "-i", str(ca)],
                   check=True, capture_output=True)
    user, password = sealed_logins(profile, [MAIL_USER, MAIL_PASSWORD])
    now = int(time.time() * 1000)
    login = {"id": 1, "hostname": "imap://127.0.0.1", "httpRealm": "imap://127.0.0.1", "formSubmitURL": None,
             "usernameField": "", "passwordField": "", "encryptedUsername": user, "encryptedPassword": password,
             "guid": "{" + str(uuid.uuid4()) + "}", "encType": 1, "timeCreated": now, "timeLastUsed": now,
             "timePasswordChanged": now, "timesUsed": 1}
    (profile / "logins.json").write_text(json.dumps({"nextId": 2, "logins": [login], "potentiallyVulnerablePasswords": [],
                                                     "dismissedBreachAlertsByLoginGUID": {}, "version": 3}))
    prefs = {
        "mail.account.account1.identities": "id1", "mail.account.account1.server": "server1",
        "mail.account.account2.server": "server2", "mail.accountmanager.accounts": "account1,account2",
        "mail.accountmanager.defaultaccount": "account1", "mail.accountmanager.localfoldersserver": "server2",
        "mail.identity.id1.fullName": "Alice Beispiel", "mail.identity.id1.useremail": MAIL_USER,
        "mail.identity.id1.valid": True,
        "mail.server.server1.hostname": "127.0.0.1", "mail.server.server1.name": MAIL_USER,
        "mail.server.server1.port": port, "mail.server.server1.socketType": 3, "mail.server.server1.type": "imap",
        "mail.server.server1.userName": MAIL_USER, "mail.server.server1.authMethod": 3,
        "mail.server.server1.login_at_startup": True, "mail.server.server1.check_new_mail": True,
        "mail.server.server2.hostname": "Local Folders", "mail.server.server2.name": "Local Folders",
        "mail.server.server2.type": "none", "mail.server.server2.userName": "nobody",
        # No first-run pages, questions, updates or reports: this machine has no internet.
        "mail.shell.checkDefaultClient": False, "mailnews.start_page.enabled": False,
        "mail.rights.version": 1, "app.update.auto": False, "app.update.disabledForTesting": True,
        "extensions.update.enabled": False, "datareporting.policy.dataSubmissionEnabled": False,
        "datareporting.healthreport.uploadEnabled": False, "toolkit.telemetry.enabled": False,
        "mail.provider.enabled": False, "app.donation.eoy.version.viewed": 999,
        "mail.spotlight.firstRunDone": True, "mail.winsearch.firstRunDone": True,
        "network.captive-portal-service.enabled": False, "network.connectivity-service.enabled": False,
        "browser.safebrowsing.malware.enabled": False, "browser.safebrowsing.phishing.enabled": False,
        "signon.rememberSignons": True, "mailnews.auto_config.fetchFromISP.enabled": False,
    }
    (profile / "user.js").write_text("".join(f"user_pref({json.dumps(k)}, {json.dumps(v)});\n" for k, v in prefs.items()))


def start_thunderbird(home, display, ca, dovecot):
    profile = home / "tb-profile"
    thunderbird_profile(profile, ca, dovecot.port)
    seen = dovecot.log_text().count("ID sent: name=Thunderbird")
    process = subprocess.Popen(["thunderbird", "--profile", str(profile), "--no-remote"], env=home_env(home, display.name),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 120
    while time.monotonic() < deadline:
        # Its IMAP ID is logged by the signed-in session.
        if dovecot.log_text().count("ID sent: name=Thunderbird") > seen:
            return process
        if process.poll() is not None:
            raise RuntimeError(f"thunderbird ended with {process.returncode}")
        time.sleep(0.2)
    stop(process)
    raise RuntimeError("thunderbird did not sign in to Dovecot within 120 s; its log lines:\n" +
                       "\n".join(line for line in dovecot.log_text().splitlines() if "Thunderbird" in line or "auth" in line)[-2000:])


def start_bare(build, home, display):
    process = subprocess.Popen([str(build / "bench_bare_window")], env=home_env(home, display.name),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not web_processes(process.pid):
        time.sleep(0.1)
    return process


def stop(process):
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        pass
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()


def report_threads(meters):
    for meter in meters:
        span = meter.minutes[-1][0]
        print(f"{meter.name}: wakeups/s and CPU s by process/thread")
        rows = sorted(meter.by_thread().items(), key=lambda item: -item[1][1])
        for name, (cpu, switches) in rows:
            if switches:
                print(f"  {switches / span:8.2f}  {cpu:7.2f}  {name}")
        print()


def report(meters, minutes, profile_bytes):
    print(f"load average at the end: {load()}")
    print(f"cloud profile: {profile_bytes} bytes")
    print()
    print(f"{'':12}{'CPU s':>8}{'CPU %':>8}{'wakeups/s':>11}   private MiB per minute (web process | tree)")
    summary = {}
    for meter in meters:
        span, cpu, switches, _, _ = meter.minutes[-1]
        summary[meter.name] = (cpu, switches / span)
        memory = "  ".join(f"{web:.1f}|{whole:.1f}" for _, _, _, web, whole in meter.minutes)
        print(f"{meter.name:12}{cpu:8.2f}{100 * cpu / span:7.2f}%{switches / span:11.1f}   {memory}")
    print()
    ours = summary.get("quiravelle")
    if ours and "thunderbird" in summary and summary["thunderbird"][0] > 0:
        print(f"CPU quiravelle / thunderbird: {ours[0] / summary['thunderbird'][0]:.2f} (goal at most 2)")
    if ours and "bare" in summary:
        print(f"wakeups/s quiravelle - bare: {ours[1] - summary['bare'][1]:+.1f} (goal at most +2)")
    web = [m[3] for m in next(m for m in meters if m.name == "quiravelle").minutes]
    if len(web) > 1:
        n = len(web)
        xs = list(range(n))
        mean_x, mean_y = sum(xs) / n, sum(web) / n
        slope = sum((x - mean_x) * (y - mean_y) for x, y in zip(xs, web)) / sum((x - mean_x) ** 2 for x in xs)
        print(f"web process private memory slope: {slope:+.2f} MiB/min over {minutes} min")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, type=pathlib.Path, help="build tree with quiravelle, quiravelle-headless, bench_bare_window")
    parser.add_argument("--minutes", type=float, default=5)
    parser.add_argument("--large-profile", action="store_true", help="about 4.9 MB of profile instead of an empty one")
    parser.add_argument("--no-thunderbird", action="store_true")
    parser.add_argument("--threads", action="store_true", help="wakeups per kind of thread of each program")
    args = parser.parse_args()
    build = args.build.resolve()
    work = pathlib.Path(tempfile.mkdtemp(prefix="qv-idle-"))
    started, displays, services = [], [], []
    try:
        print(f"load average at the start: {load()}", flush=True)
        ca = make_ca(work / "ca")
        dovecot = Dovecot(work / "ca")
        services.append(dovecot)
        account = FakeAccount(work / "ca")
        services.append(account)
        account.control({"op": "account", "email": CLOUD_EMAIL, "password": CLOUD_PASSWORD})
        data_dir = work / "quiravelle" / "data" / "org.quiravelle.desktop"
        profile_bytes = seed(str(build / "quiravelle-headless"), data_dir, ca, dovecot, account, args.large_profile)
        log(f"seeded; profile {profile_bytes} bytes")
        if not args.no_thunderbird:
            ensure_thunderbird()

        meters = []
        display = Display()
        displays.append(display)
        window = start_window(build, work / "quiravelle", display, ca, data_dir)
        started.append(window)
        meters.append(Meter("quiravelle", window))
        if not args.no_thunderbird:
            display = Display()
            displays.append(display)
            (work / "thunderbird").mkdir()
            bird = start_thunderbird(work / "thunderbird", display, ca, dovecot)
            started.append(bird)
            meters.append(Meter("thunderbird", bird, web=False))
        display = Display()
        displays.append(display)
        (work / "bare").mkdir()
        bare = start_bare(build, work / "bare", display)
        started.append(bare)
        meters.append(Meter("bare", bare))

        time.sleep(SETTLE)
        for meter in meters:
            meter.begin()
            meter.record_minute()
        log(f"idle for {args.minutes} min from now (load {load()})")
        end = time.monotonic() + args.minutes * 60
        next_minute = time.monotonic() + 60
        while time.monotonic() < end:
            time.sleep(1.0)
            for meter in meters:
                meter.sample()
            if time.monotonic() >= next_minute or time.monotonic() >= end:
                for meter in meters:
                    meter.record_minute()
                next_minute += 60
        report(meters, args.minutes, profile_bytes)
        if args.threads:
            print()
            report_threads(meters)
    finally:
        for process in started:
            stop(process)
        for display in displays:
            display.stop()
        for service in services:
            service.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
