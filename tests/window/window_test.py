"""The main road in the engine we ship: the desktop program's own WebKitGTK window, driven
through WebKitWebDriver against Dovecot and the SMTP peer. The detailed page tables stay in the
Chromium page tests; these catch what only this engine, this scheme, this bridge and this
window get wrong.

    xvfb-run -a -s "-screen 0 1400x950x24" /usr/bin/python3 -m unittest -v window_test.<Class>

with QV_DESKTOP_BIN, QV_WINDOW_PEERS_BIN and QV_HEADLESS_BIN set (ctest does).
"""
import email
import email.message
import email.policy
import email.utils
import json
import os
import subprocess
import time
import unittest

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.actions.action_builder import ActionBuilder
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from window_support import (
    HEADLESS, PATIENCE, CountingProxy, FakeAccount, FakeNorvash, Home, Peers, Relay, Window, XInput, eventually,
    expect, expect_equal, expect_js, expect_text, headless, holds, mail, wait_for, x_tooltips, x_windows,
)

APP_PASSWORD = "Fenster-Passwort-1"
LONG_SUBJECT = "Eine ausgesprochen lange Betreffzeile, die ueber die ganze Breite der Liste reicht " * 3
HTML_BODY = """<html><head><script>document.title = "geknackt"; window.parent.__pwned = true;</script>
<style>p { color: red }</style></head>
<body onload="window.parent.__pwned = true">
<p>Hallo aus dem <b>HTML-Teil</b>.</p>
<img src="https://images.example.test/pixel.png" alt="Logo" onerror="window.parent.__pwned = true">
<a href="https://shop.example.test/angebot">Zum Angebot</a>
<iframe src="https://frame.example.test/"></iframe>
<form action="https://form.example.test/"><input name="x"></form>
</body></html>"""


def subject_row(window, subject):
    """The list row showing `subject`."""

    find = """return [...document.querySelectorAll('.message-row')]
        .find((row) => row.querySelector('.message-subject')?.textContent === arguments[0]) ?? null;"""
    try:
        return wait_for(lambda: window.js(find, subject), f"the row {subject!r}")
    except AssertionError as failure:
        raise AssertionError(f"{failure}; the page shows {window.describe()}") from None


class StartWindow(unittest.TestCase):
    """A first start with nothing on the device: the introduction, the welcome view, the setup
    form's own checks, and what this engine makes of the page's language and address rules."""

    def setUp(self):
        self.home = Home()
        self.window = Window(self.home)

    def tearDown(self):
        self.window.quit()
        self.home.remove()

    def test_introduction_then_welcome_and_the_setup_form_speaks_german(self):
        w = self.window
        w.wait_title("Quiravelle – Einrichten")
        w.shown(".introduction-card")
        expect_js(w, "return navigator.language", "de-DE")
        # The bridge answers through the injected API only in the top frame of our scheme.
        expect_js(w, "return location.href", "quiravelle://app/index.html")
        expect(lambda: w.js("return typeof window.__QUIRAVELLE__.core.invoke === 'function'"), bool,
               "the injected core API")
        w.press("Weiter")
        w.press("Weiter")
        w.press("Zur Einrichtung")
        w.shown(".setup-choice")
        expect_equal(lambda: w.find(".setup-choice h2").text, "Postfach direkt einrichten", "the setup choice's heading")

        w.click("#native-setup")
        w.shown("#settings-dialog #account-form")
        expect_text(w, "#settings-title", "Dein erstes Postfach")
        # WebKit's own bubbles would read "Fill out this field" in a C locale: the page says it.
        w.press("Verbindung prüfen & speichern")
        expect_js(w, "return document.querySelector('#account-form [name=name]').validationMessage",
                  "Bitte fülle dieses Feld aus.")
        w.fill("#account-form [name=masterPassword]", "kurz")
        w.js("document.querySelector('#account-form').reportValidity()")
        expect_js(w, "return document.querySelector('#account-form [name=masterPassword]').validationMessage",
                  "Das App-Passwort braucht mindestens 8 Zeichen.")

        # Started again, the introduction does not come back.
        w.driver.refresh()
        w.wait_title("Quiravelle – Einrichten")
        # The setup choice drawn is the page's decision made: no introduction with it.
        w.shown(".setup-choice")
        expect_equal(lambda: w.all(".introduction-card"), [], "the introduction cards")

    def test_remote_image_names_as_this_engine_parses_them(self):
        w = self.window
        w.wait_title("Quiravelle – Einrichten")
        cases = {
            "https://images.example.com/a.png": True,
            "https://images.example.com./a.png": True,
            "https://printer.local/a.png": False,
            "https://printer.local../a.png": False,
            "https://box.lan.../a.png": False,
            "https://images..example.com/a.png": False,
            "https://192.168.1.20/a.png": False,
            "http://images.example.com/a.png": False,
        }
        classify = """const [cases, done] = arguments;
            import("./mail-html.js").then((module) => {
              const out = {};
              for (const src of Object.keys(cases)) out[src] = module.isRemoteImageSource(src);
              done(out);
            }, (error) => done(String(error)));"""
        expect_equal(lambda: w.driver.execute_async_script(classify, cases), cases, "the page's verdicts")


