#!/usr/bin/env python3
"""Runs both Windows programs under Wine, end to end, with state folders whose names hold Vietnamese
letters and a space:
  image-gateway.exe: init (credentials.json with Windows line ends), serve, one job from submission
  through a worker's upload to the client's acknowledgement, Ctrl+C; init beside recorders named like
  the helper tools (icacls, netstat, taskkill), which must not run; the port-taken notice in
  Vietnamese on a console of code page 437, which it gets back;
  OVPlotweaveImageGateway.exe: the first start (keys, serving, the dashboard handed to the default-browser
  opener), a second start that reuses the first (where Wine's table of listeners names the port's
  owner; Wine 8 answers owner 0, and the start must then report an unknown owner and send no key),
  Ctrl+C, and a start on a port held by another program that answers like a gateway: it gets no key
  and no dashboard is opened; an error at start that waits for Enter in a console window of its own,
  and not in one shared with cmd or without a console.
The default-browser opener is the test tree's argument recorder, registered as Wine's handler of http
addresses. Usage: windows_end_to_end.py BUILD_DIR (a Windows build tree with its tests built)."""

import base64
import hashlib
import json
import os
import pathlib
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
import zlib

HERE = pathlib.Path(__file__).resolve().parent
WINE = [str(HERE / "wine-run.sh")]
TIMEOUT = 60


def fail(message):
    raise SystemExit("windows end to end: FAILED: " + message)


def windows_path(path):
    """The Wine name of a Linux path: drive Z: is the Linux root."""
    return "Z:" + str(path).replace("/", "\\")


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def call(port, method, path, key=None, body=None, headers=None):
    """One HTTP exchange; answers (status, body bytes)."""
    request = urllib.request.Request(f"http://127.0.0.1:{port}{path}", method=method,
                                     data=None if body is None else json.dumps(body).encode())
    if key:
        request.add_header("Authorization", "Bearer " + key)
    if body is not None:
        request.add_header("Content-Type", "application/json")
    for name, value in (headers or {}).items():
        request.add_header(name, value)
    try:
        with urllib.request.urlopen(request, timeout=TIMEOUT) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def expect(port, method, path, status, **kwargs):
    got, body = call(port, method, path, **kwargs)
    if got not in (status if isinstance(status, tuple) else (status,)):
        fail(f"{method} {path} answered {got}, not {status}: {body[:300]!r}")
    return json.loads(body) if body.startswith(b"{") else body


def wait_until(what, check, seconds=TIMEOUT):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.2)
    fail("timed out waiting for " + what)


def serving(port):
    try:
        return call(port, "GET", "/health")[0] == 200
    except OSError:
        return False


