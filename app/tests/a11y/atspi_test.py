#!/usr/bin/python3
"""The app as a screen-reader user meets it: the real app under Xvfb on a
private D-Bus session with the AT-SPI bus, driven only through AT-SPI.

It accepts the consent ("Agree"), reads the status pill, presses "Connect"
and then "Disconnect", opens the locations tab, expands a country and picks a
server, then opens an app's screenshot on the apps tab and closes the
gallery, then signs in from the Me tab by typing into the form's fields and
signs out again, in English and in Chinese. The catalogue comes from the reference
backend; its servers point at a closed port on the loopback address, so a
connection stays in "connecting" and no traffic leaves the machine.

Usage (see app/tests/a11y/a11y.cmake): run-under-session atspi_test.py APP BACKEND
"""
import json
import os
import subprocess
import sys
import tempfile

import pyatspi
from atspi_driver import app_node, find, names, press, type_into, wait_for

APP, BACKEND = sys.argv[1], sys.argv[2]


def start_backend(folder):
    seed = {
        "servers": [
            {"id": 1, "server_ip": "198.51.100.1", "server_type": "Open VPN (TCP)",
             "country_names": "Japan Tokyo", "country_code": "JP",
             "server_address": "client\nproto udp\nremote 127.0.0.1 9\n", "username": "u", "password": "p"},
            {"id": 2, "server_ip": "198.51.100.2", "server_type": "Open VPN (TCP)",
             "country_names": "Germany Frankfurt", "country_code": "DE",
             "server_address": "client\nproto udp\nremote 127.0.0.1 9\n", "username": "u", "password": "p"},
        ],
        "settings": {"name": "Velmora", "hide_china": 1, "hide_recent": 0},
        "psiphon_config": {"enabled": False},
        "recommend_apps": [
            {"name": "Velmora News", "description": "World news", "logo": "{base}/media/apps/news-logo.png",
             "screenshots": ["{base}/media/apps/news-1.png"], "website_url": "https://example.com/news"},
        ],
        "users": [{"name": "Demo", "email": "demo@velmora.test", "password": "demo-password"}],
    }
    path = os.path.join(folder, "seed.json")
    with open(path, "w") as f:
        json.dump(seed, f)
    proc = subprocess.Popen([BACKEND, "--port", "0", "--db", os.path.join(folder, "b.db"), "--seed", path,
                             "--outbox", os.path.join(folder, "outbox.txt")],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().strip()
    assert line.startswith("listening on "), line
    return proc, line[len("listening on "):]


def run(lan, texts):
    with tempfile.TemporaryDirectory() as folder:
        backend, base = start_backend(folder)
        store = os.path.join(folder, "store")
        os.makedirs(store)
        with open(os.path.join(store, "data.velmora.json"), "w") as f:
            json.dump({"lan": lan}, f)
        env = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb",
                   XDG_DATA_HOME=os.path.join(folder, "data"), XDG_CURRENT_DESKTOP="",
                   VELMORA_STORE_DIR=store, VELMORA_API_BASE=base, QT_QUICK_BACKEND="software")
        log_path = os.path.join(folder, "app.log")
        app = subprocess.Popen([APP], env=env, stdout=open(log_path, "w"), stderr=subprocess.STDOUT)
        try:
            root = wait_for("the app on the AT-SPI bus", lambda: app_node(app.pid))
            # The consent is shown as written, in every language.
            press(wait_for("Agree", lambda: find(root, "push button", "Agree")))
            pill = wait_for("the status pill", lambda: texts["not_connected"] in names(root, "label"))
            assert pill
            connect = wait_for(texts["connect"], lambda: find(root, "push button", texts["connect"]))
            press(connect)
            wait_for("the connecting state", lambda: texts["connecting"] in names(root, "label"))
            press(wait_for(texts["disconnect"], lambda: find(root, "push button", texts["disconnect"])))
            wait_for("the disconnected state", lambda: texts["not_connected"] in names(root, "label"))
            # Pick a location: the tab, a country, a server.
            press(wait_for(texts["nav_region"], lambda: find(root, "page tab", texts["nav_region"])))
            press(wait_for("the Germany group", lambda: find(root, "push button", texts["germany"] + " 1")))
            press(wait_for("the Frankfurt server", lambda: find(root, "push button", "Germany Frankfurt")))
            # Choosing a server shows the home tab with it as the current server.
            wait_for("the current server", lambda: any(
                n.startswith(texts["current_server"] + ": Germany Frankfurt") for n in names(root, "push button")))
            # The apps tab: a tile, its screenshot opens the gallery, whose cross closes it.
            press(wait_for(texts["nav_apps"], lambda: find(root, "page tab", texts["nav_apps"])))
            wait_for("the app's tile", lambda: find(root, "push button", "Velmora News"))
            press(wait_for("the screenshot", lambda: find(root, "push button", "Velmora News 1/1")))
            press(wait_for("the gallery's close button", lambda: find(root, "push button", texts["close"])))
            wait_for("the gallery to close", lambda: not find(root, "push button", texts["close"]))
            # Sign in from the Me tab, then sign out again.
            press(wait_for(texts["nav_mine"], lambda: find(root, "page tab", texts["nav_mine"])))
            press(wait_for(texts["my_account"], lambda: find(root, "push button", texts["my_account"])))
            type_into(wait_for("the e-mail field", lambda: find(root, "text", texts["email"])), "demo@velmora.test")
            type_into(wait_for("the password field", lambda: find(root, "password text", texts["password"], described=True)),
                      "demo-password")
            press(wait_for(texts["sign_in"], lambda: find(root, "push button", texts["sign_in"])))
            # Signed in, the app starts over at the home tab; picking the server
            # started a connection, and signing in leaves it running.
            wait_for("the home tab again", lambda: texts["connecting"] in names(root, "label"))
            press(wait_for(texts["nav_mine"], lambda: find(root, "page tab", texts["nav_mine"])))
            wait_for("the signed-in profile card", lambda: find(root, "push button", "Demo"))
            # The sign-out card is below the fold: focusing it scrolls it into view.
            logout = wait_for(texts["logout"], lambda: find(root, "push button", texts["logout"], scrolled_away=True))
            assert logout.queryComponent().grabFocus()
            wait_for("the sign-out card in view", lambda: logout.getState().contains(pyatspi.STATE_SHOWING))
            press(logout)
            press(wait_for(texts["yes"], lambda: find(root, "push button", texts["yes"])))
            wait_for("signed out", lambda: texts["connecting"] in names(root, "label"))
            print("ok:", lan)
        except AssertionError:
            code = app.poll()
            with open(log_path, errors="replace") as f:
                tail = f.read().splitlines()[-15:]
            print("the app (%s) said:\n   %s" % ("running" if code is None else "ended with %d" % code,
                                              "\n   ".join(tail)))
            raise
        finally:
            app.terminate()
            try:
                app.wait(5)
            except subprocess.TimeoutExpired:
                app.kill()
            backend.terminate()
            backend.wait(5)


TEXTS = {
    "en": {"connect": "Connect", "disconnect": "Disconnect", "connecting": "CONNECTING", "not_connected": "Not Connected", "nav_region": "Locations",
           "germany": "Germany", "current_server": "Current server", "nav_apps": "Apps", "close": "Close",
           "nav_mine": "Me", "my_account": "My Account",
           "email": "Email", "password": "Password", "sign_in": "Sign in", "logout": "Logout", "yes": "Yes"},
    "zh": {"connect": "连接", "disconnect": "断开", "connecting": "CONNECTING", "not_connected": "未连接", "nav_region": "地区",
           "germany": "德国", "current_server": "当前节点", "nav_apps": "应用", "close": "关闭",
           "nav_mine": "我的", "my_account": "我的账号",
           "email": "邮箱", "password": "密码", "sign_in": "登录", "logout": "退出登录", "yes": "是"},
}

failed = 0
for lan in ("en", "zh"):
    try:
        run(lan, TEXTS[lan])
    except AssertionError as e:
        failed += 1
        print("FAIL (%s): %s" % (lan, e))
print("%d passed, %d failed" % (2 - failed, failed))
sys.exit(1 if failed else 0)
