#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpora: OUT/<target>/<name>, one input a file.

The inputs come from the reference backend's seed data (tools/backend/seed.json),
the shapes the tests use (event lines, store files, proxy backups, requests)
and the inputs that once crashed a target (kept as regression cases). Binary
inputs are written from their hex here, so the repository holds text only.

    make_seeds.py OUT [TARGET...]     every target, or only those named
"""
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BASE = "http://127.0.0.1:8080"


def backend_seed():
    with open(os.path.join(ROOT, "tools", "backend", "seed.json"), encoding="utf-8") as f:
        text = f.read().replace("{base}", BASE)
    return json.loads(text)


def dumps(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def backend_records():
    # The first byte names the call (its value modulo 8, in the target's order).
    seed = backend_seed()
    calls = {}
    calls["servers"] = ("0", [dumps(seed["servers"])])
    calls["settings"] = ("1", [dumps(seed["settings"])])
    users = []
    for i, u in enumerate(seed["users"], 1):
        u = {k: v for k, v in u.items() if k != "password"}
        users.append(dumps(dict(u, id=i)))
    users.append(dumps({"id": "7", "name": None, "data_use": "12", "time_duration": 3.0,
                        "status": "0"}))
    calls["user"] = ("2", users)
    calls["popups"] = ("3", [dumps(seed["popups"])])
    calls["apps"] = ("4", [dumps(seed["recommend_apps"])])
    calls["version"] = ("5", [dumps(v) for v in seed["app_version"].values()] +
                        [dumps({"version": "1.2.3+7", "download_url": BASE + "/d",
                                "notes": "a\r\nb", "force_update": 1})])
    calls["psiphon"] = ("6", [dumps(seed["psiphon_config"])])
    calls["ip-details"] = ("7", [dumps(v) for v in seed["ip_details"].values()])
    out = {}
    for name, (prefix, bodies) in calls.items():
        for i, body in enumerate(bodies):
            out[f"{name}-{i}.json"] = (prefix + body).encode()
    return out


def core_events():
    # The first byte picks the size of the pieces the stream arrives in.
    lines = [
        {"event": "state", "state": "connecting"},
        {"event": "listening", "addr": "127.0.0.1:41873"},
        {"event": "state", "state": "connected"},
        {"event": "bytes", "in": 123456, "out": 7890},
        {"event": "state", "state": "reconnecting", "msg": "health check failed"},
        {"event": "state", "state": "failed", "msg": "bad auth: AUTH_FAILED"},
    ]
    stream = "".join(dumps(l) + "\n" for l in lines)
    return {
        "session-whole": ("\x00" + stream).encode(),
        "session-pieces-of-3": ("\x03" + stream.replace("\n", "\r\n", 2)).encode(),
        "listening-ipv6": b"\x05" + dumps({"event": "listening", "addr": "[::1]:1080"}).encode(),
        "not-utf8": b"\x01" + b'{"event":"state","state":"connected\xff"}\n' + stream.encode(),
    }


def app_store():
    seed = backend_seed()
    server = dict(seed["servers"][0], id=str(seed["servers"][0]["id"]))
    server["is_china"] = False
    user = {"id": "1", "name": "Demo User", "email": "demo@velmora.test", "image": None,
            "data_use": 1048576, "time_duration": 3600, "status": 0}
    box = {
        "lan": "zh", "isDarkMode": True, "vpnMode": "china", "isIntro": True,
        "userData": dumps(user), "settingsModel": dumps(seed["settings"]),
        "vpn": dumps(server), "recentServers": dumps([server]),
        "psiphonConfigJson": dumps(seed["psiphon_config"]), "psiphonRegion": "JP",
        "totalConnectionTime": 3600, "totalDataUsage": 1048576, "isVpnConnected": False,
        "skippedUpdate": "0.2.0|2024-05-01", "popupShown": dumps({"1_1": "2024-05-01"}),
        "recommendAppsJson": dumps(seed["recommend_apps"]), "token": "t0k3n",
    }
    return {"data.json": dumps(box).encode(), "empty.json": b"{}",
            "older-version.json": dumps({"lan": "en", "totalDataUsage": 12.0}).encode()}


def proxy_backup():
    gnome = {
        "org.gnome.system.proxy mode": "'manual'",
        "org.gnome.system.proxy ignore-hosts": "['localhost', '127.0.0.0/8', '::1']",
        "org.gnome.system.proxy.http host": "'proxy.example'",
        "org.gnome.system.proxy.http port": "3128",
        "org.gnome.system.proxy.https host": None,
        "org.gnome.system.proxy.https port": None,
    }
    windows = {"ProxyEnable": 0, "ProxyServer": None, "ProxyOverride": None}
    kde = {"ProxyType": "0", "httpProxy": None, "httpsProxy": None, "NoProxyFor": None}
    return {"gnome.json": dumps(gnome).encode(), "windows.json": dumps(windows).encode(),
            "kde.json": dumps(kde).encode(),
            "gnome-out-of-range.json": dumps({"org.gnome.system.proxy.http port": "70000",
                                              "org.gnome.system.proxy mode": "'sideways'"}).encode()}


def html_to_spans():
    return {f"popup-{p['id']}.html": p["content"].encode() for p in backend_seed()["popups"]}


def proxy():
    # The first byte picks how the request is split into writes (modulo 8).
    socks_connect_name = bytes.fromhex("050100") + bytes.fromhex("05010003") + \
        bytes([len("example.com")]) + b"example.com" + bytes.fromhex("0050")
    socks_connect_ipv4 = bytes.fromhex("050100" "05010001" "7f000001" "01bb")
    return {
        "socks5-name": b"\x00" + socks_connect_name,
        "socks5-ipv4-pieces": b"\x03" + socks_connect_ipv4,
        "http-connect": b"\x00CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
        "http-get": b"\x02GET http://example.com/a?b=1 HTTP/1.1\r\nHost: example.com\r\n"
                    b"Proxy-Connection: keep-alive\r\nContent-Length: 3\r\n\r\nabc",
        "http-chunked": b"\x00POST http://example.com/ HTTP/1.1\r\nHost: example.com\r\n"
                        b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    }


def read_config():
    server = backend_seed()["servers"][0]["server_address"]
    extra = ("remote vpn.example 1194 udp\nremote-random\nserver-poll-timeout 5\n"
             "auth-user-pass auth.txt\nca ca.pem\nremote-cert-tls server\n"
             "verify-x509-name server name-prefix\nreneg-sec 60\ntran-window 30\n"
             "compress stub\ncomp-lzo no\ntls-auth [inline] 1\nkey-direction 1\n")
    return {"backend-server.ovpn": server.encode(), "options.ovpn": extra.encode()}


def static_key():
    body = "\n".join(bytes(range(i * 16, i * 16 + 16)).hex() for i in range(16))
    key = ("#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n" + body +
           "\n-----END OpenVPN Static key V1-----\n")
    return {"static.key": key.encode()}


def decode_option_string():
    text = b"V4,dev-type tun,link-mtu 1549,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,key-method 2,tls-client"
    return {"options": len(text + b"\0").to_bytes(2, "big") + text + b"\0"}


def parse_packet():
    session = bytes.fromhex("0102030405060708")
    return {
        # P_CONTROL_HARD_RESET_SERVER_V2, key 0: session, one acknowledgement, packet ID.
        "hard-reset-server": bytes([(8 << 3) | 0]) + session + bytes.fromhex("01" "00000000") +
                             bytes.fromhex("1112131415161718") + bytes.fromhex("00000000"),
        # P_ACK_V1, key 0.
        "ack": bytes([(5 << 3) | 0]) + session + bytes.fromhex("01" "00000001") +
               bytes.fromhex("1112131415161718"),
        # P_DATA_V2, key 1, peer ID 5.
        "data-v2": bytes([(9 << 3) | 1]) + bytes.fromhex("000005") + bytes(range(32)),
    }


def tlssession_messages():
    options = b"V4,dev-type tun,link-mtu 1549,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,key-method 2,tls-server\0"
    key_method_2 = bytes(4) + b"\x02" + bytes(range(32)) + bytes(range(32, 64)) + \
        len(options).to_bytes(2, "big") + options
    push = (b"PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 120,"
            b"ifconfig 10.8.0.2 255.255.255.0,peer-id 0,cipher AES-256-GCM,"
            b"auth-token SESS_ID_abc,dhcp-option DNS 10.8.0.1\0")
    return {"key-method-2": key_method_2, "push-reply": push}


def decompress():
    # Byte 0: the framing (0 none, 1 V1 stub/lz4, 2 V1 comp-lzo, 3 V2), +4 to
    # compress the payload as a server would first, +8 to then change the
    # byte byte 2 names; byte 1: the bound, 1 + 8 x its value.
    packet = bytes([0x45, 0, 0, 200]) + b"velmora tunnel payload " * 8
    bound = bytes([1500 // 8])
    return {
        "v1-lzo": b"\x06" + bound + b"\x00" + packet,
        "v1-lz4": b"\x05" + bound + b"\x00" + packet,
        "v2-lz4": b"\x07" + bound + b"\x00" + packet,
        "v2-lz4-changed": b"\x0f" + bound + b"\x11" + packet,
        "v1-lzo-over-bound": b"\x06\x08\x00" + packet,
        "v1-stub": b"\x01" + bound + b"\x00\xfb" + packet[1:] + packet[:1],
        "v2-escaped": b"\x03" + bound + b"\x00\x50\x00" + packet,
    }


TARGETS = {
    "fuzz_backend_records": backend_records,
    "fuzz_core_events": core_events,
    "fuzz_app_store": app_store,
    "fuzz_proxy_backup": proxy_backup,
    "fuzz_html_to_spans": html_to_spans,
    "core_proxy_fuzz": proxy,
    "fuzz_read_config": read_config,
    "fuzz_static_key": static_key,
    "fuzz_decode_option_string": decode_option_string,
    "fuzz_parse_packet": parse_packet,
    "fuzz_controlwrap_unwrap": parse_packet,
    "fuzz_tlssession_messages": tlssession_messages,
    "fuzz_decompress": decompress,
}


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    out, names = argv[1], argv[2:] or list(TARGETS)
    for name in names:
        folder = os.path.join(out, name)
        os.makedirs(folder, exist_ok=True)
        make = TARGETS.get(name)
        if make is None:
            continue  # a target without seeds of its own starts from nothing
        for file, data in make().items():
            with open(os.path.join(folder, file), "wb") as f:
                f.write(data)
        regression = os.path.join(os.path.dirname(os.path.abspath(__file__)), "regressions", name)
        if os.path.isdir(regression):
            for file in sorted(os.listdir(regression)):
                with open(os.path.join(regression, file), "rb") as src:
                    data = src.read()
                if file.endswith(".hex"):
                    data = bytes.fromhex("".join(data.decode().split()))
                with open(os.path.join(folder, file), "wb") as f:
                    f.write(data)


if __name__ == "__main__":
    main(sys.argv)
