"""A stand-in for the local translation service: HTTP on 127.0.0.1, one
JSON handshake line on stdout, the token in the X-ZQ-Token header.

Started as: run.py --root T --port 0 --token TOKEN

Knobs come from "control.json" in the root T, all optional; "routes" and
"ignoreShutdown" are read again at every request, the rest at the start:
  handshake       "ok" (default), "fail" (a line on stderr, then {"ok": false,
                  "error": "模型加载失败"}), "fail-bare" ({"ok": false}, nothing on
                  stderr), "port0" ({"ok": true, "port": 0}), "garbage" (a line
                  that is not JSON), "silent" (never writes), "exit" (exits
                  without a line), "stderr30" (30 lines "error line NN xx..." of 40
                  characters on stderr, then exits)
  pairs           the handshake's "pairs" (default [["en","zh"],["zh","en"]])
  routes          per path: {"status": N, "notJson": true, "delay": seconds,
                  "json": reply, "location": a Location header, "times": N};
                  with "times" only the first N
                  requests to the path (counted over every launch, from the
                  log) are answered so, later ones normally
  ignoreShutdown  true: "/shutdown" is answered and otherwise ignored
  child           true: fork a child process that sleeps, to prove that
                  stopping the service ends its whole process group
  outliveLauncher true: keep running when the program that launched it is gone
                  (without it the fake and its child exit then, so a test
                  that kills the program leaves nothing behind; a test that
                  proves the program's own stop sets it)
  log             the log file (else $VORELIN_FAKE_TRANSLATE_LOG; else none)

A request whose X-ZQ-Token is not the launch's token gets 401. Every request
is logged as one JSON line {"event": "request", "pid", "method", "path",
"headers", "raw"}; the start as {"event": "start", "pid", "argv", "child",
"cwd", "PYTHONIOENCODING"}. A normal "/shutdown" ends the child and exits.
"""
import argparse
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--root", required=True)
parser.add_argument("--port", type=int, default=0)
parser.add_argument("--token", required=True)
args = parser.parse_args()

def read_control():
    try:
        with open(os.path.join(args.root, "control.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


CONTROL = read_control()

LOG = CONTROL.get("log") or os.environ.get("VORELIN_FAKE_TRANSLATE_LOG")
LOG_LOCK = threading.Lock()
CHILD = None


def log(**event):
    if not LOG:
        return
    event["pid"] = os.getpid()
    with LOG_LOCK, open(LOG, "a", encoding="utf-8") as f:
        f.write(json.dumps(event, ensure_ascii=False) + "\n")


def earlier_requests(path):
    if not LOG:
        return 0
    count = 0
    with LOG_LOCK:
        try:
            with open(LOG, encoding="utf-8") as f:
                for line in f:
                    e = json.loads(line)
                    count += e.get("event") == "request" and e.get("path") == path
        except FileNotFoundError:
            pass
    return count


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def end_child():
    if CHILD:
        try:
            os.kill(CHILD, signal.SIGKILL)
            os.waitpid(CHILD, 0)
        except OSError:
            pass


GROUPS = [
    {"id": "base", "label": "基础", "loaded": True, "prewarm": False, "idleLimitSec": 600},
    {"id": "zh-ja", "label": "中日", "loaded": False, "prewarm": False, "idleLimitSec": 600},
]


def default_reply(path, body):
    if path == "/translate":
        return {"ok": True, "text": "本地:" + str(body.get("text")), "engine": "fake-local", "ms": 3, "truncated": False}
    if path == "/translate_batch":
        items = body.get("items") or []
        return {"ok": True, "results": [{"ok": True, "text": "本地:" + str(i.get("text") if isinstance(i, dict) else i)} for i in items]}
    if path in ("/health", "/prewarm"):
        return {"ok": True, "groups": GROUPS}
    return {"ok": True}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # the head and the body go out as two writes

    def log_message(self, *a):
        pass

    def answer(self, status, body, content_type="application/json", location=None):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode("utf-8", "replace") if length else ""
        path = self.path
        control = read_control()
        route = (control.get("routes") or {}).get(path)
        if route and "times" in route and earlier_requests(path) >= route["times"]:
            route = None
        log(event="request", method=self.command, path=path, headers={k.lower(): v for k, v in self.headers.items()}, raw=raw)
        if self.headers.get("X-ZQ-Token") != args.token:
            return self.answer(401, json.dumps({"error": "bad token"}))
        if path == "/shutdown":
            if not control.get("ignoreShutdown"):
                end_child()
                threading.Thread(target=lambda: (time.sleep(0.05), os._exit(0)), daemon=True).start()
            try:
                self.answer(200, "{}")
            except OSError:
                pass  # the program closes without reading the reply
            return
        route = route or {}
        if route.get("delay"):
            time.sleep(float(route["delay"]))
        if route.get("notJson"):
            return self.answer(route.get("status", 200), "<html>not json</html>", "text/html")
        try:
            body = json.loads(raw) if raw else {}
        except ValueError:
            body = {}
        reply = route.get("json", default_reply(path, body if isinstance(body, dict) else {}))
        self.answer(route.get("status", 200), json.dumps(reply, ensure_ascii=False), location=route.get("location"))

    do_GET = handle_any
    do_POST = handle_any


def orphan_watch(parent, then):
    while os.getppid() == parent:
        time.sleep(0.2)
    then()


def main():
    global CHILD
    mode = CONTROL.get("handshake", "ok")
    if CONTROL.get("child"):
        parent = os.getpid()
        CHILD = os.fork()
        if CHILD == 0:
            if CONTROL.get("outliveLauncher"):
                time.sleep(600)  # only a kill of the group ends it early
            else:
                orphan_watch(parent, lambda: None)
            os._exit(0)
    if not CONTROL.get("outliveLauncher"):
        launcher = os.getppid()
        threading.Thread(target=orphan_watch, args=(launcher, lambda: (end_child(), os._exit(0))), daemon=True).start()
    log(event="start", argv=sys.argv, child=CHILD, cwd=os.getcwd(), PYTHONIOENCODING=os.environ.get("PYTHONIOENCODING"))
    if mode == "silent":
        time.sleep(600)
        return
    if mode == "exit":
        end_child()
        os._exit(3)
    if mode == "stderr30":
        for i in range(1, 31):
            sys.stderr.write("error line %02d %s\n" % (i, "x" * 26))
        sys.stderr.flush()
        end_child()
        os._exit(1)
    if mode == "garbage":
        say("model loading...")
        time.sleep(600)
        return
    if mode in ("fail", "fail-bare"):
        if mode == "fail":
            sys.stderr.write("RuntimeError: weights missing\n")
            sys.stderr.flush()
            time.sleep(0.1)
        say(json.dumps({"ok": False, "error": "模型加载失败"} if mode == "fail" else {"ok": False}, ensure_ascii=False))
        time.sleep(600)
        return
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    port = 0 if mode == "port0" else server.server_address[1]
    pairs = CONTROL.get("pairs", [["en", "zh"], ["zh", "en"]])
    say(json.dumps({"ok": True, "port": port, "pairs": pairs}))
    server.serve_forever()


main()