class MailWindow(unittest.TestCase):
    """One account set up through the window against Dovecot and the SMTP peer; the tests then
    walk the list, the reader, the composer and the mailbox switcher of that one window, and the
    cloud account dialog, signed out, against the fake account server."""

    RECOVERY_KEY = "AB12-CD34-EF56-7890"

    @classmethod
    def setUpClass(cls):
        cls.peers = Peers()
        info = cls.peers.info
        try:
            cls.account = FakeAccount(cls.peers)
            cls.account.control({"op": "account", "email": "vergessen@example.test", "password": "Altes-Passwort-1",
                                 "recoveryKey": cls.RECOVERY_KEY})
        except BaseException:
            cls.peers.stop()
            raise
        cls.relay = Relay(info["imapHost"], info["imapPort"])
        cls.proxy = CountingProxy()
        user = info["user"]
        deliver = cls.peers.deliver
        deliver(mail("Clara Beispiel <clara@example.test>", user, "Projektplan für Mai",
                     "Hallo Alice,\n\nder Plan für Mai steht.\n\nClara", message_id="<plan-1@example.test>", hours_ago=5))
        deliver(mail("Dana Muster <dana@example.test>", user, "Re: Projektplan für Mai",
                     "Passt für mich.\n\nDana", reply_to_id="<plan-1@example.test>", hours_ago=4))
        deliver(mail("Newsletter <news@shop.example.test>", user, "Neuigkeiten im Mai",
                     "Hallo aus dem Textteil.", html=HTML_BODY, hours_ago=3))
        deliver(mail("Erik Lang <erik@example.test>", user, LONG_SUBJECT.strip(), "Vorschau " * 80, hours_ago=2))
        deliver(mail("Gewinn <gewinn@spam.example.test>", user, "Sie haben gewonnen", "Klicken!", hours_ago=1), "Junk")
        deliver(mail("Lena Hoffmann <lena.h@example.net>", user, "Rückfrage zum Angebot", "Gilt das Angebot noch?\n\nLena",
                     hours_ago=6))
        cls.home = Home()
        cls.window = Window(cls.home, ca=info["ca"], proxy=cls.proxy)
        try:
            cls.set_up_account()
        except BaseException:
            cls.window.keep_screenshot("mail-window-setup")
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.window.quit()
        cls.proxy.stop()
        cls.relay.down()
        cls.account.stop()
        cls.peers.stop()
        cls.home.remove()

    @classmethod
    def set_up_account(cls):
        w, info = cls.window, cls.peers.info
        w.wait_title("Quiravelle – Einrichten")
        w.press("Einführung überspringen")
        w.click("#native-setup")
        form = "#settings-dialog #account-form"
        w.shown(form)
        w.fill(f"{form} [name=name]", "Alice Fenster")
        w.fill(f"{form} [name=email]", info["user"])
        w.fill(f"{form} [name=password]", "falsch")
        w.fill(f"{form} [name=imapHost]", "127.0.0.1")
        w.fill(f"{form} [name=imapPort]", str(cls.relay.port))
        w.fill(f"{form} [name=smtpHost]", info["smtpHost"])
        Select(w.find(f"{form} [name=smtpPort]")).select_by_value("587")
        w.click(f"{form} details summary")
        w.fill(f"{form} [name=smtpPassword]", info["smtpPassword"])
        w.fill(f"{form} [name=masterPassword]", APP_PASSWORD)
        # A wrong password is refused with the core's sentence and nothing is stored.
        w.press("Verbindung prüfen & speichern")
        expect_text(w, "#account-error",
                    "IMAP-Anmeldung fehlgeschlagen. Bitte prüfe Zugangsdaten und ob dein Anbieter ein App-Passwort benötigt.")
        w.fill(f"{form} [name=password]", info["imapPassword"])
        w.press("Verbindung prüfen & speichern")
        w.wait_toast("Dein Mailkonto ist verbunden.")
        w.wait_title("Quiravelle – Posteingang")
        subject_row(w, "Projektplan für Mai")

    def setUp(self):
        # The window as each test left it, for a look after a failure.
        self.addCleanup(lambda: self.window.keep_screenshot(self.id().rsplit(".", 1)[-1]))
        self.to_inbox()

    def to_inbox(self):
        """Back to the account's inbox list, whatever the last test left open."""
        w = self.window
        w.js("for (const d of document.querySelectorAll('dialog[open]')) d.close()")
        if w.js("return document.getElementById('area-calendar').classList.contains('active')"):
            w.click("#area-mail")
        back = [b for b in w.all('[data-reader="back"]') if b.is_displayed()]
        if back:
            w.click(back[0])
        if w.js("return document.getElementById('account-switch')?.value") == "all":
            w.js("""const choice = document.getElementById('account-switch');
                choice.value = choice.options[1].value;
                choice.dispatchEvent(new Event('change', {bubbles: true}));""")
            user = self.peers.info["user"]
            wait_for(lambda: w.text_of("#connection-label") == user, "the account again")
        self.open_folder("INBOX")
        w.wait_title("Quiravelle – Posteingang")
        subject_row(w, "Projektplan für Mai")

    def open_folder(self, path):
        """Clicks the folder's button until the page takes the click. A click that lands while
        the sidebar is drawn anew (the folder counts come in after a save) reaches no button,
        and one while the page is busy is ignored; a taken one names the folder at once."""
        w = self.window
        folder = """const done = arguments[arguments.length - 1];
            import("./page-state.js").then((page) => done(page.state.folder), () => done(null));"""
        w.click(f'.folder-button[data-path="{path}"]', taken=lambda: w.driver.execute_async_script(folder) == path)

    def open_message(self, subject):
        w = self.window

        def clicked():
            # The list may be drawn anew under the click (a poll, flags coming in): found again.
            link = subject_row(w, subject).find_element("css selector", "a.message-link")
            w.click(link)
            return True

        wait_for(clicked, f"a click on the row {subject!r}")
        wait_for(lambda: w.text_of(".reader-subject") and w.text_of(".reader-subject").startswith(subject),
                 f"the reader of {subject!r}")

    def test_list_rows_keep_their_columns(self):
        w = self.window

        def columns():
            boxes = w.js(
                """const row = arguments[0];
                const box = (css) => row.querySelector(css).getBoundingClientRect().toJSON();
                const subject = row.querySelector('.message-subject');
                return {subject: box('.message-subject'), preview: box('.message-preview'), date: box('.message-date'),
                        mark: box('.mark-unread'), overflow: getComputedStyle(subject).textOverflow,
                        cut: subject.scrollWidth > subject.clientWidth};""",
                subject_row(w, LONG_SUBJECT.strip()),
            )
            for text in ("subject", "preview"):
                self.assertLessEqual(boxes[text]["right"], boxes["date"]["left"] + 0.5, f"{text} runs under the date: {boxes}")
                self.assertLessEqual(boxes[text]["right"], boxes["mark"]["left"] + 0.5, f"{text} runs under the button: {boxes}")
            self.assertEqual(boxes["overflow"], "ellipsis")
            self.assertTrue(boxes["cut"], "the long subject should be cut")

        eventually(columns, "the row's columns")

    def test_plain_message_and_its_conversation(self):
        w = self.window
        self.open_message("Re: Projektplan für Mai")
        eventually(lambda: self.assertIn("Passt für mich.", w.text_of(".reader-text") or ""), "the reader's text")
        expect_text(w, ".conversation-heading", "Verlauf (1 weitere Mail)")
        w.click(".conversation summary.conversation-heading")
        w.click(".conversation-entry summary")
        eventually(lambda: self.assertIn("der Plan für Mai steht.", w.text_of(".conversation-text") or ""),
                   "the earlier mail's text")

    def test_html_message_shows_only_the_sanitised_content(self):
        w = self.window
        before = self.proxy.count()
        self.open_message("Neuigkeiten im Mai")
        eventually(lambda: self.assertIn("Hallo aus dem Textteil.", w.text_of(".reader-text") or ""), "the reader's text")
        w.press("HTML gerendert", taken=lambda: w.js(
            "return document.querySelector('.reader-card [data-mail-mode=html]')?.getAttribute('aria-pressed') === 'true'"))

        def sanitised():
            view = w.js(
                """const frame = document.querySelector('.mail-html-view')?.shadowRoot?.querySelector('iframe');
                const body = frame?.contentDocument?.body;
                return body && body.textContent.includes('HTML-Teil') ? {
                  text: body.textContent, html: body.innerHTML, sandbox: frame.getAttribute('sandbox'),
                  shown: !document.querySelector('.mail-html-view').hidden && frame.getBoundingClientRect().height > 0,
                } : null;""")
            self.assertIsNotNone(view, "the sanitised HTML view is not there")
            self.assertIn("Hallo aus dem HTML-Teil.", " ".join(view["text"].split()))
            self.assertTrue(view["shown"], view)
            self.assertEqual(view["sandbox"], "allow-same-origin")
            for gone in ("<script", "onload", "onerror", "<iframe", "<form", "<style", "images.example.test"):
                self.assertNotIn(gone, view["html"])
            self.assertIn("[Bild: Logo]", view["text"])

        eventually(sanitised, "the sanitised HTML view")
        # A request of the test's own after the view is drawn: once the proxy has it, whatever
        # the view would have fetched for the mail has been counted.
        self.proxy.barrier(w)
        expect_js(w, "return window.__pwned === true", False)
        w.wait_title("Quiravelle – Neuigkeiten im Mai")
        self.assertEqual(self.proxy.count(), before, "a request left while remote images were off")

        # Allowed for this mail, the image is fetched, and only then: the count is real.
        w.press("Externe Bilder für diese Mail laden",
                taken=lambda: w.js("return document.querySelector('.reader-card .mail-display-images')?.dataset.images === 'true'"))
        wait_for(lambda: self.proxy.count() > before, "the image request at the proxy")

    def test_send_one_mail_arrives_once_and_sent_copy_is_stored(self):
        w = self.window
        subject = f"Fenstertest {time.time_ns()}"
        w.click("#compose")
        w.shown("#composer form")
        w.fill("#composer [name=to]", "bob@example.test")
        w.fill("#composer [name=subject]", subject)
        w.fill("#composer [name=body]", "Gesendet aus dem echten Fenster.")
        w.press("Senden", "#composer")
        w.wait_toast("Nachricht gesendet.")
        wait_for(lambda: [d for d in self.peers.deliveries() if subject in d["content"]], "the delivery")
        sent_copies = lambda: [m for m in self.peers.stored("Sent") if subject.encode() in m]
        wait_for(sent_copies, "the Sent copy")
        # A mail of the test's own through the SMTP peer after that one: once the peer has it,
        # a second delivery of the subject sent before it is in the list.
        deliveries = [d for d in self.peers.smtp_barrier() if subject in d["content"]]
        self.assertEqual(len(deliveries), 1)
        self.assertEqual(deliveries[0]["rcptTos"], ["bob@example.test"])
        sent = sent_copies()
        self.assertEqual(len(sent), 1)
        copy = email.message_from_bytes(sent[0], policy=email.policy.default)
        self.assertEqual(copy["To"], "bob@example.test")

    def test_composer_keeps_its_fields_in_place(self):
        w = self.window
        w.click("#compose")
        w.shown("#composer form")
        cc = w.find("#composer [name=cc]")
        top = cc.rect["y"]
        to = w.find("#composer [name=to]")
        to.send_keys("cla")
        w.shown("#composer .suggestion-status")

        def in_place():
            y = cc.rect["y"]
            self.assertTrue(w.find("#composer .suggestion-status").is_displayed(), "the suggestions went away")
            # The suggestions lie over the fields below instead of pushing them away.
            self.assertEqual(y, top)

        eventually(in_place, "the copy field beside the suggestions")
        to.send_keys(Keys.ESCAPE)
        # A recipient the core refuses, then corrected: the old sentence goes.
        to.clear()
        to.send_keys("kaputt@")
        w.fill("#composer [name=subject]", "Kaputt")
        w.press("Senden", "#composer")
        expect(lambda: w.text_of("#composer-error"), lambda refusal: bool(refusal) and refusal.endswith("."),
               "the refusal, a sentence")
        to.send_keys("example.test")
        wait_for(lambda: w.text_of("#composer-error") == "", "the refusal to go")
        # Scrolled down and left, the next composer opens at its top.
        w.js("document.getElementById('composer').scrollTop = 10000")
        w.js("document.getElementById('composer').close()")
        w.click("#compose")
        w.shown("#composer form")
        expect_js(w, "return document.getElementById('composer').scrollTop", 0)
        # The file choice is the page's own German button.
        expect_equal(lambda: w.button("Dateien auswählen", "#composer").text, "Dateien auswählen", "the file button")

    def test_reply_keeps_the_senders_name_up_to_the_sent_header(self):
        w = self.window
        self.open_message("Rückfrage zum Angebot")
        w.press("Antworten", ".reader-toolbar", taken=lambda: w.js("return document.getElementById('composer').open"))
        w.shown("#composer form")
        expect_equal(lambda: w.find("#composer [name=to]").get_attribute("value"), '"Lena Hoffmann" <lena.h@example.net>',
                     "the reply's recipient")
        token = f"Antwort {time.time_ns()}"
        body = w.find("#composer [name=body]")
        body.send_keys(Keys.CONTROL, Keys.HOME)
        body.send_keys(token)
        w.press("Senden", "#composer")
        w.wait_toast("Nachricht gesendet.")
        delivery = wait_for(lambda: next((d for d in self.peers.deliveries() if token in d["content"]), None), "the reply at the SMTP peer")
        self.assertEqual(delivery["rcptTos"], ["lena.h@example.net"])
        sent = email.message_from_string(delivery["content"], policy=email.policy.default)
        self.assertEqual([(address.display_name, address.addr_spec) for address in sent["To"].addresses],
                         [("Lena Hoffmann", "lena.h@example.net")])

    def test_draft_goes_on_with_names_and_after_its_text(self):
        w = self.window
        subject = f"Entwurf {time.time_ns()}"
        w.click("#compose")
        w.shown("#composer form")
        w.fill("#composer [name=to]", '"Bob Beispiel" <bob@example.test>')
        w.fill("#composer [name=subject]", subject)
        w.fill("#composer [name=body]", "Erster Teil")
        w.press("Entwurf speichern", "#composer")
        w.wait_toast("Entwurf gespeichert.")
        self.open_folder("Drafts")
        try:
            wait_for(lambda: w.js("return document.querySelector('.folder-button.active')?.dataset.path") == "Drafts",
                     "the Drafts folder")
        except AssertionError as failure:
            raise AssertionError(f"{failure}; the page shows {w.describe()}") from None
        self.open_message(subject)
        # The composer opens in the click's own step.
        w.press("Antworten", ".reader-toolbar", taken=lambda: w.js("return document.getElementById('composer').open"))
        w.shown("#composer form")
        expect_equal(lambda: w.find("#composer [name=to]").get_attribute("value"), '"Bob Beispiel" <bob@example.test>',
                     "the reply's recipient")

        def after_the_text():
            cursor = w.js("const b = document.querySelector('#composer [name=body]'); return [b.selectionStart, b.value.length, document.activeElement === b]")
            self.assertEqual(cursor[0], cursor[1], cursor)
            self.assertTrue(cursor[2])

        eventually(after_the_text, "the cursor after the draft's text")

    def test_all_mailboxes_from_the_spam_folder(self):
        w = self.window
        self.open_folder("Junk")
        subject_row(w, "Sie haben gewonnen")
        Select(w.find("#account-switch")).select_by_value("all")
        expect_text(w, "#mail-heading h1", "Gemeinsamer Posteingang.")
        expect_js(w, "return document.querySelector('.folder-button.active')?.dataset.path", "INBOX")
        subject_row(w, "Projektplan für Mai")

    def test_server_gone_and_back(self):
        w = self.window
        subject = f"Frisch eingetroffen {time.time_ns()}"
        self.peers.deliver(mail("Clara Beispiel <clara@example.test>", self.peers.info["user"], subject, "Ganz neu."))
        w.click("#mail-refresh-now")
        # Its body comes into the store in the background; its conversation was never asked.
        stored = """const [id, done] = arguments;
            import("./page-state.js").then((page) => page.provider.cachedMessage("INBOX", id))
              .then((message) => done(message !== null), () => done(false));"""
        # Found again on each read: the list may be drawn anew under it.
        row_id = wait_for(lambda: w.js("return arguments[0].dataset.rowId", subject_row(w, subject)), "the row's id")
        wait_for(lambda: w.driver.execute_async_script(stored, row_id), "the body in the store", interval=0.5)
        unreachable = "Der IMAP-Server ist nicht erreichbar."
        self.relay.down()
        try:
            self.open_message(subject)  # the stored copy; the read receipt cannot go out
            w.wait_toast(unreachable)
            wait_for(lambda: w.text_of(".conversation-content .form-error") == unreachable, "the conversation's failure")
            w.button("Erneut versuchen", ".conversation-content")
            w.click("#mail-refresh-now")
            wait_for(lambda: (w.text_of("#mail-refresh-text") or "").startswith("Abruf fehlgeschlagen"), "the status line's failure")
        finally:
            self.relay.up()
        w.click("#mail-refresh-now")
        wait_for(lambda: not (w.text_of("#mail-refresh-text") or "").startswith("Abruf fehlgeschlagen"), "the status line")
        # Nothing keeps reporting the server as gone. The status line and the notice change in
        # one step of the page, so the line's recovery is the barrier for this one read; a wait
        # here would pass once the notice times out by itself.
        self.assertNotEqual(w.toast(), unreachable)
        # The conversation asked again.
        expect_text(w, ".conversation-content .conversation-status", "Keine weiteren zugehörigen Mails gefunden.")
        expect_equal(lambda: w.all(".conversation-content .form-error"), [], "the conversation's failures")

    def test_recovery_opens_over_the_account_dialog_and_leaves_it_filled(self):
        w, account = self.window, self.account
        address, new_password = "vergessen@example.test", "Neues-Passwort-12"
        form, recovery = "#cloud-dialog #cloud-form", ".security-dialog #account-recovery"
        alone = "return !document.querySelector('.security-dialog') && document.getElementById('cloud-dialog').open"
        w.click("#cloud-account")
        w.fill(f"{form} [name=url]", account.base_url)
        w.fill(f"{form} [name=email]", address)
        filled = lambda: [w.find(f"{form} [name={name}]").get_attribute("value") for name in ("url", "email")]

        # Cancelled with Escape: the account form as it was, the focus back on its button.
        w.press("Passwort vergessen?", "#cloud-dialog")
        expect_equal(lambda: w.find(f"{recovery} [name=email]").get_attribute("value"), address, "the recovery's address")
        ActionChains(w.driver).send_keys(Keys.ESCAPE).perform()
        expect_js(w, alone, True, what="the account dialog alone")
        expect_js(w, "return document.activeElement?.id", "cloud-forgot", what="the focus after the recovery")
        expect_equal(filled, [account.base_url, address], "the account form's fields")

        # Recovered: the server has the new password, and the form waits for it.
        w.press("Passwort vergessen?", "#cloud-dialog")
        w.fill(f"{recovery} [name=recoveryKey]", self.RECOVERY_KEY)
        w.fill(f"{recovery} [name=newPassword]", new_password)
        w.fill(f"{recovery} [name=repeat]", new_password)
        w.press("Konto wiederherstellen", ".security-dialog")
        w.wait_toast("Konto wiederhergestellt. Bitte mit dem neuen Passwort anmelden.")
        expect_equal(lambda: account.control({"op": "state"})["accounts"][address]["password"], new_password,
                     "the account's password at the server")
        expect_js(w, alone, True, what="the account dialog after the recovery")
        expect_equal(filled, [account.base_url, address], "the account form's fields")