class ForeignListener:
    """Another program on a port: it answers every request with 200, as a gateway would, and keeps
    every byte it receives."""

    def __init__(self):
        self.socket = socket.create_server(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.received = b""
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                peer, _ = self.socket.accept()
            except OSError:
                return
            with peer:
                peer.settimeout(5)
                try:
                    self.received += peer.recv(65536)
                    peer.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")
                except OSError:
                    pass

    def close(self):
        self.socket.close()
        self.thread.join(TIMEOUT)


def start(args, log, env=None):
    return subprocess.Popen(WINE + args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, env=env)


def interrupt(process, name):
    """Ctrl+C: Wine turns SIGINT into the console's control event."""
    process.send_signal(signal.SIGINT)
    try:
        status = process.wait(TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        fail(name + " did not stop on Ctrl+C")
    if status != 0:
        fail(f"{name} ended with status {status} after Ctrl+C")


def png_bytes(text):
    """A valid 256x256 grey PNG, the smallest result accepted, with a private chunk carrying `text`."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + bytes([i] * 256) for i in range(256))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 256, 256, 8, 0, 0, 0, 0)) +
            chunk(b"jbIs", text.encode()) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def job_cycle(port, keys, state):
    client, worker_key = keys["client_key"], keys["worker_key"]
    job = expect(port, "POST", "/v1/image-jobs", (200, 202), key=client, headers={"Idempotency-Key": "e2e-1"},
                 body={"prompt": "Một con mèo", "provider": "gemini", "scene_id": "s1"})
    job_id = job["job_id"]
    worker = expect(port, "POST", "/v1/workers/register", 200, key=worker_key, body={"provider": "gemini"})
    token = {"X-Worker-Token": worker["worker_token"]}
    prefix = f"/v1/workers/{worker['worker_id']}"
    held = expect(port, "POST", prefix + "/claim", 200, key=worker_key, headers=token)["job"]
    if held["job_id"] != job_id:
        fail("the worker claimed another job")
    attempt = held["attempt_id"]
    for event in ("sending", "waiting_image"):
        expect(port, "POST", f"{prefix}/jobs/{job_id}/event", 200, key=worker_key, headers=token,
               body={"attempt_id": attempt, "event": event})
    picture = png_bytes(job_id)
    expect(port, "POST", f"{prefix}/jobs/{job_id}/complete", 200, key=worker_key, headers=token,
           body={"attempt_id": attempt, "message_id": "m1",
                 "data_url": "data:image/png;base64," + base64.b64encode(picture).decode()})
    if expect(port, "GET", f"/v1/image-jobs/{job_id}", 200, key=client)["status"] != "succeeded":
        fail("the job did not succeed")
    stored = list((state / "images" / job_id).glob("*.png"))
    if len(stored) != 1 or stored[0].read_bytes() != picture:
        fail("the result picture is not stored under the state folder")
    if expect(port, "GET", f"/v1/image-jobs/{job_id}/image", 200, key=client) != picture:
        fail("the downloaded picture differs from the upload")
    expect(port, "POST", f"/v1/image-jobs/{job_id}/consume", 200, key=client,
           body={"image_sha256": hashlib.sha256(picture).hexdigest()})
    if (state / "images" / job_id).exists():
        fail("the acknowledged picture is still on disk")


def check_service(build, work):
    state = work / "Nguyễn Văn An" / "gateway state"
    program = str(build / "image-gateway.exe")
    init = subprocess.run(WINE + [program, "--state-dir", windows_path(state), "init"], stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=TIMEOUT)
    expected = f"Credentials created: {windows_path(state / 'credentials.json')}".encode()
    if init.returncode != 0 or init.stdout.splitlines()[:1] != [expected]:
        fail(f"init: status {init.returncode}, output {init.stdout!r} {init.stderr!r}")
    text = (state / "credentials.json").read_bytes()
    if text.count(b"\r\n") != 4 or text.count(b"\n") != 4:
        fail(f"credentials.json does not have Windows line ends: {text[:40]!r}")
    keys = json.loads(text)
    port = free_port()
    with open(work / "serve.log", "wb") as log:
        server = start([program, "--state-dir", windows_path(state), "--port", str(port), "serve"], log)
        try:
            wait_until("image-gateway to serve", lambda: serving(port) or server.poll() is not None)
            if server.poll() is not None:
                fail("serve ended early: " + (work / "serve.log").read_text(errors="replace"))
            job_cycle(port, keys, state)
            interrupt(server, "image-gateway serve")
        finally:
            if server.poll() is None:
                server.kill()
    print("image-gateway.exe: init, serve, job cycle, Ctrl+C: passed")


def check_planted_tools(build, work):
    """Recorders named like the system's helper tools, beside the program and in the current folder,
    are never run: the tools are started from the system folder."""
    folder = work / "program folder"
    folder.mkdir()
    for name in ("image-gateway.exe", "image_gateway.html", "image_dashboard.js"):
        (folder / name).write_bytes((build / name).read_bytes())
    recorder = (build / "tests" / "test_support" / "argument_recorder.exe").read_bytes()
    for tool in ("icacls.exe", "netstat.exe", "taskkill.exe"):
        (folder / tool).write_bytes(recorder)
    record = work / "planted.txt"
    env = dict(os.environ, QUEN_MARK_RECORD_FILE=windows_path(record), USERNAME="Nguyễn Văn A")
    init = subprocess.run(WINE + [str(folder / "image-gateway.exe"), "--state-dir", windows_path(work / "planted"),
                                  "init"], cwd=folder, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=TIMEOUT)
    if init.returncode != 0:
        fail(f"init beside planted tools: status {init.returncode}, output {init.stdout!r} {init.stderr!r}")
    if record.exists():
        fail("init ran a planted tool: " + record.read_text(errors="replace"))
    print("image-gateway.exe: helper tools planted beside it are not run: passed")


def on_console(command):
    """Runs `command` under Wine in a console of its own (a terminal, UTF-8 like Wine's locale here);
    answers what the console showed, as text."""
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    shown, status, _ = on_console_pressing_enter(command, env, None)
    if status != 0:
        fail(f"{command} ended with status {status}: {shown!r}")
    return shown


def console_text(shown):
    """What a Wine console on a terminal showed, as plain text."""
    text = shown.decode("utf-8", errors="replace").replace("\x1b[K\x1b[1C", " ")  # Wine's way to show a blank
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)  # no other terminal controls


def on_console_pressing_enter(command, env, prompt):
    """Runs `command` under Wine in a console of its own. Once the console shows `prompt` (unless it is
    None) and the program is still running half a second later, presses Enter. Answers what the
    console showed, as text, the exit status, and whether Enter was pressed."""
    controller, terminal = os.openpty()
    process = subprocess.Popen(WINE + command, stdin=terminal, stdout=terminal, stderr=terminal, env=env)
    os.close(terminal)
    shown, pressed = b"", False
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        if not select.select([controller], [], [], 0.5)[0]:
            if process.poll() is not None:  # ended, and half a second without more to show
                break
            continue
        try:
            block = os.read(controller, 4096)
        except OSError:  # the terminal's last user has gone
            break
        if not block:
            break
        shown += block
        if prompt is not None and not pressed and prompt in console_text(shown):
            time.sleep(0.5)
            if process.poll() is not None:
                fail(f"{command} showed the prompt but did not wait: {console_text(shown)!r}")
            os.write(controller, b"\r")
            pressed = True
    os.close(controller)
    return console_text(shown), process.wait(TIMEOUT), pressed


def check_console(build, work):
    """image-gateway.exe on a console left on another code page than UTF-8 (437 here, as on an English
    Windows): its Vietnamese notice shows as written, and the console has its code page back after."""
    state = work / "console-state"
    state.mkdir()
    (state / "credentials.json").write_text("{}")  # serve looks no further than the taken port
    probe = windows_path(build / "tests" / "test_support" / "console_code_page.exe")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        shown = on_console(["cmd", "/c", probe, "&", windows_path(build / "image-gateway.exe"), "--state-dir",
                            windows_path(state), "--port", str(port), "serve", "&", probe])
    pages = [line.strip() for line in shown.splitlines() if "code page" in line]
    if len(pages) != 2 or pages[0] != pages[1] or pages[0].endswith(" 65001"):
        fail(f"the console's code page was not put back: {pages} {shown!r}")
    if f"Cổng {port} đã có chương trình đang chạy" not in shown:
        fail(f"the port-taken notice did not show in Vietnamese on a console of {pages[0]}: {shown!r}")
    print(f"image-gateway.exe: Vietnamese notice on a console of {pages[0]}, put back after: passed")


def register_browser(recorder):
    """Wine's handler of http addresses becomes the recorder, as the user's default browser."""
    command = f'"{windows_path(recorder)}" "%1"'
    for scheme in ("http", "https"):
        subprocess.run(WINE + ["reg", "add", f"HKLM\\Software\\Classes\\{scheme}\\shell\\open\\command", "/ve",
                               "/d", command, "/f"], check=True, capture_output=True, timeout=TIMEOUT)


def check_launcher(build, work):
    state = work / "Trần Thị Bình" / "launcher state"
    record = work / "browser.txt"
    port = free_port()
    register_browser(build / "tests" / "test_support" / "argument_recorder.exe")
    env = dict(os.environ, OV_IMAGE_GATEWAY_DIR=windows_path(state), OV_IMAGE_GATEWAY_PORT=str(port),
               QUEN_MARK_RECORD_FILE=windows_path(record))
    env.pop("OV_IMAGE_GATEWAY_NO_BROWSER", None)
    program = str(build / "OVPlotweaveImageGateway.exe")
    with open(work / "launcher.log", "wb") as log:
        first = start([program], log, env)
        try:
            wait_until("the launcher to serve", lambda: serving(port) or first.poll() is not None)
            if first.poll() is not None:
                fail("the launcher ended early: " + (work / "launcher.log").read_text(errors="replace"))
            keys = json.loads((state / "credentials.json").read_text())
            dashboard = f"http://127.0.0.1:{port}/#client={keys['client_key']}&admin={keys['admin_key']}"
            wait_until("the dashboard to be opened", record.exists)
            if record.read_text().splitlines()[1:] != [dashboard]:
                fail(f"the browser was handed {record.read_text()!r}, not {dashboard}")
            record.unlink()
            # The key goes only to a port owner known to run this program file; under Wine, whose
            # table of listeners gives every socket the owner 0, the second start must say that the
            # owner is unknown and send nothing.
            second = subprocess.run(WINE + [program], env=env, stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=TIMEOUT)
            reuses = second.returncode == 0
            if second.returncode not in (0, 1):
                fail(f"the second start ended with {second.returncode}: {second.stdout!r} {second.stderr!r}")
            if reuses:
                wait_until("the second start to open the dashboard", record.exists)
                if record.read_text().splitlines()[1:] != [dashboard]:
                    fail(f"the second start handed the browser {record.read_text()!r}")
            elif f"{port} ".encode() not in second.stdout or "không rõ".encode() not in second.stdout or record.exists():
                fail(f"the second start did not report an unknown owner: {second.stdout!r}")
            if not serving(port):
                fail("the first launcher stopped serving")
            interrupt(first, "the launcher")
        finally:
            if first.poll() is None:
                first.kill()
        check_foreign_listener(program, env, keys, record)
    print("OVPlotweaveImageGateway.exe: first start, dashboard, second start ("
          + ("reuse" if reuses else "owner unknown") + "), Ctrl+C, another program on the port: passed")


def check_error_window(build, work):
    """A start-up error (a damaged credentials.json) in a console window of the launcher's own, as a
    double click opens it (under Wine, a terminal that runs no other Windows program): the report, then
    the closing prompt, and the window waits for Enter. In a console shared with cmd, as from a
    terminal, and with standard input elsewhere, the program ends at once without a prompt."""
    state = work / "error-window-state"
    state.mkdir()
    (state / "credentials.json").write_text('{"client_key": ')
    program = str(build / "OVPlotweaveImageGateway.exe")
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8", OV_IMAGE_GATEWAY_DIR=windows_path(state),
               OV_IMAGE_GATEWAY_PORT=str(free_port()), OV_IMAGE_GATEWAY_NO_BROWSER="1")
    prompt = "Nhấn Enter để đóng cửa sổ này..."
    report = "credentials.json is not valid JSON"

    def unwrapped(shown):  # the console breaks lines longer than the terminal's width
        return shown.replace("\r", "").replace("\n", "")

    shown, status, pressed = on_console_pressing_enter([program], env, prompt)
    if not pressed or status != 1 or report not in unwrapped(shown):
        fail(f"an error at start in the launcher's own window ended with {status}, Enter "
             f"{'pressed' if pressed else 'never asked for'}: {shown!r}")
    shown, status, pressed = on_console_pressing_enter(["cmd", "/c", program], env, prompt)
    if pressed or report not in unwrapped(shown):
        fail(f"an error at start in a console shared with cmd asked for Enter: {shown!r}")
    piped = subprocess.run(WINE + [program], env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    if piped.returncode != 1 or prompt.encode() in piped.stdout or report.encode() not in piped.stderr:
        fail(f"an error at start without a console ended with {piped.returncode}: {piped.stdout!r} {piped.stderr!r}")
    print("OVPlotweaveImageGateway.exe: an error at start waits for Enter in its own window only: passed")


def check_foreign_listener(program, env, keys, record):
    other = ForeignListener()
    try:
        started = subprocess.run(WINE + [program], env=dict(env, OV_IMAGE_GATEWAY_PORT=str(other.port)),
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    finally:
        other.close()
    if started.returncode != 1 or f"{other.port} ".encode() not in started.stdout:
        fail(f"a start on another program's port ended with {started.returncode}: {started.stdout!r}")
    for secret in (b"Authorization", keys["client_key"].encode(), keys["admin_key"].encode()):
        if secret in other.received:
            fail(f"another program on the port was sent {secret!r}: {other.received!r}")
    if record.exists():
        fail(f"the browser was handed {record.read_text()!r} for another program's port")


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    build = pathlib.Path(sys.argv[1]).resolve()
    with tempfile.TemporaryDirectory(prefix="quen_mark_e2e_") as folder:
        work = pathlib.Path(folder)
        check_service(build, work)
        check_planted_tools(build, work)
        check_console(build, work)
        check_launcher(build, work)
        check_error_window(build, work)


if __name__ == "__main__":
    main()
