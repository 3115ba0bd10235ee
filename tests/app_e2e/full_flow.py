#!/usr/bin/python3
"""The whole path a user takes, with every real part: the project's OpenVPN
test server in a network namespace, a web page that exists only behind it, the
reference backend with that server in its catalogue, and the real app, driven
through AT-SPI as a screen-reader user drives it.

  fresh store -> "Agree" -> home -> the catalogue on the Locations tab -> a
  server chosen -> "Connected" -> the desktop's proxy settings (GSettings)
  point at the core -> curl through exactly those settings fetches the page,
  intact -> the traffic figures grow -> the app started again while its window
  is covered: the new start ends within seconds, the running window comes to
  the front, the settings still point at the core and it still carries
  traffic -> power button -> "Not Connected" -> the
  user's own settings are back -> connect again and close the window -> the
  settings are back -> connect again and kill the app -> the next start takes
  over its lock and puts the settings back -> connect again and press Ctrl-C
  -> the settings are back.

Run it inside a throw-away desktop session on Xvfb (the test and the demo do):
  with-desktop-session -- run-under-session full_flow.py --app APP --backend BACKEND
      --harness OVPN_HARNESS --seed SEED [--screenshots DIR]
With --window it only sets up the server and the backend and starts the app in
the user's own session, for a person to use; Ctrl-C or closing the app ends it.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "app", "tests", "a11y"))

CONNECT_S = 60        # a tunnel to the local test server is up in seconds
STEP_S = 20           # anything else the app shows
PROXY_S = 10          # the proxy settings follow the state on a worker thread
QUIT_S = 15           # a quit stops the core and restores the settings first
HANDOVER_S = 5        # a second start hands over to the running app and ends
PAGE_BYTES = 1 << 20
SKIP = 77
SETTLE_S = 0.8        # the screens' transitions end within it
SHOT_HEIGHT = 1180    # the Xvfb screen of run-under-session is taller

USER_PROXY = [  # the user's own proxy settings, which must come back unchanged
    ("/system/proxy/mode", "'manual'"),
    ("/system/proxy/http/host", "'proxy.corp.example'"),
    ("/system/proxy/http/port", "3128"),
    ("/system/proxy/ignore-hosts", "['localhost', '10.0.0.0/8']"),
]


def log(msg):
    print(msg, flush=True)


def run(cmd, timeout=60, check=True, **kw):
    return subprocess.run(cmd, check=check, timeout=timeout, text=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, **kw)


class Lab:
    """The server side of the flow; everything it starts ends in close()."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.state = os.path.join(work, "harness")
        self.env = {}
        self.procs = []

    def start(self):
        out = run([self.args.harness, "up", "--proto", "udp", "--state", self.state, "--owner-pid", str(os.getpid())],
                  timeout=120, check=False)
        if out.returncode != 0:
            raise RuntimeError("the OpenVPN test server did not start:\n" + out.stdout + out.stderr)
        self.env = dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)

        www = os.path.join(self.work, "www")
        os.makedirs(www)
        self.page = os.urandom(PAGE_BYTES)
        with open(os.path.join(www, "behind-the-tunnel.bin"), "wb") as f:
            f.write(self.page)
        with open(os.path.join(www, "hello.txt"), "w") as f:
            f.write("Hello through VelmoraVPN\n")
        self.procs.append(subprocess.Popen(
            [self.args.harness, "exec", "--state", self.state, "--", "python3", "-m", "http.server", "8000",
             "--bind", self.env["SERVICE_ADDR"], "--directory", www],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        self.page_url = "http://%s:8000/behind-the-tunnel.bin" % self.env["SERVICE_ADDR"]
        self.hello_url = "http://%s:8000/hello.txt" % self.env["SERVICE_ADDR"]

        # The reference backend's own data, less what would open dialogs over
        # the flow: no notice is due and no update is offered.
        with open(self.args.seed) as f:
            seed = json.load(f)
        seed["popups"] = []
        for server in seed.get("servers", []):  # every location leads to the test server
            server["server_ip"] = self.env["SERVER_ADDR"]
        seed_path = os.path.join(self.work, "seed.json")
        with open(seed_path, "w") as f:
            json.dump(seed, f)
        self.backend_log = open(os.path.join(self.work, "backend.log"), "w")
        backend = subprocess.Popen(
            [self.args.backend, "--port", "0", "--db", os.path.join(self.work, "backend.db"), "--seed", seed_path,
             "--outbox", os.path.join(self.work, "outbox.txt"), "--ovpn-config", self.env["CONFIG"],
             "--ovpn-username", self.env["USERNAME"], "--ovpn-password", self.env["PASSWORD"],
             "--app-version", "none"],
            stdout=subprocess.PIPE, stderr=self.backend_log, text=True)
        self.procs.append(backend)
        line = backend.stdout.readline().strip()
        if not line.startswith("listening on "):
            raise RuntimeError("the reference backend did not start: " + line)
        self.api = line[len("listening on "):]

    def close(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(3)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(3)
        if os.path.exists(os.path.join(self.state, "harness.env")):
            run([self.args.harness, "down", "--state", self.state], timeout=60, check=False)


class App:
    """One run of velmoravpn-app."""

    def __init__(self, args, work, api, session_env, n):
        env = dict(os.environ, **session_env)
        env.update(VELMORA_API_BASE=api, VELMORA_STORE_DIR=os.path.join(work, "store"), VELMORA_SECRET_STORE="file")
        self.stderr_path = os.path.join(work, "app-%d.log" % n)
        self.stderr = open(self.stderr_path, "w")
        self.proc = subprocess.Popen([args.app], env=env, stdout=self.stderr, stderr=subprocess.STDOUT)
        self.root = None

    def alive(self):
        return self.proc.poll() is None

    def stop(self, sig=signal.SIGTERM, timeout=QUIT_S):
        if self.alive():
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.stderr.close()
        return self.proc.returncode


# ---- the desktop's proxy settings (GSettings on dconf) ---------------------

def gsettings(schema, key):
    return run(["gsettings", "get", schema, key], timeout=20).stdout.strip()


def proxy_in_settings():
    """host:port of the HTTP proxy the settings name, or None."""
    if gsettings("org.gnome.system.proxy", "mode") != "'manual'":
        return None
    host = gsettings("org.gnome.system.proxy.http", "host").strip("'")
    port = gsettings("org.gnome.system.proxy.http", "port")
    return "%s:%s" % (host, port)


def dconf_dump():
    return run(["dconf", "dump", "/system/proxy/"], timeout=20).stdout


# ---- the flow ---------------------------------------------------------------

class Flow:
    def __init__(self, args, lab, work):
        import atspi_driver as ui
        self.ui = ui
        self.args = args
        self.lab = lab
        self.work = work
        self.step = "start"
        self.started = time.monotonic()
        self.steps = []
        self.shots = []
        self.app = None
        self.runs = 0
        self.session_env = {"QT_QPA_PLATFORM": "xcb", "QT_QUICK_BACKEND": "software",
                            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1"}

    def begin(self, step):
        self.steps.append((step, time.monotonic()))
        self.step = step
        log("== " + step)

    def shot(self, name):
        if not self.args.screenshots:
            return
        path = os.path.join(self.args.screenshots, "%02d-%s.png" % (len(self.shots) + 1, name))
        time.sleep(SETTLE_S)  # let transitions finish
        win = self.ui.window_id(self.app.proc.pid) if self.app and self.app.alive() else None
        self.ui.screenshot(path, win)
        self.shots.append(path)

    def wait(self, what, fn, timeout=STEP_S, app_runs=True):
        """Like wait_for, but stops at once when the app has ended."""
        app = self.app if app_runs else None

        def check():
            if app is not None and not app.alive():
                raise AssertionError("the app ended (exit code %s) while waiting for %s" % (app.proc.returncode, what))
            return fn()

        return self.ui.wait_for(what, check, timeout)

    def label(self, text, timeout=STEP_S):
        return self.wait("the text %r" % text, lambda: text in self.ui.names(self.app.root, "label"), timeout)

    def button(self, name, role="push button"):
        return self.wait("the %s %r" % (role, name), lambda: self.ui.find(self.app.root, role, name))

    def launch(self):
        self.runs += 1
        self.app = App(self.args, self.work, self.lab.api, self.session_env, self.runs)
        self.app.root = self.wait("the app on the accessibility bus", lambda: self.ui.app_node(self.app.proc.pid))
        if self.args.screenshots:
            # Tall enough that the pictures show the whole home screen.
            self.wait("the app's window", lambda: self.ui.resize_window(self.app.proc.pid, 420, SHOT_HEIGHT))

    def traffic(self):
        """The home screen's download figure in bytes, read as a screen reader
        hears it ("Download 2 Mb/s")."""
        units = {"B": 1, "Kb": 1 << 10, "Mb": 1 << 20, "Gb": 1 << 30, "Tb": 1 << 40}
        for n in self.ui.names(self.app.root, "label"):
            m = re.fullmatch(r"Download (\d+) (B|Kb|Mb|Gb|Tb)/s", n)
            if m:
                return int(m.group(1)) * units[m.group(2)]
        return None

    def points_at_core(self):
        addr = self.wait("the proxy settings to point at the core",
                         lambda: (lambda a: a if a and a.startswith("127.0.0.1:") else None)(proxy_in_settings()),
                         PROXY_S)
        return addr

    def settings_restored(self, users, app_runs=True):
        self.wait("the user's own proxy settings back", lambda: dconf_dump() == users, PROXY_S, app_runs)

    def fetch_through(self, proxy, url):
        """curl through the given HTTP proxy; a few tries while the page's
        server in the namespace comes up."""
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        last = None
        for _ in range(5):
            r = subprocess.run(["curl", "-sS", "--fail", "--max-time", "20", "--proxy", "http://" + proxy, url],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30, env=env)
            if r.returncode == 0:
                return r.stdout
            last = r.stderr.decode(errors="replace").strip()
            time.sleep(1)
        raise AssertionError("curl through %s failed: %s" % (proxy, last))

    def run(self):
        ui = self.ui
        for key, value in USER_PROXY:
            run(["dconf", "write", key, value])
        users = dconf_dump()

        self.begin("fresh start: the consent")
        self.launch()
        agree = self.button("Agree")
        self.shot("consent")
        ui.press(agree)

        self.begin("main screen")
        self.label("Not Connected")
        self.shot("home")

        self.begin("the catalogue from the reference backend on the Locations tab")
        ui.press(self.button("Locations", "page tab"))
        group = self.button("Germany 1")
        self.shot("locations")
        ui.press(group)

        self.begin("choose the test server")
        server = self.button("Germany Frankfurt")
        self.shot("location-chosen")
        ui.press(server)  # choosing a server connects at once

        self.begin("connected")
        self.label("Connected", CONNECT_S)
        proxy = self.points_at_core()
        log("   the desktop's proxy settings: mode 'manual', http %s" % proxy)
        before = self.wait("the traffic figures", lambda: (lambda t: None if t is None else (t,))(self.traffic()))[0]
        self.shot("connected")

        self.begin("curl through what the settings say")
        body = self.fetch_through(proxy, self.lab.page_url)
        if hashlib.sha256(body).digest() != hashlib.sha256(self.lab.page).digest():
            raise AssertionError("the page came through the tunnel changed: %d bytes, %d expected"
                                 % (len(body), len(self.lab.page)))
        log("   %d bytes from %s, intact" % (len(body), self.lab.page_url))
        log("   " + self.fetch_through(proxy, self.lab.hello_url).decode().strip())

        self.begin("the traffic figures grow")
        self.wait("the download figure to pass %d bytes (it was %d)" % (PAGE_BYTES, before),
                  lambda: (self.traffic() or 0) >= PAGE_BYTES, STEP_S)
        log("   download figure %d -> %d bytes" % (before, self.traffic()))
        self.shot("traffic")

        self.begin("started again while connected: the running window comes to the front")
        cover = ui.Cover()
        try:
            self.wait("the app's window inactive behind another", lambda: not ui.window_active(self.app.root))
            second = App(self.args, self.work, self.lab.api, self.session_env, self.runs + 100)
            try:
                code = second.proc.wait(HANDOVER_S)
            except subprocess.TimeoutExpired:
                second.stop(signal.SIGKILL)
                raise AssertionError("the second start did not end within %ds" % HANDOVER_S)
            second.stop()
            if code != 0:
                raise AssertionError("the second start ended with code %d" % code)
            self.wait("the running window active", lambda: ui.window_active(self.app.root), HANDOVER_S)
            if not cover.raised_above(self.app.proc.pid):
                raise AssertionError("the running window stayed behind the other window")
        finally:
            cover.close()
        if proxy_in_settings() != proxy:
            raise AssertionError("the settings point at %s, not at the core's %s" % (proxy_in_settings(), proxy))
        log("   " + self.fetch_through(proxy, self.lab.hello_url).decode().strip())
        self.label("Connected")

        self.begin("power button: disconnect")
        ui.press(self.button("Disconnect"))
        self.label("Not Connected")
        self.settings_restored(users)
        self.shot("disconnected")

        self.begin("power button: connect again, then close the window")
        ui.press(self.button("Connect"))
        self.label("Connected", CONNECT_S)
        self.points_at_core()
        self.shot("connected-again")
        if not ui.close_window(self.app.proc.pid):
            raise AssertionError("the app's window was not found on the X server")
        try:
            code = self.app.proc.wait(QUIT_S)
        except subprocess.TimeoutExpired:
            raise AssertionError("the app did not quit within %ds of closing its window" % QUIT_S)
        if code != 0:
            raise AssertionError("the app quit with code %d" % code)
        self.app.stop()
        self.settings_restored(users, app_runs=False)

        self.begin("killed while connected: the next start repairs the settings")
        self.launch()
        self.label("Not Connected")
        ui.press(self.button("Connect"))
        self.label("Connected", CONNECT_S)
        self.points_at_core()
        self.app.stop(signal.SIGKILL)
        if dconf_dump() == users:
            raise AssertionError("the settings were back although the app was killed")
        lock = os.path.join(os.environ.get("XDG_DATA_HOME", ""), "velmoravpn", "instance.lock")
        if not os.path.exists(lock):
            raise AssertionError("the killed app left no instance lock to take over: " + lock)
        self.launch()
        self.label("Not Connected")
        self.settings_restored(users)
        self.shot("repaired-after-kill")

        self.begin("Ctrl-C while connected: the app quits as when its window closes")
        ui.press(self.button("Connect"))
        self.label("Connected", CONNECT_S)
        self.points_at_core()
        code = self.app.stop(signal.SIGINT)
        if code != 0:
            raise AssertionError("the app ended with code %d on Ctrl-C" % code)
        self.settings_restored(users, app_runs=False)

    def report_failure(self, error):
        log("FAIL at step %r: %s" % (self.step, error))
        if self.app and self.app.root is not None and self.app.alive():
            try:
                log("   labels shown: %s" % self.ui.names(self.app.root, "label"))
                log("   buttons shown: %s" % self.ui.names(self.app.root, "push button"))
            except Exception:
                pass
            if self.args.screenshots:
                try:
                    self.shot("failure")
                except Exception:
                    pass
        for title, path in (("app", self.app.stderr_path if self.app else None),
                            ("vpn.log", os.path.join(os.environ.get("XDG_DATA_HOME", ""), "velmoravpn", "vpn.log")),
                            ("backend", os.path.join(self.work, "backend.log"))):
            if path and os.path.exists(path):
                with open(path, errors="replace") as f:
                    tail = f.read().splitlines()[-25:]
                log("   --- last lines of %s (%s)" % (title, path))
                for line in tail:
                    log("   " + line)

    def timings(self):
        end = time.monotonic()
        marks = self.steps + [("end", end)]
        for (name, t), (_, t2) in zip(marks, marks[1:]):
            log("   %5.1fs  %s" % (t2 - t, name))
        log("   %5.1fs  in all" % (end - self.started))


def window_mode(args, lab, work):
    """The app in the user's own session, for a person to use."""
    env = dict(os.environ, VELMORA_API_BASE=lab.api, VELMORA_STORE_DIR=os.path.join(work, "store"))
    data = os.path.join(os.environ.get("XDG_DATA_HOME") or os.path.expanduser("~/.local/share"), "velmoravpn")
    log("== velmoravpn-app against %s (a window on %s)" % (lab.api, os.environ.get("DISPLAY")))
    log("   Agree, pick any location (every one leads to the test server) and wait for \"Connected\".")
    log("   Your desktop's proxy settings then point at the core; a page that exists only behind")
    log("   the tunnel:  curl --proxy http://<that address> %s" % lab.hello_url)
    log("   Connection log: %s/vpn.log. Close the app or press Ctrl-C to end the demo." % data)
    app = subprocess.Popen([args.app], env=env, start_new_session=True)
    started = time.monotonic()
    try:
        code = app.wait()
    finally:
        if app.poll() is None:  # Ctrl-C: the app quits the way closing it does
            app.terminate()
            try:
                app.wait(QUIT_S)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait(5)
    if code != 0 and time.monotonic() - started < 10:
        log("the app ended at once (code %d); without a usable display run: scripts/demo --headless" % code)
        return 1
    return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--app", required=True)
    p.add_argument("--backend", required=True)
    p.add_argument("--harness", required=True)
    p.add_argument("--seed", required=True)
    p.add_argument("--screenshots", help="save a picture of each step here")
    p.add_argument("--window", action="store_true", help="start the app for a person instead of driving it")
    args = p.parse_args()
    if args.screenshots:
        os.makedirs(args.screenshots, exist_ok=True)
        for old in os.listdir(args.screenshots):
            if re.fullmatch(r"\d\d-[a-z-]+\.png", old):
                os.remove(os.path.join(args.screenshots, old))

    check = run([args.harness, "check"], timeout=60, check=False)
    if check.returncode != 0:
        reason = check.stdout.strip() or check.stderr.strip()
        log("the OpenVPN test server cannot run here: " + reason)
        # Outside CI a machine without namespaces skips; in CI it fails.
        return 1 if os.environ.get("CI") or args.window or args.screenshots else SKIP

    # Ctrl-C and SIGTERM unwind through the finally blocks below. Ctrl-C in a
    # terminal also reaches the virtual display and the helpers started for a
    # step, so whatever fails after it is part of the interruption.
    interrupted = []

    def on_stop(*_):
        interrupted.append(True)
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, on_stop)
    signal.signal(signal.SIGTERM, on_stop)
    work = tempfile.mkdtemp(prefix="velmora-flow.")
    lab = Lab(args, work)
    flow = None
    status = 1
    try:
        log("== the OpenVPN test server, a page behind it and the reference backend")
        t = time.monotonic()
        lab.start()
        log("   server %s:%s (UDP), page %s, backend %s; ready in %.1fs"
            % (lab.env["SERVER_ADDR"], lab.env["PORT"], lab.hello_url, lab.api, time.monotonic() - t))
        if args.window:
            status = window_mode(args, lab, work)
        else:
            flow = Flow(args, lab, work)
            try:
                flow.run()
                status = 0
            except AssertionError as e:
                flow.report_failure(e)
            except Exception as e:
                if interrupted:
                    raise KeyboardInterrupt from e
                traceback.print_exc()
                flow.report_failure(e)
            flow.timings()
            if flow.shots:
                log("screenshots of each step:")
                for s in flow.shots:
                    log("   " + s)
            log("full flow: %s" % ("passed" if status == 0 else "FAILED"))
    except KeyboardInterrupt:
        log("interrupted")
        status = 130
    except RuntimeError as e:
        log("interrupted" if interrupted else "FAIL: %s" % e)
        status = 130 if interrupted else 1
    finally:
        # A second Ctrl-C must not cut the clean-up short.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        t = time.monotonic()
        if flow and flow.app:
            flow.app.stop()
        lab.close()
        shutil.rmtree(work, ignore_errors=True)
        log("   everything it started has ended (%.1fs)" % (time.monotonic() - t))
    return status


if __name__ == "__main__":
    sys.exit(main())