# Box measurements of the page as this engine lays it out. `controls` are the shown form controls
# of a dialog, each with the setting it belongs to: a category row or the search form as a whole,
# else the labelled field, else the heading, else the control alone.
MEASURE_SETTINGS = """const root = document.querySelector(arguments[0]);
    if (!root || !root.closest('dialog')?.open) return null;
    const shown = (node) => { const r = node.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
    const settings = new Map();
    const controls = [...root.querySelectorAll('input, select, textarea, button')].filter(shown).map((node) => {
      const setting = node.closest('.nv-category-row, #semantic-form') ?? node.closest('label, header, .dialog-header, .dialog-heading') ?? node;
      if (!settings.has(setting)) settings.set(setting, settings.size);
      const r = node.getBoundingClientRect();
      return {setting: settings.get(setting), top: r.top, bottom: r.bottom,
              name: node.name || node.id || node.textContent.trim().slice(0, 30)};
    });
    const title = root.querySelector('h2').getBoundingClientRect();
    const close = root.querySelector(arguments[1]).getBoundingClientRect();
    return {controls, title: title.toJSON(), close: close.toJSON()};"""

# Every shown button of an open dialog with its box, the dialog's box, and whether the button's
# own label or the dialog's content runs out sideways.
MEASURE_BUTTONS = """const dialog = document.querySelector(arguments[0]);
    if (!dialog?.open) return null;
    const d = dialog.getBoundingClientRect();
    const buttons = [...dialog.querySelectorAll('button')].map((b) => ({b, r: b.getBoundingClientRect()}))
      .filter(({r}) => r.width > 0 && r.height > 0)
      .map(({b, r}) => ({label: b.textContent.trim() || b.getAttribute('aria-label'), left: r.left, right: r.right,
                         cut: b.scrollWidth > b.clientWidth + 1}));
    const wide = [...dialog.querySelectorAll('*')].filter((e) => e.getBoundingClientRect().right > d.right - dialog.clientLeft + 0.5)
      .slice(0, 5).map((e) => e.tagName + '.' + e.className + ' ' + Math.round(e.getBoundingClientRect().right));
    return {left: d.left, right: d.right, buttons, sideways: dialog.scrollWidth > dialog.clientWidth + 1 ? wide : false};"""


