"""What the real-window suite stands on: the mail servers of window_peers, a switchable relay in
front of the IMAP server, a proxy that counts every request the web view sends out, mail put
straight into the user's maildir, and the desktop program's own window driven through
WebKitWebDriver.

Runs under Debian's /usr/bin/python3 (python3-selenium) on an X display (xvfb-run).
"""
import email.message
import email.policy
import email.utils
import json
import os
import pathlib
import shutil
import socket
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
# A bound on every wait, so a broken window fails the test instead of hanging it.
PATIENCE = 60


def wait_for(predicate, what, timeout=PATIENCE, interval=0.1):
    """The first truthy answer of predicate(); fails with `what` after the time-out."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except (StaleElementReferenceException, WebDriverException) as error:
            last_error = error
        time.sleep(interval)
    raise AssertionError(f"timed out waiting for {what}" + (f" ({last_error})" if last_error else ""))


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

    def deliveries(self):
        self.process.stdin.write("deliveries\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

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
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=PATIENCE)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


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
    connection, is counted and refused. (The view speaks TLS to the proxy itself, so the
    address it wanted stays unread.)"""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.seen = []
        threading.Thread(target=self._serve, daemon=True).start()

    def count(self):
        with self.lock:
            return len(self.seen)

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.seen.append(time.monotonic())
            client.close()

    def stop(self):
        self.listener.close()


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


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

    def __init__(self, home, *, ca=None, proxy=None):
        home.apply()
        options = Options()
        options.binary_location = DESKTOP
        # The session matches the name the program reports for itself.
        options.set_capability("browserName", "Quiravelle")
        for argument in ["--automation", "--data-dir", str(home.data_dir)] + (["--extra-root", ca] if ca else []):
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

    # --- reading the page

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def title(self):
        return self.driver.title

    def wait_title(self, title, timeout=PATIENCE):
        return wait_for(lambda: self.title() == title, f"the title {title!r} (is {self.title()!r})", timeout)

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

    def text_of(self, css):
        return self.js("return document.querySelector(arguments[0])?.textContent ?? null", css)

    def toast(self):
        """The visible notice's text, or None."""
        return self.js("const t = document.getElementById('toast'); return t && !t.hidden ? t.textContent : null")

    def wait_toast(self, text, timeout=PATIENCE):
        return wait_for(lambda: self.toast() == text, f"the notice {text!r} (is {self.toast()!r})", timeout)

    # --- acting on it

    def click(self, element_or_css):
        """Clicks an element, or the displayed element for css (found again while the page
        redraws it under the click)."""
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
            return element

        return wait_for(clicked, f"a click on {element_or_css}")

    def press(self, label, within=""):
        """Clicks the button `label`, found again when the page redraws it under the click
        (the reader's toolbar is drawn anew once the message's flags come in)."""

        def pressed():
            element = next((e for e in self.all(f"{within} button".strip())
                            if e.is_displayed() and e.is_enabled() and e.text.strip() == label), None)
            if element is None:
                return None
            self._into_view(element)
            element.click()
            return element

        return wait_for(pressed, f"a click on the button {label!r}")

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