# Nothing modal left open, the page's own frames gone with their close, and no reader shown.
ALL_CLOSED = "return !document.querySelector('dialog[open], dialog.security-dialog, .reader-card')"


# The document of the reader's HTML view once it shows the mail (`frame` and `doc`), else null.
MAIL_FRAME = """const frame = document.querySelector('.reader-card .mail-html-view')?.shadowRoot?.querySelector('iframe');
    const doc = frame?.contentDocument;
    if (!doc?.body?.textContent.includes('Projektseite')) return null;
"""


# Long German titles for the month grid, each with words wider than a chip is at the window's
# start size.
CHIP_TITLES = [
    "Quartalsplanung mit dem Vertrieb",
    "Weihnachtsfeiertag im Familienkreis",
    "Jahresabschlussbesprechung der Geschäftsführung",
    "Betriebsversammlung Niederlassung Süd",
]

# Per chip of the month grid: its text, the words whose letters the engine laid out on more than
# one line, and the words that run out of the chip without an ellipsis where they are cut.
MEASURE_CHIPS = """return [...document.querySelectorAll('.calendar-day .day-event')].map((chip) => {
      const letters = [];
      const walker = document.createTreeWalker(chip, NodeFilter.SHOW_TEXT);
      for (let node; (node = walker.nextNode());) for (let i = 0; i < node.data.length; i += 1) letters.push([node, i]);
      const text = letters.map(([node, i]) => node.data[i]).join('');
      const own = getComputedStyle(chip);
      const right = chip.getBoundingClientRect().right - parseFloat(own.paddingRight) - parseFloat(own.borderRightWidth);
      const broken = [], unmarked = [];
      for (const word of text.matchAll(/\\S+/gu)) {
        const tops = new Set();
        let end = -Infinity;
        for (let k = word.index; k < word.index + word[0].length; k += 1) {
          const [node, i] = letters[k];
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const box = range.getBoundingClientRect();
          if (box.width === 0 && box.height === 0) continue;
          tops.add(Math.round(box.top));
          end = Math.max(end, box.right);
        }
        if (tops.size > 1) broken.push(word[0]);
        const holder = letters[word.index][0].parentElement;
        if (end > right + 0.5 && getComputedStyle(holder).textOverflow !== 'ellipsis') unmarked.push(word[0]);
      }
      return {text, broken, unmarked};
    });"""

# The reader's toolbar and the assistant's strip: every shown button with its box, its name and
# whether its text is cut, and the card's content box.
MEASURE_READER_HEAD = """const card = document.querySelector('.reader-card');
    if (!card?.querySelector('.ai-strip [data-ai="summarize"]')) return null;
    const style = getComputedStyle(card);
    const box = card.getBoundingClientRect();
    const buttons = [...card.querySelectorAll('.reader-toolbar button, .ai-strip button')].map((b) => ({b, r: b.getBoundingClientRect()}))
      .filter(({r}) => r.width > 0 && r.height > 0)
      .map(({b, r}) => ({name: b.textContent.trim() || b.title, top: r.top, bottom: r.bottom, left: r.left, right: r.right,
                         cut: b.scrollWidth > b.clientWidth + 1}));
    return {buttons, left: box.left + parseFloat(style.paddingLeft), right: box.right - parseFloat(style.paddingRight)};"""

# GTK shows a tooltip once the pointer has rested this long (fixed since GTK 3.10).
GTK_TOOLTIP_REST = 0.5


class ScreensWindow(unittest.TestCase):
    """A stored account with the knowledge service (its fake, reached through the host override)
    and the writing assistant set up, a right swipe showing the summary, and long titles in this
    month's calendar: the knowledge and search dialogs, the reader's knowledge panel and toolbar,
    the page's other dialogs, an HTML mail's links, the month grid's chips and the tooltips of a
    swiped row, measured as this engine lays them out and GTK draws them."""

    API_KEY = "nv_mail_" + "0000fe57" * 8

    @classmethod
    def setUpClass(cls):
        cls.peers = Peers()
        info = cls.peers.info
        try:
            cls.norvash = FakeNorvash(cls.peers)
        except BaseException:
            cls.peers.stop()
            raise
        user = info["user"]
        deliver = cls.peers.deliver
        deliver(mail("Clara Beispiel <clara@example.test>", user, "Rechnung für Mai",
                     "Hallo Alice,\n\nanbei die Rechnung für Mai.\n\nClara", hours_ago=4))
        deliver(mail("Dana Muster <dana@example.test>", user, "Lieferung verschoben",
                     "Die Lieferung kommt eine Woche später.", hours_ago=3))
        deliver(mail("Portal <portal@example.test>", user, "Ein Link im Satz", "Siehe Projektseite.", hours_ago=2, html=(
            '<p>Alles Weitere steht <a href="https://docs.example.test/mai">auf der Projektseite</a>.</p>'
            '<p>Die alte Fassung liegt <a href="http://alt.example.test/">hier</a>.</p>')))
        cls.home = Home()
        cls.window = None
        try:
            # Whatever an analysis is asked for is done at once; classified as written by a person.
            cls.norvash.service({"initial": "completed", "category": "human", "retry_after": "1"})
            config = {
                "name": "Alice Fenster", "email": user, "username": user, "password": info["imapPassword"],
                "imapHost": info["imapHost"], "imapPort": info["imapPort"], "smtpHost": info["smtpHost"],
                "smtpPort": 587, "smtpUsername": "", "smtpPassword": info["smtpPassword"],
            }
            knowledge = {"apiKey": cls.API_KEY, "replyStyle": "neutral", "fallbackCategoryId": "anfrage", "categories": [
                {"id": "rechnung", "name": "Rechnung", "description": "Rechnungen und Mahnungen"},
                {"id": "anfrage", "name": "Anfrage", "description": ""}]}
            flags = ["--extra-root", info["ca"], *cls.norvash.host_flags]
            # The assistant's server is never reached: its settings alone put its strip in the reader.
            assistant = {"baseUrl": "https://ki.example.test/v1", "protocol": "responses", "anonymous": False,
                         "apiKey": "sk-fenster", "model": "fenster-modell", "examples": []}
            month = time.strftime("%Y-%m-")
            events = [{"id": f"lang-{day}", "title": title, "location": "", "notes": "", "color": "blue", "allDay": False,
                       "timezone": "Europe/Berlin", "rrule": "", "reminderMinutes": None, "sourceId": "",
                       "start": f"{month}{day}T09:00", "end": f"{month}{day}T10:00"}
                      for day, title in zip(range(10, 10 + len(CHIP_TITLES)), CHIP_TITLES)]
            headless(cls.home, [["account_connect", {"config": config, "masterPassword": APP_PASSWORD}],
                                ["nv_configure", {"config": knowledge, "masterPassword": APP_PASSWORD}],
                                ["ai_configure", {"config": assistant, "masterPassword": ""}],
                                ["app_request", {"operation": "profile_preferences",
                                                 "payload": {"patch": {"swipeRight": "summary"}}}],
                                ["app_request", {"operation": "calendar_save", "payload": {"events": events}}]], flags)
            cls.window = Window(cls.home, ca=info["ca"], extra_args=cls.norvash.host_flags)
            w = cls.window
            w.wait_title("Quiravelle – Entsperren")
            w.fill("#startup-unlock [name=masterPassword]", APP_PASSWORD)
            w.press("Entsperren")
            w.wait_title("Quiravelle – Posteingang")
            subject_row(w, "Rechnung für Mai")
        except BaseException:
            if cls.window:
                cls.window.keep_screenshot("screens-window-setup")
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.window:
            cls.window.quit()
        cls.norvash.stop()
        cls.peers.stop()
        cls.home.remove()

    def setUp(self):
        self.addCleanup(lambda: self.window.keep_screenshot(self.id().rsplit(".", 1)[-1]))
        w = self.window
        # Back to the list, whatever the test before left open.
        w.js("""for (const d of document.querySelectorAll('dialog[open]')) d.close();
            document.querySelector('.reader-card [data-reader="back"]')?.click();
            if (document.getElementById('area-calendar').classList.contains('active')) document.getElementById('area-mail').click();""")
        expect_js(w, ALL_CLOSED, True, what="every dialog and the reader closed")
        subject_row(w, "Rechnung für Mai")

    def open_message(self, subject):
        w = self.window
        wait_for(lambda: w.click(subject_row(w, subject).find_element("css selector", "a.message-link")) and True,
                 f"a click on the row {subject!r}")
        expect(lambda: w.text_of(".reader-subject"), lambda line: (line or "").startswith(subject), f"the reader of {subject!r}")

    def open_knowledge_settings(self):
        w = self.window
        w.click("#settings")
        w.click('#settings-dialog [data-settings-open="ai"]')
        w.click("#norvash-settings")
        w.shown("#ai-dialog #nv-form")

    def open_search(self):
        w = self.window
        w.click("#semantic-search")
        w.shown("#semantic-dialog #semantic-status")
        expect(lambda: w.text_of("#semantic-status"), lambda line: bool(line) and line.endswith(" warten"), "the index status")

    def assert_one_setting_a_row(self, dialog, close):
        w = self.window

        def rows():
            found = w.js(MEASURE_SETTINGS, dialog, close)
            self.assertIsNotNone(found, f"{dialog} is not open")
            controls = found["controls"]
            shared = [(a["name"], b["name"]) for i, a in enumerate(controls) for b in controls[i + 1:]
                      if a["setting"] != b["setting"] and min(a["bottom"], b["bottom"]) - max(a["top"], b["top"]) > 0.5]
            self.assertEqual(shared, [], f"controls of different settings on one line in {dialog}")
            title, button = found["title"], found["close"]
            middle = (button["top"] + button["bottom"]) / 2
            self.assertTrue(title["top"] <= middle <= title["bottom"], f"the close button beside the title: {found}")
            self.assertGreaterEqual(button["left"], title["right"], f"the close button right of the title: {found}")

        eventually(rows, f"the rows of {dialog}")

    def assert_buttons_inside(self, dialog):
        w = self.window

        def inside():
            found = w.js(MEASURE_BUTTONS, dialog)
            self.assertIsNotNone(found, f"{dialog} is not open")
            self.assertTrue(found["buttons"], f"no buttons shown in {dialog}")
            outside = [b for b in found["buttons"]
                       if b["left"] < found["left"] - 0.5 or b["right"] > found["right"] + 0.5 or b["cut"]]
            self.assertEqual(outside, [], f"buttons cut off or outside {dialog} ({found['left']}..{found['right']})")
            self.assertFalse(found["sideways"], f"{dialog} runs out sideways: {found['sideways']}")

        eventually(inside, f"the buttons of {dialog}")

    def test_knowledge_and_search_dialogs_keep_one_setting_a_row(self):
        self.open_knowledge_settings()
        self.assert_one_setting_a_row("#nv-form", "#nv-close")
        self.window.js("document.getElementById('ai-dialog').close()")
        self.open_search()
        self.assert_one_setting_a_row("#semantic-dialog", "#semantic-close")

    def test_every_dialog_keeps_its_buttons_inside(self):
        w = self.window

        def refused():
            # Without a cloud sign-in the page's own frames stay open with their refusal in the
            # error line: measured once it is there.
            expect(lambda: w.text_of(".security-dialog .security-error"), bool, "the frame's refusal")

        opened = [
            ("#settings-dialog", lambda: w.click("#settings"), None),
            ("#ai-dialog", self.open_knowledge_settings, None),
            ("#semantic-dialog", self.open_search, None),
            ("#composer", lambda: w.click("#compose"), None),
            ("#cloud-dialog", lambda: w.click("#cloud-account"), None),
            (".security-dialog", lambda: w.js("import('./team.js').then((m) => m.openTeam(() => {}))"), refused),
            (".security-dialog", lambda: w.js("import('./security.js').then((m) => m.openSecurity(() => {}))"), refused),
        ]
        for dialog, open_it, settled in opened:
            with self.subTest(dialog=dialog):
                open_it()
                expect_js(w, "return document.querySelector(arguments[0])?.open === true", True, dialog, what=f"{dialog} open")
                if settled:
                    settled()
                self.assert_buttons_inside(dialog)
            w.js("for (const d of document.querySelectorAll('dialog[open]')) d.close()")
            expect_js(w, ALL_CLOSED, True, what="every dialog closed")

    def test_knowledge_panel_heading_keeps_its_labels_apart(self):
        w = self.window
        self.open_message("Rechnung für Mai")

        def apart():
            labels = w.js("""return [...document.querySelectorAll('.norvash-panel .nv-heading > :not([data-icon]):not(svg)')]
                .map((node) => ({text: node.textContent, ...node.getBoundingClientRect().toJSON()}));""")
            self.assertEqual([label["text"] for label in labels], ["Kurzfassung", "Rechnung", "Menschen-Mail"])
            for before, after in zip(labels, labels[1:]):
                same_line = min(before["bottom"], after["bottom"]) - max(before["top"], after["top"]) > 0
                if same_line:
                    self.assertGreaterEqual(after["left"] - before["right"], 4, f"{before['text']!r} against {after['text']!r}")
                else:
                    self.assertGreaterEqual(after["top"], before["bottom"] - 0.5, labels)

        eventually(apart, "the panel heading's labels")

    def test_link_in_a_sentence_flows_with_it_and_opens_only_through_the_core(self):
        w = self.window
        self.open_message("Ein Link im Satz")
        w.press("HTML gerendert", taken=lambda: w.js(
            "return document.querySelector('.reader-card [data-mail-mode=html]')?.getAttribute('aria-pressed') === 'true'"))

        def on_its_line():
            found = w.js(MAIL_FRAME + """
                const lines = {};
                const walker = doc.createTreeWalker(doc.body, NodeFilter.SHOW_TEXT);
                for (let node; (node = walker.nextNode());) {
                  if (node.data !== '.' || !node.previousSibling) continue;
                  const range = doc.createRange();
                  range.selectNodeContents(node);
                  const dot = range.getBoundingClientRect().toJSON();
                  range.selectNodeContents(node.previousSibling);
                  const rects = [...range.getClientRects()];
                  lines[node.previousSibling.textContent] = {dot, link: rects[rects.length - 1].toJSON()};
                }
                return lines;""")
            self.assertIsNotNone(found, "the HTML view")
            self.assertEqual(sorted(found), ["auf der Projektseite", "hier"])
            for text, boxes in found.items():
                dot, link = boxes["dot"], boxes["link"]
                middle = (dot["top"] + dot["bottom"]) / 2
                self.assertTrue(link["top"] <= middle <= link["bottom"], f"the full stop after {text!r}: {boxes}")
                self.assertLessEqual(abs(dot["left"] - link["right"]), 2, f"the full stop right after {text!r}: {boxes}")

        eventually(on_its_line, "the full stops beside their links")

        # The frame fits its two paragraphs, also when it was first laid out while still hidden.
        expect(lambda: w.js(MAIL_FRAME + """const last = [...doc.querySelectorAll('p')].pop().getBoundingClientRect();
            return frame.getBoundingClientRect().height - last.bottom;"""),
               lambda rest: rest is not None and 0 <= rest <= 20, "the frame's height beyond its last paragraph")

        # A pointer click on the http link: the core is asked and refuses; nothing navigates.
        def offset():
            return w.js(MAIL_FRAME + """
                const outer = frame.getBoundingClientRect();
                const range = doc.createRange();
                const text = [...doc.body.querySelectorAll('*')].find((node) => node.textContent === 'hier' && !node.querySelector('*'));
                if (!text) return null;
                range.selectNodeContents(text);
                const r = range.getBoundingClientRect();
                return [Math.round(outer.left + r.left + r.width / 2), Math.round(outer.top + r.top + r.height / 2)];""")

        w._into_view(w.shown(".reader-card .mail-html-view"))
        x, y = expect(offset, lambda place: place is not None, "the link's place")
        pointer = ActionBuilder(w.driver)
        pointer.pointer_action.move_to_location(x, y).click()
        pointer.perform()
        w.wait_toast("Nur HTTPS-Webadressen ohne Zugangsdaten sind erlaubt.")
        expect_js(w, "return location.href", "quiravelle://app/index.html")
        expect_js(w, MAIL_FRAME + "return doc.location.href", "about:blank")

    def test_search_hit_shows_its_folder_below_its_subject(self):
        w = self.window
        self.open_search()
        w.click("#semantic-dialog details summary")
        w.click("#semantic-index")
        expect(lambda: w.text_of("#semantic-status"), lambda line: bool(line) and line[0] != "0" and line.endswith(" 0 warten"),
               "the loaded mail indexed")
        w.fill("#semantic-form [name=query]", "Lieferung verschoben")
        w.press("Suchen", "#semantic-dialog")

        def below():
            hits = w.js("""return [...document.querySelectorAll('#semantic-results .semantic-hit')].map((hit) => {
                const [subject, second] = hit.children;
                return {subject: subject.textContent, second: second.textContent,
                        top: subject.getBoundingClientRect().toJSON(), under: second.getBoundingClientRect().toJSON()};
              });""")
            self.assertTrue(hits, "no hits")
            self.assertIn(("Lieferung verschoben", "INBOX"), [(hit["subject"], hit["second"]) for hit in hits])
            for hit in hits:
                self.assertGreaterEqual(hit["under"]["top"], hit["top"]["bottom"] - 0.5, hit)
                self.assertLessEqual(abs(hit["under"]["left"] - hit["top"]["left"]), 1, hit)

        eventually(below, "the hits' second lines")

    def test_a_swiped_row_leaves_no_tooltip_over_the_summary(self):
        w = self.window
        hand = XInput()
        self.addCleanup(hand.close)
        # Afterwards the pointer rests outside the window.
        self.addCleanup(lambda: hand.move(1395, 945))
        left, top = w.screen_offset(hand)
        preview = """return [...document.querySelectorAll('.message-row')]
            .find((row) => row.querySelector('.message-subject')?.textContent === arguments[0])
            ?.querySelector('.message-preview')?.getBoundingClientRect().toJSON() ?? null;"""
        box = expect(lambda: w.js(preview, "Rechnung für Mai"), bool, "the row's preview line")
        x, y = left + box["left"] + 60, top + box["top"] + box["height"] / 2
        # Resting on the preview line brings up its tooltip: what is looked for below.
        hand.move(x, y)
        hand.move(x + 1, y)
        wait_for(x_tooltips, "the preview's tooltip")
        hand.button(True)
        expect(x_tooltips, lambda shown: shown == [], "the tooltip gone with the press")
        for step in range(1, 25):
            hand.move(x + 1 + 5 * step, y)
        expect_js(w, "return document.querySelector('.swipe-shell.swipe-ready')?.dataset.swipeAction ?? null", "summary")
        hand.button(False)
        released = time.monotonic()
        expect(lambda: w.text_of(".swipe-summary-dialog[open] .swipe-summary-body"),
               lambda line: bool(line) and not line.endswith(" …"), "the summary dialog's content")
        dialog = w.js("return document.querySelector('.swipe-summary-dialog').getBoundingClientRect().toJSON()")

        def none_over_the_dialog():
            self.assertEqual(x_tooltips(), [], f"a tooltip while the summary dialog ({dialog}) shows")

        # GTK brings a tooltip up once the pointer has rested: the check holds until that delay has
        # passed three times since the pointer came to rest.
        holds(none_over_the_dialog, "the summary dialog", max(3 * GTK_TOOLTIP_REST - (time.monotonic() - released),
                                                             GTK_TOOLTIP_REST))
        # With the dialog closed, resting on the row brings its tooltip up again.
        w.js("document.querySelector('.swipe-summary-dialog .swipe-summary-close').click()")
        expect_js(w, "return document.querySelector('.swipe-summary-dialog') === null", True)
        hand.move(x + 122, y + 1)
        wait_for(x_tooltips, "the preview's tooltip after the dialog")

    def test_month_chips_break_their_lines_between_words(self):
        w = self.window
        w.click("#area-calendar")

        def between_words():
            chips = w.js(MEASURE_CHIPS)
            self.assertEqual(sorted(chip["text"].split(" ", 1)[1] for chip in chips), sorted(CHIP_TITLES))
            for chip in chips:
                self.assertEqual(chip["broken"], [], f"words broken across lines in {chip['text']!r}")
                self.assertEqual(chip["unmarked"], [], f"words cut without an ellipsis in {chip['text']!r}")

        eventually(between_words, "the month chips' lines")

    def test_search_field_shows_its_whole_example(self):
        w = self.window
        self.open_search()
        field = "#semantic-form [name=query]"
        expect_js(w, "return document.querySelector(arguments[0]).placeholder", "Zum Beispiel: Terminänderung für nächste Woche",
                  field)
        # The example written into the field: what the field shows of that text it shows of its
        # placeholder (a search field keeps room for its clear button at the end).
        w.js("""const field = document.querySelector(arguments[0]);
            field.value = field.placeholder;
            field.setSelectionRange(field.value.length, field.value.length);""", field)
        expect(lambda: w.js("const f = document.querySelector(arguments[0]); return [f.scrollWidth, f.clientWidth]", field),
               lambda widths: widths[0] <= widths[1], "the example's width against the field's")

    def test_reader_toolbar_holds_the_assistants_button_on_its_line(self):
        w = self.window
        self.open_message("Rechnung für Mai")

        def one_line():
            found = w.js(MEASURE_READER_HEAD)
            self.assertIsNotNone(found, "the reader with the assistant's strip")
            buttons = found["buttons"]
            names = [button["name"] for button in buttons]
            self.assertIn("Kurz zusammenfassen", names)
            lowest_top = max(button["top"] for button in buttons)
            highest_bottom = min(button["bottom"] for button in buttons)
            self.assertLess(lowest_top, highest_bottom, f"the toolbar's buttons on more than one line: {buttons}")
            outside = [b["name"] for b in buttons if b["left"] < found["left"] - 0.5 or b["right"] > found["right"] + 0.5]
            self.assertEqual(outside, [], f"buttons outside the card ({found['left']}..{found['right']})")
            self.assertEqual([b["name"] for b in buttons if b["cut"]], [], "buttons whose text is cut")

        eventually(one_line, "the reader's toolbar")


class SaveWindow(unittest.TestCase):
    """Saving an attachment through GTK's own file dialog, accepted with the X keyboard: the
    folder the dialog opens in, for each way a home may name its download folder."""

    NAME = "notiz.txt"
    CONTENT = b"Eine kleine Notiz im Anhang.\n"

    @classmethod
    def setUpClass(cls):
        cls.peers = Peers()
        info = cls.peers.info
        message = email.message.EmailMessage(policy=email.policy.SMTP)
        message["From"] = "Clara Beispiel <clara@example.test>"
        message["To"] = info["user"]
        message["Subject"] = "Notiz im Anhang"
        message["Date"] = email.utils.formatdate(time.time() - 3600)
        message["Message-ID"] = email.utils.make_msgid(domain="example.test")
        message.set_content("Anbei die Notiz.")
        message.add_attachment(cls.CONTENT, maintype="text", subtype="plain", filename=cls.NAME)
        cls.peers.deliver(message.as_bytes())

    @classmethod
    def tearDownClass(cls):
        cls.peers.stop()

    def test_the_dialog_opens_in_the_download_folder_else_home(self):
        cases = [
            # (what the home's user-dirs.dirs names as its download folder, the folders it has,
            #  where the file lands)
            ('"$HOME/Downloads"', ["Downloads"], "Downloads"),
            (None, [], ""),
            ('"$HOME/Fehlt"', [], ""),
        ]
        for named, folders, landing in cases:
            with self.subTest(named=named, folders=folders):
                self.save_once(named, folders, landing)

    def save_once(self, named, folders, landing):
        info = self.peers.info
        home = Home()
        self.addCleanup(home.remove)
        for folder in folders:
            (home.path / folder).mkdir()
        if named:
            (home.path / "config").mkdir(parents=True, exist_ok=True)
            (home.path / "config" / "user-dirs.dirs").write_text(f"XDG_DOWNLOAD_DIR={named}\n")
        config = {
            "name": "Alice Fenster", "email": info["user"], "username": info["user"], "password": info["imapPassword"],
            "imapHost": info["imapHost"], "imapPort": info["imapPort"], "smtpHost": info["smtpHost"], "smtpPort": 587,
            "smtpUsername": "", "smtpPassword": info["smtpPassword"],
        }
        headless(home, [["account_connect", {"config": config, "masterPassword": APP_PASSWORD}]], ["--extra-root", info["ca"]])
        # The program runs in a folder of its own: the folder a dialog opens in by itself.
        started = home.path / "gestartet"
        started.mkdir()
        here = os.getcwd()
        os.chdir(started)
        try:
            w = Window(home, ca=info["ca"])
        finally:
            os.chdir(here)
        hand = XInput()
        try:
            w.wait_title("Quiravelle – Entsperren")
            w.fill("#startup-unlock [name=masterPassword]", APP_PASSWORD)
            w.press("Entsperren")
            w.wait_title("Quiravelle – Posteingang")
            w.click(subject_row(w, "Notiz im Anhang").find_element("css selector", "a.message-link"))
            w.click(".reader-card .attachment-button")
            wait_for(lambda: [x for x in x_windows() if x["name"] == "Anhang speichern"], "the save dialog")
            # The name field holds the attachment's name and has the focus: Enter saves it there.
            hand.key(XInput.KEY_RETURN)
            w.wait_toast("Anhang gespeichert.")
            saved = home.path / landing / self.NAME
            self.assertEqual(sorted(path.name for path in started.iterdir()), [], "saved where the program was started")
            self.assertTrue(saved.is_file(), f"nothing saved as {saved}")
            self.assertEqual(saved.read_bytes(), self.CONTENT)
        finally:
            hand.close()
            w.quit()


# The focused element as the keyboard left it inside an open dialog: the dialog itself or a
# control in it, its box against the window, its outline, and whether the point in its middle
# reaches it (a clipped field takes the focus where nothing of it shows).
FOCUS_STOP = """const dialog = document.querySelector(arguments[0]);
    const node = document.activeElement;
    if (!dialog?.open || !node) return null;
    const r = node.getBoundingClientRect();
    const style = getComputedStyle(node);
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const label = (node.name ? `[${node.name}] ` : '') + (node.getAttribute('aria-label') || node.textContent.trim()).slice(0, 40);
    return {element: node, name: `${node.localName} ${label}`, itself: node === dialog, inside: dialog.contains(node) && node !== dialog,
            box: r.toJSON(), width: innerWidth, height: innerHeight,
            outline: style.outlineStyle === 'none' ? '0px' : style.outlineWidth,
            hit: Boolean(hit) && (hit === node || node.contains(hit))};"""

# The account frame's headings and labels, each with its distance to the lowest edge of what
# stands before it, and its list entries with their bullet and the boxes of their parts.
FRAME_PARTS = """const root = document.querySelector('.security-dialog .security-content');
    if (!root) return null;
    const shown = (node) => { const r = node.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
    const nodes = [...root.querySelectorAll('*')].filter(shown);
    const parts = [...root.querySelectorAll('h3, h4, label')].filter(shown).map((node) => {
      const before = nodes.filter((other) => !other.contains(node) && !node.contains(other)
        && (node.compareDocumentPosition(other) & Node.DOCUMENT_POSITION_PRECEDING));
      if (!before.length) return null;
      return {text: node.firstChild.textContent.trim(), heading: node.localName !== 'label',
              gap: node.getBoundingClientRect().top - Math.max(...before.map((other) => other.getBoundingClientRect().bottom))};
    }).filter(Boolean);
    const box = (node) => node && shown(node) ? node.getBoundingClientRect().toJSON() : null;
    const rows = [...root.querySelectorAll(arguments[0])].map((row) => {
      const style = getComputedStyle(row);
      const inner = row.getBoundingClientRect();
      return {text: row.textContent.trim().slice(0, 40), bullet: style.display === 'list-item' && style.listStyleType !== 'none',
              end: inner.right - parseFloat(style.paddingRight) - parseFloat(style.borderRightWidth),
              name: box(row.querySelector(arguments[1])), line: box(row.querySelector(arguments[2])),
              buttons: [...row.querySelectorAll('button')].map(box).filter(Boolean)};
    });
    return {parts, rows};"""


class AccountDialogsWindow(unittest.TestCase):
    """A stored mailbox and a session at the fake account server: the page's dialogs walked with
    the Tab key as a keyboard user meets them, and the account's security and team dialogs
    measured as this engine lays them out."""

    CLOUD_USER = "konto@example.test"
    CLOUD_PASSWORD = "Konto-Passwort-1"

    @classmethod
    def setUpClass(cls):
        cls.peers = Peers()
        info = cls.peers.info
        cls.home = Home()
        cls.window = None
        cls.account = None
        try:
            cls.account = FakeAccount(cls.peers)
            cls.account.control({"op": "account", "email": cls.CLOUD_USER, "password": cls.CLOUD_PASSWORD})
            cls.account.control({"op": "session", "email": cls.CLOUD_USER, "device": "Laptop im Büro"})
            cls.account.control({"op": "team", "name": "Büro", "email": "buero@example.test", "owner": cls.CLOUD_USER,
                                 "members": {"kollege@example.test": "read"}})
            config = {
                "name": "Alice Fenster", "email": info["user"], "username": info["user"], "password": info["imapPassword"],
                "imapHost": info["imapHost"], "imapPort": info["imapPort"], "smtpHost": info["smtpHost"],
                "smtpPort": 587, "smtpUsername": "", "smtpPassword": info["smtpPassword"],
            }
            login = {"url": cls.account.base_url, "email": cls.CLOUD_USER, "password": cls.CLOUD_PASSWORD,
                     "register": False, "otp": ""}
            headless(cls.home, [["account_connect", {"config": config, "masterPassword": APP_PASSWORD}],
                                ["cloud_login", login]], ["--extra-root", info["ca"]])
            cls.window = Window(cls.home, ca=info["ca"])
            w = cls.window
            w.wait_title("Quiravelle – Entsperren")
            w.fill("#startup-unlock [name=masterPassword]", APP_PASSWORD)
            w.press("Entsperren")
            w.wait_title("Quiravelle – Posteingang")
        except BaseException:
            if cls.window:
                cls.window.keep_screenshot("account-dialogs-window-setup")
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.window:
            cls.window.quit()
        if cls.account:
            cls.account.stop()
        cls.peers.stop()
        cls.home.remove()

    def setUp(self):
        self.addCleanup(lambda: self.window.keep_screenshot(self.id().rsplit(".", 1)[-1]))
        self.window.js("for (const d of document.querySelectorAll('dialog[open]')) d.close()")
        expect_js(self.window, "return !document.querySelector('dialog[open], dialog.security-dialog')", True,
                  what="every dialog closed")

    def key(self, key):
        ActionChains(self.window.driver).send_keys(key).perform()

    def walk(self, dialog):
        """Presses Tab in the open dialog until the focus comes round to a stop it had; fails on
        a stop the user cannot see: the dialog itself, a control outside it, off the window,
        without the focus outline, or clipped away."""
        w = self.window
        start = expect(lambda: w.js(FOCUS_STOP, dialog), lambda stop: bool(stop) and stop["inside"],
                       f"the focus inside {dialog}")
        seen, previous = [start["element"]], start
        for _ in range(60):
            self.key(Keys.TAB)

            def stop_after(previous=previous):
                stop = w.js(FOCUS_STOP, dialog)
                self.assertIsNotNone(stop, f"{dialog} closed")
                self.assertNotEqual(stop["element"], previous["element"], f"the focus stayed on {previous['name']}")
                self.assertFalse(stop["itself"], f"Tab stopped on the dialog itself after {previous['name']}")
                self.assertTrue(stop["inside"], f"Tab left the dialog after {previous['name']} for {stop['name']}")
                box = stop["box"]
                on_screen = (box["width"] > 0 and box["height"] > 0 and box["left"] >= 0 and box["top"] >= 0
                             and box["right"] <= stop["width"] and box["bottom"] <= stop["height"])
                self.assertTrue(on_screen, f"{stop['name']} is not on the screen: {box}")
                self.assertEqual(stop["outline"], "2px", f"{stop['name']} shows no focus outline")
                self.assertTrue(stop["hit"], f"{stop['name']} takes the focus where nothing of it shows")
                return stop

            stop = eventually(stop_after, f"the Tab stop after {previous['name']} in {dialog}")
            if stop["element"] in seen:
                return
            seen.append(stop["element"])
            previous = stop
        self.fail(f"Tab never came round in {dialog}")

    def test_every_dialog_goes_round_its_own_controls_and_gives_the_focus_back(self):
        w = self.window
        # Each dialog: the control that opens it (pressed with Enter), the clicks from there to
        # the dialog, the open dialog with what shows once it is filled, and how it is left:
        # Escape, its close button, or Escape on typed text answered with "Verwerfen".
        dialogs = [
            ("#compose", [], "#composer", "#composer [name=to]", "discard"),
            ("#cloud-account", [], "#cloud-dialog", "#cloud-dialog #cloud-logout", "escape"),
            ("#cloud-account", ["#cloud-security"], ".security-dialog", "#account-security", ".security-close"),
            ("#cloud-account", ["#cloud-team"], ".security-dialog", "#team-create", "escape"),
            ("#settings", ['[data-settings-open="accounts"]', "#thunderbird-import-open"], "#thunderbird-import",
             "#thunderbird-import #tb-form", '[data-tb="close"]'),
            ("#settings", ['[data-settings-open="accounts"]', "#outlook-settings"], "#outlook-dialog",
             "#outlook-dialog #outlook-form", "#outlook-close"),
        ]
        for opener_css, clicks, dialog, filled, leave in dialogs:
            with self.subTest(dialog=dialog, opener=opener_css, leave=leave):
                opener = w.shown(opener_css)
                w.js("arguments[0].focus()", opener)
                expect_js(w, "return document.activeElement === arguments[0]", True, opener, what=f"the focus on {opener_css}")
                self.key(Keys.ENTER)
                for css in clicks:
                    w.click(css)
                w.shown(filled)
                self.walk(dialog)
                if leave == "discard":
                    w.find("#composer [name=body]").send_keys("Noch nicht fertig.")
                    self.key(Keys.ESCAPE)
                    w.press("Verwerfen", "#confirm-dialog")
                elif leave == "escape":
                    self.key(Keys.ESCAPE)
                else:
                    w.click(f"{dialog} {leave}")
                expect_js(w, "return document.querySelector(arguments[0])?.open === true", False, dialog,
                          what=f"{dialog} closed")
                expect_js(w, "return document.activeElement === arguments[0]", True, opener,
                          what=f"the focus back on {opener_css}")
            w.js("for (const d of document.querySelectorAll('dialog[open]')) d.close()")

    def test_security_and_team_dialogs_give_each_part_room_and_list_rows(self):
        w = self.window
        # The dialog's button in the account dialog, what shows once it is filled, its list
        # entries with the part that names an entry and the line under it.
        frames = [
            ("#cloud-security", "#account-security", ".security-devices li", "strong", "span", 2),
            ("#cloud-team", "#team-create", ".team-list li", "h4", "p", 1),
        ]
        for button, filled, rows_css, name_css, line_css, count in frames:
            with self.subTest(dialog=button):
                w.click("#cloud-account")
                w.click(f"#cloud-dialog {button}")
                w.shown(f".security-dialog {filled}")

                def laid_out():
                    found = w.js(FRAME_PARTS, rows_css, name_css, line_css)
                    self.assertIsNotNone(found, "the frame is not open")
                    for part in found["parts"]:
                        wanted = 16 if part["heading"] else 10
                        self.assertGreaterEqual(part["gap"], wanted, f"{part['text']!r} against what stands above it: {found['parts']}")
                    rows = found["rows"]
                    self.assertEqual(len(rows), count, rows)
                    for row in rows:
                        self.assertFalse(row["bullet"], f"a bullet before {row['text']!r}")
                        name, line, buttons = row["name"], row["line"], row["buttons"]
                        self.assertGreaterEqual(line["top"], name["bottom"] - 0.5, f"the second line under the name: {row}")
                        self.assertLessEqual(abs(line["left"] - name["left"]), 1, f"the second line below the name's start: {row}")
                        self.assertTrue(buttons, row)
                        if len(buttons) == 1:
                            # One button: at the row's end, beside the two lines.
                            button_box = buttons[0]
                            self.assertLessEqual(abs(button_box["right"] - row["end"]), 1, f"the button at the row's end: {row}")
                            self.assertGreaterEqual(button_box["left"], max(name["right"], line["right"]), f"the button beside the lines: {row}")
                        else:
                            # A row of buttons under the lines.
                            for button_box in buttons:
                                self.assertGreaterEqual(button_box["top"], line["bottom"] - 0.5, f"the buttons under the lines: {row}")
                    return found

                eventually(laid_out, f"the parts of the dialog behind {button}")
            w.js("for (const d of document.querySelectorAll('dialog[open]')) d.close()")


class RestartWindow(unittest.TestCase):
    """A device with a stored account: the window opens locked and unlocks into the mailbox."""

    @classmethod
    def setUpClass(cls):
        cls.peers = Peers()
        info = cls.peers.info
        cls.peers.deliver(mail("Clara Beispiel <clara@example.test>", info["user"], "Nach dem Neustart", "Noch da."))
        cls.home = Home()
        config = {
            "name": "Alice Fenster", "email": info["user"], "username": info["user"], "password": info["imapPassword"],
            "imapHost": info["imapHost"], "imapPort": info["imapPort"], "smtpHost": info["smtpHost"], "smtpPort": 587,
            "smtpUsername": "", "smtpPassword": info["smtpPassword"],
        }
        request = json.dumps({"id": 1, "cmd": "account_connect", "args": {"config": config, "masterPassword": APP_PASSWORD}})
        run = subprocess.run(
            [HEADLESS, "--data-dir", str(cls.home.data_dir), "--extra-root", info["ca"]],
            input=request + "\n", capture_output=True, text=True, timeout=PATIENCE,
        )
        answer = json.loads(run.stdout.splitlines()[0])
        if "ok" not in answer:
            cls.peers.stop()
            raise RuntimeError(f"account_connect: {answer}")

    @classmethod
    def tearDownClass(cls):
        cls.peers.stop()
        cls.home.remove()

    def test_restart_unlocks_into_the_mailbox(self):
        for attempt in range(2):  # the second start finds what the first one left
            w = Window(self.home, ca=self.peers.info["ca"])
            try:
                w.wait_title("Quiravelle – Entsperren")
                field = w.shown("#startup-unlock [name=masterPassword]")
                expect_js(w, "return document.activeElement === arguments[0]", True, field, what="the field's focus")
                field.send_keys("nicht-das-passwort")
                w.press("Entsperren")
                expect_text(w, "#startup-unlock-error", "Das App-Passwort stimmt nicht oder der Speicher ist beschädigt.")
                w.fill("#startup-unlock [name=masterPassword]", APP_PASSWORD)
                w.press("Entsperren")
                w.wait_title("Quiravelle – Posteingang")
                subject_row(w, "Nach dem Neustart")
                expect_text(w, "#connection-label", self.peers.info["user"])
            finally:
                w.quit()


if __name__ == "__main__":
    unittest.main()
